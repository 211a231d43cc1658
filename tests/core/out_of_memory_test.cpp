// The new-handler of a refused fixed-size allocation, called here the way
// operator new calls it: the first refusal frees the reserve, logs and asks
// for the stop; a second one aborts. That a real refusal reaches it is shown
// by tests/core/plain/out_of_memory_refusal_test.cpp, in a build without the
// sanitizers (whose allocator reports a refusal itself and never calls a
// new-handler).
#include "core/out_of_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "core/logger.h"
#include "log_capture.h"

namespace {

std::atomic<int> g_stop_requests{0};
void count_stop_request() { ++g_stop_requests; }

class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    log_capture_start();
    g_stop_requests = 0;
    out_of_memory_install();
  }
  void TearDown() override {
    out_of_memory_set_stop(nullptr);
    std::set_new_handler(nullptr);
    log_capture_stop();
  }
};

TEST_F(OutOfMemory, TheFirstRefusalFreesTheReserveLogsAndAsksForTheStopTheSecondAborts) {
  out_of_memory_set_stop(count_stop_request);
  ASSERT_TRUE(out_of_memory_reserve_held());
  const std::new_handler handler = std::get_new_handler();
  ASSERT_EQ(handler, &out_of_memory_handler);

  handler();
  EXPECT_FALSE(out_of_memory_reserve_held());
  EXPECT_EQ(g_stop_requests, 1);
  const std::vector<captured_log_line> lines = logged_entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_LEVEL_ERR);
  EXPECT_EQ(lines[0].text, "[common] Memory allocation refused: released the reserve, stopping in order");

  // Nothing is left to give before the stop has ended the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        logger_set_sinks(LOGGER_SINK_STDERR);
        handler();
      },
      "\\[CRIT\\] \\[common\\] Memory allocation refused again before the stop; aborting");
}

TEST_F(OutOfMemory, ACommandWithoutAStopFinishesOnTheReserve) {
  out_of_memory_handler();
  EXPECT_FALSE(out_of_memory_reserve_held());
  EXPECT_EQ(g_stop_requests, 0);
  EXPECT_EQ(logged_lines(),
            std::vector<std::string>{"[common] Memory allocation refused: released the reserve, finishing the command on it"});
}

}  // namespace
