// Per-request HTTP transports: how one request reaches its target (direct,
// direct to a literal address, or through a proxy) and, for the bootstrap
// proxy, the target name resolved through the bootstrap runtime's DNS and
// pinned on the handle, since that proxy is handed addresses, never names.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>

#include "platform/function_ref.h"

struct curl_slist_deleter {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using http_resolve_list = std::unique_ptr<curl_slist, curl_slist_deleter>;

enum http_transport_kind_t : int {
  HTTP_TRANSPORT_KIND_DIRECT = 0,
  HTTP_TRANSPORT_KIND_LITERAL_DIRECT = 1,
  HTTP_TRANSPORT_KIND_PROXY = 2,
};

// Where the bootstrap runtime's DNS listens.
constexpr const char *HTTP_BOOTSTRAP_DNS_SERVER = "127.0.0.45";
constexpr int HTTP_BOOTSTRAP_DNS_PORT = 53;
constexpr size_t HTTP_URL_HOST_MAX = 256;

struct http_transport_t {
  bool has_proxy = false;
  std::string proxy;              // the proxy URL when has_proxy
  http_resolve_list resolve_pins;  // "+host:port:address" entries, or none
  std::string label;              // the request's label for log lines
  int kind = HTTP_TRANSPORT_KIND_DIRECT;
  bool bootstrap_resolved = false;  // the target name was pinned
};

// Resolves a URL's host through the bootstrap runtime's DNS: the pin list, or
// none. A selection calls it only before it returns.
using http_bootstrap_resolver_fn = function_ref<http_resolve_list(const char *url, const char *label)>;

// One DNS query (name, server IPv4, port, type 1 = A, out text, size): 0 and
// the first answer as text, or -1. The bootstrap resolution goes through it.
using http_dns_query_fn = int (*)(const char *name, const char *server, int port, int qtype, char *out,
                                  size_t size);
// Installs the query routine; the daemon installs the diagnostics' DNS query
// at start-up. With none installed the bootstrap resolution finds nothing.
void http_bootstrap_set_dns_query(http_dns_query_fn fn);

const char *http_transport_kind_name(int kind);

// The selection for one request: 0, -3 for a missing URL, -5 when the request
// must be skipped because the name resolution it needs is unavailable.
int http_transport_select(const char *url, const char *transport_proxy, http_transport_t *out, const char *label);
int http_transport_select_ex(const char *url, const char *transport_proxy, http_transport_t *out,
                             http_bootstrap_resolver_fn resolver, bool system_dns_broken, const char *label);
// The transport for a follow-up URL (a redirect target) of a transfer running
// over `base`.
int http_transport_select_inherited(const http_transport_t &base, const char *url, http_transport_t *out,
                                    http_bootstrap_resolver_fn resolver, bool system_dns_broken);
// Re-select the handle's transport for a redirect target and install it; on
// failure the handle and the transport are left as they were.
int http_transport_reselect(CURL *curl, const char *url, http_transport_t *transport);
void http_transport_free(http_transport_t *transport);
// Common handle set-up, then the proxy (or none at all: a direct transport
// never takes a proxy from the environment) and the pinned names.
void http_transport_apply(CURL *curl, const http_transport_t *transport);
void http_transport_log(const char *url, const http_transport_t *transport);
bool http_transport_is_bootstrap(const http_transport_t &transport);

http_resolve_list http_bootstrap_resolve(const char *url, const char *label);

// Host (URL-decoded, brackets of an IPv6 literal kept) and port (scheme's
// default filled in) of an http or https URL. 0 / -1.
int http_url_host_port(const char *url, std::string &host, size_t host_size, int *port);
// False only for a URL whose host is a literal address or localhost.
bool http_url_needs_dns(const char *url);
// An IPv4 or IPv6 literal (an IPv6 literal may keep its URL brackets).
bool is_ip_literal(const char *host);
bool host_is_literal_or_localhost(const char *host);
// The label when non-empty, else the redacted URL.
std::string http_log_label(const char *url, const char *label);
