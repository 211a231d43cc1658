// The notification broker: which reports reach the queue (validation, the
// incident table, the overflow rule) and what happens to queued events with a
// fake `kestrelix-tg` producer that is absent, disabled, slow, rejecting,
// ready, or registered late.
#include "daemon/notification_broker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "daemon/daemon_unit_support.h"
#include "platform/loop.h"
#include "platform/ubus_client.h"
#include "tests/platform/ubus_test_util.h"

namespace {

// Periods divided by 10: the 1000 ms call time-out becomes 100 ms and the
// 5 s readiness deadline 500 ms.
constexpr int kFastPeriods = 10;

class BrokerQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(uloop_init(), 0);
    // No context and no running loop: the worker's first readiness request is
    // never answered, so queued events stay where the test can see them.
    ASSERT_EQ(notification_broker_start(nullptr), 0);
  }
  void TearDown() override {
    notification_broker_stop();
    uloop_done();
  }
  static size_t queued() { return notification_queue_snapshot().size(); }
  daemon_test::period_divisor_scope fast_periods_{kFastPeriods};
  daemon_test::tree tree_;
};

TEST_F(BrokerQueue, RepeatsAreSuppressedAndOnlyKnownIncidentsRecover) {
  notification_report_incident("dns.runtime", "wan", "WAN", 2, 0, "timeout");
  notification_report_incident("dns.runtime", "wan", "WAN", 2, 0, "timeout");
  EXPECT_EQ(queued(), 1u);
  notification_report_incident("dns.runtime", "wan", "WAN", 2, 0, "servfail");
  EXPECT_EQ(queued(), 2u);
  notification_report_incident("dns.runtime", "wan", "WAN", 1, 1, "recovered");
  notification_report_incident("dns.runtime", "wan", "WAN", 1, 1, "recovered");
  EXPECT_EQ(queued(), 3u);
  // The same incident once more after its recovery is news again.
  notification_report_incident("dns.runtime", "wan", "WAN", 2, 0, "servfail");
  EXPECT_EQ(queued(), 4u);
  // Never reported: its recovery is not sent; another subject is its own entry.
  notification_report_incident("interface.health", "lan", "LAN", 1, 1, "recovered");
  EXPECT_EQ(queued(), 4u);
  notification_report_incident("dns.runtime", "lan", "LAN", 2, 0, "timeout");
  EXPECT_EQ(queued(), 5u);
  // Both section.availability reasons are classes of their own.
  notification_report_incident("section.availability", "main", "Main", 2, 0, "no_working_proxies");
  notification_report_incident("section.availability", "main", "Main", 2, 0, "all_outbounds_unavailable");
  notification_report_incident("section.availability", "main", "Main", 1, 1, "available");
  EXPECT_EQ(queued(), 8u);

  auto q = notification_queue_snapshot();
  EXPECT_EQ(q[0].topic, "dns.runtime");
  EXPECT_EQ(q[0].schema, 1);
  EXPECT_EQ(q[0].version, "0.8.5-r44");
  EXPECT_GT(q[0].timestamp_ms, 0);
  EXPECT_EQ(q[2].state, 1);
  EXPECT_EQ(q[2].reason, "recovered");
}

TEST_F(BrokerQueue, InvalidReportsAreDropped) {
  struct report {
    const char *topic;
    const char *subject;
    const char *reason;
    bool queued;
  };
  const std::string topic64(64, 'a'), topic65(65, 'a'), subject96(96, 's'), subject97(97, 's');
  const report cases[] = {
      {"Config.apply", "x", "", false},          {topic65.c_str(), "x", "", false},
      {"", "x", "", false},                      {nullptr, "x", "", false},
      {"config.apply", "x", "bad reason", false}, {"config.apply", "x", "Upper", false},
      {"config.apply", subject97.c_str(), "", false}, {"config.apply", nullptr, "", false},
      {topic64.c_str(), "x", "", true},          {"config.apply", "", nullptr, true},
      {"runtime.engine", subject96.c_str(), "exhausted_3", true},
  };
  size_t expected = 0;
  for (const report &r : cases) {
    notification_report_incident(r.topic, r.subject, "label", 2, 0, r.reason);
    if (r.queued) expected++;
    EXPECT_EQ(queued(), expected) << (r.topic ? r.topic : "(null)") << " / " << (r.subject ? r.subject : "(null)");
  }
  // Values over 256 bytes are refused too.
  notification_queue_event("custom.topic", "x", "", 1, 0, "", std::string(257, 'v').c_str(), "");
  EXPECT_EQ(queued(), expected);
}

TEST_F(BrokerQueue, OverflowDropsTheOldestLowerSeverityElseTheOldest) {
  for (int i = 0; i < 64; i++)
    notification_report_incident("interface.health", ("w" + std::to_string(i)).c_str(), "", 1, 0, "down");
  notification_report_incident("interface.health", "w1", "", 2, 0, "gone");  // changed reason: queued as an error
  auto q = notification_queue_snapshot();
  ASSERT_EQ(q.size(), 64u);
  EXPECT_EQ(q.front().subject, "w1");
  EXPECT_EQ(q.back().subject, "w1");
  EXPECT_EQ(q.back().severity, 2);
  // Now an error at the head of the lower ones: a warning pushes out the
  // oldest event of all, the first warning.
  notification_report_incident("interface.health", "late", "", 1, 0, "down");
  q = notification_queue_snapshot();
  ASSERT_EQ(q.size(), 64u);
  EXPECT_EQ(q.front().subject, "w2");
  EXPECT_EQ(q.back().subject, "late");
  EXPECT_EQ(notification_broker_get_stats().dropped_overflow, 2u);
  EXPECT_EQ(daemon_test::count_logged("[notification_events] Notification queue overflow; oldest eligible event dropped"), 1);
}

TEST_F(BrokerQueue, FullQueueOfErrorsLosesItsOldestToAWarning) {
  for (int i = 0; i < 64; i++)
    notification_report_incident("config.apply", ("e" + std::to_string(i)).c_str(), "", 2, 0, "apply_failed");
  notification_report_incident("config.apply", "w", "", 1, 0, "apply_failed");
  auto q = notification_queue_snapshot();
  ASSERT_EQ(q.size(), 64u);
  EXPECT_EQ(q.front().subject, "e1");
  EXPECT_EQ(q.back().subject, "w");
}

TEST(NotificationText, TopicIdentifiers) {
  EXPECT_TRUE(notification_id_valid("outbound.failover"));
  EXPECT_FALSE(notification_id_valid("a b"));
}

// --- delivery through a bus --------------------------------------------------

class BrokerDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.start());
    ASSERT_EQ(uloop_init(), 0);
    ctx_.reset(ubus_connect(broker_.sock.c_str()));
    ASSERT_TRUE(ctx_);
    ubus_add_uloop(ctx_.get());
  }
  void TearDown() override {
    notification_broker_stop();
    ctx_.reset();
    if (producer_ > 0) {
      kill(producer_, SIGKILL);
      waitpid(producer_, nullptr, 0);
    }
    uloop_done();
  }
  void serve_producer(const std::string &methods) {
    std::ofstream(fx_.path + "/kestrelix-tg.json") << methods;
    std::string ready = fx_.path + "/ready";
    producer_ = ubus_test_spawn({ubus_test_double("ubus_fixtures"), "-s", broker_.sock, fx_.path}, ready);
    ASSERT_GT(producer_, 0);
    for (int i = 0; i < 500; i++) {
      std::ifstream in(ready);
      std::string line;
      if (std::getline(in, line) && line == "ready") return;
      usleep(10000);
    }
    FAIL() << "producer not ready";
  }
  // Runs the loop until the condition holds or the time is up.
  static bool run_until(const std::function<bool()> &cond, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      uloop_run_timeout(10);
    }
    return true;
  }
  static uint64_t finished() {
    auto s = notification_broker_get_stats();
    return s.delivered + s.rejected + s.dropped_not_ready + s.dropped_failed;
  }
  void report(const char *subject) { notification_report_incident("config.apply", subject, "Label", 2, 0, "apply_failed"); }

  daemon_test::period_divisor_scope fast_periods_{kFastPeriods};
  ubus_test_broker broker_;
  ubus_test_tmpdir fx_;
  ubus_context_ptr ctx_;
  pid_t producer_ = -1;
  daemon_test::tree tree_;
};

constexpr const char kReady[] = R"({"status": {"enabled": true, "configured": true, "ready": true},
                                   "event": {"accepted": true, "result": "queued"}})";

TEST_F(BrokerDelivery, ProducerAnswersDecideDelivery) {
  struct scenario {
    const char *name;
    const char *methods;  // nullptr: no producer on the bus
    uint64_t delivered, rejected, not_ready, failed;
  };
  const scenario cases[] = {
      {"ready", kReady, 1, 0, 0, 0},
      {"absent", nullptr, 0, 0, 1, 0},
      {"disabled", R"({"status": {"enabled": false, "configured": true, "ready": true}, "event": {"accepted": true}})",
       0, 0, 1, 0},
      {"not configured", R"({"status": {"enabled": true, "configured": false, "ready": false}})", 0, 0, 1, 0},
      {"status without ready", R"({"status": {"enabled": true, "configured": true}})", 0, 0, 1, 0},
      {"slow status", R"({"status": {"@reply": {"enabled": true, "configured": true, "ready": true}, "@delay_ms": 1500},
                          "event": {"accepted": true}})", 0, 0, 1, 0},
      {"slow event", R"({"status": {"enabled": true, "configured": true, "ready": true},
                         "event": {"@reply": {"accepted": true}, "@delay_ms": 1500}})", 0, 0, 0, 1},
      {"missing event method", R"({"status": {"enabled": true, "configured": true, "ready": true}})", 0, 0, 0, 1},
      {"rejected", R"({"status": {"enabled": true, "configured": true, "ready": true},
                       "event": {"accepted": false, "result": "quota_exceeded"}})", 0, 1, 0, 0},
  };
  const scenario *c = nullptr;
  for (const scenario &s : cases) {
    c = &s;
    SCOPED_TRACE(c->name);
    if (c->methods) serve_producer(c->methods);
    ASSERT_EQ(notification_broker_start(ctx_.get()), 0);
    report(c->name);
    ASSERT_TRUE(run_until([] { return finished() == 1; }));
    auto st = notification_broker_get_stats();
    EXPECT_EQ(st.delivered, c->delivered);
    EXPECT_EQ(st.rejected, c->rejected);
    EXPECT_EQ(st.dropped_not_ready, c->not_ready);
    EXPECT_EQ(st.dropped_failed, c->failed);
    notification_broker_stop();
    if (producer_ > 0) {
      kill(producer_, SIGKILL);
      waitpid(producer_, nullptr, 0);
      producer_ = -1;
    }
  }
  EXPECT_EQ(daemon_test::count_logged("[notification_events] Notification event rejected: quota_exceeded"), 1);
}

TEST_F(BrokerDelivery, ProducerRegisteredLateGetsTheNextEvent) {
  ASSERT_EQ(notification_broker_start(ctx_.get()), 0);
  report("first");
  ASSERT_TRUE(run_until([] { return finished() == 1; }));
  EXPECT_EQ(notification_broker_get_stats().dropped_not_ready, 1u);
  serve_producer(kReady);
  report("second");
  ASSERT_TRUE(run_until([] { return finished() == 2; }));
  EXPECT_EQ(notification_broker_get_stats().delivered, 1u);
}

TEST_F(BrokerDelivery, LostConnectionFailsTheRequestAndAReconnectDelivers) {
  serve_producer(kReady);
  ASSERT_EQ(notification_broker_start(ctx_.get()), 0);
  notification_broker_connection_lost();
  report("while-lost");
  ASSERT_TRUE(run_until([] { return finished() == 1; }));
  EXPECT_EQ(notification_broker_get_stats().dropped_not_ready, 1u);
  notification_broker_reconnected(ctx_.get());
  report("after-reconnect");
  ASSERT_TRUE(run_until([] { return finished() == 2; }));
  EXPECT_EQ(notification_broker_get_stats().delivered, 1u);
}

TEST_F(BrokerDelivery, StopWithEventsQueuedReturnsPromptly) {
  serve_producer(R"({"status": {"@reply": {"enabled": true, "configured": true, "ready": true}, "@delay_ms": 3000}})");
  ASSERT_EQ(notification_broker_start(ctx_.get()), 0);
  for (int i = 0; i < 10; i++) report(("s" + std::to_string(i)).c_str());
  uloop_run_timeout(50);
  auto t0 = std::chrono::steady_clock::now();
  notification_broker_stop();
  // Well before the producer's 3 s reply, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
  EXPECT_TRUE(notification_queue_snapshot().empty());
  // Reports after the stop go nowhere.
  report("after-stop");
  EXPECT_TRUE(notification_queue_snapshot().empty());
}

}  // namespace
