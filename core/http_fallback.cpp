// The fallback chain and the service API (see http_fallback.h).
#include "core/http_fallback.h"

#include <mbedtls/md5.h>
#include <mbedtls/version.h>
#include <netdb.h>
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "core/bootstrap_route.h"
#include "core/daemon_state.h"
#include "core/http_settings.h"
#include "core/http_transport.h"
#include "core/http_transport_state.h"
#include "core/logger.h"
#include "core/tcp_probe.h"

namespace {

constexpr const char *kModule = "http_fallback";
constexpr const char *kProbeModule = "generate204_probe";
constexpr const char *kPublicResolver = "77.88.8.8";

// Whether the attempt ended in success: the callback's own status wins.
int outcome(long rc, const http_fetch_result_t &result) {
  if (result.status == 0 && rc == 0) return 0;
  if (result.status != 0) return result.status;
  return rc < 0 ? int(rc) : -1;
}

// "scheme://host[:port]" of a base URL.
std::string base_origin(const std::string &base) {
  size_t sep = base.find("://");
  if (sep == std::string::npos) return base;
  size_t end = base.find('/', sep + 3);
  return end == std::string::npos ? base : base.substr(0, end);
}

}  // namespace

void http_fetch_note_failure(bool external, int status, http_fetch_result_t *result) {
  if (!result || status == 0) return;
  if (result->status == 0) result->status = status;
  if (!result->api_failed && !result->external_failed && !result->aborted) {
    if (external)
      result->external_failed = true;
    else
      result->api_failed = true;
  }
}

long http_fallback_try(const char *label, bool external, const http_fetch_ctx_t &ctx, http_fetch_cb callback,
                       http_fetch_result_t *out_result) {
  const char *who = label ? label : "";
  logger_log(LOG_LEVEL_DEBUG, kModule, "%s: trying %s", who, http_fetch_route_name(ctx.route));
  http_fetch_result_t result;
  long rc = callback ? callback(ctx, result) : -1;
  if (result.status == 0) result.status = int32_t(rc);
  http_fetch_note_failure(external, result.status, &result);
  if (result.status == 0 && ctx.route != HTTP_FETCH_ROUTE_DIRECT)
    logger_log(LOG_LEVEL_WARN, kModule, "%s: succeeded via %s", who, http_fetch_route_name(ctx.route));
  if (out_result) *out_result = result;
  return rc;
}

int http_fallback_fetch(const char *label, bool external, const bool *abort_flag, http_fetch_cb callback,
                        http_fetch_result_t *out_result) {
  const char *who = label ? label : "";
  http_transport_info_t info;
  http_transport_get_info(&info);
  int state = info.state;
  bool use_fallback_api =
      !external && (state == HTTP_TRANSPORT_DIRECT_FALLBACK || state == HTTP_TRANSPORT_BOOTSTRAP_FALLBACK);
  bool bootstrap_state = state == HTTP_TRANSPORT_BOOTSTRAP_PRIMARY || state == HTTP_TRANSPORT_BOOTSTRAP_FALLBACK;

  http_fetch_ctx_t ctx;
  ctx.use_fallback_api = use_fallback_api;
  if (state == HTTP_TRANSPORT_DIRECT_PRIMARY || state == HTTP_TRANSPORT_DIRECT_FALLBACK ||
      (external && state == HTTP_TRANSPORT_UNAVAILABLE)) {
    ctx.route = HTTP_FETCH_ROUTE_DIRECT;
  } else if (bootstrap_state && info.usable) {
    ctx.route = use_fallback_api ? HTTP_FETCH_ROUTE_FALLBACK_API_BOOTSTRAP : HTTP_FETCH_ROUTE_BOOTSTRAP;
    ctx.proxy = info.detail;
  } else {
    logger_log(LOG_LEVEL_WARN, kModule, "%s: selected transport is %s%s, skipping network attempts", who,
               http_transport_state_label(state), bootstrap_state ? " but its proxy is unavailable" : "");
    if (out_result) {
      *out_result = http_fetch_result_t{};
      out_result->status = -1;
    }
    return -1;
  }

  http_fetch_result_t result;
  long rc = http_fallback_try(label, external, ctx, callback, &result);
  bool via_bootstrap = ctx.route != HTTP_FETCH_ROUTE_DIRECT;

  if (outcome(rc, result) != 0 && external && ctx.route == HTTP_FETCH_ROUTE_DIRECT && !result.aborted &&
      result.network_failure) {
    bool retry = false;
    http_fetch_ctx_t retry_ctx;
    retry_ctx.route = HTTP_FETCH_ROUTE_BOOTSTRAP;
    if (daemon_mode.load()) {
      if (std::optional<std::string> proxy = bootstrap_route_retry_proxy_url()) {
        retry = true;
        retry_ctx.proxy = proxy->empty() ? std::string(BOOTSTRAP_PROXY_URL) : *proxy;
      }
    } else {
      retry = true;
      retry_ctx.proxy = BOOTSTRAP_PROXY_URL;
    }
    if (retry) {
      logger_log(LOG_LEVEL_WARN, kModule, "%s: selected transport failed; retrying once via bootstrap", who);
      rc = http_fallback_try(label, true, retry_ctx, callback, &result);
      via_bootstrap = true;
    }
  }

  int final_status = outcome(rc, result);
  if (final_status != 0 && via_bootstrap && result.network_failure && daemon_mode.load()) {
    bootstrap_route_mark_transport_failed(who);
    if (abort_flag && *abort_flag) {
      bootstrap_route_rebuild_blocked(who);
      if (out_result) *out_result = result;
      return HTTP_FALLBACK_BOOTSTRAP_ABORT;
    }
  }
  if (out_result) *out_result = result;
  return final_status;
}

int http_fallback_run(const char *label, bool external, const bool *abort_flag, const http_fetch_ctx_t *fetch_ctx,
                      http_fetch_cb callback, http_fetch_result_t *out_result) {
  if (!fetch_ctx) return http_fallback_fetch(label, external, abort_flag, callback, out_result);
  http_fetch_result_t result;
  long rc = http_fallback_try(label, external, *fetch_ctx, callback, &result);
  if (out_result) *out_result = result;
  return outcome(rc, result);
}

// ---------------------------------------------------------------- service API

std::string api_primary_base() { return http_setting_api_primary_base(); }

std::string api_fallback_base() { return http_setting_api_fallback_base(); }

std::string api_primary_probe_url() { return base_origin(api_primary_base()) + "/generate_204"; }

std::string api_fallback_probe_url() { return api_fallback_base() + "/generate_204"; }

int api_url_build(const char *endpoint, bool use_fallback, std::string &out) {
  out.clear();
  if (!endpoint) return -1;
  std::string base = use_fallback ? api_fallback_base() : api_primary_base();
  if (http_setting_api_v2()) base += "/v2";
  std::string url = base + "/" + endpoint;
  if (url.size() > API_URL_MAX) return -1;
  out = std::move(url);
  return 0;
}

int md5_hex(const char *text, std::string &out) {
  out.clear();
  const char *input = text ? text : "";
  unsigned char digest[16];
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  int rc = mbedtls_md5(reinterpret_cast<const unsigned char *>(input), strlen(input), digest);
#else
  int rc = mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(input), strlen(input), digest);
#endif
  if (rc != 0) return -1;
  static const char *const hex = "0123456789abcdef";
  out.reserve(32);
  for (unsigned char byte : digest) {
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 15]);
  }
  return 0;
}

int api_request_signature(const char *text, std::string &out) {
  out.clear();
  if (!text || strlen(text) > API_SIGNATURE_TEXT_MAX) return -1;
  return md5_hex(text, out);
}

// ---------------------------------------------------------------- probes

bool generate204_probe(const char *transport_proxy, int connect_s, int total_s, std::string *out_label,
                       bool *out_used_fallback, http_error_info_t *out_error, long *out_http_code) {
  const std::string urls[2] = {api_primary_probe_url(), api_fallback_probe_url()};
  const std::string labels[2] = {urls[0], "fallback api"};
  http_error_info_t last_error;
  long last_code = 0;
  for (int i = 0; i < 2; ++i) {
    http_request_ptr request = http_request_create(urls[i].c_str(), "HEAD");
    http_error_info_t error;
    http_response_t response;
    int status = HTTP_STATUS_FAILED;
    if (request) {
      http_request_set_timeouts(request.get(), connect_s, total_s);
      if (transport_proxy && *transport_proxy) request->transport_proxy = transport_proxy;
      status = http_execute(request.get(), &response, false, &error);
    }
    if (status == 0 && response.http_code >= 200 && response.http_code <= 399) {
      if (out_label) *out_label = labels[i];
      if (out_used_fallback) *out_used_fallback = i == 1;
      if (out_http_code) *out_http_code = response.http_code;
      if (out_error) *out_error = http_error_info_t{};
      return true;
    }
    if (error.set) {
      error.url = labels[i];
    } else {
      http_error_info_set(&error, labels[i].c_str(), response.http_code,
                          status != 0 ? "generate_204 probe transport failed"
                                      : "generate_204 probe returned non-ready HTTP status");
      error.curl_code = status;
    }
    last_error = error;
    last_code = response.http_code;
  }
  if (out_label) *out_label = labels[1];
  if (out_used_fallback) *out_used_fallback = false;
  if (out_error) *out_error = last_error;
  if (out_http_code) *out_http_code = last_code;
  return false;
}

int generate204_direct_tcp_probe() {
  std::vector<tcp_probe_target> targets;
  auto add_target = [&targets](const std::string &address, int port) {
    for (const auto &t : targets)
      if (t.address == address && t.port == port) return;
    tcp_probe_target target;
    target.address = address;
    target.port = port;
    targets.push_back(target);
  };
  for (const std::string &url : {api_primary_probe_url(), api_fallback_probe_url()}) {
    std::string host;
    if (http_url_host_port(url.c_str(), host, HTTP_URL_HOST_MAX, nullptr) != 0) continue;
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) continue;
    for (struct addrinfo *ai = found; ai; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      auto *sin = reinterpret_cast<struct sockaddr_in *>(ai->ai_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) add_target(text, 443);
      break;
    }
    freeaddrinfo(found);
  }
  add_target(kPublicResolver, 53);

  int rc = tcp_probe_any(targets.data(), targets.size());
  if (rc == 1) {
    for (const auto &t : targets)
      if (t.connected) {
        logger_log(LOG_LEVEL_DEBUG, kProbeModule, "Direct control TCP probe succeeded via %s:%d", t.address.c_str(),
                   t.port);
        break;
      }
    return 1;
  }
  if (rc == 0) {
    logger_log(LOG_LEVEL_DEBUG, kProbeModule, "Direct control TCP probe failed for all %zu target(s)",
               targets.size());
    return 0;
  }
  logger_log(LOG_LEVEL_ERR, kProbeModule, "Direct control TCP probe could not be completed");
  return -1;
}
