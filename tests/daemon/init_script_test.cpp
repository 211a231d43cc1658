// The package as a router gets it: the tree `cmake --install` lays out (the
// one the OpenWrt package ships), unpacked into a router sandbox of its own
// and run through /etc/init.d/kestrelix under the procd stand-in: enable,
// start, reload, the UCI trigger, respawn, stop and the restore to defaults.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_sandbox.h"
#include "json_test_util.h"
#include "run_binary.h"

namespace {

using daemon_sandbox::read_text;
using daemon_sandbox::sandbox;

constexpr int kWaitMs = 90000;  // a cold start under ASan on a busy machine
constexpr const char *kPackageRoot = "/tmp/package-root";
constexpr const char *kInnerFlag = "KX_TEST_PACKAGE_ROUTER";

run_result sh(const std::string &script) { return run_binary("/bin/sh", {"-c", script}); }

std::string build_dir() { return std::filesystem::path(KX_BINARY).parent_path().string(); }

// The tree `cmake --install` lays out below DESTDIR, installed onto / as
// the package manager would unpack it, with the platform's rc.common and
// procd functions (stand-ins) beside it.
void install_package() {
  run_result r = sh("rm -rf " + std::string(kPackageRoot) + " && DESTDIR=" + kPackageRoot + " cmake --install '" +
                    build_dir() + "' --prefix /usr");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = sh(std::string("cp -a ") + kPackageRoot + "/. / && cp " KX_SOURCE_DIR "/tests/doubles/init.d/rc.common /etc/rc.common" +
         " && mkdir -p /lib/functions && cp " KX_SOURCE_DIR "/tests/doubles/init.d/procd.sh /lib/functions/procd.sh");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

void start_bus() {
  ASSERT_EQ(sh("mkdir -p /var/run/ubus && (ubusd </dev/null >/dev/null 2>&1 &)").status, 0);
  for (int i = 0; i < kWaitMs / 20 && access("/var/run/ubus/ubus.sock", F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(access("/var/run/ubus/ubus.sock", F_OK), 0);
}

run_result service(const std::string &action) { return sh("/etc/init.d/kestrelix " + action); }

// The reply of the bus method `status`, once the daemon serves it.
json_ptr bus_status() {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < end) {
    run_result r = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/ubus", {"call", "kestrelix", "status"});
    if (r.status == 0) return json_ptr(json_tokener_parse(r.out.c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return json_ptr();
}

bool member_bool(json_object *o, const char *key) {
  json_object *v = nullptr;
  return json_object_object_get_ex(o, key, &v) && json_object_get_boolean(v);
}

pid_t member_pid(json_object *o) {
  json_object *v = nullptr;
  return json_object_object_get_ex(o, "pid", &v) ? json_object_get_int(v) : -1;
}

// A daemon serving the bus other than `old` (the respawned one).
pid_t wait_new_daemon(pid_t old) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < end) {
    json_ptr status = bus_status();
    pid_t pid = status ? member_pid(status.get()) : -1;
    if (pid > 0 && pid != old) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

bool process_gone(pid_t pid) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < end) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty() || stat.find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class InitScript : public ::testing::Test {
 protected:
  void SetUp() override {
    inner_ = getenv(kInnerFlag) != nullptr;
    if (!inner_) return;
    ASSERT_NO_FATAL_FAILURE(install_package());
    ASSERT_NO_FATAL_FAILURE(start_bus());
  }
  void TearDown() override {
    if (inner_) service("stop");
  }
  // True when the body runs here; otherwise it ran (and was judged) in a
  // private router sandbox.
  bool in_private_router() {
    if (inner_) return true;
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = read_link("/proc/self/exe");
    run_result r = run_in_sandbox({"env", std::string(kInnerFlag) + "=1", self,
                                   std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return false;
  }
  static std::string read_link(const char *path) {
    std::string target(4096, '\0');
    ssize_t n = readlink(path, target.data(), target.size());
    target.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return target;
  }
  bool inner_ = false;
};

// What CMake installs is what the OpenWrt package ships: every file the
// package's install step copies exists in the tree, and nothing of the tree
// is left out; modes and the factory snapshot are as a router needs them.
TEST_F(InitScript, InstalledTreeIsWhatThePackageShips) {
  if (!in_private_router()) return;
  std::set<std::string> tree;
  for (const auto &e : std::filesystem::recursive_directory_iterator(kPackageRoot))
    if (e.is_regular_file()) tree.insert(e.path().string().substr(strlen(kPackageRoot)));
  const std::set<std::string> expected = {"/usr/bin/kestrelix",
                                          "/etc/init.d/kestrelix",
                                          "/etc/config/kestrelix",
                                          "/etc/kestrelix/defaults/kestrelix",
                                          "/usr/share/kestrelix/defaults/dns-main.json",
                                          "/usr/share/kestrelix/defaults/dns-bootstrap.json"};
  EXPECT_EQ(tree, expected);

  const std::string makefile = read_text(KX_SOURCE_DIR "/package/kestrelix/Makefile");
  std::set<std::string> shipped;
  const std::regex installed(R"(\$\(PKG_INSTALL_DIR\)(/[^\s\\]+))");
  for (auto it = std::sregex_iterator(makefile.begin(), makefile.end(), installed); it != std::sregex_iterator(); ++it)
    shipped.insert((*it)[1]);
  EXPECT_EQ(shipped, expected);

  struct mode_case {
    const char *path;
    mode_t mode;
  };
  for (const mode_case &c : {mode_case{"/usr/bin/kestrelix", 0755}, mode_case{"/etc/init.d/kestrelix", 0755},
                             mode_case{"/etc/config/kestrelix", 0600}}) {
    struct stat st {};
    ASSERT_EQ(stat(c.path, &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
  }
  EXPECT_EQ(read_text("/etc/kestrelix/defaults/kestrelix"), read_text("/etc/config/kestrelix"));
  // A fresh install steers nothing.
  EXPECT_EQ(read_text("/etc/config/kestrelix").find("\nconfig section"), std::string::npos);
}

// enable/disable are what status.enabled reports; reload and a change of
// the UCI package reach the daemon as SIGHUP; a killed daemon is respawned;
// stop ends it for good.
TEST_F(InitScript, DrivesTheDaemonThroughProcd) {
  if (!in_private_router()) return;
  ASSERT_EQ(sh("uci set kestrelix.settings.log_level=info && uci commit kestrelix").status, 0);

  EXPECT_EQ(service("enabled").status, 1);
  ASSERT_EQ(service("enable").status, 0);
  EXPECT_EQ(service("enabled").status, 0);
  ASSERT_EQ(service("start").status, 0);
  json_ptr status = bus_status();
  ASSERT_TRUE(status) << read_text(getenv("KX_SYSLOG"));
  EXPECT_TRUE(member_bool(status.get(), "enabled"));
  const pid_t pid = member_pid(status.get());
  ASSERT_GT(pid, 0);
  run_result running = service("status");
  EXPECT_EQ(running.status, 0);
  EXPECT_EQ(running.out, "running\n");

  ASSERT_EQ(service("disable").status, 0);
  status = bus_status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(member_bool(status.get(), "enabled"));
  ASSERT_EQ(service("enable").status, 0);

  const std::string sighup = "[daemon] Received SIGHUP, requesting reload";
  ASSERT_EQ(service("reload").status, 0);
  EXPECT_TRUE(sandbox::wait_for(pid, sighup, kWaitMs));

  // The reload trigger: a committed change of the package reloads it.
  ASSERT_EQ(sh("reload_config").status, 0);
  ASSERT_EQ(sh("uci set kestrelix.settings.update_time=10:00 && uci commit kestrelix && reload_config").status, 0);
  EXPECT_TRUE(sandbox::wait_for(pid, sighup, kWaitMs, 2));

  // A crash: procd starts it again after its respawn delay.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  const pid_t respawned = wait_new_daemon(pid);
  ASSERT_GT(respawned, 0) << read_text(getenv("KX_SYSLOG"));

  ASSERT_EQ(service("stop").status, 0);
  EXPECT_TRUE(process_gone(respawned));
  EXPECT_TRUE(sandbox::wait_for(respawned, "[daemon] Received signal 15, shutting down", kWaitMs));
  EXPECT_TRUE(sandbox::wait_for(respawned, "[daemon] Kestrelix daemon finished", kWaitMs));
  run_result stopped = service("status");
  EXPECT_EQ(stopped.status, 3);
  EXPECT_EQ(stopped.out, "inactive\n");
  EXPECT_NE(service("reload").status, 0);  // nothing to signal
}

// restore_to_default puts the factory snapshot back over an edited
// configuration, byte for byte, owner-only.
TEST_F(InitScript, RestoreToDefaultPutsTheFactoryFileBack) {
  if (!in_private_router()) return;
  const std::string factory = read_text("/etc/kestrelix/defaults/kestrelix");
  ASSERT_FALSE(factory.empty());
  ASSERT_EQ(sh("uci set kestrelix.office=section && uci set kestrelix.office.interface=wg0 && "
               "uci add_list kestrelix.office.user_subnets=10.20.0.0/16 && uci set kestrelix.settings.log_level=debug "
               "&& uci commit kestrelix && chmod 0644 /etc/config/kestrelix")
                .status,
            0);
  ASSERT_NE(read_text("/etc/config/kestrelix"), factory);

  run_result r = run_binary("/usr/bin/kestrelix", {"restore_to_default"});
  EXPECT_EQ(r.out, "{\"success\":true}") << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_text("/etc/config/kestrelix"), factory);
  struct stat st {};
  ASSERT_EQ(stat("/etc/config/kestrelix", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
