// Proxy-source and URL-test options of a routing section (see
// section_proxy_options.h).
#include "config/section_proxy_options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "config/config_record.h"
#include "config/option_table.h"
#include "config/section_option_read.h"
#include "config/section_utils.h"
#include "core/logger.h"
#include "core/redact.h"
#include "core/validators.h"

namespace {

constexpr const char *kModule = "section_parser";
using R = section_record;
using row = option_row<R>;
using K = option_kind;
using TT = trusttunnel_options;
using OF = openflux_options;
using FP = fptn_options;
using MI = mieru_options;
using SN = snell_options;
using SU = sudoku_options;
using NA = naive_options;

constexpr size_t k64K = 65536;

// The common URL-test options (the fallback mode and the URL are read apart).
const row kUrltestCommon[] = {
    {.section = nullptr, .option = "urltest_check_interval", .kind = K::text, .field = &R::urltest_check_interval,
     .def_text = "3m"},
    {.section = nullptr, .option = "urltest_tolerance", .kind = K::int_strict, .field = &R::urltest_tolerance,
     .def = 50, .min = 50},
};
const row kUrltestTail[] = {
    {.section = nullptr, .option = "only_selector", .kind = K::flag, .field = &R::only_selector},
    {.section = nullptr, .option = "fallback_probe_timeout", .kind = K::int_lenient,
     .field = &R::fallback_probe_timeout, .def = 3, .min = 1, .max = 60},
    {.section = nullptr, .option = "interrupt_exist_connections", .kind = K::flag,
     .field = &R::interrupt_exist_connections},
};

const option_row<TT> kTrustTunnel[] = {
    {.section = nullptr, .option = "tt_hostname", .kind = K::text, .field = &TT::tt_hostname},
    {.section = nullptr, .option = "tt_custom_sni", .kind = K::text, .field = &TT::tt_custom_sni},
    {.section = nullptr, .option = "tt_username", .kind = K::text, .field = &TT::tt_username},
    {.section = nullptr, .option = "tt_password", .kind = K::text, .field = &TT::tt_password},
    {.section = nullptr, .option = "tt_certificate", .kind = K::text, .field = &TT::tt_certificate},
};
const option_row<TT> kTrustTunnelTail[] = {
    {.section = nullptr, .option = "tt_has_ipv6", .kind = K::flag, .field = &TT::tt_has_ipv6, .def = 1},
    {.section = nullptr, .option = "tt_skip_verification", .kind = K::flag, .field = &TT::tt_skip_verification},
    {.section = nullptr, .option = "tt_protocol", .kind = K::text, .field = &TT::tt_protocol},
    {.section = nullptr, .option = "tt_tls_profile", .kind = K::text, .field = &TT::tt_tls_profile},
    {.section = nullptr, .option = "tt_anti_dpi", .kind = K::flag, .field = &TT::tt_anti_dpi},
    {.section = nullptr, .option = "tt_client_random", .kind = K::text, .field = &TT::tt_client_random},
};

const option_row<OF> kOpenFlux[] = {
    {.section = nullptr, .option = "openflux_selfhost", .kind = K::flag, .field = &OF::openflux_selfhost},
    {.section = nullptr, .option = "openflux_deeplink", .kind = K::text_nonempty, .size = k64K,
     .field = &OF::openflux_deeplink},
    {.section = nullptr, .option = "openflux_transport_override", .kind = K::text_nonempty,
     .field = &OF::openflux_transport_override},
    {.section = nullptr, .option = "openflux_transport", .kind = K::text, .field = &OF::openflux_transport},
    {.section = nullptr, .option = "openflux_url", .kind = K::text, .size = 4096, .field = &OF::openflux_url},
};
const option_row<OF> kOpenFluxTail[] = {
    {.section = nullptr, .option = "openflux_max_token", .kind = K::text, .size = 4096,
     .field = &OF::openflux_max_token},
};

const option_row<MI> kMieru[] = {
    {.section = nullptr, .option = "mieru_server", .kind = K::text, .field = &MI::mieru_server},
    {.section = nullptr, .option = "mieru_server_ports", .kind = K::text, .field = &MI::mieru_server_ports},
    {.section = nullptr, .option = "mieru_transport", .kind = K::text, .field = &MI::mieru_transport},
    {.section = nullptr, .option = "mieru_username", .kind = K::text, .field = &MI::mieru_username},
    {.section = nullptr, .option = "mieru_password", .kind = K::text, .field = &MI::mieru_password},
    {.section = nullptr, .option = "mieru_multiplexing", .kind = K::text, .field = &MI::mieru_multiplexing},
    {.section = nullptr, .option = "mieru_server_port", .kind = K::int_strict, .field = &MI::mieru_server_port},
    {.section = nullptr, .option = "mieru_traffic_pattern", .kind = K::text, .size = k64K,
     .field = &MI::mieru_traffic_pattern},
};

const option_row<SN> kSnell[] = {
    {.section = nullptr, .option = "snell_server", .kind = K::text, .field = &SN::snell_server},
    {.section = nullptr, .option = "snell_psk", .kind = K::text, .field = &SN::snell_psk},
    {.section = nullptr, .option = "snell_obfs_mode", .kind = K::text, .field = &SN::snell_obfs_mode},
    {.section = nullptr, .option = "snell_obfs_host", .kind = K::text, .field = &SN::snell_obfs_host},
    {.section = nullptr, .option = "snell_server_port", .kind = K::int_strict, .field = &SN::snell_server_port},
    // Missing: version 1; present but no number: 0.
    {.section = nullptr, .option = "snell_version", .kind = K::int_strict, .field = &SN::snell_version, .def = 1},
    {.section = nullptr, .option = "snell_udp", .kind = K::flag, .field = &SN::snell_udp},
    {.section = nullptr, .option = "snell_reuse", .kind = K::flag, .field = &SN::snell_reuse},
};

const option_row<SU> kSudokuManual[] = {
    {.section = nullptr, .option = "sudoku_manual", .kind = K::flag, .field = &SU::sudoku_manual, .def = 1},
};
const option_row<SU> kSudoku[] = {
    {.section = nullptr, .option = "sudoku_server", .kind = K::text, .field = &SU::sudoku_server},
    {.section = nullptr, .option = "sudoku_key", .kind = K::text, .field = &SU::sudoku_key},
    {.section = nullptr, .option = "sudoku_custom_table", .kind = K::text, .field = &SU::sudoku_custom_table},
    {.section = nullptr, .option = "sudoku_custom_tables", .kind = K::text, .field = &SU::sudoku_custom_tables},
    {.section = nullptr, .option = "sudoku_http_mask_host", .kind = K::text, .field = &SU::sudoku_http_mask_host},
    {.section = nullptr, .option = "sudoku_http_mask_path_root", .kind = K::text,
     .field = &SU::sudoku_http_mask_path_root},
    {.section = nullptr, .option = "sudoku_server_port", .kind = K::int_strict, .field = &SU::sudoku_server_port},
    {.section = nullptr, .option = "sudoku_aead_method", .kind = K::text, .field = &SU::sudoku_aead_method,
     .def_text = "chacha20-poly1305"},
    {.section = nullptr, .option = "sudoku_padding_min", .kind = K::int_silent, .field = &SU::sudoku_padding_min,
     .def = 10, .min = 0, .max = 100},
    {.section = nullptr, .option = "sudoku_padding_max", .kind = K::int_silent, .field = &SU::sudoku_padding_max,
     .def = 30, .min = 0, .max = 100},
    {.section = nullptr, .option = "sudoku_table_type", .kind = K::text, .field = &SU::sudoku_table_type,
     .def_text = "prefer_entropy"},
    {.section = nullptr, .option = "sudoku_enable_pure_downlink", .kind = K::flag,
     .field = &SU::sudoku_enable_pure_downlink, .def = 1},
    {.section = nullptr, .option = "sudoku_http_mask_enabled", .kind = K::flag, .field = &SU::sudoku_http_mask_enabled,
     .def = 1},
    {.section = nullptr, .option = "sudoku_http_mask_mode", .kind = K::text, .field = &SU::sudoku_http_mask_mode,
     .def_text = "legacy"},
    {.section = nullptr, .option = "sudoku_http_mask_tls", .kind = K::flag, .field = &SU::sudoku_http_mask_tls},
    {.section = nullptr, .option = "sudoku_http_mask_multiplex", .kind = K::text,
     .field = &SU::sudoku_http_mask_multiplex, .def_text = "off"},
};

const option_row<NA> kNaive[] = {
    {.section = nullptr, .option = "naive_insecure_concurrency", .kind = K::int_silent,
     .field = &NA::naive_insecure_concurrency, .def = 0, .min = 1, .max = 16},
    {.section = nullptr, .option = "naive_extra_headers", .kind = K::text_nonempty, .size = 4096,
     .field = &NA::naive_extra_headers},
    {.section = nullptr, .option = "naive_host_resolver_rules", .kind = K::text_nonempty,
     .field = &NA::naive_host_resolver_rules},
    {.section = nullptr, .option = "naive_no_post_quantum", .kind = K::flag, .field = &NA::naive_no_post_quantum},
};

const row kManual[] = {
    {.section = nullptr, .option = "protocol", .kind = K::text, .field = &R::protocol},
    {.section = nullptr, .option = "server", .kind = K::text, .field = &R::server},
    {.section = nullptr, .option = "server_port", .kind = K::int_strict, .field = &R::server_port},
    {.section = nullptr, .option = "uuid", .kind = K::text, .field = &R::uuid},
    {.section = nullptr, .option = "password", .kind = K::text, .field = &R::password},
    {.section = nullptr, .option = "flow", .kind = K::text, .field = &R::flow},
    {.section = nullptr, .option = "transport", .kind = K::text, .field = &R::transport},
    {.section = nullptr, .option = "ws_path", .kind = K::text, .field = &R::ws_path},
    {.section = nullptr, .option = "ws_host", .kind = K::text, .field = &R::ws_host},
    {.section = nullptr, .option = "grpc_service_name", .kind = K::text, .field = &R::grpc_service_name},
    {.section = nullptr, .option = "tls_enabled", .kind = K::flag, .field = &R::tls_enabled},
    {.section = nullptr, .option = "tls_sni", .kind = K::text, .field = &R::tls_sni},
    {.section = nullptr, .option = "tls_insecure", .kind = K::flag, .field = &R::tls_insecure},
    {.section = nullptr, .option = "reality_enabled", .kind = K::flag, .field = &R::reality_enabled},
    {.section = nullptr, .option = "reality_public_key", .kind = K::text, .field = &R::reality_public_key},
    {.section = nullptr, .option = "reality_short_id", .kind = K::text, .field = &R::reality_short_id},
};

const option_row<FP> kFptn[] = {
    {.section = nullptr, .option = "fptn_sni", .kind = K::text, .field = &FP::fptn_sni},
    {.section = nullptr, .option = "fptn_bypass_method", .kind = K::text, .field = &FP::fptn_bypass_method},
    {.section = nullptr, .option = "fptn_connection_strategy", .kind = K::text, .field = &FP::fptn_connection_strategy},
    {.section = nullptr, .option = "fptn_socks_max_sessions", .kind = K::int_silent,
     .field = &FP::fptn_socks_max_sessions, .def = 0, .min = 0, .max = INT_MAX},
    {.section = nullptr, .option = "fptn_preferred_server", .kind = K::text, .field = &FP::fptn_preferred_server},
    {.section = nullptr, .option = "fptn_exclude_servers", .kind = K::text, .field = &FP::fptn_exclude_servers},
    {.section = nullptr, .option = "fptn_max_ping", .kind = K::int_silent, .field = &FP::fptn_max_ping, .def = 0,
     .min = 0, .max = INT_MAX},
    {.section = nullptr, .option = "fptn_switch_tolerance", .kind = K::int_silent, .field = &FP::fptn_switch_tolerance,
     .def = 500, .min = 0, .max = INT_MAX},
    {.section = nullptr, .option = "fptn_probe_interval", .kind = K::int_silent, .field = &FP::fptn_probe_interval,
     .def = 300, .min = 0, .max = INT_MAX},
    {.section = nullptr, .option = "fptn_mtu_size", .kind = K::int_silent, .field = &FP::fptn_mtu_size, .def = 1420,
     .min = 576, .max = 65535},
};

// Reads a table into the section or one of its helper groups.
template <class G, size_t N>
void read_rows(G &record, const option_row<G> (&rows)[N], const char *uci_name) {
  option_table_read<G>(record, std::span<const option_row<G>>(rows, N), uci_name, kModule);
}

// One link per line: blanks inside a link stay, the line is trimmed. Links
// carry credentials: the log names them in redacted form only.
config_list read_link_list(const char *uci_name, const char *option, const char *what) {
  std::string text;
  std::vector<std::string> values;
  int ret = config_list_get(uci_name, option, text, SECTION_LIST_BUFFER - 1) ? 0 : -2;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: %s ret=%d len=%zu", uci_name, option, ret, text.size());
  if (text.size() > SECTION_LIST_WARN_BYTES)
    logger_log(LOG_LEVEL_WARN, kModule, "Section %s: %s may be truncated (%zu bytes, max %d)", uci_name, option,
               text.size(), static_cast<int>(SECTION_LIST_BUFFER));
  config_list links;
  size_t pos = 0;
  while (pos <= text.size() && !text.empty()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    size_t start = pos, end = nl;
    while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                           text[end - 1] == '\n'))
      --end;
    if (end > start) {
      links.push_back(text.substr(start, end - start));
      if (logger_get_level() >= LOG_LEVEL_DEBUG)
        logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: added %s: %s", uci_name, what,
                   kx_redact_url(links.back()).c_str());
    }
    pos = nl + 1;
  }
  return links;
}

// A list split on blank, tab, CR and LF, read into `size` bytes.
config_list read_token_list(const char *uci_name, const char *option, size_t size) {
  std::string text;
  config_list_get(uci_name, option, text, size - 1);
  return config_split(text, " \t\r\n");
}

// A 64 KiB option with the truncation warning of its buffer.
config_text read_large_option(const char *uci_name, const char *option) {
  std::string value;
  if (!config_option_get(uci_name, option, value)) return std::nullopt;
  if (value.size() > SECTION_LIST_WARN_BYTES)
    logger_log(LOG_LEVEL_WARN, kModule, "Section %s: %s may be truncated (%zu bytes, max %d)", uci_name, option,
               value.size(), static_cast<int>(SECTION_LIST_BUFFER));
  if (value.size() >= SECTION_LIST_BUFFER) value.resize(SECTION_LIST_BUFFER - 1);
  return value;
}

int64_t parse_i64_whole(const std::string &text) {
  if (text.empty()) return 0;
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE) return 0;
  return static_cast<int64_t>(v);
}

}  // namespace

void section_parse_urltest_common(section_record *section, const char *uci_name, bool fallback_allowed) {
  if (!section || !uci_name) return;
  read_rows(*section, kUrltestCommon, uci_name);

  std::string url;
  if (config_option_get(uci_name, "urltest_testing_url", url) && is_valid_http_url(url.c_str())) {
    section->urltest_testing_url = url;
  } else if (config_option_get("engine", "testing_url", url) && !url.empty() && is_valid_http_url(url.c_str())) {
    section->urltest_testing_url = url;
  } else {
    section->urltest_testing_url = std::string(CONFIG_DEFAULT_TESTING_URL);
  }
  std::string mode;
  section->urltest_fallback_mode =
      fallback_allowed && config_option_get(uci_name, "urltest_mode", mode) && mode == "fallback" ? 1 : 0;
  read_rows(*section, kUrltestTail, uci_name);
}

void section_parse_urltest_options(section_record *section, const char *uci_name) {
  if (!section || !uci_name) return;
  section->urltest_proxy_links = read_link_list(uci_name, "urltest_proxy_links", "urltest proxy link");
  logger_log(LOG_LEVEL_INFO, kModule, "Section %s: total urltest_proxy_links=%d", uci_name,
             static_cast<int>(section->urltest_proxy_links.size()));
  std::string value;
  section->urltest_extra_vpn_interfaces_enabled =
      config_option_get(uci_name, "urltest_extra_vpn_interfaces_enabled", value) && value == "1";
  section->urltest_extra_vpn_interfaces = read_token_list(uci_name, "urltest_extra_vpn_interfaces", 1024);
  if (section->urltest_extra_vpn_interfaces_enabled && !section->urltest_extra_vpn_interfaces.empty())
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: %d extra URLTest VPN interface(s)", uci_name,
               static_cast<int>(section->urltest_extra_vpn_interfaces.size()));
  section_parse_urltest_common(section, uci_name, true);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: URLTest interval=%s tolerance=%d url=%s interrupt=%d", uci_name,
             section->urltest_check_interval ? section->urltest_check_interval->c_str() : "",
             section->urltest_tolerance,
             kx_redact_url(section->urltest_testing_url ? *section->urltest_testing_url : "").c_str(),
             section->interrupt_exist_connections ? 1 : 0);
}

void section_parse_fptn_options(section_record *section, const char *uci_name) {
  if (!section || !uci_name) return;
  read_rows(section->fptn, kFptn, uci_name);
}

namespace {

// proxy_config_type (a URL test switches the section's type) and the engine
// forced for the section.
void read_source_kind(section_record *section, const char *uci_name) {
  std::string value;
  if (config_option_get(uci_name, "proxy_config_type", value)) {
    if (value.size() > 255) value.resize(255);
    section->proxy_config_type = value;
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: proxy_config_type=%s", uci_name, value.c_str());
    if (value == "urltest") {
      section->connection_type = SECTION_TYPE_URLTEST;
      logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: switching to URLTEST type", uci_name);
    }
  }
  section->force_xray = config_option_get(uci_name, "force_xray", value) && value == "1";
  section->force_singbox = config_option_get(uci_name, "force_singbox", value) && value == "1";
  if (section->force_xray && section->force_singbox) {
    logger_log(LOG_LEVEL_WARN, kModule, "Section %s: force_singbox and force_xray are both enabled; ignoring force_xray",
               uci_name);
    section->force_xray = false;
  }
}

// The imported link text and the raw outbound, both up to 64 KiB.
void read_import_texts(section_record *section, const char *uci_name) {
  std::string value;
  if (config_option_get(uci_name, "proxy_string", value)) {
    if (value.size() > SECTION_LIST_BUFFER - 2)
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: proxy_string reached the %d-byte import limit", uci_name,
                 static_cast<int>(SECTION_LIST_BUFFER - 1));
    if (value.size() >= SECTION_LIST_BUFFER) value.resize(SECTION_LIST_BUFFER - 1);
    section->proxy_string = value;
  }
  config_text outbound = read_large_option(uci_name, "outbound_json");
  if (outbound && !outbound->empty()) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: loaded outbound_json (%zu bytes)", uci_name, outbound->size());
    section->outbound_json = std::move(outbound);
  }
}

// The URL-test links and options of a proxy section (its fallback mode only
// when the section is a URL test) and UDP over TCP.
void read_urltest_part(section_record *section, const char *uci_name) {
  section->urltest_proxy_links = read_link_list(uci_name, "urltest_proxy_links", "urltest proxy link");
  logger_log(LOG_LEVEL_INFO, kModule, "Section %s: total urltest_proxy_links=%d", uci_name,
             static_cast<int>(section->urltest_proxy_links.size()));
  section_parse_urltest_common(section, uci_name, text_is(section->proxy_config_type, "urltest"));
  std::string value;
  section->enable_udp_over_tcp = config_option_get(uci_name, "enable_udp_over_tcp", value) && value == "1";
}

// The subscription URLs with their extra proxy links and VPN interfaces.
void read_subscriptions(section_record *section, const char *uci_name) {
  std::string urls;
  config_list_get(uci_name, "subscription_url", urls, SECTION_LIST_BUFFER - 1);
  section->subscription_url = config_split(urls, " \t\n");
  if (!section->subscription_url.empty())
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: %d subscription URL(s)", uci_name,
               static_cast<int>(section->subscription_url.size()));

  std::string value;
  section->subscription_extra_proxy_links_enabled =
      config_option_get(uci_name, "subscription_extra_proxy_links_enabled", value) && value == "1";
  section->subscription_extra_proxy_links =
      read_link_list(uci_name, "subscription_extra_proxy_links", "subscription extra proxy link");
  if (section->subscription_extra_proxy_links_enabled && !section->subscription_extra_proxy_links.empty())
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: %d extra subscription proxy link(s)", uci_name,
               static_cast<int>(section->subscription_extra_proxy_links.size()));
  section->subscription_extra_vpn_interfaces_enabled =
      config_option_get(uci_name, "subscription_extra_vpn_interfaces_enabled", value) && value == "1";
  section->subscription_extra_vpn_interfaces = read_token_list(uci_name, "subscription_extra_vpn_interfaces", 1024);
  if (section->subscription_extra_vpn_interfaces_enabled && !section->subscription_extra_vpn_interfaces.empty())
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: %d extra subscription VPN interface(s)", uci_name,
               static_cast<int>(section->subscription_extra_vpn_interfaces.size()));
}

void read_trusttunnel_group(section_record *section, const char *uci_name) {
  read_rows(section->tt, kTrustTunnel, uci_name);
  section->tt.tt_addresses = read_token_list(uci_name, "tt_addresses", 1024);
  read_rows(section->tt, kTrustTunnelTail, uci_name);
}

bool read_openflux_group(section_record *section, const char *uci_name) {
  read_rows(section->openflux, kOpenFlux, uci_name);
  if (!section_read_option_values(uci_name, "openflux_urls", section->openflux.openflux_urls)) return false;
  read_rows(section->openflux, kOpenFluxTail, uci_name);
  std::string value;
  section->openflux.openflux_max_uid =
      config_option_get(uci_name, "openflux_max_uid", value) ? parse_i64_whole(value) : 0;
  if (config_option_get(uci_name, "openflux_codec", value)) section->openflux.openflux_codec = value.substr(0, 255);
  return true;
}

bool read_fptn_access(section_record *section, const char *uci_name) {
  if (!section_read_option_values(uci_name, "fptn_access_token", section->fptn.fptn_access_token)) return false;
  std::string value;
  if (config_option_get(uci_name, "fptn_state_file", value)) {
    // The client writes this file: only a path of the product's own.
    if (value.empty() || config_path_is_product_path(value))
      section->fptn.fptn_state_file = value;
    else
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: ignoring fptn_state_file '%s' outside /etc/kestrelix, "
                 "/tmp/kestrelix and /usr/share/kestrelix", uci_name, value.c_str());
  }
  return true;
}

void read_sudoku_group(section_record *section, const char *uci_name) {
  read_rows(section->sudoku, kSudokuManual, uci_name);
  std::string value;
  if (!section->sudoku.sudoku_manual && config_option_get(uci_name, "sudoku_url", value) && !value.empty()) {
    if (value.size() > 69630)
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: sudoku_url is too long or truncated", uci_name);
    else
      section->sudoku.sudoku_url = value;
  }
  read_rows(section->sudoku, kSudoku, uci_name);
}

// The manual proxy fields; gRPC gets its default service name.
void read_manual_fields(section_record *section, const char *uci_name) {
  read_rows(*section, kManual, uci_name);
  if (text_is(section->transport, "grpc") && !text_set(section->grpc_service_name)) {
    section->grpc_service_name = std::string("TunService");
    logger_log(LOG_LEVEL_INFO, kModule, "Section %s: gRPC without grpc_service_name, defaulting to %s", uci_name,
               "TunService");
  }
}

}  // namespace

bool section_parse_proxy_options(section_record *section, const char *uci_name) {
  if (!section || !uci_name) return true;
  read_source_kind(section, uci_name);
  read_import_texts(section, uci_name);
  read_urltest_part(section, uci_name);
  read_subscriptions(section, uci_name);
  read_trusttunnel_group(section, uci_name);
  if (!read_openflux_group(section, uci_name) || !read_fptn_access(section, uci_name)) return false;
  read_rows(section->mieru, kMieru, uci_name);
  read_rows(section->snell, kSnell, uci_name);
  read_sudoku_group(section, uci_name);
  read_rows(section->naive, kNaive, uci_name);
  read_manual_fields(section, uci_name);
  return true;
}

namespace {

// The options read above by hand, outside the tables.
constexpr const char *kReadByHand[] = {
    "enable_udp_over_tcp",
    "force_singbox",
    "force_xray",
    "fptn_access_token",
    "fptn_state_file",
    "openflux_codec",
    "openflux_max_uid",
    "openflux_urls",
    "outbound_json",
    "proxy_config_type",
    "proxy_string",
    "subscription_extra_proxy_links",
    "subscription_extra_proxy_links_enabled",
    "subscription_extra_vpn_interfaces",
    "subscription_extra_vpn_interfaces_enabled",
    "subscription_url",
    "sudoku_url",
    "tt_addresses",
    "urltest_extra_vpn_interfaces",
    "urltest_extra_vpn_interfaces_enabled",
    "urltest_mode",
    "urltest_proxy_links",
    "urltest_testing_url",
};

}  // namespace

void section_proxy_option_names(std::vector<std::string_view> &names) {
  option_table_add_names(kUrltestCommon, names);
  option_table_add_names(kUrltestTail, names);
  option_table_add_names(kTrustTunnel, names);
  option_table_add_names(kTrustTunnelTail, names);
  option_table_add_names(kOpenFlux, names);
  option_table_add_names(kOpenFluxTail, names);
  option_table_add_names(kMieru, names);
  option_table_add_names(kSnell, names);
  option_table_add_names(kSudokuManual, names);
  option_table_add_names(kSudoku, names);
  option_table_add_names(kNaive, names);
  option_table_add_names(kManual, names);
  option_table_add_names(kFptn, names);
  names.insert(names.end(), std::begin(kReadByHand), std::end(kReadByHand));
}
