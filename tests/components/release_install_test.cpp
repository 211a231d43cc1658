// Release-based installs against a release site served by the test HTTP
// peer and the opkg/apk stand-ins: the asset of this router's architecture
// is picked, checked against the digest the release publishes, installed
// and owned; a tampered, unpublished or unsafe release installs nothing.
#include "components/release_install.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/auto_install.h"
#include "components/installed_packages.h"
#include "components/package_manager.h"
#include "core/uci_access.h"
#include "http_test_env.h"
#include "log_capture.h"
#include "package_test_env.h"
#include "release_site_env.h"

namespace {

using pkg_test::backend;
using release_test::sha256_of;

// A package archive as the stand-ins read it.
std::string archive_text(const std::string &name, const std::string &version, const std::string &arch) {
  return "Package: " + name + "\nVersion: " + version + "\nArchitecture: " + arch + "\n";
}

class ReleaseInstallTest : public ::testing::TestWithParam<backend> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.start(GetParam()));
    ASSERT_TRUE(releases.start(env.root, pkg_test::kArch));
    releases_dir = releases.dir();
    site = releases.base();
    log_capture_start();
  }
  void TearDown() override {
    log_capture_stop();
    kx_uci_free_context();
  }
  bool apk() const { return GetParam() == backend::apk; }

  // The bridge asset name of `arch` on this backend.
  std::string bridge_asset(const std::string &tag, const std::string &arch) const {
    return apk() ? "marrowby-bridge-" + tag + ".apk" : "marrowby-bridge_" + tag + "_" + arch + ".ipk";
  }
  // Serves a bridge release whose assets are these (name, body); each gets
  // a published digest unless `published` is false.
  void serve_bridge_release(const std::string &tag, const std::vector<std::pair<std::string, std::string>> &assets,
                            bool published = true, const std::string &served_body = "") {
    std::string list;
    for (const auto &[name, body] : assets) {
      releases.serve(name, body);
      if (!list.empty()) list += ",";
      list += R"({"name":")" + name + R"(","browser_download_url":")" + site + "/fixture/" + name + "\"";
      if (published) list += R"(,"digest":"sha256:)" + sha256_of(body) + "\"";
      list += "}";
    }
    // The served bytes of the first asset may differ from what was digested.
    if (!served_body.empty()) releases.serve(assets.front().first, served_body);
    http_test::write_fixture(releases_dir, "kestrelix~marrowby-bridge~release",
                             R"({"tag_name":")" + tag + R"(","assets":[)" + list + "]}");
  }
  // The bridge through the generic managed flow: the feed lacks it, so the
  // release fallback installs it.
  auto_install_result install_bridge() {
    auto_install_managed_request request;
    request.package = "marrowby-bridge";
    request.display_name = "marrowby-bridge";
    request.index = AUTO_INSTALL_COMPONENT_MARROWBY_BRIDGE;
    request.want_install = true;
    request.fallback = auto_install_marrowby_bridge_release_only;
    auto_install_result result;
    auto_install_managed_package(request, &result);
    return result;
  }
  // Nothing is left in the download area.
  bool download_area_empty() const {
    DIR *d = opendir((env.root + "/tmp").c_str());
    if (!d) return false;
    bool empty = true;
    while (dirent *e = readdir(d))
      if (std::string(e->d_name).rfind("kestrelix-release.", 0) == 0) empty = false;
    closedir(d);
    return empty;
  }

  pkg_test::package_env env;
  release_test::site releases;
  std::string releases_dir, site;
};

TEST_P(ReleaseInstallTest, TheAssetOfThisArchitectureIsVerifiedInstalledAndOwned) {
  const std::string tag = "v1.4.0-r1";
  const std::string ours = bridge_asset(tag, pkg_test::kArch);
  const std::string other = bridge_asset(tag, "aarch64_cortex-a53");
  std::vector<std::pair<std::string, std::string>> assets = {
      {ours, archive_text("marrowby-bridge", "1.4.0-r1", pkg_test::kArch)}};
  if (!apk()) assets.insert(assets.begin(), {other, archive_text("marrowby-bridge", "1.4.0-r1", "aarch64_cortex-a53")});
  serve_bridge_release(tag, assets);

  auto_install_result result = install_bridge();
  EXPECT_EQ(result.failed, 0) << result.first_error;
  EXPECT_EQ(result.succeeded, 1);
  EXPECT_EQ(result.changed, 1);
  EXPECT_EQ(opkg_is_installed("marrowby-bridge"), 1);
  EXPECT_TRUE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_MARROWBY_BRIDGE));
  EXPECT_EQ(releases.peer().count("path", "/fixture/" + ours), 1);
  if (!apk()) {
    EXPECT_EQ(releases.peer().count("path", "/fixture/" + other), 0);
  }
  EXPECT_EQ(env.count_calls("--allow-untrusted"), apk() ? 1 : 0);
  EXPECT_TRUE(download_area_empty());
  EXPECT_TRUE(logged("marrowby-bridge auto-install completed successfully via Git release fallback"));

  // An older release: not newer, nothing downloaded.
  release_install_request again;
  again.package = "marrowby-bridge";
  again.display_name = "marrowby-bridge";
  again.index = AUTO_INSTALL_COMPONENT_MARROWBY_BRIDGE;
  again.release = "v1.4.0-r0";
  auto_install_step step;
  bool changed = true;
  EXPECT_EQ(auto_install_release_package(again, &step, &changed), 0);
  EXPECT_FALSE(changed);
  EXPECT_EQ(step.release_present, 1);
  EXPECT_EQ(releases.peer().count("path", "/fixture/" + ours), 1);
}

TEST_P(ReleaseInstallTest, ATamperedOrUnpublishedReleaseInstallsNothing) {
  const std::string tag = "v2.0.0";
  const std::string ours = bridge_asset(tag, pkg_test::kArch);
  const std::string genuine = archive_text("marrowby-bridge", "2.0.0", pkg_test::kArch);
  const std::string tampered = archive_text("marrowby-bridge", "2.0.0", pkg_test::kArch) + "Depends: backdoor\n";
  const std::string database = env.database();
  const struct {
    const char *name;
    bool published;
    std::string served;
    const char *reason;
    int downloads;
  } cases[] = {
      {"tampered", true, tampered, "marrowby-bridge release package does not match its published digest", 1},
      {"unpublished", false, "", "No published digest for marrowby-bridge release package", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int before = releases.peer().count("path", "/fixture/" + ours);
    serve_bridge_release(tag, {{ours, genuine}}, c.published, c.served);
    auto_install_result result = install_bridge();
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(result.changed, 0);
    EXPECT_EQ(result.first_error, c.reason);
    EXPECT_EQ(releases.peer().count("path", "/fixture/" + ours) - before, c.downloads);
    EXPECT_EQ(env.count_calls(" add ") + env.count_calls(" install "), 0) << "the package manager was never asked";
    EXPECT_EQ(env.database(), database);
    EXPECT_FALSE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_MARROWBY_BRIDGE));
    EXPECT_TRUE(download_area_empty());
  }

  // A digest file beside the asset serves as well as the digest member.
  releases.release(ours, genuine);
  http_test::write_fixture(releases_dir, "kestrelix~marrowby-bridge~release",
                           R"({"tag_name":")" + tag + R"(","assets":[{"name":")" + ours +
                               R"(","browser_download_url":")" + site + "/fixture/" + ours + R"("},{"name":")" + ours +
                               R"(.sha256","browser_download_url":")" + site + "/fixture/" + ours + R"(.sha256"}]})");
  auto_install_result result = install_bridge();
  EXPECT_EQ(result.failed, 0) << result.first_error;
  EXPECT_EQ(opkg_is_installed("marrowby-bridge"), 1);
}

TEST_P(ReleaseInstallTest, AReleaseTagThatIsNotOneSafeNameIsRefused) {
  for (const char *tag : {"../../../etc/x", "v1.0 ; reboot", ""}) {
    SCOPED_TRACE(tag);
    const std::string name = bridge_asset("v1.0.0", pkg_test::kArch);
    http_test::write_fixture(releases_dir, "kestrelix~marrowby-bridge~release",
                             R"({"tag_name":")" + std::string(tag) + R"(","assets":[{"name":")" + name +
                                 R"(","browser_download_url":")" + site + "/fixture/" + name + R"("}]})");
    auto_install_step step;
    bool changed = false;
    EXPECT_EQ(auto_install_marrowby_bridge_release_only(&step, &changed), -1);
    EXPECT_EQ(step.message, "Failed to resolve latest marrowby-bridge release package");
  }
  EXPECT_EQ(env.count_calls(" add ") + env.count_calls(" install "), 0);
}

TEST_P(ReleaseInstallTest, TheFptnClientComesFromItsReleaseOnOpkgOnly) {
  const std::string name = "fptn-client-0.5.1-openwrt-24.10.x-" + std::string(pkg_test::kArch) + ".ipk";
  const std::string body = archive_text("fptn-client", "0.5.1", pkg_test::kArch);
  releases.set_latest_tag(RELEASE_PROJECT_FPTN, "openwrt-client-0.5.1");
  releases.release(name, body);

  auto_install_result result;
  auto_install_fptn_release_only(false, true, &result);
  if (apk()) {
    EXPECT_EQ(result.first_error, "No compatible FPTN release package found");
    EXPECT_EQ(releases.peer().count("path", name), 0);
    return;
  }
  EXPECT_EQ(opkg_is_installed("fptn-client"), 1);
  EXPECT_TRUE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_FPTN));
  const std::string download = "/batchar2/fptn/releases/download/openwrt-client-0.5.1/" + name;
  EXPECT_EQ(releases.peer().count("path", download + ".sha256"), 1);
  EXPECT_EQ(releases.peer().count("path", download) - releases.peer().count("path", download + ".sha256"), 1);
  // Installed and owned; the package brought no standalone service here,
  // so there was nothing to switch off.
  EXPECT_EQ(result.failed, 0) << result.first_error;
  EXPECT_EQ(result.changed, 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, ReleaseInstallTest, ::testing::Values(backend::opkg, backend::apk),
                         [](const auto &info) { return info.param == backend::opkg ? "opkg" : "apk"; });

// The parsers that decide what may be compared and what may become a file
// name.
TEST(ReleaseDataTest, VersionsCompareNumericallyAndOddTextsAreRefused) {
  const struct {
    const char *text;
    int rc;
    release_version v;
  } cases[] = {
      {"1.2.3", 0, {{1, 2, 3, 0}}},        {"v1.2.3-r2", 0, {{1, 2, 3, 2}}}, {"V10.0.1-r0", 0, {{10, 0, 1, 0}}},
      {"1.2.3-beta", -1, {}},              {"1.2", -1, {}},                  {"1.2.3.4", -1, {}},
      {"1.2.3-r", -1, {}},                 {" 1.2.3", -1, {}},               {"1.-2.3", -1, {}},
      {"1.2.99999999999", -1, {}},         {"", -1, {}},
  };
  for (const auto &c : cases) {
    release_version v;
    EXPECT_EQ(release_version_parse(c.text, &v), c.rc) << c.text;
    if (c.rc != 0) continue;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v.part[i], c.v.part[i]) << c.text;
  }
  release_version a, b;
  ASSERT_EQ(release_version_parse("1.2.3-r2", &a), 0);
  ASSERT_EQ(release_version_parse("v1.2.3-r1", &b), 0);
  EXPECT_GT(release_version_compare(a, b), 0);
  ASSERT_EQ(release_version_parse("1.2.10", &b), 0);
  EXPECT_LT(release_version_compare(a, b), 0);

  for (const char *ok : {"v1.2.3", "openwrt-client-0.5.1", "aarch64_cortex-a53", "24.10.x"})
    EXPECT_EQ(release_token_valid(ok), 1) << ok;
  for (const char *bad : {"", ".", "..", "a/b", "a b", "x;y", "$(id)", "tag\n"})
    EXPECT_EQ(release_token_valid(bad), 0) << bad;
}

TEST(ReleaseDataTest, FptnPackageNameFromTheTagReleaseAndArchitecture) {
  std::string version;
  release_asset asset;
  ASSERT_EQ(fptn_release_package_name("openwrt-client-0.5.1", "24.10.x", "aarch64_cortex-a53", &version, &asset), 0);
  EXPECT_EQ(version, "0.5.1");
  EXPECT_EQ(asset.name, "fptn-client-0.5.1-openwrt-24.10.x-aarch64_cortex-a53.ipk");
  EXPECT_EQ(asset.url, release_download_base(RELEASE_PROJECT_FPTN) +
                           "/openwrt-client-0.5.1/fptn-client-0.5.1-openwrt-24.10.x-aarch64_cortex-a53.ipk");
  EXPECT_EQ(fptn_release_package_name("client-0.5.1", "24.10.x", "x86_64", &version, &asset), -1);
  EXPECT_EQ(fptn_release_package_name("openwrt-client-0.5/../1", "24.10.x", "x86_64", &version, &asset), -1);
  EXPECT_EQ(fptn_release_package_name("openwrt-client-0.5.1", "24.10.x", "x86 64", &version, &asset), -1);
  EXPECT_EQ(fptn_release_package_name(("openwrt-client-" + std::string(64, '1')).c_str(), "24.10.x", "x86_64",
                                      &version, &asset),
            -1);
}

// The package lands as its own name inside the private directory, never
// anywhere a name with a path in it would lead.
TEST(ReleaseDataTest, PackagePathIsTheAssetNameInTheDownloadDirectory) {
  release_asset asset;
  asset.name = "fptn-client-0.5.1-openwrt-24.10.x-aarch64_cortex-a53.ipk";
  EXPECT_EQ(release_package_path("/tmp/kestrelix-release.ab12cd", asset),
            "/tmp/kestrelix-release.ab12cd/fptn-client-0.5.1-openwrt-24.10.x-aarch64_cortex-a53.ipk");
  EXPECT_EQ(release_package_path("", asset), "");
  for (const char *bad : {"", "..", "../fptn.ipk", "sub/fptn.ipk"}) {
    asset.name = bad;
    EXPECT_EQ(release_package_path("/tmp/kestrelix-release.ab12cd", asset), "") << bad;
  }
}

}  // namespace
