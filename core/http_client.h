// The HTTP client: every HTTP and HTTPS transfer of the daemon and of the
// command line goes through it. A caller builds an http_request_t, runs it
// with http_execute (or a GET helper) and reads an http_response_t. The client
// picks the transport (http_transport.h), marks its sockets and aborts on
// shutdown in daemon mode, follows redirects by hand when names are pinned
// through the bootstrap runtime, and may repeat one failed request through
// the bootstrap proxy. TLS peer and host verification are always on here.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/http_body.h"
#include "core/http_fetch_route.h"
#include "core/http_status.h"
#include "platform/function_ref.h"

struct http_transport_t;

constexpr size_t HTTP_MAX_HEADERS = 32;
constexpr size_t HTTP_HEADER_TEXT_MAX = 255;     // name and value each
constexpr size_t HTTP_HEADER_LINE_MAX = 515;     // "%s: %s"
constexpr size_t HTTP_ETAG_MAX = 255;
constexpr size_t HTTP_EFFECTIVE_URL_MAX = 1023;
constexpr size_t HTTP_ERROR_MESSAGE_MAX = 255;
constexpr size_t HTTP_ERROR_URL_MAX = 1023;
constexpr int HTTP_DEFAULT_TOTAL_TIMEOUT_S = 60;
constexpr int HTTP_DEFAULT_CONNECT_TIMEOUT_S = 20;
constexpr int HTTP_MAX_REDIRECTS = 5;

struct curl_easy_deleter {
  void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
using curl_easy_ptr = std::unique_ptr<CURL, curl_easy_deleter>;

struct curl_header_list_deleter {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using curl_header_list = std::unique_ptr<curl_slist, curl_header_list_deleter>;

struct http_header_t {
  std::string name;   // at most 255 characters
  std::string value;  // at most 255 characters
};

struct http_request_t {
  std::string url;     // "http://" or "https://"
  std::string method;  // "GET", "HEAD", "POST", "PUT" or any other verb
  bool has_body = false;
  std::string body;  // sent with POST and PUT only
  std::vector<http_header_t> headers;
  int total_timeout_s = HTTP_DEFAULT_TOTAL_TIMEOUT_S;
  int connect_timeout_s = HTTP_DEFAULT_CONNECT_TIMEOUT_S;
  std::string transport_proxy;  // chosen proxy, empty: let the selection decide
  std::string retry_proxy;      // bootstrap proxy for one repeat, or empty
  const http_fetch_ctx_t *fetch_ctx = nullptr;  // borrowed
  std::string label;
  bool no_stale_fallback = false;
  bool stale_only = false;
};

struct http_request_deleter {
  void operator()(http_request_t *request) const;
};
using http_request_ptr = std::unique_ptr<http_request_t, http_request_deleter>;

struct http_response_t {
  std::string body;  // content (at most 32 MiB); empty when nothing came
  long http_code = 0;
  int curl_code = 0;
  long long last_modified = 0;  // seconds since the epoch, 0 when absent
  std::string etag;             // at most 255 characters
  std::string effective_url;    // at most 1023 characters
  size_t body_len() const { return body.size(); }
};

struct http_error_info_t {
  bool set = false;
  int curl_code = 0;
  long http_code = 0;
  std::string message;  // at most 255 characters
  std::string url;      // at most 1023 characters, redacted
};

// Last-Modified and ETag of an answer.
struct http_header_record_t {
  long long last_modified = 0;
  std::string etag;
};

void http_global_init();
void http_global_cleanup();

http_request_ptr http_request_create(const char *url, const char *method);
void http_request_add_header(http_request_t *request, const char *name, const char *value);
void http_request_set_timeouts(http_request_t *request, int connect_s, int total_s);
void http_request_free(http_request_t *request);
void http_response_free(http_response_t *response);

int http_execute(const http_request_t *request, http_response_t *response, bool log_errors,
                 http_error_info_t *error_info);
int http_execute_with_retry(const http_request_t *request, http_response_t *response, bool log_errors,
                            http_error_info_t *error_info);
int http_perform(const http_request_t *request, http_response_t *response);
int http_get(const char *url, http_response_t *response, int total_s);
int http_get_via(const char *url, http_response_t *response, int total_s, const char *transport_proxy,
                 const http_fetch_ctx_t *fetch_ctx);
int http_probe_via_proxy(const char *proxy_host, int proxy_port, const char *url, int total_s,
                         http_error_info_t *error_info);

// The transfer errors a retry may cure (no name, no connection, time-out,
// nothing received, a send or receive error): the one list every retry and
// fallback decision uses.
bool http_curl_code_is_network(int curl_code);
bool http_failure_is_network(int status, int curl_code);
bool http_should_retry_via_bootstrap(const http_request_t *request, int status, const http_response_t *response);

void http_log_ctx(const http_fetch_ctx_t *fetch_ctx, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void http_report_error(const char *prefix, const http_fetch_ctx_t *fetch_ctx, const http_error_info_t *error_info);
void http_log_transport_failure(const http_request_t *request, const http_response_t *response, int status,
                                const http_error_info_t *error_info);

// 1 a redirect target copied, 0 no redirect, -1 not http(s).
int http_redirect_location(CURL *curl, long http_code, std::string *out_url);
// `reset` (may be empty) is called before each redirect is followed, and
// only before the call returns.
using http_reset_fn = function_ref<int()>;
CURLcode http_follow_redirects(CURL *curl, const char *url, http_transport_t *transport, int max_redirects,
                               long total_ms, http_reset_fn reset, int *out_status);

void http_error_info_from_curl(http_error_info_t *error_info, CURL *curl, int curl_code, long http_code,
                               const char *url, const char *error_buffer);
void http_error_info_from_status(http_error_info_t *error_info, const char *effective_url, long http_code,
                                 const char *url);
void http_error_info_set(http_error_info_t *error_info, const char *url, long http_code, const char *message);

// Callbacks and small helpers shared with the cache and parallel downloads.
size_t http_header_cb(char *data, size_t size, size_t count, void *userp);      // userp: http_header_record_t
// The probes' bodies, which are never kept: counted, or dropped.
size_t http_count_write_cb(char *data, size_t size, size_t count, void *userp);  // userp: size_t counter
size_t http_discard_write_cb(char *data, size_t size, size_t count, void *userp);
double time_now_ms();
// "%a, %d %b %Y %H:%M:%S GMT" of a time in UTC.
std::string http_format_time(long long seconds);
