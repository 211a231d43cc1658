// The bus method `auto_install` of the real daemon in the router sandbox:
// the exact flag words, the reset of the auto-template state, the worker's
// run of the maintenance pass and what follows it (versions refreshed, or
// the baseline kept when nothing is enabled).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "components/auto_install_state.h"
#include "core/environment.h"
#include "daemon_sandbox.h"
#include "run_binary.h"

namespace {

using daemon_sandbox::read_text;
using daemon_sandbox::sandbox;

constexpr int kWait = 60000;          // a start under ASan on a busy machine takes tens of seconds
constexpr int kWorkerWait = 300000;   // the pass and a reload, whatever they meet
constexpr const char *kAccepted = R"({"success":true,"accepted":true})";
constexpr const char *kBusy = R"({"success":false,"error":"busy"})";

std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &line : lines) out += line + "\n";
  return out;
}

class BusAutoInstall : public ::testing::Test {
 protected:
  void start(const std::string &extra) {
    sb.write_config("config settings 'settings'\n\toption log_level 'debug'\n\toption dns_recovery_enabled '0'\n"
                    "\toption disable_startup_check '1'\nconfig engine 'engine'\n" +
                    extra);
    ubusd_ = daemon_sandbox::spawn_ubusd(sb.bus_socket());
    ASSERT_GT(ubusd_, 0);
    pid_ = sb.start({"daemon"});
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(sandbox::wait_for(pid_, "[daemon] ubus connected", kWait)) << joined(sandbox::texts(pid_));
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      sb.wait_exit(pid_, kWait);
    }
    daemon_sandbox::stop_process(ubusd_);
  }
  std::string call(const std::string &args) {
    run_result r = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/ubus",
                              {"-s", sb.bus_socket(), "-S", "call", "kestrelix", "auto_install", args});
    if (r.status != 0) return "status " + std::to_string(r.status) + ": " + r.out + r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  // The reply once the daemon's own work (the start-up rebuild and its
  // component pass, an earlier manual run) no longer makes it answer busy.
  std::string call_when_idle(const std::string &args) {
    const int64_t deadline = env_deadline_ns(kWorkerWait);
    std::string reply = call(args);
    while (reply == kBusy && env_ms_until(deadline) > 0) {
      env_sleep_ms(100);
      reply = call(args);
    }
    return reply;
  }
  bool finished(int times) {
    return sandbox::wait_for(pid_, "[daemon] Manual auto_install worker completed", kWorkerWait, times);
  }

  sandbox sb;
  pid_t ubusd_ = -1, pid_ = -1;
};

// A router without sing-box: the daemon's PATH holds every stand-in but the
// engine, plus a folder of the sandbox's /tmp the test can put it into.
class BusAutoInstallWithoutEngine : public BusAutoInstall {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
    bin_ = sb.tmp_dir() + "/kxbin";
    fs::create_directories(bin_);
    std::string path = "/tmp/kxbin", entry;
    std::istringstream dirs(saved_path_);
    while (std::getline(dirs, entry, ':')) {
      if (entry.find("doubles") == std::string::npos) {
        path += ":" + entry;
        continue;
      }
      std::error_code ec;
      for (const auto &file : fs::directory_iterator(entry, ec)) {
        const std::string name = file.path().filename().string();
        if (name == "sing-box") engine_ = file.path().string();
        else if (!fs::exists(bin_ + "/" + name)) fs::create_symlink(file.path(), bin_ + "/" + name, ec);
      }
    }
    ASSERT_FALSE(engine_.empty());
    setenv("PATH", path.c_str(), 1);
  }
  void TearDown() override {
    BusAutoInstall::TearDown();
    setenv("PATH", saved_path_.c_str(), 1);
  }
  void install_engine() { std::filesystem::create_symlink(engine_, bin_ + "/sing-box"); }

  std::string saved_path_, bin_, engine_;
};

TEST_F(BusAutoInstall, ResetLiftsTheSuppressionsAndOnlyExactWordsCount) {
  start("config auto_config 'auto_config'\n\toption awg10_suppressed '1'\n\toption opera_suppressed '1'\n");
  // "TRUE" is not one of the words: no reload is expected, the versions
  // are refreshed instead.
  EXPECT_EQ(call_when_idle(R"({"expect_reload":"TRUE","reset_sections_state":"yes"})"), kAccepted);
  EXPECT_TRUE(sandbox::wait_for(pid_,
                                "[daemon] Manual auto_install request: expect_reload=0 reset_sections_state=1 "
                                "refresh_versions=1 defer_internet_detector=0 github_update_check=1",
                                kWait));
  ASSERT_TRUE(finished(1));
  EXPECT_TRUE(sandbox::wait_for(pid_, "[daemon] Manual auto_install refreshed versions cache", kWait));
  const std::string config = read_text(sb.config());
  EXPECT_EQ(config.find("_suppressed"), std::string::npos) << config;
  EXPECT_EQ(sandbox::count(pid_, "[daemon] Manual auto_install request rejected: failed to reset section state"), 0);
}

TEST_F(BusAutoInstall, ARunWithAReloadKeepsTheBaselineWhenNothingIsEnabled) {
  start("");
  EXPECT_EQ(call_when_idle(R"({"expect_reload":"1","reset_sections_state":"true"})"), kAccepted);
  ASSERT_TRUE(finished(1));
  EXPECT_TRUE(sandbox::wait_for(pid_, "[daemon] Manual auto_install completed in baseline (no enabled sections)",
                                kWait));
  EXPECT_EQ(sandbox::count(pid_, "[daemon] Manual auto_install refreshed versions cache"), 0);
  // The poll collected the first run: the slot takes another.
  EXPECT_EQ(call_when_idle(R"({"expect_reload":"1"})"), kAccepted);
  EXPECT_TRUE(finished(2));
}

// A file that does not load is not read as one without any auto_config
// option: the request is refused with the reload worker's own line, before
// the reset, the pass or a commit. Once the file loads again the next
// request is taken.
TEST_F(BusAutoInstall, AFileThatDoesNotLoadIsRefusedAndLeftAsItIs) {
  start("config auto_config 'auto_config'\n\toption awg10_suppressed '1'\n");
  const std::string good = read_text(sb.config());
  const std::string broken = good + "config section 'oops\n";
  const std::string refused = "[daemon] Failed to load UCI package kestrelix: ";
  const int before = sandbox::count_prefix(pid_, refused);
  sb.write_config(broken);
  EXPECT_EQ(call_when_idle(R"({"expect_reload":"1","reset_sections_state":"yes"})"),
            R"({"success":false,"error":"config_unloadable"})");
  EXPECT_GT(sandbox::count_prefix(pid_, refused), before);
  EXPECT_EQ(sandbox::count(pid_, "[daemon] Manual auto_install request accepted"), 0);
  EXPECT_EQ(read_text(sb.config()), broken);

  sb.write_config(good);
  EXPECT_EQ(call_when_idle(R"({"expect_reload":"1"})"), kAccepted);
  EXPECT_TRUE(finished(1));
}

TEST_F(BusAutoInstallWithoutEngine, AReloadHeldBackForTheEngineIsAppliedByTheNextRun) {
  start("config section 'web'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'url'\n"
        "\toption proxy_string 'socks5://127.0.0.1:1080'\n");
  EXPECT_EQ(call_when_idle(R"({"expect_reload":"1"})"), kAccepted);
  ASSERT_TRUE(finished(1));
  EXPECT_EQ(sandbox::count(pid_, "[daemon] Manual auto_install: sing-box runtime is still unavailable, skipping config "
                                 "reload"),
            1);
  EXPECT_EQ(sandbox::count(pid_, "[daemon] Manual auto_install applied config reload"), 0);

  // The engine appears (installed by hand): the next run finds nothing to
  // change but still owes the reload it held back, and runs it. (Whether
  // that apply succeeds is the apply's matter: this router has no dnsmasq.)
  install_engine();
  EXPECT_EQ(call_when_idle(R"({"expect_reload":"1"})"), kAccepted);
  ASSERT_TRUE(finished(2));
  EXPECT_EQ(sandbox::count(pid_, "[daemon] Manual auto_install: applying previously deferred config reload"), 1)
      << joined(sandbox::texts(pid_));
  EXPECT_EQ(sandbox::count(pid_, "[daemon] Manual auto_install applied config reload") +
                sandbox::count(pid_, "[daemon] Manual auto_install reload failed: -1"),
            1);
}

}  // namespace
