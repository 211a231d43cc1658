// The HTTP client (see http_client.h).
#include "core/http_client.h"

#include <strings.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <new>

#include "core/http_handle_setup.h"
#include "core/http_settings.h"
#include "core/http_transport.h"
#include "core/http_url_redact.h"
#include "core/logger.h"
#include "core/redact.h"
#include "core/string_utils.h"
#include "core/thread_annotations.h"

namespace {

constexpr const char *kModule = "http_client";

// libcurl's process-wide initialisation, set up and torn down under the lock.
struct curl_global_state {
  kx_mutex lock;
  std::atomic<bool> initialised{false};
};
curl_global_state g_curl;

bool starts_with_nocase(const char *text, const char *prefix) {
  return text && strncasecmp(text, prefix, strlen(prefix)) == 0;
}

bool is_redirect_code(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string cut(std::string text, size_t max) {
  if (text.size() > max) text.resize(max);
  return text;
}

// Header names whose values never reach a log line.
bool header_is_secret(const char *name) {
  return strcasecmp(name, "Authorization") == 0 || strcasecmp(name, "Cookie") == 0 ||
         strcasecmp(name, "Proxy-Authorization") == 0 || strncasecmp(name, "X-Api-", 6) == 0;
}

// A header text that would end the line early and smuggle in another header.
bool header_text_unsafe(const char *text) { return strpbrk(text, "\r\n") != nullptr; }

// The host of a URL in lower case, empty when it has none.
std::string url_host(const char *url) {
  std::string host;
  if (http_url_host_port(url, host, HTTP_URL_HOST_MAX, nullptr) != 0) return std::string();
  for (char &c : host) c = char(tolower(static_cast<unsigned char>(c)));
  return host;
}

void replace_all(std::string &text, const std::string &needle, const std::string &with) {
  if (needle.empty()) return;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + with.size()))
    text.replace(pos, needle.size(), with);
}

const char *effective_url_of(CURL *curl) {
  char *effective = nullptr;
  if (curl && curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective && *effective)
    return effective;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- global set-up

void http_global_init() {
  kx_lock_guard lock(g_curl.lock);
  if (g_curl.initialised.load()) return;
  g_curl.initialised.store(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK);
}

void http_global_cleanup() {
  kx_lock_guard lock(g_curl.lock);
  if (!g_curl.initialised.load()) return;
  curl_global_cleanup();
  g_curl.initialised.store(false);
}

// ---------------------------------------------------------------- requests

void http_request_deleter::operator()(http_request_t *request) const { http_request_free(request); }

http_request_ptr http_request_create(const char *url, const char *method) {
  if (!url) {
    logger_log(LOG_LEVEL_ERR, kModule, "http_request_create: NULL parameters");
    return http_request_ptr();
  }
  if (strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "http_request_create: Invalid URL scheme (only http/https allowed)");
    return http_request_ptr();
  }
  http_request_ptr request(new (std::nothrow) http_request_t);
  if (!request) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to allocate memory for request");
    return request;
  }
  request->url = url;
  request->method = method && *method ? method : "GET";
  logger_log(LOG_LEVEL_DEBUG, kModule, "Created HTTP request: %s", request->method.c_str());
  return request;
}

void http_request_add_header(http_request_t *request, const char *name, const char *value) {
  if (!request || !name || !value) {
    logger_log(LOG_LEVEL_ERR, kModule, "http_request_add_header: NULL parameters");
    return;
  }
  if (request->headers.size() >= HTTP_MAX_HEADERS) {
    logger_log(LOG_LEVEL_ERR, kModule, "Maximum number of headers reached (%d)", int(HTTP_MAX_HEADERS));
    return;
  }
  if (header_text_unsafe(name) || header_text_unsafe(value) || !*name || strchr(name, ':')) {
    logger_log(LOG_LEVEL_ERR, kModule, "Refusing malformed header");
    return;
  }
  http_header_t header{cut(name, HTTP_HEADER_TEXT_MAX), cut(value, HTTP_HEADER_TEXT_MAX)};
  logger_log(LOG_LEVEL_DEBUG, kModule, "Added header: %s: %s", header.name.c_str(),
             header_is_secret(name) ? "<hidden>" : header.value.c_str());
  request->headers.push_back(std::move(header));
}

void http_request_set_timeouts(http_request_t *request, int connect_s, int total_s) {
  if (!request) return;
  request->connect_timeout_s = connect_s;
  request->total_timeout_s = total_s;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Set timeouts: connect=%d, total=%d", connect_s, total_s);
}

void http_request_free(http_request_t *request) {
  if (!request) return;
  delete request;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Freed HTTP request");
}

void http_response_free(http_response_t *response) {
  if (!response) return;
  *response = http_response_t{};
  logger_log(LOG_LEVEL_DEBUG, kModule, "Freed HTTP response");
}

// ---------------------------------------------------------------- callbacks

size_t http_header_cb(char *data, size_t size, size_t count, void *userp) {
  size_t n = 0;
  if (__builtin_mul_overflow(size, count, &n)) return 0;
  auto *record = static_cast<http_header_record_t *>(userp);
  if (!record || !data) return n;
  std::string line(data, n);
  // A new status line starts a new answer (a redirect hop): its validators
  // are not those of the final answer.
  if (line.compare(0, 5, "HTTP/") == 0) {
    *record = http_header_record_t{};
    return n;
  }
  auto value_after = [&line](size_t prefix) {
    size_t start = line.find_first_not_of(" \t", prefix);
    if (start == std::string::npos) return std::string();
    size_t end = line.find_first_of("\r\n", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  };
  if (strncasecmp(line.c_str(), "Last-Modified:", 14) == 0) {
    std::string value = value_after(14);
    struct tm tm {};
    if (strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) {
      time_t t = timegm(&tm);
      record->last_modified = t > 0 ? (long long)t : 0;
    }
  } else if (strncasecmp(line.c_str(), "ETag:", 5) == 0) {
    record->etag = cut(value_after(5), HTTP_ETAG_MAX);
  }
  return n;
}

size_t http_count_write_cb(char *, size_t size, size_t count, void *userp) {
  size_t n = 0;
  if (__builtin_mul_overflow(size, count, &n)) return 0;
  if (userp) *static_cast<size_t *>(userp) += n;
  return n;
}

size_t http_discard_write_cb(char *, size_t size, size_t count, void *) {
  size_t n = 0;
  if (__builtin_mul_overflow(size, count, &n)) return 0;
  return n;
}

double time_now_ms() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return double(tv.tv_sec) * 1000.0 + double(tv.tv_usec) / 1000.0;
}

std::string http_format_time(long long seconds) {
  time_t t = time_t(seconds);
  struct tm tm {};
  char buf[64];
  if (!gmtime_r(&t, &tm) || strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm) == 0) return std::string();
  return buf;
}

// ---------------------------------------------------------------- logging

void http_log_ctx(const http_fetch_ctx_t *fetch_ctx, int level, const char *format, ...) {
  int effective = LOG_LEVEL_WARN;
  if (level == LOG_LEVEL_ERR)
    effective = fetch_ctx && fetch_ctx->route != HTTP_FETCH_ROUTE_DIRECT ? LOG_LEVEL_WARN : LOG_LEVEL_ERR;
  va_list args;
  va_start(args, format);
  logger_vlog(effective, kModule, format, args);
  va_end(args);
}

void http_report_error(const char *prefix, const http_fetch_ctx_t *fetch_ctx, const http_error_info_t *error_info) {
  if (!error_info || !error_info->set) return;
  http_log_ctx(fetch_ctx, LOG_LEVEL_ERR, "%s: %s (curl code %d, http %ld, url %s)", prefix ? prefix : "",
               error_info->message.c_str(), error_info->curl_code, error_info->http_code, error_info->url.c_str());
}

void http_log_transport_failure(const http_request_t *request, const http_response_t *response, int status,
                                const http_error_info_t *error_info) {
  if (status == HTTP_STATUS_DNS_UNAVAILABLE) return;
  if (error_info && error_info->set) {
    http_report_error("curl_easy_perform failed", request ? request->fetch_ctx : nullptr, error_info);
    return;
  }
  std::string url = request ? http_url_redact(request->url.c_str()) : std::string("<null>");
  logger_log(LOG_LEVEL_ERR, kModule, "HTTP transport failed (status=%d, curl=%d, http=%d): %s", status,
             response ? response->curl_code : 0, response ? int(response->http_code) : 0, url.c_str());
}

// ---------------------------------------------------------------- error records

void http_error_info_from_curl(http_error_info_t *error_info, CURL *curl, int curl_code, long http_code,
                               const char *url, const char *error_buffer) {
  if (!error_info) return;
  *error_info = http_error_info_t{};
  error_info->set = true;
  error_info->curl_code = curl_code;
  error_info->http_code = http_code;
  // curl cuts its own message to fit the buffer: one that fills it may
  // have lost a part.
  const bool given = error_buffer && *error_buffer;
  const size_t lost = given && strnlen(error_buffer, CURL_ERROR_SIZE) >= CURL_ERROR_SIZE - 1 ? REDACT_LOST_UNKNOWN : 0;
  std::string message =
      kx_redact_excerpt(given ? error_buffer : curl_easy_strerror(CURLcode(curl_code)), HTTP_ERROR_MESSAGE_MAX, lost);
  std::string fallback_host = url_host(http_setting_api_fallback_base().c_str());
  if (!fallback_host.empty()) replace_all(message, fallback_host, "<fallback-api>");
  error_info->message = cut(message, HTTP_ERROR_MESSAGE_MAX);
  const char *effective = effective_url_of(curl);
  error_info->url = cut(http_url_redact(effective ? effective : url), HTTP_ERROR_URL_MAX);
}

void http_error_info_from_status(http_error_info_t *error_info, const char *effective_url, long http_code,
                                 const char *url) {
  if (!error_info) return;
  *error_info = http_error_info_t{};
  error_info->set = true;
  error_info->http_code = http_code;
  error_info->message = str_format("HTTP error %ld", http_code);
  error_info->url =
      cut(http_url_redact(effective_url && *effective_url ? effective_url : url), HTTP_ERROR_URL_MAX);
}

void http_error_info_set(http_error_info_t *error_info, const char *url, long http_code, const char *message) {
  if (!error_info) return;
  *error_info = http_error_info_t{};
  error_info->set = true;
  error_info->http_code = http_code;
  error_info->message = cut(message && *message ? message : "HTTP request failed", HTTP_ERROR_MESSAGE_MAX);
  error_info->url = cut(url ? url : "<null>", HTTP_ERROR_URL_MAX);
}

// ---------------------------------------------------------------- handle set-up

// An https transfer is never led to plain http.
static void restrict_redirect_downgrade(CURL *curl, const char *url) {
  if (curl && url && starts_with_nocase(url, "https://"))
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
}

// ---------------------------------------------------------------- redirects

int http_redirect_location(CURL *curl, long http_code, std::string *out_url) {
  if (!curl || !out_url || !is_redirect_code(http_code)) return 0;
  char *target = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target || !*target) return 0;
  if (!starts_with_nocase(target, "http://") && !starts_with_nocase(target, "https://")) return -1;
  *out_url = target;
  return 1;
}

namespace {

struct follow_options {
  bool always_by_hand = false;      // follow by hand even without pinned names
  curl_slist *custom_headers = nullptr;  // dropped on a hop to another host
};

CURLcode follow_redirects(CURL *curl, const char *url, http_transport_t *transport, int max_redirects,
                          long total_ms, http_reset_fn reset, int *out_status, const follow_options &opts) {
  if (out_status) *out_status = 0;
  if (!curl || !url || !transport) {
    if (out_status) *out_status = HTTP_STATUS_BAD_ARGS;
    return CURLE_BAD_FUNCTION_ARGUMENT;
  }
  restrict_redirect_downgrade(curl, url);
  if (!http_transport_is_bootstrap(*transport) && !opts.always_by_hand) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, long(max_redirects));
    return curl_easy_perform(curl);
  }

  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  bool has_deadline = total_ms > 0;
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  double deadline = double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6 + double(total_ms);

  std::string current = url;
  std::string origin_host = url_host(url);
  bool headers_on = opts.custom_headers != nullptr;
  int followed = 0;
  for (;;) {
    if (has_deadline) {
      clock_gettime(CLOCK_MONOTONIC, &ts);
      double now = double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
      long remaining = long(deadline - now);
      if (remaining <= 0) return CURLE_OPERATION_TIMEDOUT;
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, remaining);
    }
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) return rc;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    std::string target;
    int loc = http_redirect_location(curl, code, &target);
    if (loc == 0) return CURLE_OK;
    if (loc == -1) return CURLE_UNSUPPORTED_PROTOCOL;
    if (starts_with_nocase(current.c_str(), "https://") && !starts_with_nocase(target.c_str(), "https://"))
      return CURLE_UNSUPPORTED_PROTOCOL;
    if (followed >= max_redirects) return CURLE_TOO_MANY_REDIRECTS;
    int status = http_transport_reselect(curl, target.c_str(), transport);
    if (status != 0) {
      if (out_status) *out_status = status;
      return CURLE_COULDNT_RESOLVE_HOST;
    }
    if (reset && reset() != 0) return CURLE_WRITE_ERROR;
    if (headers_on && url_host(target.c_str()) != origin_host) {
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist *>(nullptr));
      headers_on = false;
    }
    const char *kind = transport->bootstrap_resolved ? "bootstrap-resolved " : "";
    if (!transport->label.empty())
      logger_log(LOG_LEVEL_DEBUG, kModule, "Following %sredirect for %s", kind, transport->label.c_str());
    else
      logger_log(LOG_LEVEL_DEBUG, kModule, "Following %sredirect to %s", kind, http_url_redact(target.c_str()).c_str());
    current = target;
    curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
    restrict_redirect_downgrade(curl, current.c_str());
    followed++;
  }
}

}  // namespace

CURLcode http_follow_redirects(CURL *curl, const char *url, http_transport_t *transport, int max_redirects,
                               long total_ms, http_reset_fn reset, int *out_status) {
  return follow_redirects(curl, url, transport, max_redirects, total_ms, reset, out_status, follow_options{});
}

// ---------------------------------------------------------------- execution

namespace {

void log_transport_choice(const char *label, const http_transport_t &transport) {
  if (transport.has_proxy)
    logger_log(LOG_LEVEL_INFO, kModule, "%s: using %s via %s", label, http_transport_kind_name(transport.kind),
               http_url_redact(transport.proxy.c_str()).c_str());
  else
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s: using %s", label, http_transport_kind_name(transport.kind));
}

// Every header of the request, each line cut to the longest one sent.
void request_headers_build(const http_request_t &request, curl_header_list &headers) {
  for (const http_header_t &header : request.headers) {
    std::string line = cut(header.name + ": " + header.value, HTTP_HEADER_LINE_MAX);
    curl_slist *next = curl_slist_append(headers.get(), line.c_str());
    if (!next) continue;
    headers.release();
    headers.reset(next);
  }
}

// The easy handle set up for the request: method, body, headers, limits and transport.
void request_easy_setup(CURL *h, const http_request_t &request, http_body_t *body, http_header_record_t *header_record,
                        http_transport_t *transport, curl_slist *headers, char *error_buffer) {
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  http_body_attach(h, body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, http_header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, header_record);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(request.connect_timeout_s));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, long(request.total_timeout_s));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, long(HTTP_MAX_REDIRECTS));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  http_restrict_protocols(h);
  http_transport_apply(h, transport);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if ((request.method == "POST" || request.method == "PUT") && request.has_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(strlen(request.body.c_str())));
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
}

// The response as the transfer left it: body, codes, validators and the URL it ended at.
void response_fill(http_response_t *response, CURL *h, http_body_t &body, const http_header_record_t &header_record,
                   CURLcode code, long http_code, const http_request_t &request) {
  *response = http_response_t{};
  response->body = std::move(body.data);
  response->http_code = http_code;
  response->curl_code = int(code);
  response->last_modified = header_record.last_modified;
  response->etag = header_record.etag;
  const char *effective = effective_url_of(h);
  response->effective_url = cut(effective ? effective : request.url, HTTP_EFFECTIVE_URL_MAX);
}

}  // namespace

int http_execute(const http_request_t *request, http_response_t *response, bool log_errors,
                 http_error_info_t *error_info) {
  if (!request || !response) {
    if (log_errors) logger_log(LOG_LEVEL_ERR, kModule, "http_execute: NULL parameters");
    return HTTP_STATUS_BAD_ARGS;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Executing HTTP request: %s", request->method.c_str());
  curl_easy_ptr curl(curl_easy_init());
  if (!curl) {
    if (log_errors) logger_log(LOG_LEVEL_ERR, kModule, "curl_easy_init failed");
    return HTTP_STATUS_TRANSFER_FAILED;
  }

  const char *label = request->label.empty() ? nullptr : request->label.c_str();
  http_transport_t transport;
  int rc = http_transport_select(request->url.c_str(),
                                 request->transport_proxy.empty() ? nullptr : request->transport_proxy.c_str(),
                                 &transport, label);
  if (rc != 0) {
    *response = http_response_t{};
    return rc;
  }
  http_transport_log(request->url.c_str(), &transport);
  if (label) log_transport_choice(label, transport);

  http_body_t body;
  http_header_record_t header_record;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL *h = curl.get();
  curl_header_list headers;
  request_headers_build(*request, headers);
  request_easy_setup(h, *request, &body, &header_record, &transport, headers.get(), error_buffer);

  int status = 0;
  follow_options opts;
  // Custom headers stay with the host they were meant for: a transfer that
  // carries them follows its redirects by hand and drops them on a hop to
  // another host.
  opts.always_by_hand = headers != nullptr;
  opts.custom_headers = headers.get();
  CURLcode code = follow_redirects(h, request->url.c_str(), &transport, HTTP_MAX_REDIRECTS,
                                   long(request->total_timeout_s) * 1000, [&body] { return http_body_restart(&body); },
                                   &status, opts);

  long http_code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &http_code);
  response_fill(response, h, body, header_record, code, http_code, *request);

  if (code != CURLE_OK) {
    // Said whether or not the caller logs its failures: a body refused is
    // no passing network fault.
    http_body_log_refusal(body, kModule);
    http_error_info_t local;
    http_error_info_t *record = error_info ? error_info : &local;
    http_error_info_from_curl(record, h, int(code), http_code, request->url.c_str(), error_buffer);
    if (log_errors) http_report_error("curl_easy_perform failed", request->fetch_ctx, record);
    response->body.clear();
    response->body.shrink_to_fit();
    response->last_modified = 0;
    response->etag.clear();
    return status != 0 ? status : HTTP_STATUS_TRANSFER_FAILED;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "HTTP request completed: HTTP %d, body size: %zu bytes", int(http_code),
             response->body.size());
  return HTTP_STATUS_OK;
}

bool http_failure_is_network(int status, int curl_code) {
  if (curl_code == CURLE_ABORTED_BY_CALLBACK) return false;
  if (status == -2 || status == HTTP_STATUS_TRANSFER_FAILED || status == HTTP_STATUS_DNS_UNAVAILABLE) return true;
  return http_curl_code_is_network(curl_code);
}

bool http_curl_code_is_network(int curl_code) {
  switch (curl_code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

bool http_should_retry_via_bootstrap(const http_request_t *request, int status, const http_response_t *response) {
  if (!request || request->retry_proxy.empty() || request->stale_only) return false;
  if (request->transport_proxy == request->retry_proxy) return false;
  return http_failure_is_network(status, response ? response->curl_code : 0);
}

int http_execute_with_retry(const http_request_t *request, http_response_t *response, bool log_errors,
                            http_error_info_t *error_info) {
  if (!request || !response) return http_execute(request, response, log_errors, error_info);
  bool may_retry = !request->retry_proxy.empty();
  http_error_info_t local;
  int status = may_retry ? http_execute(request, response, false, &local)
                         : http_execute(request, response, log_errors, error_info ? error_info : &local);
  if (!http_should_retry_via_bootstrap(request, status, response)) {
    if (may_retry) {
      if (error_info) *error_info = local;
      if (log_errors && status != 0) http_log_transport_failure(request, response, status, &local);
    }
    return status;
  }

  const char *who = request->label.empty() ? "HTTP request" : request->label.c_str();
  std::string url = http_url_redact(request->url.c_str());
  logger_log(LOG_LEVEL_WARN, kModule, "%s: selected transport failed for %s; retrying this request via bootstrap",
             who, url.c_str());
  *response = http_response_t{};

  http_request_t retry = *request;
  retry.transport_proxy = request->retry_proxy;
  retry.retry_proxy.clear();
  http_fetch_ctx_t ctx;
  bool fallback_api = request->fetch_ctx && request->fetch_ctx->use_fallback_api;
  ctx.route = fallback_api ? HTTP_FETCH_ROUTE_FALLBACK_API_BOOTSTRAP : HTTP_FETCH_ROUTE_BOOTSTRAP;
  ctx.proxy = request->retry_proxy;
  ctx.use_fallback_api = fallback_api;
  retry.fetch_ctx = &ctx;
  http_error_info_t second;
  status = http_execute(&retry, response, log_errors, error_info ? error_info : &second);
  if (status == 0)
    logger_log(LOG_LEVEL_WARN, kModule, "%s: request transport succeeded via bootstrap for %s", who, url.c_str());
  return status;
}

int http_perform(const http_request_t *request, http_response_t *response) {
  return http_execute_with_retry(request, response, true, nullptr);
}

int http_get_via(const char *url, http_response_t *response, int total_s, const char *transport_proxy,
                 const http_fetch_ctx_t *fetch_ctx) {
  if (!url || !response) return HTTP_STATUS_BAD_ARGS;
  http_request_ptr request = http_request_create(url, "GET");
  if (!request) return HTTP_STATUS_FAILED;
  http_request_set_timeouts(request.get(), HTTP_DEFAULT_CONNECT_TIMEOUT_S, total_s);
  if (transport_proxy) request->transport_proxy = transport_proxy;
  request->fetch_ctx = fetch_ctx;
  return http_perform(request.get(), response);
}

int http_get(const char *url, http_response_t *response, int total_s) {
  return http_get_via(url, response, total_s, nullptr, nullptr);
}

int http_probe_via_proxy(const char *proxy_host, int proxy_port, const char *url, int total_s,
                         http_error_info_t *error_info) {
  http_error_info_t local;
  http_error_info_t *record = error_info ? error_info : &local;
  *record = http_error_info_t{};
  if (proxy_port <= 0 || !url || !proxy_host) {
    http_error_info_set(record, http_url_redact(url).c_str(), 0, "invalid proxy probe arguments");
    record->curl_code = CURLE_BAD_FUNCTION_ARGUMENT;
    return -1;
  }
  curl_easy_ptr curl(curl_easy_init());
  if (!curl) {
    http_error_info_set(record, http_url_redact(url).c_str(), 0, "curl initialization failed");
    record->curl_code = CURLE_FAILED_INIT;
    return -1;
  }
  std::string proxy = str_format("http://%s:%d", proxy_host, proxy_port);
  http_transport_t transport;
  int rc = http_transport_select(url, proxy.c_str(), &transport, nullptr);
  if (rc != 0) {
    http_error_info_set(record, http_url_redact(url).c_str(), 0,
                        str_format("failed to prepare HTTP transport (status %d)", rc).c_str());
    record->curl_code = CURLE_FAILED_INIT;
    return -1;
  }
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL *h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, long(total_s));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, http_discard_write_cb);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
  http_restrict_protocols(h);
  http_transport_apply(h, &transport);
  int status = 0;
  CURLcode code = http_follow_redirects(h, url, &transport, 3, long(total_s) * 1000, nullptr, &status);
  long http_code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &http_code);
  if (code != CURLE_OK) {
    http_error_info_from_curl(record, h, int(code), http_code, url, error_buffer);
    return -1;
  }
  if (http_code < 200 || http_code > 399) {
    http_error_info_from_status(record, effective_url_of(h), http_code, url);
    return -1;
  }
  return 0;
}
