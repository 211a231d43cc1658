// The link dispatcher and the machinery the scheme parsers share.
#include "proxy/link_parser.h"

#include "core/logger.h"
#include "core/redact.h"
#include "platform/process_wide.h"
#include "proxy/link_fields.h"
#include "proxy/link_schemes.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr const char *kModule = "proxy_parser";
constexpr size_t kLastErrorMax = 511;

// What the parser running on this thread logs under and last refused.
struct parse_context {
  std::string label;
  bool has_label = false;
  std::string last_error;
};
thread_local parse_context t_context;

// The query index's counters, counted once a self-test has reset them.
struct index_counters {
  std::atomic<bool> enabled{false};
  std::atomic<uint64_t> urls{0}, entries{0}, lookups{0}, probes{0}, keys{0}, matches{0}, fallbacks{0};
};

index_counters &counters() { return process_wide<index_counters>(); }

inline void count(std::atomic<uint64_t> &counter, uint64_t n = 1) {
  if (counters().enabled.load(std::memory_order_relaxed)) counter.fetch_add(n, std::memory_order_relaxed);
}

void format_message(char (&buf)[kLastErrorMax + 1], const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(buf, sizeof buf, format, args);
  if (n < 0) {
    va_end(copy);
    buf[0] = '\0';
    return;
  }
  if (static_cast<size_t>(n) > kLastErrorMax) {
    // Cut on a character boundary: format the whole text once more.
    std::string full(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(full.data(), full.size(), format, copy);
    full.resize(static_cast<size_t>(n));
    size_t keep = utf8_cut_length(full, kLastErrorMax);
    std::memcpy(buf, full.data(), keep);
    buf[keep] = '\0';
  }
  va_end(copy);
}

void emit_line(int level, const char *message) {
  if (t_context.has_label)
    logger_log(level, kModule, "Section %s: %s", t_context.label.c_str(), message);
  else
    logger_log(level, kModule, "%s", message);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decode a query name into out ("+" stays "+"); false for a bad escape.
bool decode_name(std::string_view raw, std::string *out) {
  if (!proxy_percent_encoding_valid(raw)) return false;
  *out = proxy_percent_decode(raw, false);
  return true;
}

bool decimal_int32(std::string_view text, int32_t *out) {
  if (text.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
  }
  if (i >= text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return false;
    v = v * 10 + (text[i] - '0');
    if (v > 2147483648LL) return false;
  }
  if (neg) v = -v;
  if (v > 2147483647LL || v < -2147483648LL) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

struct prefix_entry {
  const char *prefix;
  ProxyConfigPtr (*parser)(std::string_view);
  const char *failure;
};

const prefix_entry kPrefixes[] = {
    {"vless://", proxy_parse_vless_url, "VLESS: parse failed"},
    {"vmess://", proxy_parse_vmess_url, "VMess: parse failed"},
    {"trojan://", proxy_parse_trojan_url, "Trojan: parse failed"},
    {"ss://", proxy_parse_ss_url, "Shadowsocks: parse failed"},
    {"hysteria://", proxy_parse_hysteria_url, "Hysteria: parse failed"},
    {"hysteria2://", proxy_parse_hysteria2_url, "Hysteria2: parse failed"},
    {"hy2://", proxy_parse_hysteria2_url, "Hysteria2: parse failed"},
    {"hysteria2+realm://", proxy_parse_hysteria2_url, "Hysteria2: parse failed"},
    {"hysteria2+realm+http://", proxy_parse_hysteria2_url, "Hysteria2: parse failed"},
    {"tuic://", proxy_parse_tuic_url, "TUIC: parse failed"},
    {"anytls://", proxy_parse_anytls_url, "AnyTLS: parse failed"},
    {"mieru://", proxy_parse_mieru_url, "Mieru: parse failed"},
    {"mierus://", proxy_parse_mieru_url, "Mieru: parse failed"},
    {"sudoku://", proxy_parse_sudoku_url, "Sudoku: parse failed"},
    {"naive+", proxy_parse_naive_url, "Naive: parse failed"},
    {"socks://", proxy_parse_socks_url, "SOCKS: parse failed"},
    {"socks5://", proxy_parse_socks_url, "SOCKS: parse failed"},
    {"socks4a://", proxy_parse_socks_url, "SOCKS: parse failed"},
    {"socks4://", proxy_parse_socks_url, "SOCKS: parse failed"},
    {"http://", proxy_parse_http_url, "HTTP proxy: parse failed"},
    {"https://", proxy_parse_http_url, "HTTP proxy: parse failed"},
};

ProxyConfigPtr dispatch(std::string_view link) {
  t_context.last_error.clear();
  if (link.size() <= 4) {
    proxy_parser_log(LOG_LEVEL_ERR, "Invalid proxy URL");
    return nullptr;
  }
  const prefix_entry *entry = nullptr;
  for (const prefix_entry &e : kPrefixes) {
    if (link.starts_with(e.prefix)) {
      entry = &e;
      break;
    }
  }
  if (!entry) {
    if (link.find("://") != std::string_view::npos) {
      // Only scheme://host:port: an unknown scheme may carry its secrets
      // anywhere (ssr:// packs the password into the "host").
      std::string shown = kx_redact_url(link);
      // The redaction lower-cases the scheme; the user must see it as written,
      // or "VLESS://" reads as though "vless://" itself were refused.
      size_t sep = link.find("://");
      if (shown.size() >= sep + 3 && shown.compare(sep, 3, "://") == 0) shown.replace(0, sep, link.substr(0, sep));
      std::string clean = proxy_log_sanitize(shown, 256);
      proxy_parser_log(LOG_LEVEL_WARN, "Unsupported proxy URL scheme: %s", clean.c_str());
      return nullptr;
    }
    if (t_context.last_error.empty()) proxy_parser_set_last_error("proxy parse failed");
    return nullptr;
  }
  ProxyConfigPtr record = entry->parser(link);
  if (record) {
    t_context.last_error.clear();
    if (record->insecure) {
      // The link switched its own certificate check off; that is how such
      // links work, so it is kept, but said once.
      std::string id = proxy_format_log_id(record.get());
      proxy_parser_note(LOG_LEVEL_WARN, "%s: TLS certificate verification is disabled by the link for %s",
                        proxy_type_name(record->type), id.c_str());
    }
    return record;
  }
  if (t_context.last_error.empty()) proxy_parser_set_last_error(entry->failure);
  return nullptr;
}

std::string_view until_nul(std::string_view link) {
  size_t nul = link.find('\0');
  return nul == std::string_view::npos ? link : link.substr(0, nul);
}

}  // namespace

// ---- entry points ----------------------------------------------------------

ProxyConfigPtr proxy_parse_url(std::string_view link) {
  try {
    return dispatch(until_nul(link));
  } catch (const std::bad_alloc &) {
    proxy_parser_set_last_error("out of memory while parsing proxy URL");
    logger_log(LOG_LEVEL_ERR, kModule, "out of memory while parsing proxy URL");
    return nullptr;
  }
}

ProxyConfigPtr proxy_parse_url(const char *link) {
  if (!link) {
    t_context.last_error.clear();
    proxy_parser_log(LOG_LEVEL_ERR, "Invalid proxy URL");
    return nullptr;
  }
  return proxy_parse_url(std::string_view(link));
}

ProxyConfigPtr proxy_parse_url_labeled(std::string_view link, const char *label) try {
  std::string previous_label = t_context.label;
  bool previous_has = t_context.has_label;
  proxy_parser_set_context(label);
  t_context.last_error.clear();
  ProxyConfigPtr record = proxy_parse_url(link);
  if (record) t_context.last_error.clear();
  t_context.label = std::move(previous_label);
  t_context.has_label = previous_has;
  return record;
} catch (const std::bad_alloc &) {
  return nullptr;
}

ProxyConfigPtr proxy_parse_url_labeled(const char *link, const char *label) {
  if (!link) {
    std::string previous_label = t_context.label;
    bool previous_has = t_context.has_label;
    proxy_parser_set_context(label);
    ProxyConfigPtr record = proxy_parse_url(static_cast<const char *>(nullptr));
    t_context.label = std::move(previous_label);
    t_context.has_label = previous_has;
    return record;
  }
  return proxy_parse_url_labeled(std::string_view(link), label);
}

const char *proxy_parser_last_error() {
  return t_context.last_error.empty() ? "proxy parse failed" : t_context.last_error.c_str();
}

const std::string &proxy_parser_last_error_text() { return t_context.last_error; }

// ---- thread state and the parser log ---------------------------------------

std::string proxy_parser_set_context(const char *label) {
  std::string previous = t_context.has_label ? t_context.label : std::string();
  if (label && *label) {
    t_context.label = label;
    t_context.has_label = true;
  } else {
    t_context.label.clear();
    t_context.has_label = false;
  }
  return previous;
}

std::string proxy_parser_set_label(const char *label) { return proxy_parser_set_context(label); }

void proxy_parser_set_last_error(const char *text) {
  if (!text || !*text) {
    t_context.last_error.clear();
    return;
  }
  std::string_view t(text);
  t_context.last_error.assign(t.substr(0, utf8_cut_length(t, kLastErrorMax)));
}

void proxy_parser_vlog(int level, const char *format, va_list args) {
  char buf[kLastErrorMax + 1];
  format_message(buf, format, args);
  if (level == LOG_LEVEL_ERR || level == LOG_LEVEL_WARN) t_context.last_error.assign(buf);
  emit_line(level, buf);
}

void proxy_parser_log(int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  proxy_parser_vlog(level, format, args);
  va_end(args);
}

void proxy_parser_note(int level, const char *format, ...) {
  char buf[kLastErrorMax + 1];
  va_list args;
  va_start(args, format);
  format_message(buf, format, args);
  va_end(args);
  emit_line(level, buf);
}

void proxy_parser_warn(const char *label, const char *reason) {
  if (!t_context.last_error.empty()) return;
  proxy_parser_log(LOG_LEVEL_WARN, "%s: %s", label && *label ? label : "Proxy",
                   reason && *reason ? reason : "parse failed");
}

const char *proxy_protocol_label(const char *label, const ProxyConfig *record) {
  if (label && *label) return label;
  if (!record) return "Proxy";
  switch (record->type) {
    case PROXY_TYPE_VLESS: return "VLESS";
    case PROXY_TYPE_VMESS: return "VMess";
    case PROXY_TYPE_TROJAN: return "Trojan";
    case PROXY_TYPE_HYSTERIA2: return "Hysteria2";
    default: return "Proxy";
  }
}

void proxy_transport_parse_warn(const ProxyConfig *record, const char *surface) {
  if (!t_context.last_error.empty()) return;
  const char *transport = record && !record->transport.value.empty() ? record->transport.value.c_str() : "unknown";
  char reason[256];
  snprintf(reason, sizeof reason, "failed to parse %s transport %s surface", transport,
           surface && *surface ? surface : "input");
  proxy_parser_log(LOG_LEVEL_WARN, "%s: %s", proxy_protocol_label(nullptr, record), reason);
}

// ---- split URL -------------------------------------------------------------

void proxy_url_parts_free(proxy_url_parts *parts) {
  if (parts) *parts = proxy_url_parts();
}

namespace {

// host[:port] of the authority; a bracketed IPv6 literal is kept without its brackets.
bool split_authority_host(std::string_view hostpart, proxy_url_parts *out) {
  proxy_url_parts &p = *out;
  if (hostpart.front() == '[') {
    size_t close = hostpart.find(']');
    if (close == std::string_view::npos) return false;
    p.host = hostpart.substr(1, close - 1);
    if (close + 1 < hostpart.size()) {
      if (hostpart[close + 1] != ':') return false;
      p.has_port = true;
      p.port_text = hostpart.substr(close + 2);
    }
  } else {
    size_t colon = hostpart.rfind(':');
    if (colon == std::string_view::npos) {
      p.host = hostpart;
    } else {
      p.host = hostpart.substr(0, colon);
      p.has_port = true;
      p.port_text = hostpart.substr(colon + 1);
    }
  }
  if (p.has_port) {
    if (p.port_text.empty()) return false;
    if (p.port_text.find_first_of(",-") != std::string_view::npos) {
      p.port = 0;
    } else {
      int64_t v = 0;
      for (char c : p.port_text) {
        if (!is_digit(c)) return false;
        v = v * 10 + (c - '0');
        // A port beyond the 16-bit range is never a usable port.
        if (v > 65535) return false;
      }
      p.port = static_cast<int32_t>(v);
    }
  }
  return true;
}

// One query name joins the index, or the index gives way to a linear scan once it would pass its limits.
void index_query_name(proxy_url_parts &p, std::string_view name, std::string_view value, uint32_t seg_off, size_t eq,
                      bool *indexing) {
  std::string decoded = proxy_percent_decode(name, false);
  size_t need = p.names.size() + decoded.size() + 1;
  if (p.entries.size() >= PROXY_QUERY_INDEX_MAX_ENTRIES || need > PROXY_QUERY_INDEX_MAX_NAMES) {
    *indexing = false;
    p.entries.clear();
    p.entries.shrink_to_fit();
    p.names.clear();
    p.names.shrink_to_fit();
    p.linear_scan = true;
    count(counters().fallbacks);
  } else {
    if (p.entries.capacity() == 0) p.entries.reserve(16);
    if (p.names.capacity() < 128) p.names.reserve(128);
    proxy_url_query_entry e;
    e.name_offset = static_cast<uint32_t>(p.names.size());
    e.value_offset = seg_off + static_cast<uint32_t>(eq + 1);
    e.value_length = static_cast<uint32_t>(value.size());
    p.names.append(decoded);
    p.names.push_back('\0');
    p.entries.push_back(e);
  }
}

// Index the query names once; lookups then compare decoded names only.
bool index_query(proxy_url_parts *out, uint64_t *seen_out) {
  proxy_url_parts &p = *out;
  uint64_t &seen = *seen_out;
  std::string_view q = p.query;
  size_t pos = 0;
  bool indexing = true;
  while (pos <= q.size()) {
    size_t amp = q.find('&', pos);
    size_t seg_end = amp == std::string_view::npos ? q.size() : amp;
    std::string_view seg = q.substr(pos, seg_end - pos);
    uint32_t seg_off = static_cast<uint32_t>(pos);
    pos = seg_end + 1;
    if (!seg.empty()) {
      count(counters().keys);
      size_t eq = seg.find('=');
      if (eq == std::string_view::npos) return false;
      std::string_view name = seg.substr(0, eq);
      std::string_view value = seg.substr(eq + 1);
      if (!proxy_percent_encoding_valid(name) || !proxy_percent_encoding_valid(value)) return false;
      ++seen;
      if (indexing) index_query_name(p, name, value, seg_off, eq, &indexing);
    }
    if (amp == std::string_view::npos) break;
  }
  return true;
}

}  // namespace

int proxy_url_split(std::string_view link, proxy_url_parts *parts) {
  if (!parts) return 0;
  *parts = proxy_url_parts();
  size_t sep = link.find("://");
  if (sep == std::string_view::npos || sep == 0) return 0;
  proxy_url_parts p;
  p.scheme = link.substr(0, sep);
  std::string_view rest = link.substr(sep + 3);
  size_t hash = rest.find('#');
  size_t qmark = rest.find('?');
  if (hash != std::string_view::npos && qmark != std::string_view::npos && hash < qmark) qmark = std::string_view::npos;
  if (hash != std::string_view::npos) {
    p.fragment = rest.substr(hash + 1);
    p.has_fragment = true;
  }
  size_t end = std::min(qmark, hash);
  if (end == std::string_view::npos) end = rest.size();
  std::string_view head = rest.substr(0, end);
  size_t slash = head.find('/');
  std::string_view authority = slash == std::string_view::npos ? head : head.substr(0, slash);
  if (slash != std::string_view::npos) p.path = head.substr(slash);
  if (authority.empty()) return 0;
  size_t at = authority.rfind('@');
  std::string_view hostpart = authority;
  if (at != std::string_view::npos) {
    p.userinfo = authority.substr(0, at);
    p.has_userinfo = true;
    hostpart = authority.substr(at + 1);
  }
  if (hostpart.empty()) return 0;
  if (!split_authority_host(hostpart, &p)) return 0;
  if (!proxy_host_check(p.host, "Proxy", proxy_identity(std::string_view(), p.host, p.port))) return 0;
  if (qmark != std::string_view::npos) {
    size_t qend = hash == std::string_view::npos ? rest.size() : hash;
    p.query = rest.substr(qmark + 1, qend - qmark - 1);
    p.has_query = true;
  }

  uint64_t seen = 0;
  if (p.has_query && !p.query.empty() && !index_query(&p, &seen)) return 0;
  count(counters().urls);
  count(counters().entries, seen);
  *parts = std::move(p);
  return 1;
}

static int decide_value(std::string_view raw, std::string_view name, bool plus_as_blank, std::string *value,
                        int *presence) {
  if (!proxy_percent_encoding_valid(raw)) {
    std::string msg = "invalid percent-encoding in query parameter '" + std::string(name) + "'";
    proxy_parser_set_last_error(msg.c_str());
    return 0;
  }
  std::string decoded = proxy_percent_decode(raw, plus_as_blank);
  if (decoded.empty()) {
    *presence = 1;
    return 1;
  }
  *presence = 2;
  if (value) *value = std::move(decoded);
  return 1;
}

int proxy_url_query_get(const proxy_url_parts *parts, std::string_view name, bool plus_as_blank,
                        std::string *value, int *presence) {
  if (value) value->clear();
  int dummy = 0;
  if (!presence) presence = &dummy;
  *presence = 0;
  if (!parts || !parts->has_query || name.empty()) return 1;
  count(counters().lookups);
  if (!parts->linear_scan) {
    for (const proxy_url_query_entry &e : parts->entries) {
      count(counters().probes);
      const char *entry_name = parts->names.c_str() + e.name_offset;
      if (name.size() != std::strlen(entry_name) || std::memcmp(entry_name, name.data(), name.size()) != 0) continue;
      count(counters().matches);
      return decide_value(parts->query.substr(e.value_offset, e.value_length), name, plus_as_blank, value, presence);
    }
    return 1;
  }
  std::string_view q = parts->query;
  size_t pos = 0;
  std::string decoded_name;
  while (pos <= q.size()) {
    size_t amp = q.find('&', pos);
    size_t seg_end = amp == std::string_view::npos ? q.size() : amp;
    std::string_view seg = q.substr(pos, seg_end - pos);
    pos = seg_end + 1;
    if (!seg.empty()) {
      count(counters().probes);
      count(counters().keys);
      size_t eq = seg.find('=');
      if (eq == std::string_view::npos) {
        std::string msg = "invalid query segment while reading '" + std::string(name) + "'";
        proxy_parser_set_last_error(msg.c_str());
        return 0;
      }
      if (!decode_name(seg.substr(0, eq), &decoded_name)) {
        proxy_parser_set_last_error("invalid percent-encoding in query parameter name");
        return 0;
      }
      if (decoded_name == name) {
        count(counters().matches);
        return decide_value(seg.substr(eq + 1), name, plus_as_blank, value, presence);
      }
    }
    if (amp == std::string_view::npos) break;
  }
  return 1;
}

int proxy_url_query_first(const proxy_url_parts *parts, std::initializer_list<const char *> names,
                          std::string *value, int *presence) {
  int dummy = 0;
  if (!presence) presence = &dummy;
  *presence = 0;
  if (value) value->clear();
  for (const char *name : names) {
    if (!proxy_url_query_get(parts, name, false, value, presence)) return 0;
    if (*presence != 0) return 1;
  }
  return 1;
}

int proxy_bool_word(std::string_view text, bool *flag) {
  auto eq = [&](const char *w) { return text_equals_nocase_nonempty(text, w); };
  if (eq("1") || eq("true") || eq("yes") || eq("on")) {
    if (flag) *flag = true;
    return 1;
  }
  if (eq("0") || eq("false") || eq("no") || eq("off")) {
    if (flag) *flag = false;
    return 1;
  }
  return 0;
}

int proxy_url_query_bool_first(const proxy_url_parts *parts, std::initializer_list<const char *> names, bool *flag,
                               bool *present) {
  if (present) *present = false;
  std::string value;
  for (const char *name : names) {
    int presence = 0;
    if (!proxy_url_query_get(parts, name, false, &value, &presence)) return 0;
    if (presence == 0) continue;
    bool f = false;
    if (presence != 2 || !proxy_bool_word(value, &f)) {
      std::string msg = "invalid boolean value for query parameter '" + std::string(name ? name : "(unknown)") + "'";
      proxy_parser_set_last_error(msg.c_str());
      return 0;
    }
    if (flag) *flag = f;
    if (present) *present = true;
    return 1;
  }
  return 1;
}

int proxy_url_query_int(const proxy_url_parts *parts, std::string_view name, int32_t *value, proxy_field_state *state) {
  if (state) *state = proxy_field_state::absent;
  std::string text;
  int presence = 0;
  if (!proxy_url_query_get(parts, name, false, &text, &presence)) return 0;
  if (presence == 0) return 1;
  if (presence == 1) {
    if (state) *state = proxy_field_state::empty;
    return 1;
  }
  int32_t v = 0;
  if (!decimal_int32(text, &v)) {
    std::string msg = "invalid integer value for query parameter '" + std::string(name) + "'";
    proxy_parser_set_last_error(msg.c_str());
    return 0;
  }
  if (value) *value = v;
  if (state) *state = proxy_field_state::set;
  return 1;
}

int proxy_url_query_int_first(const proxy_url_parts *parts, std::initializer_list<const char *> names,
                              int32_t *value, proxy_field_state *state) {
  if (state) *state = proxy_field_state::absent;
  std::string text;
  for (const char *name : names) {
    int presence = 0;
    if (!proxy_url_query_get(parts, name, false, &text, &presence)) return 0;
    if (presence == 0) continue;
    if (presence == 1) {
      if (state) *state = proxy_field_state::empty;
      return 1;
    }
    int32_t v = 0;
    if (decimal_int32(text, &v)) {
      if (value) *value = v;
      if (state) *state = proxy_field_state::set;
    } else if (state) {
      *state = proxy_field_state::invalid;
    }
    return 1;
  }
  return 1;
}

int proxy_url_query_bounded_int(const proxy_url_parts *parts, std::string_view name, int32_t *value, proxy_field_state *state,
                                int32_t maximum) {
  if (state) *state = proxy_field_state::absent;
  std::string text;
  int presence = 0;
  if (!proxy_url_query_get(parts, name, false, &text, &presence)) return 0;
  if (presence != 2) {
    if (state) *state = presence == 0 ? proxy_field_state::absent : proxy_field_state::empty;
    return 1;
  }
  int32_t v = 0;
  if (decimal_int32(text, &v) && v >= 1 && v <= maximum) {
    if (value) *value = v;
    if (state) *state = proxy_field_state::set;
  } else if (state) {
    *state = proxy_field_state::invalid;
  }
  return 1;
}

void proxy_query_index_stats_reset() {
  index_counters &c = counters();
  c.urls = 0;
  c.entries = 0;
  c.lookups = 0;
  c.probes = 0;
  c.keys = 0;
  c.matches = 0;
  c.fallbacks = 0;
  c.enabled = true;
}

void proxy_query_index_stats_snapshot(proxy_query_index_stats_t *out) {
  if (!out) return;
  const index_counters &c = counters();
  out->urls = c.urls.load();
  out->entries = c.entries.load();
  out->lookups = c.lookups.load();
  out->probes = c.probes.load();
  out->keys = c.keys.load();
  out->matches = c.matches.load();
  out->fallbacks = c.fallbacks.load();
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

ProxyConfigPtr proxy_parse_common_authority(ProxyConfigPtr record, std::string_view link, int default_port,
                                            const char *label, proxy_userinfo_splitter splitter) {
  if (!record) return nullptr;
  std::optional<std::string> name = proxy_url_fragment_name(link);
  if (name) record->name = std::move(*name);
  std::optional<std::string> userinfo = proxy_url_userinfo_dup(link);
  if (splitter && !splitter(*record, userinfo, label)) return nullptr;
  if (!proxy_url_endpoint(*record, link, default_port, label)) return nullptr;
  return record;
}

int proxy_query_tls_fields(ProxyConfig &record, std::string_view link, const char *label,
                           const proxy_tls_field_switches &sw) {
  bool present = false;
  if (!proxy_query_field_into(&record.tls->alpn, link, "alpn", label, record)) return 0;
  proxy_query_alpn_clean(&record.tls->alpn, record);
  if (sw.fingerprint) {
    if (!proxy_query_field_into(&record.tls->fingerprint.value, link, "fp", label, record, &present)) return 0;
    proxy_field_clean_logged(&record.tls->fingerprint.value, "fp", record);
    proxy_field_state_from_presence(&record.tls->fingerprint, present);
  }
  if (sw.cert_pin) {
    if (!proxy_query_field_into(&record.tls->cert_pin_sha256.value, link, "pinSHA256", label, record, &present)) return 0;
    proxy_field_clean(&record.tls->cert_pin_sha256.value);
    proxy_field_state_from_presence(&record.tls->cert_pin_sha256, present);
  }
  if (sw.ech) {
    if (!proxy_query_field_into(&record.tls->ech_config, link, "ech", label, record)) return 0;
    if (sw.ech_log)
      proxy_field_clean_logged(&record.tls->ech_config, "ech", record);
    else
      proxy_field_clean(&record.tls->ech_config);
  }
  if (sw.reality_public_key) {
    if (!proxy_query_field_into(&record.reality->public_key.value, link, "pbk", label, record)) return 0;
    proxy_field_clean(&record.reality->public_key.value);
  }
  if (sw.reality_short_id) {
    if (!proxy_query_field_into(&record.reality->short_id.value, link, "sid", label, record)) return 0;
    proxy_field_clean(&record.reality->short_id.value);
  }
  if (sw.reality_spider_x) {
    if (!proxy_query_field_into(&record.reality->spider_x.value, link, "spx", label, record, &present)) return 0;
    proxy_field_clean_if_set(&record.reality->spider_x.value);
    proxy_field_state_from_presence(&record.reality->spider_x, present);
  }
  if (sw.reality_pqv) {
    if (!proxy_query_field_into(&record.reality->pqv.value, link, "pqv", label, record)) return 0;
    proxy_field_clean(&record.reality->pqv.value);
  }
  return 1;
}

void proxy_query_alpn_clean(std::string *alpn, const proxy_identity &identity) {
  if (!alpn || alpn->empty()) return;
  std::string before = *alpn;
  proxy_list_field_clean(alpn, true, true);
  if (*alpn == before) return;
  std::string id = proxy_format_log_id_parts(identity);
  size_t b = utf8_cut_length(before, 96);
  const char *after = alpn->empty() ? "(cleared)" : alpn->c_str();
  size_t a = utf8_cut_length(after, 96);
  proxy_parser_log(LOG_LEVEL_INFO, "Sanitized raw %s for %s: '%.*s' -> '%.*s'", "alpn", id.c_str(),
                   static_cast<int>(b), before.c_str(), static_cast<int>(a), after);
}

void proxy_field_clean_lower_logged(std::string *field, const char *field_label, const proxy_identity &identity) {
  if (!field || field->empty()) return;
  std::string before = *field;
  proxy_field_clean(field);
  ascii_lower_inplace(field);
  if (*field == before) return;
  std::string id = proxy_format_log_id_parts(identity);
  size_t b = utf8_cut_length(before, 96);
  const char *after = field->empty() ? "(cleared)" : field->c_str();
  size_t a = utf8_cut_length(after, 96);
  proxy_parser_log(LOG_LEVEL_INFO, "Sanitized raw %s for %s: '%.*s' -> '%.*s'", field_label ? field_label : "field",
                   id.c_str(), static_cast<int>(b), before.c_str(), static_cast<int>(a), after);
}

// ---- log identity ----------------------------------------------------------

std::string proxy_format_log_id_parts(const proxy_identity &identity, size_t size) {
  std::string_view server = identity.known && !identity.server.empty() ? identity.server : "(unknown)";
  std::string_view v = text_trim_space_view(server);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty()) {
    unsigned char c = static_cast<unsigned char>(v.back());
    if (c < '!' || c == '"' || c == '\'' || c == ',' || c == ';')
      v.remove_suffix(1);
    else
      break;
  }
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
