// vless:// and trojan:// links: split URL, query fields, transport reader and
// the link record validation.
#include "core/logger.h"
#include "proxy/link_parser.h"
#include "proxy/link_schemes.h"
#include "proxy/link_transport.h"
#include "proxy/proxy_values.h"

namespace {

enum class scheme { vless, trojan };

ProxyConfigPtr parse_vless_like(std::string_view link, scheme kind) {
  const bool vless = kind == scheme::vless;
  const char *label = vless ? "VLESS" : "Trojan";
  if (!link.starts_with(vless ? "vless://" : "trojan://")) return nullptr;
  proxy_url_parts parts;
  if (!proxy_url_split(link, &parts)) {
    logger_log(LOG_LEVEL_WARN, "proxy_parser", "%s: invalid URL syntax", label);
    return nullptr;
  }
  if (parts.has_port && parts.port <= 0) {
    if (vless)
      logger_log(LOG_LEVEL_WARN, "proxy_parser", "VLESS: invalid port surface");
    else
      proxy_parser_warn("Trojan", "invalid port surface");
    return nullptr;
  }
  ProxyConfigPtr r = proxy_config_new();
  if (!r) return nullptr;
  r->type = vless ? PROXY_TYPE_VLESS : PROXY_TYPE_TROJAN;
  r->port = parts.has_port ? parts.port : (vless ? 0 : 443);
  if (parts.has_fragment) {
    std::optional<std::string> name = proxy_percent_decode_strict(parts.fragment);
    if (name) r->name = std::move(*name);
  }
  r->server.assign(parts.host);
  const char *reason = "failed to parse URL fields";
  bool ok = false;
  do {
    std::optional<std::string> secret;
    if (parts.has_userinfo) secret = proxy_percent_decode_strict(parts.userinfo);
    if (!secret || secret->empty()) break;
    (vless ? r->uuid : r->password) = std::move(*secret);

    std::string value;
    int presence = 0;
    auto get = [&](const char *name) { return proxy_url_query_get(&parts, name, false, &value, &presence); };
    auto text = [&]() { return proxy_presence_text(value, presence); };
    if (!get("security") || !proxy_set_security(r.get(), text())) break;
    if (!get("type") || !proxy_set_transport(r.get(), text())) break;
    if (vless) {
      if (!get("flow")) break;
      proxy_config_set_field(r->extra->flow, text(), true);
    }
    if (!proxy_url_query_first(&parts, {"sni", "peer"}, &value, &presence)) break;
    proxy_set_optional_text(&r->sni, text());
    if (!get("alpn")) break;
    proxy_set_optional_text(&r->tls->alpn, text());
    if (!get("fp") || !proxy_set_fingerprint(r.get(), text())) break;
    if (!get("pbk")) break;
    proxy_config_set_field(r->reality->public_key, text(), false);
    if (!get("sid")) break;
    proxy_config_set_field(r->reality->short_id, text(), false);
    if (!get("spx")) break;
    proxy_config_set_field(r->reality->spider_x, text(), false);
    if (!get("pqv")) break;
    proxy_config_set_field(r->reality->pqv, text(), false);
    if (vless) {
      if (!get("encryption")) break;
      proxy_config_set_field(r->extra->vless_encryption, text(), false);
      if (!get("packetEncoding") || !proxy_set_packet_encoding(r.get(), text())) break;
    }
    bool flag = false, present = false;
    if (!proxy_url_query_bool_first(&parts, {"insecure", "skip-cert-verify", "allowInsecure", "allow_insecure"},
                                    &flag, &present))
      break;
    if (present) r->insecure = flag;
    if (!proxy_read_transport_query(r.get(), &parts)) break;
    if (!proxy_finalize_link_record(r.get())) {
      reason = "failed to finalize parsed surfaces";
      break;
    }
    ok = true;
  } while (false);
  if (ok) return r;
  proxy_parser_warn(label, reason);
  return nullptr;
}

}  // namespace

ProxyConfigPtr proxy_parse_vless_url(std::string_view link) { return parse_vless_like(link, scheme::vless); }

ProxyConfigPtr proxy_parse_trojan_url(std::string_view link) { return parse_vless_like(link, scheme::trojan); }
