// Release-based installs (see release_install.h). Log modules: the install
// flow "auto_install", the release lookup "github_release".
#include "components/release_install.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "components/auto_install_state.h"
#include "components/fptn_manager.h"
#include "components/installed_packages.h"
#include "components/package_manager.h"
#include "core/environment.h"
#include "core/file_digest.h"
#include "core/file_utils.h"
#include "core/github_release.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "core/validators.h"

namespace {

constexpr const char *kModule = "auto_install";
constexpr const char *kReleaseModule = "github_release";

constexpr const char *kDefaultPublicSite = "https://github.com";
constexpr const char *kDefaultMakerSite = "https://git.kestrelix.org";
constexpr const char *kBridgeRepository = "kestrelix/marrowby-bridge";
constexpr const char *kBridgeApiLabel = "marrowby-bridge releases API";
constexpr const char *kDefaultArch = "aarch64_cortex-a53";
constexpr const char *kDigestSuffix = ".sha256";
constexpr const char *kDigestPrefix = "sha256:";
// Downloads land in a fresh directory only root can enter, never under a
// name another process could predict and plant first.
constexpr const char *kDownloadDirTemplate = "/tmp/kestrelix-release.XXXXXX";
// Release packages land in /tmp, the router's memory, before the package
// manager takes them. The real ones are a few MB (the FPTN client's package
// about 5 MB, the bridge's about 10 MB): a generous bound that still fits a
// router with 128 MB of RAM.
constexpr size_t kReleasePackageMax = 32u << 20;
constexpr int kBridgeDownloadTimeoutSeconds = 60;
constexpr int kFptnDownloadTimeoutSeconds = 180;
constexpr size_t kFptnTagMax = 127;
constexpr size_t kVersionMax = 63;

constexpr const char *kFptnTagPrefix = "openwrt-client-";
constexpr const char *kFptnPackage = "fptn-client";
constexpr const char *kBridgePackage = "marrowby-bridge";

std::atomic<release_helper_reset_fn> g_helper_reset{nullptr};

void reset_helper(release_helper helper) { release_install_reset_helper(helper); }

// settings.release_mirror when it is a plain http(s) base, else empty.
std::string release_mirror() {
  std::string value;
  if (kx_uci_get("kestrelix", "settings", "release_mirror", value) != 0 || value.empty()) return {};
  if ((value.compare(0, 7, "http://") != 0 && value.compare(0, 8, "https://") != 0) ||
      value.find_first_of(" \t\r\n?#") != std::string::npos || !is_valid_http_url(value.c_str())) {
    logger_log(LOG_LEVEL_WARN, kReleaseModule, "Ignoring invalid settings.release_mirror");
    return {};
  }
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

void fail_step(auto_install_step *step, const std::string &message) { auto_install_step_fail(step, message); }

std::string formatted(const char *format, const char *value) {
  char text[AUTO_INSTALL_ERROR_MAX + 1];
  snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

// ------------------------------------------------------------ release data

int release_version_parse(const char *text, release_version *out) {
  if (!text || !out) return -1;
  if (*text == 'v' || *text == 'V') ++text;
  release_version v;
  // Each part: decimal digits only (strtoul alone would take signs and blanks).
  const char *p = text;
  auto number = [&p](unsigned *value) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    errno = 0;
    char *end = nullptr;
    unsigned long n = strtoul(p, &end, 10);
    if (errno != 0 || n > 0xffffffffUL) return false;
    *value = static_cast<unsigned>(n);
    p = end;
    return true;
  };
  if (!number(&v.part[0]) || *p++ != '.' || !number(&v.part[1]) || *p++ != '.' || !number(&v.part[2])) return -1;
  if (*p == '-') {
    if (p[1] != 'r') return -1;
    p += 2;
    if (!number(&v.part[3])) return -1;
  }
  if (*p != '\0') return -1;
  *out = v;
  return 0;
}

int release_version_compare(const release_version &a, const release_version &b) {
  for (int i = 0; i < 4; ++i)
    if (a.part[i] != b.part[i]) return a.part[i] < b.part[i] ? -1 : 1;
  return 0;
}

int release_token_valid(const char *text) {
  if (!text || !*text) return 0;
  for (const char *p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!isalnum(c) && c != '.' && c != '-' && c != '_') return 0;
  }
  // "." and ".." are tokens of the alphabet but name directories.
  return strcmp(text, ".") != 0 && strcmp(text, "..") != 0 ? 1 : 0;
}

// ------------------------------------------------------------ release sites

std::string release_public_site() {
  std::string mirror = release_mirror();
  return mirror.empty() ? kDefaultPublicSite : mirror;
}

std::string release_maker_site() {
  std::string mirror = release_mirror();
  return mirror.empty() ? kDefaultMakerSite : mirror;
}

std::string release_latest_page(const char *project) {
  return release_public_site() + "/" + project + "/releases/latest";
}

std::string release_download_base(const char *project) {
  return release_public_site() + "/" + project + "/releases/download";
}

namespace {

// The digest of `name` in a checksum text: a line "<hex>" alone, or
// "<hex> <name>" / "<hex> *<name>".
bool digest_from_checksum_text(const std::string &text, const char *name, std::string *out) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    char hex[SHA256_HEX_LENGTH + 2] = "", file[RELEASE_ASSET_NAME_MAX + 2] = "";
    int fields = sscanf(line.c_str(), "%65s %256s", hex, file);
    if (fields < 1 || !sha256_hex_valid(hex)) continue;
    const char *listed = file[0] == '*' ? file + 1 : file;
    if (fields == 1 || strcmp(listed, name) == 0) {
      *out = hex;
      return true;
    }
  }
  return false;
}

}  // namespace

namespace {

// The checksum file at `url` and the digest it gives `name`: 0 or -1.
int checksum_file_digest(const std::string &url, const char *name, const char *label, std::string *out) {
  out->clear();
  http_response_t response;
  if (github_api_request(url.c_str(), label, "GET", true, &response) != 0) return -1;
  return digest_from_checksum_text(response.body, name, out) ? 0 : -1;
}

}  // namespace

int release_published_sha256(const char *asset_url, const char *asset_name, const char *label, std::string *out) {
  out->clear();
  if (!asset_url || !*asset_url || !asset_name) return -1;
  return checksum_file_digest(std::string(asset_url) + kDigestSuffix, asset_name, label, out);
}

// ------------------------------------------------------------ installs

std::string release_package_path(const std::string &dir, const release_asset &asset) {
  if (dir.empty() || release_token_valid(asset.name.c_str()) != 1) return "";
  return dir + "/" + asset.name;
}

namespace {

// A private download directory (mode 0700) and the one file in it; both are
// removed when the owner goes away, whatever the outcome.
class download_dir {
 public:
  download_dir() = default;
  download_dir(const download_dir &) = delete;
  download_dir &operator=(const download_dir &) = delete;
  ~download_dir() {
    if (!file_.empty()) unlink(file_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  bool create(const std::string &name) {
    std::string tmpl = env_path(kDownloadDirTemplate);
    if (!mkdtemp(tmpl.data())) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to create download directory: %s", strerror(errno));
      return false;
    }
    dir_ = tmpl;
    release_asset asset;
    asset.name = name;
    file_ = release_package_path(dir_, asset);
    return !file_.empty();
  }
  const std::string &file() const { return file_; }

 private:
  std::string dir_, file_;
};

// Step 1 to 4: whether the release must be installed. -1 failure, 0 the
// installed package is as new (step filled), 1 install.
int release_needed(const release_install_request &r, auto_install_step *step) {
  int installed = opkg_is_installed(r.package);
  if (installed < 0) {
    fail_step(step, formatted("Failed to determine %s installation state", r.display_name));
    return -1;
  }
  if (installed == 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Installing %s from release fallback: %s", r.display_name, r.release);
    return 1;
  }
  std::string current;
  release_version have, offered;
  const bool known = opkg_get_installed_version(r.package, &current) == 0;
  if (!known || release_version_parse(current.c_str(), &have) != 0 ||
      release_version_parse(r.release, &offered) != 0) {
    fail_step(step, formatted("Cannot safely compare installed and release %s versions", r.display_name));
    logger_log(LOG_LEVEL_WARN, kModule, "%s release fallback preserved installed package: installed=%s release=%s",
               r.display_name, known ? current.c_str() : "unknown", r.release);
    return -1;
  }
  if (release_version_compare(offered, have) <= 0) {
    step->release_installed = 1;
    step->release_present = 1;
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s release fallback is not newer: installed=%s release=%s", r.display_name,
               current.c_str(), r.release);
    return 0;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "%s release update available: installed=%s release=%s", r.display_name,
             current.c_str(), r.release);
  return 1;
}

// Step 5: the download, checked against the published digest before
// anything may install it.
bool release_downloaded(const release_install_request &r, const download_dir &dir, auto_install_step *step) {
  if (github_release_download(r.asset.url.c_str(), dir.file().c_str(), r.download_timeout_s, kReleasePackageMax,
                              r.display_name) != 0) {
    std::string message = formatted("Failed to download %s release package", r.display_name);
    logger_log(LOG_LEVEL_ERR, kModule, "%s", message.c_str());
    fail_step(step, message);
    return false;
  }
  std::string actual;
  if (file_sha256_hex(dir.file().c_str(), &actual) != 0 || !sha256_hex_equal(actual, r.asset.sha256)) {
    std::string message = formatted("%s release package does not match its published digest", r.display_name);
    logger_log(LOG_LEVEL_ERR, kModule, "%s: %s (expected sha256 %s, got %s)", message.c_str(), r.asset.name.c_str(),
               r.asset.sha256.c_str(), actual.empty() ? "unreadable" : actual.c_str());
    fail_step(step, message);
    return false;
  }
  return true;
}

// Step 6 and 8: the package manager installs the verified file.
bool release_file_installed(const release_install_request &r, const download_dir &dir, auto_install_step *step) {
  opkg_result result;
  if (opkg_install_file(dir.file().c_str(), &result) == OPKG_SUCCESS) return true;
  if (result.exit_code >= 0) opkg_log_failure("install", r.asset.name.c_str(), result);
  fail_step(step, result.output.empty() ? "Failed to install release package" : opkg_output_shown(result));
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to install %s package", r.display_name);
  return false;
}

// The request itself must be safe to act on: an asset name that is one file
// name, an http(s) URL and a well-formed digest. A release that publishes no
// digest is never installed.
bool release_request_usable(const release_install_request &r, auto_install_step *step) {
  if (!release_token_valid(r.asset.name.c_str()) || !is_valid_http_url(r.asset.url.c_str())) {
    fail_step(step, formatted("Invalid %s release asset", r.display_name));
    logger_log(LOG_LEVEL_ERR, kModule, "Refusing %s release asset with an unsafe name or URL", r.display_name);
    return false;
  }
  if (!sha256_hex_valid(r.asset.sha256)) {
    std::string message = formatted("No published digest for %s release package", r.display_name);
    logger_log(LOG_LEVEL_ERR, kModule, "%s: refusing to install %s unchecked", message.c_str(), r.asset.name.c_str());
    fail_step(step, message);
    return false;
  }
  return true;
}

}  // namespace

int auto_install_release_package(const release_install_request &r, auto_install_step *step, bool *changed) {
  if (!step || !changed || !r.package || !r.display_name || !r.release) return -1;
  *changed = false;
  int needed = release_needed(r, step);
  if (needed <= 0) return needed;
  if (!release_request_usable(r, step)) return -1;
  download_dir dir;
  if (!dir.create(r.asset.name)) {
    fail_step(step, formatted("Failed to download %s release package", r.display_name));
    return -1;
  }
  if (!release_downloaded(r, dir, step) || !release_file_installed(r, dir, step)) return -1;
  step->release_installed = 1;
  if (opkg_is_installed(r.package) != 1) {
    std::string message = formatted("%s package not found after installation", r.display_name);
    logger_log(LOG_LEVEL_ERR, kModule, "%s", message.c_str());
    fail_step(step, message);
    return -1;
  }
  step->release_present = 1;
  if (auto_install_mark_owned_or_repair(step, r.index, r.display_name) != 0) return -1;
  *changed = true;
  return 0;
}

// ------------------------------------------------------------ marrowby-bridge

namespace {

const char *text_member(json_object *object, const char *key) {
  json_object *v = nullptr;
  if (!json_object_object_get_ex(object, key, &v) || !json_object_is_type(v, json_type_string)) return nullptr;
  return json_object_get_string(v);
}

// The asset element named `name`, with a non-empty download URL.
json_object *find_asset(json_object *assets, const std::string &name) {
  for (size_t i = 0; i < json_object_array_length(assets); ++i) {
    json_object *a = json_object_array_get_idx(assets, i);
    const char *n = text_member(a, "name");
    const char *u = text_member(a, "browser_download_url");
    if (n && u && *u && name == n) return a;
  }
  return nullptr;
}

// The digest the release publishes for `asset`: its own "digest" member
// ("sha256:<hex>"), else a "<name>.sha256" asset beside it; empty when none.
std::string asset_digest(json_object *assets, json_object *asset, const std::string &name) {
  const char *digest = text_member(asset, "digest");
  if (digest && strncmp(digest, kDigestPrefix, strlen(kDigestPrefix)) == 0 &&
      sha256_hex_valid(digest + strlen(kDigestPrefix)))
    return digest + strlen(kDigestPrefix);
  std::string published;
  if (json_object *sums = find_asset(assets, name + kDigestSuffix))
    checksum_file_digest(text_member(sums, "browser_download_url"), name.c_str(), "marrowby-bridge release digest",
                         &published);
  return published;
}

}  // namespace

int marrowby_bridge_release_lookup(const char *prefix, const char *suffix, std::string *tag, release_asset *asset) {
  const std::string url = release_maker_site() + "/api/v1/repos/" + kBridgeRepository + "/releases/latest";
  http_response_t response;
  if (github_api_request(url.c_str(), kBridgeApiLabel, "GET", true, &response) != 0) return -1;
  const json_parse_share share(response.body, kReleaseModule, kBridgeApiLabel);
  if (!share) return -1;
  json_ptr doc = json_parse_object_strict(response.body);
  if (!doc) {
    logger_log(LOG_LEVEL_ERR, kReleaseModule, "Failed to parse JSON from %s", kBridgeApiLabel);
    return -1;
  }
  const char *tag_name = text_member(doc.get(), "tag_name");
  if (!tag_name || !*tag_name) {
    logger_log(LOG_LEVEL_ERR, kReleaseModule, "No tag_name in response from %s", kBridgeApiLabel);
    return -1;
  }
  // The tag becomes part of a file name: one safe token or nothing.
  if (!release_token_valid(tag_name)) {
    logger_log(LOG_LEVEL_ERR, kReleaseModule, "Invalid tag_name in response from %s", kBridgeApiLabel);
    return -1;
  }
  const std::string wanted = std::string(prefix) + tag_name + suffix;
  if (wanted.size() > RELEASE_URL_MAX) {
    logger_log(LOG_LEVEL_ERR, kReleaseModule, "Release asset name is too long for tag %s", tag_name);
    return -1;
  }
  json_object *assets = nullptr;
  if (!json_object_object_get_ex(doc.get(), "assets", &assets) || !json_object_is_type(assets, json_type_array)) {
    logger_log(LOG_LEVEL_ERR, kReleaseModule, "No assets array in release %s", tag_name);
    return -1;
  }
  json_object *found = find_asset(assets, wanted);
  if (!found) {
    logger_log(LOG_LEVEL_WARN, kReleaseModule, "Release %s does not provide required asset %s", tag_name,
               wanted.c_str());
    return -2;
  }
  const char *download = text_member(found, "browser_download_url");
  if (strlen(tag_name) > RELEASE_TAG_MAX) {
    logger_log(LOG_LEVEL_ERR, kReleaseModule, "Release asset metadata does not fit output buffer");
    return -1;
  }
  if (strlen(download) > RELEASE_URL_MAX) {
    logger_log(LOG_LEVEL_ERR, kReleaseModule, "Release asset URL does not fit output buffer");
    return -1;
  }
  *tag = tag_name;
  asset->name = wanted;
  asset->url = download;
  asset->sha256 = asset_digest(assets, found, wanted);
  return 0;
}

namespace {

// The architecture of this router for release assets: DISTRIB_ARCH, the
// default when it is missing; empty when it is not a safe token.
std::string bridge_arch() {
  std::string arch;
  if (openwrt_release_get("DISTRIB_ARCH", arch) != 0 || arch.empty()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to detect OpenWrt arch for marrowby-bridge, using default: %s",
               kDefaultArch);
    return kDefaultArch;
  }
  if (!release_token_valid(arch.c_str())) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid OpenWrt arch for marrowby-bridge");
    return {};
  }
  return arch;
}

}  // namespace

int auto_install_marrowby_bridge_release_only(auto_install_step *step, bool *changed) {
  if (!step || !changed) {
    logger_log(LOG_LEVEL_ERR, kModule, "result is NULL");
    return -1;
  }
  *step = auto_install_step{};
  *changed = false;
  const opkg_backend_t backend = opkg_detect_manager();
  std::string arch, prefix, suffix;
  bool resolvable = true;
  if (backend == OPKG_BACKEND_APK) {
    prefix = "marrowby-bridge-";
    suffix = ".apk";
  } else if (backend == OPKG_BACKEND_OPKG) {
    arch = bridge_arch();
    resolvable = !arch.empty();
    prefix = "marrowby-bridge_";
    suffix = "_" + arch + ".ipk";
  } else {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot resolve marrowby-bridge package: unsupported package backend");
    resolvable = false;
  }
  std::string tag;
  release_asset asset;
  const int rc = resolvable ? marrowby_bridge_release_lookup(prefix.c_str(), suffix.c_str(), &tag, &asset) : -1;
  if (rc == 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Latest compatible marrowby-bridge release: %s (backend=%s arch=%s asset=%s)",
               tag.c_str(), opkg_manager_name(), arch.empty() ? "n/a" : arch.c_str(), asset.name.c_str());
    release_install_request request;
    request.package = kBridgePackage;
    request.display_name = "marrowby-bridge";
    request.index = AUTO_INSTALL_COMPONENT_MARROWBY_BRIDGE;
    request.release = tag.c_str();
    request.asset = asset;
    request.download_timeout_s = kBridgeDownloadTimeoutSeconds;
    return auto_install_release_package(request, step, changed);
  }
  if (rc == -2) {
    logger_log(LOG_LEVEL_ERR, kModule, "Latest marrowby-bridge release has no package for backend=%s arch=%s",
               opkg_manager_name(), arch.empty() ? "unknown" : arch.c_str());
    fail_step(step, "No compatible marrowby-bridge release package found");
    return -1;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to resolve latest marrowby-bridge release for backend=%s arch=%s",
             opkg_manager_name(), arch.empty() ? "unknown" : arch.c_str());
  fail_step(step, "Failed to resolve latest marrowby-bridge release package");
  return -1;
}

// ------------------------------------------------------------ FPTN

int fptn_release_package_name(const char *tag, const char *openwrt_release, const char *arch, std::string *version,
                              release_asset *asset) {
  if (!tag || strncmp(tag, kFptnTagPrefix, strlen(kFptnTagPrefix)) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Unexpected FPTN release tag: %s",
               tag && release_token_valid(tag) ? tag : "(invalid)");
    return -1;
  }
  const char *v = tag + strlen(kFptnTagPrefix);
  if (!release_token_valid(tag) || !release_token_valid(v) || !release_token_valid(openwrt_release) ||
      !release_token_valid(arch)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid FPTN release metadata");
    return -1;
  }
  const std::string name = std::string(kFptnPackage) + "-" + v + "-openwrt-" + openwrt_release + "-" + arch + ".ipk";
  const std::string url = release_download_base(RELEASE_PROJECT_FPTN) + "/" + tag + "/" + name;
  if (strlen(v) > kVersionMax || name.size() > RELEASE_ASSET_NAME_MAX || url.size() > RELEASE_URL_MAX) {
    logger_log(LOG_LEVEL_ERR, kModule, "FPTN release package metadata is too long");
    return -1;
  }
  *version = v;
  asset->name = name;
  asset->url = url;
  asset->sha256.clear();
  return 0;
}

namespace {

constexpr const char *kFptnResolveFailed = "Failed to resolve latest FPTN release package";

// "24.10" of DISTRIB_RELEASE "24.10.0" as "24.10.x", and DISTRIB_ARCH.
bool fptn_router_release(std::string *release, std::string *arch) {
  std::string distrib;
  unsigned major = 0, minor = 0;
  if (openwrt_release_get("DISTRIB_ARCH", *arch) != 0 || arch->empty() ||
      openwrt_release_get("DISTRIB_RELEASE", distrib) != 0 || sscanf(distrib.c_str(), "%u.%u", &major, &minor) != 2)
    return false;
  *release = std::to_string(major) + "." + std::to_string(minor) + ".x";
  return true;
}

// Steps 2 to 6: the latest release installed (or already current). 0 with
// the version, or -1 with the reason in the step.
int fptn_release_install(auto_install_step *step, bool *changed, std::string *version) {
  if (opkg_detect_manager() != OPKG_BACKEND_OPKG) {
    logger_log(LOG_LEVEL_ERR, kModule, "FPTN releases do not provide packages for backend=%s", opkg_manager_name());
    fail_step(step, "No compatible FPTN release package found");
    return -1;
  }
  std::string release, arch;
  if (!fptn_router_release(&release, &arch)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to detect OpenWrt release or architecture for FPTN");
    fail_step(step, kFptnResolveFailed);
    return -1;
  }
  std::string tag;
  release_asset asset;
  if (github_release_latest_tag(release_latest_page(RELEASE_PROJECT_FPTN).c_str(), "FPTN latest release", tag,
                                kFptnTagMax + 1) != 0 ||
      fptn_release_package_name(tag.c_str(), release.c_str(), arch.c_str(), version, &asset) != 0) {
    fail_step(step, kFptnResolveFailed);
    return -1;
  }
  // No digest published: the request is refused when it would install.
  release_published_sha256(asset.url.c_str(), asset.name.c_str(), "FPTN release digest", &asset.sha256);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Latest compatible FPTN release package: %s (OpenWrt %s arch=%s)",
             version->c_str(), release.c_str(), arch.c_str());
  release_install_request request;
  request.package = kFptnPackage;
  request.display_name = "FPTN";
  request.index = AUTO_INSTALL_COMPONENT_FPTN;
  request.release = version->c_str();
  request.asset = asset;
  request.download_timeout_s = kFptnDownloadTimeoutSeconds;
  return auto_install_release_package(request, step, changed);
}

}  // namespace

void auto_install_fptn_release_only(bool installed, bool run, auto_install_result *out) {
  if (!run) return;
  auto_install_banner("FPTN", installed ? "AUTO-UPDATE" : "AUTO-INSTALLATION");
  auto_install_step step;
  bool changed = false;
  std::string version;
  const int rc = fptn_release_install(&step, &changed, &version);
  if (rc == 0 && step.release_present) fptn_client_version_update(version.c_str());
  if (rc != 0) {
    auto_install_result_add_safe(out, false, false,
                                 step.message.empty() ? "Failed to install or update FPTN from GitHub"
                                                      : step.message.c_str());
    return;
  }
  if (changed) {
    reset_helper(RELEASE_HELPER_FPTN);
    if (fptn_autostart_reconcile() != 0) {
      auto_install_result_add_safe(out, false, false,
                                   "FPTN package was installed, but its standalone service could not be disabled");
      return;
    }
  }
  auto_install_log_completion("FPTN", installed ? "auto-update" : "auto-install", "GitHub release", changed);
  auto_install_result_add_safe(out, true, changed, nullptr);
}

void release_install_set_helper_reset(release_helper_reset_fn fn) { g_helper_reset.store(fn); }

void release_install_reset_helper(release_helper helper) {
  if (release_helper_reset_fn fn = g_helper_reset.load()) fn(helper);
}
