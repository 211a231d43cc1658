// show_sing_box_config: the running engine's configuration printed and
// stored with its credentials masked, the stored copy owner-only; nothing
// is shown or written while an apply changes the configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apply/config_apply_lock.h"
#include "cli/debug_commands.h"
#include "components/installed_packages.h"
#include "components/release_install.h"
#include "core/bash_executor.h"
#include "core/file_utils.h"
#include "dns/dns_catalog_fixture.h"
#include "log_capture.h"
#include "package_test_env.h"
#include "release_site_env.h"

namespace {

using component_command = void (*)(int, char **);

// What a component debug command prints for its words.
std::string printed(component_command command, std::initializer_list<const char *> words) {
  std::vector<char *> argv;
  for (const char *w : words) argv.push_back(const_cast<char *>(w));
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  command(static_cast<int>(words.size()), argv.data());
  return testing::internal::GetCapturedStdout();
}

std::string show(const char *word = "show_sing_box_config") {
  char *argv[] = {const_cast<char *>(word), nullptr};
  testing::internal::CaptureStdout();
  debug_cli_cmd_show_sing_box_config(1, argv);
  return testing::internal::GetCapturedStdout();
}

TEST(ShowSingBoxConfig, MaskedAndStoredOwnerOnly) {
  dns_catalog_root tree;
  std::filesystem::create_directories(tree.path("tmp/kestrelix/sing-box.d"));
  EXPECT_EQ(show(), "{\"error\":\"No sing-box configuration found\"}\n");
  tree.write("tmp/kestrelix/sing-box.d/30-outbounds.json",
             R"({"outbounds":[{"type":"hysteria2","tag":"p1","server":"203.0.113.9","server_port":443,)"
             R"("password":"PLANTED-PASSWORD-1","obfs":{"type":"salamander","password":"PLANTED-OBFS-2"}}]})");
  const std::string out = show();
  EXPECT_EQ(out.find("PLANTED"), std::string::npos) << out;
  EXPECT_NE(out.find("\"tag\": \"p1\""), std::string::npos) << out;
  const std::string stored = tree.path("tmp/kestrelix/show_config.json");
  struct stat st {};
  ASSERT_EQ(stat(stored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = file_read_all(stored.c_str()).value_or("");
  EXPECT_EQ(text.find("PLANTED"), std::string::npos) << text;
  EXPECT_NE(text.find("\"tag\":\"p1\""), std::string::npos) << text;
}

TEST(ShowSingBoxConfig, DuringAnApplySaysSoAndWritesNothing) {
  dns_catalog_root tree;
  std::filesystem::create_directories(tree.path("tmp/kestrelix/sing-box.d"));
  tree.write("tmp/kestrelix/sing-box.d/00-log.json", R"({"log":{"level":"warn"}})");
  std::atomic<int> phase{0};
  std::thread apply([&] {
    config_apply_guard hold;
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
  });
  while (phase.load() != 1) std::this_thread::yield();
  const std::string out = show();
  phase = 2;
  apply.join();
  EXPECT_EQ(out, "{\"error\":\"Runtime configuration is changing\"}\n");
  EXPECT_NE(access(tree.path("tmp/kestrelix/show_config.json").c_str(), F_OK), 0);
}

class ComponentCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env.start(pkg_test::backend::opkg)); }
  // An Opera init script whose service runs once `start` was called (or
  // from the outset); every call recorded.
  void opera_init_script(bool running) {
    const std::string state = env.root + "/opera-running", calls = env.root + "/opera-calls";
    if (running) pkg_test::write_text(state, "");
    const std::string path = env.root + "/etc/init.d/opera-proxy";
    ASSERT_TRUE(pkg_test::write_text(
        path, "#!/bin/sh\necho \"$1\" >> '" + calls + "'\ncase \"$1\" in\n"
              "start) : > '" + state + "' ;;\n"
              "status) if [ -e '" + state + "' ]; then echo running; else echo inactive; fi ;;\nesac\nexit 0\n"));
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  std::string opera_calls() { return slurp(env.root + "/opera-calls"); }
  pkg_test::package_env env;
};

// The released helpers: status says whether the client is there, and an
// update of a client that is not installed installs nothing.
TEST_F(ComponentCommands, ReleasedHelpersUpdateOnlyWhatIsInstalled) {
  const struct {
    const char *name;
    component_command command;
    const char *binary;
    const char *usage;
  } helpers[] = {
      {"naive", debug_cli_cmd_naive, "/usr/bin/naive", "Usage: kestrelix naive <command>\nCommands: status, install, update\n"},
      {"trusttunnel", debug_cli_cmd_trusttunnel, "/usr/bin/trusttunnel_client",
       "Usage: kestrelix trusttunnel <command>\nCommands: status, install, test <section>\n"},
  };
  for (const auto &h : helpers) {
    SCOPED_TRACE(h.name);
    EXPECT_EQ(printed(h.command, {h.name}), h.usage);
    EXPECT_EQ(printed(h.command, {h.name, "status"}), "0\n");
    EXPECT_EQ(printed(h.command, {h.name, "update"}), "{\"success\":0,\"error\":\"not_installed\"}\n");
    EXPECT_EQ(printed(h.command, {h.name, "rebuild"}), "Unknown command: rebuild\n");
    ASSERT_TRUE(pkg_test::write_text(env.root + h.binary, "#!/bin/sh\n"));
    EXPECT_EQ(printed(h.command, {h.name, "status"}), "1\n");
    EXPECT_EQ(slurp(env.root + h.binary), "#!/bin/sh\n");
  }
  EXPECT_EQ(printed(debug_cli_cmd_trusttunnel, {"trusttunnel", "test", "../etc"}), "{\"error\":\"invalid section name\"}\n");
}

// The TrustTunnel releases name the kernel's machine word, the NaiveProxy
// ones the OpenWrt package architecture.
std::string machine_arch() {
  utsname u{};
  uname(&u);
  const std::string machine = u.machine;
  return machine == "armv7l" ? "armv7" : machine;
}

// update of an installed client: the latest release replaces it, the
// running client is told to go (killall, recorded by a stand-in) so that it
// restarts on the new binary, and the command reports success.
TEST_F(ComponentCommands, UpdateReplacesAnInstalledClientFromItsLatestRelease) {
  release_test::site releases;
  ASSERT_TRUE(releases.start(env.root, pkg_test::kArch));
  // The router's tar cannot unpack .tar.xz alone; this one has xz.
  ASSERT_TRUE(pkg_test::write_text(env.root + "/usr/bin/.keep", ""));
  ASSERT_EQ(symlink("/usr/bin/xz", (env.root + "/usr/bin/xz").c_str()), 0);
  const std::string stubs = env.root + "/stub-bin", kills = env.root + "/killall.calls";
  ASSERT_TRUE(pkg_test::write_text(stubs + "/killall", "#!/bin/sh\necho \"$*\" >> '" + kills + "'\n"));
  ASSERT_EQ(chmod((stubs + "/killall").c_str(), 0755), 0);
  const std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (stubs + ":" + saved_path).c_str(), 1);
  struct path_restore {
    std::string path;
    ~path_restore() { setenv("PATH", path.c_str(), 1); }
  } restore{saved_path};

  const struct {
    const char *name;
    component_command command;
    const char *project;
    std::string folder;  // the archive's one folder
    const char *binary;  // inside it
    const char *target;
    const char *tag;
    const char *reported;  // what the new binary prints
    bool xz;
  } clients[] = {
      {"trusttunnel", debug_cli_cmd_trusttunnel, RELEASE_PROJECT_TRUSTTUNNEL,
       "trusttunnel_client-v1.4.2-linux-" + machine_arch(), "trusttunnel_client", "/usr/bin/trusttunnel_client",
       "v1.4.2", "TrustTunnel client v1.4.2", false},
      {"naive", debug_cli_cmd_naive, RELEASE_PROJECT_NAIVE,
       std::string("naiveproxy-v150.0.7871.63-1-openwrt-") + pkg_test::kArch, "naive", "/usr/bin/naive",
       "v150.0.7871.63-1", "naive 150.0.7871.63", true},
  };
  for (const auto &c : clients) {
    SCOPED_TRACE(c.name);
    const std::string old_binary = "#!/bin/sh\necho 'old'\n";
    ASSERT_TRUE(pkg_test::write_text(env.root + c.target, old_binary));
    ASSERT_EQ(chmod((env.root + c.target).c_str(), 0755), 0);
    const std::string work = http_test::temp_dir(), new_binary = "#!/bin/sh\necho '" + std::string(c.reported) + "'\n";
    const std::string staged = work + "/stage/" + c.folder + "/" + c.binary;
    ASSERT_TRUE(pkg_test::write_text(staged, new_binary));
    ASSERT_EQ(chmod(staged.c_str(), 0755), 0);
    const std::string archive = work + "/release" + (c.xz ? ".tar.xz" : ".tar.gz");
    std::string tar_output;
    ASSERT_EQ(command_run_argv_timeout({"tar", c.xz ? "-cJf" : "-czf", archive, "-C", work + "/stage", c.folder},
                                       60000, &tar_output, 65536),
              0)
        << tar_output;
    releases.set_latest_tag(c.project, c.tag);
    releases.release(c.folder + (c.xz ? ".tar.xz" : ".tar.gz"), http_test::read_file(archive));

    EXPECT_EQ(printed(c.command, {c.name, "update"}), "{\"success\":1}\n");
    EXPECT_EQ(slurp(env.root + c.target), new_binary);
    EXPECT_EQ(slurp(kills), std::string(c.binary) + "\n");
    unlink(kills.c_str());
  }
}

// opera_proxy monitor: a running proxy is left alone; a stopped one is
// brought back (autostart, start); a missing one that cannot be installed is
// reported as a failed recovery.
TEST_F(ComponentCommands, OperaProxyMonitorRecoversWhatItCan) {
  env.set_installed({{"opera-proxy", "1.0"}});
  env.offer({{"opera-proxy", "1.0"}});
  opera_init_script(true);
  std::string out = printed(debug_cli_cmd_opera_proxy, {"opera_proxy", "monitor"});
  EXPECT_EQ(out, "[OPERA-PROXY] Monitoring Opera Proxy and auto-recovering if needed...\n"
                 "✅ Opera Proxy is working normally\n");
  EXPECT_EQ(opera_calls().find("start"), std::string::npos) << opera_calls();

  unlink((env.root + "/opera-running").c_str());
  unlink((env.root + "/opera-calls").c_str());
  out = printed(debug_cli_cmd_opera_proxy, {"opera_proxy", "monitor"});
  EXPECT_NE(out.find("✅ Opera Proxy is working normally"), std::string::npos) << out;
  // Autostart was asked about (and already on), the service started.
  EXPECT_NE(opera_calls().find("enabled\n"), std::string::npos) << opera_calls();
  EXPECT_NE(opera_calls().find("start\n"), std::string::npos) << opera_calls();

  env.set_installed({});
  env.offer({});
  env.machine().set_wall_time(env_wall_time() + 2 * 3600);  // past the list-update throttle
  opkg_snapshot_invalidate();
  out = printed(debug_cli_cmd_opera_proxy, {"opera_proxy", "monitor"});
  EXPECT_NE(out.find("❌ Opera Proxy recovery failed"), std::string::npos) << out;
  EXPECT_EQ(printed(debug_cli_cmd_opera_proxy, {"opera_proxy", "dance"}), "Unknown subcommand: dance\n");
}

// awg status lists each package as the package manager knows it; an
// unknown word lists the subcommands.
TEST_F(ComponentCommands, AwgStatusShowsEachPackage) {
  env.set_installed({{"kmod-amneziawg", "1.0"}, {"amneziawg-tools", "1.0"}});
  const std::string out = printed(debug_cli_cmd_awg, {"awg", "status"});
  EXPECT_NE(out.find("AMNESIAWG PACKAGES STATUS"), std::string::npos) << out;
  for (const char *row : {"kmod-amneziawg                 ✅ Installed", "amneziawg-tools                ✅ Installed",
                          "luci-app-amneziawg             ❌ Not installed"})
    EXPECT_NE(out.find(row), std::string::npos) << row << "\n" << out;
  EXPECT_EQ(printed(debug_cli_cmd_awg, {"awg"}), "Usage: awg <install|status|warp|internet_detector|monitor>\n");
  EXPECT_EQ(printed(debug_cli_cmd_awg, {"awg", "fly"}),
            "Unknown subcommand: fly\nAvailable subcommands: install, status, warp, internet_detector\n");
}

// load_sections without a way to reach the service reports the failure and
// its status name, and loads nothing.
TEST_F(ComponentCommands, LoadSectionsReportsAFailedLoad) {
  const std::string before = slurp(env.root + "/etc/config/kestrelix");
  const std::string out = printed(debug_cli_cmd_load_sections, {"load_sections"});
  EXPECT_NE(out.find("LOADING ROUTING SECTIONS FROM SERVER"), std::string::npos) << out;
  EXPECT_NE(out.find("❌ Load failed: "), std::string::npos) << out;
  EXPECT_NE(out.find("   Status: "), std::string::npos) << out;
  EXPECT_EQ(out.find("Unknown status"), std::string::npos) << out;
  EXPECT_EQ(slurp(env.root + "/etc/config/kestrelix"), before);
}

}  // namespace
