// The settings snapshot and diff (see settings_snapshot.h).
#include "daemon/settings_snapshot.h"

#include <vector>

#include "apply/bootstrap_policy.h"
#include "core/dns_servers.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/thread_annotations.h"
#include "core/uci_access.h"
#include "apply/lists_download_summary.h"
#include "platform/process_wide.h"

namespace {

constexpr size_t kOptionReadMax = 65536;
constexpr size_t kViaProxySectionMax = 127;

const settings_option_ref kDnsOptions[] = {
    {"engine", "dns_server"},
    {"engine", "dns_runtime_fallback_enabled"},
    {"engine", "dns_runtime_fallback_strategy"},
    {"engine", "dns_runtime_fallback_timeout"},
    {"engine", "dns_runtime_fallback_candidates_enabled"},
    {"engine", "dns_runtime_fallback_doh_servers"},
    {"engine", "dns_runtime_fallback_dot_servers"},
    {"engine", "dns_runtime_fallback_doq_servers"},
    {"engine", "dns_runtime_fallback_h3_servers"},
    {"engine", "bootstrap_dns_type"},
    {"engine", "bootstrap_dns_server"},
    {"settings", "dns_recovery_enabled"},
    {"settings", "dns_recovery_main_candidates_enabled"},
    {"settings", "dns_recovery_main_doh_servers"},
    {"settings", "dns_recovery_main_dot_servers"},
    {"settings", "dns_recovery_main_doq_servers"},
    {"settings", "dns_recovery_main_h3_servers"},
    {"settings", "dns_recovery_bootstrap_candidates_enabled"},
    {"settings", "dns_recovery_bootstrap_udp_servers"},
    {"settings", "dns_recovery_bootstrap_tcp_servers"},
    {"settings", "dns_recovery_bootstrap_doh_servers"},
    {"settings", "dns_recovery_bootstrap_dot_servers"},
    {"settings", "dns_recovery_bootstrap_doq_servers"},
    {"settings", "dns_recovery_bootstrap_h3_servers"},
};

const char *const kWhitelistOptions[] = {
    "whitelist_proxy",
    "whitelist_bootstrap_dns_type",
    "whitelist_bootstrap_dns_server",
    "whitelist_bootstrap_dns_via_whitelist",
    "whitelist_subscription_include_tags",
    "whitelist_subscription_exclude_tags",
    "whitelist_subscription_user_agent",
    "whitelist_subscription_device_model",
    "whitelist_subscription_device_os",
    "whitelist_subscription_os_version",
    "whitelist_subscription_app_version",
    "whitelist_subscription_hwid",
    "whitelist_probe_max",
};

const char *const kExclusionLists[] = {"excluded_domains", "excluded_domains_text", "excluded_ips",
                                       "excluded_ips_text", "excluded_lists",       "excluded_geoip",
                                       "excluded_community_lists"};

// The stored settings snapshot, under its lock.
struct stored_snapshot {
  kx_mutex lock;
  settings_snapshot snapshot GUARDED_BY(lock);
};

stored_snapshot &stored() { return process_wide<stored_snapshot>(); }

std::string plain(const char *section, const char *option, size_t max) {
  std::string value;
  if (kx_uci_get("kestrelix", section, option, value) != 0) return {};
  if (value.size() > max) value.resize(max);
  return value;
}

// The option as a list (values joined by newlines), else as a plain value.
std::string list_or_plain(const char *section, const char *option) {
  std::vector<char> buf(kOptionReadMax);
  if (kx_uci_get_list("kestrelix", section, option, buf.data(), buf.size()) == 0 && buf[0] != '\0')
    return buf.data();
  if (kx_uci_get("kestrelix", section, option, buf.data(), buf.size()) == 0) return buf.data();
  return {};
}

std::string mode_or_route(const std::string &mode) { return mode.empty() ? "route" : mode; }

}  // namespace

uint32_t settings_hash_chain(uint32_t hash, const char *text) {
  if (!text) return hash;
  for (const char *p = text; *p; ++p)
    hash = (hash * 33u) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
  return hash;
}

uint32_t uci_option_fingerprint(uint32_t hash, const char *section, const char *option) {
  std::string value = list_or_plain(section, option);
  hash = settings_hash_chain(hash, option);
  hash = settings_hash_chain(hash, "=");
  hash = settings_hash_chain(hash, value.c_str());
  return settings_hash_chain(hash, "|");
}

uint32_t uci_list_hash(const char *section, const char *option) {
  std::vector<char> buf(kOptionReadMax);
  if (kx_uci_get_list("kestrelix", section, option, buf.data(), buf.size()) != 0 || buf[0] == '\0') return 0;
  return settings_hash_chain(SETTINGS_HASH_SEED, buf.data());
}

uint32_t download_via_proxy_fingerprint() {
  std::string value = plain("settings", "download_lists_via_proxy", kOptionReadMax);
  if (value.empty()) value = "0";
  uint32_t hash = settings_hash_chain(SETTINGS_HASH_SEED, value.c_str());
  if (value == "1") {
    hash = settings_hash_chain(hash, "|");
    hash = settings_hash_chain(hash, plain("settings", "download_lists_via_proxy_section", kViaProxySectionMax).c_str());
  }
  return hash;
}

uint32_t auto_fallback_fingerprint() {
  uint32_t hash = SETTINGS_HASH_SEED;
  hash = uci_option_fingerprint(hash, "settings", "auto_fallback_two_stage");
  hash = uci_option_fingerprint(hash, "settings", "auto_fallback_source");
  hash = uci_option_fingerprint(hash, "settings", "auto_fallback_section");
  std::string source = plain("settings", "auto_fallback_source", kOptionReadMax);
  if (source.empty()) source = "url";
  if (source != "section") {
    for (const char *option : kWhitelistOptions) hash = uci_option_fingerprint(hash, "settings", option);
    if (plain("settings", "whitelist_proxy", kOptionReadMax).empty() && bootstrap_whitelist_configured() > 0)
      hash = settings_hash_chain(hash, "opera_fallback=1|");
  }
  return hash;
}

int global_excludes_present() {
  for (const char *option : kExclusionLists) {
    std::vector<std::string> values;
    if (kx_uci_get_list("kestrelix", "engine", option, values) != 0) continue;
    for (const std::string &v : values)
      for (char c : v)
        if (!char_is_space(static_cast<unsigned char>(c))) return 1;
  }
  return 0;
}

std::span<const settings_option_ref> settings_dns_runtime_options() { return kDnsOptions; }

namespace {

// 0 unless the own package is there and does not load.
int package_unloadable(std::string *error) { return kx_uci_package_loads("kestrelix", error) == -1 ? -1 : 0; }

}  // namespace

void settings_log_unloadable(const char *package, const std::string &error) {
  logger_log(LOG_LEVEL_ERR, "daemon", "Failed to load UCI package %s: %s; keeping the current runtime", package,
             error.c_str());
}

bool settings_refuse_unloadable() {
  static const char *const kRuntimePackages[] = {"kestrelix", "dhcp", "network", "firewall"};
  for (const char *package : kRuntimePackages) {
    std::string error;
    if (kx_uci_package_loads(package, &error) != -1) continue;
    settings_log_unloadable(package, error);
    return true;
  }
  return false;
}

int settings_snapshot_take(settings_snapshot *out, std::string *error) {
  if (package_unloadable(error) != 0) return -1;
  static const char *const kSettingsSkip[] = {"api"};
  static const char *const kEngineSkip[] = {"dns_server", "bootstrap_dns_type", "bootstrap_dns_server"};
  settings_snapshot s;
  s.settings_crc = kx_uci_settings_crc_except("settings", kSettingsSkip, 1);
  s.engine_crc = kx_uci_settings_crc_except("engine", kEngineSkip, 3);
  uint32_t dns = SETTINGS_HASH_SEED;
  for (const auto &o : kDnsOptions) dns = uci_option_fingerprint(dns, o.section, o.option);
  s.dns_options = dns;
  s.excluded_geoip = uci_list_hash("engine", "excluded_geoip");
  s.download_cidr = uci_list_hash("settings", "download_cidr");
  s.download_via_proxy = download_via_proxy_fingerprint();
  s.auto_fallback = auto_fallback_fingerprint();
  s.lists_failure_mode = uci_option_fingerprint(SETTINGS_HASH_SEED, "settings", "lists_failure_mode");
  s.sections_crc = kx_uci_sections_crc();
  s.auto_config_crc = kx_uci_settings_crc("auto_config");
  s.global_exclude_mode = plain("engine", "global_exclude_mode", 15);
  s.route_summary = lists_download_route_summary().substr(0, 127);
  s.fallback_summary = lists_download_fallback_summary().substr(0, 255);
  s.failure_mode_summary = lists_failure_mode_summary().substr(0, 255);
  s.bootstrap_policy_active =
      bootstrap_policy_configured() > 0 && plain("settings", "download_lists_via_proxy", 8) != "1";
  s.temporary_dns_recovery = dns_recovery_enabled() && dns_recovery_mode_is_temporary();
  s.api = plain("settings", "api", 7);
  s.global_excludes_present = global_excludes_present() == 1;
  if (package_unloadable(error) != 0) return -1;
  if (out) *out = s;
  return 0;
}

uint32_t settings_snapshot_compare(const settings_snapshot &stored, const settings_snapshot &now,
                                   bool dns_return_exists, bool dns_return_pending) {
  uint32_t diff = 0;
  if (now.settings_crc != stored.settings_crc) diff |= SETTINGS_DIFF_SETTINGS;
  if (now.engine_crc != stored.engine_crc || now.dns_options != stored.dns_options) diff |= SETTINGS_DIFF_ENGINE;
  if (now.sections_crc != stored.sections_crc) diff |= SETTINGS_DIFF_SECTIONS;
  if (now.auto_config_crc != stored.auto_config_crc) diff |= SETTINGS_DIFF_AUTO_CONFIG;
  if ((now.global_excludes_present || stored.global_excludes_present) &&
      mode_or_route(now.global_exclude_mode) != mode_or_route(stored.global_exclude_mode))
    diff |= SETTINGS_DIFF_GLOBAL_EXCLUDE_MODE;
  if (now.excluded_geoip != stored.excluded_geoip) diff |= SETTINGS_DIFF_EXCLUDED_GEOIP;
  if (now.download_via_proxy != stored.download_via_proxy) diff |= SETTINGS_DIFF_DOWNLOAD_VIA_PROXY;
  if (now.download_cidr != stored.download_cidr) diff |= SETTINGS_DIFF_DOWNLOAD_CIDR;
  if ((now.bootstrap_policy_active || stored.bootstrap_policy_active) && now.auto_fallback != stored.auto_fallback)
    diff |= SETTINGS_DIFF_AUTO_FALLBACK;
  if (now.lists_failure_mode != stored.lists_failure_mode) diff |= SETTINGS_DIFF_LISTS_FAILURE_MODE;
  if (!stored.api.empty() && stored.api != now.api) diff |= SETTINGS_DIFF_API;
  if ((now.temporary_dns_recovery != stored.temporary_dns_recovery && dns_return_exists) || dns_return_pending)
    diff |= SETTINGS_DIFF_ENGINE;
  return diff;
}

namespace {

bool dns_return_exists() {
  dns_main_return_t main_rec;
  dns_bootstrap_return_t bootstrap_rec;
  return runtime_state_get_main_return(&main_rec) == 1 || runtime_state_get_bootstrap_return(&bootstrap_rec) == 1;
}

}  // namespace

int settings_dns_return_pending() {
  if (dns_recovery_enabled() && dns_recovery_mode_is_temporary()) return 0;
  return dns_return_exists() ? 1 : 0;
}

int settings_diff(uint32_t *diff, std::string *error) {
  settings_snapshot now;
  if (settings_snapshot_take(&now, error) != 0) return -1;
  *diff = settings_snapshot_compare(settings_snapshot_stored(), now, dns_return_exists(),
                                    settings_dns_return_pending() == 1);
  return 0;
}

settings_snapshot settings_snapshot_stored() {
  kx_lock_guard lock(stored().lock);
  return stored().snapshot;
}

void settings_snapshot_commit(const settings_snapshot &snapshot) {
  kx_lock_guard lock(stored().lock);
  stored().snapshot = snapshot;
}

void settings_snapshot_commit_dns(uint32_t dns_options) {
  kx_lock_guard lock(stored().lock);
  stored().snapshot.dns_options = dns_options;
}

void settings_snapshot_commit_api(const std::string &api) {
  kx_lock_guard lock(stored().lock);
  stored().snapshot.api = api.substr(0, 7);
}

void settings_snapshot_reset() {
  kx_lock_guard lock(stored().lock);
  stored().snapshot = settings_snapshot{};
}
