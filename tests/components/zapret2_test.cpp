// zapret2 against the service API served by the test HTTP peer, the opkg
// stand-in and the zapret2 init script / nfqws2 stand-ins: the
// auto-configuration writes the UCI package and the files and keeps the new
// strategies only when the DPI check against the peer passes; hostile
// archives and strategy names are refused with nothing written; the refresh
// of the service's strategies and the monitor's recovery keep the owner's
// ones.
#include "components/zapret2_manager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "components/service_api.h"
#include "components/zapret2_monitor.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "http_test_env.h"
#include "log_capture.h"
#include "package_test_env.h"

namespace {

using pkg_test::backend;
using pkg_test::write_text;

constexpr const char *kMac = "02:4b:58:00:00:21";
// A public-looking address (documentation range) the DPI targets live on:
// the router may probe it, unlike a private or loopback one.
constexpr const char *kTargetAddress = "198.51.100.7";

constexpr const char *kOwnerConfig =
    "config main 'main'\n\toption enabled '1'\n\toption desync_mark '0x40000000'\n\toption qnum '200'\n"
    "config strategy 'user_a'\n\toption enabled '1'\n\toption script '--owner-a'\n"
    "config strategy 'user_b'\n\toption enabled '0'\n"
    "config strategy 'cv_old'\n\toption enabled '1'\n"
    "config strategy 'cv_blackhole'\n\toption enabled '1'\n";

// Two strategies (one with a script given as "opt" and ten filter_l7
// entries), two blobs (one without `enabled`) and a partial `main` that
// omits `enabled`.
constexpr const char *kApiConfig = R"({
  "main": {"nfqws_ports_tcp": "80,443", "qnum": 300},
  "blobs": [{"name": "quic_init", "path": "/opt/zapret2/files/fake/quic_init.bin", "enabled": 1},
            {"name": "tls_fake"}],
  "strategies": [
    {"name": "cv_youtube", "script": "--lua-desync=fake\\n--blob=quic_init", "filter_l3": "ipv4",
     "hostlist": ["youtube.com", "googlevideo.com"], "port": "443", "protocol": "tcp"},
    {"name": "cv_discord", "opt": "--lua-desync=split", "enabled": 1,
     "filter_l7": ["a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10"]}
  ]})";

std::string tar_gz(const std::string &dir, const std::string &name,
                   const std::vector<std::pair<std::string, std::string>> &members, const std::string &extra = "") {
  // Python's tarfile writes any member name and kind, as a hostile archive
  // would hold them.
  std::string script = "import io,tarfile\nt=tarfile.open('" + dir + "/" + name + "','w:gz')\n";
  for (const auto &[member, body] : members)
    script += "i=tarfile.TarInfo('" + member + "');d=b'" + body + "';i.size=len(d);t.addfile(i,io.BytesIO(d))\n";
  script += extra + "t.close()\n";
  write_text(dir + "/make.py", script);
  EXPECT_EQ(system(("python3 " + dir + "/make.py").c_str()), 0);
  return http_test::read_file(dir + "/" + name);
}

std::string uci_value(const char *section, const char *option) {
  std::string value;
  if (kx_uci_get(ZAPRET2_PACKAGE, section, option, value) != 0) return "<none>";
  return value;
}

std::vector<std::string> uci_list(const char *section, const char *option) {
  std::vector<std::string> values;
  kx_uci_get_list(ZAPRET2_PACKAGE, section, option, values);
  return values;
}

std::set<std::string> tree_of(const std::string &dir) {
  std::set<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

class Zapret2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.start(backend::opkg));
    ASSERT_TRUE(http_test::set_device_mac(kMac));
    ASSERT_EQ(system((std::string("ip addr add ") + kTargetAddress + "/32 dev lo 2>/dev/null || true").c_str()), 0);
    fixtures = http_test::temp_dir();
    service = http_test::peer::start({"http", "--bind", "0.0.0.0", "--port", "0", "--fixtures", fixtures});
    ASSERT_TRUE(service.ok());
    port = std::to_string(service.port());
    const std::string api = "http://127.0.0.1:" + port + "/maker";
    write_text(env.root + "/etc/config/kestrelix", "config settings 'settings'\n\toption api_base '" + api +
                                                       "'\n\toption api_fallback_base '" + api +
                                                       "'\nconfig engine 'engine'\n\toption dpi_check_timeout '3'\n");
    write_text(env.root + "/etc/config/zapret2", kOwnerConfig);
    write_text(env.root + ZAPRET2_INIT_SCRIPT,
               http_test::read_file(std::string(KX_SOURCE_DIR) + "/tests/doubles/init.d/zapret2"));
    ASSERT_EQ(chmod((env.root + ZAPRET2_INIT_SCRIPT).c_str(), 0755), 0);
    write_text(env.root + ZAPRET2_BLOB_DIR + "/existing.bin", "packaged");
    env.offer({{"zapret2", "1.0"}, {"luci-app-zapret2", "1.0"}});
    kx_uci_free_context();
    serve("zapret2-config", kApiConfig);
    serve("zapret2-blob", tar_gz(fixtures, "blob.tgz", {{"quic_init.bin", "QUIC"}}));
    serve("zapret2-lua", tar_gz(fixtures, "lua.tgz", {{"lib/zapret-lib.lua", "-- lua"}}));
    std::string list = "[";
    for (const char *id : {"t1", "t2", "t3", "t4", "t5"})
      list += std::string("{id: \"P.") + id + "\", provider: \"Peer\", url: \"http://" + kTargetAddress + ":" + port +
              "/dpi/" + id + "\", times: 1},";
    serve("dpiurl", list + "]");
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
  }
  // The checker's and the archive install's lines, shown when a verdict is not the expected one.
  static std::string dpi_log() {
    std::string text;
    for (const std::string &line : logged_lines())
      if (line.find("[dpi_checker]") != std::string::npos || line.find("[archive]") != std::string::npos)
        text += line + "\n";
    return text;
  }
  void TearDown() override {
    log_capture_stop();
    system((env.root + ZAPRET2_INIT_SCRIPT + " stop").c_str());
    kx_uci_free_context();
  }
  void serve(const std::string &name, const std::string &body) { http_test::write_fixture(fixtures, name, body); }
  void throttle(const std::string &ids) { write_text(fixtures + "/dpi-throttle.body", ids); }
  std::string configure() {
    testing::internal::CaptureStdout();
    zapret2_auto_configure();
    return testing::internal::GetCapturedStdout();
  }
  std::string nfqws2_pid() { return http_test::read_file(env.root + "/var/run/nfqws2.pid"); }

  pkg_test::package_env env;
  http_test::peer service;
  std::string fixtures, port;
};

// One test: the nfqws2 stand-in is found by name across the sandbox, so its
// runs must not overlap with another test's.
TEST_F(Zapret2Test, NewStrategiesStayOnlyAfterAPassingCheckAndTheOwnersAreAlwaysRestored) {
  // The DPI check passes: the service's configuration is in place.
  std::string out = configure();
  EXPECT_NE(out.find("SUCCESS! Applied 2 strategies"), std::string::npos) << out;
  EXPECT_NE(out.find("✅ DPI check passed"), std::string::npos) << dpi_log();
  EXPECT_EQ(env.count_calls("opkg install zapret2"), 1);
  EXPECT_TRUE(file_exists((env.root + "/etc/rc.d/S99zapret2").c_str()));
  EXPECT_FALSE(nfqws2_pid().empty());
  EXPECT_EQ(service.count("path", "/dpi/t1"), 1);
  kx_uci_free_context();
  // A partial main object changes only what it holds.
  EXPECT_EQ(uci_value("main", "enabled"), "1");
  EXPECT_EQ(uci_value("main", "desync_mark"), "0x40000000");
  EXPECT_EQ(uci_value("main", "qnum"), "300");
  EXPECT_EQ(uci_value("main", "nfqws_ports_tcp"), "80,443");
  EXPECT_EQ(uci_value("main", "debug"), "<none>");
  EXPECT_EQ(uci_value("quic_init", "enabled"), "1");
  EXPECT_EQ(uci_value("tls_fake", "enabled"), "0");
  EXPECT_EQ(uci_value("cv_youtube", "script"), "--lua-desync=fake\n--blob=quic_init");
  EXPECT_EQ(uci_value("cv_youtube", "enabled"), "1");
  EXPECT_EQ(uci_list("cv_youtube", "filter_l3"), std::vector<std::string>{"ipv4"});
  EXPECT_EQ(uci_list("cv_youtube", "hostlist"), (std::vector<std::string>{"youtube.com", "googlevideo.com"}));
  EXPECT_EQ(uci_value("cv_discord", "script"), "--lua-desync=split");
  EXPECT_EQ(uci_list("cv_discord", "filter_l7").size(), 8u);
  EXPECT_EQ(uci_value("user_a", "enabled"), "0");
  EXPECT_EQ(uci_value("user_a", "script"), "--owner-a");
  EXPECT_EQ(uci_value("cv_blackhole", "enabled"), "1");
  EXPECT_EQ(http_test::read_file(env.root + ZAPRET2_BLOB_DIR + "/quic_init.bin"), "QUIC");
  EXPECT_EQ(http_test::read_file(env.root + ZAPRET2_BLOB_DIR + "/existing.bin"), "packaged");
  EXPECT_EQ(http_test::read_file(env.root + ZAPRET2_LUA_DIR + "/lib/zapret-lib.lua"), "-- lua");

  // Four of five targets throttled (20 %): the owner's strategies come back
  // as they were, the service's are off but the blackhole, and the banner
  // says so.
  write_text(env.root + "/etc/config/zapret2", kOwnerConfig);
  kx_uci_free_context();
  throttle("t1\nt2\nt3\nt4\n");
  const std::string pid_before = nfqws2_pid();
  out = configure();
  EXPECT_EQ(out.find("SUCCESS!"), std::string::npos) << out;
  EXPECT_NE(out.find("FAILED! The DPI check did not pass; previous strategies restored"), std::string::npos) << out;
  EXPECT_NE(nfqws2_pid(), pid_before);
  kx_uci_free_context();
  EXPECT_EQ(uci_value("user_a", "enabled"), "1");
  EXPECT_EQ(uci_value("user_b", "enabled"), "0");
  EXPECT_EQ(uci_value("cv_old", "enabled"), "0");
  EXPECT_EQ(uci_value("cv_blackhole", "enabled"), "1");
  EXPECT_EQ(uci_value("cv_youtube", "enabled"), "0");
  EXPECT_EQ(uci_value("cv_discord", "enabled"), "0");

  // The refresh: the owner's strategies untouched, a disabled service
  // strategy stays disabled, a new one arrives disabled, a stale one goes.
  write_text(env.root + "/etc/config/zapret2",
             std::string(kOwnerConfig) + "config strategy 'cv_youtube'\n\toption enabled '0'\n");
  kx_uci_free_context();
  serve("zapret2-config", R"({"strategies": [{"name": "cv_youtube", "script": "--new"},
                                             {"name": "cv_blackhole", "script": "--drop"},
                                             {"name": "cv_fresh", "script": "--fresh"}]})");
  int updated = -1, removed = -1;
  EXPECT_EQ(zapret2_refresh_cv_strategies(&updated, &removed), 0);
  EXPECT_EQ(updated, 3);
  EXPECT_EQ(removed, 1);
  kx_uci_free_context();
  EXPECT_EQ(uci_value("user_a", "enabled"), "1");
  EXPECT_EQ(uci_value("user_b", "enabled"), "0");
  EXPECT_EQ(uci_value("user_a", "script"), "--owner-a");
  EXPECT_EQ(uci_value("cv_youtube", "enabled"), "0");
  EXPECT_EQ(uci_value("cv_youtube", "script"), "--new");
  EXPECT_EQ(uci_value("cv_blackhole", "enabled"), "1");
  EXPECT_EQ(uci_value("cv_fresh", "enabled"), "0");
  EXPECT_EQ(kx_uci_exists(ZAPRET2_PACKAGE, "cv_old", nullptr), 0);

  // The monitor finds YouTube blocked and the service unreachable: the
  // owner's strategies end as they were, the service's off but the
  // blackhole.
  write_text(env.root + "/etc/config/kestrelix",
             http_test::read_file(env.root + "/etc/config/kestrelix") + "\toption youtube_cdn_url 'http://127.0.0.1:" +
                 port + "/status/404'\n\toption youtube_connect_host '127.0.0.1'\n");
  write_text(env.root + "/etc/config/zapret2", kOwnerConfig);
  http_test::fixture_answer unavailable;
  unavailable.status = 503;
  http_test::write_fixture(fixtures, "zapret2-config", "", unavailable);
  kx_uci_free_context();
  int ran = 0, youtube_ok = 1;
  youtube_check_result check;
  EXPECT_EQ(zapret2_monitor_check_and_recover(&ran, &youtube_ok, &check), 0);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(youtube_ok, 0);
  EXPECT_EQ(check.status, YOUTUBE_STREAM_BLOCKED);
  EXPECT_EQ(check.http_code, 404);
  kx_uci_free_context();
  EXPECT_EQ(uci_value("user_a", "enabled"), "1");
  EXPECT_EQ(uci_value("user_b", "enabled"), "0");
  EXPECT_EQ(uci_value("cv_old", "enabled"), "0");
  EXPECT_EQ(uci_value("cv_blackhole", "enabled"), "1");
}

TEST_F(Zapret2Test, AHostileStrategyNameCostsOnlyThatStrategyAndIsNeverWritten) {
  env.set_installed({{"zapret2", "1.0"}, {"luci-app-zapret2", "1.0"}});
  const std::string before = http_test::read_file(env.root + "/etc/config/zapret2");
  const struct {
    const char *name;
    const char *json;    // the name as the API writes it in JSON
    const char *logged;  // the name as the WARN quotes it
  } hostile[] = {
      {"main", "main", "main"},          // the main section
      {"user_a", "user_a", "user_a"},    // the owner's strategy
      {"cv_a.b", "cv_a.b", "cv_a.b"},    // a UCI path step
      {"cv_a b", "cv_a b", "cv_a b"},    // a blank
      {"cv_x'y", "cv_x'y", "cv_x'y"},    // a quote
      {"cv_", "cv_", "cv_"},             // the prefix alone
      {"cv_a\nb", "cv_a\\nb", "cv_a\\x0ab"},  // a line break that would forge a log line
      {"cv_\x1b[2J", "cv_\\u001b[2J", "cv_\\x1b[2J"},
      {"cv_0123456789012345678901234567890123456789012345678901234567890",  // longer than 63
       "cv_0123456789012345678901234567890123456789012345678901234567890",
       "cv_0123456789012345678901234567890123456789012345678901234567890"},
  };
  for (const auto &h : hostile) {
    SCOPED_TRACE(h.json);
    serve("zapret2-config", std::string(R"({"main": {"enabled": 0}, "strategies": [{"name": "cv_good"}, {"name": ")") +
                                h.json + R"(", "script": "--x"}, {"name": "cv_also", "script": "--y"}]})");
    log_capture_clear();
    zapret2_api_config config;
    ASSERT_EQ(zapret2_get_config_from_api(&config), 0);
    ASSERT_EQ(config.strategies.size(), 2u);
    EXPECT_EQ(config.strategies[0].name, "cv_good");
    EXPECT_EQ(config.strategies[1].name, "cv_also");
    EXPECT_TRUE(logged(std::string("Skipped strategy with an invalid name from API: '") + h.logged + "'"))
        << testing::PrintToString(logged_lines());
    // Handed over directly, the name is still refused before any write.
    zapret2_strategy strategy;
    strategy.name = h.name;
    strategy.script = "--x";
    EXPECT_EQ(zapret2_apply_strategy(strategy, true), -1);
    kx_uci_free_context();
    EXPECT_EQ(http_test::read_file(env.root + "/etc/config/zapret2"), before);
  }
  // A blob may not take the main section either.
  serve("zapret2-config", R"({"blobs": [{"name": "main", "enabled": 1}], "strategies": [{"name": "cv_good"}]})");
  zapret2_api_config config;
  EXPECT_EQ(zapret2_get_config_from_api(&config), -3);
  EXPECT_EQ(http_test::read_file(env.root + "/etc/config/zapret2"), before);
  EXPECT_EQ(tree_of(env.root + ZAPRET2_BLOB_DIR), std::set<std::string>{"existing.bin"});
}

TEST_F(Zapret2Test, HostileArchivesAreRefusedAndLeaveTheFilesAlone) {
  const std::string outside = http_test::temp_dir();
  const struct {
    const char *what;
    std::vector<std::pair<std::string, std::string>> members;
    std::string extra;
    std::string why = {};
  } cases[] = {
      {"absolute member", {{"ok.bin", "x"}, {outside + "/abs.bin", "evil"}}, ""},
      {"parent step", {{"ok.bin", "x"}, {"../escape.bin", "evil"}}, ""},
      {"parent step inside", {{"sub/../../escape.bin", "evil"}}, ""},
      {"symbolic link", {{"ok.bin", "x"}},
       "i=tarfile.TarInfo('link');i.type=tarfile.SYMTYPE;i.linkname='" + outside + "';t.addfile(i)\n"},
      {"hard link", {{"ok.bin", "x"}},
       "i=tarfile.TarInfo('hard');i.type=tarfile.LNKTYPE;i.linkname='ok.bin';t.addfile(i)\n"},
      // Zeros: a small archive whose members unpack to more than the limit.
      {"unpacks over the limit", {{"ok.bin", "x"}},
       "n=" + std::to_string(ZAPRET2_ARCHIVE_UNPACKED_MAX) +
           "\nfor k in ('a','b'):\n i=tarfile.TarInfo(k+'.bin');i.size=n//2+1;t.addfile(i,io.BytesIO(bytes(n//2+1)))\n",
       "over the limit of " + std::to_string(ZAPRET2_ARCHIVE_UNPACKED_MAX) + " bytes"},
  };
  const std::string dest = env.root + ZAPRET2_BLOB_DIR;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    serve("zapret2-blob", tar_gz(fixtures, "bad.tgz", c.members, c.extra));
    log_capture_clear();
    EXPECT_EQ(zapret2_download_and_extract(SERVICE_API_ZAPRET2_BLOB, ZAPRET2_BLOB_DIR, "blob"), -1);
    if (!c.why.empty()) {
      EXPECT_TRUE(logged(c.why)) << testing::PrintToString(logged_lines());
    }
    EXPECT_EQ(tree_of(dest), std::set<std::string>{"existing.bin"});
    EXPECT_TRUE(tree_of(outside).empty());
    EXPECT_FALSE(file_exists((env.root + "/opt/zapret2/files/escape.bin").c_str()));
  }
  // An archive larger than the limit is not even stored.
  log_capture_clear();
  serve("zapret2-blob", std::string(ZAPRET2_ARCHIVE_MAX + 1, 'z'));
  EXPECT_EQ(zapret2_download_and_extract(SERVICE_API_ZAPRET2_BLOB, ZAPRET2_BLOB_DIR, "blob"), -1);
  EXPECT_TRUE(logged("over the limit of " + std::to_string(ZAPRET2_ARCHIVE_MAX) + " bytes"));
  EXPECT_EQ(tree_of(dest), std::set<std::string>{"existing.bin"});
  for (const std::string &name : tree_of(env.root + "/tmp")) EXPECT_EQ(name.rfind("zapret2_", 0), std::string::npos);
  // Staging leaves nothing beside the destination either.
  EXPECT_EQ(tree_of(env.root + "/opt/zapret2/files"), std::set<std::string>{"fake"});
  // A sound archive is unpacked over the files it holds only.
  serve("zapret2-blob", tar_gz(fixtures, "good.tgz", {{"new.bin", "N"}, {"dir/inner.bin", "I"}}));
  EXPECT_EQ(zapret2_download_and_extract(SERVICE_API_ZAPRET2_BLOB, ZAPRET2_BLOB_DIR, "blob"), 0) << dpi_log();
  EXPECT_EQ(tree_of(dest), (std::set<std::string>{"existing.bin", "new.bin", "dir"}));
  EXPECT_EQ(http_test::read_file(dest + "/dir/inner.bin"), "I");
}

}  // namespace
