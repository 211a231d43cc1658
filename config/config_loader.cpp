// The configuration loader (see config_loader.h).
#include "config/config_loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "config/catch_all.h"
#include "config/config_ipv6.h"
#include "config/config_references.h"
#include "config/whitelist_source.h"
#include "config/custom_inbounds.h"
#include "config/failover_validation.h"
#include "config/option_table.h"
#include "config/section_parser.h"
#include "config/section_utils.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/netifd_devices.h"
#include "core/runtime_state.h"
#include "core/string_utils.h"
#include "core/uci_access.h"
#include "core/validators.h"
#include "config/singbox_version.h"
#include "platform/fallible_alloc.h"
#include "platform/unique_texts.h"

namespace {

// DNS management's answers (config_install_dns_sources), installed
// together; constant-initialised and trivially destroyed, so a worker may
// read them at any time.
struct dns_sources {
  std::atomic<config_dns_effective_fn> effective{nullptr};
  std::atomic<config_dns_canonical_fn> canonical{nullptr};
};
constinit dns_sources g_dns_sources;

constexpr const char *kModule = "config_loader";
constexpr size_t kListLimit = 65535;
constexpr const char *kOperaProxyUrl = "http://127.0.0.1:18080";
constexpr size_t kCustomFileMax = 1048576;

using C = config_record;
using row = option_row<C>;
using K = option_kind;
// A row's field in the record's DNS group.
template <auto Member>
constexpr auto dns_field = &option_in_group<&C::dns, Member>;

const char *const kDnsTypes[] = {"udp", "tcp", "doh", "dot", "doq", "h3", nullptr};
const char *const kFallbackStrategies[] = {"sequential", "parallel", nullptr};
const char *const kPanels[] = {"yacd", "zashboard", nullptr};
const char *const kNatBehaviours[] = {"endpoint_independent", "address_dependent", "address_and_port_dependent",
                                      nullptr};
const char *const kFallbackSources[] = {"section", nullptr};

// ---- the option tables, in the order of reading -------------------------

const row kDnsHead[] = {
    {.section = "engine", .option = "log_level", .kind = K::text_nonempty, .field = &C::log_level, .def_text = "warn"},
    {.section = "engine", .option = "dns_type", .kind = K::choice,
     .field = dns_field<&dns_options::dns_type>, .def_text = "doh",
     .choices = kDnsTypes, .log = "Invalid dns_type '%s', using default '%s'"},
    {.section = "engine", .option = "dns_strategy", .kind = K::text, .field = &C::dns_strategy,
     .def_text = "ipv4_only"},
};
const row kDnsFallback[] = {
    {.section = "engine", .option = "dns_runtime_fallback_enabled", .kind = K::flag,
     .field = dns_field<&dns_options::dns_runtime_fallback_enabled>},
    {.section = "engine", .option = "dns_runtime_fallback_strategy", .kind = K::choice,
     .field = &C::dns_runtime_fallback_strategy, .def_text = "sequential", .choices = kFallbackStrategies,
     .log = "Invalid dns_runtime_fallback_strategy '%s', using sequential"},
    {.section = "engine", .option = "dns_runtime_fallback_timeout", .kind = K::int_silent,
     .field = &C::dns_runtime_fallback_timeout, .def = 3, .min = 1, .max = 30},
    {.section = "engine", .option = "bootstrap_dns_type", .kind = K::choice,
     .field = dns_field<&dns_options::bootstrap_dns_type>,
     .def_text = "udp", .choices = kDnsTypes, .log = "Invalid bootstrap_dns_type '%s', using udp"},
};
const row kDnsTtl[] = {
    {.section = "engine", .option = "dns_rewrite_ttl", .kind = K::int_silent,
     .field = dns_field<&dns_options::dns_rewrite_ttl>, .def = 60,
     .min = 1, .max = INT_MAX},
};
const row kDnsDirect[] = {
    {.section = "engine", .option = "use_kestrelix_dns_directly", .kind = K::flag,
     .field = &C::use_kestrelix_dns_directly},
    {.section = "engine", .option = "dont_touch_dhcp", .kind = K::flag, .field = &C::dont_touch_dhcp},
};
const row kClash[] = {
    {.section = "engine", .option = "clash_api_enabled", .kind = K::flag, .field = &C::clash_api_enabled},
    {.section = "engine", .option = "clash_api_port", .kind = K::int_silent, .field = &C::clash_api_port, .def = 9090,
     .min = 1, .max = 65535},
    // Secrets are read whole (not cut at 255 bytes) so a key of 257 or more
    // characters is refused instead of being shortened silently.
    {.section = "engine", .option = "yacd_secret_key", .kind = K::secret, .size = 0, .field = &C::yacd_secret_key,
     .log = "Invalid yacd_secret_key, ignoring"},
    {.section = "engine", .option = "fptn_status_secret", .kind = K::secret, .silent_empty = true, .size = 0,
     .field = &C::fptn_status_secret, .log = "Invalid fptn_status_secret, ignoring"},
    {.section = "engine", .option = "enable_yacd", .kind = K::flag, .field = &C::enable_yacd},
    {.section = "engine", .option = "clash_ui_panel", .kind = K::choice, .field = &C::clash_ui_panel,
     .def_text = "yacd", .choices = kPanels, .log = "Invalid clash_ui_panel '%s', falling back to yacd"},
    {.section = "engine", .option = "yacd_path", .kind = K::product_path, .field = &C::yacd_path,
     .log = "Invalid yacd_path '%s', using default"},
};
const row kSingboxRuntime[] = {
    {.section = "engine", .option = "disable_quic_gso", .kind = K::flag, .field = &C::disable_quic_gso},
    {.section = "engine", .option = "singbox_logging", .kind = K::flag, .field = &C::singbox_logging},
    {.section = "engine", .option = "singbox_startup_timeout", .kind = K::timeout_ms,
     .field = &C::singbox_startup_timeout, .def = 30, .min = 5, .max = 300, .min_ms = 5000, .max_ms = 300000},
    {.section = "engine", .option = "MemoryMax", .kind = K::byte_size, .field = &C::memory_max,
     .alt_option = "memory_max"},
    {.section = "engine", .option = "MemoryHigh", .kind = K::byte_size, .field = &C::memory_high,
     .alt_option = "memory_high"},
    {.section = "engine", .option = "ulimit_v", .kind = K::kib_size, .field = &C::ulimit_v, .alt_option = "ulimit-v"},
    {.section = "engine", .option = "GOMEMLIMIT", .kind = K::byte_size, .field = &C::gomemlimit,
     .alt_option = "gomemlimit"},
};
const row kNatAndMarks[] = {
    {.section = "engine", .option = "udp_mapping", .kind = K::choice, .field = &C::udp_mapping,
     .def_text = "endpoint_independent", .choices = kNatBehaviours,
     .log = "Invalid udp_mapping '%s', using endpoint_independent"},
    {.section = "engine", .option = "udp_filtering", .kind = K::choice, .field = &C::udp_filtering,
     .def_text = "endpoint_independent", .choices = kNatBehaviours,
     .log = "Invalid udp_filtering '%s', using endpoint_independent"},
    {.section = "engine", .option = "udp_nat_max", .kind = K::int_silent, .field = &C::udp_nat_max, .def = 0,
     .min = 0, .max = INT_MAX},
    {.section = "engine", .option = "tproxy_mark", .kind = K::mark, .field = &C::tproxy_mark, .def = 0x10000},
    {.section = "engine", .option = "direct_mark", .kind = K::mark, .field = &C::direct_mark, .def = 0x20000},
    {.section = "engine", .option = "bt_mark", .kind = K::mark, .field = &C::bt_mark, .def = 0x40000},
    {.section = "engine", .option = "ctmark_dns", .kind = K::mark, .field = &C::ctmark_dns, .def = 0x10000},
    {.section = "engine", .option = "ctmark_bt", .kind = K::mark, .field = &C::ctmark_bt, .def = 0x40000},
};
const row kFragmentsAndFlags[] = {
    {.section = "engine", .option = "tls_fragment", .kind = K::flag, .field = &C::tls_fragment},
    {.section = "engine", .option = "tls_fragment_fallback_delay", .kind = K::duration,
     .field = &C::tls_fragment_fallback_delay, .def_text = "500ms",
     .log = "Invalid engine.tls_fragment_fallback_delay '%s', using default 500ms"},
    {.section = "engine", .option = "tls_record_fragment", .kind = K::flag, .field = &C::tls_record_fragment},
    {.section = "engine", .option = "xray_fragment", .kind = K::flag, .field = &C::xray_fragment},
    {.section = "engine", .option = "xray_fragment_packets", .kind = K::range_spec, .allow_tlshello = true,
     .field = &C::xray_fragment_packets, .def_text = "tlshello", .min = 1,
     .log = "Invalid engine.xray_fragment_packets '%s', using default tlshello"},
    {.section = "engine", .option = "xray_fragment_length", .kind = K::range_spec, .field = &C::xray_fragment_length,
     .def_text = "100-200", .min = 1, .log = "Invalid engine.xray_fragment_length '%s', using default 100-200"},
    {.section = "engine", .option = "xray_fragment_interval", .kind = K::range_spec,
     .field = &C::xray_fragment_interval, .def_text = "10-20", .min = 0,
     .log = "Invalid engine.xray_fragment_interval '%s', using default 10-20"},
    {.section = "engine", .option = "discord_voice", .kind = K::flag, .field = &C::discord_voice},
    {.section = "engine", .option = "meta_force_cidr", .kind = K::flag, .field = &C::meta_force_cidr, .def = 1},
    {.section = "engine", .option = "exclude_bittorrent", .kind = K::flag, .field = &C::exclude_bittorrent, .def = 1},
    {.section = "engine", .option = "exclude_ntp", .kind = K::flag, .field = &C::exclude_ntp, .def = 1},
    {.section = "engine", .option = "exclude_ipsec", .kind = K::flag, .field = &C::exclude_ipsec},
    {.section = "engine", .option = "exclude_local_subnets", .kind = K::flag, .field = &C::exclude_local_subnets,
     .def = 1},
    {.section = "engine", .option = "dns_hijack", .kind = K::flag, .field = &C::dns_hijack, .def = 1},
    {.section = "engine", .option = "dns_optimistic_cache", .kind = K::flag, .field = &C::dns_optimistic_cache},
    {.section = "engine", .option = "fakeip_query_type_filter", .kind = K::flag, .field = &C::fakeip_query_type_filter},
    {.section = "engine", .option = "always_fakeip_enable", .kind = K::flag, .field = &C::always_fakeip_enable},
    {.section = "engine", .option = "exclude_nft_endpoint", .kind = K::text_nonempty, .size = 4096,
     .field = &C::exclude_nft_endpoint},
};
const row kExcludeMode[] = {
    {.section = "engine", .option = "global_exclude_mode", .kind = K::text_nonempty, .field = &C::global_exclude_mode},
};
const row kMonitoring[] = {
    {.section = "settings", .option = "enable_bad_interface_monitoring", .kind = K::flag,
     .field = &C::enable_bad_interface_monitoring},
};
const row kDesync[] = {
    {.section = "engine", .option = "bootstrap_desync_bypass", .kind = K::flag, .field = &C::bootstrap_desync_bypass,
     .def = 1},
};
const row kSettingsHead[] = {
    {.section = "settings", .option = "download_lists_via_proxy", .kind = K::flag,
     .field = &C::download_lists_via_proxy},
    {.section = "settings", .option = "subscription_via_yandex_translate", .kind = K::flag,
     .field = &C::subscription_via_yandex_translate},
    {.section = "settings", .option = "download_lists_via_proxy_section", .kind = K::text,
     .field = &C::download_lists_via_proxy_section},
    {.section = "settings", .option = "auto_fallback_two_stage", .kind = K::flag_not_zero,
     .field = &C::auto_fallback_two_stage, .def = 1},
    // "section" is taken, anything else means "url", without a warning.
    {.section = "settings", .option = "auto_fallback_source", .kind = K::choice, .field = &C::auto_fallback_source,
     .def_text = "url", .choices = kFallbackSources},
    {.section = "settings", .option = "auto_fallback_section", .kind = K::text, .field = &C::auto_fallback_section},
    {.section = "settings", .option = "whitelist_proxy", .kind = K::text_nonempty, .size = 4096,
     .field = &C::whitelist_proxy},
};
const row kWhitelistDns[] = {
    {.section = "settings", .option = "whitelist_bootstrap_dns_type", .kind = K::choice,
     .field = &C::whitelist_bootstrap_dns_type, .def_text = "udp", .choices = kDnsTypes,
     .log = "Invalid settings.whitelist_bootstrap_dns_type '%s', using udp"},
    {.section = "settings", .option = "whitelist_bootstrap_dns_via_whitelist", .kind = K::flag,
     .field = &C::whitelist_bootstrap_dns_via_whitelist},
};
const row kWhitelistHeaders[] = {
    {.section = "settings", .option = "whitelist_subscription_user_agent", .kind = K::text_nonempty,
     .field = &C::whitelist_subscription_user_agent},
    {.section = "settings", .option = "whitelist_subscription_device_model", .kind = K::text_nonempty,
     .field = &C::whitelist_subscription_device_model},
    {.section = "settings", .option = "whitelist_subscription_device_os", .kind = K::text_nonempty,
     .field = &C::whitelist_subscription_device_os},
    {.section = "settings", .option = "whitelist_subscription_os_version", .kind = K::text_nonempty,
     .field = &C::whitelist_subscription_os_version},
    {.section = "settings", .option = "whitelist_subscription_app_version", .kind = K::text_nonempty,
     .field = &C::whitelist_subscription_app_version},
    {.section = "settings", .option = "whitelist_subscription_hwid", .kind = K::text_nonempty,
     .field = &C::whitelist_subscription_hwid},
};
const row kSettingsTail[] = {
    {.section = "settings", .option = "lists_failure_mode", .kind = K::text_nonempty, .field = &C::lists_failure_mode},
};
const row kSettingsInterval[] = {
    {.section = "settings", .option = "update_interval", .kind = K::text, .field = &C::update_interval,
     .def_text = "1d"},
};
const row kTimeouts[] = {
    {.section = "engine", .option = "enable_policy_routing", .kind = K::flag_not_zero,
     .field = &C::enable_policy_routing, .def = 1},
    {.section = "engine", .option = "xray_startup_timeout", .kind = K::timeout_ms, .field = &C::xray_startup_timeout,
     .def = 10, .min = 1, .max = 120, .min_ms = 1000, .max_ms = 120000},
    {.section = "engine", .option = "trusttunnel_startup_timeout", .kind = K::timeout_ms,
     .field = &C::trusttunnel_startup_timeout, .def = 8, .min = 1, .max = 120, .min_ms = 1000, .max_ms = 120000},
    {.section = "engine", .option = "openflux_startup_timeout", .kind = K::timeout_ms,
     .field = &C::openflux_startup_timeout, .def = 8, .min = 1, .max = 120, .min_ms = 1000, .max_ms = 120000},
    {.section = "engine", .option = "version_check_timeout", .kind = K::int_logged, .field = &C::version_check_timeout,
     .def = 31, .min = 3, .max = 60},
    {.section = "engine", .option = "startup_direct_probe_timeout", .kind = K::int_logged,
     .field = &C::startup_direct_probe_timeout, .def = 3, .min = 3, .max = 6},
    {.section = "engine", .option = "foreign_singbox_stop_timeout", .kind = K::timeout_ms,
     .field = &C::foreign_singbox_stop_timeout, .def = 5, .min = 5, .max = 10, .min_ms = 5000, .max_ms = 10000},
    {.section = "engine", .option = "bootstrap_port_free_timeout", .kind = K::timeout_ms,
     .field = &C::bootstrap_port_free_timeout, .def = 6, .min = 1, .max = 10, .min_ms = 500, .max_ms = 10000},
    {.section = "engine", .option = "singbox_sighup_wait_timeout", .kind = K::timeout_ms,
     .field = &C::singbox_sighup_wait_timeout, .def = 16, .min = 1, .max = 30, .min_ms = 1000, .max_ms = 30000},
    {.section = "engine", .option = "bootstrap_readiness_timeout", .kind = K::int_logged,
     .field = &C::bootstrap_readiness_timeout, .def = 30, .min = 10, .max = 60},
};
const row kHelpers[] = {
    {.section = "engine", .option = "xray_path", .kind = K::shell_path, .field = &C::xray_path,
     .def_text = "/usr/bin/xray", .log = "Invalid xray_path '%s', using default"},
    {.section = "engine", .option = "xray_logging", .kind = K::flag, .field = &C::xray_logging},
    {.section = "engine", .option = "trusttunnel_path", .kind = K::shell_path, .field = &C::trusttunnel_path,
     .def_text = "/usr/bin/trusttunnel_client", .log = "Invalid trusttunnel_path '%s', using default"},
    {.section = "engine", .option = "trusttunnel_logging", .kind = K::flag, .field = &C::trusttunnel_logging},
    {.section = "engine", .option = "openflux_path", .kind = K::shell_path, .field = &C::openflux_path,
     .def_text = "/usr/bin/universal-bypass-tool", .log = "Invalid openflux_path '%s', using default"},
    {.section = "engine", .option = "openflux_logging", .kind = K::flag, .field = &C::openflux_logging},
    {.section = "engine", .option = "naive_path", .kind = K::shell_path, .field = &C::naive_path,
     .def_text = "/usr/bin/naive", .log = "Invalid naive_path '%s', using default"},
    {.section = "engine", .option = "naive_logging", .kind = K::flag, .field = &C::naive_logging},
    {.section = "engine", .option = "naive_startup_timeout", .kind = K::timeout_ms, .field = &C::naive_startup_timeout,
     .def = 8, .min = 1, .max = 30, .min_ms = 1000, .max_ms = 30000},
    {.section = "engine", .option = "fptn_logging", .kind = K::flag, .field = &C::fptn_logging},
    {.section = "engine", .option = "ipv6_enabled", .kind = K::flag, .field = &C::ipv6_enabled},
    {.section = "engine", .option = "always_ipv6_resolve", .kind = K::flag, .field = &C::always_ipv6_resolve},
};
const row kOutput[] = {
    {.section = "engine", .option = "enable_output_network_interface", .kind = K::flag_not_zero,
     .field = &C::enable_output_network_interface, .def = 1},
};
const row kRouterTraffic[] = {
    {.section = "engine", .option = "proxy_router_traffic", .kind = K::flag, .field = &C::proxy_router_traffic},
    {.section = "engine", .option = "disable_output_conntrack_rules", .kind = K::flag,
     .field = &C::disable_output_conntrack_rules},
};
const row kCustomDir[] = {
    // sing-box reads every fragment of this directory: only a directory of
    // the product's own.
    {.section = "engine", .option = "custom_config_dir", .kind = K::product_path, .field = &C::custom_config_dir,
     .def_text = "/etc/kestrelix/sing-box.d", .log = "Invalid custom_config_dir '%s', using default"},
};
const row kSubscriptions[] = {
    {.section = "engine", .option = "subscription_timeout", .kind = K::timeout_ms, .field = &C::subscription_timeout,
     .def = 30, .min = 5, .max = 120, .min_ms = 5000, .max_ms = 120000},
    {.section = "engine", .option = "subscription_max_proxies", .kind = K::int_silent,
     .field = &C::subscription_max_proxies, .def = 100, .min = 10, .max = 500},
    {.section = "engine", .option = "subscription_user_agent", .kind = K::text_nonempty,
     .field = &C::subscription_user_agent},
    {.section = "engine", .option = "subscription_device_model", .kind = K::text_nonempty,
     .field = &C::subscription_device_model},
    {.section = "engine", .option = "subscription_device_os", .kind = K::text_nonempty,
     .field = &C::subscription_device_os},
    {.section = "engine", .option = "subscription_os_version", .kind = K::text_nonempty,
     .field = &C::subscription_os_version},
    {.section = "engine", .option = "subscription_app_version", .kind = K::text_nonempty,
     .field = &C::subscription_app_version},
    {.section = "engine", .option = "subscription_hwid", .kind = K::text_nonempty, .field = &C::subscription_hwid},
};

template <size_t N>
void read_rows(config_record *config, const row (&rows)[N]) {
  option_table_read<C>(*config, std::span<const row>(rows, N), nullptr, kModule);
}

std::string opera_init_script() { return env_path("/etc/init.d/opera-proxy"); }

bool engine_flag(const char *option) {
  std::string value;
  return config_option_get("engine", option, value) && value == "1";
}

void set_invalid_marker(const char *text) { runtime_state_set_marker(RUNTIME_MARKER_CONFIG_INVALID, text); }

std::vector<std::string> list_tokens(const char *section, const char *option, size_t buffer,
                                     const char *separators = " \t\n") {
  std::string text;
  if (!config_list_get(section, option, text, buffer - 1)) return {};
  return config_split(text, separators);
}

// ---- DNS -----------------------------------------------------------------

// Steps 4 and 5: the main server. false fails the load.
bool load_dns_server(config_record *config) {
  const char *type = config->dns.dns_type ? config->dns.dns_type->c_str() : nullptr;
  std::string value;
  if (!config_option_get("engine", "dns_server", value) || value.empty()) {
    config->dns.dns_server = std::string(dns_default_server(type));
  } else {
    if (value.size() > 255) value.resize(255);
    if (dns_type_is_plain(type) && !dns_parse_ipv4_server(value.c_str(), nullptr, 0, nullptr)) {
      logger_log(LOG_LEVEL_ERR, kModule,
                 "Invalid dns_server '%s' for dns_type=%s (plain DNS requires IPv4 or IPv4:port)",
                 config_log_text(value).c_str(), type);
      set_invalid_marker("invalid_plain_dns_server");
      return false;
    }
    if (config_is_valid_host_or_ip(value.c_str())) {
      config->dns.dns_server = value;
    } else {
      const char *def = dns_default_server(type);
      logger_log(LOG_LEVEL_WARN, kModule, "Invalid dns_server '%s', using default '%s' for dns_type=%s",
                 config_log_text(value).c_str(), def, type ? type : "?");
      config->dns.dns_server = std::string(def);
    }
  }
  config_canonicalize_dns_server(type, config->dns.dns_server);
  return true;
}

void load_bootstrap_dns_server(config_record *config) {
  bool encrypted = dns_type_is_encrypted(config->dns.dns_type ? config->dns.dns_type->c_str() : nullptr);
  std::string value;
  if (config_option_get("engine", "bootstrap_dns_server", value) && !value.empty()) {
    if (value.size() > 255) value.resize(255);
    if (dns_parse_ipv4_server(value.c_str(), nullptr, 0, nullptr)) {
      config->dns.bootstrap_dns_server = value;
      return;
    }
    if (encrypted)
      logger_log(LOG_LEVEL_WARN, kModule,
                 "Invalid bootstrap_dns_server '%s' (expected IPv4 or IPv4:port), using default", value.c_str());
  }
  if (encrypted) config->dns.bootstrap_dns_server = std::string(DNS_DEFAULT_BOOTSTRAP_SERVER);
}

void load_dns_outbounds(config_record *config, bool main_via, bool bootstrap_via) {
  std::string value;
  if (main_via && config_option_get("engine", "dns_main_outbound", value) && !value.empty()) {
    config->dns_main_outbound = value.substr(0, 255);
    logger_log(LOG_LEVEL_DEBUG, kModule, "dns-main outbound: %s", config->dns_main_outbound->c_str());
  }
  if (bootstrap_via && config_option_get("engine", "dns_bootstrap_outbound", value) && !value.empty()) {
    config->dns_bootstrap_outbound = value.substr(0, 255);
    logger_log(LOG_LEVEL_INFO, kModule, "bootstrap-dns outbound: %s", config->dns_bootstrap_outbound->c_str());
  }
}

// ---- engine options ------------------------------------------------------

std::string sanitize_community_name(const std::string &token) {
  std::string out;
  for (char c : token) {
    if (out.size() >= 127) break;
    if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      out += c;
    else
      out += '_';
  }
  return out;
}

// Each name once, however often it is listed; each device once, in the
// order its first name came.
void load_source_interfaces(config_record *config, netifd_devices &netifd) {
  config_list &interfaces = config->source_network_interfaces;
  interfaces.clear();
  unique_texts names, devices;
  for (const auto &token : list_tokens("engine", "source_network_interfaces", 256)) {
    if (names.contains(token) || names.add(token) == unique_texts::NOT_FOUND) continue;
    config_text device = config_resolve_interface_device("source_network_interfaces", token.c_str(), netifd);
    if (!device || devices.contains(*device) || devices.add(*device) == unique_texts::NOT_FOUND) continue;
    interfaces.push_back(*device);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Added source interface: %s", device->c_str());
  }
  if (interfaces.empty()) {
    interfaces.emplace_back("br-lan");
    logger_log(LOG_LEVEL_DEBUG, kModule, "No source interfaces configured, using default: %s", "br-lan");
  }
}

// Drops the addresses remembered for interfaces no longer monitored.
void prune_monitored_interface_state(const config_record *config) {
  std::vector<std::string> keep;
  if (config->enable_bad_interface_monitoring) {
    keep = config->bad_interface_monitored_interfaces;
    logger_log(LOG_LEVEL_INFO, kModule, "Monitored Interfaces check enabled: %d interfaces",
               static_cast<int>(keep.size()));
  }
  for (const auto &name : keep) {
    if (name.empty() || name.size() > 255) {
      logger_log(LOG_LEVEL_WARN, kModule, "Failed to prune stale monitored interface IP state");
      return;
    }
  }
  runtime_state_txn txn;
  if (!txn.ok()) {
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to prune stale monitored interface IP state");
    return;
  }
  json_object *interfaces = runtime_state_interfaces(false);
  json_object *ips = nullptr;
  if (!interfaces || !json_object_object_get_ex(interfaces, "ips", &ips) || !json_object_is_type(ips, json_type_object))
    return;
  std::vector<std::string> drop;
  int kept = 0;
  json_object_object_foreach(ips, key, value) {
    (void)value;
    bool wanted = false;
    for (const auto &k : keep) wanted = wanted || k == key;
    if (wanted)
      ++kept;
    else
      drop.emplace_back(key);
  }
  if (drop.empty()) return;
  if (kept == 0) {
    json_object_object_del(interfaces, "ips");
  } else {
    for (const auto &key : drop) json_object_object_del(ips, key.c_str());
  }
  if (json_object_object_length(interfaces) == 0) json_object_object_del(runtime_state_doc(), "interfaces");
  if (txn.save() != 0) logger_log(LOG_LEVEL_WARN, kModule, "Failed to prune stale monitored interface IP state");
}

// Step 14.
void load_engine_options(config_record *config, netifd_devices &netifd) {
  read_rows(config, kFragmentsAndFlags);

  config->global_excluded_src_ips.clear();
  for (const auto &ip : list_tokens("engine", "global_excluded_src_ips", 1024)) {
    config->global_excluded_src_ips.push_back(ip);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Added global excluded source IP: %s", ip.c_str());
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Loaded %d global excluded source IPs",
             static_cast<int>(config->global_excluded_src_ips.size()));
  read_rows(config, kExcludeMode);
  config_load_global_excludes(config);

  config->excluded_lists = list_tokens("engine", "excluded_lists", kListLimit + 1);
  config->excluded_geoip.clear();
  for (auto token : list_tokens("engine", "excluded_geoip", kListLimit + 1)) {
    if (token.size() > 7) continue;
    for (char &c : token)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    config->excluded_geoip.push_back(token);
  }
  config->excluded_community_lists.clear();
  for (const auto &token : list_tokens("engine", "excluded_community_lists", kListLimit + 1))
    config->excluded_community_lists.push_back(sanitize_community_name(token));
  int domains = static_cast<int>(config->configured_excluded_domains.size());
  int ips = static_cast<int>(config->configured_excluded_ips.size());
  if (domains > 0 || ips > 0)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Global excludes: %d domains, %d IPs", domains, ips);

  load_source_interfaces(config, netifd);

  read_rows(config, kMonitoring);
  config->bad_interface_monitored_interfaces.clear();
  for (const auto &name : list_tokens("settings", "bad_interface_monitored_interfaces", 512)) {
    if (name == "awg10") {
      logger_log(LOG_LEVEL_DEBUG, kModule,
                 "Skipping %s in generic monitored interfaces; dedicated WARP health handles it", name.c_str());
      continue;
    }
    config->bad_interface_monitored_interfaces.push_back(name);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Added Monitored Interface: %s", name.c_str());
  }
  prune_monitored_interface_state(config);
}

void load_desync(config_record *config) {
  std::string value;
  config->desync_mark = std::string("0x40000000");
  if (config_option_get("engine", "desync_mark", value) && !value.empty()) {
    if (value.size() > 255) value.resize(255);
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(value.c_str(), &end, 0);
    if (end != value.c_str() && *end == '\0' && errno != ERANGE && v >= 0)
      config->desync_mark = value;
    else
      logger_log(LOG_LEVEL_WARN, kModule, "Invalid desync_mark '%s', using default", value.c_str());
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Desync mark: %s", config->desync_mark->c_str());
  read_rows(config, kDesync);
}

// ---- settings --------------------------------------------------------------

config_text list_or_option(const char *section, const char *option) {
  std::string text;
  config_list_get(section, option, text, 4095);
  if (!text.empty()) return text;
  if (config_option_get(section, option, text) && !text.empty()) return text.substr(0, 4095);
  return std::nullopt;
}

void load_settings_options(config_record *config) {
  read_rows(config, kSettingsHead);
  std::string value;
  if (config_option_get("settings", "whitelist_bootstrap_dns_server", value) && !value.empty()) {
    if (value.size() > 255) value.resize(255);
    if (dns_parse_ipv4_server(value.c_str(), nullptr, 0, nullptr))
      config->whitelist_bootstrap_dns_server = value;
    else
      logger_log(LOG_LEVEL_WARN, kModule,
                 "Invalid settings.whitelist_bootstrap_dns_server '%s' (expected IPv4 or IPv4:port), using default",
                 value.c_str());
  }
  read_rows(config, kWhitelistDns);
  config->whitelist_subscription_include_tags = list_or_option("settings", "whitelist_subscription_include_tags");
  config->whitelist_subscription_exclude_tags = list_or_option("settings", "whitelist_subscription_exclude_tags");
  read_rows(config, kWhitelistHeaders);

  int probe_max = 100;
  if (config_option_get("settings", "whitelist_probe_max", value) && !value.empty()) {
    errno = 0;
    char *end = nullptr;
    long v = strtol(value.c_str(), &end, 10);
    if (end != value.c_str() && *end == '\0') probe_max = v <= 0 ? 1 : (v > 300 || errno == ERANGE ? 300 : static_cast<int>(v));
  }
  config->whitelist_probe_max = static_cast<uint32_t>(probe_max);
  read_rows(config, kSettingsTail);
  for (const auto &token : list_tokens("settings", "download_cidr", 64)) {
    if (token == "ipv4") config->download_cidr_ipv4 = true;
    if (token == "ipv6") config->download_cidr_ipv6 = true;
  }
  read_rows(config, kSettingsInterval);

  std::string opera = opera_init_script();
  if (!text_set(config->whitelist_proxy) && !config->download_lists_via_proxy && config->auto_fallback_two_stage &&
      !text_is(config->auto_fallback_source, "section") && access(opera.c_str(), X_OK) == 0) {
    struct stat st {};
    if (stat(opera.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      config->whitelist_proxy = std::string(kOperaProxyUrl);
      config->whitelist_proxy_is_opera = true;
      logger_log(LOG_LEVEL_DEBUG, kModule, "Empty whitelist source resolved to installed Opera Proxy");
    }
  }
  // A source no carrier can be built from is refused here, once, instead of
  // failing the bootstrap step of every apply.
  if (text_set(config->whitelist_proxy) && !config->whitelist_proxy_is_opera &&
      whitelist_source_kind(*config->whitelist_proxy) == WHITELIST_SOURCE_UNSUPPORTED) {
    logger_log(LOG_LEVEL_ERR, kModule, "Unsupported settings.whitelist_proxy scheme %s; whitelist bootstrap disabled",
               whitelist_source_scheme(*config->whitelist_proxy).c_str());
    config->whitelist_proxy.reset();
  }
}

// ---- step 17 and after -------------------------------------------------

void load_helpers_and_interfaces(config_record *config, netifd_devices &netifd) {
  read_rows(config, kTimeouts);
  read_rows(config, kHelpers);
  if (config->dont_touch_dhcp)
    logger_log(LOG_LEVEL_DEBUG, kModule, "DNS runtime configuration disabled (dont_touch_dhcp=1)");
  read_rows(config, kOutput);
  if (config->enable_output_network_interface) {
    std::string value;
    if (config_option_get("engine", "output_network_interface", value))
      config->output_network_interface =
          config_resolve_interface_device("output_network_interface", value.substr(0, 255).c_str(), netifd);
  }
  read_rows(config, kRouterTraffic);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Proxy router traffic: %s", config->proxy_router_traffic ? "enabled" : "disabled");
}

void load_custom_inbound_tags(config_record *config) {
  config_list tags;
  for (const auto &tag : list_tokens("engine", "custom_inbound_tags", 1024)) {
    tags.push_back(tag);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Custom inbound tag (UCI): %s", tag.c_str());
  }
  const std::string dir = config->custom_config_dir ? *config->custom_config_dir : "";
  auto take_file = [](const char *file) {
    if (strncmp(file, "not-add", 7) != 0) return true;
    logger_log(LOG_LEVEL_DEBUG, kModule, "Custom config skip auto-detect: %s (not-add prefix)", file);
    return false;
  };
  custom_inbounds_visit(dir, kCustomFileMax, take_file, [&](const char *file, const char *tag, json_object *) {
    if (config_list_has(tags, tag)) return;
    tags.emplace_back(tag);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Custom inbound tag (auto): %s from %s", tag, file);
  });
  config->custom_inbound_tags = std::move(tags);
}

void load_testing_url(config_record *config) {
  std::string value;
  config->testing_url = std::string(CONFIG_DEFAULT_TESTING_URL);
  if (!config_option_get("engine", "testing_url", value) || value.empty()) return;
  if (value.size() > 255) value.resize(255);
  if (!is_valid_http_url(value.c_str())) {
    logger_log(LOG_LEVEL_WARN, kModule, "Invalid testing_url '%s', using default", config_log_text(value).c_str());
    return;
  }
  config->testing_url = value;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Testing URL: %s", config_log_text(value).c_str());
}

// ---- sections ------------------------------------------------------------

struct section_collector {
  config_record *config = nullptr;
  bool error = false;
};

void remember_skipped(config_record *config, const char *name) {
  if (!name || !*name) return;
  if (!alloc_grow_for(&config->invalid_sections_skipped, 1)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to allocate invalid_sections_skipped array");
    return;
  }
  config->invalid_sections_skipped.emplace_back(name);
}

int config_collect_section(const char *name, void *user) {
  auto *collector = static_cast<section_collector *>(user);
  config_record *config = collector->config;
  section_record_ptr section = section_parse_from_uci(name);
  if (!section) {
    remember_skipped(config, name);
    logger_log(LOG_LEVEL_WARN, kModule, "Section %s skipped due to UCI parse/validation failure",
               name ? name : "(null)");
    return 0;
  }
  if (!section->enabled) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s skipped (enabled=%d)", name, 0);
    return 0;
  }
  const char *dns_type = section->dns.dns_type ? section->dns.dns_type->c_str() : nullptr;
  const char *dns_server = section->dns.dns_server ? section->dns.dns_server->c_str() : nullptr;
  if (!config_check_dns_server_for_type(name, dns_type, dns_server)) {
    set_invalid_marker("invalid_plain_dns_server");
    collector->error = true;
    return 1;
  }
  if (section->failover_enabled) {
    char message[FAILOVER_MESSAGE_SIZE] = "";
    if (!section_validate_failover(section.get(), message, sizeof message)) {
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s: invalid failover config: %s",
                 section->uci_name.empty() ? "(unknown)" : section->uci_name.c_str(),
                 message[0] ? message : "validation failed");
      set_invalid_marker("invalid_failover_config");
      collector->error = true;
      return 1;
    }
  }
  if (config->sections.size() >= static_cast<size_t>(INT_MAX / 2)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Section capacity overflow");
    collector->error = true;
    return 1;
  }
  if (!alloc_grow_for(&config->sections, 1)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to expand sections array");
    collector->error = true;
    return 1;
  }
  int type = static_cast<int>(section->connection_type);
  config->sections.push_back(std::move(section));
  logger_log(LOG_LEVEL_DEBUG, kModule, "Loaded section: %s (type=%d)", name, type);
  return 0;
}

// Steps 20 to 23. false fails the load.
bool load_sections(config_record *config) {
  config->sections.reserve(10);
  section_collector collector{config, false};
  // -1: the names of the sections could not be held (a missing package, -2,
  // has none).
  if (kx_uci_foreach_section("kestrelix", "section", config_collect_section, &collector) == -1) {
    logger_log(LOG_LEVEL_ERR, kModule, "Memory allocation failed");
    return false;
  }
  if (collector.error) return false;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Loaded %d enabled sections from UCI", config->section_count());
  sections_resolve_catch_all(config);

  if (config->sections.size() > 1) {
    int duplicates = config_count_duplicate_targets(config);
    if (duplicates > 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Found %d duplicate target(s) between sections, aborting", duplicates);
      std::string marker;
      safe_snprintf(marker, 32, "duplicate=%d", duplicates);
      set_invalid_marker(marker.c_str());
      return false;
    }
  }
  runtime_state_clear_marker(RUNTIME_MARKER_CONFIG_INVALID);
  if (const section_record *by = config_ipv6_enabling_section(config))
    logger_log(LOG_LEVEL_INFO, kModule, "IPv6 runtime enabled by section %s", by->uci_name.c_str());

  config_check_section_reference(config, config->dns_main_outbound, "engine.dns_main_outbound", false);
  config_check_section_reference(config, config->dns_bootstrap_outbound, "engine.dns_bootstrap_outbound", false);
  config_check_section_reference(config, config->download_lists_via_proxy_section,
                                 "settings.download_lists_via_proxy_section", true);
  config_check_section_reference(config, config->auto_fallback_section, "settings.auto_fallback_section", true);
  return true;
}

// A package file the store cannot parse or hold fails the load: taken as
// empty, it would apply defaults without a section and tear the runtime
// down. A missing package is an empty configuration. The engine and
// settings options are read with no section to skip: one the package could
// not hold fails the load too.
bool package_readable() {
  uci_context *ctx = kx_uci_get_context();
  if (!ctx) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to load UCI package kestrelix: no UCI context");
    return false;
  }
  uci_package *pkg = nullptr;
  uci_status st = uci_load(*ctx, "kestrelix", &pkg);
  if (st == UCI_ERR_NOTFOUND) return true;
  if (st == UCI_ERR_MEM) {
    logger_log(LOG_LEVEL_ERR, kModule, "Memory allocation failed");
    return false;
  }
  if (st != UCI_OK) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to load UCI package kestrelix: %s", uci_error_text(*ctx).c_str());
    return false;
  }
  return config_section_held("engine", kModule) && config_section_held("settings", kModule);
}

config_record_ptr load() {
  runtime_state_clear_marker(RUNTIME_MARKER_CONFIG_INVALID);
  if (!package_readable()) return nullptr;
  config_record_ptr config(new (std::nothrow) config_record());
  if (!config) {
    logger_log(LOG_LEVEL_ERR, kModule, "Memory allocation failed");
    return nullptr;
  }
  config_record *c = config.get();
  c->singbox_at_least_1_14 = sing_box_version_is_1_14();
  c->singbox_tls_spoof = c->singbox_at_least_1_14 && sing_box_accepts_tls_spoof();
  bool main_via = engine_flag("dns_main_via_outbound");
  bool bootstrap_via = engine_flag("dns_bootstrap_via_outbound");
  read_rows(c, kDnsHead);
  if (!load_dns_server(c)) return nullptr;
  read_rows(c, kDnsFallback);
  load_bootstrap_dns_server(c);
  if (config_dns_effective_fn effective = g_dns_sources.effective.load()) {
    config_dns_effective pairs;
    if (effective(&pairs)) config_apply_dns_override(c, pairs);
  }
  read_rows(c, kDnsTtl);
  load_dns_outbounds(c, main_via, bootstrap_via);
  read_rows(c, kDnsDirect);
  if (c->use_kestrelix_dns_directly && c->dont_touch_dhcp) {
    logger_log(LOG_LEVEL_WARN, kModule, "use_kestrelix_dns_directly=1 overrides dont_touch_dhcp=1");
    c->dont_touch_dhcp = false;
  }
  if (!config_check_dns_server_for_type("engine DNS config", c->dns.dns_type ? c->dns.dns_type->c_str() : nullptr,
                                        c->dns.dns_server ? c->dns.dns_server->c_str() : nullptr)) {
    set_invalid_marker("invalid_plain_dns_server");
    return nullptr;
  }
  read_rows(c, kClash);
  config_load_singbox_runtime_options(c);
  read_rows(c, kNatAndMarks);
  netifd_devices netifd;  // the bus is asked once for every interface name
  load_engine_options(c, netifd);
  load_desync(c);
  load_settings_options(c);
  load_helpers_and_interfaces(c, netifd);
  read_rows(c, kCustomDir);
  load_custom_inbound_tags(c);
  read_rows(c, kSubscriptions);
  load_testing_url(c);
  if (!load_sections(c)) return nullptr;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Loaded config from UCI: sections=%d", c->section_count());
  return config;
}

}  // namespace

config_record_ptr config_load_from_uci() {
  logger_trace_enter(kModule, __func__);
  config_record_ptr config = load();
  if (config) logger_trace_exit(kModule, __func__, 0);
  return config;
}

void config_load_singbox_runtime_options(config_record *config) {
  if (!config) return;
  config->tproxy_port = CONFIG_TPROXY_PORT;
  read_rows(config, kSingboxRuntime);
}

std::string config_get_engine_path(const char *option, const char *def) {
  std::string value;
  if (option && config_option_get("engine", option, value) && !value.empty()) {
    if (value.size() > 4095) value.resize(4095);
    return value;
  }
  return def ? def : "";
}

int config_check_dns_server_for_type(const char *label, const char *type, const char *server) {
  if (!dns_type_is_plain(type) || !server || !*server) return 1;
  if (dns_parse_ipv4_server(server, nullptr, 0, nullptr)) return 1;
  logger_log(LOG_LEVEL_ERR, kModule, "Invalid %s: dns_type=%s requires IPv4 or IPv4:port dns_server, got '%s'",
             label && *label ? label : "DNS config", type, config_log_text(server).c_str());
  return 0;
}

void config_canonicalize_dns_server(const char *type, config_text &server) {
  config_dns_canonical_fn canonical = g_dns_sources.canonical.load();
  if (!canonical || !dns_type_is_encrypted(type) || !server || server->empty()) return;
  char out[256];
  if (canonical(type, server->c_str(), out) == 1 && out[0]) server = std::string(out);
}

void config_install_dns_sources(config_dns_effective_fn effective, config_dns_canonical_fn canonical) {
  g_dns_sources.effective.store(effective);
  g_dns_sources.canonical.store(canonical);
}

config_text config_resolve_interface_device(const char *option, const char *value, netifd_devices &netifd) {
  if (!value || !*value) return std::nullopt;
  if (!is_valid_interface_name(value)) {
    logger_log(LOG_LEVEL_WARN, kModule, "Invalid %s '%s', ignoring", option ? option : "interface", value);
    return std::nullopt;
  }
  if (const std::string *device = netifd.find(value)) {
    if (*device != value)
      logger_log(LOG_LEVEL_DEBUG, kModule, "Resolved %s %s -> %s via ubus", option, value, device->c_str());
    return *device;
  }
  bool uci_name = true;
  for (const char *p = value; *p; ++p) {
    char c = *p;
    uci_name = uci_name && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '@' || c == '[' || c == ']');
  }
  if (uci_name) {
    for (const char *field : {"device", "ifname"}) {
      std::string device;
      if (kx_uci_get("network", value, field, device) == 0 && is_valid_interface_name(device.c_str())) {
        if (device != value)
          logger_log(LOG_LEVEL_DEBUG, kModule, "Resolved %s %s -> %s via UCI %s", option, value, device.c_str(), field);
        return device;
      }
    }
  }
  return std::string(value);
}

void config_apply_dns_override(config_record *config, const config_dns_effective &effective) {
  if (!config || (!effective.main_replaced && !effective.bootstrap_replaced)) return;
  config->dns_override_active = true;
  config->dns_override_main = effective.main_replaced;
  config->dns_override_bootstrap = effective.bootstrap_replaced;
  config->configured_dns_type = config->dns.dns_type;
  config->configured_dns_server = config->dns.dns_server;
  config->configured_bootstrap_dns_type = config->dns.bootstrap_dns_type;
  config->configured_bootstrap_dns_server =
      config->dns.bootstrap_dns_server ? config->dns.bootstrap_dns_server : std::string(DNS_DEFAULT_BOOTSTRAP_SERVER);
  if (effective.main_replaced) {
    config->dns.dns_type = effective.main_type;
    config->dns.dns_server = effective.main_server;
    config_canonicalize_dns_server(config->dns.dns_type->c_str(), config->dns.dns_server);
  }
  if (effective.bootstrap_replaced) {
    config->dns.bootstrap_dns_type = effective.bootstrap_type;
    config->dns.bootstrap_dns_server = effective.bootstrap_server;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Applied temporary DNS Recovery runtime override: main=%s bootstrap=%s",
             effective.main_replaced ? "yes" : "no", effective.bootstrap_replaced ? "yes" : "no");
}
