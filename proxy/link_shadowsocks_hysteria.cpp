// ss:// links (SIP002 and legacy Base64) and hysteria:// (version 1) links.
#include "proxy/link_shadowsocks_hysteria.h"

#include "core/logger.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"
#include "proxy/link_schemes.h"
#include "proxy/proxy_finalise.h"

#include <cstdio>

namespace {

const char *const kMethods[] = {
    "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305", "none", "aes-128-gcm",
    "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "aes-128-ctr", "aes-192-ctr",
    "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20-ietf", "xchacha20",
};

int read_port_strict(std::string_view text) {
  if (text.empty() || text.size() > 10) return 0;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v > 2147483647 ? 0 : static_cast<int>(v);
}

// host[:port] where the host may be a bracketed IPv6 literal (brackets are
// dropped so the server reads like every other record's).
void split_host_port(std::string_view hostpart, std::string *host, int *port, int default_port) {
  *port = default_port;
  if (hostpart.starts_with("[")) {
    size_t close = hostpart.find(']');
    if (close != std::string_view::npos) {
      host->assign(hostpart.substr(1, close - 1));
      std::string_view rest = hostpart.substr(close + 1);
      if (rest.starts_with(":")) *port = read_port_strict(rest.substr(1));
      else if (!rest.empty()) *port = 0;
      return;
    }
  }
  size_t colon = hostpart.rfind(':');
  if (colon == std::string_view::npos) {
    host->assign(hostpart);
    return;
  }
  host->assign(hostpart.substr(0, colon));
  *port = read_port_strict(hostpart.substr(colon + 1));
}

bool method_chars_ok(std::string_view m) {
  for (char c : m)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// The detail of a bad 2022 key, or "" when the key material is good.
std::string check_2022_key(std::string_view method, std::string_view password, size_t key_len) {
  char detail[200];
  std::string m(method);
  if (password.empty()) {
    snprintf(detail, sizeof detail, "method %s requires %zu-byte key segment(s), got empty password", m.c_str(),
             key_len);
    return detail;
  }
  int index = 0;
  size_t start = 0;
  std::string decoded;
  while (start <= password.size()) {
    size_t colon = password.find(':', start);
    std::string_view seg =
        password.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    start = colon == std::string_view::npos ? password.size() + 1 : colon + 1;
    if (seg.empty()) continue;
    ++index;
    int n = base64_decode_lenient(seg, &decoded, 256);
    if (n < 0) {
      snprintf(detail, sizeof detail, "method %s requires %zu-byte key segment(s), segment #%d failed to decode",
               m.c_str(), key_len, index);
      return detail;
    }
    if (static_cast<size_t>(n) != key_len) {
      snprintf(detail, sizeof detail, "method %s requires %zu-byte key segment(s), segment #%d decoded to %d byte(s)",
               m.c_str(), key_len, index, n);
      return detail;
    }
  }
  if (index == 0) {
    snprintf(detail, sizeof detail, "method %s requires %zu-byte key segment(s), got no segments", m.c_str(), key_len);
    return detail;
  }
  return {};
}

}  // namespace

std::string_view ss_cipher_normalize(std::string_view method) {
  if (method == "chacha20-poly1305") return "chacha20-ietf-poly1305";
  if (method == "xchacha20-poly1305") return "xchacha20-ietf-poly1305";
  if (method == "plain") return "none";
  return method;
}

int ss_cipher_is_supported(std::string_view method) {
  if (method.empty()) return 0;
  std::string_view m = ss_cipher_normalize(method);
  for (const char *k : kMethods)
    if (m == k) return 1;
  return 0;
}

size_t ss_cipher_2022_key_length(std::string_view method) {
  if (method == "2022-blake3-aes-128-gcm") return 16;
  if (method == "2022-blake3-aes-256-gcm" || method == "2022-blake3-chacha20-poly1305") return 32;
  return 0;
}

namespace {

// The user information of a SIP002 or legacy Base64 body: method, password, host and port.
bool ss_read_credentials(std::string_view link, std::string *method_out, std::string *password_out,
                         std::string *host_out, int *port_out) {
  std::string &method = *method_out, &password = *password_out, &host = *host_out;
  int &port = *port_out;
  std::string_view body = link.substr(5);
  body = body.substr(0, body.find_first_of("?#"));
  // A password may hold a raw "@"; the host never does, so the last one ends the user information.
  size_t at = body.rfind('@');
  std::string decoded;
  if (at != std::string_view::npos) {
    std::string_view userinfo = body.substr(0, at);
    int n = base64_decode_lenient(userinfo, &decoded, 512);
    size_t colon = n > 0 ? decoded.find(':') : std::string::npos;
    if (n > 0 && colon != std::string::npos) {
      method = decoded.substr(0, colon);
      password = decoded.substr(colon + 1);
    } else if (size_t c = userinfo.find(':'); c != std::string_view::npos) {
      std::optional<std::string> m = proxy_percent_decode_checked(userinfo.substr(0, c));
      std::optional<std::string> p = proxy_percent_decode_checked(userinfo.substr(c + 1));
      if (!m || !p) {
        proxy_parser_log(LOG_LEVEL_WARN, "SS: invalid percent-encoding in userinfo surface");
        return false;
      }
      method = std::move(*m);
      password = std::move(*p);
    }
    std::string_view hostpart = body.substr(at + 1);
    if (hostpart.ends_with("/")) hostpart.remove_suffix(1);
    split_host_port(hostpart, &host, &port, 8388);
  } else if (base64_decode_lenient(body, &decoded, 512) > 0) {
    size_t last_at = decoded.rfind('@');
    if (last_at != std::string::npos) {
      std::string_view cred = std::string_view(decoded).substr(0, last_at);
      size_t colon = cred.find(':');
      if (colon != std::string_view::npos) {
        method.assign(cred.substr(0, colon));
        password.assign(cred.substr(colon + 1));
      }
      split_host_port(std::string_view(decoded).substr(last_at + 1), &host, &port, 0);
    }
  }
  // Texts end at their first NUL byte, like everywhere else they travel.
  for (std::string *s : {&method, &password, &host})
    if (size_t nul = s->find('\0'); nul != std::string::npos) s->resize(nul);
  return true;
}

bool ss_read_plugin(std::string_view link, ProxyConfig *r) {
  std::optional<std::string> plugin;
  if (!proxy_query_field(&plugin, link, "plugin", "SS", *r)) return false;
  if (plugin) {
    size_t semi = plugin->find(';');
    if (semi == std::string::npos) {
      r->protocol->ss_plugin = *plugin;
    } else {
      r->protocol->ss_plugin = plugin->substr(0, semi);
      r->protocol->ss_plugin_opts = plugin->substr(semi + 1);
    }
  }
  return true;
}

// The method is normalised, supported and, for 2022 methods, carries key material of its length.
bool ss_check_method(ProxyConfig *r, std::string &method, const std::string &password) {
  if (r->server.empty() || method.empty() || password.empty()) {
    proxy_parser_log(LOG_LEVEL_ERR, "Failed to parse Shadowsocks URL: missing host/method/password");
    return false;
  }
  method = std::string(ss_cipher_normalize(method));
  if (r->port < 1 || r->port > 65535) {
    proxy_parser_log(LOG_LEVEL_ERR, "Failed to parse Shadowsocks URL: invalid port %d", r->port);
    return false;
  }
  if (!method_chars_ok(method)) {
    proxy_parser_log(LOG_LEVEL_ERR, "Failed to parse Shadowsocks URL: invalid method characters");
    return false;
  }
  if (!ss_cipher_is_supported(method)) {
    std::string shown = proxy_log_sanitize(method, 64);
    proxy_parser_log(LOG_LEVEL_ERR, "Failed to parse Shadowsocks URL: unsupported method '%s'", shown.c_str());
    return false;
  }
  r->cipher.value = method;
  r->password = password;
  if (size_t key_len = ss_cipher_2022_key_length(method)) {
    std::string detail = check_2022_key(method, password, key_len);
    if (!detail.empty()) {
      std::string id = proxy_format_log_id(r);
      proxy_parser_log(LOG_LEVEL_WARN, "%s: SS: invalid 2022 password/key format for method %s (%s), skipping",
                       id.c_str(), method.c_str(), detail.c_str());
      return false;
    }
  }
  return true;
}

bool ss_read_tls_and_transport(std::string_view link, ProxyConfig *r, std::string *header_type, bool *type_is_tcp) {
  const char *label = "SS";
  if (!proxy_query_field_into(&r->security.value, link, "security", label, *r)) return false;
  proxy_field_clean(&r->security.value);
  ascii_lower_inplace(&r->security.value);
  std::optional<std::string> sni;
  if (!proxy_query_field(&sni, link, "sni", label, *r)) return false;
  if (sni && !proxy_endpoint_value_check(*sni, false, "Shadowsocks", "sni", *r)) return false;
  if (sni) r->sni = *sni;
  proxy_tls_field_switches sw;
  sw.fingerprint = sw.ech = true;
  if (!proxy_query_tls_fields(*r, link, label, sw)) return false;
  if (!proxy_query_field_into(&r->transport.value, link, "type", label, *r)) return false;
  proxy_field_clean(&r->transport.value);
  ascii_lower_inplace(&r->transport.value);
  if (!proxy_query_field_into(header_type, link, "headerType", label, *r)) return false;
  proxy_field_clean(header_type);
  ascii_lower_inplace(header_type);
  *type_is_tcp = r->transport.value == "tcp";
  if (*type_is_tcp) r->transport.value.clear();
  return true;
}

// A TLS or transport query field a Shadowsocks link cannot carry refuses the link.
bool ss_refuse_unsupported_surface(std::string_view link, ProxyConfig *r, const std::string &header_type,
                                   bool type_is_tcp) {
  const int has_security = proxy_url_query_count(link, "security");
  const int has_sni = proxy_url_query_count(link, "sni");
  const int has_alpn = proxy_url_query_count(link, "alpn");
  const int has_fp = proxy_url_query_count(link, "fp");
  const int has_ech = proxy_url_query_count(link, "ech");
  const int has_type = proxy_url_query_count(link, "type");
  const int has_header = proxy_url_query_count(link, "headerType");
  const char *surface = nullptr;
  if (has_security && !r->security.value.empty()) surface = "security";
  else if (has_sni) surface = "sni";
  else if (has_alpn) surface = "alpn";
  else if (has_fp) surface = "fp";
  else if (has_ech) surface = "ech";
  else if (has_type && !type_is_tcp) surface = "type";
  else if (has_header && header_type != "none") surface = "headerType";
  if (surface) {
    std::string id = proxy_format_log_id(r);
    proxy_parser_log(LOG_LEVEL_WARN,
                     "%s: SS: unsupported %s surface is outside supported Shadowsocks URL contract, skipping",
                     id.c_str(), surface);
    return true;
  }
  return false;
}

}  // namespace

ProxyConfigPtr proxy_parse_ss_url(std::string_view link) {
  if (!link.starts_with("ss://")) return nullptr;
  ProxyConfigPtr r = proxy_config_new();
  if (!r) return nullptr;
  r->type = PROXY_TYPE_SHADOWSOCKS;
  if (std::optional<std::string> name = proxy_url_fragment_name(link)) r->name = std::move(*name);
  std::string method, password, host;
  int port = 0;
  if (!ss_read_credentials(link, &method, &password, &host, &port)) return nullptr;
  r->server = host;
  r->port = port;
  if (!proxy_host_check(r->server, "Shadowsocks", *r)) return nullptr;
  if (!ss_read_plugin(link, r.get()) || !ss_check_method(r.get(), method, password)) return nullptr;
  std::string header_type;
  bool type_is_tcp = false;
  if (!ss_read_tls_and_transport(link, r.get(), &header_type, &type_is_tcp)) return nullptr;
  if (ss_refuse_unsupported_surface(link, r.get(), header_type, type_is_tcp)) return nullptr;
  proxy_parser_log(LOG_LEVEL_INFO, "Parsed SS: host=%s port=%d method=%s", r->server.c_str(), r->port,
                   r->cipher.value.c_str());
  return proxy_config_finalize_or_free(std::move(r));
}

ProxyConfigPtr proxy_parse_hysteria_url(std::string_view link) {
  if (!link.starts_with("hysteria://")) return nullptr;
  const char *label = "Hysteria";
  ProxyConfigPtr r = proxy_config_new();
  if (!r) return nullptr;
  r->type = PROXY_TYPE_HYSTERIA;
  if (std::optional<std::string> name = proxy_url_fragment_name(link)) r->name = std::move(*name);
  bool auth_from_userinfo = false;
  if (std::optional<std::string> ui = proxy_url_userinfo_dup(link)) {
    std::optional<std::string> pw = proxy_percent_decode_checked(*ui);
    if (!pw) {
      proxy_parser_log(LOG_LEVEL_WARN, "Hysteria: invalid percent-encoding in auth surface");
      return nullptr;
    }
    r->password = std::move(*pw);
    auth_from_userinfo = !r->password.empty();
  }
  if (!proxy_url_endpoint(*r, link, 443, label)) return nullptr;
  if (!proxy_query_sni(*r, link, label, "peer", "sni")) return nullptr;
  if (!proxy_query_field_into(&r->tls->alpn, link, "alpn", label, *r)) return nullptr;
  if (!proxy_query_alpn_clean(&r->tls->alpn, *r)) return nullptr;
  if (!proxy_query_field_into(&r->hysteria->obfs.value, link, "obfs", label, *r)) return nullptr;
  proxy_field_clean(&r->hysteria->obfs.value);
  proxy_field_state_from_presence(&r->hysteria->obfs, false);
  std::optional<std::string> value;
  if (!proxy_query_field(&value, link, "obfs-password", label, *r)) return nullptr;
  if (!value && !proxy_query_field(&value, link, "obfsParam", label, *r)) return nullptr;
  if (value) r->hysteria->obfs_password.value = *value;
  proxy_field_state_from_presence(&r->hysteria->obfs_password, false);
  std::optional<std::string> auths[3];
  const char *auth_names[3] = {"auth", "auth_str", "auth-str"};
  for (int i = 0; i < 3; ++i)
    if (!proxy_query_field(&auths[i], link, auth_names[i], label, *r)) return nullptr;
  if (!auth_from_userinfo) {
    for (auto &a : auths) {
      if (a && !a->empty()) {
        r->password = *a;
        break;
      }
    }
  }
  struct rate {
    const char *primary, *fallback, *invalid_msg;
    proxy_field<int32_t> *field;
  } rates[2] = {
      {"upmbps", "up", "%s: Hysteria: invalid up/upmbps value, skipping", &r->hysteria->up_mbps},
      {"downmbps", "down", "%s: Hysteria: invalid down/downmbps value, skipping", &r->hysteria->down_mbps},
  };
  for (const rate &rt : rates) {
    if (!proxy_query_field(&value, link, rt.primary, label, *r)) return nullptr;
    if (!value && !proxy_query_field(&value, link, rt.fallback, label, *r)) return nullptr;
    if (!value) continue;
    int32_t n = 0;
    if (!proxy_parse_decimal(*value, true, &n)) {
      std::string id = proxy_format_log_id(r.get());
      proxy_parser_log(LOG_LEVEL_WARN, rt.invalid_msg, id.c_str());
      return nullptr;
    }
    rt.field->set(n);
  }
  if (!proxy_query_bool_any(&r->insecure, link, label, *r, {"insecure", "allowInsecure", "allow_insecure"}))
    return nullptr;
  if (r->port < 1 || r->port > 65535) {
    proxy_parser_log(LOG_LEVEL_WARN, "Hysteria: invalid port %d, skipping", r->port);
    return nullptr;
  }
  if (r->sni.empty()) {
    std::string id = proxy_format_log_id(r.get());
    proxy_parser_log(LOG_LEVEL_WARN, "%s: Hysteria: no peer/sni, using host as fallback", id.c_str());
    proxy_config_sni_from_server(r.get());
  }
  if (r->hysteria->up_mbps.value <= 0) {
    std::string id = proxy_format_log_id(r.get());
    proxy_parser_log(LOG_LEVEL_WARN, "%s: Hysteria: missing required up/upmbps, skipping", id.c_str());
    return nullptr;
  }
  if (r->hysteria->down_mbps.value <= 0) {
    std::string id = proxy_format_log_id(r.get());
    proxy_parser_log(LOG_LEVEL_WARN, "%s: Hysteria: missing required down/downmbps, skipping", id.c_str());
    return nullptr;
  }
  proxy_parser_log(LOG_LEVEL_INFO, "Parsed Hysteria: host=%s port=%d obfs=%s", r->server.c_str(), r->port,
                   r->hysteria->obfs.value.empty() ? "none" : r->hysteria->obfs.value.c_str());
  return proxy_config_finalize_or_free(std::move(r));
}
