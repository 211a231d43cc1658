// Link field helpers shared by the link parsers and importers.
#include "proxy/link_fields.h"

#include "core/base64.h"
#include "core/logger.h"
#include "platform/text_index.h"
#include "proxy/parser_log.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The bytes from `from` up to where a search of s ended (npos: its end).
size_t searched(std::string_view s, size_t from, size_t found) {
  const size_t end = std::min(found, s.size());
  return end > from ? end - from : 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool is_ctl_or_space(unsigned char c) { return c <= 0x20; }

// Leading quotes, and trailing quotes, separators and blanks, that a link
// copied from a message or a list tends to carry around a value.
void strip_quotes_and_separators(std::string_view &v) {
  const size_t before = v.size();
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty()) {
    unsigned char c = static_cast<unsigned char>(v.back());
    if (c < '!' || c == '"' || c == '\'' || c == ',' || c == ';')
      v.remove_suffix(1);
    else
      break;
  }
  link_count_fields(before - v.size() + 1);
}

// Fragment start of the raw scan: the first "#" at or after from that is not
// the "#" of an escaped ampersand ("&#38;" or "&#x26;").
size_t raw_fragment_start(std::string_view link, size_t from) {
  size_t pos = from;
  while ((pos = link.find('#', pos)) != std::string_view::npos) {
    if (pos > 0 && link[pos - 1] == '&') {
      std::string_view rest = link.substr(pos + 1);
      if (rest.substr(0, 3) == "38;" || starts_with_nocase(rest, "x26;")) {
        ++pos;
        continue;
      }
    }
    link_count_query(searched(link, from, pos));
    return pos;
  }
  link_count_query(searched(link, from, pos));
  return std::string_view::npos;
}

const char *label_or(const char *label, const char *fallback) {
  return label && *label ? label : fallback;
}

// Decimal port text: optional sign, digits, then only blanks, tabs or line
// ends; anything else reads as 0.
int read_port_text(std::string_view text) {
  link_count_fields(text.size());
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  size_t digits_start = i;
  int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    if (value > 2147483648LL) return 0;
    ++i;
  }
  if (i == digits_start) return 0;
  for (; i < text.size(); ++i)
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') return 0;
  if (neg) value = -value;
  if (value > 2147483647LL || value < -2147483647LL - 1) return 0;
  return static_cast<int>(value);
}

void cut_at_nul(std::string *text) {
  link_count_fields(text->size());
  size_t nul = text->find('\0');
  if (nul != std::string::npos) text->resize(nul);
}

}  // namespace

// ---- link parts ------------------------------------------------------------

size_t proxy_url_after_scheme(std::string_view link) {
  size_t pos = link.find("://");
  link_count_fields(searched(link, 0, pos));
  return pos == std::string_view::npos ? pos : pos + 3;
}

size_t proxy_url_authority_end(std::string_view text) {
  const size_t end = text.find_first_of("/?#");
  link_count_fields(searched(text, 0, end));
  return end;
}

std::optional<std::string> proxy_url_fragment_name(std::string_view link) {
  size_t hash = link.find('#');
  link_count_fields(searched(link, 0, hash));
  if (hash == std::string_view::npos || hash + 1 >= link.size()) return std::nullopt;
  std::string decoded = proxy_percent_decode(link.substr(hash + 1), false);
  std::string_view trimmed = text_trim_ctl_view(decoded);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> proxy_url_userinfo_dup(std::string_view link) {
  size_t start = proxy_url_after_scheme(link);
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = link.substr(start);
  size_t end = proxy_url_authority_end(rest);
  std::string_view authority = end == std::string_view::npos ? rest : rest.substr(0, end);
  size_t at = authority.rfind('@');
  link_count_fields(authority.size());
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return std::string(authority.substr(0, at));
}

void proxy_url_host_port(std::string_view link, std::optional<std::string> *host, int *port, int default_port) {
  if (port) *port = default_port;
  if (host) host->reset();
  size_t start = proxy_url_after_scheme(link);
  if (start == std::string_view::npos) return;
  std::string_view rest = link.substr(start);
  size_t end = proxy_url_authority_end(rest);
  std::string_view authority = end == std::string_view::npos ? rest : rest.substr(0, end);
  size_t at = authority.rfind('@');
  link_count_fields(2 * authority.size());
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return;
    if (host) *host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':' && port)
      *port = read_port_text(authority.substr(close + 2));
    return;
  }
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    if (host) *host = std::string(authority);
    return;
  }
  if (host) *host = std::string(authority.substr(0, colon));
  if (port) *port = read_port_text(authority.substr(colon + 1));
}

std::string_view proxy_link_query(std::string_view link, bool *has_query) {
  if (has_query) *has_query = false;
  size_t q = link.find('?');
  link_count_query(searched(link, 0, q));
  if (q == std::string_view::npos) return {};
  // A fragment that starts before the "?" leaves no query.
  size_t early = raw_fragment_start(link, 0);
  if (early != std::string_view::npos && early < q) return {};
  size_t end = raw_fragment_start(link, q + 1);
  if (has_query) *has_query = true;
  return link.substr(q + 1, end == std::string_view::npos ? std::string_view::npos : end - q - 1);
}

bool proxy_query_cursor::next(proxy_query_param *out) {
  while (pos < query.size()) {
    size_t start = pos;
    size_t amp = query.find('&', pos);
    size_t end = amp == std::string_view::npos ? query.size() : amp;
    pos = amp == std::string_view::npos ? query.size() : amp + 1;
    std::string_view seg = query.substr(start, end - start);
    link_count_query(seg.size() + 1);
    for (;;) {
      if (starts_with_nocase(seg, "amp;")) seg.remove_prefix(4);
      else if (starts_with_nocase(seg, "amp%3b")) seg.remove_prefix(6);
      else if (seg.substr(0, 4) == "#38;") seg.remove_prefix(4);
      else if (starts_with_nocase(seg, "#x26;")) seg.remove_prefix(5);
      else break;
    }
    if (seg.empty()) continue;
    size_t eq = seg.find('=');
    out->key = eq == std::string_view::npos ? seg : seg.substr(0, eq);
    out->value = eq == std::string_view::npos ? std::string_view() : seg.substr(eq + 1);
    out->has_value = eq != std::string_view::npos;
    return true;
  }
  return false;
}

bool proxy_query_key_matches(std::string_view key, std::string_view name, bool plus_as_blank) {
  link_count_query(std::min(key.size(), 3 * name.size() + 3));
  size_t j = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c == '%' && i + 2 < key.size()) {
      int hi = hex_value(key[i + 1]);
      int lo = hex_value(key[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    } else if (c == '+' && plus_as_blank) {
      c = ' ';
    }
    if (j >= name.size() || name[j] != c) return false;
    ++j;
  }
  return j == name.size();
}

int proxy_url_query_count(std::string_view link, std::string_view name) {
  bool has = false;
  std::string_view query = proxy_link_query(link, &has);
  if (!has) return 0;
  int count = 0;
  proxy_query_cursor cur(query);
  proxy_query_param p;
  while (cur.next(&p))
    if (proxy_query_key_matches(p.key, name)) ++count;
  return count;
}

std::optional<std::string> subscription_url_host(std::string_view url) {
  size_t start = proxy_url_after_scheme(url);
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(start);
  size_t end = proxy_url_authority_end(rest);
  std::string_view authority = end == std::string_view::npos ? rest : rest.substr(0, end);
  size_t at = authority.find('@');
  link_count_fields(2 * authority.size());
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    std::string_view h = close == std::string_view::npos ? authority.substr(1) : authority.substr(1, close - 1);
    if (h.empty()) return std::nullopt;
    return std::string(h);
  }
  size_t colon = authority.find(':');
  std::string_view h = colon == std::string_view::npos ? authority : authority.substr(0, colon);
  if (h.empty()) return std::nullopt;
  return std::string(h);
}

int proxy_query_single_value(std::optional<std::string> *out, std::string_view link, std::string_view name,
                             bool required) {
  out->reset();
  int count = proxy_url_query_count(link, name);
  if (count > 1) return 0;
  if (count == 0) return required ? 0 : 1;
  std::optional<std::string> value = proxy_query_value(link, name, true, false);
  if (!value) return 0;
  if (required && value->empty()) return 0;
  *out = std::move(value);
  return 1;
}

std::optional<std::string> proxy_query_joined_values(std::string_view link, std::string_view name) {
  bool has = false;
  std::string_view query = proxy_link_query(link, &has);
  if (!has) return std::nullopt;
  std::string joined;
  proxy_query_cursor cur(query);
  proxy_query_param p;
  while (cur.next(&p)) {
    if (!p.has_value || !proxy_query_key_matches(p.key, name)) continue;
    if (!proxy_percent_encoding_valid(p.value)) continue;
    std::string decoded = proxy_percent_decode(p.value, true);
    std::string_view v = text_trim_ctl_view(decoded);
    if (v.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined.append(v);
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

int proxy_query_bool_any(bool *out, std::string_view link, const char *label, const proxy_identity &identity,
                         std::initializer_list<const char *> names) {
  *out = false;
  for (const char *name : names) {
    std::optional<std::string> value;
    if (!proxy_query_field(&value, link, name, label, identity)) return 0;
    if (!value) continue;
    if (*value == "1" || text_equals_nocase_nonempty(*value, "true")) {
      *out = true;
      return 1;
    }
    if (*value == "0" || text_equals_nocase_nonempty(*value, "false")) {
      *out = false;
      return 1;
    }
    std::string id = proxy_format_log_id_parts(identity);
    std::string shown = proxy_log_sanitize(*value, 64);
    proxy_parser_log(LOG_LEVEL_WARN, "%s: %s: invalid boolean query field '%s' value '%s'", id.c_str(),
                     label_or(label, "Proxy"), name, shown.c_str());
    return 0;
  }
  return 1;
}

int proxy_scheme_is_hysteria2(std::string_view link) {
  return link.starts_with("hysteria2://") || link.starts_with("hy2://") ||
         link.starts_with("hysteria2+realm://") || link.starts_with("hysteria2+realm+http://");
}

int proxy_scheme_is_socks(std::string_view link) {
  return link.starts_with("socks://") || link.starts_with("socks5://") || link.starts_with("socks4a://") ||
         link.starts_with("socks4://");
}

// ---- raw-link reads ----------------------------------------------------------

// One pass over the raw query: the first parameter with "=" whose key
// matches decides; key_seen says whether the key occurs at all.
static std::optional<std::string> raw_query_value(std::string_view link, std::string_view name, bool plus_as_blank,
                                                  bool trim, bool *key_seen) {
  if (key_seen) *key_seen = false;
  bool has = false;
  std::string_view query = proxy_link_query(link, &has);
  if (!has) return std::nullopt;
  proxy_query_cursor cur(query);
  proxy_query_param p;
  while (cur.next(&p)) {
    if (!proxy_query_key_matches(p.key, name)) continue;
    if (key_seen) *key_seen = true;
    if (!p.has_value) continue;
    if (!proxy_percent_encoding_valid(p.value)) return std::nullopt;
    std::string decoded = proxy_percent_decode(p.value, plus_as_blank);
    if (trim) {
      std::string_view v = text_trim_ctl_view(decoded);
      if (v.size() != decoded.size()) decoded = std::string(v);
    }
    return decoded;
  }
  return std::nullopt;
}

std::optional<std::string> proxy_query_value(std::string_view link, std::string_view name, bool plus_as_blank,
                                             bool trim) {
  if (name.empty()) return std::nullopt;
  return raw_query_value(link, name, plus_as_blank, trim, nullptr);
}

int proxy_query_field(std::optional<std::string> *out, std::string_view link, std::string_view name,
                      const char *label, const proxy_identity &identity) {
  out->reset();
  if (link.empty() || name.empty()) return 1;
  bool seen = false;
  *out = raw_query_value(link, name, false, true, &seen);
  if (!*out && seen) {
    std::string id = proxy_format_log_id_parts(identity);
    std::string key(name);
    proxy_parser_log(LOG_LEVEL_WARN, "%s: %s: failed to extract query field '%s'", id.c_str(),
                     label && *label ? label : "Proxy", key.c_str());
    return 0;
  }
  return 1;
}

int proxy_query_field_into(std::string *field, std::string_view link, std::string_view name, const char *label,
                           const proxy_identity &identity, bool *present) {
  std::optional<std::string> value;
  if (present) *present = false;
  if (!proxy_query_field(&value, link, name, label, identity)) return 0;
  if (value) {
    *field = std::move(*value);
    if (present) *present = true;
  } else {
    field->clear();
  }
  return 1;
}

// ---- decoding --------------------------------------------------------------

std::string proxy_percent_decode(std::string_view text, bool plus_as_blank) {
  link_count_fields(text.size());
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_blank && c == '+' ? ' ' : c);
  }
  // Texts end at their first NUL byte, as everywhere else they travel.
  cut_at_nul(&out);
  return out;
}

int proxy_percent_encoding_valid(std::string_view text) {
  link_count_fields(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size()) return 0;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return 0;
    i += 2;
  }
  return 1;
}

std::optional<std::string> proxy_percent_decode_checked(std::string_view text) {
  if (!proxy_percent_encoding_valid(text)) return std::nullopt;
  return proxy_percent_decode(text, false);
}

std::optional<std::string> proxy_percent_decode_checked_plus(std::string_view text) {
  if (!proxy_percent_encoding_valid(text)) return std::nullopt;
  return proxy_percent_decode(text, true);
}

std::optional<std::string> proxy_percent_decode_printable(std::string_view text) {
  if (!proxy_percent_encoding_valid(text)) return std::nullopt;
  link_count_fields(text.size());
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  std::string decoded = proxy_percent_decode(text, false);
  link_count_fields(decoded.size());
  for (char c : decoded)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  return decoded;
}

// ---- user-information splitters -------------------------------------------

static int split_two(ProxyConfig &record, const std::optional<std::string> &userinfo, const char *label,
                     std::string *first, std::string *second) {
  if (!userinfo) return 1;
  std::string_view ui(*userinfo);
  size_t colon = ui.find(':');
  link_count_fields(searched(ui, 0, colon));
  std::optional<std::string> a = proxy_percent_decode_checked(colon == std::string_view::npos ? ui : ui.substr(0, colon));
  std::optional<std::string> b;
  if (colon != std::string_view::npos) b = proxy_percent_decode_checked(ui.substr(colon + 1));
  if (!a || (colon != std::string_view::npos && !b)) {
    proxy_parser_log(LOG_LEVEL_WARN, "%s: invalid percent-encoding in userinfo surface", label_or(label, "Proxy"));
    return 0;
  }
  *first = std::move(*a);
  if (b) *second = std::move(*b);
  return 1;
}

int proxy_userinfo_user_password(ProxyConfig &record, const std::optional<std::string> &userinfo,
                                 const char *label) {
  return split_two(record, userinfo, label, &record.username, &record.password);
}

int proxy_userinfo_uuid_password(ProxyConfig &record, const std::optional<std::string> &userinfo,
                                 const char *label) {
  return split_two(record, userinfo, label, &record.uuid, &record.password);
}

int proxy_userinfo_password(ProxyConfig &record, const std::optional<std::string> &userinfo, const char *label) {
  if (!userinfo) return 1;
  std::optional<std::string> pw = proxy_percent_decode_checked(*userinfo);
  if (!pw) {
    proxy_parser_log(LOG_LEVEL_WARN, "%s: invalid percent-encoding in password surface", label_or(label, "Proxy"));
    return 0;
  }
  record.password = std::move(*pw);
  return 1;
}

// ---- value checks and cleaning ----------------------------------------------

static bool endpoint_bad_byte(unsigned char c) {
  return (c >= 0x01 && c <= 0x20) || c == 0x7F || c == '"' || c == '\'' || c == ',' || c == ';';
}

int proxy_endpoint_value_check(std::string_view value, bool required, const char *label,
                               const char *field_label, const proxy_identity &identity) {
  const char *plabel = label_or(label, "Proxy");
  const char *flabel = label_or(field_label, "endpoint value");
  if (value.empty()) {
    if (!required) return 1;
    std::string id = proxy_format_log_id_parts(identity);
    proxy_parser_log(LOG_LEVEL_WARN, "%s: missing required %s for %s", plabel, flabel, id.c_str());
    return 0;
  }
  link_count_fields(value.size());
  for (char c : value) {
    if (!endpoint_bad_byte(static_cast<unsigned char>(c))) continue;
    std::string shown = proxy_log_sanitize(value, 256);
    std::string id = proxy_format_log_id_parts(identity);
    proxy_parser_log(LOG_LEVEL_WARN, "%s: invalid %s '%s' for %s - rejecting", plabel, flabel,
                     shown.empty() ? "(invalid)" : shown.c_str(), id.c_str());
    return 0;
  }
  return 1;
}

int proxy_host_check(std::string_view host, const char *label, const proxy_identity &identity) {
  if (!proxy_endpoint_value_check(host, true, label, "host", identity)) return 0;
  std::optional<std::string> decoded = proxy_percent_decode_printable(host);
  if (!decoded) {
    std::string shown = proxy_log_sanitize(host, 256);
    std::string id = proxy_format_log_id_parts(identity);
    proxy_parser_log(LOG_LEVEL_WARN, "%s: invalid percent-encoded host '%s' for %s - rejecting",
                     label_or(label, "Proxy"), shown.c_str(), id.c_str());
    return 0;
  }
  return proxy_endpoint_value_check(*decoded, true, label, "decoded host", identity);
}

int proxy_url_endpoint(ProxyConfig &record, std::string_view link, int default_port, const char *label) {
  std::optional<std::string> host;
  int port = default_port;
  proxy_url_host_port(link, &host, &port, default_port);
  record.server = host ? std::move(*host) : std::string();
  record.port = port;
  return proxy_host_check(record.server, label, record);
}

int proxy_query_sni(ProxyConfig &record, std::string_view link, const char *label, const char *key,
                    const char *fallback_key) {
  std::optional<std::string> value;
  if (!proxy_query_field(&value, link, key, label, record)) return 0;
  record.sni = value ? std::move(*value) : std::string();
  if (!proxy_endpoint_value_check(record.sni, false, label, key, record)) return 0;
  if (record.sni.empty() && fallback_key) {
    if (!proxy_query_field(&value, link, fallback_key, label, record)) return 0;
    record.sni = value ? std::move(*value) : std::string();
    if (!proxy_endpoint_value_check(record.sni, false, label, fallback_key, record)) return 0;
  }
  return 1;
}

int proxy_value_check_no_space(const std::string &value, const char *label, const char *field_label,
                               const proxy_identity &identity) {
  link_count_fields(value.size());
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) {
      std::string id = proxy_format_log_id_parts(identity);
      proxy_parser_log(LOG_LEVEL_WARN, "%s: %s contains invalid space/control characters, rejecting %s",
                       label_or(label, "Proxy"), field_label ? field_label : "value", id.c_str());
      return 0;
    }
  }
  return 1;
}

void proxy_field_clean(std::string *field) {
  if (!field || field->empty()) return;
  link_count_fields(field->size());
  std::string_view v(*field);
  while (!v.empty() && is_ctl_or_space(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && is_ctl_or_space(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  strip_quotes_and_separators(v);
  if (v.size() == field->size()) return;
  size_t off = static_cast<size_t>(v.data() - field->data());
  size_t len = v.size();
  field->erase(0, off);
  field->resize(len);
}

void proxy_field_clean_if_set(std::string *field) {
  if (field && !field->empty()) proxy_field_clean(field);
}

void proxy_field_clean_logged(std::string *field, const char *field_label, const proxy_identity &identity) {
  if (!field || field->empty()) return;
  link_count_fields(2 * field->size());
  std::string before = *field;
  proxy_field_clean(field);
  if (*field == before) return;
  std::string id = proxy_format_log_id_parts(identity);
  size_t b = utf8_cut_length(before, 96);
  size_t a = utf8_cut_length(*field, 96);
  const char *after = field->empty() ? "(cleared)" : field->c_str();
  if (field->empty()) a = std::strlen(after);
  proxy_parser_log(LOG_LEVEL_INFO, "Sanitized raw %s for %s: '%.*s' -> '%.*s'", field_label ? field_label : "field",
                   id.c_str(), static_cast<int>(b), before.c_str(), static_cast<int>(a), after);
}

bool proxy_list_field_clean(std::string *field, bool dedup, bool strip_quotes) {
  if (!field || field->empty()) return true;
  std::string out;
  std::string_view text(*field);
  std::vector<std::string_view> kept;
  // A link may carry tens of thousands of items: the kept ones are found
  // through an index, not compared one by one. Each kept item the index
  // reads is compared with the item looked up, counted (items of other
  // lengths differ at once).
  std::string_view looked_up;
  const auto kept_at = [&kept, &looked_up](uint32_t at) {
    work_count(work_reader::link_dedup, std::min(kept[at].size(), looked_up.size()) + 1);
    return kept[at];
  };
  text_index seen;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    size_t end = comma == std::string_view::npos ? text.size() : comma;
    std::string_view item = text.substr(start, end - start);
    // The item is found, checked, hashed and written out.
    work_count(work_reader::link_dedup, 4 * item.size() + 1);
    start = end + 1;
    item = text_trim_ctl_view(item);
    if (strip_quotes)
      while (!item.empty() && (item.front() == '"' || item.front() == '\'')) item.remove_prefix(1);
    while (!item.empty()) {
      unsigned char c = static_cast<unsigned char>(item.back());
      if (c < 0x20 || c == 0x7F || c == ' ' || c == '"' || c == '\'' || c == ';')
        item.remove_suffix(1);
      else
        break;
    }
    bool ok = !item.empty();
    for (char c : item) {
      bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_' || c == '/';
      if (!good) {
        ok = false;
        break;
      }
    }
    looked_up = item;
    if (ok && dedup) ok = seen.find(item, static_cast<uint32_t>(kept.size()), kept_at) == text_index::NOT_FOUND;
    if (ok) {
      kept.push_back(item);
      if (dedup && !seen.grew(static_cast<uint32_t>(kept.size()), kept_at)) return false;
    }
    if (comma == std::string_view::npos) break;
  }
  for (std::string_view k : kept) {
    if (!out.empty()) out += ',';
    out.append(k);
  }
  *field = std::move(out);
  return true;
}

void proxy_field_state_from_presence(proxy_field<std::string> *field, bool present) {
  if (!field || field->is_invalid()) return;
  if (!field->value.empty())
    field->state = proxy_field_state::set;
  else if (present)
    field->state = proxy_field_state::empty;
}

proxy_field_state proxy_enum_field_normalize(std::string *field, std::initializer_list<const char *> allowed) {
  if (!field || field->empty()) return proxy_field_state::absent;
  proxy_field_clean(field);
  if (field->empty()) return proxy_field_state::empty;
  ascii_lower_inplace(field);
  return text_list_contains(*field, allowed) ? proxy_field_state::set : proxy_field_state::invalid;
}

int proxy_field_replace(std::string *field, std::string_view text) {
  field->assign(text.data(), text.size());
  return 1;
}

void proxy_field_from_json_value(proxy_field<std::string> *field, json_object *value) {
  if (!value) return;
  json_type t = json_object_get_type(value);
  if (t == json_type_string) {
    std::string text(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
    cut_at_nul(&text);
    if (text.empty()) {
      field->value.clear();
      field->state = proxy_field_state::empty;
      return;
    }
    field->value = std::move(text);
    proxy_field_state_from_presence(field, true);
    return;
  }
  const char *json = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  field->value = json ? json : "";
  link_count_fields(2 * field->value.size());
  if (t == json_type_object || t == json_type_array)
    proxy_field_state_from_presence(field, true);
  else
    field->state = proxy_field_state::invalid;
}

int text_list_contains(std::string_view text, std::initializer_list<const char *> list) {
  for (const char *item : list)
    if (item && text == item) return 1;
  return 0;
}

int text_equals_nocase_nonempty(std::string_view a, std::string_view b) {
  if (a.empty() || a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return 0;
  }
  return 1;
}

bool char_is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view text_trim_space_view(std::string_view text) {
  const size_t before = text.size();
  while (!text.empty() && char_is_c_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && char_is_c_space(text.back())) text.remove_suffix(1);
  link_count_fields(before - text.size() + 1);
  return text;
}

std::string_view text_trim_ctl_view(std::string_view text) {
  const size_t before = text.size();
  while (!text.empty() && is_ctl_or_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_ctl_or_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  link_count_fields(before - text.size() + 1);
  return text;
}

void text_trim_space(std::string *text) {
  if (!text) return;
  std::string_view v = text_trim_space_view(*text);
  if (v.size() == text->size()) return;
  *text = std::string(v);
}

int packet_encoding_is_valid(const char *text) {
  if (!text || !*text) return 1;
  std::string_view t(text);
  return t == "none" || t == "packetaddr" || t == "xudp";
}

void ascii_lower_inplace(std::string *text) {
  link_count_fields(text->size());
  for (char &c : *text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

void ascii_upper_inplace(std::string *text) {
  link_count_fields(text->size());
  for (char &c : *text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

// ---- numbers, ranges, Base64 ------------------------------------------------

int text_parse_int64_strict(std::string_view text, int64_t *out) {
  text = text_trim_space_view(text);
  link_count_fields(text.size());
  if (text.empty()) return 0;
  bool neg = false;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
  }
  if (i >= text.size()) return 0;
  uint64_t value = 0;
  const uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return 0;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (limit - d) / 10) return 0;
    value = value * 10 + d;
  }
  int64_t result;
  if (neg)
    result = value == 9223372036854775808ULL ? INT64_MIN : -static_cast<int64_t>(value);
  else
    result = static_cast<int64_t>(value);
  if (out) *out = result;
  return 1;
}

int text_parse_int64_or_integral_decimal(std::string_view text, int64_t *out) {
  if (text_parse_int64_strict(text, out)) return 1;
  std::string_view t = text_trim_space_view(text);
  size_t dot = t.find('.');
  if (dot == std::string_view::npos) return 0;
  std::string_view frac = t.substr(dot + 1);
  if (frac.empty()) return 0;
  for (char c : frac)
    if (c != '0') return 0;
  std::string_view whole = t.substr(0, dot);
  if (whole.empty() || whole == "+" || whole == "-") return 0;
  return text_parse_int64_strict(whole, out);
}

int proxy_json_get_int64(json_object *value, int64_t *out) {
  if (!value) return 0;
  switch (json_object_get_type(value)) {
    case json_type_int:
      if (json_object_get_uint64(value) > static_cast<uint64_t>(INT64_MAX) && json_object_get_int64(value) >= 0)
        return 0;
      if (out) *out = json_object_get_int64(value);
      return 1;
    case json_type_double: {
      const char *s = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
      return s ? text_parse_int64_or_integral_decimal(s, out) : 0;
    }
    case json_type_string:
      return text_parse_int64_or_integral_decimal(
          std::string_view(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value))), out);
    default:
      return 0;
  }
}

static proxy_int_range range_from(bool ok, int64_t from, int64_t to) {
  proxy_int_range r;
  if (!ok || from < 0 || to < 0 || from > to) return r;
  if (from == 0 && to == 0) {
    r.valid = true;
    r.zero = true;
    return r;
  }
  if (from == 0) return r;
  r.valid = true;
  r.from = from;
  r.to = to;
  return r;
}

proxy_int_range proxy_json_parse_int_range(json_object *value) {
  if (!value) return {};
  int64_t a = 0, b = 0;
  switch (json_object_get_type(value)) {
    case json_type_int:
    case json_type_double: {
      bool ok = proxy_json_get_int64(value, &a);
      return range_from(ok, a, a);
    }
    case json_type_string: {
      std::string_view t(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      if (text_trim_space_view(t).empty()) return range_from(true, 0, 0);
      size_t dash = t.find('-');
      if (dash == std::string_view::npos) {
        bool ok = text_parse_int64_or_integral_decimal(t, &a);
        return range_from(ok, a, a);
      }
      bool ok = text_parse_int64_or_integral_decimal(t.substr(0, dash), &a) &&
                text_parse_int64_or_integral_decimal(t.substr(dash + 1), &b);
      return range_from(ok, a, b);
    }
    case json_type_array: {
      if (json_object_array_length(value) != 2) return {};
      json_object *x = json_object_array_get_idx(value, 0);
      json_object *y = json_object_array_get_idx(value, 1);
      auto is_num = [](json_object *o) {
        return o && (json_object_get_type(o) == json_type_int || json_object_get_type(o) == json_type_double);
      };
      if (!is_num(x) || !is_num(y)) return {};
      bool ok = proxy_json_get_int64(x, &a) && proxy_json_get_int64(y, &b);
      return range_from(ok, a, b);
    }
    case json_type_object: {
      json_object *x = nullptr, *y = nullptr;
      if (!json_object_object_get_ex(value, "from", &x) || !json_object_object_get_ex(value, "to", &y)) return {};
      bool ok = proxy_json_get_int64(x, &a) && proxy_json_get_int64(y, &b);
      return range_from(ok, a, b);
    }
    default:
      return {};
  }
}

static bool parse_bound(std::string_view part, int64_t *out) {
  part = text_trim_space_view(part);
  if (part.empty()) return false;
  int64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v >= 2147483648LL) return false;
  }
  *out = v;
  return true;
}

int range_text_parse(std::string_view text, int64_t minimum, int64_t *from, int64_t *to) {
  link_count_fields(2 * text.size());
  int64_t a = 0, b = 0;
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    if (!parse_bound(text, &a)) return 0;
    b = a;
  } else {
    if (!parse_bound(text.substr(0, dash), &a) || !parse_bound(text.substr(dash + 1), &b)) return 0;
  }
  if (a < minimum || b < minimum || b < a) return 0;
  if (from) *from = a;
  if (to) *to = b;
  return 1;
}

int xray_finalmask_number_or_range_valid(json_object *value, int64_t minimum, int64_t maximum) {
  if (!value) return 0;
  json_type t = json_object_get_type(value);
  if (t == json_type_int || t == json_type_double) {
    int64_t v = 0;
    if (t == json_type_int) {
      if (!proxy_json_get_int64(value, &v)) return 0;
    } else {
      double d = json_object_get_double(value);
      if (!std::isfinite(d) || d != std::floor(d) || d < -2147483648.0 || d > 2147483647.0) return 0;
      v = static_cast<int64_t>(d);
    }
    if (v > 2147483647LL || v < 0) return 0;
    if (minimum >= 1 && v < 1) return 0;
    if (v < minimum) return 0;
    if (maximum != -1 && v > maximum) return 0;
    return 1;
  }
  if (t == json_type_string) {
    int64_t a = 0, b = 0;
    std::string_view s(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
    if (!range_text_parse(s, minimum, &a, &b)) return 0;
    if (maximum != -1 && b > maximum) return 0;
    return 1;
  }
  return 0;
}

int json_string_array_nonempty_items(json_object *value) {
  if (!value || json_object_get_type(value) != json_type_array) return 0;
  size_t n = json_object_array_length(value);
  for (size_t i = 0; i < n; ++i) {
    json_object *e = json_object_array_get_idx(value, i);
    if (!e || json_object_get_type(e) != json_type_string || json_object_get_string_len(e) == 0) return 0;
  }
  return 1;
}

int finalmask_sudoku_mask_valid(json_object *value) {
  if (!value) return 1;
  if (json_object_get_type(value) != json_type_object) return 0;
  json_object_object_foreach(value, key, member) {
    std::string_view k(key);
    if (k == "password" || k == "ascii" || k == "customTable") {
      if (!member || json_object_get_type(member) != json_type_string) return 0;
    } else if (k == "customTables") {
      if (!json_string_array_nonempty_items(member)) return 0;
    } else if (k == "paddingMin" || k == "paddingMax") {
      if (!xray_finalmask_number_or_range_valid(member, 0, -1)) return 0;
    } else {
      return 0;
    }
  }
  return 1;
}

int base64_char_is_valid(char c) { return base64_char_value(c) >= 0; }

int base64_decode_lenient(std::string_view text, std::string *out, size_t size) {
  link_count_fields(text.size());
  out->clear();
  bool no_memory = false;
  std::optional<std::string> decoded = base64_decode(text, {}, &no_memory);
  if (!decoded) return no_memory ? BASE64_NO_MEMORY : -1;
  if (decoded->empty()) return 0;
  if (decoded->size() + 1 > size) return -1;
  *out = std::move(*decoded);
  return static_cast<int>(out->size());
}

// ---- log text ----------------------------------------------------------------

std::string proxy_log_sanitize(std::string_view text, size_t size) {
  if (size == 0) return {};
  std::string out;
  if (size < 4) {
    if (!text.empty()) out.assign(size - 1, '.');
    return out;
  }
  bool cut = text.size() > size - 4;
  size_t keep = cut ? utf8_cut_length(text, size - 4) : text.size();
  link_count_fields(2 * keep);
  out.reserve(keep + 3);
  for (size_t i = 0; i < keep; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out.push_back(c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c));
  }
  if (cut) out += "...";
  while (!out.empty() && char_is_c_space(out.back())) out.pop_back();
  return out;
}

std::string proxy_log_sanitize_or_empty(const char *text, size_t size) {
  if (!text) return {};
  return proxy_log_sanitize(text, size);
}

std::string proxy_log_secret(std::string_view text) {
  if (text.empty()) return "(empty)";
  return "(redacted)";
}

void proxy_describe_append(std::string *buffer, size_t size, const char *key, const char *value) {
  if (!buffer || size == 0 || !key || !value || !*value) return;
  std::string shown = proxy_log_sanitize(value, 256);
  if (shown.empty()) return;
  std::string piece;
  if (!buffer->empty()) piece += ", ";
  piece += key;
  piece += '=';
  piece += shown;
  size_t room = size - 1 > buffer->size() ? size - 1 - buffer->size() : 0;
  buffer->append(piece, 0, utf8_cut_length(piece, room));
}

std::string proxy_describe_source(const ProxyConfig *record, const char *source, const char *section, size_t size) {
  std::string out;
  if (size == 0) return out;
  bool from_sub = (source && std::string_view(source) == "subscription") ||
                  (record && (!record->subscription->name.empty() || record->subscription->url_index > 0 ||
                              record->subscription->url_count > 0));
  const char *src;
  if (from_sub)
    src = "subscription";
  else if (source && *source)
    src = source;
  else if (record)
    src = record->role == 1 ? "chain" : record->role == 2 ? "failover" : "proxy";
  else
    src = "proxy";
  proxy_describe_append(&out, size, "source", src);
  proxy_describe_append(&out, size, "section", section);
  if (from_sub) {
    const char *sub = record && !record->subscription->name.empty() ? record->subscription->name.c_str() : "(unnamed)";
    proxy_describe_append(&out, size, "subscription", sub);
    if (record && record->subscription->url_index > 0) {
      std::string idx = std::to_string(record->subscription->url_index);
      if (record->subscription->url_count != 0) idx += "/" + std::to_string(record->subscription->url_count);
      proxy_describe_append(&out, size, "subscription_url", idx.c_str());
    }
  }
  if (record) {
    const char *p = !record->name.empty() ? record->name.c_str()
                    : !record->server.empty() ? record->server.c_str()
                                              : "(unnamed)";
    proxy_describe_append(&out, size, "proxy", p);
  }
  return out;
}

int proxy_description_is_prebuilt(const char *text) {
  return text && std::string_view(text).starts_with("source=");
}

// ---- log identity ----------------------------------------------------------

std::string proxy_format_log_id_parts(const proxy_identity &identity, size_t size) {
  std::string_view server = identity.known && !identity.server.empty() ? identity.server : "(unknown)";
  std::string_view v = text_trim_space_view(server);
  strip_quotes_and_separators(v);
  if (v.empty()) v = server;
  std::string host = proxy_log_sanitize(v, 256);
  if (host.empty()) host = "(unknown)";
  int port = identity.known ? identity.port : 0;
  std::string out;
  if (identity.known && !identity.name.empty()) {
    std::string name = proxy_log_sanitize(identity.name, 256);
    out = "'" + name + "' (" + host + ":" + std::to_string(port) + ")";
  } else {
    out = host + ":" + std::to_string(port);
  }
  if (size == 0) return {};
  if (out.size() > size - 1) out.resize(utf8_cut_length(out, size - 1));
  return out;
}

std::string proxy_format_log_id_parts(std::string_view name, std::string_view server, int port, size_t size) {
  return proxy_format_log_id_parts(proxy_identity(name, server, port), size);
}

std::string proxy_format_log_id(const ProxyConfig *record, size_t size) {
  if (!record) return proxy_format_log_id_parts(proxy_identity(), size);
  return proxy_format_log_id_parts(proxy_identity(*record), size);
}

std::string proxy_format_log_context(const char *context, const ProxyConfig *record, size_t size) {
  std::string ctx = context ? proxy_log_sanitize(context, 256) : std::string();
  std::string id = proxy_format_log_id(record, size);
  std::string out = ctx.empty() ? id : ctx + " for " + id;
  if (size == 0) return {};
  if (out.size() > size - 1) out.resize(utf8_cut_length(out, size - 1));
  return out;
}

std::string proxy_describe_for_log(const ProxyConfig *record, const char *context, const char *section) {
  if (section && std::string_view(section).starts_with("source=")) {
    std::string_view s(section);
    return std::string(s.substr(0, utf8_cut_length(s, 1023)));
  }
  if (section && *section) return proxy_describe_source(record, nullptr, section, 1024);
  return proxy_format_log_context(context, record, 1024);
}
