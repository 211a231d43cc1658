// Fetching a WARP configuration from the service API (see warp_fetch.h).
// Log module "warp_generator". The request URL carries the device
// identifier and its signature, so only the path is ever logged.
#include "components/warp_fetch.h"

#include <array>
#include <string>

#include "components/service_api.h"
#include "core/daemon_state.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/http_fallback.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/string_utils.h"
#include "core/uci_access.h"
#include "core/utf8_text.h"

namespace {

constexpr const char *kModule = "warp_generator";
constexpr const char *kLabel = "warp config";
constexpr const char *kPath = SERVICE_API_WARP_GENERATE;
constexpr const char *kTestPath = SERVICE_API_WARP_TEST_GENERATE;
constexpr const char *kUserAgent = "Kestrelix/1.0 (OpenWrt)";
constexpr int kConnectTimeoutS = 20;
constexpr int kTotalTimeoutS = 60;
constexpr size_t kUrlMax = 511;
constexpr size_t kShortOptionMax = 15;
constexpr size_t kProfileMax = 63;
constexpr size_t kServerErrorMax = 255;
constexpr size_t kConfigTextMax = 8191;
constexpr size_t kStatusFieldMax = 63;
constexpr size_t kPreviewSize = 501;
constexpr int kRetryDelayS = 5;
constexpr int kCurlCouldntResolveHost = 6;
constexpr long kHttpOk = 200;
constexpr long kHttpBadRequest = 400;
constexpr long kHttpForbidden = 403;
constexpr long kHttpRequestTimeout = 408;
constexpr long kHttpTooManyRequests = 429;
constexpr long kHttpServerErrorFirst = 500;

// The optional request parameters, from kestrelix.engine.
struct warp_request {
  std::string path = kPath;
  std::string version, intensity, profile;
};

std::string engine_option(const char *option, size_t max) {
  std::string value;
  if (kx_uci_get("kestrelix", "engine", option, value) != 0) value.clear();
  return value.substr(0, max);
}

const char *or_dash(const std::string &text) { return text.empty() ? "-" : text.c_str(); }

warp_request request_options() {
  warp_request r;
  r.version = engine_option("warp_version", kShortOptionMax);
  r.intensity = engine_option("warp_intensity", kShortOptionMax);
  r.profile = engine_option("warp_profile", kProfileMax);
  std::string test = engine_option("warp_test", kShortOptionMax);
  if (test == "1") {
    r.path = kTestPath;
    logger_log(LOG_LEVEL_INFO, kModule, "Using test endpoint: %s (version=%s, intensity=%s, profile=%s)", kTestPath,
               or_dash(r.version), or_dash(r.intensity), or_dash(r.profile));
  }
  return r;
}

// The request URL; a parameter goes in only while the URL is still shorter
// than its limit, and the whole URL never passes it.
int request_url(const warp_request &r, const http_fetch_ctx_t &ctx, const std::string &device_id,
                const std::string &signature, std::string *out) {
  std::string base;
  if (api_url_build(r.path.c_str(), ctx.use_fallback_api, base) != 0) return -1;
  std::string url = base + "?mac=" + url_escape_unreserved(device_id) + "&gen=" + signature;
  const std::array<std::pair<const char *, const std::string *>, 3> params{
      {{"version", &r.version}, {"intensity", &r.intensity}, {"profile", &r.profile}}};
  for (const auto &[key, value] : params)
    if (!value->empty() && url.size() < kUrlMax) url += str_format("&%s=%s", key, url_escape_unreserved(*value).c_str());
  *out = url.substr(0, kUrlMax);
  return 0;
}

// What the attempts of one fetch learned.
struct fetch_state {
  http_response_t response;
  int status = 0;
};

long fetch_once(const warp_request &r, const std::string &device_id, const std::string &signature,
                const http_fetch_ctx_t &ctx, http_fetch_result_t &result, fetch_state &st) {
  st.response = http_response_t{};
  std::string url;
  http_request_ptr request;
  if (request_url(r, ctx, device_id, signature, &url) == 0) request = http_request_create(url.c_str(), "GET");
  if (!request) {
    http_fetch_note_failure(false, WARP_FETCH_ERROR, &result);
    return WARP_FETCH_ERROR;
  }
  request->headers.push_back({"User-Agent", kUserAgent});
  request->headers.push_back({"Accept", "application/json"});
  http_request_set_timeouts(request.get(), kConnectTimeoutS, kTotalTimeoutS);
  request->fetch_ctx = &ctx;
  request->transport_proxy = ctx.proxy;
  int status = http_execute(request.get(), &st.response, false, nullptr);
  long code = st.response.http_code;
  if (status == 0 && code == kHttpOk) return 0;
  if (st.response.curl_code == kCurlCouldntResolveHost) dns_report_resolution_failure("WARP");
  // The service's own refusal ends the fetch; the same code from a proxy on
  // the way says nothing about the request.
  if (status == 0 && ctx.route == HTTP_FETCH_ROUTE_DIRECT && (code == kHttpBadRequest || code == kHttpForbidden)) {
    result.aborted = true;
    return code == kHttpBadRequest ? WARP_FETCH_BAD_REQUEST : WARP_FETCH_FORBIDDEN;
  }
  http_fetch_note_failure(false, WARP_FETCH_HTTP_FAILED, &result);
  result.network_failure = http_failure_is_network(status, st.response.curl_code);
  return WARP_FETCH_HTTP_FAILED;
}

bool retryable(long code) {
  return code == 0 || code == kHttpRequestTimeout || code == kHttpTooManyRequests || code >= kHttpServerErrorFirst;
}

// Waits between attempts; false when the daemon is stopping.
bool retry_pause() {
  logger_log(LOG_LEVEL_WARN, kModule, "Retrying WARP config fetch in %d sec", kRetryDelayS);
  for (int i = 0; i < kRetryDelayS; ++i) {
    if (daemon_shutdown_requested.load()) return false;
    env_sleep_ms(1000);
  }
  return daemon_shutdown_requested.load() == 0;
}

int parse_body(const std::string &body, wg_config *out) {
  std::string status, error, config;
  if (json_text_find_value(body, "status", status, kStatusFieldMax + 1) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse JSON response - missing 'status' field");
    return WARP_FETCH_ERROR;
  }
  if (status != "success") {
    json_text_find_value(body, "error", error, kServerErrorMax + 1);
    logger_log(LOG_LEVEL_ERR, kModule, "Server returned error: %s", utf8_log_quote(error).c_str());
    return WARP_FETCH_ERROR;
  }
  if (json_text_find_value(body, "config", config, kConfigTextMax + 1) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to extract 'config' field from JSON");
    return WARP_FETCH_ERROR;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Successfully received WARP config from server");
  logger_log(LOG_LEVEL_DEBUG, kModule, "Config size: %zu bytes", config.size());
  logger_log(LOG_LEVEL_DEBUG, kModule, "Config preview: %s",
             utf8_log_quote(wg_mask_config_text(config, kPreviewSize), kPreviewSize).c_str());
  std::string reason;
  if (warp_config_parse(config.c_str(), out, &reason) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse WARP configuration%s%s", reason.empty() ? "" : ": ",
               utf8_log_quote(reason).c_str());
    *out = wg_config{};
    return WARP_FETCH_ERROR;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "WARP configuration successfully parsed");
  return WARP_FETCH_OK;
}

int read_answer(const http_response_t &response, wg_config *out) {
  long code = response.http_code;
  logger_log(LOG_LEVEL_DEBUG, kModule, "HTTP response code: %ld", code);
  if (code == kHttpBadRequest) {
    logger_log(LOG_LEVEL_ERR, kModule, "Bad request (400) - invalid parameters");
    return WARP_FETCH_BAD_REQUEST;
  }
  if (code == kHttpForbidden) {
    logger_log(LOG_LEVEL_ERR, kModule, "Forbidden (403)");
    return WARP_FETCH_FORBIDDEN;
  }
  if (code != kHttpOk) {
    logger_log(LOG_LEVEL_ERR, kModule, "Unexpected HTTP code: %ld", code);
    return WARP_FETCH_HTTP_FAILED;
  }
  return parse_body(response.body, out);
}

}  // namespace

const char *warp_fetch_status_text(int status) {
  switch (status) {
    case WARP_FETCH_OK: return "Success";
    case WARP_FETCH_ERROR: return "Error";
    case WARP_FETCH_BAD_REQUEST: return "Invalid MAC address";
    case WARP_FETCH_FORBIDDEN: return "Authentication failed";
    case WARP_FETCH_HTTP_FAILED: return "HTTP request failed";
    default: return "Unknown status";
  }
}

int warp_fetch_config(const char *device_id, wg_config *out, int attempts) {
  logger_log(LOG_LEVEL_INFO, kModule, "Requesting WARP config from API");
  if (out) *out = wg_config{};
  std::string signature;
  if (!out || !device_id || api_request_signature(device_id, signature) != 0) return WARP_FETCH_ERROR;
  const warp_request r = request_options();
  const std::string id = device_id;
  fetch_state st;
  int value = WARP_FETCH_HTTP_FAILED;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto callback = [&](const http_fetch_ctx_t &ctx, http_fetch_result_t &result) -> long {
      st.status = int(fetch_once(r, id, signature, ctx, result, st));
      return st.status;
    };
    http_fetch_result_t result;
    bool more = attempt < attempts;
    if (http_fallback_run(kLabel, false, nullptr, nullptr, callback, &result) != 0) {
      logger_log(LOG_LEVEL_WARN, kModule, "WARP config attempt %d/%d failed (status=%d, code=%ld, curl=%ld)", attempt,
                 attempts, st.status, st.response.http_code, long(st.response.curl_code));
      if (st.status == WARP_FETCH_BAD_REQUEST || st.status == WARP_FETCH_FORBIDDEN) return read_answer(st.response, out);
      value = WARP_FETCH_HTTP_FAILED;
      more = more && retryable(st.response.http_code);
    } else if (st.response.body.empty()) {
      logger_log(LOG_LEVEL_WARN, kModule, "WARP config attempt %d/%d failed: empty response", attempt, attempts);
      value = WARP_FETCH_HTTP_FAILED;
    } else {
      return read_answer(st.response, out);
    }
    if (!more || !retry_pause()) break;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "HTTP request failed (status=%d)", st.status);
  return value;
}
