// The section parser (see section_parser.h).
#include "config/section_parser.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>

#include "config/catch_all.h"
#include "config/option_table.h"
#include "config/section_option_read.h"
#include "config/section_proxy_options.h"
#include "config/section_utils.h"
#include "core/dns_servers.h"
#include "core/logger.h"
#include "core/string_utils.h"
#include "core/thread_annotations.h"
#include "core/uci_access.h"
#include "core/validators.h"
#include "platform/process_wide.h"
#include "platform/seeded_hash.h"
#include "proxy/subscription_filters.h"

namespace {

constexpr const char *kModule = "section_parser";
constexpr const char *kPackage = "kestrelix";
using R = section_record;
using row = option_row<R>;
using K = option_kind;
// A row's field in the record's DNS group.
template <auto Member>
constexpr auto dns_field = &option_in_group<&R::dns, Member>;

const char *const kDnsTypes[] = {"udp", "tcp", "doh", "dot", "doq", "h3", nullptr};
const char *const kNatBehaviours[] = {"endpoint_independent", "address_dependent", "address_and_port_dependent",
                                      nullptr};
const char *const kSpoofMethods[] = {"wrong-sequence", "wrong-checksum", "wrong-ack", "wrong-md5",
                                     "wrong-timestamp", nullptr};

const row kDns[] = {
    {.section = nullptr, .option = "dns_type", .kind = K::text, .field = dns_field<&dns_options::dns_type>},
    {.section = nullptr, .option = "dns_server", .kind = K::text, .field = dns_field<&dns_options::dns_server>},
    {.section = nullptr, .option = "bootstrap_dns_type", .kind = K::choice,
     .field = dns_field<&dns_options::bootstrap_dns_type>,
     .choices = kDnsTypes, .log = "Section %s: ignoring invalid bootstrap_dns_type '%s'"},
};
const row kDnsFlags[] = {
    {.section = nullptr, .option = "dns_via_outbound", .kind = K::flag, .field = &R::dns_via_outbound},
    {.section = nullptr, .option = "dns_runtime_fallback_enabled", .kind = K::flag,
     .field = dns_field<&dns_options::dns_runtime_fallback_enabled>},
    {.section = nullptr, .option = "bootstrap_via_outbound", .kind = K::flag, .field = &R::bootstrap_via_outbound},
    {.section = nullptr, .option = "ipv6_enabled", .kind = K::flag, .field = &R::ipv6_enabled},
};
const row kUdp[] = {
    {.section = nullptr, .option = "no_sniff", .kind = K::flag, .field = &R::no_sniff},
    {.section = nullptr, .option = "udp_mapping", .kind = K::choice, .field = &R::udp_mapping,
     .choices = kNatBehaviours, .log = "Section %s: ignoring invalid udp_mapping '%s'"},
    {.section = nullptr, .option = "udp_filtering", .kind = K::choice, .field = &R::udp_filtering,
     .choices = kNatBehaviours, .log = "Section %s: ignoring invalid udp_filtering '%s'"},
};
const row kFilterTail[] = {
    {.section = nullptr, .option = "subscription_fingerprint", .kind = K::text_nonempty,
     .field = &R::subscription_fingerprint},
};
const row kMimicry[] = {
    {.section = nullptr, .option = "subscription_user_agent", .kind = K::text_nonempty,
     .field = &R::subscription_user_agent},
    {.section = nullptr, .option = "subscription_device_model", .kind = K::text_nonempty,
     .field = &R::subscription_device_model},
    {.section = nullptr, .option = "subscription_device_os", .kind = K::text_nonempty,
     .field = &R::subscription_device_os},
    {.section = nullptr, .option = "subscription_os_version", .kind = K::text_nonempty,
     .field = &R::subscription_os_version},
    {.section = nullptr, .option = "subscription_app_version", .kind = K::text_nonempty,
     .field = &R::subscription_app_version},
    {.section = nullptr, .option = "subscription_hwid", .kind = K::text_nonempty, .field = &R::subscription_hwid},
};
const row kListFlags[] = {
    {.section = nullptr, .option = "community_lists_invert", .kind = K::flag, .field = &R::community_lists_invert},
    {.section = nullptr, .option = "force_cidr_community", .kind = K::flag, .field = &R::force_cidr_community},
};
const row kListTypes[] = {
    {.section = nullptr, .option = "user_domain_list_type", .kind = K::text, .field = &R::user_domain_list_type},
    {.section = nullptr, .option = "user_subnet_list_type", .kind = K::text, .field = &R::user_subnet_list_type},
};
const row kExclusionTypes[] = {
    {.section = nullptr, .option = "enable_exclusions", .kind = K::flag, .field = &R::enable_exclusions},
    {.section = nullptr, .option = "excluded_domain_list_type", .kind = K::text,
     .field = &R::excluded_domain_list_type},
    {.section = nullptr, .option = "excluded_subnet_list_type", .kind = K::text,
     .field = &R::excluded_subnet_list_type},
};
const row kFailoverSwitch[] = {
    {.section = nullptr, .option = "failover_enabled", .kind = K::flag, .field = &R::failover_enabled},
    {.section = nullptr, .option = "failover_use_chain", .kind = K::flag, .field = &R::failover_use_chain, .def = 1},
};
const row kFailoverHead[] = {
    {.section = nullptr, .option = "failover_type", .kind = K::text_nonempty, .size = 2048, .field = &R::failover_type},
    {.section = nullptr, .option = "failover_proxy_type", .kind = K::text_nonempty, .field = &R::failover_proxy_type},
};
const row kFailoverTail[] = {
    // A link or subscription URL: read with the room of the chain link, not
    // cut at 255 bytes where a long link would stop parsing.
    {.section = nullptr, .option = "failover_proxy", .kind = K::text_nonempty, .size = 32768,
     .field = &R::failover_proxy},
    {.section = nullptr, .option = "failover_outbound_json", .kind = K::text_nonempty, .size = 65536,
     .field = &R::failover_outbound_json},
    {.section = nullptr, .option = "failover_interface", .kind = K::text_nonempty, .field = &R::failover_interface},
    {.section = nullptr, .option = "failover_check_url", .kind = K::text_nonempty, .field = &R::failover_check_url},
    {.section = nullptr, .option = "failover_check_interval", .kind = K::int_silent,
     .field = &R::failover_check_interval, .def = 5, .min = 5, .max = 300},
    {.section = nullptr, .option = "failover_precheck_backup", .kind = K::flag, .field = &R::failover_precheck_backup},
};
const row kChain[] = {
    {.section = nullptr, .option = "chain_type", .kind = K::text_nonempty, .field = &R::chain_type},
    {.section = nullptr, .option = "chain_proxy_type", .kind = K::text_nonempty, .field = &R::chain_proxy_type},
    {.section = nullptr, .option = "chain_proxy", .kind = K::text_nonempty, .size = 32768, .field = &R::chain_proxy},
    {.section = nullptr, .option = "chain_outbound_json", .kind = K::text_nonempty, .size = 65536,
     .field = &R::chain_outbound_json},
    {.section = nullptr, .option = "chain_interface", .kind = K::text_nonempty, .field = &R::chain_interface},
};
const row kParental[] = {
    {.section = nullptr, .option = "parental_control", .kind = K::flag, .field = &R::parental_control},
};
const row kParentalFlags[] = {
    {.section = nullptr, .option = "log_blocked", .kind = K::flag, .field = &R::log_blocked},
    {.section = nullptr, .option = "pc_invert", .kind = K::flag, .field = &R::pc_invert},
};
const row kMixed[] = {
    {.section = nullptr, .option = "mixed_username", .kind = K::text_nonempty, .field = &R::mixed_username},
    {.section = nullptr, .option = "mixed_password", .kind = K::text_nonempty, .field = &R::mixed_password},
};

template <size_t N>
void read_rows(R *section, const row (&rows)[N], const char *uci_name) {
  option_table_read<R>(*section, std::span<const row>(rows, N), uci_name, kModule);
}

bool opt(const char *uci_name, const char *option, std::string &value) {
  return config_option_get(uci_name, option, value);
}

bool opt_is(const char *uci_name, const char *option, const char *expected) {
  std::string value;
  return config_option_get(uci_name, option, value) && value == expected;
}

// A name safe to print: control bytes and non-ASCII shown as '?'.
std::string printable(const char *text) {
  std::string out(text ? text : "(null)");
  if (out.size() > 64) out.resize(64);
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  return out;
}

// A list option's tokens; the text is read into a 64 KiB buffer (or `size`)
// and the truncation warning names the option.
std::vector<std::string> list_tokens(const char *uci_name, const char *option, const char *separators,
                                     size_t size = SECTION_LIST_BUFFER) {
  config_text text = section_read_list_text(uci_name, option, size);
  if (!text) return {};
  return config_split(*text, separators);
}

// Tokens with an added DEBUG line each ("Section %s: added <what>: %s").
config_list logged_list(const char *uci_name, const char *option, const char *what,
                        const char *separators = " \t\n") {
  config_list tokens = list_tokens(uci_name, option, separators);
  for (const auto &token : tokens) {
    if (what && logger_get_level() >= LOG_LEVEL_DEBUG)
      logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: added %s: %s", uci_name, what, config_log_text(token).c_str());
  }
  return tokens;
}

// A host name in its ASCII form when it has non-ASCII bytes.
bool idn_convert(const std::string &text, std::string &out) {
  out = text;
  if (!has_non_ascii(text.c_str())) return true;
  std::string ascii;
  if (idna_to_ascii(text.c_str(), ascii) != 0) return false;
  out = ascii;
  return true;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool weekday_word(std::string_view word) {
  static const char *const kDays[] = {"mon",    "tue",     "wed",       "thu",      "fri",    "sat",      "sun",
                                      "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
  for (const char *d : kDays)
    if (word == d) return true;
  return false;
}

bool weekdays_valid(const std::string &text) {
  if (text.size() > 64) return false;
  if (text.empty()) return true;
  int words = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t sp = text.find(' ', pos);
    if (sp == std::string::npos) sp = text.size();
    std::string_view word(text.data() + pos, sp - pos);
    if (!word.empty()) {
      for (char c : word)
        if (c < 'a' || c > 'z') return false;
      if (!weekday_word(word)) return false;
      ++words;
    }
    pos = sp + 1;
  }
  return words > 0;
}

// ---- domain-list references --------------------------------------------

// The UCI names that domain_list sections point at, cached for one state of
// the package held by the thread's context: the same package object (its
// serial) with no change staged or saved since. A load parses every section,
// so the references are collected once per load, not once per section.
// Never destroyed: a worker abandoned at shutdown may still load sections
// while the process exits.
struct domain_list_cache {
  kx_mutex mutex;
  bool valid GUARDED_BY(mutex) = false;
  uint64_t serial GUARDED_BY(mutex) = 0;
  size_t changes GUARDED_BY(mutex) = 0;
  std::unordered_set<std::string, seeded_text_hash, std::equal_to<>> names GUARDED_BY(mutex);
};

domain_list_cache &refs_cache() { return process_wide<domain_list_cache>(); }

struct refs_collector {
  std::unordered_set<std::string, seeded_text_hash, std::equal_to<>> *names;
};

int section_collect_domain_list_ref(const char *name, void *user) {
  auto *collector = static_cast<refs_collector *>(user);
  std::string target;
  if (config_option_get(name, "section", target) && !target.empty()) collector->names->insert(target);
  return 0;
}

bool has_domain_list_refs(const char *uci_name) {
  uci_context *ctx = kx_uci_get_context();
  if (!ctx) return false;
  uci_package *pkg = nullptr;
  if (uci_load(*ctx, kPackage, &pkg) != UCI_OK || !pkg) return false;
  // Staged changes only grow these lists until the package is reloaded or
  // committed, which gives it a new serial.
  size_t changes = pkg->delta.size() + pkg->saved_delta.size();
  domain_list_cache &cache = refs_cache();
  kx_lock_guard lock(cache.mutex);
  if (!cache.valid || cache.serial != pkg->serial || cache.changes != changes) {
    cache.names.clear();
    refs_collector collector{&cache.names};
    kx_uci_foreach_section(kPackage, "domain_list", section_collect_domain_list_ref, &collector);
    cache.valid = true;
    cache.serial = pkg->serial;
    cache.changes = changes;
  }
  return cache.names.count(uci_name) > 0;
}

// ---- the steps of the parse --------------------------------------------

void parse_identity(R *s, const char *name) {
  std::string value;
  s->enabled = !opt(name, "enabled", value) || value == "1";
  if (opt(name, "connection_type", value)) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: connection_type=%s", name, value.c_str());
    if (value == "vpn")
      s->connection_type = SECTION_TYPE_VPN;
    else if (value == "block")
      s->connection_type = SECTION_TYPE_BLOCK;
    else if (value == "urltest")
      s->connection_type = SECTION_TYPE_URLTEST;
    else
      s->connection_type = SECTION_TYPE_PROXY;
  } else if (opt(name, "type", value)) {
    if (value == "vpn")
      s->connection_type = SECTION_TYPE_VPN;
    else if (value == "block")
      s->connection_type = SECTION_TYPE_BLOCK;
    else
      s->connection_type = SECTION_TYPE_PROXY;
  }
  if (opt(name, "name", value)) {
    if (value.size() > 255) value.resize(255);
    s->display_name = value;
  } else {
    s->display_name = std::string(name);
  }
}

void parse_dns(R *s, const char *name) {
  read_rows(s, kDns, name);
  std::string value;
  if (opt(name, "bootstrap_dns_server", value) && !value.empty()) {
    if (value.size() > 255) value.resize(255);
    if (dns_parse_ipv4_server(value.c_str(), nullptr, 0, nullptr))
      s->dns.bootstrap_dns_server = value;
    else
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: ignoring invalid bootstrap_dns_server '%s' (expected IPv4 or IPv4:port)",
                 name, value.c_str());
  }
  if (text_set(s->dns.dns_type)) {
    const char *type = s->dns.dns_type->c_str();
    if (!text_set(s->dns.dns_server)) s->dns.dns_server = std::string(dns_default_server(type));
    if (dns_type_is_encrypted(type)) {
      if (!text_set(s->dns.bootstrap_dns_type)) s->dns.bootstrap_dns_type = std::string("udp");
      if (!text_set(s->dns.bootstrap_dns_server))
        s->dns.bootstrap_dns_server = std::string(DNS_DEFAULT_BOOTSTRAP_SERVER);
    }
  }
  // The engine's TTL, with the engine's rule: a whole decimal above 0.
  s->dns.dns_rewrite_ttl = kx_uci_get_int("engine", "dns_rewrite_ttl", 60, 1, INT32_MAX);
  read_rows(s, kDnsFlags, name);
}

void parse_tls_spoof(R *s, const char *name) {
  std::string value;
  if (!opt(name, "tls_spoof", value) || value.empty()) return;
  if (value.size() > 255) value.resize(255);
  if (!is_valid_hostname(value.c_str()) || is_valid_ip(value.c_str()) || value[0] == '.') {
    logger_log(LOG_LEVEL_WARN, kModule, "Section %s: ignoring invalid tls_spoof SNI '%s'", name, value.c_str());
    return;
  }
  s->tls_spoof = value;
  s->tls_spoof_method = std::string("wrong-sequence");
  if (opt(name, "tls_spoof_method", value) && !value.empty()) {
    bool known = false;
    for (const char *const *m = kSpoofMethods; *m; ++m) known = known || value == *m;
    if (known)
      s->tls_spoof_method = value;
    else
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: invalid tls_spoof_method '%s', using wrong-sequence", name,
                 value.substr(0, 255).c_str());
  }
}

void parse_fakeip(R *s, const char *name) {
  if (s->connection_type == SECTION_TYPE_BLOCK) {
    s->disable_fakeip = false;
    s->per_section_tproxy = false;
    return;
  }
  s->disable_fakeip = s->connection_type == SECTION_TYPE_VPN;
  std::string value;
  if (opt(name, "disable_fakeip", value)) s->disable_fakeip = value == "1";
  if (opt_is(name, "force_disable_fakeip", "1")) s->disable_fakeip = true;
  s->per_section_tproxy = s->disable_fakeip && opt_is(name, "per_section_tproxy", "1");
}

void parse_udp(R *s, const char *name) {
  read_rows(s, kUdp, name);
  std::string value;
  if (opt(name, "udp_nat_max", value)) {
    int v = safe_atoi_default(value, -1);
    bool digits_only = !value.empty() && value.find_first_not_of("0123456789 \t\r\n") == std::string::npos;
    if (v >= 0 && digits_only) {
      s->udp_nat_max = v;
      s->udp_nat_max_set = true;
    } else {
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: ignoring invalid udp_nat_max '%s'", name,
                 value.substr(0, 255).c_str());
    }
  }
}

void parse_dscp(R *s, const char *name) {
  s->dscp_value = -1;
  s->dscp_enabled = opt_is(name, "dscp_enabled", "1");
  if (!s->dscp_enabled) return;
  std::string value;
  bool has_value = opt(name, "dscp_value", value) && !value.empty();
  if (has_value) {
    int v = safe_atoi_default(value, -1);
    if (v < 1 || v > 63) {
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s: invalid dscp_value '%s' (must be one integer from 1 to 63), disabling DSCP",
                 name, value.substr(0, 255).c_str());
      s->dscp_enabled = false;
      return;
    }
    s->dscp_value = v;
  } else {
    logger_log(LOG_LEVEL_WARN, kModule, "Section %s: dscp_enabled without dscp_value, disabling section", name);
    s->enabled = false;
  }
  if (s->connection_type == SECTION_TYPE_BLOCK) {
    logger_log(LOG_LEVEL_WARN, kModule, "Section %s: DSCP not supported for block sections, disabling section", name);
    s->enabled = false;
  }
  s->disable_fakeip = false;
  s->per_section_tproxy = false;
}

void parse_filters(R *s, const char *name) {
  s->subscription_include_tags = section_read_list_or_option(name, "subscription_include_tags");
  s->subscription_exclude_tags = section_read_list_or_option(name, "subscription_exclude_tags");
  s->subscription_include_protocols = section_read_list_or_option(name, "subscription_include_protocols");
  s->subscription_exclude_protocols = section_read_list_or_option(name, "subscription_exclude_protocols");
  s->subscription_include_transports = section_read_list_or_option(name, "subscription_include_transports");
  s->subscription_exclude_transports = section_read_list_or_option(name, "subscription_exclude_transports");
  s->subscription_include_security = section_read_list_or_option(name, "subscription_include_security");
  s->subscription_exclude_security = section_read_list_or_option(name, "subscription_exclude_security");
  auto c = [](const config_text &t) { return t ? t->c_str() : nullptr; };
  subscription_filter_validate_list(c(s->subscription_include_protocols), "include", SUBSCRIPTION_FILTER_PROTOCOL,
                                    c(s->subscription_exclude_protocols), name);
  subscription_filter_validate_list(c(s->subscription_exclude_protocols), "exclude", SUBSCRIPTION_FILTER_PROTOCOL,
                                    nullptr, name);
  subscription_filter_validate_list(c(s->subscription_include_transports), "include", SUBSCRIPTION_FILTER_TRANSPORT,
                                    c(s->subscription_exclude_transports), name);
  subscription_filter_validate_list(c(s->subscription_exclude_transports), "exclude", SUBSCRIPTION_FILTER_TRANSPORT,
                                    nullptr, name);
  subscription_filter_validate_list(c(s->subscription_include_security), "include", SUBSCRIPTION_FILTER_SECURITY,
                                    c(s->subscription_exclude_security), name);
  subscription_filter_validate_list(c(s->subscription_exclude_security), "exclude", SUBSCRIPTION_FILTER_SECURITY,
                                    nullptr, name);
  read_rows(s, kFilterTail, name);
  if (opt_is(name, "subscription_mimicry_enabled", "1")) read_rows(s, kMimicry, name);
}

void parse_matcher_arrays(R *s, const char *name) {
  s->source_interfaces = list_tokens(name, "source_interface", " \t\n", 256);

  config_text raw = section_read_list_text(name, "community_lists", SECTION_LIST_BUFFER);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: raw community_lists buffer: [%s] len=%zu", name,
             raw ? raw->c_str() : "", raw ? raw->size() : static_cast<size_t>(0));
  s->community_lists.clear();
  int index = 0;
  if (raw) {
    for (const auto &token : config_split(*raw, " \t\n")) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: token[%d]='%s'", name, index++, token.c_str());
      s->community_lists.push_back(token);
    }
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: parsed %d community_lists tokens", name,
             static_cast<int>(s->community_lists.size()));
  read_rows(s, kListFlags, name);

  s->geoip_codes.clear();
  for (auto token : list_tokens(name, "geoip_codes", " \t\n", 1024)) {
    for (char &ch : token)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    s->geoip_codes.push_back(token);
  }
  if (!s->geoip_codes.empty())
    logger_log(LOG_LEVEL_WARN, kModule,
               "Section %s: section geoip_codes are deprecated and ignored; use engine.excluded_geoip instead", name);
  s->geoip_codes_invert = opt_is(name, "geoip_codes_invert", "1");
}

void parse_mixed(R *s, const char *name) {
  std::string value;
  int port = 2080;
  if (opt(name, "mixed_port", value) && !value.empty()) {
    int v = safe_atoi_default(value, 0);
    if (v >= 1 && v <= 65535)
      port = v;
    else if (v > 65535)
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: invalid mixed_port '%s', using 2080", name,
                 value.substr(0, 255).c_str());
  }
  s->mixed_port = static_cast<uint32_t>(port);
  read_rows(s, kMixed, name);
  std::vector<std::string> listen = list_tokens(name, "mixed_listen", " \t\n", 4096);
  if (!listen.empty()) s->mixed_listen = std::move(listen);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: Mixed proxy on port %d", name, port);
}

// Returns false when the parse fails (an enabled VPN section without its
// interface, or option values that cannot be held).
bool parse_by_type(R *s, const char *name) {
  if (s->connection_type == SECTION_TYPE_PROXY && !section_parse_proxy_options(s, name)) return false;
  if (s->connection_type == SECTION_TYPE_VPN) {
    std::string value;
    if (opt(name, "interface", value) && !value.empty()) {
      s->interface = value.substr(0, 255);
      logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: VPN interface=%s", name, s->interface->c_str());
    }
    s->extra_vpn_interfaces_enabled = opt_is(name, "extra_vpn_interfaces_enabled", "1");
    s->extra_vpn_interfaces = list_tokens(name, "extra_vpn_interfaces", " \t\r\n", 1024);
    if (s->extra_vpn_interfaces_enabled && !s->extra_vpn_interfaces.empty())
      logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: %d extra VPN interface(s)", name,
                 static_cast<int>(s->extra_vpn_interfaces.size()));
    section_parse_urltest_common(s, name, s->extra_vpn_interfaces_enabled);
    if (!s->interface) {
      if (s->enabled) {
        logger_log(LOG_LEVEL_ERR, kModule, "Section %s: VPN requires interface", name);
        return false;
      }
      logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: disabled VPN section without interface, will be skipped", name);
    }
  }
  if (s->connection_type != SECTION_TYPE_BLOCK && opt_is(name, "enable_mixed_proxy", "1")) parse_mixed(s, name);
  if (s->connection_type == SECTION_TYPE_URLTEST) section_parse_urltest_options(s, name);
  return true;
}

config_list user_domain_list(const char *name) {
  config_list list;
  for (const auto &token : list_tokens(name, "user_domains", " \t\n,")) {
    std::string domain = token;
    if (has_non_ascii(token.c_str())) {
      if (idn_convert(token, domain))
        logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: IDN converted: %s -> %s", name, token.c_str(), domain.c_str());
      else
        logger_log(LOG_LEVEL_ERR, kModule, "Section %s: failed to convert IDN domain: %s, using as-is", name,
                   token.c_str());
    }
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: added user domain: %s", name, domain.c_str());
    list.push_back(std::move(domain));
  }
  return list;
}

void read_text_option(const char *name, const char *option, config_text &field) {
  config_text text = section_read_list_text(name, option, SECTION_LIST_BUFFER);
  if (!text || text->empty()) return;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: loaded %s (%zu bytes)", name, option, text->size());
  field = std::move(text);
}

void parse_user_lists(R *s, const char *name) {
  read_rows(s, kListTypes, name);
  s->user_domains = user_domain_list(name);
  read_text_option(name, "user_domains_text", s->user_domains_text);
  s->user_subnets = logged_list(name, "user_subnets", "user subnet", " \t\n,");
  read_text_option(name, "user_subnets_text", s->user_subnets_text);
  s->enable_user_lists = opt_is(name, "enable_user_lists", "1");
  s->user_domain_lists = logged_list(name, "user_domain_lists", "user domain list");
  s->user_subnet_lists = logged_list(name, "user_subnet_lists", "user subnet list");
  s->user_lists = logged_list(name, "user_lists", "user list");
  s->fully_routed_ips = logged_list(name, "fully_routed_ips", "fully routed IP");
  s->list_source_ips = logged_list(name, "list_source_ips", "list source IP");
  s->excluded_source_ips = logged_list(name, "excluded_source_ips", "excluded source IP");
}

void add_excluded_domain(R *s, const char *name, const std::string &entry) {
  std::string domain;
  if (!has_non_ascii(entry.c_str())) {
    s->excluded_domains.push_back(entry);
    return;
  }
  if (idn_convert(entry, domain)) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: IDN excluded converted: %s -> %s", name, entry.c_str(),
               domain.c_str());
    s->excluded_domains.push_back(domain);
  } else {
    logger_log(LOG_LEVEL_ERR, kModule, "Section %s: failed to convert IDN excluded domain: %s, using as-is", name,
               entry.c_str());
    s->excluded_domains.push_back(entry);
  }
}

void parse_exclusions(R *s, const char *name) {
  read_rows(s, kExclusionTypes, name);
  s->excluded_domains.clear();
  for (const auto &token : list_tokens(name, "excluded_domains", " \t\n")) {
    if (token[0] == '#') continue;
    std::string domain;
    s->excluded_domains.push_back(idn_convert(token, domain) ? domain : token);
  }
  config_text text = section_read_list_text(name, "excluded_domains_text", SECTION_LIST_BUFFER);
  if (text && !text->empty()) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: loaded excluded_domains_text (%zu bytes)", name, text->size());
    for (const auto &raw_line : config_split(*text, "\n")) {
      std::string_view line(raw_line);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
      if (line.empty() || line[0] == '#') continue;
      if (starts_with(line, "regexp:") || starts_with(line, "keyword:") || starts_with(line, "full:")) {
        add_excluded_domain(s, name, std::string(line));
        continue;
      }
      size_t hash = line.find('#');
      if (hash != std::string_view::npos) line = line.substr(0, hash);
      for (const auto &entry : config_split(std::string(line), " \t")) add_excluded_domain(s, name, entry);
    }
    s->excluded_domains_text = std::move(text);
  }

  s->excluded_ips.clear();
  for (const auto &token : list_tokens(name, "excluded_ips", " \t\n")) s->excluded_ips.push_back(token);
  config_text ips = section_read_list_text(name, "excluded_ips_text", SECTION_LIST_BUFFER);
  if (ips && !ips->empty()) {
    // Comment lines and trailing comments are notes, not addresses.
    for (const auto &raw_line : config_split(*ips, "\n")) {
      for (const auto &token : config_split(raw_line, " \t\r")) {
        if (token[0] == '#') break;
        s->excluded_ips.push_back(token);
      }
    }
    std::string stored = *ips;
    for (char &c : stored)
      if (c == ' ' || c == '\t') c = '\n';
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: loaded excluded_ips_text (%zu bytes)", name, stored.size());
    s->excluded_ips_text = std::move(stored);
  }
  s->excluded_lists = list_tokens(name, "excluded_lists", " \t\n");
  int domains = static_cast<int>(s->excluded_domains.size());
  int addresses = static_cast<int>(s->excluded_ips.size());
  if (domains + addresses > 0)
    logger_log(LOG_LEVEL_INFO, kModule, "Section %s: loaded %d exclusions (domains=%d, ips=%d)", name,
               domains + addresses, domains, addresses);
}

// False when the failover tokens cannot be held.
bool parse_failover(R *s, const char *name) {
  read_rows(s, kFailoverSwitch, name);
  s->failover_configured = s->failover_enabled;
  if (!s->failover_enabled) return true;
  read_rows(s, kFailoverHead, name);
  if (text_is(s->failover_proxy_type, "fptn")) {
    if (!section_read_option_values(name, "failover_fptn_access_token", s->failover_fptn_access_token)) return false;
    std::string value;
    if (opt(name, "failover_fptn_state_file", value)) {
      if (value.empty() || config_path_is_product_path(value))
        s->failover_fptn_state_file = value;
      else
        logger_log(LOG_LEVEL_WARN, kModule,
                   "Section %s: ignoring failover_fptn_state_file '%s' outside /etc/kestrelix, /tmp/kestrelix and "
                   "/usr/share/kestrelix",
                   name, value.c_str());
    }
  }
  read_rows(s, kFailoverTail, name);
  return true;
}

void parse_parental(R *s, const char *name) {
  read_rows(s, kParental, name);
  std::string value;
  for (auto [option, field] : {std::pair{"start_time", &R::start_time}, std::pair{"stop_time", &R::stop_time}}) {
    if (!opt(name, option, value) || value.empty()) continue;
    if (section_time_text_valid(value.c_str()))
      s->*field = section_time_text_normalize(value.c_str());
    else
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s: invalid %s '%s', ignoring", name, option,
                 value.substr(0, 255).c_str());
  }
  if (opt(name, "weekdays", value)) {
    if (weekdays_valid(value))
      s->weekdays = value;
    else
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s: invalid weekdays '%s', ignoring", name,
                 value.substr(0, 255).c_str());
  }
  read_rows(s, kParentalFlags, name);
  s->source_ips = list_tokens(name, "source_ips", " \t\n");
  s->source_macs = list_tokens(name, "source_macs", " \t\n");
  if (!s->parental_control) return;
  if (!s->start_time || !s->stop_time) {
    logger_log(LOG_LEVEL_ERR, kModule, "Section %s: disabled because Parental Control requires start_time and stop_time",
               name);
    s->enabled = false;
    return;
  }
  if (!s->fully_routed_ips.empty()) {
    logger_log(LOG_LEVEL_WARN, kModule, "Section %s: fully_routed_ips ignored (incompatible with Parental Control)", name);
    s->fully_routed_ips.clear();
  }
  if (!s->excluded_source_ips.empty()) {
    logger_log(LOG_LEVEL_WARN, kModule, "Section %s: excluded_source_ips ignored (incompatible with Parental Control)",
               name);
    s->excluded_source_ips.clear();
  }
  bool specific = !s->community_lists.empty() || !s->user_domains.empty() ||
                  !s->user_subnets.empty() || !s->user_lists.empty();
  s->disable_fakeip = specific;
  logger_log(LOG_LEVEL_INFO, kModule,
             "Section %s: Parental Control enabled (%s), time=%s-%s, weekdays=%s, sources=%d IPs + %d secret keys", name,
             specific ? "specific targets" : "block all", s->start_time->c_str(), s->stop_time->c_str(),
             text_set(s->weekdays) ? s->weekdays->c_str() : "all", static_cast<int>(s->source_ips.size()),
             static_cast<int>(s->source_macs.size()));
}

void warn_catch_all(R *s, const char *name) {
  if (!s->catch_all || section_catch_all_eligible(s)) return;
  if (s->dscp_enabled)
    logger_log(LOG_LEVEL_WARN, kModule, "Section %s: catch_all ignored for this apply — DSCP sections cannot be catch-all",
               name);
  else if (s->connection_type == SECTION_TYPE_BLOCK && s->parental_control)
    logger_log(LOG_LEVEL_WARN, kModule,
               "Section %s: catch_all ignored for this apply — parental-control block sections cannot be catch-all", name);
  else
    logger_log(LOG_LEVEL_WARN, kModule, "Section %s: catch_all ignored for this apply — unsupported section type", name);
}

section_record_ptr parse(const char *name) {
  section_record_ptr s(new (std::nothrow) section_record());
  if (!s) {
    logger_log(LOG_LEVEL_ERR, kModule, "Memory allocation failed");
    return nullptr;
  }
  size_t len = strnlen(name, SECTION_NAME_MAX + 1);
  if (len > SECTION_NAME_MAX) {
    logger_log(LOG_LEVEL_ERR, kModule,
               "Section '%s' uci_name exceeds 32 chars (would cause nft set name collisions); skipping",
               printable(name).c_str());
    return nullptr;
  }
  // The name becomes part of paths, shell words, nft set names and tags.
  if (!config_name_is_shell_safe(name)) {
    logger_log(LOG_LEVEL_ERR, kModule,
               "Section '%s' uci_name must be 1 to 32 letters, digits or '_' (it names nft sets, tags and files); skipping",
               printable(name).c_str());
    return nullptr;
  }
  s->uci_name = name;
  parse_identity(s.get(), name);
  if (!s->enabled) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: disabled, skipping deep parse", name);
    return s;
  }
  // An option the package could not hold would read as unset: the section
  // cannot be built from what is left of it.
  if (!config_section_held(name, kModule)) return nullptr;
  R *r = s.get();
  parse_dns(r, name);
  if (r->connection_type != SECTION_TYPE_BLOCK) parse_tls_spoof(r, name);
  parse_fakeip(r, name);
  parse_udp(r, name);
  parse_dscp(r, name);

  r->catch_all = opt_is(name, "catch_all", "1");
  if (r->no_sniff && !(r->disable_fakeip && r->per_section_tproxy)) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "Section %s: no_sniff requires disable_fakeip=1 and per_section_tproxy=1, disabling it for this apply",
               name);
    r->no_sniff = false;
  }
  std::string value;
  r->desync_bypass = !opt(name, "desync_bypass", value) || value == "1";

  parse_filters(r, name);
  parse_matcher_arrays(r, name);
  if (!parse_by_type(r, name)) return nullptr;
  parse_user_lists(r, name);
  parse_exclusions(r, name);
  if (r->connection_type != SECTION_TYPE_BLOCK && !parse_failover(r, name)) return nullptr;
  if (text_is(r->proxy_config_type, "fptn") || text_is(r->failover_proxy_type, "fptn"))
    section_parse_fptn_options(r, name);
  if (r->connection_type == SECTION_TYPE_PROXY || r->connection_type == SECTION_TYPE_URLTEST ||
      (r->connection_type == SECTION_TYPE_VPN && section_failover_uses_chain(r, section_build{})))
    read_rows(r, kChain, name);
  if (r->connection_type == SECTION_TYPE_BLOCK) parse_parental(r, name);

  r->has_domain_list_refs = has_domain_list_refs(name);
  warn_catch_all(r, name);
  if (!r->geoip_codes.empty() && section_is_catch_all(r) && !section_has_list_targets(r) &&
      r->fully_routed_ips.empty()) {
    r->enabled = false;
    logger_log(LOG_LEVEL_WARN, kModule,
               "Section %s: disabled for this apply — legacy geoip_codes are ignored and this section would otherwise "
               "become catch-all",
               name);
  }
  logger_log(LOG_LEVEL_INFO, kModule,
             "Parsed section: %s (type=%d, enabled=%d, catch_all=%d, community_lists=%d, user_domains=%d, "
             "user_subnets=%d, user_lists=%d, fully_routed=%d, domain_list_refs=%d)",
             name, static_cast<int>(r->connection_type), r->enabled ? 1 : 0, r->catch_all ? 1 : 0,
             static_cast<int>(r->community_lists.size()), static_cast<int>(r->user_domains.size()),
             static_cast<int>(r->user_subnets.size()), static_cast<int>(r->user_lists.size()),
             static_cast<int>(r->fully_routed_ips.size()), r->has_domain_list_refs ? 1 : 0);
  return s;
}

}  // namespace

void section_free(section_record *section) { delete section; }

bool section_time_text_valid(const char *text) {
  if (!text) return false;
  size_t len = strlen(text);
  if (len != 4 && len != 5) return false;
  const char *colon = strchr(text, ':');
  if (!colon || colon == text || colon[1] == '\0') return false;
  int hour = 0, minute = 0;
  for (const char *p = text; p < colon; ++p) {
    if (*p < '0' || *p > '9') return false;
    hour = hour * 10 + (*p - '0');
  }
  for (const char *p = colon + 1; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    minute = minute * 10 + (*p - '0');
  }
  return hour <= 23 && minute <= 59;
}

std::string section_time_text_normalize(const char *text) {
  int hour = 0, minute = 0;
  if (!section_time_text_valid(text) || sscanf(text, "%d:%d", &hour, &minute) != 2) return {};
  char out[8];
  snprintf(out, sizeof out, "%02d:%02d", hour, minute);
  return out;
}

void section_domain_list_refs_reset() {
  domain_list_cache &cache = refs_cache();
  kx_lock_guard lock(cache.mutex);
  cache.valid = false;
  cache.names.clear();
}

section_record_ptr section_parse_from_uci(const char *uci_name) {
  logger_trace_enter(kModule, __func__);
  if (!uci_name) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments");
    return nullptr;
  }
  section_record_ptr s = parse(uci_name);
  if (s) logger_trace_exit(kModule, __func__, 0);
  return s;
}

namespace {

// The options read above by hand, outside the tables.
constexpr const char *kReadByHand[] = {
    "bootstrap_dns_server",
    "catch_all",
    "community_lists",
    "connection_type",
    "desync_bypass",
    "disable_fakeip",
    "dscp_enabled",
    "dscp_value",
    "enable_mixed_proxy",
    "enable_user_lists",
    "enabled",
    "excluded_domains",
    "excluded_domains_text",
    "excluded_ips",
    "excluded_ips_text",
    "excluded_lists",
    "excluded_source_ips",
    "extra_vpn_interfaces",
    "extra_vpn_interfaces_enabled",
    "failover_fptn_access_token",
    "failover_fptn_state_file",
    "force_disable_fakeip",
    "fully_routed_ips",
    "geoip_codes",
    "geoip_codes_invert",
    "interface",
    "list_source_ips",
    "mixed_listen",
    "mixed_port",
    "name",
    "per_section_tproxy",
    "source_interface",
    "source_ips",
    "source_macs",
    "start_time",
    "stop_time",
    "subscription_exclude_protocols",
    "subscription_exclude_security",
    "subscription_exclude_tags",
    "subscription_exclude_transports",
    "subscription_include_protocols",
    "subscription_include_security",
    "subscription_include_tags",
    "subscription_include_transports",
    "subscription_mimicry_enabled",
    "tls_spoof",
    "tls_spoof_method",
    "type",
    "udp_nat_max",
    "user_domain_lists",
    "user_domains",
    "user_domains_text",
    "user_lists",
    "user_subnet_lists",
    "user_subnets",
    "user_subnets_text",
    "weekdays",
};

std::vector<std::string_view> collect_option_names() {
  std::vector<std::string_view> names(std::begin(kReadByHand), std::end(kReadByHand));
  option_table_add_names(kDns, names);
  option_table_add_names(kDnsFlags, names);
  option_table_add_names(kUdp, names);
  option_table_add_names(kFilterTail, names);
  option_table_add_names(kMimicry, names);
  option_table_add_names(kListFlags, names);
  option_table_add_names(kListTypes, names);
  option_table_add_names(kExclusionTypes, names);
  option_table_add_names(kFailoverSwitch, names);
  option_table_add_names(kFailoverHead, names);
  option_table_add_names(kFailoverTail, names);
  option_table_add_names(kChain, names);
  option_table_add_names(kParental, names);
  option_table_add_names(kParentalFlags, names);
  option_table_add_names(kMixed, names);
  section_proxy_option_names(names);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

const std::vector<std::string_view> &section_option_names() {
  static const std::vector<std::string_view> names = collect_option_names();
  return names;
}

bool section_option_known(const char *option) {
  const std::vector<std::string_view> &names = section_option_names();
  return option && std::binary_search(names.begin(), names.end(), std::string_view(option));
}
