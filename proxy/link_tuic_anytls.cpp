// tuic:// and anytls:// links, read from the raw link text; both always run
// over TLS and take the host as SNI when the link names none.
#include "core/logger.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"
#include "proxy/link_schemes.h"
#include "proxy/link_transport.h"
#include "proxy/proxy_finalise.h"

ProxyConfigPtr proxy_parse_tuic_url(std::string_view link) {
  if (!link.starts_with("tuic://")) return nullptr;
  const char *label = "TUIC";
  ProxyConfigPtr r = proxy_config_new();
  if (!r) return nullptr;
  r->type = PROXY_TYPE_TUIC;
  r = proxy_parse_common_authority(std::move(r), link, 443, label, proxy_userinfo_uuid_password);
  if (!r) return nullptr;
  if (!proxy_query_field_into(&r->protocol->tuic_congestion_control, link, "congestion_control", label, *r)) return nullptr;
  proxy_field_clean_lower_logged(&r->protocol->tuic_congestion_control, "congestion_control", *r);
  if (!proxy_query_field_into(&r->protocol->tuic_udp_relay_mode, link, "udp_relay_mode", label, *r)) return nullptr;
  proxy_field_clean_lower_logged(&r->protocol->tuic_udp_relay_mode, "udp_relay_mode", *r);
  if (!proxy_query_sni(*r, link, label, "sni", nullptr)) return nullptr;
  bool sni_given = !r->sni.empty();
  proxy_tls_field_switches sw;
  sw.ech = true;
  sw.ech_log = true;
  if (!proxy_query_tls_fields(*r, link, label, sw)) return nullptr;
  if (!proxy_query_bool_any(&r->insecure, link, label, *r, {"allow_insecure", "insecure"})) return nullptr;
  if (!proxy_query_bool_any(&r->disable_sni, link, label, *r, {"disable_sni"})) return nullptr;
  if (r->server.empty()) {
    proxy_parser_log(LOG_LEVEL_WARN, "TUIC: missing host, skipping");
    return nullptr;
  }
  if (r->port < 1 || r->port > 65535) {
    proxy_parser_log(LOG_LEVEL_WARN, "TUIC: invalid port %d, skipping", r->port);
    return nullptr;
  }
  if (r->uuid.empty()) {
    std::string id = proxy_format_log_id(r.get());
    proxy_parser_log(LOG_LEVEL_WARN, "%s: TUIC: missing uuid, skipping", id.c_str());
    return nullptr;
  }
  if (r->password.empty()) {
    std::string id = proxy_format_log_id(r.get());
    proxy_parser_log(LOG_LEVEL_WARN, "%s: TUIC: missing password, skipping", id.c_str());
    return nullptr;
  }
  if (!sni_given && !proxy_config_sni_from_server(r.get())) return nullptr;
  // The UUID is a credential: the line names the server only.
  proxy_parser_log(LOG_LEVEL_INFO, "Parsed TUIC: host=%s port=%d cc=%s udp=%s", r->server.c_str(), r->port,
                   r->protocol->tuic_congestion_control.empty() ? "default" : r->protocol->tuic_congestion_control.c_str(),
                   r->protocol->tuic_udp_relay_mode.empty() ? "default" : r->protocol->tuic_udp_relay_mode.c_str());
  return proxy_config_finalize_or_free(std::move(r));
}

ProxyConfigPtr proxy_parse_anytls_url(std::string_view link) {
  if (!link.starts_with("anytls://")) return nullptr;
  const char *label = "AnyTLS";
  ProxyConfigPtr r = proxy_config_new();
  if (!r) return nullptr;
  r->type = PROXY_TYPE_ANYTLS;
  r = proxy_parse_common_authority(std::move(r), link, 443, label, proxy_userinfo_password);
  if (!r) return nullptr;
  if (!proxy_query_sni(*r, link, label, "sni", nullptr)) return nullptr;
  bool sni_given = !r->sni.empty();
  std::optional<std::string> security;
  if (!proxy_query_field(&security, link, "security", label, *r)) return nullptr;
  if (!proxy_set_security(r.get(), security ? std::optional<std::string_view>(*security) : std::nullopt))
    return nullptr;
  proxy_tls_field_switches sw;
  sw.fingerprint = sw.ech = sw.ech_log = true;
  sw.reality_public_key = sw.reality_short_id = sw.reality_spider_x = sw.reality_pqv = true;
  if (!proxy_query_tls_fields(*r, link, label, sw)) return nullptr;
  if (!proxy_query_bool_any(&r->insecure, link, label, *r, {"insecure"})) return nullptr;
  if (r->server.empty()) {
    proxy_parser_log(LOG_LEVEL_WARN, "AnyTLS: empty host, skipping");
    return nullptr;
  }
  if (r->port < 1 || r->port > 65535) {
    proxy_parser_log(LOG_LEVEL_WARN, "AnyTLS: invalid port %d, skipping", r->port);
    return nullptr;
  }
  if (r->password.empty()) {
    std::string id = proxy_format_log_id(r.get());
    proxy_parser_log(LOG_LEVEL_WARN, "%s: AnyTLS: missing password, skipping", id.c_str());
    return nullptr;
  }
  if (!sni_given) {
    std::string id = proxy_format_log_id(r.get());
    proxy_parser_log(LOG_LEVEL_WARN, "%s: AnyTLS: no sni, using host as fallback", id.c_str());
    if (!proxy_config_sni_from_server(r.get())) return nullptr;
  }
  proxy_config_recheck_states(r.get());
  proxy_parser_log(LOG_LEVEL_INFO, "Parsed AnyTLS: host=%s port=%d", r->server.c_str(), r->port);
  return proxy_config_finalize_or_free(std::move(r));
}
