// The link dispatcher and the machinery the scheme parsers share.
#include "proxy/link_parser.h"

#include "core/logger.h"
#include "core/redact.h"
#include "platform/process_wide.h"
#include "proxy/link_fields.h"
#include "proxy/link_schemes.h"
#include "proxy/parser_log.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// The query index's counters, counted once a self-test has reset them.
struct index_counters {
  std::atomic<bool> enabled{false};
  std::atomic<uint64_t> urls{0}, entries{0}, lookups{0}, probes{0}, keys{0}, matches{0}, fallbacks{0};
};

index_counters &counters() { return process_wide<index_counters>(); }

inline void count(std::atomic<uint64_t> &counter, uint64_t n = 1) {
  if (counters().enabled.load(std::memory_order_relaxed)) counter.fetch_add(n, std::memory_order_relaxed);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
  proxy_parser_set_last_error(nullptr);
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
    if (proxy_parser_last_error_text().empty()) proxy_parser_set_last_error("proxy parse failed");
    return nullptr;
  }
  ProxyConfigPtr record = entry->parser(link);
  if (record) {
    proxy_parser_set_last_error(nullptr);
    if (record->insecure) {
      // The link switched its own certificate check off; that is how such
      // links work, so it is kept, but said once.
      std::string id = proxy_format_log_id(record.get());
      proxy_parser_note(LOG_LEVEL_WARN, "%s: TLS certificate verification is disabled by the link for %s",
                        proxy_type_name(record->type), id.c_str());
    }
    return record;
  }
  if (proxy_parser_last_error_text().empty()) proxy_parser_set_last_error(entry->failure);
  return nullptr;
}

std::string_view until_nul(std::string_view link) {
  size_t nul = link.find('\0');
  link_count_fields(nul == std::string_view::npos ? link.size() : nul);
  return nul == std::string_view::npos ? link : link.substr(0, nul);
}

}  // namespace

// ---- entry points ----------------------------------------------------------

ProxyConfigPtr proxy_parse_url(std::string_view link) { return dispatch(until_nul(link)); }

ProxyConfigPtr proxy_parse_url(const char *link) {
  if (!link) {
    proxy_parser_set_last_error(nullptr);
    proxy_parser_log(LOG_LEVEL_ERR, "Invalid proxy URL");
    return nullptr;
  }
  return proxy_parse_url(std::string_view(link));
}

ProxyConfigPtr proxy_parse_url_labeled(std::string_view link, const char *label) {
  std::string previous_label = proxy_parser_set_context(label);
  proxy_parser_set_last_error(nullptr);
  ProxyConfigPtr record = proxy_parse_url(link);
  if (record) proxy_parser_set_last_error(nullptr);
  proxy_parser_set_context(previous_label.c_str());
  return record;
}

ProxyConfigPtr proxy_parse_url_labeled(const char *link, const char *label) {
  if (!link) {
    std::string previous_label = proxy_parser_set_context(label);
    ProxyConfigPtr record = proxy_parse_url(static_cast<const char *>(nullptr));
    proxy_parser_set_context(previous_label.c_str());
    return record;
  }
  return proxy_parse_url_labeled(std::string_view(link), label);
}

// ---- split URL -------------------------------------------------------------

void proxy_url_parts_free(proxy_url_parts *parts) {
  if (parts) *parts = proxy_url_parts();
}

namespace {

// host[:port] of the authority; a bracketed IPv6 literal is kept without its brackets.
bool split_authority_host(std::string_view hostpart, proxy_url_parts *out) {
  link_count_fields(2 * hostpart.size());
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
    link_count_query(seg.size() + 1);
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
  // The searches for the separators, the host's and the user's.
  link_count_fields(4 * link.size());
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
      const size_t length = std::strlen(entry_name);
      link_count_query(length + 1);
      if (name.size() != length || std::memcmp(entry_name, name.data(), name.size()) != 0) continue;
      count(counters().matches);
      return decide_value(parts->query.substr(e.value_offset, e.value_length), name, plus_as_blank, value, presence);
    }
    return 1;
  }
  // A query too large for the index: each read looks through it, its
  // names compared where they stand.
  std::string_view q = parts->query;
  size_t pos = 0;
  while (pos <= q.size()) {
    size_t amp = q.find('&', pos);
    size_t seg_end = amp == std::string_view::npos ? q.size() : amp;
    std::string_view seg = q.substr(pos, seg_end - pos);
    pos = seg_end + 1;
    link_count_query(seg.size() + 1);
    if (!seg.empty()) {
      count(counters().probes);
      count(counters().keys);
      size_t eq = seg.find('=');
      if (eq == std::string_view::npos) {
        std::string msg = "invalid query segment while reading '" + std::string(name) + "'";
        proxy_parser_set_last_error(msg.c_str());
        return 0;
      }
      const std::string_view raw_name = seg.substr(0, eq);
      if (!proxy_percent_encoding_valid(raw_name)) {
        proxy_parser_set_last_error("invalid percent-encoding in query parameter name");
        return 0;
      }
      // A name ends at its first NUL, as the index reads it.
      if (proxy_query_key_matches(until_nul(raw_name), name, false)) {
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
  if (!proxy_query_alpn_clean(&record.tls->alpn, record)) return 0;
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

bool proxy_query_alpn_clean(std::string *alpn, const proxy_identity &identity) {
  if (!alpn || alpn->empty()) return true;
  std::string before = *alpn;
  const bool cleaned = proxy_list_field_clean(alpn, true, true);
  if (cleaned && *alpn == before) return true;
  std::string id = proxy_format_log_id_parts(identity);
  if (!cleaned) {
    proxy_parser_log(LOG_LEVEL_WARN, "Out of memory for the alpn items of %s", id.c_str());
    return false;
  }
  size_t b = utf8_cut_length(before, 96);
  const char *after = alpn->empty() ? "(cleared)" : alpn->c_str();
  size_t a = utf8_cut_length(after, 96);
  proxy_parser_log(LOG_LEVEL_INFO, "Sanitized raw %s for %s: '%.*s' -> '%.*s'", "alpn", id.c_str(),
                   static_cast<int>(b), before.c_str(), static_cast<int>(a), after);
  return true;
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
