// The `status` reply kept between calls: served again while nothing it
// reports changed, rebuilt after any change (a marker written to the runtime
// state document, a daemon counter, the clock, the recorded engine exiting).
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "apply/singbox_process.h"
#include "core/environment.h"
#include "core/runtime_state.h"
#include "daemon/status_reply.h"
#include "daemon/worker_slot.h"
#include "named_process.h"
#include "platform/blobmsg_json.h"
#include "platform/json_ptr.h"

namespace {

class StatusReply : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx-status-reply-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env_.emplace(dir_, env_time::frozen);
    (**env_).set_wall_time(1800000000);
    status_reply_reset_for_tests();
  }
  void TearDown() override {
    status_reply_reset_for_tests();
    env_.reset();
    ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  // The current reply as JSON, and whether it had to be built for this call.
  json_ptr reply(bool *built = nullptr) {
    const uint64_t before = status_reply_builds();
    const blob_buf &b = status_reply_current();
    if (built) *built = status_reply_builds() != before;
    return blobmsg_body_to_json(blob_data(b.head()), blob_len(b.head()), true);
  }
  static std::string field(const json_ptr &reply, const char *name) {
    json_object *v = nullptr;
    return json_object_object_get_ex(reply.get(), name, &v) ? json_object_get_string(v) : "<missing>";
  }
  std::string dir_;
  std::optional<env_fake_scope> env_;
};

TEST_F(StatusReply, UnchangedFactsServeTheSameTextAndEachChangeShows) {
  bool built = false;
  json_ptr first = reply(&built);
  ASSERT_TRUE(first);
  EXPECT_TRUE(built);
  const std::string text = json_object_to_json_string(first.get());
  json_ptr again = reply(&built);
  EXPECT_FALSE(built);
  EXPECT_EQ(json_object_to_json_string(again.get()), text);

  // A marker written to the document, as a command-line process would.
  ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_CONFIG_INVALID, "bad"), 0);
  json_ptr marked = reply(&built);
  EXPECT_TRUE(built);
  EXPECT_EQ(field(marked, "config_invalid"), "true");
  ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_BOOTSTRAP_REBUILD_BLOCKED, "no bootstrap\n"), 0);
  json_ptr blocked = reply();
  EXPECT_EQ(field(blocked, "bootstrap_rebuild_blocked"), "true");
  EXPECT_EQ(field(blocked, "bootstrap_rebuild_blocked_reason"), "no bootstrap");
  ASSERT_EQ(runtime_state_clear_marker(RUNTIME_MARKER_CONFIG_INVALID), 0);
  EXPECT_EQ(field(reply(), "config_invalid"), "false");
  reply(&built);
  EXPECT_FALSE(built);

  // A health pass (a figure the daemon keeps in memory) and the clock moving on.
  health_last_collected_at().store(1800000000 - 2);
  EXPECT_EQ(field(reply(), "last_health_ago"), "2");
  (**env_).advance_ms(5000);
  EXPECT_EQ(field(reply(&built), "last_health_ago"), "7");
  EXPECT_TRUE(built);
  health_last_collected_at().store(0);
}

TEST_F(StatusReply, TheRecordedEngineIsRunningUntilItExits) {
  const std::string config_dir = dir_ + SINGBOX_CONFIG_DIR;
  pid_t engine = named_process_spawn(dir_, "sing-box", {"run", "-C", config_dir}, false);
  ASSERT_GT(engine, 0);
  ASSERT_EQ(runtime_state_set_pid(SINGBOX_PROCESS_KEY, engine), 0);
  EXPECT_EQ(field(reply(), "singbox_running"), "true");
  bool built = true;
  reply(&built);
  EXPECT_FALSE(built);
  named_process_kill(engine);
  EXPECT_EQ(field(reply(), "singbox_running"), "false");
}

}  // namespace
