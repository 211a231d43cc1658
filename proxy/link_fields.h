// Small text operations every link parser and importer shares: link parts,
// the HTML-entity-tolerant query scan and the raw-link reads on it, percent
// decoding at three strictness levels, user-information splitters, value
// checks and cleaning, integers, ranges and lenient Base64, and texts fit for
// a log line with the proxy's log identity.
#pragma once

#include "core/utf8_text.h"
#include "platform/work_count.h"
#include "proxy/proxy_config.h"

#include <json-c/json.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// Who a log line is about: a proxy's name, server and port. Built from a
// record implicitly; the views point into it.
struct proxy_identity {
  std::string_view name;
  std::string_view server;
  int port = 0;
  bool known = false;  // false: no record at all ("(unknown):0")
  proxy_identity() = default;
  proxy_identity(std::string_view n, std::string_view s, int p) : name(n), server(s), port(p), known(true) {}
  proxy_identity(const ProxyConfig &r) : name(r.name), server(r.server), port(r.port), known(true) {}  // NOLINT
};

// The link readers count the bytes they examine, each time they examine
// them (platform/work_count.h): a field's helpers, and a query's scans.
inline void link_count_fields(size_t bytes) { work_count(work_reader::link_fields, bytes); }
inline void link_count_query(size_t bytes) { work_count(work_reader::link_query, bytes); }

// ---- link parts ------------------------------------------------------------

// Offset just past the first "://", or npos.
size_t proxy_url_after_scheme(std::string_view link);
// Offset (within text) of the first "/", "?" or "#", or npos.
size_t proxy_url_authority_end(std::string_view text_after_scheme);
std::optional<std::string> proxy_url_fragment_name(std::string_view link);
std::optional<std::string> proxy_url_userinfo_dup(std::string_view link);
// Host (none when it cannot be found) and port (starting at the default; a
// port that is not a number reads as 0).
void proxy_url_host_port(std::string_view link, std::optional<std::string> *host, int *port, int default_port);
int proxy_url_query_count(std::string_view link, std::string_view name);
std::optional<std::string> subscription_url_host(std::string_view url);
int proxy_query_single_value(std::optional<std::string> *out, std::string_view link, std::string_view name,
                             bool required);
std::optional<std::string> proxy_query_joined_values(std::string_view link, std::string_view name);
int proxy_query_bool_any(bool *out, std::string_view link, const char *label, const proxy_identity &identity,
                         std::initializer_list<const char *> names);
int proxy_scheme_is_hysteria2(std::string_view link);
int proxy_scheme_is_socks(std::string_view link);

// One query parameter of the raw scan: key and value are raw text.
struct proxy_query_param {
  std::string_view key;
  std::string_view value;
  bool has_value = false;  // the parameter holds "="
};
// The query text of a link: after the first "?" up to the fragment start;
// has_query false when there is none.
std::string_view proxy_link_query(std::string_view link, bool *has_query);
// Walks the parameters of a query text: HTML-entity remnants at the start of
// a parameter are skipped and empty parameters dropped.
struct proxy_query_cursor {
  std::string_view query;
  size_t pos = 0;
  explicit proxy_query_cursor(std::string_view q) : query(q) {}
  bool next(proxy_query_param *out);
};
// The raw key, percent-decoded (with "+" as blank unless told otherwise),
// equals name. Compared in place: nothing is copied.
bool proxy_query_key_matches(std::string_view key, std::string_view name, bool plus_as_blank = true);

// ---- raw-link reads ----------------------------------------------------------

std::optional<std::string> proxy_query_value(std::string_view link, std::string_view name,
                                             bool plus_as_blank, bool trim);
// 1 with the value (none when absent); 0 when the key occurs but no value
// could be read (WARN logged).
int proxy_query_field(std::optional<std::string> *out, std::string_view link, std::string_view name,
                      const char *label, const proxy_identity &identity);
// Same as proxy_query_field, storing into an owned text field (none -> empty).
int proxy_query_field_into(std::string *field, std::string_view link, std::string_view name,
                           const char *label, const proxy_identity &identity, bool *present = nullptr);

// ---- decoding --------------------------------------------------------------

std::string proxy_percent_decode(std::string_view text, bool plus_as_blank);
int proxy_percent_encoding_valid(std::string_view text);
std::optional<std::string> proxy_percent_decode_checked(std::string_view text);
std::optional<std::string> proxy_percent_decode_checked_plus(std::string_view text);
std::optional<std::string> proxy_percent_decode_printable(std::string_view text);

// ---- user-information splitters -------------------------------------------

int proxy_userinfo_user_password(ProxyConfig &record, const std::optional<std::string> &userinfo,
                                 const char *label);
int proxy_userinfo_password(ProxyConfig &record, const std::optional<std::string> &userinfo,
                            const char *label);
int proxy_userinfo_uuid_password(ProxyConfig &record, const std::optional<std::string> &userinfo,
                                 const char *label);

// ---- value checks and cleaning ----------------------------------------------

int proxy_endpoint_value_check(std::string_view value, bool required, const char *label,
                               const char *field_label, const proxy_identity &identity);
int proxy_host_check(std::string_view host, const char *label, const proxy_identity &identity);
int proxy_url_endpoint(ProxyConfig &record, std::string_view link, int default_port, const char *label);
int proxy_query_sni(ProxyConfig &record, std::string_view link, const char *label, const char *key,
                    const char *fallback_key);
int proxy_value_check_no_space(const std::string &value, const char *label, const char *field_label,
                               const proxy_identity &identity);
void proxy_field_clean(std::string *field);
void proxy_field_clean_if_set(std::string *field);
void proxy_field_clean_logged(std::string *field, const char *field_label, const proxy_identity &identity);
// False (the field unchanged) when the memory to tell repeated items apart
// was refused; without `dedup` always true.
bool proxy_list_field_clean(std::string *field, bool dedup, bool strip_quotes);
// Set when the field holds a text, else empty when the source gave it;
// an invalid field keeps its state.
void proxy_field_state_from_presence(proxy_field<std::string> *field, bool present);
proxy_field_state proxy_enum_field_normalize(std::string *field, std::initializer_list<const char *> allowed);
int proxy_field_replace(std::string *field, std::string_view text);
void proxy_field_from_json_value(proxy_field<std::string> *field, json_object *value);
int text_list_contains(std::string_view text, std::initializer_list<const char *> list);
int text_equals_nocase_nonempty(std::string_view a, std::string_view b);
void text_trim_space(std::string *text);
std::string_view text_trim_space_view(std::string_view text);
// Trim bytes up to 0x20 at both ends.
std::string_view text_trim_ctl_view(std::string_view text);
int packet_encoding_is_valid(const char *text);
void ascii_lower_inplace(std::string *text);
void ascii_upper_inplace(std::string *text);
bool char_is_c_space(char c);

// ---- numbers, ranges, Base64 ------------------------------------------------

int text_parse_int64_strict(std::string_view text, int64_t *out);
int text_parse_int64_or_integral_decimal(std::string_view text, int64_t *out);
int proxy_json_get_int64(json_object *value, int64_t *out);
struct proxy_int_range {
  bool zero = false;
  bool valid = false;
  int64_t from = 0;
  int64_t to = 0;
};
proxy_int_range proxy_json_parse_int_range(json_object *value);
int range_text_parse(std::string_view text, int64_t minimum, int64_t *from, int64_t *to);
int xray_finalmask_number_or_range_valid(json_object *value, int64_t minimum, int64_t maximum);
int json_string_array_nonempty_items(json_object *value);
int finalmask_sudoku_mask_valid(json_object *value);
// Bytes written to out (which holds at most size - 1 of them plus room for a
// terminator), 0 for empty or white-space-only input, -1 on error,
// BASE64_NO_MEMORY when the memory for the decoded bytes was refused.
constexpr int BASE64_NO_MEMORY = -2;
int base64_decode_lenient(std::string_view text, std::string *out, size_t size);
int base64_char_is_valid(char c);

// ---- log text ----------------------------------------------------------------

// Control bytes become blanks; a text longer than size - 4 bytes is cut (on a
// character boundary) and gets "..."; trailing white space is dropped.
std::string proxy_log_sanitize(std::string_view text, size_t size);
std::string proxy_log_sanitize_or_empty(const char *text, size_t size);
// A secret shown in a log line: never its content.
std::string proxy_log_secret(std::string_view text);
void proxy_describe_append(std::string *buffer, size_t size, const char *key, const char *value);
std::string proxy_describe_source(const ProxyConfig *record, const char *source, const char *section,
                                  size_t size = 1024);
int proxy_description_is_prebuilt(const char *text);

// ---- log identity ----------------------------------------------------------

// "'name' (server:port)" or "server:port", cut to size - 1 bytes.
std::string proxy_format_log_id(const ProxyConfig *record, size_t size = 512);
std::string proxy_format_log_id_parts(std::string_view name, std::string_view server, int port,
                                      size_t size = 512);
std::string proxy_format_log_id_parts(const proxy_identity &identity, size_t size = 512);
std::string proxy_format_log_context(const char *context, const ProxyConfig *record, size_t size = 512);
std::string proxy_describe_for_log(const ProxyConfig *record, const char *context, const char *section);
