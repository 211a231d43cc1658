// The product's service API (see service_api.h). Log module "service_api".
#include "components/service_api.h"

#include <cctype>
#include <cstdio>

#include "core/device_identity.h"
#include "core/http_fallback.h"
#include "core/logger.h"
#include "core/string_utils.h"
#include "core/validators.h"

namespace {

constexpr const char *kModule = "service_api";
constexpr size_t kMacBufferSize = 32;
constexpr int kConnectTimeoutSeconds = 10;
// Answers the caller reads itself: success and the client errors a service
// uses to refuse a request (400, 403).
constexpr long kAnswerFirst = 200;
constexpr long kAnswerLast = 499;
// Longest URL of a request that carries the identity and the caller's values.
constexpr size_t kRequestUrlMax = 1023;

}  // namespace

int service_api_identity_get(service_api_identity *out) {
  *out = service_api_identity{};
  char mac[kMacBufferSize];
  if (!device_mac(mac, sizeof mac) || !is_valid_mac(mac)) return -1;
  std::string signature;
  if (api_request_signature(mac, signature) != 0 || !is_hex_string(signature.c_str())) return -1;
  out->mac = mac;
  out->signature = std::move(signature);
  return 0;
}

int service_api_url(const char *endpoint, bool use_fallback, const service_api_identity &identity,
                    const std::vector<service_api_param> &params, std::string *out) {
  out->clear();
  std::string url;
  if (api_url_build(endpoint, use_fallback, url) != 0) return -1;
  url += "?mac=" + url_escape_unreserved(identity.mac) + "&gen=" + url_escape_unreserved(identity.signature);
  for (const service_api_param &p : params)
    url += "&" + url_escape_unreserved(p.key) + "=" + url_escape_unreserved(p.value);
  if (url.size() > kRequestUrlMax) return -1;
  *out = std::move(url);
  return 0;
}

int service_api_get(const char *endpoint, const std::vector<service_api_param> &params, const char *label,
                    int total_timeout_s, http_response_t *out) {
  *out = http_response_t{};
  service_api_identity identity;
  if (service_api_identity_get(&identity) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: device identity unavailable", label);
    return -1;
  }
  auto fetch = [&](const http_fetch_ctx_t &ctx, http_fetch_result_t &result) -> long {
    *out = http_response_t{};
    std::string url;
    if (service_api_url(endpoint, ctx.use_fallback_api, identity, params, &url) != 0) {
      http_fetch_note_failure(false, HTTP_STATUS_BAD_ARGS, &result);
      return -1;
    }
    http_request_ptr request = http_request_create(url.c_str(), "GET");
    if (!request) {
      http_fetch_note_failure(false, HTTP_STATUS_FAILED, &result);
      return -1;
    }
    http_request_set_timeouts(request.get(), kConnectTimeoutSeconds, total_timeout_s);
    request->fetch_ctx = &ctx;
    request->transport_proxy = ctx.proxy;
    // The client's own error lines would name the URL; only the label is
    // logged here, so the signature in the query never reaches the log.
    int status = http_execute(request.get(), out, false, nullptr);
    if (status == 0 && out->http_code >= kAnswerFirst && out->http_code <= kAnswerLast) return 0;
    http_fetch_note_failure(false, status != 0 ? status : HTTP_STATUS_FAILED, &result);
    return -1;
  };
  http_fetch_result_t result;
  if (http_fallback_run(label, false, nullptr, nullptr, fetch, &result) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: request failed (status=%d, http %ld)", label, result.status,
               out->http_code);
    *out = http_response_t{};
    return -1;
  }
  return 0;
}
