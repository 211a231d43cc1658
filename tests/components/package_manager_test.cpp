// The package manager against the opkg and apk stand-ins: installs, upgrades
// and removes through each, the lock, lack of space, the list-update throttle,
// the selected transport, and the readers of the managers' output.
#include "components/package_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "components/installed_packages.h"
#include "core/http_transport_state.h"
#include "core/logger.h"
#include "log_capture.h"
#include "package_test_env.h"
#include "secret_rows.h"

namespace {

using pkg_test::backend;
using pkg_test::lock_holder;
using pkg_test::offered;

// A process of its own that holds the backend's lock (opkg: lockf, which a

class PackageManagerTest : public ::testing::TestWithParam<backend> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.start(GetParam()));
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
    ASSERT_EQ(opkg_detect_manager(), apk() ? OPKG_BACKEND_APK : OPKG_BACKEND_OPKG);
  }
  void TearDown() override { log_capture_stop(); }
  bool apk() const { return GetParam() == backend::apk; }
  std::string lock_path() const { return env.root + (apk() ? "/run/apk/db.lock" : "/var/lock/opkg.lock"); }
  // Lists the feed: every operation below needs the index.
  void update_lists() {
    opkg_result r;
    ASSERT_EQ(opkg_update(&r), OPKG_SUCCESS) << r.output;
  }
  std::string installed_version(const char *name) {
    std::string v;
    return opkg_get_installed_version(name, &v) == OPKG_SUCCESS ? v : "";
  }

  pkg_test::package_env env;
};

TEST_P(PackageManagerTest, InstallUpgradeAndRemoveChangeWhatIsInstalled) {
  env.offer({{"libfoo", "1.0"}, {"foo", "1.0", "all", {"libfoo"}}});
  update_lists();
  EXPECT_EQ(opkg_is_installed("foo"), 0);
  EXPECT_EQ(opkg_package_available("foo"), 1);
  EXPECT_EQ(opkg_package_available("nosuch"), 0);

  opkg_result r;
  ASSERT_EQ(opkg_install("foo", &r), OPKG_SUCCESS) << r.output;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(opkg_is_installed("foo"), 1);
  EXPECT_EQ(opkg_is_installed("libfoo"), 1) << "the dependency came along";
  EXPECT_EQ(installed_version("foo"), "1.0");
  EXPECT_EQ(opkg_is_upgradable("foo"), 0);

  env.offer({{"libfoo", "1.0"}, {"foo", "1.2", "all", {"libfoo"}}});
  env.machine().set_wall_time(env_wall_time() + 2 * 3600);
  update_lists();
  EXPECT_EQ(opkg_is_upgradable("foo"), 1);
  std::string available;
  EXPECT_EQ(opkg_get_available_version("foo", &available), OPKG_SUCCESS);
  EXPECT_EQ(available, "1.2");
  ASSERT_EQ(opkg_upgrade("foo", &r), OPKG_SUCCESS) << r.output;
  EXPECT_EQ(installed_version("foo"), "1.2");
  EXPECT_EQ(opkg_is_upgradable("foo"), 0);

  ASSERT_EQ(opkg_remove("foo", &r), OPKG_SUCCESS) << r.output;
  EXPECT_EQ(opkg_is_installed("foo"), 0);
  EXPECT_EQ(opkg_is_installed("libfoo"), 1);
}

TEST_P(PackageManagerTest, UnknownPackageFailsWithTheManagersOwnReason) {
  update_lists();
  opkg_result r;
  EXPECT_EQ(opkg_install("nosuch", &r), OPKG_ERROR);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(logged(apk() ? "Failed to install package 'nosuch' via apk: ERROR: unable to select packages"
                           : "Failed to install package 'nosuch' via opkg: Unknown package 'nosuch'."))
      << testing::PrintToString(logged_lines());
}

TEST_P(PackageManagerTest, NoSpaceLeftIsReportedAndNothingIsInstalled) {
  env.offer({{"libfoo", "1.0"}, {"foo", "1.0", "all", {"libfoo"}}});
  update_lists();
  std::string before = env.database();
  setenv("KX_PKG_NO_SPACE", "1", 1);
  opkg_result r;
  EXPECT_EQ(opkg_install("foo", &r), OPKG_NO_SPACE) << r.output;
  EXPECT_STREQ(opkg_result_name(r.code), "No space left");
  EXPECT_EQ(env.database(), before);
  EXPECT_EQ(opkg_is_installed("foo"), 0);
  EXPECT_EQ(opkg_is_installed("libfoo"), 0);
}

TEST_P(PackageManagerTest, ListUpdateRunsAtMostOncePerHourPerBackend) {
  env.machine().set_wall_time(1800000000);
  update_lists();
  opkg_result r;
  EXPECT_EQ(opkg_update(&r), OPKG_SUCCESS);
  EXPECT_EQ(r.output, "Update skipped (last update < 1 hour ago)");
  EXPECT_EQ(env.count_calls(" update"), 1);

  env.machine().set_wall_time(1800000000 + 3599);
  EXPECT_EQ(opkg_update(&r), OPKG_SUCCESS);
  EXPECT_EQ(env.count_calls(" update"), 1);
  env.machine().set_wall_time(1800000000 + 3600);
  EXPECT_EQ(opkg_update(&r), OPKG_SUCCESS);
  EXPECT_NE(r.output, "Update skipped (last update < 1 hour ago)");
  EXPECT_EQ(env.count_calls(" update"), 2);
}

TEST_P(PackageManagerTest, NetworkVerbsGoThroughTheSelectedTransport) {
  env.offer({{"foo", "1.0"}});
  env.set_installed({{"foo", "1.0"}});
  // While the transport is still being chosen, nothing that downloads runs;
  // a removal needs no network and still does.
  http_transport_set_state(HTTP_TRANSPORT_CHECKING);
  opkg_result r;
  EXPECT_EQ(opkg_install("foo", &r), OPKG_ERROR);
  EXPECT_EQ(r.output, std::string("Selected package transport is unavailable: ") +
                          http_transport_state_label(HTTP_TRANSPORT_CHECKING));
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(env.count_calls(" install") + env.count_calls(" add"), 0);
  EXPECT_EQ(opkg_remove("foo", &r), OPKG_SUCCESS) << r.output;
  EXPECT_EQ(opkg_is_installed("foo"), 0);

  // Through the bootstrap carrier: the feed is fetched via the proxy.
  http_test::peer proxy = http_test::start_http_proxy();
  ASSERT_TRUE(proxy.ok());
  http_transport_set_state_detail(HTTP_TRANSPORT_BOOTSTRAP_PRIMARY,
                                  ("socks5://127.0.0.1:" + std::to_string(proxy.port())).c_str());
  update_lists();
  EXPECT_GE(proxy.count("target", apk() ? "/fixture/APKINDEX" : "/fixture/Packages"), 1);
  ASSERT_EQ(opkg_install("foo", &r), OPKG_SUCCESS) << r.output;
  EXPECT_GE(proxy.count("target", "/fixture/foo"), 1);

  http_transport_set_state_detail(HTTP_TRANSPORT_BOOTSTRAP_PRIMARY, "");
  EXPECT_EQ(opkg_upgrade(nullptr, &r), OPKG_ERROR);
  EXPECT_TRUE(logged("but bootstrap runtime is unavailable"));
}

TEST_P(PackageManagerTest, HeldLockIsWaitedForThenTheCommandRuns) {
  env.offer({{"foo", "1.0"}});
  update_lists();
  lock_holder holder(lock_path(), apk());
  ASSERT_TRUE(holder.locked());
  if (apk()) {
    // apk waits for its own lock (--wait); free it once apk is waiting.
    std::thread releaser([&] {
      // Generous: the stand-in waits up to 30 s for the lock.
      for (int i = 0; i < 12000 && env.count_calls("apk: waiting for the lock") == 0; ++i) usleep(10000);
      holder.release();
    });
    opkg_result r;
    EXPECT_EQ(opkg_install("foo", &r), OPKG_SUCCESS) << r.output;
    releaser.join();
    EXPECT_NE(r.output.find("Waiting for repository lock"), std::string::npos);
  } else {
    // The wrapper polls opkg's lock: release it at the first sleep.
    env.machine().on_sleep([&](int64_t) { holder.release(); });
    opkg_result r;
    EXPECT_EQ(opkg_install("foo", &r), OPKG_SUCCESS) << r.output;
    env.machine().on_sleep(nullptr);
    EXPECT_TRUE(logged("opkg lock released after 2 seconds"));
    EXPECT_EQ(env.count_calls("opkg install foo"), 1);
  }
  EXPECT_EQ(opkg_is_installed("foo"), 1);
}

TEST_P(PackageManagerTest, LockHeldThroughoutGivesUpWithoutRunning) {
  if (apk()) GTEST_SKIP() << "apk waits for its lock itself";
  lock_holder holder(lock_path(), false);
  ASSERT_TRUE(holder.locked());
  opkg_result r;
  EXPECT_EQ(opkg_install("foo", &r), OPKG_ERROR);
  EXPECT_EQ(r.output, "opkg is busy (lock timeout)");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_TRUE(logged("opkg lock timeout after 30 seconds"));
  EXPECT_EQ(env.count_calls("opkg install"), 0);
}

TEST_P(PackageManagerTest, InstallsAPackageFile) {
  std::string path = env.archive({"bridge", "2.0", pkg_test::kArch});
  opkg_result r;
  ASSERT_EQ(opkg_install_file(path.c_str(), &r), OPKG_SUCCESS) << r.output;
  EXPECT_EQ(installed_version("bridge"), "2.0");

  std::string foreign = env.archive({"other", "1.0", "mips_24kc"});
  EXPECT_EQ(opkg_install_file(foreign.c_str(), &r), OPKG_ERROR);
  EXPECT_EQ(opkg_is_installed("other"), 0);
  EXPECT_EQ(opkg_install_file((env.root + "/tmp/missing.ipk").c_str(), &r), OPKG_NOT_FOUND);
  EXPECT_EQ(opkg_install_file("relative.ipk", &r), OPKG_NOT_FOUND);
}

// What a package carries lands on the router with the install, is replaced
// by an upgrade (a file the new version no longer carries goes) and leaves
// with the remove; the manager's own record names the files.
TEST_P(PackageManagerTest, PayloadFilesComeAndGoWithThePackage) {
  const std::string program = "/usr/bin/foo", table = "/usr/share/foo/table";
  const std::string binary("v1\0\xff\n", 5);
  env.offer({{"foo", "1.0", pkg_test::kArch, {}, {{program, 0755, binary}, {table, 0644, "rows"}}}});
  update_lists();
  opkg_result r;
  ASSERT_EQ(opkg_install("foo", &r), OPKG_SUCCESS) << r.output;
  struct stat st {};
  ASSERT_EQ(stat((env.root + program).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(slurp(env.root + program), binary);
  EXPECT_EQ(slurp(env.root + table), "rows");
  const std::string record = apk() ? env.database() : slurp(env.root + "/usr/lib/opkg/info/foo.list");
  EXPECT_NE(record.find(apk() ? "F:usr/bin\nR:foo\nF:usr/share/foo\nR:table\n" : "/usr/bin/foo\n/usr/share/foo/table\n"),
            std::string::npos)
      << record;

  env.offer({{"foo", "2.0", pkg_test::kArch, {}, {{program, 0755, "v2"}}}});
  env.machine().set_wall_time(env_wall_time() + 2 * 3600);
  update_lists();
  ASSERT_EQ(opkg_upgrade("foo", &r), OPKG_SUCCESS) << r.output;
  EXPECT_EQ(slurp(env.root + program), "v2");
  EXPECT_NE(access((env.root + table).c_str(), F_OK), 0) << "2.0 no longer carries it";

  ASSERT_EQ(opkg_remove("foo", &r), OPKG_SUCCESS) << r.output;
  EXPECT_NE(access((env.root + program).c_str(), F_OK), 0);
}

// A payload that would write outside the package's files is no package.
TEST_P(PackageManagerTest, PayloadOutsideTheRootIsRefused) {
  const std::string head = "Package: evil\nVersion: 1.0\nArchitecture: all\n\n";
  for (const std::string entry : {"File: /usr/../../escaped 644 1\nx\n", "File: usr/bin/relative 644 1\nx\n",
                                  "File: /usr/bin/short 644 9\nx\n"}) {
    SCOPED_TRACE(entry);
    const std::string path = env.root + "/tmp/evil" + (apk() ? ".apk" : ".ipk");
    ASSERT_TRUE(pkg_test::write_text(path, head + entry));
    opkg_result r;
    EXPECT_NE(opkg_install_file(path.c_str(), &r), OPKG_SUCCESS);
    EXPECT_EQ(opkg_is_installed("evil"), 0);
  }
  EXPECT_NE(access((env.root + "/../escaped").c_str(), F_OK), 0);
}

TEST_P(PackageManagerTest, UpgradableListIsReadWhole) {
  // Far more than a 4 KiB capture: the packages at the end must still be
  // seen as upgradable.
  std::vector<offered> installed, offers;
  for (int i = 0; i < 200; ++i) {
    std::string name = "package-with-a-long-name-" + std::to_string(1000 + i);
    installed.push_back({name, "1.0.0-r1"});
    offers.push_back({name, "1.0.1-r1"});
  }
  env.set_installed(installed);
  env.offer(offers);
  update_lists();
  EXPECT_EQ(opkg_is_upgradable("package-with-a-long-name-1199"), 1);
  std::vector<opkg_package_info> list;
  EXPECT_EQ(opkg_list_upgradable(&list, 1000), 200);
  EXPECT_EQ(opkg_list_upgradable(&list, 50), 50);
}

TEST_P(PackageManagerTest, InvalidNamesNeverReachTheManager) {
  opkg_result r;
  for (const char *name : {"", "-rf", ".hidden", "foo;reboot", "foo bar", "$(id)"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(opkg_install(name, &r), OPKG_INVALID_ARGS);
    EXPECT_EQ(opkg_remove(name, &r), OPKG_INVALID_ARGS);
    EXPECT_EQ(opkg_upgrade(name, &r), OPKG_INVALID_ARGS);
    EXPECT_EQ(opkg_is_installed(name), -1);
    EXPECT_EQ(opkg_package_available(name), -1);
  }
  EXPECT_EQ(opkg_install(nullptr, &r), OPKG_INVALID_ARGS);
  EXPECT_TRUE(env.calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, PackageManagerTest, ::testing::Values(backend::opkg, backend::apk),
                         [](const auto &info) { return info.param == backend::opkg ? "opkg" : "apk"; });

// ---------------------------------------------------------------------------
// Readers of the managers' output.

TEST(PackageManagerOutput, NoSpaceIsRecognisedWhateverTheWording) {
  struct row {
    const char *output;
    int code;
  } rows[] = {
      {"", OPKG_ERROR},
      {"Collected errors:\n * opkg_install_cmd: Cannot install package foo.", OPKG_ERROR},
      {"ERROR: foo-1.0: No space left on device", OPKG_NO_SPACE},
      {" * verify_pkg_installable: Only have 0kb available on filesystem /overlay, pkg foo needs 12", OPKG_NO_SPACE},
      {"only have 10kb ... available on filesystem /", OPKG_NO_SPACE},
      {"write failed: ENOSPC", OPKG_NO_SPACE},
      {"Insufficient Disk Space", OPKG_NO_SPACE},
  };
  for (const auto &r : rows) EXPECT_EQ(opkg_classify_error(r.output), r.code) << r.output;
}

TEST(PackageManagerOutput, FailureExcerptPicksTheTellingPart) {
  struct row {
    const char *output;
    const char *excerpt;
  } rows[] = {
      {"Installing foo\nCollected errors:\n * verify_pkg_installable: no space left\n",
       "Collected errors: * verify_pkg_installable: no space left"},
      {"Unknown package 'foo'.\nCollected errors:\n * opkg_install_cmd: Cannot install package foo.\n",
       "Unknown package 'foo'. Collected errors: * opkg_install_cmd: Cannot install package foo."},
      {"ERROR: first\nsomething\nERROR: second\n", "ERROR: second"},
      {"line one\nlast line   \n\n", "last line"},
      {"", "no package manager output"},
      {" \n\t\n", "no package manager output"},
  };
  for (const auto &r : rows) EXPECT_EQ(opkg_failure_excerpt(r.output), r.excerpt) << r.output;
  EXPECT_EQ(opkg_failure_excerpt("ERROR: " + std::string(500, 'x')), "ERROR: " + std::string(293, 'x') + "\u2026 [cut 207 bytes]");
}

// What a record shows of the package manager's output holds no secret of
// the table: each row as the output, and each where the record's own limit
// cuts a longer output inside its secret (a filler before it that the
// redaction shrinks brings it within what is shown).
TEST(PackageManagerOutput, WhatARecordShowsHoldsNoSecret) {
  for (const secret_row &row : secret_rows()) {
    const std::string &line = row.lines[0];
    const size_t secret = row.secrets.empty() ? 0 : line.find(row.secrets[0]);
    const std::string error = "ERROR: ";
    for (const std::string &output : {line, secret_row_filler(OPKG_OUTPUT_MAX - error.size() - secret - 8) + line}) {
      opkg_result result;
      opkg_result_set(&result, OPKG_ERROR, 1, error + output);
      for (const std::string &shown : {opkg_output_shown(result), opkg_failure_excerpt(result.output, result.output_lost)})
        EXPECT_EQ(secret_row_fault(shown, row), "") << row.what << ": " << shown;
    }
  }
}

TEST(PackageManagerOutput, ListLines) {
  struct row {
    const char *line;
    int rc;
    const char *name;
    const char *version;
  } rows[] = {
      {"foo - 1.0-1 - a description", 0, "foo", "1.0-1"},
      {"foo - 1.0-1 - 1.1-1", 0, "foo", "1.0-1"},  // upgradable: the installed version
      {"foo 2.0", 0, "foo", "2.0"},
      {"foo - 3.0\r\n", 0, "foo", "3.0"},
      {"foo", -1, "", ""},
      {"", -1, "", ""},
      {"\nfoo - 1", -1, "", ""},
      {"ERROR: foo - 1", -1, "", ""},
  };
  for (const auto &r : rows) {
    opkg_package_info info;
    EXPECT_EQ(opkg_parse_list_line(r.line, &info), r.rc) << r.line;
    if (r.rc == 0) {
      EXPECT_EQ(info.name, r.name);
      EXPECT_EQ(info.version, r.version);
    }
  }
}

TEST(PackageManagerOutput, ApkJson) {
  std::vector<opkg_package_info> list;
  EXPECT_EQ(opkg_parse_apk_list(R"([{"name":"a","version":"1"},{"name":"b"},7,{"name":"c","version":"3"}])", &list,
                                10, 1, 0),
            2);
  EXPECT_EQ(list[1].name, "c");
  EXPECT_EQ(list[1].installed, 1);
  EXPECT_EQ(opkg_parse_apk_list(R"([{"name":"a","version":"1"},{"name":"c","version":"3"}])", &list, 1, 0, 1), 1);
  EXPECT_EQ(opkg_parse_apk_list(R"({"name":"a","version":"1"})", &list, 10, 0, 0), 1);
  EXPECT_EQ(opkg_parse_apk_list("42", &list, 10, 0, 0), 0);
  EXPECT_EQ(opkg_parse_apk_list("[{", &list, 10, 0, 0), -1);

  opkg_package_info found;
  EXPECT_EQ(opkg_apk_find_package(R"([{"name":"a","version":"1"},{"name":"b","version":"2"}])", "b", &found), 1);
  EXPECT_EQ(found.version, "2");
  EXPECT_EQ(opkg_apk_find_package(R"([{"name":"a","version":"1"}])", "b", &found), 0);
  EXPECT_EQ(opkg_apk_find_package(R"([{"name":"b"}])", "b", &found), -1);
  EXPECT_EQ(opkg_apk_find_package(R"([{"version":"1"},{"name":"b","version":"2"}])", "b", &found), -1);
  EXPECT_EQ(opkg_apk_find_package(R"("b")", "b", &found), -1);
}

TEST(PackageManagerOutput, ApkArgumentsOfEachCommand) {
  using v = std::vector<std::string>;
  EXPECT_EQ(opkg_apk_command({"update"}), (v{"--wait", "30", "update"}));
  EXPECT_EQ(opkg_apk_command({"install", "foo"}), (v{"--wait", "30", "add", "foo"}));
  EXPECT_EQ(opkg_apk_command({"remove", "--force-removal-of-dependent-packages", "foo"}),
            (v{"--wait", "30", "del", "foo"}));
  EXPECT_EQ(opkg_apk_command({"upgrade"}), (v{"--wait", "30", "upgrade"}));
  EXPECT_EQ(opkg_apk_command({"upgrade", "foo"}), (v{"--wait", "30", "add", "--upgrade", "foo"}));
  EXPECT_EQ(opkg_apk_command({"list-installed"}),
            (v{"query", "--installed", "--fields", "name,version", "--format", "json", "*"}));
  EXPECT_EQ(opkg_apk_command({"--version"}), (v{"--version"}));
  EXPECT_EQ(opkg_apk_command({"install", "--allow-untrusted", "/tmp/x.apk"}),
            (v{"--wait", "30", "add", "--allow-untrusted", "/tmp/x.apk"}));
  EXPECT_EQ(opkg_apk_command({"list-upgradable"}),
            (v{"query", "--upgradable", "--fields", "name,version", "--format", "json", "*"}));
  EXPECT_EQ(opkg_apk_command({"info", "foo"}), (v{"query", "--all-matches", "--match", "name", "--fields",
                                                  "name,version,status", "--format", "json", "foo"}));
  // The opkg option apk has no use for is left out only as the first word.
  EXPECT_EQ(opkg_apk_command({"remove", "foo"}), (v{"--wait", "30", "del", "foo"}));
  EXPECT_EQ(opkg_apk_command({"remove", "--force-removal-of-dependent-packages"}), (v{"--wait", "30", "del"}));
  EXPECT_EQ(opkg_apk_command({"remove", "foo", "--force-removal-of-dependent-packages"}),
            (v{"--wait", "30", "del", "foo", "--force-removal-of-dependent-packages"}));
  // A verb with words it does not take, one without the words it needs, and
  // a verb apk has no form for pass through as they are.
  for (const v &as_is :
       {v{"update", "foo"}, v{"install"}, v{"info"}, v{"list-installed", "x"}, v{"download", "foo"}, v{}})
    EXPECT_EQ(opkg_apk_command(as_is), as_is);
}

TEST(PackageManagerOutput, ResultNames) {
  EXPECT_STREQ(opkg_result_name(OPKG_TIMEOUT), "Timeout");
  EXPECT_STREQ(opkg_result_name(OPKG_INVALID_ARGS), "Invalid arguments");
  EXPECT_STREQ(opkg_result_name(7), "Unknown status");
}

}  // namespace
