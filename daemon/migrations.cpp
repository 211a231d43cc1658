// Start-up migrations and UCI defaults (see migrations.h).
#include "daemon/migrations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "components/auto_install_state.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/random_secret.h"
#include "core/uci_access.h"
#include "dns/dns_catalog.h"
#include "proxy/subscription_mimicry.h"

namespace {

constexpr const char *kModule = "kestrelix";
constexpr const char *kAutoInstall = "auto_install";
constexpr const char *kPkg = "kestrelix";

// Markers, state.json and the matrices; the shipped defaults.
constexpr const char *kStateDir = "/etc/kestrelix";
constexpr const char *kFactoryDir = "/usr/share/kestrelix/defaults";

struct default_option {
  const char *name;
  const char *value;
};

// Written when the option is missing or empty.
const default_option kSettingsDefaults[] = {
    {"log_level", "warn"},
    {"health_enabled", "1"},
    {"dns_recovery_enabled", "1"},
    {"dns_recovery_mode", "permanent"},
    {"dns_recovery_main_candidates_enabled", "0"},
    {"dns_recovery_bootstrap_candidates_enabled", "0"},
    {"disable_startup_check", "0"},
    {"wait_for_default_route", "0"},
    {"manage_xray", "1"},
    {"health_interval", "600"},
    {"health_dns_check", "1"},
    {"health_clash_api_check", "1"},
    {"health_clash_api_timeout", "5"},
    {"health_generate204_timeout", "3"},
    {"health_opera", "1"},
    {"health_ping_ip", "77.88.8.8 8.8.8.8"},
    {"health_opera_host", "www.google.com www.cloudflare.com"},
    {"update_interval", "1d"},
    {"update_time", "09:00"},
    {"subscription_update_interval", "12h"},
    {"subscription_via_yandex_translate", "0"},
    {"api", "v2"},
    {"enable_bad_interface_monitoring", "0"},
    {"download_lists_via_proxy", "0"},
    {"auto_fallback_two_stage", "1"},
    {"auto_fallback_source", "url"},
    {"whitelist_bootstrap_dns_type", "udp"},
    {"whitelist_bootstrap_dns_via_whitelist", "0"},
    {"whitelist_probe_max", "100"},
    {"whitelist_subscription_include_tags", ""},
    {"whitelist_subscription_exclude_tags", ""},
    {"whitelist_subscription_user_agent", ""},
    {"whitelist_subscription_device_model", ""},
    {"whitelist_subscription_device_os", ""},
    {"whitelist_subscription_os_version", ""},
    {"whitelist_subscription_app_version", ""},
    {"whitelist_subscription_hwid", ""},
    {"lists_failure_mode", "degrade"},
    {"timeout_dnsmasq_restart", "15"},
    {"timeout_singbox_check", "15"},
    {"timeout_xray_check", "15"},
    {"timeout_singbox_kill", "5"},
    {"timeout_dns_bootstrap_probe_start", "3"},
    {"timeout_dns_bootstrap_probe_stop", "1"},
    {"show_trace_logs", "0"},
    {"show_soft_matrix_editor", "0"},
    {"soft_decision_matrix_enabled", "0"},
    {"soft_routing_matrix_enabled", "0"},
    {"show_custom_config_editor", "0"},
    {"health_dns_server_check", "0"},
    {"health_dns_test_host", "www.google.com www.cloudflare.com kestrelix.org"},
    {"dns_query_timeout", "2"},
    {"dns_benchmark_parallelism", "8"},
    {"singbox_double_check", "0"},
    {"singbox_double_check_delay", "15"},
    {"lists_tls_insecure", "0"},
    {"opera_proxy_enabled", "1"},
};

const default_option kAutoConfigDefaults[] = {
    {"amnezia_premium_importer_auto_config", "0"},
    {"fptn_auto_config", "0"},
    {"openflux_auto_config", "0"},
};

const default_option kEngineDefaults[] = {
    {"log_level", "warn"},
    {"dns_type", "doh"},
    {"dns_server", DNS_DEFAULT_ENCRYPTED_SERVER},
    {"dns_runtime_fallback_enabled", "0"},
    {"dns_runtime_fallback_strategy", "sequential"},
    {"dns_runtime_fallback_timeout", "3"},
    {"dns_runtime_fallback_candidates_enabled", "0"},
    {"bootstrap_dns_type", "udp"},
    {"dns_rewrite_ttl", "60"},
    {"dns_strategy", "ipv4_only"},
    {"use_kestrelix_dns_directly", "0"},
    {"dont_touch_dhcp", "0"},
    {"autoremove_static_lease", "1"},
    {"dns_hijack", "1"},
    {"dns_optimistic_cache", "0"},
    {"clash_api_enabled", "1"},
    {"clash_api_port", "9090"},
    {"enable_output_network_interface", "0"},
    {"proxy_router_traffic", "0"},
    {"disable_output_conntrack_rules", "0"},
    {"ipv6_enabled", "0"},
    {"discord_voice", "1"},
    {"meta_force_cidr", "1"},
    {"disable_quic", "1"},
    {"block_dot_doq", "0"},
    {"disable_quic_gso", "0"},
    {"MemoryMax", "0"},
    {"MemoryHigh", "0"},
    {"ulimit_v", "0"},
    {"GOMEMLIMIT", "0"},
    {"tls_fragment", "0"},
    {"tls_record_fragment", "0"},
    {"xray_fragment", "0"},
    {"exclude_bittorrent", "1"},
    {"exclude_ntp", "1"},
    {"exclude_ipsec", "0"},
    {"singbox_logging", "0"},
    {"xray_logging", "0"},
    {"testing_url", "http://www.gstatic.com/generate_204"},
    {"trusttunnel_logging", "0"},
    {"openflux_logging", "0"},
    {"fptn_logging", "0"},
    {"nofile_limit", "65535"},
    {"desync_mark", "0x40000000"},
    {"fakeip_query_type_filter", "1"},
    {"udp_mapping", "endpoint_independent"},
    {"udp_filtering", "endpoint_independent"},
    {"udp_nat_max", "0"},
    {"tproxy_mark", "0x10000"},
    {"direct_mark", "0x20000"},
    {"bt_mark", "0x40000"},
    {"ctmark_dns", "0x10000"},
    {"ctmark_bt", "0x40000"},
    {"xray_path", "/usr/bin/xray"},
    {"trusttunnel_path", "/usr/bin/trusttunnel_client"},
    {"openflux_path", "/usr/bin/universal-bypass-tool"},
    {"custom_config_dir", "/etc/kestrelix/sing-box.d"},
    {"dpi_check_timeout", "15"},
    {"adblock_convert_timeout", "60"},
    {"fallback_probe_timeout_default", "3"},
    {"singbox_startup_timeout", "30"},
    {"xray_startup_timeout", "10"},
    {"trusttunnel_startup_timeout", "8"},
    {"openflux_startup_timeout", "8"},
    {"version_check_timeout", "31"},
    {"startup_direct_probe_timeout", "3"},
    {"foreign_singbox_stop_timeout", "5"},
    {"singbox_version_timeout", "10"},
    {"xray_version_timeout", "10"},
    {"trusttunnel_version_timeout", "10"},
    {"naive_version_timeout", "10"},
    {"naive_hash_timeout", "10"},
    {"singbox_transport_check_timeout", "10"},
    {"bootstrap_port_free_timeout", "6"},
    {"singbox_sighup_wait_timeout", "16"},
    {"bootstrap_readiness_timeout", "30"},
    {"subscription_timeout", "30"},
    {"subscription_max_proxies", "100"},
    {"subscription_user_agent", "Happ"},
    {"subscription_tls_insecure", "0"},
    {"enable_yacd", "0"},
    {"clash_ui_panel", "yacd"},
};

const char *const kSectionMarkers[AUTO_INSTALL_SECTION_COUNT] = {
    ".auto_template_awg10_present", ".auto_template_opera_present", ".auto_sections_seeded"};
const char *const kComponents[AUTO_INSTALL_LEGACY_COMPONENTS] = {
    "awg", "opera", "zapret2", "xray", "trusttunnel", "naive", "marrowby_bridge", "amnezia_premium_importer"};

std::string state_file(const char *name) { return env_path(kStateDir) + "/" + name; }
std::string component_marker(const char *c) { return env_path(kStateDir) + "/.auto_component_" + c + "_managed"; }
std::string component_tombstone(const char *c) {
  return env_path(kStateDir) + "/.auto_component_" + c + "_repair_stale";
}
std::string repair_option(const char *c) { return std::string(c) + "_ownership_repair_pending"; }

std::optional<std::string> get(const char *section, const char *option) {
  std::string value;
  if (kx_uci_get(kPkg, section, option, value) != 0) return std::nullopt;
  return value;
}

// Missing, or present but empty.
bool missing_or_empty(const char *section, const char *option) {
  std::optional<std::string> v = get(section, option);
  return !v || v->empty();
}

void write_defaults(const char *section, const default_option *defaults, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const default_option &d = defaults[i];
    // An empty default only fills a missing option: an empty one already is it.
    bool want = d.value[0] ? missing_or_empty(section, d.name) : kx_uci_exists(kPkg, section, d.name) == 0;
    if (want && kx_uci_set(kPkg, section, d.name, d.value) != 0)
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to set default %s.%s", section, d.name);
  }
}

bool path_present(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// 0 removed or already gone, else the errno.
int remove_file(const std::string &path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

void log_incomplete() {
  logger_log(LOG_LEVEL_INFO, kAutoInstall, "Auto-install legacy state migration incomplete - will retry on next startup");
}

// Steps 3 to 6: the legacy auto-install markers.
void migrate_auto_install_state() {
  // A corrupt document is kept aside by the read, so migrating over it
  // loses nothing.
  auto_install_state existing;
  const bool loaded = auto_install_state_read(&existing) == AUTO_INSTALL_STATE_LOADED;

  auto_install_state legacy;
  bool needed = false;
  bool section_marker[AUTO_INSTALL_SECTION_COUNT] = {};
  for (int i = 0; i < AUTO_INSTALL_SECTION_COUNT; ++i) {
    section_marker[i] = path_present(state_file(kSectionMarkers[i]));
    legacy.section_seeded[i] = section_marker[i];
    needed = needed || section_marker[i];
  }
  for (int i = 0; i < AUTO_INSTALL_LEGACY_COMPONENTS; ++i) {
    auto_install_component_state &c = legacy.components[i];
    c.managed = path_present(component_marker(kComponents[i]));
    std::optional<std::string> repair = get("auto_config", repair_option(kComponents[i]).c_str());
    c.repair_state = auto_install_repair_state_parse(repair ? repair->c_str() : "");
    c.tombstone = path_present(component_tombstone(kComponents[i]));
    needed = needed || c.managed || c.repair_state != AUTO_INSTALL_REPAIR_NONE || c.tombstone;
  }
  if (!needed) return;

  if (!loaded && auto_install_state_save(legacy) != 1) {
    logger_log(LOG_LEVEL_ERR, kAutoInstall, "Failed to persist migrated auto-install state json");
    log_incomplete();
    return;
  }

  struct suppression {
    int marker;
    const char *section;
    const char *option;
    const char *failure;
  };
  static const suppression kSuppress[] = {
      {0, "awg10", "awg10_suppressed", "Failed to set migrated auto_config.awg10_suppressed"},
      {1, "opera", "opera_suppressed", "Failed to set migrated auto_config.opera_suppressed"},
  };
  bool suppressed = false;
  for (const suppression &s : kSuppress) {
    if (!section_marker[s.marker] || kx_uci_exists(kPkg, s.section, nullptr) == 1 ||
        kx_uci_exists(kPkg, "auto_config", s.option) == 1)
      continue;
    if (kx_uci_set(kPkg, "auto_config", s.option, "1") != 0) {
      logger_log(LOG_LEVEL_ERR, kAutoInstall, "%s", s.failure);
      log_incomplete();
      return;
    }
    suppressed = true;
  }
  if (suppressed)
    logger_log(LOG_LEVEL_DEBUG, kAutoInstall, "Migrated missing auto-template sections to explicit suppression state");

  bool incomplete = false;
  for (const char *name : kSectionMarkers) {
    std::string path = state_file(name);
    if (int err = remove_file(path)) {
      logger_log(LOG_LEVEL_ERR, kAutoInstall, "Failed to remove legacy section marker %s: %s", path.c_str(),
                 strerror(err));
      incomplete = true;
    }
  }
  for (const char *c : kComponents) {
    std::string marker = component_marker(c), tombstone = component_tombstone(c);
    if (int err = remove_file(marker)) {
      logger_log(LOG_LEVEL_ERR, kAutoInstall, "Failed to remove legacy component marker %s: %s", marker.c_str(),
                 strerror(err));
      incomplete = true;
    }
    if (int err = remove_file(tombstone)) {
      logger_log(LOG_LEVEL_ERR, kAutoInstall, "Failed to remove legacy repair tombstone %s: %s", tombstone.c_str(),
                 strerror(err));
      incomplete = true;
    }
    std::string option = repair_option(c);
    if (kx_uci_delete(kPkg, "auto_config", option.c_str()) != 0) {
      logger_log(LOG_LEVEL_ERR, kAutoInstall, "Failed to clear legacy auto_config.%s", option.c_str());
      incomplete = true;
    }
  }
  if (incomplete) log_incomplete();
}

void ensure_fptn_status_secret() {
  if (!missing_or_empty("engine", "fptn_status_secret")) return;
  const std::string secret = random_hex_secret();
  if (secret.empty()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to generate FPTN status secret");
    return;
  }
  if (kx_uci_set(kPkg, "engine", "fptn_status_secret", secret.c_str()) != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to store FPTN status secret");
}

bool migrate_subscription_mimicry() {
  subscription_mimicry_state state;
  int rc = kx_uci_foreach_section(kPkg, "section", subscription_mimicry_section_cb, &state);
  if (rc < 0 || state.failed) {
    logger_log(LOG_LEVEL_ERR, kModule, "Subscription mimicry migration failed; it will retry on next startup");
    return false;
  }
  if (state.changed > 0)
    logger_log(LOG_LEVEL_INFO, kModule, "Subscription mimicry migration enabled existing parameters in %d section(s)",
               state.changed);
  return true;
}

bool migrate_soft_matrices() {
  struct matrix {
    const char *file;
    const char *option;
  };
  static const matrix kMatrices[] = {{"soft_decision_matrix.json", "soft_decision_matrix_enabled"},
                                     {"soft_routing_matrix.json", "soft_routing_matrix_enabled"}};
  for (const matrix &m : kMatrices) {
    std::string path = state_file(m.file);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to inspect existing matrix %s: %s", path.c_str(), strerror(errno));
      return false;
    }
    if (kx_uci_set(kPkg, "settings", m.option, "1") != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to enable existing matrix %s", path.c_str());
      return false;
    }
  }
  return true;
}

bool merge_bootstrap_catalog() {
  const std::string factory = env_path(kFactoryDir) + "/dns-bootstrap.json";
  const std::string local = state_file("dns-bootstrap.json");
  std::optional<std::string> base = file_read_all(factory.c_str());
  if (!base) return false;
  std::optional<std::string> existing;
  mode_t mode = 0644;
  struct stat st {};
  if (lstat(local.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return false;
    existing = file_read_all(local.c_str());
    if (!existing) return false;
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return false;
  }
  std::string merged;
  if (dns_catalog_merge(existing ? existing->c_str() : nullptr, base->c_str(), merged) != 0) return false;
  // A fresh router has no state directory until something first writes there.
  if (mkdir_p(env_path(kStateDir).c_str(), 0755) != 0) return false;
  return file_write_atomic(local.c_str(), merged, mode) == 0;
}

bool migrate_bootstrap_catalog() {
  if (!merge_bootstrap_catalog()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Bootstrap DNS catalog migration failed; it will retry on next startup");
    return false;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Bootstrap DNS catalog updated from package defaults; local entries retained");
  return true;
}

long schema_version_read() {
  std::optional<std::string> text = get("settings", "schema_version");
  if (!text || text->empty()) return 0;
  char *end = nullptr;
  errno = 0;
  long v = strtol(text->c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return 0;
  return v;
}

}  // namespace

void startup_migrations_run() {
  for (const char *section : {"settings", "engine", "auto_config"}) {
    if (kx_uci_exists(kPkg, section, nullptr) != 1 && kx_uci_set(kPkg, section, nullptr, section) != 0)
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to create section %s", section);
  }
  const long version = schema_version_read();

  migrate_auto_install_state();

  write_defaults("settings", kSettingsDefaults, std::size(kSettingsDefaults));
  write_defaults("auto_config", kAutoConfigDefaults, std::size(kAutoConfigDefaults));
  write_defaults("engine", kEngineDefaults, std::size(kEngineDefaults));
  ensure_fptn_status_secret();
  for (const char *section : {"settings", "engine"}) {
    const char *option = section[0] == 's' ? "whitelist_bootstrap_dns_server" : "bootstrap_dns_server";
    if (missing_or_empty(section, option) && kx_uci_set(kPkg, section, option, DNS_DEFAULT_BOOTSTRAP_SERVER) != 0)
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to set default %s.%s", section, option);
  }
  std::vector<std::string> interfaces;
  kx_uci_get_list(kPkg, "engine", "source_network_interfaces", interfaces);
  bool any_interface = false;
  for (const std::string &i : interfaces) any_interface = any_interface || !i.empty();
  if (!any_interface) {
    kx_uci_delete(kPkg, "engine", "source_network_interfaces");
    if (kx_uci_add_list(kPkg, "engine", "source_network_interfaces", "br-lan") != 0)
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to set default engine.source_network_interfaces");
  }

  // Each step runs on its own; the version moves only when all are done.
  bool mimicry_ok = version > 46 || migrate_subscription_mimicry();
  bool matrices_ok = version > 47 || migrate_soft_matrices();
  bool catalog_ok = version > 48 || migrate_bootstrap_catalog();
  if (mimicry_ok && matrices_ok && catalog_ok) {
    char text[16];
    snprintf(text, sizeof text, "%d", MIGRATIONS_SCHEMA_VERSION);
    if (kx_uci_set(kPkg, "settings", "schema_version", text) != 0)
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to set settings.schema_version");
  }

  if (kx_uci_commit(kPkg) != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to commit UCI defaults/auto-install migration");
  kx_uci_free_context();
}

bool time_of_day_parse(const char *text, int *hour, int *minute) {
  if (!text || !*text) return false;
  const char *colon = strchr(text, ':');
  if (!colon || strchr(colon + 1, ':')) return false;
  size_t hour_len = static_cast<size_t>(colon - text);
  if (hour_len < 1 || hour_len > 2 || strlen(colon + 1) != 2) return false;
  int h = 0, m = 0;
  for (size_t i = 0; i < hour_len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    h = h * 10 + (text[i] - '0');
  }
  for (int i = 1; i <= 2; ++i) {
    if (colon[i] < '0' || colon[i] > '9') return false;
    m = m * 10 + (colon[i] - '0');
  }
  if (h >= 24 || m >= 60) return false;
  if (hour) *hour = h;
  if (minute) *minute = m;
  return true;
}
