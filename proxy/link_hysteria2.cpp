// Hysteria2 links: plain servers ("hysteria2://", "hy2://") with optional
// port hopping, and servers reached through a realm ("hysteria2+realm://",
// "hysteria2+realm+http://") with token, realm id and STUN servers.
#include "core/logger.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"
#include "proxy/link_schemes.h"
#include "proxy/link_transport.h"
#include "proxy/proxy_finalise.h"
#include "proxy/proxy_values.h"
#include "proxy/xray_finalmask.h"

namespace {

// Public STUN servers used when a realm link names none.
constexpr const char *kDefaultStunServers = "stun.cloudflare.com:3478,stun.sipgate.net:3478,stun.voipgate.com:3478";

// Every item of a port-hopping list ("443,8443-8450") is a port or an
// ascending range of ports from 1 to 65535.
bool hop_ports_valid(std::string_view list) {
  while (true) {
    size_t comma = list.find(',');
    int64_t from = 0, to = 0;
    if (!range_text_parse(list.substr(0, comma), 1, &from, &to) || to > 65535) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// 1 with the joined list (empty when the link has no "stun"), 0 when a stun
// parameter is unusable.
int collect_stun(std::string_view link, std::string *out) {
  out->clear();
  bool has = false;
  std::string_view query = proxy_link_query(link, &has);
  if (!has) return 1;
  proxy_query_cursor cur(query);
  proxy_query_param p;
  while (cur.next(&p)) {
    if (!proxy_query_key_matches(p.key, "stun")) continue;
    if (!p.has_value || !proxy_percent_encoding_valid(p.value)) return 0;
    std::string value = proxy_percent_decode(p.value, true);
    if (!proxy_endpoint_text_valid(value.c_str())) return 0;
    if (!out->empty()) out->push_back(',');
    out->append(value);
  }
  return 1;
}

// The name, the server and the secret: a password, or a realm's token and id.
void hy2_read_identity(const proxy_url_parts &parts, ProxyConfig *r, bool realm) {
  if (parts.has_fragment) {
    std::optional<std::string> name = proxy_percent_decode_strict(parts.fragment);
    if (name) r->name = std::move(*name);
  }
  r->server.assign(parts.host);
  std::optional<std::string> secret;
  if (parts.has_userinfo) secret = proxy_percent_decode_strict(parts.userinfo);
  if (!realm) {
    if (secret) r->password = std::move(*secret);
  } else {
    if (secret) r->protocol->realm_token = std::move(*secret);
    std::string_view path = parts.path;
    if (path.starts_with("/")) path.remove_prefix(1);
    if (!path.empty()) {
      std::optional<std::string> id = proxy_percent_decode_strict(path);
      if (id) r->protocol->realm_id = std::move(*id);
    }
  }
}

// One port, or a first port followed by the hop ports (never for a realm).
bool hy2_read_port(const proxy_url_parts &parts, ProxyConfig *r, bool realm, int default_port) {
  if (!parts.has_port) {
    r->port = default_port;
  } else if (parts.port >= 1) {
    r->port = parts.port;
  } else {
    if (realm) {
      proxy_parser_warn("Hysteria2", "invalid port surface");
      return false;
    }
    std::string_view first = parts.port_text.substr(0, parts.port_text.find_first_of(",-"));
    int32_t port = 0;
    if (!proxy_parse_decimal(first, false, &port) || port > 65535 || !hop_ports_valid(parts.port_text)) {
      proxy_parser_warn("Hysteria2", "invalid port surface");
      return false;
    }
    r->port = port;
    r->hysteria->hop_ports.assign(parts.port_text);
  }
  return true;
}

// TLS, obfuscation, bandwidth and certificate checking from the query.
bool hy2_read_query(const proxy_url_parts &parts, ProxyConfig *r) {
  std::string value;
  int presence = 0;
  auto text = [&]() { return proxy_presence_text(value, presence); };
  if (!proxy_url_query_first(&parts, {"sni", "ni"}, &value, &presence)) return false;
  proxy_set_optional_text(&r->sni, text());
  if (!proxy_url_query_get(&parts, "alpn", false, &value, &presence)) return false;
  proxy_set_optional_text(&r->tls->alpn, text());
  if (!proxy_url_query_get(&parts, "fp", false, &value, &presence)) return false;
  proxy_set_fingerprint(r, text());
  if (!proxy_url_query_get(&parts, "pinSHA256", false, &value, &presence)) return false;
  proxy_config_set_field(r->tls->cert_pin_sha256, text(), false);
  if (!proxy_url_query_get(&parts, "obfs", false, &value, &presence)) return false;
  proxy_config_set_field(r->hysteria->obfs, text(), false);
  if (!proxy_url_query_get(&parts, "obfs-password", false, &value, &presence)) return false;
  proxy_config_set_field(r->hysteria->obfs_password, text(), false);
  if (!proxy_check_obfs(r, "Hysteria2", false)) return false;
  if (!proxy_url_query_get(&parts, "fm", false, &value, &presence)) return false;
  if (!proxy_config_set_finalmask(r, text(), presence != 0, true, "Hysteria2")) return false;
  if (!proxy_url_query_bounded_int(&parts, "up", &r->hysteria->up_mbps.value, &r->hysteria->up_mbps.state, 2147483647)) return false;
  if (!r->hysteria->up_mbps.is_set()) r->hysteria->up_mbps.value = 0;
  if (!proxy_url_query_bounded_int(&parts, "down", &r->hysteria->down_mbps.value, &r->hysteria->down_mbps.state, 2147483647)) return false;
  if (!r->hysteria->down_mbps.is_set()) r->hysteria->down_mbps.value = 0;
  bool flag = false, present = false;
  if (!proxy_url_query_bool_first(&parts, {"insecure", "skip-cert-verify", "allowInsecure", "allow_insecure"}, &flag,
                                  &present))
    return false;
  if (present) r->insecure = flag;
  return true;
}

bool hy2_read_realm(std::string_view link, const proxy_url_parts &parts, ProxyConfig *r, const char *realm_scheme) {
  std::string value;
  int presence = 0;
  auto text = [&]() { return proxy_presence_text(value, presence); };
  if (!proxy_url_query_get(&parts, "auth", false, &value, &presence)) return false;
  proxy_set_optional_text(&r->password, text());
  if (!proxy_url_query_bounded_int(&parts, "lport", &r->protocol->realm_local_port.value, &r->protocol->realm_local_port.state, 65535)) return false;
  if (!r->protocol->realm_local_port.is_set()) r->protocol->realm_local_port.value = 0;
  std::string stun;
  if (!collect_stun(link, &stun)) return false;
  r->protocol->realm_stun_servers = stun.empty() ? kDefaultStunServers : stun;
  if (r->protocol->realm_token.empty() || r->protocol->realm_id.empty()) return false;
  bool v6 = r->server.find(':') != std::string::npos;
  r->protocol->realm_server_url = std::string(realm_scheme) + "://" + (v6 ? "[" + r->server + "]" : r->server) + ":" +
                        std::to_string(r->port);
  return true;
}

}  // namespace

ProxyConfigPtr proxy_parse_hysteria2_url(std::string_view link) {
  bool realm = false;
  int default_port = 443;
  const char *realm_scheme = "https";
  if (link.starts_with("hysteria2://") || link.starts_with("hy2://")) {
  } else if (link.starts_with("hysteria2+realm://")) {
    realm = true;
  } else if (link.starts_with("hysteria2+realm+http://")) {
    realm = true;
    default_port = 80;
    realm_scheme = "http";
  } else {
    return nullptr;
  }
  proxy_url_parts parts;
  if (!proxy_url_split(link, &parts)) {
    logger_log(LOG_LEVEL_WARN, "proxy_parser", "Hysteria2: invalid URL syntax");
    return nullptr;
  }
  ProxyConfigPtr r = proxy_config_new();
  if (!r) return nullptr;
  r->type = PROXY_TYPE_HYSTERIA2;
  hy2_read_identity(parts, r.get(), realm);
  if (!hy2_read_port(parts, r.get(), realm, default_port) || !hy2_read_query(parts, r.get())) return nullptr;
  if (realm) {
    if (!hy2_read_realm(link, parts, r.get(), realm_scheme)) return nullptr;
  } else if (r->password.empty()) {
    return nullptr;
  }
  if (!proxy_finalize_link_record(r.get())) {
    proxy_parser_warn("Hysteria2", "failed to finalize parsed surfaces");
    return nullptr;
  }
  return r;
}
