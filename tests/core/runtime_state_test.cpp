#include "core/runtime_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/route_localnet_baseline.h"

namespace {

class RuntimeState : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx-runtime-state-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env_.emplace(dir_);
  }
  void TearDown() override {
    env_.reset();
    fs_remove_tree(dir_.c_str());
  }

  std::string doc_path() const { return dir_ + "/tmp/kestrelix/runtime_state.json"; }
  json_ptr doc() const {
    auto text = file_read_all(doc_path().c_str());
    if (!text) return nullptr;
    return json_parse_strict(*text);
  }
  std::string compact() const {
    json_ptr d = doc();
    return d ? json_to_text(d.get()) : "<none>";
  }
  void write_doc(const std::string &text) {
    ASSERT_EQ(mkdir_p((dir_ + "/tmp/kestrelix").c_str(), 0755), 0);
    ASSERT_EQ(file_write_all(doc_path().c_str(), text), 0);
  }
  struct timespec mtime() const {
    struct stat st {};
    stat(doc_path().c_str(), &st);
    return st.st_mtim;
  }

  std::string dir_;
  std::optional<env_fake_scope> env_;
};

dns_main_return_t main_record() {
  dns_main_return_t r;
  r.original_type = "doh";
  r.original_server = "https://dns.example/dns-query";
  r.active_type = "udp";
  r.active_server = "1.1.1.1";
  r.phase = "fallback_active";
  r.last_probe_at = 1700000000;
  r.last_probe_result = "ok";
  return r;
}

}  // namespace

TEST_F(RuntimeState, FlagsCreateTheDocumentOnlyWhenChanged) {
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY), 0);
  EXPECT_FALSE(file_exists(doc_path().c_str()));
  EXPECT_EQ(runtime_state_set_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY, true), 0);
  EXPECT_EQ(compact(), R"({"version":1,"dns_recovery":{"requests":{"needs_recovery":true}}})");
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY), 1);
  struct stat st {};
  ASSERT_EQ(stat(doc_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/tmp/kestrelix").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  EXPECT_EQ(runtime_state_set_flag(DNS_RECOVERY_FLAG_RECOVERY_FAILED, true), 0);
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_RECOVERY_FAILED), 1);
  EXPECT_EQ(runtime_state_set_flag(DNS_RECOVERY_FLAG_BOOTSTRAP_RETRY_PENDING, true), -1);
  EXPECT_EQ(runtime_state_set_flag(-1, true), -1);
  EXPECT_EQ(runtime_state_get_flag(5), 0);
}

TEST_F(RuntimeState, UnchangedValuesDoNotRewriteTheFile) {
  ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_CONFIG_INVALID, "invalid_failover_config"), 0);
  ASSERT_EQ(runtime_state_set_pid("sing_box", 1234), 0);
  ASSERT_EQ(runtime_state_set_flag(DNS_RECOVERY_FLAG_MAIN_RETRY_PENDING, false), 0);
  // Replace the file by a marker text of our own: any rewrite would undo it.
  json_ptr d = doc();
  ASSERT_TRUE(d);
  json_object_object_add(d.get(), "sentinel", json_object_new_int(7));
  ASSERT_EQ(file_write_all(doc_path().c_str(), json_to_text(d.get())), 0);
  struct timespec before = mtime();
  EXPECT_EQ(runtime_state_set_marker(RUNTIME_MARKER_CONFIG_INVALID, "invalid_failover_config"), 0);
  EXPECT_EQ(runtime_state_set_pid("sing_box", 1234), 0);
  EXPECT_EQ(runtime_state_set_flag(DNS_RECOVERY_FLAG_MAIN_RETRY_PENDING, false), 0);
  EXPECT_EQ(runtime_state_clear_marker(RUNTIME_MARKER_NO_INTERNET), 0);
  EXPECT_EQ(runtime_state_delete_pid("other"), 0);
  struct timespec after = mtime();
  EXPECT_EQ(before.tv_sec, after.tv_sec);
  EXPECT_EQ(before.tv_nsec, after.tv_nsec);
  EXPECT_NE(compact().find("sentinel"), std::string::npos);
}

TEST_F(RuntimeState, Markers) {
  std::string out;
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_NO_INTERNET, &out, 64), 0);
  EXPECT_EQ(runtime_state_set_marker(RUNTIME_MARKER_NO_INTERNET, "3"), 0);
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_NO_INTERNET, &out, 64), 1);
  EXPECT_EQ(out, "3");
  EXPECT_EQ(runtime_state_set_marker(RUNTIME_MARKER_SINGBOX_STOPPED, nullptr), 0);
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED), 1);
  EXPECT_EQ(runtime_state_set_marker(RUNTIME_MARKER_BOOTSTRAP_REBUILD_BLOCKED, "a long reason"), 0);
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_BOOTSTRAP_REBUILD_BLOCKED, &out, 7), 1);
  EXPECT_EQ(out, "a long");
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_BOOTSTRAP_REBUILD_BLOCKED, &out, 0), 0);
  EXPECT_EQ(runtime_state_get_marker(13, &out, 64), 0);
  EXPECT_EQ(runtime_state_set_marker(13, "x"), -1);
  EXPECT_EQ(runtime_state_set_marker(-1, "x"), -1);
  EXPECT_STREQ(runtime_state_marker_name(0), "singbox_stopped");
  EXPECT_STREQ(runtime_state_marker_name(12), "badiface_recovery_failed");
  EXPECT_STREQ(runtime_state_flag_name(4), "bootstrap_retry_pending");

  ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_EMPTY_CONFIG_RETRY, ""), 0);
  ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_HEALTH_SUSPENDED, ""), 0);
  ASSERT_EQ(runtime_state_set_flag(DNS_RECOVERY_FLAG_RECOVERY_FAILED, true), 0);
  ASSERT_EQ(runtime_state_set_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED, true), 0);
  EXPECT_EQ(runtime_state_clear_recovery_markers(false), 0);
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED), 0);
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_HEALTH_SUSPENDED), 0);
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_EMPTY_CONFIG_RETRY), 1);
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_NO_INTERNET), 1);
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_RECOVERY_FAILED), 0);
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED), 1);
  EXPECT_EQ(runtime_state_clear_recovery_markers(true), 0);
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_EMPTY_CONFIG_RETRY), 0);
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED), 0);
  EXPECT_EQ(runtime_state_clear_marker(RUNTIME_MARKER_NO_INTERNET), 0);
  EXPECT_EQ(runtime_state_clear_marker(RUNTIME_MARKER_BOOTSTRAP_REBUILD_BLOCKED), 0);
  json_ptr d = doc();
  EXPECT_FALSE(json_has_key(d.get(), "markers"));  // emptied, so dropped
}

TEST_F(RuntimeState, BootstrapRetry) {
  uint32_t fp = 99;
  EXPECT_EQ(runtime_state_get_bootstrap_retry(&fp), 0);
  EXPECT_EQ(fp, 0u);
  ASSERT_EQ(runtime_state_set_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY, true), 0);
  EXPECT_EQ(runtime_state_set_bootstrap_retry(true, 4294967295u), 0);
  EXPECT_EQ(runtime_state_get_bootstrap_retry(&fp), 1);
  EXPECT_EQ(fp, 4294967295u);
  EXPECT_EQ(runtime_state_set_bootstrap_retry(true, 42), 0);
  EXPECT_EQ(runtime_state_get_bootstrap_retry(&fp), 1);
  EXPECT_EQ(fp, 42u);
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_RECOVERY_FAILED), 1);
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY), 0);
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_BOOTSTRAP_RETRY_PENDING), 1);
  EXPECT_EQ(runtime_state_set_bootstrap_retry(false, 0), 0);
  EXPECT_EQ(runtime_state_get_bootstrap_retry(&fp), 0);
  EXPECT_EQ(compact().find("bootstrap_retry_fingerprint"), std::string::npos);
}

TEST_F(RuntimeState, ProcessesAndSections) {
  int pid = -1;
  EXPECT_EQ(runtime_state_get_pid("daemon", &pid), 0);
  EXPECT_EQ(pid, 0);
  EXPECT_EQ(runtime_state_set_pid("daemon", 321), 0);
  EXPECT_EQ(runtime_state_get_pid("daemon", &pid), 1);
  EXPECT_EQ(pid, 321);
  EXPECT_EQ(runtime_state_set_pid("daemon", 0), -1);
  EXPECT_EQ(runtime_state_set_pid("", 5), -1);
  EXPECT_EQ(runtime_state_set_pid(std::string(256, 'k').c_str(), 5), -1);
  EXPECT_EQ(runtime_state_set_pid(std::string(255, 'k').c_str(), 5), 0);
  EXPECT_EQ(runtime_state_get_pid(nullptr, &pid), 0);
  EXPECT_EQ(runtime_state_delete_pid(std::string(255, 'k').c_str()), 0);
  EXPECT_EQ(runtime_state_delete_pid("daemon"), 0);
  EXPECT_FALSE(json_has_key(doc().get(), "processes"));

  EXPECT_EQ(runtime_state_get_sections_runtime_enabled(), 0);
  EXPECT_EQ(runtime_state_set_sections_runtime_enabled(7), 0);
  EXPECT_EQ(runtime_state_get_sections_runtime_enabled(), 7);
  EXPECT_EQ(runtime_state_set_sections_runtime_enabled(-5), 0);
  EXPECT_EQ(runtime_state_get_sections_runtime_enabled(), 0);
  EXPECT_NE(compact().find(R"("sections":{"runtime_enabled":0})"), std::string::npos);
}

TEST_F(RuntimeState, DamagedDocumentsAreTreatedAsEmpty) {
  for (const char *text : {"[]", "{\"version\":1,\"processes\":{\"a\":", "", "garbage", "42"}) {
    write_doc(text);
    int pid = 0;
    EXPECT_EQ(runtime_state_get_pid("a", &pid), 0) << text;
    EXPECT_EQ(runtime_state_set_pid("b", 9), 0) << text;
    EXPECT_EQ(compact(), R"({"version":1,"processes":{"b":9}})") << text;
  }
  // A link planted in place of the document is neither read nor written through.
  std::string victim = dir_ + "/victim";
  ASSERT_EQ(file_write_all(victim.c_str(), R"({"processes":{"x":5}})"), 0);
  unlink(doc_path().c_str());
  ASSERT_EQ(symlink(victim.c_str(), doc_path().c_str()), 0);
  int pid = 0;
  EXPECT_EQ(runtime_state_get_pid("x", &pid), 0);
  EXPECT_EQ(runtime_state_set_pid("y", 3), 0);
  EXPECT_EQ(*file_read_all(victim.c_str()), R"({"processes":{"x":5}})");
}

// A state that is there but cannot be parsed now (the parses under way hold
// the budget) fails the transaction: it is never taken for an empty state
// and written over.
TEST_F(RuntimeState, AStateThatCannotBeParsedNowFailsTheTransaction) {
  write_doc(R"({"version":1,"processes":{"a":5}})");
  {
    std::string holder = "[";
    holder.append((JSON_PARSE_BUDGET - 1000) / (11 * sizeof(void *) + 1), ',');
    const json_parse_share held(holder, "test", "the budget's holder");
    ASSERT_TRUE(held);
    EXPECT_EQ(runtime_state_set_pid("b", 9), -1);
  }
  EXPECT_EQ(compact(), R"({"version":1,"processes":{"a":5}})");
  EXPECT_EQ(runtime_state_set_pid("b", 9), 0);
  EXPECT_EQ(compact(), R"({"version":1,"processes":{"a":5,"b":9}})");
}

TEST_F(RuntimeState, UnsafeDirectoryOrLockFailsTheTransaction) {
  ASSERT_EQ(mkdir_p((dir_ + "/tmp/kestrelix").c_str(), 0755), 0);
  chmod((dir_ + "/tmp/kestrelix").c_str(), 0777);
  EXPECT_EQ(runtime_state_set_pid("a", 1), -1);
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY), 0);
  chmod((dir_ + "/tmp/kestrelix").c_str(), 0755);
  ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/tmp/kestrelix/runtime_state.lock").c_str()), 0);
  EXPECT_EQ(runtime_state_set_pid("a", 1), -1);
  EXPECT_FALSE(file_exists((dir_ + "/elsewhere").c_str()));
}

// The directory is made once, not on every transaction; removed while the
// process runs, it is made again by the next one, reading or writing.
TEST_F(RuntimeState, DirectoryRemovedWhileRunningIsMadeAgain) {
  ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_CONFIG_INVALID, "x"), 0);
  ASSERT_EQ(fs_remove_tree((dir_ + "/tmp/kestrelix").c_str()), 0);
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_CONFIG_INVALID), 0);
  ASSERT_EQ(fs_remove_tree((dir_ + "/tmp/kestrelix").c_str()), 0);
  EXPECT_EQ(runtime_state_set_marker(RUNTIME_MARKER_CONFIG_INVALID, "y"), 0);
  std::string text;
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_CONFIG_INVALID, &text), 1);
  EXPECT_EQ(text, "y");
}

TEST_F(RuntimeState, LockWaitIsBounded) {
  ASSERT_EQ(runtime_state_set_pid("a", 1), 0);
  int fd = open((dir_ + "/tmp/kestrelix/runtime_state.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  // The retries sleep on the fake clock: 5 s of waiting pass at once.
  env_.emplace(dir_, env_time::instant_sleep);
  const int64_t start = env_monotonic_ns();
  EXPECT_EQ(runtime_state_set_pid("b", 2), -1);
  const int64_t waited_ms = (env_monotonic_ns() - start) / 1000000;
  EXPECT_GE(waited_ms, RUNTIME_STATE_LOCK_WAIT_MS);
  EXPECT_LE((*env_)->slept_ns() / 1000000, RUNTIME_STATE_LOCK_WAIT_MS + 32);  // one pause (at most 32 ms) past it
  close(fd);
  EXPECT_EQ(runtime_state_set_pid("b", 2), 0);
}

TEST_F(RuntimeState, NestedTransactionsKeepTheOuterOneOpen) {
  runtime_state_txn outer;
  ASSERT_TRUE(outer.ok());
  json_object_object_add(outer.doc(), "mine", json_object_new_string("outer"));
  // A whole operation inside: it joins the open transaction.
  EXPECT_EQ(runtime_state_set_pid("inner", 77), 0);
  ASSERT_NE(outer.doc(), nullptr);
  int pid = 0;
  EXPECT_EQ(runtime_state_get_pid("inner", &pid), 1);
  EXPECT_EQ(pid, 77);
  {
    runtime_state_txn inner;
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(inner.doc(), outer.doc());
  }
  ASSERT_NE(outer.doc(), nullptr);  // the inner close did not end the outer one
  json_object_object_add(outer.doc(), "after", json_object_new_int(1));
  EXPECT_EQ(outer.save(), 0);
  EXPECT_EQ(compact(), R"({"version":1,"mine":"outer","processes":{"inner":77},"after":1})");
}

TEST_F(RuntimeState, PrimitivesNeedTheProcessLock) {
  EXPECT_EQ(runtime_state_open(), -1);
  EXPECT_EQ(runtime_state_doc(), nullptr);
  EXPECT_EQ(runtime_state_save(), -1);
  runtime_state_lock();
  EXPECT_EQ(runtime_state_open(), 0);
  EXPECT_NE(runtime_state_doc(), nullptr);
  runtime_state_close();
  EXPECT_EQ(runtime_state_doc(), nullptr);
  runtime_state_unlock();
}

TEST_F(RuntimeState, RoutingNftComponentsSubscriptions) {
  EXPECT_EQ(runtime_state_set_route_localnet_record(3, 1, "0"), 0);
  EXPECT_NE(compact().find(R"("routing":{"route_localnet":{"owners":3,"baseline":"0","pending":"enable"}})"),
            std::string::npos);
  EXPECT_EQ(runtime_state_set_route_localnet_record(4, 0, "0"), -1);
  EXPECT_EQ(runtime_state_set_route_localnet_record(1, 3, "0"), -1);
  EXPECT_EQ(runtime_state_set_route_localnet_record(1, 0, ""), -1);
  EXPECT_EQ(runtime_state_set_route_localnet_record(1, 0, std::string(16, '1')), -1);
  EXPECT_EQ(runtime_state_clear_route_localnet(), 0);
  EXPECT_FALSE(json_has_key(doc().get(), "routing"));

  write_doc(R"({"version":1,"routing":"bad","nft":{"global_exclude_geoip":["ru"],"ipv4_hash":"1"},
    "interfaces":{"badiface_retry":{"n":1}},"component_versions":{"xray":{"v":"1"},"naive":{"v":"2"}},
    "subscriptions":{"tags":{"t1":"x"}}})");
  EXPECT_EQ(runtime_state_clear_route_localnet(), -1);
  EXPECT_EQ(runtime_state_clear_global_exclude_geoip(), 0);
  EXPECT_EQ(runtime_state_clear_badiface_retry(), 0);
  auto versions = runtime_state_get_component_versions();
  ASSERT_TRUE(versions);
  EXPECT_EQ(*versions, R"({"xray":{"v":"1"},"naive":{"v":"2"}})");
  EXPECT_EQ(runtime_state_delete_component_versions({"xray", ""}), -1);
  EXPECT_EQ(runtime_state_delete_component_versions({"xray", "naive"}), 0);
  EXPECT_FALSE(runtime_state_get_component_versions());
  EXPECT_EQ(runtime_state_delete_subscription_tag("t1"), 0);
  EXPECT_EQ(runtime_state_delete_subscription_tag(""), -1);
  EXPECT_EQ(compact(), R"({"version":1,"routing":"bad","nft":{"ipv4_hash":"1"}})");
}

TEST_F(RuntimeState, SelectorPreferencesAlsoGoToTheStaleCopy) {
  std::string copy = dir_ + "/etc/kestrelix/stale_cache/runtime_state.json";
  ASSERT_EQ(mkdir_p((dir_ + "/etc/kestrelix/stale_cache").c_str(), 0755), 0);
  ASSERT_EQ(file_write_all(copy.c_str(), "{broken"), 0);
  EXPECT_EQ(runtime_state_store_selector_preference("sel-a", "node-1"), 0);
  EXPECT_EQ(compact(), R"({"version":1,"selector_preferences":{"sel-a":"node-1"}})");
  json_ptr c = json_parse_strict(*file_read_all(copy.c_str()));
  ASSERT_TRUE(c);
  EXPECT_EQ(json_to_text(c.get()), R"({"version":1,"selector_preferences":{"sel-a":"node-1"}})");
  EXPECT_EQ(runtime_state_store_selector_preference("sel-a", std::string(256, 'm').c_str()), -1);
  EXPECT_EQ(runtime_state_store_selector_preference("", "x"), -1);
}

TEST_F(RuntimeState, DnsRecoveryJson) {
  EXPECT_FALSE(runtime_state_get_dns_recovery_json("main_cycle"));
  EXPECT_EQ(runtime_state_set_dns_recovery_json("main_cycle", "[1]"), -1);
  EXPECT_EQ(runtime_state_set_dns_recovery_json("main_cycle", "{\"step\":2} x"), -1);
  EXPECT_EQ(runtime_state_set_dns_recovery_json("main_cycle", "{\"step\":2}"), 0);
  EXPECT_EQ(*runtime_state_get_dns_recovery_json("main_cycle"), R"({"step":2})");
  dns_recovery_pending_t p;
  EXPECT_EQ(runtime_state_dns_recovery_pending(&p), 0);
  EXPECT_TRUE(p.pending);
  EXPECT_FALSE(p.has_return);
  EXPECT_EQ(runtime_state_clear_main_cycle(), 0);
  EXPECT_EQ(runtime_state_dns_recovery_pending(&p), 0);
  EXPECT_FALSE(p.pending);
  EXPECT_EQ(runtime_state_set_dns_recovery_json("engine_backup", "{}"), 0);
  EXPECT_EQ(runtime_state_dns_recovery_pending(&p), 0);
  EXPECT_TRUE(p.pending);
  EXPECT_EQ(runtime_state_set_flag(DNS_RECOVERY_FLAG_RECOVERY_FAILED, true), 0);
  EXPECT_EQ(runtime_state_clear_dns_recovery(), 0);
  EXPECT_EQ(runtime_state_dns_recovery_pending(&p), 0);
  EXPECT_FALSE(p.pending);
  EXPECT_EQ(compact(), R"({"version":1})");
}

TEST_F(RuntimeState, DnsReturnRecords) {
  dns_main_return_t m = main_record();
  EXPECT_EQ(runtime_state_store_dns_returns(nullptr, nullptr), -1);
  dns_main_return_t incomplete = m;
  incomplete.active_server.clear();
  EXPECT_EQ(runtime_state_store_dns_returns(&incomplete, nullptr), -1);
  m.phase.clear();
  ASSERT_EQ(runtime_state_store_dns_returns(&m, nullptr), 0);
  dns_main_return_t back;
  ASSERT_EQ(runtime_state_get_main_return(&back), 1);
  EXPECT_EQ(back.phase, "fallback_active");
  EXPECT_EQ(back.last_probe_at, 1700000000);
  EXPECT_EQ(back.original_server, "https://dns.example/dns-query");

  // A bootstrap record written with empty types reads back as "udp".
  write_doc(R"({"version":1,"dns_recovery":{"return":{"bootstrap":{"original":{"server":"9.9.9.9"},
    "active":{"server":"1.1.1.1","type":""},"phase":"x","last_probe_at":"bad"}}}})");
  dns_bootstrap_return_t b;
  ASSERT_EQ(runtime_state_get_bootstrap_return(&b), 1);
  EXPECT_EQ(b.original_type, "udp");
  EXPECT_EQ(b.active_type, "udp");
  EXPECT_EQ(b.last_probe_at, 0);
  dns_recovery_pending_t p;
  ASSERT_EQ(runtime_state_dns_recovery_pending(&p), 0);
  EXPECT_TRUE(p.has_return);

  // Over-long texts are cut to their field widths.
  dns_bootstrap_return_t longb;
  longb.original_type = std::string(40, 't');
  longb.original_server = std::string(400, 's');
  longb.active_type = "udp";
  longb.active_server = "1.1.1.1";
  ASSERT_EQ(runtime_state_store_dns_returns(nullptr, &longb), 0);
  ASSERT_EQ(runtime_state_get_bootstrap_return(&b), 1);
  EXPECT_EQ(b.original_type.size(), DNS_RETURN_TYPE_SIZE - 1);
  EXPECT_EQ(b.original_server.size(), DNS_BOOTSTRAP_RETURN_SERVER_SIZE - 1);

  EXPECT_EQ(runtime_state_clear_dns_returns(false, false), -1);
  EXPECT_EQ(runtime_state_clear_bootstrap_return(), 0);
  EXPECT_EQ(runtime_state_get_bootstrap_return(&b), 0);
  EXPECT_EQ(compact(), R"({"version":1})");
}

TEST_F(RuntimeState, SwapOnlyWhenTheStoredRecordIsTheExpectedOne) {
  dns_main_return_t m = main_record();
  ASSERT_EQ(runtime_state_store_dns_returns(&m, nullptr), 0);
  dns_main_return_t next = m;
  next.active_server = "8.8.8.8";
  dns_main_return_t stale = m;
  stale.last_probe_at += 1;
  EXPECT_EQ(runtime_state_swap_dns_returns(&stale, &next, nullptr, nullptr), 1);
  dns_main_return_t back;
  ASSERT_EQ(runtime_state_get_main_return(&back), 1);
  EXPECT_EQ(back.active_server, "1.1.1.1");
  EXPECT_EQ(runtime_state_swap_dns_returns(&m, &next, nullptr, nullptr), 0);
  ASSERT_EQ(runtime_state_get_main_return(&back), 1);
  EXPECT_EQ(back.active_server, "8.8.8.8");
  EXPECT_EQ(runtime_state_swap_dns_returns(&m, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(runtime_state_swap_dns_returns(nullptr, nullptr, nullptr, nullptr), -1);
  dns_bootstrap_return_t b;
  b.original_server = "x";
  b.active_server = "y";
  EXPECT_EQ(runtime_state_swap_dns_returns(nullptr, nullptr, &b, &b), 1);  // none stored
}

TEST_F(RuntimeState, RouteLocalnetNeedsACapturedBaseline) {
  // Without the firewall's record no baseline is known, so nothing is stored.
  EXPECT_EQ(runtime_state_set_route_localnet(1, 0), -1);
  EXPECT_FALSE(file_exists(doc_path().c_str()));
  // The record's reader installed: its baseline is the one persisted.
  route_localnet_baseline_install([](std::string &out) {
    out = "0";
    return 1;
  });
  EXPECT_EQ(runtime_state_set_route_localnet(2, 1), 0);
  route_localnet_baseline_install(nullptr);
  EXPECT_NE(compact().find(R"("route_localnet":{"owners":2,"baseline":"0","pending":"enable"})"), std::string::npos)
      << compact();
}

TEST_F(RuntimeState, ConcurrentProcessesAndThreadsLoseNothing) {
  constexpr int kProcs = 6;
  constexpr int kThreads = 3;
  constexpr int kRounds = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&failures, p, t] {
          for (int i = 0; i < kRounds; ++i) {
            std::string key = "p" + std::to_string(p) + "_t" + std::to_string(t) + "_" + std::to_string(i);
            if (runtime_state_set_pid(key.c_str(), 1000 + i) != 0) ++failures;
            if (runtime_state_set_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY, (i % 2) == 0) != 0) ++failures;
          }
        });
      }
      for (auto &th : threads) th.join();
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(waitpid(c, &status, 0), c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  json_ptr d = doc();
  ASSERT_TRUE(d) << "document torn";
  json_object *procs = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(d.get(), "processes", &procs));
  EXPECT_EQ(json_object_object_length(procs), kProcs * kThreads * kRounds);
  for (int p = 0; p < kProcs; ++p) {
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kRounds; ++i) {
        std::string key = "p" + std::to_string(p) + "_t" + std::to_string(t) + "_" + std::to_string(i);
        int pid = 0;
        EXPECT_EQ(runtime_state_get_pid(key.c_str(), &pid), 1) << key;
        EXPECT_EQ(pid, 1000 + i);
      }
    }
  }
  // No temporary file is left beside the document.
  std::vector<std::string> left;
  DIR *dir = opendir((dir_ + "/tmp/kestrelix").c_str());
  ASSERT_NE(dir, nullptr);
  while (struct dirent *e = readdir(dir)) left.emplace_back(e->d_name);
  closedir(dir);
  EXPECT_EQ(left.size(), 4u);  // ".", "..", the document and the lock
}
