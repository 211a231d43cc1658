// Subscription format detection and parsing: Clash YAML, xray JSON, SIP008,
// Base64 bodies and link lists.
#include "proxy/subscription_parse.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "core/error_codes.h"
#include "core/json_pull.h"
#include "core/logger.h"
#include "core/redact.h"
#include "platform/fallible_alloc.h"
#include "platform/work_count.h"
#include "proxy/clash_importer.h"
#include "proxy/import_finalise.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"
#include "proxy/link_shadowsocks_hysteria.h"
#include "proxy/subscription_filters.h"
#include "proxy/subscription_placeholder.h"
#include "proxy/subscription_request.h"
#include "proxy/subscription_result.h"
#include "proxy/subscription_text.h"
#include "proxy/xray_importer.h"

namespace {

constexpr const char *kModule = "subscription";
constexpr size_t kLineMax = 524288;
constexpr int kNestMax = 3;
constexpr size_t kDetectWindow = 4096;

thread_local int t_nest_depth = 0;

size_t capacity_of(const SubscriptionOptions *options) {
  return options && options->max_proxies > 0 ? size_t(options->max_proxies) : 100;
}

bool filter_active(const SubscriptionOptions *options) {
  return options && subscription_filter_is_active(options->filter);
}

void count_examined(size_t bytes) { work_count(work_reader::subscription, bytes); }

bool window_contains(std::string_view text, std::string_view needle) {
  const std::string_view window = text.substr(0, kDetectWindow);
  count_examined(window.size());
  return window.find(needle) != std::string_view::npos;
}

char first_non_blank(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n\v\f");
  count_examined(i == std::string_view::npos ? text.size() : i + 1);
  return i == std::string_view::npos ? '\0' : text[i];
}

bool looks_sip008(std::string_view text) {
  return text.size() >= 20 && first_non_blank(text) == '{' && window_contains(text, "\"servers\"") &&
         window_contains(text, "\"server_port\"") && !window_contains(text, "\"outbounds\"");
}

bool placeholder_name_is_notice(const std::string &name) {
  count_examined(7 * name.size());
  std::string folded = subscription_text_fold(name);
  for (const char *word : {"hwid", "happ", "limit", "лимит", "не поддерж", "достигли"})
    if (folded.find(word) != std::string::npos) return true;
  return false;
}

void collect_placeholder(SubscriptionPlaceholderStats *stats, const ProxyConfig *proxy) {
  stats->count++;
  if (placeholder_name_is_notice(proxy->name)) stats->notices++;
  constexpr size_t kMax = 255;
  std::string name = proxy->name.empty() ? std::string("unnamed") : proxy->name;
  if (stats->names.size() >= kMax) return;
  if (!stats->names.empty()) {
    if (stats->names.size() + 3 >= kMax) {
      stats->names.resize(kMax);
      return;
    }
    stats->names += " | ";
  }
  size_t room = kMax - stats->names.size();
  stats->names += name.substr(0, utf8_cut_length(name, room));
}

// The error and warning of a parse that found only placeholders (or nothing).
void report_nothing_usable(SubscriptionResult *result, const SubscriptionPlaceholderStats &stats, const char *what) {
  if (stats.count == 0) {
    subscription_result_set_error(result, "No valid proxies found in subscription");
    return;
  }
  std::string names = proxy_log_sanitize(stats.names, 256);
  if (names.empty())
    logger_log(LOG_LEVEL_WARN, kModule, "%s returned only placeholder entries (%zu)", what, stats.count);
  else
    logger_log(LOG_LEVEL_WARN, kModule, "%s returned only placeholder entries (%zu): %s", what, stats.count,
               names.c_str());
  subscription_result_set_error(result, "%s",
                                stats.notices ? "Provider returned HWID/device notice instead of real proxies"
                                              : "Provider returned placeholder entries instead of real proxies");
}

void settle_all_excluded(SubscriptionResult *result) {
  subscription_result_clear_proxies(result);
  result->failed = 0;
}

int parse_clash(const char *text, SubscriptionResult *result, const SubscriptionOptions *options) {
  size_t capacity = capacity_of(options);
  SubscriptionFilterContext ctx{options, result};
  std::vector<ProxyConfigPtr> records;
  size_t validated = 0;
  bool filtered = filter_active(options);
  int rc = clash_parser_parse_yaml(text, &records, capacity, filtered ? subscription_filter_check : nullptr,
                                   filtered ? &ctx : nullptr, &validated);
  if (rc == ERROR_MEMORY) {
    subscription_result_set_error(result, "Failed to allocate memory to parse Clash YAML subscription");
    return ERROR_MEMORY;
  }
  if (rc != 0) return 611;
  SubscriptionPlaceholderStats stats;
  result->entries = records.size();
  for (ProxyConfigPtr &record : records)
    subscription_result_append(result, std::move(record), capacity,
                               SUBSCRIPTION_APPEND_NAME | SUBSCRIPTION_APPEND_COUNT_DROPS, &stats);
  subscription_result_check_all_excluded(result);
  if (result->all_excluded) {
    settle_all_excluded(result);
    return 0;
  }
  if (result->count() > 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "Parsed Clash YAML: %zu proxies from %zu entries", result->count(),
               result->entries);
    return 0;
  }
  if (stats.count) report_nothing_usable(result, stats, "Clash subscription");
  return 611;
}

int parse_xray(const char *text, SubscriptionResult *result, const SubscriptionOptions *options) {
  size_t capacity = capacity_of(options);
  SubscriptionFilterContext ctx{options, result};
  bool filtered = filter_active(options);
  std::string previous = proxy_parser_set_context(options ? options->log_label : nullptr);
  std::vector<ProxyConfigPtr> records;
  // The validated count lets a document whose every proxy the filter
  // excluded succeed with none, as the other formats do.
  size_t validated = 0;
  int rc = xray_parser_parse_json(text, &records, capacity, filtered ? subscription_filter_check : nullptr,
                                  filtered ? &ctx : nullptr, &validated, false);
  proxy_parser_set_context(previous.empty() ? nullptr : previous.c_str());
  if (rc == ERROR_MEMORY) {
    subscription_result_set_error(result, "Failed to allocate memory to parse xray JSON subscription");
    return ERROR_MEMORY;
  }
  if (rc != 0) return 611;
  subscription_result_check_all_excluded(result);
  if (result->all_excluded) return 0;
  for (ProxyConfigPtr &record : records) {
    result->entries++;
    subscription_result_append(result, std::move(record), capacity, 0, nullptr);
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Parsed xray JSON: %zu proxies", result->count());
  return 0;
}

// The members of a SIP008 server a proxy is made of, in the order of
// kSip008Members; the port last, the only one that is no string.
enum sip008_member : unsigned {
  SIP_SERVER, SIP_METHOD, SIP_PASSWORD, SIP_REMARKS, SIP_PLUGIN, SIP_PLUGIN_OPTS, SIP_PORT
};
constexpr const char *kSip008Members[] = {"server", "method", "password", "remarks", "plugin", "plugin_opts",
                                          "server_port"};
constexpr unsigned kSip008Needed = 1u << SIP_SERVER | 1u << SIP_METHOD | 1u << SIP_PASSWORD | 1u << SIP_PORT;

// One element of "servers", from its first token, read into the proxy: each
// member its last word, a string (the port: a whole number) or else none,
// the rest passed over; *given (0 at first) has a bit per member given so.
// An element that is no object gives none. False when the document breaks
// off.
bool read_sip008_server(json_pull_reader &in, json_token first, ProxyConfig *p, std::string *method, int64_t *port,
                        unsigned *given) {
  if (first != json_token::object_begin) return first != json_token::error && in.skip();
  std::string *const texts[] = {&p->server, method, &p->password, &p->name, &p->protocol->ss_plugin,
                                &p->protocol->ss_plugin_opts};
  for (json_token t = in.next(); t != json_token::object_end; t = in.next()) {
    if (t != json_token::key) return false;
    unsigned m = 0;
    while (m <= SIP_PORT && in.text() != kSip008Members[m]) ++m;
    t = in.next();
    if (t == json_token::error || !in.skip()) return false;
    const std::string_view value = in.text();
    bool taken = m < SIP_PORT && t == json_token::string;
    if (m < SIP_PORT) texts[m]->assign(taken ? value : "");
    if (m == SIP_PORT) {
      // A whole number of at most five digits; any other is no port.
      taken = t == json_token::number && !value.empty() && value.size() <= 5;
      *port = 0;
      for (size_t i = 0; taken && i < value.size(); ++i) {
        taken = value[i] >= '0' && value[i] <= '9';
        *port = *port * 10 + (value[i] - '0');
      }
    }
    *given = taken ? *given | 1u << m : *given & ~(1u << m);
  }
  return true;
}

// The document is read token by token: only the server being read is held,
// so what a body costs is its proxies, whatever else it holds.
int parse_sip008(const char *text, SubscriptionResult *result, const SubscriptionOptions *options) {
  json_pull_reader in{std::string_view(text)};
  const size_t capacity = capacity_of(options);
  SubscriptionFilterContext ctx{options, result};
  const bool filtered = filter_active(options);
  bool no_memory = false;
  int total = 0;
  json_token t = in.next();
  if (t != json_token::object_begin) return 611;
  for (t = in.next(); t == json_token::key && !no_memory; t = in.next()) {
    const bool servers = total == 0 && in.text() == "servers";
    t = in.next();
    if (!servers || t != json_token::array_begin) {
      if (t == json_token::error || !in.skip()) break;
      continue;
    }
    for (t = in.next(); t != json_token::array_end; t = in.next()) {
      ProxyConfigPtr proxy = proxy_config_new();
      std::string method;
      int64_t port = 0;
      unsigned given = 0;
      no_memory = !proxy;
      if (no_memory || !read_sip008_server(in, t, proxy.get(), &method, &port, &given)) break;
      ++total;
      if ((given & kSip008Needed) != kSip008Needed || proxy->server.empty() || port < 1 || port > 65535 ||
          result->count() >= capacity)
        continue;
      proxy->type = PROXY_TYPE_SHADOWSOCKS;
      proxy->port = int32_t(port);
      proxy_config_set_field(proxy->cipher, std::string(ss_cipher_normalize(method.c_str())).c_str(), false);
      if (!proxy_config_finalize_import(proxy.get()) || (filtered && !subscription_filter_check(proxy.get(), &ctx)))
        continue;
      result->entries++;
      subscription_result_append(result, std::move(proxy), capacity, 0, nullptr);
    }
    if (t != json_token::array_end) break;
  }
  if (no_memory || in.error() == json_pull_error::no_memory) {
    subscription_result_clear_proxies(result);
    subscription_result_set_error(result, "Failed to allocate memory to parse SIP008 JSON subscription");
    return ERROR_MEMORY;
  }
  if (t != json_token::object_end || in.next() != json_token::end || total == 0) return 611;
  subscription_result_check_all_excluded(result);
  if (result->all_excluded) {
    settle_all_excluded(result);
    return 0;
  }
  if (result->count() == 0) return 611;
  logger_log(LOG_LEVEL_INFO, kModule, "Parsed SIP008 JSON: %zu proxies from %d servers", result->count(), total);
  return 0;
}

// Nested Base64 line: parsed into a fresh result, whose proxies move over.
// 0, or ERROR_MEMORY (the error in the result) when the memory for the
// decoded text or for what it holds was refused: that fails the whole list.
int parse_nested_line(std::string_view line, int line_no, SubscriptionResult *result,
                      const SubscriptionOptions *options) {
  logger_log(LOG_LEVEL_INFO, kModule, "Line %d: trying base64 decode (%zu bytes)", line_no, line.size());
  count_examined(line.size());
  std::string decoded;
  int n = base64_decode_lenient(line, &decoded, line.size() + 1);
  if (n == BASE64_NO_MEMORY) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot allocate memory to decode line %d (%zu bytes)", line_no, line.size());
    subscription_result_set_error(result, "%s", subscription_decode_error_text(ERROR_MEMORY, true));
    return ERROR_MEMORY;
  }
  if (n <= 0) {
    result->failed++;
    return 0;
  }
  if (t_nest_depth >= kNestMax) {
    logger_log(LOG_LEVEL_WARN, kModule, "Nested base64 subscription recursion limit (%d) reached", kNestMax);
    result->failed++;
    return 0;
  }
  SubscriptionResult nested;
  t_nest_depth++;
  int rc = subscription_parse_body(decoded.c_str(), &nested, options);
  t_nest_depth--;
  if (rc == ERROR_MEMORY) {
    result->error = std::move(nested.error);
    return ERROR_MEMORY;
  }
  size_t capacity = capacity_of(options);
  if (rc == 0 && nested.count() > 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "Decoded base64 line: %zu proxies", nested.count());
    for (size_t i = 0; i < nested.count() && result->count() < capacity; i++) {
      ProxyConfigPtr proxy = std::move(nested.proxies[i]);
      if (proxy->name.empty() && i < nested.names.size() && !nested.names[i].empty()) proxy->name = nested.names[i];
      subscription_result_append(result, std::move(proxy), capacity, SUBSCRIPTION_APPEND_NAME, nullptr);
    }
  }
  result->filter_seen += nested.filter_seen;
  result->filter_allowed += nested.filter_allowed;
  result->filter_excluded += nested.filter_excluded;
  result->filter_include_mismatch += nested.filter_include_mismatch;
  result->filter_explicit_exclude += nested.filter_explicit_exclude;
  return 0;
}

int parse_link_lines(std::string_view text, SubscriptionResult *result, const SubscriptionOptions *options) {
  size_t capacity = capacity_of(options);
  const char *label = options ? options->log_label : nullptr;
  bool lenient = !options || options->lenient;
  bool decode = !options || options->decode_base64;
  bool filtered = filter_active(options);
  SubscriptionFilterContext ctx{options, result};
  SubscriptionPlaceholderStats stats;
  result->proxies.reserve(std::min(capacity, size_t(1024)));
  int line_no = 0;
  size_t pos = 0;
  while (pos < text.size() && result->count() < capacity) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    count_examined(line.size() + 1);
    if (line.empty()) continue;
    line_no++;
    size_t lead = line.find_first_not_of(" \t\v\f");
    line = lead == std::string_view::npos ? std::string_view() : line.substr(lead);
    result->entries++;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.size() > kLineMax) {
      if (decode && subscription_looks_base64(line.data(), line.size())) {
        if (parse_nested_line(line, line_no, result, options) == ERROR_MEMORY) {
          subscription_result_clear_proxies(result);
          return ERROR_MEMORY;
        }
      } else {
        logger_log(LOG_LEVEL_WARN, kModule, "Skipping line %d: too long (%zu > %d bytes)", line_no, line.size(),
                   int(kLineMax));
        result->failed++;
      }
      continue;
    }
    ProxyConfigPtr proxy = proxy_parse_url_labeled(line, label);
    if (!proxy) {
      result->failed++;
      count_examined(line.size());
      std::string shown = kx_redact_url(line);
      logger_log(LOG_LEVEL_DEBUG, kModule, "Failed to parse line: %.50s... (%s)", shown.c_str(),
                 proxy_parser_last_error());
      if (lenient) continue;
      subscription_result_clear_proxies(result);
      subscription_result_set_error(result, "Failed to parse proxy URL: %.100s (%s)", shown.c_str(),
                                    proxy_parser_last_error());
      return 600;
    }
    if (filtered && !subscription_is_placeholder_proxy(proxy.get()) &&
        !subscription_filter_check(proxy.get(), &ctx))
      continue;
    std::string type = proxy_type_name(proxy->type);
    std::string server = proxy->server;
    int port = proxy->port;
    if (subscription_result_append(result, std::move(proxy), capacity,
                                   SUBSCRIPTION_APPEND_NAME | SUBSCRIPTION_APPEND_COUNT_DROPS, &stats))
      logger_log(LOG_LEVEL_DEBUG, kModule, "Parsed proxy %zu: %s (%s:%d)", result->count(), type.c_str(),
                 server.c_str(), port);
  }
  logger_log(LOG_LEVEL_INFO, kModule, "%s%sParsed subscription: %zu proxies, %zu total lines, %zu failed",
             subscription_label(label), subscription_label_sep(label), result->count(), result->entries,
             result->failed);
  subscription_result_check_all_excluded(result);
  if (result->all_excluded) {
    settle_all_excluded(result);
    return 0;
  }
  if (result->count() > 0) return 0;
  report_nothing_usable(result, stats, "Subscription provider");
  return 611;
}

// Steps 1 to 3 of the detection on one text: 0 when a structured format
// succeeded, ERROR_MEMORY when a document it recognised could not be held
// (that fails the whole parse: the next format would only report it as
// empty), -1 to go on.
int parse_structured(std::string_view text, SubscriptionResult *result, const SubscriptionOptions *options,
                     bool decoded) {
  // text is NUL-terminated: it is a caller's C string or a std::string.
  if (text.size() > 9 && window_contains(text, "proxies:")) {
    int rc = parse_clash(text.data(), result, options);
    if (rc == 0 || rc == ERROR_MEMORY) return rc;
    if (!decoded) logger_log(LOG_LEVEL_WARN, kModule, "Clash YAML detected but parse failed, trying URI");
    subscription_result_reset(result);
  }
  if (xray_parser_detect_body(text.data(), text.size())) {
    int rc = parse_xray(text.data(), result, options);
    if (rc == ERROR_MEMORY) return rc;
    if (rc == 0 && (result->count() > 0 || result->all_excluded)) return 0;
    logger_log(LOG_LEVEL_WARN, kModule,
               decoded ? "Decoded JSON detected but parse failed or 0 proxies, trying other formats"
                       : "JSON detected but parse failed or 0 proxies, trying other formats");
    subscription_result_reset(result);
  }
  if (looks_sip008(text)) {
    int rc = parse_sip008(text.data(), result, options);
    if (rc == ERROR_MEMORY) return rc;
    if (rc == 0 && (result->count() > 0 || result->all_excluded)) return 0;
    subscription_result_reset(result);
  }
  return -1;
}

// The body decoded into *out when it looks like Base64 and decoding is on
// (*base64 set then, whatever the outcome): 0, 4 when the memory for the
// decoded text was refused, 611 when the decoder gave nothing. 0 with
// *base64 clear leaves the body to be read as it is.
int decode_if_base64(std::string_view text, std::string *out, const SubscriptionOptions *options, bool *base64) {
  *base64 = false;
  bool decode = !options || options->decode_base64;
  if (!decode || !subscription_looks_base64(text.data(), text.size())) return 0;
  *base64 = true;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Content appears to be base64 encoded, decoding...");
  count_examined(text.size());
  int n = base64_decode_lenient(text, out, text.size() + 1);
  if (n == BASE64_NO_MEMORY) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot allocate memory to decode subscription body (%zu bytes)", text.size());
    return 4;
  }
  if (n <= 0) return 611;
  out->resize(size_t(n));
  logger_log(LOG_LEVEL_DEBUG, kModule, "Decoded %d bytes from base64", n);
  return 0;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '/' || c == '=' || c == '_';
}

}  // namespace

int subscription_looks_base64(const char *text, size_t length) {
  if (!text) return 0;
  std::string_view all(text, length);
  size_t start = all.find_first_not_of(" \t\r\n\v\f");
  if (start == std::string_view::npos) return 0;
  all = all.substr(start);
  for (const char *prefix : {"vless://", "vmess://", "trojan://", "ss://", "hysteria://", "hysteria2://", "hy2://",
                             "hysteria2+realm://", "hysteria2+realm+http://", "anytls://", "ssconf://", "socks", "http"})
    if (all.rfind(prefix, 0) == 0) return 0;
  std::string_view head = all.substr(0, 100);
  count_examined(start + head.size());
  size_t breaks = 0, b64 = 0;
  for (char c : head) {
    if (c == '\r' || c == '\n') {
      breaks++;
    } else if (is_base64_char(c)) {
      b64++;
    } else if (c != ' ' && c != '\t' && c != '\v' && c != '\f') {
      return 0;
    }
  }
  if (breaks > 2) return 0;
  return b64 > size_t(0.8 * double(head.size())) ? 1 : 0;
}

int subscription_decode_base64_body(const char *text, std::string *out, const SubscriptionOptions *options,
                                    bool *decoded) {
  bool base64 = false;
  if (decoded) *decoded = false;
  if (!text || !out) return 2;
  std::string_view body(text);
  int rc = decode_if_base64(body, out, options, &base64);
  if (decoded) *decoded = base64;
  if (rc != 0 || base64) return rc;
  // A copy of the whole body: its memory is asked for.
  count_examined(body.size());
  out->clear();
  if (!alloc_try_reserve(out, body.size())) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot allocate memory for a copy of the subscription body (%zu bytes)",
               body.size());
    return 4;
  }
  out->assign(body);
  return 0;
}

const char *subscription_decode_error_text(int rc, bool decoded) {
  if (rc != 4) return "Failed to decode base64 content";
  return decoded ? "Failed to allocate memory for base64 decode"
                 : "Failed to allocate memory for a copy of the subscription body";
}

int subscription_result_append(SubscriptionResult *result, ProxyConfigPtr proxy, size_t capacity, unsigned flags,
                               SubscriptionPlaceholderStats *stats) {
  if (!result || !proxy) return 0;
  bool placeholder = subscription_is_placeholder_proxy(proxy.get());
  if (placeholder && stats) collect_placeholder(stats, proxy.get());
  bool add = !placeholder && !proxy->server.empty() && result->count() < capacity;
  if (placeholder)
    logger_log(LOG_LEVEL_INFO, kModule, "Skipping sentinel proxy: %s", proxy_format_log_id(proxy.get()).c_str());
  if (!add) {
    if (flags & SUBSCRIPTION_APPEND_COUNT_DROPS) result->failed++;
    return 0;
  }
  if ((flags & SUBSCRIPTION_APPEND_NAME) && proxy->name.empty()) {
    size_t index = result->count();
    if (result->names.size() <= index) result->names.resize(index + 1);
    result->names[index] = "proxy_" + std::to_string(index + 1);
  }
  result->proxies.push_back(std::move(proxy));
  return 1;
}

int subscription_parse_body(const char *text, SubscriptionResult *result, const SubscriptionOptions *options) {
  if (!result) return 2;
  if (!text) {
    subscription_result_set_error(result, "Invalid arguments");
    return 2;
  }
  result->capacity = capacity_of(options);
  std::string_view body(text);
  count_examined(body.size());
  int rc = parse_structured(body, result, options, false);
  if (rc != -1) return rc;
  // A body that is not Base64 is read where it is: a second copy of a large
  // subscription would only double what it costs.
  std::string plain;
  bool decoded = false;
  rc = decode_if_base64(body, &plain, options, &decoded);
  if (rc != 0) {
    subscription_result_set_error(result, "%s", subscription_decode_error_text(rc, decoded));
    return rc;
  }
  if (!decoded) return parse_link_lines(body, result, options);
  rc = parse_structured(plain, result, options, true);
  if (rc != -1) return rc;
  return parse_link_lines(plain, result, options);
}

int subscription_parse_text(const char *text, SubscriptionResult *result, const SubscriptionOptions *options) {
  if (!result) return 2;
  *result = SubscriptionResult{};
  return subscription_parse_body(text, result, options);
}
