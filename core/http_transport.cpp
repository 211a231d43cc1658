// Per-request HTTP transports (see http_transport.h).
#include "core/http_transport.h"

#include <arpa/inet.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstring>

#include "core/dns_servers.h"
#include "core/http_handle_setup.h"
#include "core/http_status.h"
#include "core/http_url_redact.h"
#include "core/bootstrap_route.h"
#include "core/daemon_state.h"
#include "core/logger.h"

namespace {

constexpr const char *kModule = "http_client";

std::atomic<http_dns_query_fn> g_dns_query{nullptr};

struct curl_url_deleter {
  void operator()(CURLU *url) const { curl_url_cleanup(url); }
};
struct curl_text_deleter {
  void operator()(char *text) const { curl_free(text); }
};
using curl_text = std::unique_ptr<char, curl_text_deleter>;

curl_text url_part(CURLU *url, CURLUPart part, unsigned flags) {
  char *text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return curl_text();
  return curl_text(text);
}

// The host of an IPv6 literal as URLs write it, without its brackets.
std::string strip_brackets(const char *host) {
  size_t len = strlen(host);
  if (len >= 2 && host[0] == '[' && host[len - 1] == ']') return std::string(host + 1, len - 2);
  return host;
}

bool all_digits(const char *text) {
  if (!text || !*text) return false;
  for (const char *p = text; *p; ++p)
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

// The host of a proxy URL needs no DNS: a literal address or localhost in a
// well-formed authority ("[user[:pass]@]host[:port]").
bool proxy_host_needs_no_dns(const char *proxy) {
  const char *sep = strstr(proxy, "://");
  if (!sep) return false;
  std::string authority(sep + 3);
  size_t end = authority.find_first_of("/?#");
  if (end != std::string::npos) authority.resize(end);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) return false;

  std::string host, port;
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return false;
    } else {
      host = authority;
    }
  }
  if (host.empty() || host.size() > 255) return false;
  if (!port.empty()) {
    if (!all_digits(port.c_str()) || port.size() > 5) return false;
    int value = atoi(port.c_str());
    if (value < 1 || value > 65535) return false;
  }
  return host_is_literal_or_localhost(host.c_str());
}

void clear_transport(http_transport_t *transport) { *transport = http_transport_t{}; }

}  // namespace

void http_bootstrap_set_dns_query(http_dns_query_fn fn) { g_dns_query.store(fn); }

const char *http_transport_kind_name(int kind) {
  switch (kind) {
    case HTTP_TRANSPORT_KIND_DIRECT: return "plain direct";
    case HTTP_TRANSPORT_KIND_LITERAL_DIRECT: return "literal IP direct";
    case HTTP_TRANSPORT_KIND_PROXY: return "explicit proxy";
    default: return "unknown";
  }
}

int http_url_host_port(const char *url, std::string &host, size_t host_size, int *port) {
  host.clear();
  if (!url || host_size == 0) return -1;
  std::unique_ptr<CURLU, curl_url_deleter> handle(curl_url());
  if (!handle) return -1;
  if (curl_url_set(handle.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return -1;
  curl_text scheme = url_part(handle.get(), CURLUPART_SCHEME, 0);
  if (!scheme || (strcasecmp(scheme.get(), "http") != 0 && strcasecmp(scheme.get(), "https") != 0)) return -1;
  curl_text name = url_part(handle.get(), CURLUPART_HOST, CURLU_URLDECODE);
  if (!name || !*name || strlen(name.get()) >= host_size) return -1;
  if (port) {
    curl_text text = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!text || !all_digits(text.get()) || strlen(text.get()) > 5) return -1;
    int value = atoi(text.get());
    if (value < 1 || value > 65535) return -1;
    *port = value;
  }
  host = name.get();
  return 0;
}

bool is_ip_literal(const char *host) {
  if (!host || !*host) return false;
  std::string bare = strip_brackets(host);
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

bool host_is_literal_or_localhost(const char *host) {
  if (!host || !*host) return false;
  if (is_ip_literal(host)) return true;
  return strcasecmp(host, "localhost") == 0 || strcasecmp(host, "localhost.") == 0;
}

bool http_url_needs_dns(const char *url) {
  std::string host;
  if (http_url_host_port(url, host, HTTP_URL_HOST_MAX, nullptr) != 0) return true;
  return !host_is_literal_or_localhost(host.c_str());
}

std::string http_log_label(const char *url, const char *label) {
  if (label && *label) return label;
  return http_url_redact(url);
}

http_resolve_list http_bootstrap_resolve(const char *url, const char *label) {
  if (!url || !daemon_mode.load()) return http_resolve_list();
  std::string host;
  int port = 0;
  if (http_url_host_port(url, host, HTTP_URL_HOST_MAX, &port) != 0) return http_resolve_list();
  if (host_is_literal_or_localhost(host.c_str())) return http_resolve_list();

  http_dns_query_fn query = g_dns_query.load();
  char address[64] = {0};
  if (!query || query(host.c_str(), HTTP_BOOTSTRAP_DNS_SERVER, HTTP_BOOTSTRAP_DNS_PORT, 1, address, sizeof address) != 0 ||
      !address[0])
    return http_resolve_list();

  std::string entry = "+" + host + ":" + std::to_string(port) + ":" + address;
  http_resolve_list list(curl_slist_append(nullptr, entry.c_str()));
  if (!list) return list;
  if (label && *label)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap runtime resolve for %s succeeded", label);
  else
    logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap runtime resolve: %s -> %s", host.c_str(), address);
  return list;
}

int http_transport_select_ex(const char *url, const char *transport_proxy, http_transport_t *out,
                             http_bootstrap_resolver_fn resolver, bool system_dns_broken, const char *label) {
  if (!url || !out) return HTTP_STATUS_BAD_ARGS;
  clear_transport(out);
  if (label) out->label = label;

  if (transport_proxy && *transport_proxy) {
    if (system_dns_broken && !proxy_host_needs_no_dns(transport_proxy)) {
      logger_log(LOG_LEVEL_ERR, kModule, "Skipping HTTP request: system DNS broken and explicit proxy requires DNS (%s)",
                 http_log_label(url, label).c_str());
      clear_transport(out);
      return HTTP_STATUS_DNS_UNAVAILABLE;
    }
    out->has_proxy = true;
    out->proxy = transport_proxy;
    out->kind = HTTP_TRANSPORT_KIND_PROXY;
  }
  bool bootstrap_proxy = out->has_proxy && out->proxy == BOOTSTRAP_PROXY_URL;
  if (out->has_proxy && !bootstrap_proxy) return HTTP_STATUS_OK;  // the proxy resolves the target

  bool needs_dns = http_url_needs_dns(url);
  if (needs_dns && bootstrap_proxy) {
    http_resolve_list pins = resolver ? resolver(url, label) : http_resolve_list();
    if (!pins) {
      logger_log(LOG_LEVEL_ERR, kModule, "Skipping bootstrap HTTP request: bootstrap runtime DNS is unavailable (%s)",
                 http_log_label(url, label).c_str());
      clear_transport(out);
      return HTTP_STATUS_DNS_UNAVAILABLE;
    }
    out->resolve_pins = std::move(pins);
    out->bootstrap_resolved = true;
    return HTTP_STATUS_OK;
  }
  if (needs_dns) {
    if (system_dns_broken) {
      logger_log(LOG_LEVEL_ERR, kModule, "Skipping direct HTTP request: system DNS is unavailable (%s)",
                 http_log_label(url, label).c_str());
      clear_transport(out);
      return HTTP_STATUS_DNS_UNAVAILABLE;
    }
    out->kind = HTTP_TRANSPORT_KIND_DIRECT;
    return HTTP_STATUS_OK;
  }
  out->kind = out->has_proxy ? HTTP_TRANSPORT_KIND_PROXY : HTTP_TRANSPORT_KIND_LITERAL_DIRECT;
  return HTTP_STATUS_OK;
}

int http_transport_select(const char *url, const char *transport_proxy, http_transport_t *out, const char *label) {
  return http_transport_select_ex(url, transport_proxy, out, http_bootstrap_resolve, system_dns_is_broken(), label);
}

int http_transport_select_inherited(const http_transport_t &base, const char *url, http_transport_t *out,
                                    http_bootstrap_resolver_fn resolver, bool system_dns_broken) {
  if (!url || !out) return HTTP_STATUS_BAD_ARGS;
  std::string proxy = base.has_proxy ? base.proxy : std::string();
  std::string label = base.label;
  http_transport_t next;
  int rc = http_transport_select_ex(url, base.has_proxy ? proxy.c_str() : nullptr, &next, resolver,
                                    system_dns_broken, label.empty() ? nullptr : label.c_str());
  if (rc != 0) return rc;
  if (http_transport_is_bootstrap(base) && http_url_needs_dns(url) && !next.bootstrap_resolved)
    return HTTP_STATUS_DNS_UNAVAILABLE;
  if (base.has_proxy) {
    next.has_proxy = true;
    next.proxy = proxy;
    next.kind = base.kind;
  }
  *out = std::move(next);
  return HTTP_STATUS_OK;
}

int http_transport_reselect(CURL *curl, const char *url, http_transport_t *transport) {
  if (!curl || !url || !transport) return HTTP_STATUS_BAD_ARGS;
  http_transport_t next;
  int rc = http_transport_select_inherited(*transport, url, &next, http_bootstrap_resolve, system_dns_is_broken());
  if (rc != 0) return rc;
  // The handle keeps a pointer to the old pin list until told otherwise.
  curl_easy_setopt(curl, CURLOPT_RESOLVE, static_cast<curl_slist *>(nullptr));
  *transport = std::move(next);
  http_transport_apply(curl, transport);
  http_transport_log(url, transport);
  return HTTP_STATUS_OK;
}

void http_transport_free(http_transport_t *transport) {
  if (transport) clear_transport(transport);
}

void http_transport_apply(CURL *curl, const http_transport_t *transport) {
  if (!curl || !transport) return;
  http_curl_common_setup(curl);
  // An empty proxy text keeps libcurl from taking one from the environment,
  // so a direct transport is really direct.
  curl_easy_setopt(curl, CURLOPT_PROXY, transport->has_proxy ? transport->proxy.c_str() : "");
  if (transport->resolve_pins) curl_easy_setopt(curl, CURLOPT_RESOLVE, transport->resolve_pins.get());
}

void http_transport_log(const char *url, const http_transport_t *transport) {
  if (!transport) return;
  std::string who = http_log_label(url, transport->label.c_str());
  if (transport->has_proxy)
    logger_log(LOG_LEVEL_DEBUG, kModule, "HTTP transport for %s: %s via %s%s", who.c_str(),
               http_transport_kind_name(transport->kind), http_url_redact(transport->proxy.c_str()).c_str(),
               transport->bootstrap_resolved ? " with bootstrap target resolve" : "");
  else
    logger_log(LOG_LEVEL_DEBUG, kModule, "HTTP transport for %s: %s", who.c_str(),
               http_transport_kind_name(transport->kind));
}

bool http_transport_is_bootstrap(const http_transport_t &transport) {
  return transport.bootstrap_resolved || (transport.has_proxy && transport.proxy == BOOTSTRAP_PROXY_URL);
}
