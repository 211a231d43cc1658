// The readers of the local rule-set files: a grouped list file's strings
// with IPv4 addresses reduced to their /24 networks.
#include "lists/ruleset_files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "alloc_refusal.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "log_capture.h"
#include "tests/platform/ubus_test_util.h"

namespace {

// The logger at DEBUG while it lives, as it was afterwards.
struct debug_level {
  const int before = logger_get_level();
  debug_level() { logger_set_level(LOG_LEVEL_DEBUG); }
  ~debug_level() { logger_set_level(before); }
};

// Without the memory for the table of /24 networks the list's entries come
// as written, with a line that says the reduction was skipped; with it the
// addresses come reduced and nothing is said.
TEST(RulesetFiles, AGroupedListWithoutTheMemoryToReduceItComesAsWritten) {
  const ubus_test_tmpdir dir;
  const std::string path = dir.path + "/nets_ipv4.json";
  constexpr int kAddresses = 10000;  // a table of 20,000 slots: 80,000 bytes
  std::string text = R"({"g":[)";
  for (int i = 0; i < kAddresses; i++) text += (i ? ",\"10.0." : "\"10.0.") + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\"";
  text += "]}";
  ASSERT_EQ(file_write_text(path.c_str(), text), 0);
  const std::string skipped = "IPv4 /24 aggregation skipped for " + path + ": the memory for its table was refused";
  for (bool granted : {true, false}) {
    SCOPED_TRACE(granted ? "memory granted" : "memory refused");
    log_capture_start();
    const debug_level debug;
    std::vector<std::string> got;
    {
      std::optional<alloc_refusal_scope> refused;
      if (!granted) refused.emplace(64 * 1024);
      ASSERT_TRUE(lists_converter_extract_json_list(path.c_str(), nullptr, true, [&got](std::string_view e) { got.emplace_back(e); }));
    }
    ASSERT_FALSE(got.empty());
    if (granted) {
      EXPECT_EQ(got.size(), static_cast<size_t>((kAddresses + 255) / 256));
      EXPECT_EQ(got.front(), "10.0.0.0/24");
    } else {
      EXPECT_EQ(got.size(), static_cast<size_t>(kAddresses));
      EXPECT_EQ(got.back(), "10.0.39.15");
    }
    EXPECT_EQ(logged(skipped), !granted);
    EXPECT_EQ(logged("IPv4 /24 aggregation: "), granted);
    log_capture_stop();
  }
}

}  // namespace
