// Helper reconcile with the helper stand-ins in the sandbox: every helper
// starts with its exact argument vector and listens on its 127.0.0.2 port,
// a second reconcile restarts only the helper whose files changed, a helper
// that never listens is reported, and a pid whose identity changed is never
// signalled.
#include "apply/helper_reconcile.h"

#include <json-c/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/apply_build.h"
#include "log_capture.h"
#include "named_process.h"

#include "apply/helper_launch.h"
#include "apply/helper_prepare.h"
#include "components/fptn_manager.h"
#include "components/fptn_server_cache.h"
#include "components/openflux_profile.h"
#include "core/environment.h"
#include "core/interface_control.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "core/runtime_state.h"

namespace fs = std::filesystem;

namespace {

std::string doubles(const char *name) { return std::string(KX_DOUBLES_BIN_DIR) + "/" + name; }

config_text text(const char *value) { return std::string(value); }

config_list string_array(std::initializer_list<const char *> items) { return config_list(items.begin(), items.end()); }

section_record_ptr section(const char *name, const char *type) {
  section_record_ptr s(new section_record());
  s->uci_name = name;
  s->proxy_config_type = text(type);
  return s;
}

std::vector<std::string> split_lines(const std::string &data) {
  std::vector<std::string> out;
  std::istringstream in(data);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

int tracked_pid(const char *key) {
  int pid = 0;
  runtime_state_get_pid(key, &pid);
  return pid;
}

class HelperReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(getenv("KX_TEST_SANDBOX") != nullptr, true) << "runs only in the router sandbox";
    log_capture_start();
    char tmpl[] = "/tmp/helper_reconcile_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    env_.emplace(root_);
    fs::create_directories(root_ + "/tmp/kestrelix");
    fs::create_directories(root_ + "/usr/bin");
    fs::copy_file(doubles("fptn-client-cli"), root_ + "/usr/bin/fptn-client-cli");
    stage_ = root_ + "/stage";
    fs::create_directories(stage_);
    calls_ = root_ + "/calls";
    setenv("KX_HELPER_CALLS", calls_.c_str(), 1);
    build_config();
  }

  void TearDown() override {
    helpers_stop_all();
    unsetenv("KX_HELPER_CALLS");
    unsetenv("KX_NAIVE_MODE");
    log_capture_stop();
    env_.reset();
    fs::remove_all(root_);
  }

  void build_config() {
    config_.reset(new config_record());
    config_->trusttunnel_path = doubles("trusttunnel_client");
    config_->naive_path = doubles("naive");
    config_->openflux_path = doubles("universal-bypass-tool");
    config_->log_level = text("warn");
    config_->desync_mark = text("0x40000000");
    config_->bootstrap_port_free_timeout = 3000;
    // Generous for a loaded machine: a wait ends as soon as the port listens.
    config_->trusttunnel_startup_timeout = config_->naive_startup_timeout = config_->openflux_startup_timeout = 15000;

    section_record_ptr tt = section("tt1", "trusttunnel");
    tt->tt.tt_hostname = text("vpn.example.org");
    tt->tt.tt_username = text("user");
    tt->tt.tt_password = text("first-password");
    tt->tt.tt_addresses = string_array({"192.0.2.10:443"});
    config_->sections.push_back(std::move(tt));

    section_record_ptr nv = section("nv1", "naive");
    ProxyConfigPtr proxy = proxy_config_new();
    proxy->type = PROXY_TYPE_NAIVE;
    proxy->protocol->naive_scheme = "https";
    proxy->server = "naive.example.org";
    proxy->port = 443;
    proxy->username = "u";
    proxy->password = "p@ss";
    config_->sections.push_back(std::move(nv));

    section_record_ptr fp = section("fp1", "fptn");
    fp->fptn.fptn_access_token = string_array({"token-one"});
    config_->sections.push_back(std::move(fp));

    // An import link as the OpenFlux app shares it: URL-safe Base64 without
    // padding, further parameters after the payload.
    section_record_ptr of = section("of1", "openflux");
    of->openflux.openflux_deeplink = text("openflux://import?data=eyJ0cmFuc3BvcnQiOiJtYXgiLCJtYXhfdG9rZW4iOiJzZWNyZXQtdG9rZW4iLCJtYXhfdWlkIjoiNDIiLCJjb2RlYyI6ImJhdGNoZWQifQ&name=home#x");
    config_->sections.push_back(std::move(of));
    build = apply_build(*config_);
    build.sections[1].parsed_proxies.push_back(std::move(proxy));
  }

  // The preparation an apply runs, with staged TrustTunnel and NaiveProxy
  // files; OpenFlux gets its port and profile as the profile builder would.
  void prepare(helper_plan *plan) {
    plan->staged_trusttunnel_dir = stage_ + "/trusttunnel";
    plan->staged_naive_config = stage_ + "/naive.json";
    ASSERT_EQ(config_prepare_trusttunnel(config_.get(), build, plan), 0);
    ASSERT_EQ(config_prepare_naive(config_.get(), build, plan), 0);
    ASSERT_EQ(config_prepare_fptn(config_.get(), build, plan), 0);
    openflux_assign_ports(config_.get(), build, plan);
    ASSERT_TRUE(plan->openflux_active && plan->openflux_ready);
    ASSERT_NE(build.sections[3].openflux_profile, nullptr);
    EXPECT_EQ(build.sections[3].openflux_port, HELPER_OPENFLUX_PORT_FIRST);
  }

  std::vector<std::string> calls() {
    std::ifstream in(calls_);
    std::stringstream s;
    s << in.rdbuf();
    return split_lines(s.str());
  }

  std::string root_, stage_, calls_;
  std::optional<env_fake_scope> env_;
  config_record_ptr config_;
  apply_build build;  // beside config_
};

TEST_F(HelperReconcileTest, EveryHelperStartsWithItsArgumentsAndListens) {
  helper_plan plan;
  prepare(&plan);
  EXPECT_TRUE(plan.trusttunnel_active && plan.trusttunnel_ready);
  EXPECT_TRUE(plan.naive_active && plan.naive_ready);
  EXPECT_TRUE(plan.fptn_active && plan.fptn_client_present);
  EXPECT_EQ(build.sections[0].trusttunnel_helper_port, 20100);
  EXPECT_EQ(build.sections[1].parsed_proxies[0]->helper_local_port, 20150);
  EXPECT_EQ(build.sections[2].fptn_main_port, 20180);

  ASSERT_EQ(config_reconcile_helpers(config_.get(), build, &plan), 0);
  EXPECT_TRUE(plan.helpers_verified);
  for (int port : {20100, 20150, 20180, 20700}) EXPECT_TRUE(tcp_port_listening("127.0.0.2", port)) << port;

  // What `ss -ltn` shows is what the sing-box outbounds will dial.
  FILE *ss = popen("ss -ltnH 2>/dev/null", "r");
  ASSERT_NE(ss, nullptr);
  std::string listing;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), ss)) listing += buffer;
  pclose(ss);
  for (const char *port : {"127.0.0.2:20100", "127.0.0.2:20150", "127.0.0.2:20180", "127.0.0.2:20700"})
    EXPECT_NE(listing.find(port), std::string::npos) << port << "\n" << listing;

  std::string live = root_ + "/tmp/kestrelix";
  std::vector<std::string> expected = {
      doubles("trusttunnel_client") + "\t-c\t" + live + "/trusttunnel/tt1.toml",
      doubles("naive") + "\t" + live + "/naive/config.json",
      doubles("universal-bypass-tool") + "\t--client\t--socks5=127.0.0.2:20700\t--transport=oneme\t"
                                         "--maxToken=secret-token\t--maxUid=42\t--codec=batched",
      root_ + "/usr/bin/fptn-client-cli\t-c\t" + live + "/fptn/20180.json",
  };
  std::vector<std::string> seen = calls();
  for (const std::string &line : expected)
    EXPECT_NE(std::find(seen.begin(), seen.end(), line), seen.end()) << line;
  EXPECT_EQ(seen.size(), expected.size());
  // Credentials stay owner-only, and the token never reaches the log.
  EXPECT_EQ(fs::status(live + "/trusttunnel/tt1.toml").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(live + "/fptn/20180.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(live + "/naive/config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const char *dir : {"/trusttunnel", "/naive", "/fptn"})
    EXPECT_EQ(fs::status(live + dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  EXPECT_EQ(logged_count("secret-token"), 0);

  char reason[HELPER_REASON_MAX] = "";
  EXPECT_EQ(helper_readiness_check(config_.get(), build, &plan, reason), 0) << reason;
  EXPECT_EQ(helper_runtime_changes(config_.get(), build, &plan, reason), 0) << reason;
}

// A client offering its status API reports the servers it may use; the
// worker keeps their names, unique and sorted, for the web interface, and
// the secret it asks with never reaches the log.
TEST_F(HelperReconcileTest, FptnServerNamesAreCached) {
  logger_set_level(LOG_LEVEL_DEBUG);
  fptn_client_version_update("0.5.0");
  config_->fptn_status_secret = text("status-secret");
  setenv("KX_FPTN_SERVERS", "b,a,,b", 1);
  helper_plan plan;
  prepare(&plan);
  ASSERT_EQ(config_reconcile_helpers(config_.get(), build, &plan), 0);

  std::string names;
  const int64_t deadline = env_deadline_ns(20000);
  while (env_ms_until(deadline) > 0) {
    json_ptr state = runtime_state_load_file(runtime_state_document_path());
    json_object *fptn = nullptr, *servers = nullptr, *section = nullptr, *main = nullptr;
    if (state && json_object_object_get_ex(state.get(), "fptn", &fptn) &&
        json_object_object_get_ex(fptn, "servers", &servers) && json_object_object_get_ex(servers, "fp1", &section) &&
        json_object_object_get_ex(section, "main", &main)) {
      names = json_object_to_json_string_ext(main, JSON_C_TO_STRING_PLAIN);
      // The worker logs the names after it has saved them.
      if (logged("Section fp1: cached FPTN server names")) break;
    }
    env_sleep_ms(100);
  }
  EXPECT_EQ(names, R"(["a","b"])");
  EXPECT_TRUE(logged("Section fp1: cached FPTN server names"));
  EXPECT_EQ(logged_count("status-secret"), 0);

  // Stopping the helpers stops the worker and drops the names.
  helpers_stop_all();
  EXPECT_EQ(fptn_server_cache_active(), 0);
  unsetenv("KX_FPTN_SERVERS");
  fptn_client_version_update(nullptr);
}

TEST(FptnServerCache, NamesOfAStatusAnswer) {
  struct row {
    const char *body;
    std::vector<std::string> names;
  };
  const row rows[] = {
      {R"({"servers":[{"name":"b"},{"name":"a"},{"name":"b"},{"host":"x"},{"name":""}]})", {"a", "b"}},
      {R"({"servers":[]})", {}},
      {R"({"servers":{"name":"a"}})", {}},
      {R"([{"name":"a"}])", {}},
      {"not json", {}},
  };
  for (const row &r : rows) EXPECT_EQ(fptn_server_names_of(r.body), r.names) << r.body;
}

// An answer naming more servers than the runtime state keeps gives the
// first of them in byte order, whatever the order of the answer; a name
// longer than a server's name can be, or holding a NUL, is none.
TEST(FptnServerCache, NamesOfAnAnswerAreCapped) {
  const std::string longest(FPTN_SERVER_NAME_MAX, 'b'), too_long(FPTN_SERVER_NAME_MAX + 1, 'a');
  std::string body = R"({"servers":[{"name":")" + too_long + R"("},{"name":"a\u0000"},{"name":")" + longest + "\"}";
  std::vector<std::string> expected = {longest};
  // Names of one width, so that byte order is their numbers' order.
  auto name_of = [](int i) { return "n" + std::to_string(1000 + i); };
  for (int i = 299; i >= 0; --i) body += R"(,{"name":")" + name_of(i) + R"("},{"name":")" + name_of(i) + "\"}";
  body += "]}";
  for (int i = 0; expected.size() < FPTN_SERVER_NAMES_MAX; ++i) expected.push_back(name_of(i));
  EXPECT_EQ(fptn_server_names_of(body), expected);
}

TEST_F(HelperReconcileTest, OneChangedHelperRestartsAlone) {
  helper_plan first;
  prepare(&first);
  ASSERT_EQ(config_reconcile_helpers(config_.get(), build, &first), 0);
  int tt = tracked_pid("trusttunnel:tt1"), naive = tracked_pid("naive"), fptn = tracked_pid("fptn:20180");
  ASSERT_GT(tt, 0);
  ASSERT_GT(naive, 0);
  ASSERT_GT(fptn, 0);

  config_->sections[0]->tt.tt_password = text("second-password");
  helper_plan second;
  prepare(&second);
  ASSERT_EQ(config_reconcile_helpers(config_.get(), build, &second), 0);
  EXPECT_TRUE(second.trusttunnel_restart);
  EXPECT_FALSE(second.naive_restart);
  EXPECT_FALSE(second.fptn_restart);
  EXPECT_NE(tracked_pid("trusttunnel:tt1"), tt);
  EXPECT_EQ(tracked_pid("naive"), naive);
  EXPECT_EQ(tracked_pid("fptn:20180"), fptn);
  EXPECT_EQ(kill(tt, 0), -1) << "the old TrustTunnel client is gone";
  EXPECT_TRUE(tcp_port_listening("127.0.0.2", 20100));
}

// A helper file that cannot be read stands for no content: the reload
// takes the helper as changed instead of keeping it on a checksum of
// nothing, even when the staged file could not be read either (two zeros
// would otherwise pass for the same configuration).
TEST_F(HelperReconcileTest, AHelperFileThatCannotBeReadCountsAsChanged) {
  helper_plan first;
  prepare(&first);
  ASSERT_EQ(config_reconcile_helpers(config_.get(), build, &first), 0);
  helper_plan second;
  prepare(&second);
  char reason[HELPER_REASON_MAX] = "";
  ASSERT_EQ(helper_configs_changed(config_.get(), build, &second, helper_configs_fingerprint(), reason), 0) << reason;

  // The live and the staged NaiveProxy configurations each with a directory
  // in its place: it opens, and its first read fails.
  const std::string live = env_path(HELPER_LIVE_NAIVE_CONFIG), staged = helper_plan_naive_config_path(&second);
  for (const std::string &path : {live, staged}) {
    fs::rename(path, path + ".kept");
    fs::create_directory(path);
  }
  const helper_fingerprints recorded = helper_configs_fingerprint();
  EXPECT_TRUE(recorded.naive_unreadable);
  EXPECT_FALSE(recorded.trusttunnel_unreadable);
  EXPECT_EQ(helper_configs_changed(config_.get(), build, &second, recorded, reason), 1);
  EXPECT_STREQ(reason, "naive_config_change");
  EXPECT_TRUE(logged("Cannot read " + live + " for its checksum: Is a directory"));
  for (const std::string &path : {live, staged}) {
    fs::remove(path);
    fs::rename(path + ".kept", path);
  }
}

TEST_F(HelperReconcileTest, NeverListeningHelperFailsReadiness) {
  setenv("KX_NAIVE_MODE", "never", 1);
  config_->naive_startup_timeout = 300;
  helper_plan plan;
  prepare(&plan);
  ASSERT_EQ(config_reconcile_helpers(config_.get(), build, &plan), 0) << "only xray failures fail the reconcile";
  EXPECT_EQ(logged_count("Section nv1: Naive port 20150 not ready within 300ms; preserving degraded runtime route"), 1);
  char reason[HELPER_REASON_MAX] = "";
  EXPECT_EQ(helper_readiness_check(config_.get(), build, &plan, reason), 1);
  EXPECT_STREQ(reason, "naive_port_not_ready");
}

TEST_F(HelperReconcileTest, PidWithAnotherIdentityIsNeverSignalled) {
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(named_process_wait_started(other, "sleep", {"sleep", "30"}));
  ASSERT_EQ(runtime_state_set_pid("naive", other), 0);
  helper_kill_tracked("naive", "naive", (root_ + "/tmp/kestrelix/naive/config.json").c_str());
  EXPECT_EQ(kill(other, 0), 0) << "the unrelated process is alive";
  EXPECT_EQ(tracked_pid("naive"), 0) << "its record is gone";
  EXPECT_EQ(logged_count("process identity mismatch"), 1);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

// Section names become file names, log tags and command words: a name that
// could leave its directory or split a shell word starts no helper and
// writes nothing outside the helpers' own directories.
TEST_F(HelperReconcileTest, UnsafeSectionNamesStartNoHelper) {
  for (const char *name : {"../escape", "tt;touch pwned", "a b", "x$(id)"}) {
    SCOPED_TRACE(name);
    build_config();
    for (size_t i : {0u, 2u, 3u}) config_->sections[i]->uci_name = std::string(name) + std::to_string(i);
    helper_plan plan;
    prepare(&plan);
    config_reconcile_helpers(config_.get(), build, &plan);
    for (const std::string &call : calls()) {
      EXPECT_EQ(call.find("trusttunnel_client"), std::string::npos) << call;
      EXPECT_EQ(call.find("universal-bypass-tool"), std::string::npos) << call;
      EXPECT_EQ(call.find(name), std::string::npos) << call;
    }
    EXPECT_EQ(tracked_pid("fptn:20180"), 0);
    EXPECT_FALSE(fs::exists(root_ + "/tmp/kestrelix/escape0.toml"));
    EXPECT_FALSE(fs::exists(root_ + "/tmp/kestrelix/trusttunnel/../escape0.toml"));
    EXPECT_FALSE(fs::exists("pwned"));
    helpers_stop_all();
    fs::remove(calls_);
  }
}

TEST(HelperPlan, PoolsLevelsAndFingerprint) {
  config_record_ptr config(new config_record());
  config->desync_mark = std::string("0x40000000");
  for (int i = 0; i < 52; ++i) {
    section_record_ptr s = section(("t" + std::to_string(i)).c_str(), "trusttunnel");
    s->tt.tt_hostname = s->tt.tt_username = s->tt.tt_password = std::string("x");
    s->tt.tt_addresses = string_array({"192.0.2.1:443"});
    config->sections.push_back(std::move(s));
  }
  config->sections[3]->tt.tt_addresses = string_array({});  // no address: no port, so t50 gets the last one
  log_capture_start();
  helper_plan plan;
  apply_build build(*config);
  config_prepare_trusttunnel(config.get(), build, &plan);
  EXPECT_EQ(build.sections[0].trusttunnel_helper_port, 20100);
  EXPECT_EQ(build.sections[3].trusttunnel_helper_port, 0);
  EXPECT_EQ(build.sections[50].trusttunnel_helper_port, 20149);
  EXPECT_EQ(build.sections[51].trusttunnel_helper_port, 0);
  EXPECT_EQ(logged_count("Section t51: TrustTunnel port limit reached (max 20149)"), 1);
  EXPECT_EQ(logged_count("Section t3: TrustTunnel requires at least one address in tt_addresses"), 1);
  log_capture_stop();

  struct level_case {
    const char *engine, *xray, *trusttunnel;
    int naive;
  };
  for (const level_case &c : {level_case{"warn", "warning", "warn", 2}, level_case{"trace", "debug", "debug", 4},
                              level_case{"info", "info", "info", 3}, level_case{"panic", "error", "error", 1},
                              level_case{nullptr, "warning", "info", 2}, level_case{"bogus", "warning", "info", 2}}) {
    EXPECT_STREQ(helper_log_level_xray(c.engine), c.xray);
    EXPECT_STREQ(helper_log_level_trusttunnel(c.engine), c.trusttunnel);
    EXPECT_EQ(helper_log_level_naive(c.engine), c.naive);
  }

  // FPTN: main then failover, two ports; the same settings give the same
  // fingerprint, a changed token another one.
  config_record_ptr f(new config_record());
  f->desync_mark = std::string("0x40000000");
  section_record_ptr s = section("fp", "fptn");
  s->fptn.fptn_access_token = string_array({"a"});
  s->failover_enabled = true;
  s->failover_proxy_type = std::string("fptn");
  s->failover_fptn_access_token = string_array({"b"});
  f->sections.push_back(std::move(s));
  helper_plan one, two;
  apply_build f_build(*f);
  config_prepare_fptn(f.get(), f_build, &one);
  EXPECT_EQ(f_build.sections[0].fptn_main_port, 20180);
  EXPECT_EQ(f_build.sections[0].fptn_failover_port, 20181);
  config_prepare_fptn(f.get(), f_build, &two);
  EXPECT_EQ(one.fptn_config_hash, two.fptn_config_hash);
  f->sections[0]->fptn.fptn_access_token = string_array({"c"});
  config_prepare_fptn(f.get(), f_build, &two);
  EXPECT_NE(one.fptn_config_hash, two.fptn_config_hash);
}

}  // namespace
