// Record validation and finalisation: the host and SNI decide acceptance;
// every other unusable option keeps its text with state 3 and a WARN.
#include "proxy/proxy_finalise.h"

#include "core/logger.h"
#include "proxy/link_parser.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

const char *const kVmessCiphers[] = {"auto", "none", "zero", "aes-128-cfb", "aes-128-ctr", "aes-128-gcm",
                                     "chacha20-poly1305"};

const char *const kFingerprints[] = {"chrome", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle",
                                     "chrome_pq", "chrome_pq_psk", "firefox", "safari", "edge", "360", "qq", "ios",
                                     "android", "random", "randomized", "unsafe"};

template <size_t N>
bool in_list(std::string_view v, const char *const (&list)[N]) {
  for (const char *s : list)
    if (v == s) return true;
  return false;
}

const char *label_or(const char *label) { return label && *label ? label : "Proxy"; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A secret-bearing value as it may appear in a log line: never its content.
std::string secret_preview(std::string_view value) { return proxy_log_secret(value); }

// The public part of a VLESS encryption value: its keyword pieces, never
// the key material after them.
std::string vless_encryption_preview(std::string_view value) {
  std::string out;
  size_t start = 0;
  int pieces = 0;
  while (start <= value.size() && pieces < 3) {
    size_t dot = value.find('.', start);
    std::string_view piece = value.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!piece.empty()) {
      if (!out.empty()) out += '.';
      out.append(piece.substr(0, 24));
      ++pieces;
    }
    if (dot == std::string_view::npos) return proxy_log_sanitize(out, 96);
    start = dot + 1;
  }
  out += ".(redacted)";
  return proxy_log_sanitize(out, 96);
}

bool padding_piece(std::string_view piece, int64_t out[3]) {
  int idx = 0;
  size_t start = 0;
  while (idx < 3) {
    size_t dash = piece.find('-', start);
    std::string_view num = piece.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (num.empty()) return false;
    int64_t v = 0;
    for (char c : num) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
      if (v > 1000000000LL) return false;
    }
    out[idx++] = v;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (idx != 3) return false;
  // Exactly three numbers: nothing may follow the third.
  size_t dashes = 0;
  for (char c : piece)
    if (c == '-') ++dashes;
  return dashes == 2;
}

bool vless_encryption_valid(std::string_view value) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= value.size()) {
    size_t dot = value.find('.', start);
    std::string_view piece = value.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.size() < 4) return false;
  if (pieces[0] != "mlkem768x25519plus") return false;
  if (pieces[1] != "native" && pieces[1] != "xorpub" && pieces[1] != "random") return false;
  if (pieces[2] != "0rtt" && pieces[2] != "1rtt") return false;
  bool key_seen = false;
  int padding_index = 0;
  int64_t sum = 0;
  std::string decoded;
  for (size_t i = 3; i < pieces.size(); ++i) {
    int n = base64_decode_lenient(pieces[i], &decoded, 2048);
    bool is_key = n == 32 || n == 1184;
    if (is_key) {
      key_seen = true;
      continue;
    }
    if (key_seen) return false;
    int64_t abc[3];
    if (!padding_piece(pieces[i], abc)) return false;
    if (padding_index == 0 && (abc[0] < 100 || abc[1] < 35 || abc[2] < 35)) return false;
    if (padding_index % 2 == 0) sum += std::max(abc[1], abc[2]);
    ++padding_index;
  }
  return key_seen && sum <= 65553;
}

bool security_allowed(proxy_type_t type, std::string_view s, bool *has_list) {
  *has_list = true;
  switch (type) {
    case PROXY_TYPE_VLESS:
    case PROXY_TYPE_VMESS:
    case PROXY_TYPE_TROJAN:
    case PROXY_TYPE_ANYTLS:
      return s == "none" || s == "tls" || s == "reality";
    case PROXY_TYPE_HYSTERIA2:
      return s == "tls";
    default:
      *has_list = false;
      return true;
  }
}

}  // namespace

void text_trim_inplace(std::string *text) {
  if (!text) return;
  size_t b = 0, e = text->size();
  while (b < e && ((*text)[b] == ' ' || (*text)[b] == '\t')) ++b;
  while (e > b && ((*text)[e - 1] == ' ' || (*text)[e - 1] == '\t')) --e;
  *text = text->substr(b, e - b);
}

int tls_fingerprint_is_hello_name(std::string_view text) {
  if (!text.starts_with("Hello") || text.size() <= 5) return 0;
  for (char c : text.substr(5)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return 0;
  }
  return 1;
}

void proxy_field_clean_or_clear(std::string *field, const char *label, const char *field_label,
                                const proxy_identity &identity, bool secret) {
  if (!field) return;
  proxy_field_clean(field);
  for (char ch : *field) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) {
      std::string shown = secret ? secret_preview(*field) : proxy_log_sanitize(*field, 256);
      std::string id = proxy_format_log_id_parts(identity);
      proxy_parser_log(LOG_LEVEL_WARN, "%s: invalid %s '%s' for %s - clearing", label_or(label),
                       field_label ? field_label : "value", shown.empty() ? "(invalid)" : shown.c_str(), id.c_str());
      field->clear();
      return;
    }
  }
}

int proxy_check_vmess_cipher(ProxyConfig *r, const char *label) {
  if (!r) return 0;
  bool present = !r->cipher.value.empty();
  if (r->type != PROXY_TYPE_VMESS) {
    proxy_field_state_from_presence(&r->cipher, present);
    return 1;
  }
  if (present) {
    proxy_field_clean(&r->cipher.value);
    ascii_lower_inplace(&r->cipher.value);
    if (r->cipher.value == "null") r->cipher.value = "none";
  }
  proxy_field_state_from_presence(&r->cipher, present);
  if (r->cipher.value.empty()) return 1;
  if (in_list(r->cipher.value, kVmessCiphers)) {
    if (r->cipher.state != proxy_field_state::invalid) r->cipher.state = proxy_field_state::set;
    return 1;
  }
  r->cipher.state = proxy_field_state::invalid;
  std::string id = proxy_format_log_id(r);
  std::string shown = proxy_log_sanitize(r->cipher.value, 128);
  proxy_parser_log(LOG_LEVEL_WARN, "%s: %s: invalid vmess cipher/security '%s', preserving invalid state",
                   id.c_str(), label_or(label), shown.c_str());
  return 1;
}

void proxy_check_tls(ProxyConfig *r) {
  if (!r) return;
  bool fp_present = !r->tls->fingerprint.value.empty();
  bool pk_present = !r->tls->cert_public_key_sha256.value.empty();
  bool pin_present = !r->tls->cert_pin_sha256.value.empty();
  proxy_field_clean(&r->tls->fingerprint.value);
  proxy_field_clean(&r->tls->cert_public_key_sha256.value);
  proxy_field_clean(&r->tls->cert_pin_sha256.value);
  proxy_field_clean(&r->tls->ech_config);
  proxy_field_clean_or_clear(&r->tls->ech_query_server_name, proxy_type_name(r->type), "ech.query_server_name", *r);
  if (!r->tls->fingerprint.value.empty() && !tls_fingerprint_is_hello_name(r->tls->fingerprint.value)) ascii_lower_inplace(&r->tls->fingerprint.value);
  proxy_field_state_from_presence(&r->tls->fingerprint, fp_present);
  proxy_field_state_from_presence(&r->tls->cert_public_key_sha256, pk_present);
  proxy_field_state_from_presence(&r->tls->cert_pin_sha256, pin_present);
  if (!r->tls->fingerprint.value.empty() && !in_list(r->tls->fingerprint.value, kFingerprints) &&
      !tls_fingerprint_is_hello_name(r->tls->fingerprint.value)) {
    r->tls->fingerprint.state = proxy_field_state::invalid;
    std::string id = proxy_format_log_id(r);
    std::string shown = proxy_log_sanitize(r->tls->fingerprint.value, 128);
    proxy_parser_log(LOG_LEVEL_WARN, "%s: invalid tls fingerprint '%s', preserving invalid state", id.c_str(),
                     shown.c_str());
  }
  if (r->utls_state != proxy_toggle::invalid && r->utls_enabled) r->utls_state = proxy_toggle::on;
  if (r->tls->ech_state == proxy_toggle::off || r->tls->ech_state == proxy_toggle::invalid) return;
  if (!r->tls->ech_config.empty()) {
    std::optional<std::string> pem = ech_config_to_pem(r->tls->ech_config);
    bool valid = pem && !pem->empty();
    if (!valid) {
      std::optional<std::string> norm = ech_value_normalize(r->tls->ech_config);
      valid = norm && !norm->empty();
    }
    if (valid) {
      r->tls->ech_state = proxy_toggle::on;
    } else {
      r->tls->ech_state = proxy_toggle::invalid;
      std::string id = proxy_format_log_id(r);
      proxy_parser_log(LOG_LEVEL_WARN, "%s: invalid ech config surface, preserving invalid state", id.c_str());
    }
  } else if (!r->tls->ech_query_server_name.empty()) {
    r->tls->ech_state = proxy_toggle::on;
  }
}

void proxy_check_reality(ProxyConfig *r, const char *label) {
  if (!r) return;
  bool pbk_present = !r->reality->public_key.value.empty() || r->reality->public_key.present();
  bool sid_present = !r->reality->short_id.value.empty() || r->reality->short_id.present();
  bool pqv_present = !r->reality->pqv.value.empty() || r->reality->pqv.present();
  bool spx_present = !r->reality->spider_x.value.empty() || r->reality->spider_x.present();
  proxy_field_clean(&r->reality->public_key.value);
  proxy_field_clean(&r->reality->short_id.value);
  proxy_field_clean(&r->reality->pqv.value);
  proxy_field_clean_if_set(&r->reality->spider_x.value);
  proxy_field_state_from_presence(&r->reality->public_key, pbk_present);
  proxy_field_state_from_presence(&r->reality->short_id, sid_present);
  proxy_field_state_from_presence(&r->reality->pqv, pqv_present);
  proxy_field_state_from_presence(&r->reality->spider_x, spx_present);
  if (!r->reality->public_key.value.empty()) {
    std::string decoded;
    if (base64_decode_lenient(r->reality->public_key.value, &decoded, 64) != 32) {
      r->reality->public_key.state = proxy_field_state::invalid;
      std::string id = proxy_format_log_id(r);
      proxy_parser_log(LOG_LEVEL_WARN, "%s: %s: invalid reality pbk '%s', preserving invalid state", id.c_str(),
                       label_or(label), secret_preview(r->reality->public_key.value).c_str());
    }
  }
  if (!r->reality->short_id.value.empty()) {
    const std::string &sid = r->reality->short_id.value;
    bool ok = sid.size() % 2 == 0 && sid.size() <= 16;
    for (char c : sid)
      if (!is_hex(c)) ok = false;
    if (!ok) {
      r->reality->short_id.state = proxy_field_state::invalid;
      std::string id = proxy_format_log_id(r);
      proxy_parser_log(LOG_LEVEL_WARN, "%s: %s: invalid reality sid '%s', preserving invalid state", id.c_str(),
                       label_or(label), secret_preview(sid).c_str());
    }
  }
  if (r->type == PROXY_TYPE_VLESS || r->type == PROXY_TYPE_VMESS || r->type == PROXY_TYPE_TROJAN) {
    const char *sec = proxy_config_security(r);
    if (sec && std::string_view(sec) == "reality" && r->reality->public_key.state != proxy_field_state::set) {
      std::string id = proxy_format_log_id(r);
      proxy_parser_log(LOG_LEVEL_WARN, "%s: %s: preserving incomplete reality state without valid pbk", id.c_str(),
                       label_or(label));
    }
  }
}

void proxy_check_vless_encryption(ProxyConfig *r, const char *label) {
  if (!r || r->type != PROXY_TYPE_VLESS) return;
  bool present = !r->extra->vless_encryption.value.empty() || r->extra->vless_encryption.present();
  proxy_field_clean(&r->extra->vless_encryption.value);
  proxy_field_state_from_presence(&r->extra->vless_encryption, present);
  if (r->extra->vless_encryption.value.empty()) return;
  if (r->extra->vless_encryption.value == "none" || vless_encryption_valid(r->extra->vless_encryption.value)) {
    r->extra->vless_encryption.state = proxy_field_state::set;
    return;
  }
  r->extra->vless_encryption.state = proxy_field_state::invalid;
  std::string id = proxy_format_log_id(r);
  proxy_parser_log(LOG_LEVEL_WARN, "%s: %s: invalid vless encryption '%s', preserving invalid state", id.c_str(),
                   label_or(label), vless_encryption_preview(r->extra->vless_encryption.value).c_str());
}

int proxy_check_obfs(ProxyConfig *r, const char *label, bool clean_first) {
  if (!r) return 0;
  if (!r->hysteria->obfs.value.empty()) {
    std::string v = r->hysteria->obfs.value;
    if (clean_first) proxy_field_clean(&v);
    if (v.empty()) {
      r->hysteria->obfs.value.clear();
      r->hysteria->obfs.state = proxy_field_state::empty;
    } else if (text_equals_nocase_nonempty(v, "salamander") || text_equals_nocase_nonempty(v, "gecko")) {
      ascii_lower_inplace(&v);
      r->hysteria->obfs.value = std::move(v);
      r->hysteria->obfs.state = proxy_field_state::set;
    } else {
      r->hysteria->obfs.state = proxy_field_state::invalid;
    }
  } else if (r->hysteria->obfs.is_set()) {
    r->hysteria->obfs.state = proxy_field_state::empty;
  }
  proxy_field_state_from_presence(&r->hysteria->obfs_password, !r->hysteria->obfs_password.value.empty());
  if (r->hysteria->obfs.is_invalid()) {
    std::string id = proxy_format_log_id(r);
    std::string shown = r->hysteria->obfs.value.empty() ? std::string("(null)") : proxy_log_sanitize(r->hysteria->obfs.value, 128);
    proxy_parser_log(LOG_LEVEL_WARN, "%s: %s invalid obfs '%s', preserving invalid state", label_or(label), id.c_str(),
                     shown.c_str());
  }
  if (r->hysteria->obfs.value.empty() && !r->hysteria->obfs_password.value.empty()) {
    std::string id = proxy_format_log_id(r);
    proxy_parser_log(LOG_LEVEL_INFO, "%s: %s obfs-password preserved without active obfs surface", label_or(label),
                     id.c_str());
  }
  return 1;
}

proxy_field_state proxy_config_recheck_states(ProxyConfig *r) {
  if (!r) return proxy_field_state::absent;
  if (r->type < PROXY_TYPE_VLESS || r->type > PROXY_TYPE_ANYTLS) return proxy_config_packet_encoding_state(r);
  if (proxy_config_security_state(r) == proxy_field_state::set) {
    bool has_list = false;
    bool ok = security_allowed(r->type, r->security.value, &has_list);
    r->security.state = (has_list && !ok) ? proxy_field_state::invalid : proxy_field_state::set;
  }
  if (proxy_config_flow_state(r) == proxy_field_state::set) {
    bool ok = r->type == PROXY_TYPE_VLESS && (r->extra->flow.value == "xtls-rprx-vision" || r->extra->flow.value == "xtls-rprx-vision-udp443");
    r->extra->flow.state = ok ? proxy_field_state::set : proxy_field_state::invalid;
  }
  if (proxy_config_packet_encoding_state(r) == proxy_field_state::set) {
    r->extra->packet_encoding.state =
        packet_encoding_is_valid(r->extra->packet_encoding.value.c_str()) ? proxy_field_state::set : proxy_field_state::invalid;
  }
  proxy_field_state st = r->extra->packet_encoding.state;
  if (st == proxy_field_state::set && r->extra->packet_encoding.value.empty()) return proxy_field_state::absent;
  return st;
}

ProxyConfig *proxy_config_validate_and_finalize(ProxyConfig *r) {
  if (!r) return nullptr;
  const char *label = proxy_type_name(r->type);
  if (!proxy_endpoint_value_check(r->server, true, label, "host", *r)) return nullptr;
  if (!r->sni.empty() && !proxy_endpoint_value_check(r->sni, false, label, "sni", *r)) return nullptr;
  if (r->port < 0 || r->port > 65535) {
    // Never a port an engine could dial; refuse rather than pass it on.
    std::string id = proxy_format_log_id(r);
    proxy_parser_log(LOG_LEVEL_WARN, "%s: invalid port %d for %s - rejecting", label, r->port, id.c_str());
    return nullptr;
  }
  if (!proxy_check_vmess_cipher(r, label)) return nullptr;
  proxy_check_tls(r);
  proxy_check_reality(r, label);
  proxy_check_vless_encryption(r, label);
  r->states_final = true;
  proxy_config_drop_empty_groups(r);
  return r;
}

ProxyConfigPtr proxy_config_finalize_or_free(ProxyConfigPtr record) {
  if (!record) return nullptr;
  if (!proxy_config_validate_and_finalize(record.get())) return nullptr;
  return record;
}

// ---- ECH -------------------------------------------------------------------

std::optional<std::string> ech_config_to_pem(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ECH CONFIGS-----";
  static constexpr std::string_view kEnd = "-----END ECH CONFIGS-----";
  std::string_view t = text_trim_space_view(text);
  std::string_view body = t;
  size_t begin = t.find("-----BEGIN");
  if (begin != std::string_view::npos) {
    if (begin != 0 || !t.starts_with(kBegin)) return std::nullopt;
    size_t end = t.find(kEnd, kBegin.size());
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view after = t.substr(end + kEnd.size());
    if (!text_trim_space_view(after).empty()) return std::nullopt;
    body = t.substr(kBegin.size(), end - kBegin.size());
  }
  std::string clean;
  clean.reserve(body.size() + 3);
  for (char ch : body) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x21) continue;
    clean.push_back(c == '-' ? '+' : c == '_' ? '/' : ch);
  }
  while (clean.size() % 4) clean.push_back('=');
  std::string decoded;
  if (clean.empty() || base64_decode_lenient(clean, &decoded, clean.size() + 4) < 1) return std::nullopt;
  std::string out(kBegin);
  out += '\n';
  for (size_t i = 0; i < clean.size(); i += 64) {
    out.append(clean, i, 64);
    out += '\n';
  }
  out.append(kEnd);
  return out;
}

static size_t plus_scheme_position(std::string_view text, size_t *scheme_len) {
  size_t best = std::string_view::npos;
  for (std::string_view form : {std::string_view("+udp://"), std::string_view("+https://"), std::string_view("+h2c://")}) {
    size_t pos = text.find(form);
    if (pos != std::string_view::npos && pos < best) {
      best = pos;
      *scheme_len = form.size();
    }
  }
  return best;
}

int ech_value_is_query_server(std::string_view text) {
  if (text.starts_with("udp://") || text.starts_with("https://") || text.starts_with("h2c://")) {
    std::optional<std::string> host = subscription_url_host(text);
    return host && !host->empty();
  }
  size_t len = 0;
  size_t pos = plus_scheme_position(text, &len);
  if (pos == std::string_view::npos || pos == 0) return 0;
  std::string_view prefix = text.substr(0, pos);
  for (char c : prefix)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#' || c == '/' || c == '?') return 0;
  std::optional<std::string> host = subscription_url_host(text.substr(pos + 1));
  return host && !host->empty();
}

std::optional<std::string> ech_value_normalize(std::string_view text) {
  if (ech_value_is_query_server(text)) return std::string(text);
  size_t len = 0;
  if (text.starts_with("udp://") || text.starts_with("https://") || text.starts_with("h2c://") ||
      plus_scheme_position(text, &len) != std::string_view::npos)
    return std::nullopt;
  std::optional<std::string> pem = ech_config_to_pem(text);
  if (!pem) return std::nullopt;
  static constexpr std::string_view kBegin = "-----BEGIN ECH CONFIGS-----";
  static constexpr std::string_view kEnd = "-----END ECH CONFIGS-----";
  std::string_view body(*pem);
  body = body.substr(kBegin.size(), body.size() - kBegin.size() - kEnd.size());
  std::string out;
  for (char c : body)
    if (!char_is_c_space(c)) out.push_back(c);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> ech_source_for_xray(const ProxyConfig *r) {
  if (!r || r->tls->ech_config.empty()) return std::nullopt;
  const std::string &cfg = r->tls->ech_config;
  if (r->tls->ech_query_server_name.empty() || !ech_value_is_query_server(cfg)) return ech_value_normalize(cfg);
  size_t len = 0;
  size_t pos = plus_scheme_position(cfg, &len);
  bool bare = cfg.starts_with("udp://") || cfg.starts_with("https://") || cfg.starts_with("h2c://");
  if (!bare && pos != std::string::npos) {
    if (std::string_view(cfg).substr(0, pos) != r->tls->ech_query_server_name) return std::nullopt;
    return ech_value_normalize(cfg);
  }
  std::string joined = r->tls->ech_query_server_name + "+" + cfg;
  return ech_value_normalize(joined);
}
