// The TrustTunnel and NaiveProxy clients installed from their projects'
// latest release archives, served by the test HTTP peer: the archive of
// this router's architecture is checked against its published digest, its
// members are listed before anything is unpacked, and its one client binary
// (a shell stand-in that prints its version) must report the release's
// version before it replaces the installed one. Every refusal installs
// nothing, keeps the previous binary and leaves no download behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "components/auto_install.h"
#include "components/auto_install_state.h"
#include "components/naive_manager.h"
#include "components/release_binary.h"
#include "components/release_helper_updates.h"
#include "components/release_install.h"
#include "components/trusttunnel_manager.h"
#include "core/bash_executor.h"
#include "core/uci_access.h"
#include "http_test_env.h"
#include "log_capture.h"
#include "package_test_env.h"
#include "release_site_env.h"

namespace {

// How one client's release looks and where it lands.
struct client {
  const char *name;
  const char *project;
  const char *display;      // the archive's name in log lines
  const char *product;      // the client's name in log lines
  const char *binary;       // file name inside the archive's folder
  const char *target;       // the installed binary
  const char *version_file;
  const char *staging_prefix;
  const char *tag;          // the release tag, and what its binary reports
  const char *version;
  const char *version_format;  // what the stand-in prints, "%s" the version
  bool xz;
  int component;
  const char *auto_config_option;
  release_helper helper;
  int (*install)();
  int (*installed_version)(std::string *out);
  std::string (*arch)();
  std::string (*other_arch)();
  std::string (*folder)(const std::string &tag, const std::string &arch);
  std::string (*asset)(const std::string &tag, const std::string &arch);
};

// Test names and failure messages show the client by its name.
void PrintTo(const client &c, std::ostream *os) { *os << c.name; }

// The TrustTunnel releases name the kernel's machine word.
std::string machine_arch() {
  utsname u{};
  uname(&u);
  const std::string machine = u.machine;
  return machine == "armv7l" ? "armv7" : machine;
}
std::string other_machine_arch() { return machine_arch() == "aarch64" ? "x86_64" : "aarch64"; }
// The NaiveProxy releases name the OpenWrt package architecture.
std::string openwrt_arch() { return pkg_test::kArch; }
std::string other_openwrt_arch() { return "aarch64_cortex-a53"; }

const client kTrustTunnel = {
    "TrustTunnel", RELEASE_PROJECT_TRUSTTUNNEL, "trusttunnel_client", "TrustTunnel", "trusttunnel_client",
    "/usr/bin/trusttunnel_client", "/tmp/kestrelix/trusttunnel/version", "kestrelix-trusttunnel.", "v1.4.2", "1.4.2",
    "TrustTunnel client v%s", false, AUTO_INSTALL_COMPONENT_TRUSTTUNNEL, "trusttunnel_auto_config",
    RELEASE_HELPER_TRUSTTUNNEL, trusttunnel_install_release,
    [](std::string *out) { return trusttunnel_get_version(nullptr, out); }, machine_arch, other_machine_arch,
    [](const std::string &tag, const std::string &arch) { return "trusttunnel_client-" + tag + "-linux-" + arch; },
    [](const std::string &tag, const std::string &arch) {
      return "trusttunnel_client-" + tag + "-linux-" + arch + ".tar.gz";
    }};

const client kNaive = {
    "NaiveProxy", RELEASE_PROJECT_NAIVE, "naive", "NaiveProxy", "naive", "/usr/bin/naive",
    "/tmp/kestrelix/naive/version", "kestrelix-naive.", "v150.0.7871.63-1", "150.0.7871.63", "naive %s", true,
    AUTO_INSTALL_COMPONENT_NAIVE, "naive_auto_config", RELEASE_HELPER_NAIVE, naive_install_release,
    [](std::string *out) { return naive_read_version(nullptr, *out); }, openwrt_arch, other_openwrt_arch,
    [](const std::string &tag, const std::string &arch) { return "naiveproxy-" + tag + "-openwrt-" + arch; },
    [](const std::string &tag, const std::string &arch) {
      return "naiveproxy-" + tag + "-openwrt-" + arch + ".tar.xz";
    }};

std::string script_printing(const char *format, const std::string &version) {
  char line[128];
  snprintf(line, sizeof line, format, version.c_str());
  return "#!/bin/sh\necho '" + std::string(line) + "'\n";
}

std::string read(const std::string &path) { return http_test::read_file(path); }

bool run(const std::vector<std::string> &argv) {
  std::string output;
  const int rc = command_run_argv_timeout(argv, 60000, &output, 65536);
  EXPECT_EQ(rc, 0) << argv[0] << ": " << output;
  return rc == 0;
}

// The tree an archive is packed from: `stage` holds the release's folder,
// members are named relative to it.
struct archive_tree {
  std::string work, stage, folder;
  std::vector<std::string> members;
};

class ReleaseBinaryTest : public ::testing::TestWithParam<client> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.start(pkg_test::backend::opkg));
    ASSERT_TRUE(releases.start(env.root, pkg_test::kArch));
    // The router's tar cannot unpack .tar.xz alone; this one has xz.
    ASSERT_TRUE(pkg_test::write_text(env.root + "/usr/bin/.keep", ""));
    ASSERT_EQ(symlink("/usr/bin/xz", (env.root + "/usr/bin/xz").c_str()), 0);
    log_capture_start();
  }
  void TearDown() override {
    log_capture_stop();
    kx_uci_free_context();
  }
  const client &c() const { return GetParam(); }
  std::string target() const { return env.root + c().target; }
  std::string asset(const std::string &arch) const { return c().asset(c().tag, arch); }

  // A good release tree: the client's folder with the stand-in binary.
  archive_tree good_tree(const std::string &reported_version) const {
    archive_tree t;
    t.work = http_test::temp_dir();
    t.stage = t.work + "/stage";
    const std::string folder = c().folder(c().tag, c().arch());
    t.folder = t.stage + "/" + folder;
    write_binary(t.folder + "/" + c().binary, reported_version);
    pkg_test::write_text(t.folder + "/README.md", "release notes\n");
    t.members = {folder};
    return t;
  }
  static void write_binary(const std::string &path, const std::string &version) {
    ASSERT_TRUE(pkg_test::write_text(path, script_printing(GetParam().version_format, version)));
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  // The archive's bytes, names stored as given.
  std::string pack(const archive_tree &t) const {
    const std::string out = t.work + "/release" + (c().xz ? ".tar.xz" : ".tar.gz");
    std::vector<std::string> argv = {"tar", c().xz ? "-cJPf" : "-czPf", out, "-C", t.stage};
    argv.insert(argv.end(), t.members.begin(), t.members.end());
    EXPECT_TRUE(run(argv));
    return read(out);
  }
  void publish(const std::string &tag) { releases.set_latest_tag(c().project, tag); }

  // No staging directory or archive is left in the router's /tmp.
  bool download_area_empty() const {
    DIR *d = opendir((env.root + "/tmp").c_str());
    if (!d) return false;
    bool empty = true;
    while (dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind(c().staging_prefix, 0) == 0 || name.find(".tar") != std::string::npos) empty = false;
    }
    closedir(d);
    return empty;
  }

  pkg_test::package_env env;
  release_test::site releases;
};

TEST_P(ReleaseBinaryTest, TheReleaseOfThisArchitectureReplacesTheClientAndReportsItsVersion) {
  write_binary(target(), "0.9.0");
  publish(c().tag);
  // Another architecture's archive sits beside it and is never fetched.
  releases.release(asset(c().other_arch()), "not for this router");
  releases.release(asset(c().arch()), pack(good_tree(c().version)));

  ASSERT_EQ(c().install(), 0);
  struct stat st {};
  ASSERT_EQ(stat(target().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(read(target()), script_printing(c().version_format, c().version));
  std::string version;
  EXPECT_EQ(c().installed_version(&version), 0);
  EXPECT_EQ(version, c().version);
  EXPECT_EQ(read(env.root + c().version_file), std::string(c().version) + "\n");
  EXPECT_EQ(releases.requests_for(asset(c().arch())), 1);
  EXPECT_EQ(releases.requests_for(asset(c().other_arch())), 0);
  EXPECT_TRUE(download_area_empty());
}

// Every way a release can be wrong: nothing is installed, the previous
// binary and its state stay, and no download is left behind.
TEST_P(ReleaseBinaryTest, AReleaseThatFailsAnyCheckInstallsNothing) {
  enum class published { digest, none, wrong, other_arch };
  const std::string binary = std::string("/") + c().binary;
  const struct {
    const char *name;
    void (*shape)(archive_tree &t, const std::string &binary);
    published how;
    std::string logged;
  } cases[] = {
      {"digest mismatch", nullptr, published::wrong, "does not match its published digest"},
      {"no published digest", nullptr, published::none, "no published digest for " + asset(c().arch())},
      {"another architecture only", nullptr, published::other_arch,
       std::string("Failed to download ") + c().display + " archive"},
      {"absolute member",
       [](archive_tree &t, const std::string &) {
         pkg_test::write_text(t.work + "/planted", "x");
         t.members.push_back(t.work + "/planted");
       },
       published::digest, std::string("Refusing ") + c().display + " archive"},
      {"member with ..",
       [](archive_tree &t, const std::string &) {
         pkg_test::write_text(t.work + "/planted", "x");
         t.members.push_back("../planted");
       },
       published::digest, std::string("Refusing ") + c().display + " archive"},
      {"symbolic link member",
       [](archive_tree &t, const std::string &) { ASSERT_EQ(symlink("/etc", (t.folder + "/etc").c_str()), 0); },
       published::digest, std::string("Refusing ") + c().display + " archive"},
      {"hard link member",
       [](archive_tree &t, const std::string &binary) {
         ASSERT_EQ(link((t.folder + binary).c_str(), (t.folder + "/copy").c_str()), 0);
       },
       published::digest, std::string("Refusing ") + c().display + " archive"},
      {"no client binary",
       [](archive_tree &t, const std::string &binary) { ASSERT_EQ(unlink((t.folder + binary).c_str()), 0); },
       published::digest, std::string(c().product) + " archive must contain exactly one client binary"},
      {"two client binaries",
       [](archive_tree &t, const std::string &binary) {
         const std::string second = t.folder + "-debug";
         write_binary(second + binary, GetParam().version);
         t.members.push_back(second.substr(t.stage.size() + 1));
       },
       published::digest, std::string(c().product) + " archive must contain exactly one client binary"},
      {"binary of another version",
       [](archive_tree &t, const std::string &binary) { write_binary(t.folder + binary, "9.9.9"); },
       published::digest, std::string("Extracted ") + c().product + " version mismatch"},
      {"binary that does not run",
       [](archive_tree &t, const std::string &binary) {
         ASSERT_TRUE(pkg_test::write_text(t.folder + binary, "#!/bin/sh\nexit 3\n"));
       },
       published::digest, std::string("Extracted ") + c().display},
      {"members that unpack over the limit",
       [](archive_tree &t, const std::string &) {
         // Zeros: the archive stays small, what it unpacks to does not.
         const std::string filler = t.folder + "/filler";
         ASSERT_TRUE(pkg_test::write_text(filler, ""));
         ASSERT_EQ(truncate(filler.c_str(), off_t(RELEASE_BINARY_UNPACKED_MAX) + 1), 0);
       },
       published::digest, "over the limit of " + std::to_string(RELEASE_BINARY_UNPACKED_MAX) + " bytes"},
      {"binary that never answers",
       [](archive_tree &t, const std::string &binary) {
         ASSERT_TRUE(pkg_test::write_text(t.folder + binary, "#!/bin/sh\nsleep 600\n"));
       },
       published::digest, std::string("Extracted ") + c().display},
  };
  // A binary that hangs is given up on after the shortest query time.
  const std::string config = env.root + "/etc/config/kestrelix";
  ASSERT_TRUE(pkg_test::write_text(config, read(config) +
                                               "\nconfig engine 'engine'\n\toption trusttunnel_version_timeout '3'\n"
                                               "\toption naive_version_timeout '3'\n"));
  kx_uci_free_context();
  const std::string previous = script_printing(c().version_format, "0.9.0");
  write_binary(target(), "0.9.0");
  publish(c().tag);
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    archive_tree tree = good_tree(c().version);
    if (k.shape) k.shape(tree, binary);
    const std::string archive = pack(tree);
    const std::string ours = asset(c().arch()), other = asset(c().other_arch());
    for (const std::string &name : {ours, other}) {
      unlink((releases.dir() + "/" + name + ".body").c_str());
      unlink((releases.dir() + "/" + name + ".sha256.body").c_str());
    }
    switch (k.how) {
      case published::digest: releases.release(ours, archive); break;
      case published::none: releases.serve(ours, archive); break;
      case published::wrong:
        releases.serve(ours, archive);
        releases.publish_digest(ours, release_test::sha256_of(archive + "tampered"));
        break;
      case published::other_arch: releases.release(other, archive); break;
    }
    log_capture_clear();
    EXPECT_EQ(c().install(), -1);
    EXPECT_TRUE(logged(k.logged)) << testing::PrintToString(logged_lines());
    // A missing digest is told as such, not as an unpacking failure.
    if (k.how == published::none) {
      EXPECT_FALSE(logged("safely")) << testing::PrintToString(logged_lines());
    }
    EXPECT_EQ(read(target()), previous);
    struct stat st {};
    EXPECT_NE(stat((env.root + c().version_file).c_str(), &st), 0) << "no version recorded";
    EXPECT_TRUE(download_area_empty());
  }
}

// An asset that is, or says it is, larger than the limit is cut off while
// it arrives: /tmp is the router's memory, and the digest check comes only
// once the download is complete.
TEST_P(ReleaseBinaryTest, AnAssetOverTheDownloadLimitIsCutOffAndInstallsNothing) {
  const std::string limit = std::to_string(RELEASE_BINARY_ARCHIVE_MAX);
  http_test::fixture_answer endless, announced;
  endless.endless = true;
  announced.headers["Content-Length"] = std::to_string(RELEASE_BINARY_ARCHIVE_MAX + 1);
  const struct {
    const char *name;
    const http_test::fixture_answer &answer;
    std::string logged;
  } cases[] = {
      {"endless body", endless, "passed the limit of " + limit + " bytes"},
      {"announced length", announced, "over the limit of " + limit + " bytes"},
  };
  const std::string previous = script_printing(c().version_format, "0.9.0");
  write_binary(target(), "0.9.0");
  publish(c().tag);
  const std::string genuine = pack(good_tree(c().version));
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(http_test::write_fixture(releases.dir(), asset(c().arch()), genuine, k.answer));
    releases.publish_digest(asset(c().arch()), release_test::sha256_of(genuine));
    log_capture_clear();
    EXPECT_EQ(c().install(), -1);
    EXPECT_TRUE(logged(k.logged)) << testing::PrintToString(logged_lines());
    EXPECT_TRUE(logged(std::string("Failed to download ") + c().display + " archive"));
    EXPECT_EQ(read(target()), previous);
    EXPECT_TRUE(download_area_empty());
  }
  EXPECT_EQ(releases.requests_for(asset(c().arch()) + ".sha256"), 0) << "no digest asked for a refused download";
}

TEST_P(ReleaseBinaryTest, ATagThatIsNotOneSafeNameIsRefusedBeforeAnyDownload) {
  write_binary(target(), "0.9.0");
  for (const char *tag : {"v1.0;reboot", "v1.0%20x", "..", ""}) {
    SCOPED_TRACE(tag);
    publish(tag);
    log_capture_clear();
    EXPECT_EQ(c().install(), -1);
    EXPECT_TRUE(logged("Failed to resolve latest GitHub release"));
  }
  EXPECT_EQ(releases.peer().count("path", "/releases/download/"), 0);
  EXPECT_EQ(read(target()), script_printing(c().version_format, "0.9.0"));
  EXPECT_TRUE(download_area_empty());
}

// The update check reads the latest tag from the release site: one that is
// not a safe name fails the check and never reaches a log line as sent.
TEST_P(ReleaseBinaryTest, TheUpdateCheckKeepsAnUnsafeTagOutOfTheLog) {
  write_binary(target(), "0.9.0");
  const bool tt = c().helper == RELEASE_HELPER_TRUSTTUNNEL;
  for (const char *tag : {"v1.0;reboot", "v1.0%0Aforged", "v1.0<b>"}) {
    SCOPED_TRACE(tag);
    publish(tag);
    log_capture_clear();
    auto_install_result result;
    auto_install_release_components(tt, !tt, &result);
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(result.changed, 0);
    const std::string verbatim = std::string(tag).substr(1);
    for (const std::string &line : logged_lines()) EXPECT_EQ(line.find(verbatim), std::string::npos) << line;
  }
  EXPECT_EQ(releases.peer().count("path", "/releases/download/"), 0);
  EXPECT_EQ(read(target()), script_printing(c().version_format, "0.9.0"));
}

// The released-binary update check: an older client is replaced once and
// its runtime launch state forgotten; a current one is left alone.
TEST_P(ReleaseBinaryTest, TheUpdateCheckReplacesAnOlderClientOnce) {
  static std::vector<release_helper> resets;
  resets.clear();
  release_install_set_helper_reset([](release_helper h) { resets.push_back(h); });
  write_binary(target(), "0.9.0");
  publish(c().tag);
  releases.release(asset(c().arch()), pack(good_tree(c().version)));
  const bool tt = c().helper == RELEASE_HELPER_TRUSTTUNNEL;

  auto_install_result first;
  auto_install_release_components(tt, !tt, &first);
  EXPECT_EQ(first.failed, 0) << first.first_error;
  EXPECT_EQ(first.changed, 1);
  std::string version;
  EXPECT_EQ(c().installed_version(&version), 0);
  EXPECT_EQ(version, c().version);
  EXPECT_NE(std::find(resets.begin(), resets.end(), c().helper), resets.end());

  auto_install_result second;
  auto_install_release_components(tt, !tt, &second);
  EXPECT_EQ(second.failed, 0) << second.first_error;
  EXPECT_EQ(second.changed, 0);
  EXPECT_EQ(releases.requests_for(asset(c().arch())), 1);
  release_install_set_helper_reset(nullptr);
}

// A client the owner wants and the router lacks is installed by the
// maintenance pass from its release and recorded as the system's own.
TEST_P(ReleaseBinaryTest, TheMaintenancePassInstallsAWantedClientAndOwnsIt) {
  ASSERT_EQ(auto_install_marker_write(AUTO_INSTALL_MARKER_DAEMON_INIT), 0);
  ASSERT_EQ(auto_install_marker_write(AUTO_INSTALL_MARKER_OWNERSHIP_MIGRATED), 0);
  env.set_installed({{"sing-box-cv", "1.12.0"}});
  ASSERT_TRUE(pkg_test::write_text(env.root + "/etc/config/kestrelix",
                                   read(env.root + "/etc/config/kestrelix") +
                                       "\nconfig auto_config 'auto_config'\n\toption " + c().auto_config_option + " '1'\n"));
  kx_uci_free_context();
  publish(c().tag);
  releases.release(asset(c().arch()), pack(good_tree(c().version)));

  auto_install_result result;
  auto_install_reconcile_components(false, false, false, &result);
  EXPECT_EQ(result.failed, 0) << result.first_error;
  EXPECT_EQ(access(target().c_str(), X_OK), 0);
  EXPECT_TRUE(auto_install_component_managed(c().component));
  EXPECT_TRUE(logged((std::string(c().product) + " auto-install completed successfully").c_str()));
}

INSTANTIATE_TEST_SUITE_P(Clients, ReleaseBinaryTest, ::testing::Values(kTrustTunnel, kNaive),
                         [](const auto &info) { return std::string(info.param.name); });

// The NaiveProxy archive needs xz, which a router may lack.
using NaiveXzTest = ReleaseBinaryTest;

TEST_P(NaiveXzTest, WithoutXzAndNoPackageForItNothingIsFetched) {
  ASSERT_EQ(unlink((env.root + "/usr/bin/xz").c_str()), 0);
  write_binary(target(), "0.9.0");
  publish(c().tag);
  releases.release(asset(c().arch()), pack(good_tree(c().version)));
  env.offer({{"naive-helper-tools", "1.0"}});

  EXPECT_EQ(c().install(), -1);
  EXPECT_TRUE(logged("xz not installed, installing via opkg (busybox tar lacks -J)"));
  EXPECT_TRUE(logged("xz package is not available in repositories"));
  EXPECT_EQ(releases.peer().records().size(), 0u) << "the release site was never asked";
  EXPECT_EQ(read(target()), script_printing(c().version_format, "0.9.0"));
}

INSTANTIATE_TEST_SUITE_P(Clients, NaiveXzTest, ::testing::Values(kNaive),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
