// The DNS catalog download request (see dns_catalog_fetch.h).
#include "dns/dns_catalog_fetch.h"

#include <curl/curl.h>

#include "core/dns_servers.h"

namespace {

constexpr size_t kUrlMax = 511;

void fail(http_fetch_result_t *result, int status, bool network) {
  result->status = status;
  result->api_failed = true;
  result->network_failure = network;
}

}  // namespace

long dns_catalog_fetch_cb(const http_fetch_ctx_t *ctx, const dns_catalog_fetch_args *args,
                          http_fetch_result_t *result) {
  if (!ctx || !args || args->device_id.empty() || args->signature.empty() || !args->response || !result) return -1;
  std::string url;
  if (api_url_build("dns/configs", ctx->use_fallback_api, url) != 0) {
    fail(result, -3, false);
    return -1;
  }
  url += "?mac=" + args->device_id + "&gen=" + args->signature;
  if (url.size() > kUrlMax) {
    fail(result, -3, false);
    return -1;
  }
  *args->response = http_response_t{};
  http_request_ptr request = http_request_create(url.c_str(), "GET");
  if (!request) {
    fail(result, -1, false);
    return -1;
  }
  http_request_set_timeouts(request.get(), 5, 30);
  request->no_stale_fallback = true;
  request->fetch_ctx = ctx;
  request->label = "DNS catalog update";
  if (!ctx->proxy.empty()) request->transport_proxy = ctx->proxy;
  int rc = http_perform(request.get(), args->response);
  if (rc == 0 && args->response->http_code == 200 && !args->response->body.empty()) {
    result->status = 0;
    return 0;
  }
  if (args->response->curl_code == CURLE_COULDNT_RESOLVE_HOST) dns_report_resolution_failure("DNS catalog update");
  fail(result, rc != 0 ? rc : -1, http_failure_is_network(rc, args->response->curl_code));
  return -1;
}
