// socks*://, http(s):// and naive+*:// links: an address and optional
// credentials, nothing more.
#include "core/logger.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"
#include "proxy/link_schemes.h"
#include "proxy/proxy_finalise.h"

ProxyConfigPtr proxy_parse_socks_url(std::string_view link) {
  proxy_type_t type;
  if (link.starts_with("socks://")) type = PROXY_TYPE_SOCKS;
  else if (link.starts_with("socks5://")) type = PROXY_TYPE_SOCKS5;
  else if (link.starts_with("socks4a://")) type = PROXY_TYPE_SOCKS4A;
  else if (link.starts_with("socks4://")) type = PROXY_TYPE_SOCKS4;
  else return nullptr;
  ProxyConfigPtr r = proxy_config_new();
  if (!r) return nullptr;
  r->type = type;
  r = proxy_parse_common_authority(std::move(r), link, 1080, "SOCKS", proxy_userinfo_user_password);
  if (!r) return nullptr;
  if (r->port < 1 || r->port > 65535) {
    proxy_parser_log(LOG_LEVEL_WARN, "SOCKS: invalid port %d, skipping", r->port);
    return nullptr;
  }
  proxy_parser_log(LOG_LEVEL_INFO, "Parsed SOCKS: type=%s host=%s port=%d", proxy_type_name(r->type),
                   r->server.c_str(), r->port);
  return proxy_config_finalize_or_free(std::move(r));
}

ProxyConfigPtr proxy_parse_http_url(std::string_view link) {
  bool https = link.starts_with("https://");
  if (!https && !link.starts_with("http://")) return nullptr;
  std::string_view rest = link.substr(link.find("://") + 3);
  size_t stop = rest.find_first_of("/?#");
  if (stop != std::string_view::npos) {
    if (rest[stop] == '/') {
      if (stop + 1 < rest.size() && rest[stop + 1] != '#' && rest[stop + 1] != '?') {
        proxy_parser_log(LOG_LEVEL_ERR, "URL has a non-trivial path - looks like a subscription, not an HTTP proxy");
        return nullptr;
      }
    } else if (rest[stop] == '?') {
      proxy_parser_log(LOG_LEVEL_ERR, "URL has a query string before path - looks like a subscription, not an HTTP proxy");
      return nullptr;
    }
  }
  ProxyConfigPtr r = proxy_config_new();
  if (!r) return nullptr;
  r->type = https ? PROXY_TYPE_HTTPS : PROXY_TYPE_HTTP;
  r = proxy_parse_common_authority(std::move(r), link, https ? 443 : 80, "HTTP", proxy_userinfo_user_password);
  if (!r) return nullptr;
  std::optional<std::string> value;
  if (r->username.empty()) {
    if (!proxy_query_field(&value, link, "uuid", "HTTP", *r)) return nullptr;
    if (value) r->username = *value;
  }
  if (r->password.empty()) {
    if (!proxy_query_field(&value, link, "password", "HTTP", *r)) return nullptr;
    if (value) r->password = *value;
  }
  if (r->port < 1 || r->port > 65535) {
    proxy_parser_log(LOG_LEVEL_WARN, "HTTP: invalid port %d, skipping", r->port);
    return nullptr;
  }
  proxy_parser_log(LOG_LEVEL_INFO, "Parsed HTTP: type=%s host=%s port=%d user=%s", proxy_type_name(r->type),
                   r->server.c_str(), r->port, r->username.empty() ? "no" : "yes");
  return proxy_config_finalize_or_free(std::move(r));
}

ProxyConfigPtr proxy_parse_naive_url(std::string_view link) {
  if (!link.starts_with("naive+")) return nullptr;
  std::string_view rest = link.substr(6);
  size_t sep = rest.find("://");
  if (sep == std::string_view::npos) {
    proxy_parser_log(LOG_LEVEL_ERR, "naive: URL missing '://'");
    return nullptr;
  }
  std::string_view scheme = rest.substr(0, sep);
  if (scheme.empty() || scheme.size() > 8) {
    proxy_parser_log(LOG_LEVEL_ERR, "naive: invalid scheme length %zu", scheme.size());
    return nullptr;
  }
  if (scheme != "http" && scheme != "https" && scheme != "quic") {
    std::string shown = proxy_log_sanitize(scheme, 16);
    proxy_parser_log(LOG_LEVEL_ERR, "naive: unsupported scheme '%s' (allowed: http|https|quic)", shown.c_str());
    return nullptr;
  }
  ProxyConfigPtr r = proxy_config_new();
  if (!r) return nullptr;
  r->type = PROXY_TYPE_NAIVE;
  r->protocol->naive_scheme.assign(scheme);
  r = proxy_parse_common_authority(std::move(r), rest, scheme == "http" ? 80 : 443, "naive",
                                   proxy_userinfo_user_password);
  if (!r) return nullptr;
  if (r->port < 1 || r->port > 65535) {
    proxy_parser_log(LOG_LEVEL_WARN, "naive: invalid port %d, skipping", r->port);
    return nullptr;
  }
  if (!r->username.empty() && r->password.empty()) {
    std::string id = proxy_format_log_id(r.get());
    proxy_parser_log(LOG_LEVEL_WARN, "%s: naive: username without password", id.c_str());
  }
  proxy_parser_log(LOG_LEVEL_INFO, "Parsed naive: scheme=%s host=%s port=%d auth=%s", r->protocol->naive_scheme.c_str(),
                   r->server.c_str(), r->port, r->username.empty() ? "no" : "yes");
  return proxy_config_finalize_or_free(std::move(r));
}
