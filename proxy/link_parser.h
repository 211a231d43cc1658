// One proxy link of any supported scheme becomes one ProxyConfig through
// proxy_parse_url. Also the machinery every scheme parser shares: the split
// URL with its query index and typed reads, the common authority reader and
// the TLS query fields.
#pragma once

#include "proxy/link_fields.h"
#include "proxy/parser_log.h"
#include "proxy/proxy_config.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- entry points ----------------------------------------------------------

// A new record, or none with the reason in proxy_parser_last_error().
ProxyConfigPtr proxy_parse_url(const char *link);
ProxyConfigPtr proxy_parse_url(std::string_view link);
// The same with the label (section or subscription name) in front of every
// parser log line of the call; labels nest.
ProxyConfigPtr proxy_parse_url_labeled(const char *link, const char *label);
ProxyConfigPtr proxy_parse_url_labeled(std::string_view link, const char *label);

// ---- split URL -------------------------------------------------------------

struct proxy_url_query_entry {
  uint32_t name_offset = 0;   // into names
  uint32_t value_offset = 0;  // into query
  uint32_t value_length = 0;
};

// A link taken apart. The views point into the link text, which must outlive
// the parts; only the decoded query names are owned.
struct proxy_url_parts {
  std::string_view scheme;
  std::string_view userinfo;
  bool has_userinfo = false;
  std::string_view host;
  std::string_view port_text;
  int32_t port = 0;
  bool has_port = false;
  std::string_view path;
  std::string_view query;
  bool has_query = false;
  std::string_view fragment;
  bool has_fragment = false;
  std::vector<proxy_url_query_entry> entries;
  std::string names;
  bool linear_scan = false;
};

constexpr size_t PROXY_QUERY_INDEX_MAX_ENTRIES = 1024;
constexpr size_t PROXY_QUERY_INDEX_MAX_NAMES = 65536;

// 1 and the filled parts; 0 on bad syntax (the parts are cleared). A decimal
// port above 65535 is bad syntax.
int proxy_url_split(std::string_view link, proxy_url_parts *parts);
void proxy_url_parts_free(proxy_url_parts *parts);

// presence: 0 absent, 1 present and empty, 2 present with a value (decoded
// into value). 0 on a read failure (last error set).
int proxy_url_query_get(const proxy_url_parts *parts, std::string_view name, bool plus_as_blank,
                        std::string *value, int *presence);
int proxy_url_query_first(const proxy_url_parts *parts, std::initializer_list<const char *> names,
                          std::string *value, int *presence);
int proxy_url_query_bool_first(const proxy_url_parts *parts, std::initializer_list<const char *> names,
                               bool *flag, bool *present);
int proxy_url_query_int(const proxy_url_parts *parts, std::string_view name, int32_t *value, proxy_field_state *state);
int proxy_url_query_int_first(const proxy_url_parts *parts, std::initializer_list<const char *> names,
                              int32_t *value, proxy_field_state *state);
int proxy_url_query_bounded_int(const proxy_url_parts *parts, std::string_view name, int32_t *value,
                                proxy_field_state *state, int32_t maximum);
// "1", "true", "yes", "on" -> 1; "0", "false", "no", "off" -> 0 (any case).
int proxy_bool_word(std::string_view text, bool *flag);

// Presence as an optional text for the setters: 0 -> none, 1 -> "", 2 -> value.
inline std::optional<std::string_view> proxy_presence_text(const std::string &value, int presence) {
  if (presence == 0) return std::nullopt;
  if (presence == 1) return std::string_view();
  return std::string_view(value);
}

// A presence as a field state: the two scales agree (0 absent, 1 empty, 2 a
// value, 3 unreadable).
inline proxy_field_state proxy_presence_state(int presence) { return static_cast<proxy_field_state>(presence); }

struct proxy_query_index_stats_t {
  uint64_t urls = 0, entries = 0, lookups = 0, probes = 0, keys = 0, matches = 0, fallbacks = 0;
};
void proxy_query_index_stats_reset();
void proxy_query_index_stats_snapshot(proxy_query_index_stats_t *out);

using proxy_userinfo_splitter = int (*)(ProxyConfig &record, const std::optional<std::string> &userinfo,
                                        const char *label);
ProxyConfigPtr proxy_parse_common_authority(ProxyConfigPtr record, std::string_view link, int default_port,
                                            const char *label, proxy_userinfo_splitter splitter);

struct proxy_tls_field_switches {
  bool fingerprint = false;
  bool ech = false;
  bool ech_log = false;
  bool reality_public_key = false;
  bool reality_short_id = false;
  bool reality_spider_x = false;
  bool reality_pqv = false;
  bool cert_pin = false;
};
int proxy_query_tls_fields(ProxyConfig &record, std::string_view link, const char *label,
                           const proxy_tls_field_switches &switches);
// False when the items could not be told apart for want of memory: the
// link is refused.
[[nodiscard]] bool proxy_query_alpn_clean(std::string *alpn, const proxy_identity &identity);
void proxy_field_clean_lower_logged(std::string *field, const char *field_label, const proxy_identity &identity);
