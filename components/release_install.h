// Components installed from their projects' release pages: the latest
// release is looked up, the asset that fits this router (package backend,
// OpenWrt release, architecture) is picked, downloaded into a private
// directory, checked against the digest the release publishes, installed
// through the package manager and recorded as the system's own.
#pragma once

#include <cstddef>
#include <string>

#include "components/auto_install_result.h"

// ----------------------------------------------------------- release data

// Major, minor, patch, revision.
struct release_version {
  unsigned part[4] = {};
};
// An optional "v"/"V", then exactly "%u.%u.%u-r%u" or "%u.%u.%u"; 0 or -1.
int release_version_parse(const char *text, release_version *out);
// <0, 0, >0 as a is older than, equal to or newer than b.
int release_version_compare(const release_version &a, const release_version &b);
// Non-empty, only letters, digits, ".", "-" and "_": safe in a file name.
int release_token_valid(const char *text);

constexpr size_t RELEASE_TAG_MAX = 63;
constexpr size_t RELEASE_URL_MAX = 511;
constexpr size_t RELEASE_ASSET_NAME_MAX = 255;

// One downloadable package of a release.
struct release_asset {
  std::string name;    // the file name, a release token
  std::string url;
  std::string sha256;  // the digest the release publishes for it (hex)
};

// ----------------------------------------------------------- release sites

// The release pages (settings.release_mirror, an http(s) base, replaces
// both forges; for mirrors and tests).
std::string release_public_site();
std::string release_maker_site();
// "<public site>/<project>/releases/latest".
std::string release_latest_page(const char *project);
// "<public site>/<project>/releases/download".
std::string release_download_base(const char *project);
// The projects on the public site.
constexpr const char *RELEASE_PROJECT_FPTN = "batchar2/fptn";
constexpr const char *RELEASE_PROJECT_TRUSTTUNNEL = "TrustTunnel/TrustTunnelClient";
constexpr const char *RELEASE_PROJECT_NAIVE = "klzgrad/naiveproxy";

// The digest published beside an asset as "<asset URL>.sha256" (a line
// "<hex>" or "<hex>  <name>"): 0 with the hex digest, -1 when none is
// published or it is not a SHA-256 digest of that asset.
int release_published_sha256(const char *asset_url, const char *asset_name, const char *label, std::string *out);

// ----------------------------------------------------------- installs

struct release_install_request {
  const char *package = nullptr;       // package name in the package database
  const char *display_name = nullptr;
  int index = 0;                       // managed component index
  const char *release = nullptr;       // the release version
  release_asset asset;
  int download_timeout_s = 0;
};
// Installs the release unless the installed package is as new or cannot be
// compared with it. Nothing is installed unless the downloaded file matches
// the published digest. The step's release_installed and release_present
// tell what is on the router afterwards; `changed` that this call installed
// it. 0 installed or already current, -1 failure (reason in the step's
// message).
int auto_install_release_package(const release_install_request &request, auto_install_step *step, bool *changed);

// The bridge's latest release on the maker's forge and its asset
// prefix + tag + suffix: 0 found (tag and asset with its published digest),
// -2 the release has no such asset, -1 failure.
int marrowby_bridge_release_lookup(const char *prefix, const char *suffix, std::string *tag, release_asset *asset);
// The release fallback of the marrowby-bridge managed package.
int auto_install_marrowby_bridge_release_only(auto_install_step *step, bool *changed);

// Where a downloaded package lands: its asset name inside the private
// download directory `dir`; empty when the name is not one release token (a
// path of its own, or empty).
std::string release_package_path(const std::string &dir, const release_asset &asset);

// The FPTN package of a release: version, asset name and URL from the tag
// ("openwrt-client-<version>"), the OpenWrt release ("24.10.x") and the
// architecture; 0 or -1.
int fptn_release_package_name(const char *tag, const char *openwrt_release, const char *arch, std::string *version,
                              release_asset *asset);
// The FPTN client from its release: `run` off does nothing.
void auto_install_fptn_release_only(bool installed, bool run, auto_install_result *out);

// ----------------------------------------------------------- upper-layer hook

// A released helper was replaced: the runtime must forget how it launched
// it, so the next reconcile starts the new binary.
enum release_helper : int { RELEASE_HELPER_TRUSTTUNNEL = 0, RELEASE_HELPER_NAIVE, RELEASE_HELPER_FPTN };
using release_helper_reset_fn = void (*)(release_helper helper);
// Installed once at start-up; without it nothing is reset.
void release_install_set_helper_reset(release_helper_reset_fn fn);
// Calls the installed hook for the helper.
void release_install_reset_helper(release_helper helper);
