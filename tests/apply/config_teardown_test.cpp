// The teardowns: the end-state check (no hook of ours may be left in the
// platform firewall's tables, however long the ruleset is), and the
// daemon's files in dnsmasq's directory, which the rollback counts and whose
// failed removal the manual stop reports, up to the apply that then fails.
#include "apply/config_teardown.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "apply/config_reload.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "http_test_env.h"
#include "log_capture.h"
#include "tests/daemon/daemon_unit_support.h"

namespace fs = std::filesystem;

namespace {

std::string ruleset() {
  std::string out;
  FILE *p = popen("nft list ruleset", "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

int nft_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::trunc) << text;
  return system(("nft -f " + path).c_str());
}

TEST(ConfigTeardown, Fw4RemnantsAreFoundAnywhereInALongRuleset) {
  if (!http_test::isolate()) GTEST_SKIP() << "needs the sandbox's network namespace";
  char tmpl[] = "/tmp/kx-teardown-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  env_fake_scope env(root.string());
  const std::string include = (root / "usr/share/nftables.d/ruleset-post/30-kestrelix.nft").string();
  const std::string script = (root / "ruleset.nft").string();

  // Well over 64 KiB of the platform's own rules before ours.
  std::string padding = "add chain inet fw4 padding\n";
  for (int i = 0; i < 1500; ++i)
    padding += "add rule inet fw4 padding ip saddr 10.0." + std::to_string(i / 250) + "." +
               std::to_string(i % 250) + " counter accept comment \"platform rule " + std::to_string(i) + "\"\n";

  const struct {
    const char *what;
    bool fw4, long_ruleset, our_chain, include_file;
    int absent;
  } rows[] = {
      {"no platform firewall", false, false, false, false, 1},
      {"a short clean fw4", true, false, false, false, 1},
      {"our chain in a short fw4", true, false, true, false, 0},
      {"a long clean fw4", true, true, false, false, 1},
      {"our chain after a long fw4", true, true, true, false, 0},
      {"our include file left", true, false, false, true, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(system("nft flush ruleset"), 0);
    fs::remove(include);
    std::string text;
    if (r.fw4) text += "add table inet fw4\nadd chain inet fw4 input { type filter hook input priority filter; }\n";
    if (r.long_ruleset) text += padding;
    // Our hook is the last thing listed.
    if (r.our_chain)
      text += std::string("add chain inet fw4 kestrelix-tproxy\nadd rule inet fw4 ") +
              (r.long_ruleset ? "padding" : "input") + " jump kestrelix-tproxy\n";
    if (!text.empty()) {
      ASSERT_EQ(nft_file(script, text), 0);
    }
    if (r.long_ruleset) {
      const std::string listed = ruleset();
      EXPECT_GT(listed.find("kestrelix-tproxy"), size_t(64 * 1024)) << listed.size();
    }
    if (r.include_file) {
      fs::create_directories(fs::path(include).parent_path());
      std::ofstream(include) << "jump kestrelix-tproxy\n";
    }
    EXPECT_EQ(fw4_tproxy_remnants_absent(), r.absent);
  }
  EXPECT_EQ(system("nft flush ruleset"), 0);
  fs::remove_all(root);
}

// A file mounted over a managed dnsmasq file: unlink answers EBUSY, as for
// any file the teardown cannot remove, and dnsmasq would still load it.
class stuck_file {
 public:
  explicit stuck_file(const std::string &path) : path_(path) {
    std::ofstream(path) << "nftset=/stuck.example/4#inet#kestrelix#stuck\n";
    std::ofstream(path + ".over") << "nftset=/stuck.example/4#inet#kestrelix#stuck\n";
    ok_ = mount((path + ".over").c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~stuck_file() {
    if (ok_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

// The daemon's files in dnsmasq's directory and a rule-set directory, beside
// a file of someone else's.
struct dnsmasq_dir {
  std::string dir = env_path("/tmp/dnsmasq.d");
  std::string rulesets = env_path("/tmp/kestrelix/rulesets");
  dnsmasq_dir() {
    fs::create_directories(dir);
    fs::create_directories(rulesets);
    for (const char *name : {"kestrelix-main-user.conf", "pc-kids-user.conf", "kestrelix_global_exclude.conf",
                             "kestrelix.conf", "foreign.conf"})
      std::ofstream(dir + "/" + name) << "# " << name << "\n";
    std::ofstream(rulesets + "/main-wildcard.json") << "{}";
    std::ofstream(rulesets + "/main.json") << "{}";
  }
  bool has(const std::string &name) const { return fs::exists(dir + "/" + name); }
  std::string path(const std::string &name) const { return dir + "/" + name; }
};

int logged_at(int priority, const std::string &text) {
  int n = 0;
  for (const captured_log_line &l : logged_entries()) n += l.priority == priority && l.text == text;
  return n;
}

constexpr const char *kManualStopWarned = "[config_reload] Manual-stop baseline teardown completed with warnings";
constexpr const char *kManualStopDone = "[config_reload] Manual-stop baseline teardown completed";

TEST(ConfigTeardown, ManualStopReportsAManagedDnsmasqFileItCannotRemove) {
  if (!http_test::isolate()) GTEST_SKIP() << "needs the sandbox's network and mount namespaces";
  const struct {
    const char *what;
    bool keep, stuck;
  } rows[] = {
      {"clean teardown", false, false},
      {"clean teardown keeping the prepared files", true, false},
      {"a managed file stays", false, true},
      {"a managed file stays, prepared files kept", true, true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    daemon_test::tree tree;
    dnsmasq_dir d;
    std::optional<stuck_file> stuck;
    if (r.stuck) {
      ASSERT_TRUE(stuck.emplace(d.path("kestrelix-stuck.conf")).ok());
    }
    log_capture_clear();
    EXPECT_EQ(config_teardown_for_manual_stop(r.keep), r.stuck ? -1 : 0) << ::testing::PrintToString(logged_lines());
    EXPECT_EQ(logged_at(LOG_LEVEL_WARN, kManualStopWarned), r.stuck ? 1 : 0);
    EXPECT_EQ(logged_at(LOG_LEVEL_INFO, kManualStopDone), r.stuck ? 0 : 1);
    EXPECT_EQ(logged_at(LOG_LEVEL_ERR, "[config_reload] Manual stop dnsmasq cleanup: failed to remove stale dnsmasq "
                                       "config " + d.path("kestrelix-stuck.conf") + ": Device or resource busy"),
              r.stuck ? 1 : 0);
    // Everything else of the daemon's goes all the same; the owner's file
    // stays, and the engine's rule sets stay only where they were kept.
    for (const char *gone : {"kestrelix-main-user.conf", "pc-kids-user.conf", "kestrelix_global_exclude.conf",
                             "kestrelix.conf"})
      EXPECT_FALSE(d.has(gone)) << gone;
    EXPECT_TRUE(d.has("foreign.conf"));
    EXPECT_EQ(fs::exists(d.rulesets + "/main-wildcard.json"), r.keep);
    EXPECT_TRUE(fs::exists(d.rulesets + "/main.json"));
  }
}

TEST(ConfigTeardown, RollbackCountsTheManagedFilesItRemoves) {
  if (!http_test::isolate()) GTEST_SKIP() << "needs the sandbox's network and mount namespaces";
  daemon_test::tree tree;
  dnsmasq_dir d;
  stuck_file stuck(d.path("kestrelix-stuck.conf"));
  ASSERT_TRUE(stuck.ok());
  log_capture_clear();
  config_rollback();
  // Three managed dnsmasq files and one wildcard rule set; neither the one
  // that stayed nor kestrelix.conf (not a managed file) is counted.
  EXPECT_EQ(logged_at(LOG_LEVEL_INFO, "[disable_fakeip] Cleaned up 4 disable_fakeip files"), 1)
      << ::testing::PrintToString(logged_lines());
  EXPECT_FALSE(d.has("kestrelix.conf"));
  EXPECT_TRUE(d.has("foreign.conf"));
  EXPECT_FALSE(fs::exists(d.rulesets + "/main-wildcard.json"));
  EXPECT_TRUE(fs::exists(d.rulesets + "/main.json"));
}

// A manually stopped runtime whose rebuild cannot take a managed dnsmasq
// file away: the apply says so, rolls back and fails, and the failed stage
// names the teardown.
TEST(ConfigTeardown, AManualStopApplyThatLeavesADnsmasqFileFails) {
  if (!http_test::isolate()) GTEST_SKIP() << "needs the sandbox's network and mount namespaces";
  daemon_test::tree tree;
  const std::string demo = slurp(KX_SOURCE_DIR "/scripts/demo-config/kestrelix");
  ASSERT_FALSE(demo.empty());
  tree.write_package(demo + "\nconfig settings 'settings'\n\toption disable_startup_check '1'\n"
                            "\nconfig engine 'engine'\n\toption dns_type 'udp'\n\toption dns_server '127.0.0.88'\n");
  ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_SINGBOX_STOPPED, ""), 0);
  dnsmasq_dir d;
  stuck_file stuck(d.path("kestrelix-stuck.conf"));
  ASSERT_TRUE(stuck.ok());
  log_capture_clear();
  EXPECT_EQ(config_reload(false), -1);
  EXPECT_EQ(logged_at(LOG_LEVEL_WARN, kManualStopWarned), 1) << ::testing::PrintToString(logged_lines());
  EXPECT_EQ(logged_at(LOG_LEVEL_ERR, kManualStopWarned), 1);
  EXPECT_EQ(logged_count("Configuration prepared on disk; runtime remains manually stopped"), 0);
  EXPECT_EQ(logged_count("[config_reload] Rollback completed"), 1);
  const std::string state = slurp(env_path("/tmp/kestrelix/runtime_state.json"));
  EXPECT_NE(state.find("config_teardown_for_manual_stop(true) failed"), std::string::npos) << state;
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED), 1);
}

}  // namespace
