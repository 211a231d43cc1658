// Update checks of the helpers shipped as release binaries (see
// release_helper_updates.h). Log module "kestrelix"; each helper's own
// messages keep its manager's module.
#include "components/release_helper_updates.h"

#include <unistd.h>

#include <string>

#include "components/naive_manager.h"
#include "components/release_install.h"
#include "components/trusttunnel_manager.h"
#include "core/environment.h"
#include "core/github_release.h"
#include "core/logger.h"

namespace {

constexpr const char *kCheckModule = "kestrelix";

constexpr const char *kTrustTunnelBinary = "/usr/bin/trusttunnel_client";
constexpr const char *kNaiveBinary = "/usr/bin/naive";

bool executable(const char *fixed_path) { return access(env_path(fixed_path).c_str(), X_OK) == 0; }

std::string without_v(std::string tag) {
  if (!tag.empty() && (tag[0] == 'v' || tag[0] == 'V')) tag.erase(0, 1);
  return tag;
}

void trusttunnel_update_check(auto_install_result *out) {
  auto_install_banner("TrustTunnel", "AUTO-UPDATE");
  if (!executable(kTrustTunnelBinary)) {
    logger_log(LOG_LEVEL_DEBUG, kCheckModule, "TrustTunnel auto-update completed without changes: already up to date");
    return;
  }
  constexpr const char *kFailed = "Failed to check or update TrustTunnel from GitHub";
  std::string local, remote;
  if (trusttunnel_get_version(nullptr, &local) != 0 || local.empty()) {
    logger_log(LOG_LEVEL_ERR, "trusttunnel_mgr", "Failed to get local TrustTunnel version, updating...");
  } else {
    if (github_release_latest_tag(release_latest_page(RELEASE_PROJECT_TRUSTTUNNEL).c_str(),
                                  "TrustTunnel latest release", remote, RELEASE_TAG_MAX + 1) != 0) {
      logger_log(LOG_LEVEL_ERR, kCheckModule, "Failed to get remote TrustTunnel version");
      auto_install_result_add_safe(out, false, false, kFailed);
      return;
    }
    // The tag comes from the release site: it reaches a log line only once
    // it is known to be one safe name.
    if (!release_token_valid(remote.c_str())) {
      logger_log(LOG_LEVEL_ERR, kCheckModule, "Invalid remote TrustTunnel version");
      auto_install_result_add_safe(out, false, false, kFailed);
      return;
    }
    remote = without_v(remote);
    logger_log(LOG_LEVEL_INFO, kCheckModule, "TrustTunnel local=%s, remote=%s", local.c_str(), remote.c_str());
    if (local == remote) {
      logger_log(LOG_LEVEL_INFO, kCheckModule, "TrustTunnel is up to date (%s)", local.c_str());
      logger_log(LOG_LEVEL_DEBUG, kCheckModule,
                 "TrustTunnel auto-update completed without changes: already up to date");
      return;
    }
    logger_log(LOG_LEVEL_INFO, kCheckModule, "TrustTunnel update available: %s -> %s", local.c_str(), remote.c_str());
  }
  if (trusttunnel_install_release() != 0) {
    logger_log(LOG_LEVEL_ERR, kCheckModule, "Failed to update TrustTunnel");
    auto_install_result_add_safe(out, false, false, kFailed);
    return;
  }
  if (!remote.empty()) logger_log(LOG_LEVEL_INFO, kCheckModule, "TrustTunnel updated to %s", remote.c_str());
  logger_log(LOG_LEVEL_WARN, kCheckModule, "TrustTunnel auto-update completed successfully");
  release_install_reset_helper(RELEASE_HELPER_TRUSTTUNNEL);
  auto_install_result_add_safe(out, true, true, nullptr);
}

void naive_update_check(auto_install_result *out) {
  auto_install_banner("NaiveProxy", "AUTO-UPDATE");
  if (!executable(kNaiveBinary)) {
    logger_log(LOG_LEVEL_DEBUG, kCheckModule, "NaiveProxy auto-update completed without changes: already up to date");
    return;
  }
  constexpr const char *kFailed = "Failed to check or update NaiveProxy from GitHub";
  std::string local;
  if (naive_read_version(env_path(kNaiveBinary).c_str(), local) != 0 || local.empty()) {
    logger_log(LOG_LEVEL_WARN, "naive_mgr", "Failed to get local naive version, forcing update");
  } else {
    std::string tag, remote;
    if (github_release_latest_tag(release_latest_page(RELEASE_PROJECT_NAIVE).c_str(), "NaiveProxy latest release",
                                  tag, RELEASE_TAG_MAX + 1) != 0) {
      logger_log(LOG_LEVEL_WARN, "naive_mgr", "Failed to get remote naive version");
      auto_install_result_add_safe(out, false, false, kFailed);
      return;
    }
    if (naive_parse_version(tag.c_str(), &remote) != 0) {
      logger_log(LOG_LEVEL_WARN, "naive_mgr", "Invalid remote naive version: %s",
                 release_token_valid(tag.c_str()) ? tag.c_str() : "(invalid)");
      auto_install_result_add_safe(out, false, false, kFailed);
      return;
    }
    logger_log(LOG_LEVEL_INFO, "naive_mgr", "naive local=%s remote=%s", local.c_str(), remote.c_str());
    if (local == remote) {
      logger_log(LOG_LEVEL_INFO, "naive_mgr", "naive up to date (%s)", local.c_str());
      logger_log(LOG_LEVEL_DEBUG, kCheckModule,
                 "NaiveProxy auto-update completed without changes: already up to date");
      return;
    }
    logger_log(LOG_LEVEL_INFO, "naive_mgr", "naive update available: %s -> %s", local.c_str(), remote.c_str());
  }
  if (naive_install_release() != 0) {
    auto_install_result_add_safe(out, false, false, kFailed);
    return;
  }
  logger_log(LOG_LEVEL_WARN, kCheckModule, "NaiveProxy auto-update completed successfully");
  release_install_reset_helper(RELEASE_HELPER_NAIVE);
  auto_install_result_add_safe(out, true, true, nullptr);
}

}  // namespace

void auto_install_release_components(bool trusttunnel, bool naive, auto_install_result *out) {
  if (!trusttunnel && !naive) return;
  logger_log(LOG_LEVEL_INFO, kCheckModule, "Managed GitHub update check: TrustTunnel=%d NaiveProxy=%d",
             trusttunnel ? 1 : 0, naive ? 1 : 0);
  if (trusttunnel) trusttunnel_update_check(out);
  if (naive) naive_update_check(out);
}
