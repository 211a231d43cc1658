// Release pages of the helper projects (see github_release.h).
#include "core/github_release.h"

#include <cstring>

#include "core/dns_servers.h"
#include "core/http_cache.h"
#include "core/http_fallback.h"
#include "core/http_url_redact.h"
#include "core/logger.h"

namespace {

constexpr const char *kModule = "github_release";
constexpr const char *kLatestSuffix = "/releases/latest";
constexpr const char *kTagInfix = "/releases/tag/";

void report_resolution_failure(int curl_code) {
  if (curl_code == CURLE_COULDNT_RESOLVE_HOST) dns_report_resolution_failure("GitHub release");
}

// The result record of a failed attempt.
void note_attempt_failure(http_fetch_result_t &result, int status, int curl_code) {
  result.status = status != 0 ? status : -1;
  result.external_failed = true;
  result.aborted = curl_code == CURLE_ABORTED_BY_CALLBACK;
  result.network_failure = http_failure_is_network(status, curl_code);
}

// The final failure line, written once: a labelled failure never shows the URL.
void log_failure(const char *prefix, const char *label, const char *url, int status, const http_error_info_t &error) {
  bool labelled = label && *label;
  if (error.set) {
    if (labelled)
      logger_log(LOG_LEVEL_ERR, kModule, "%s: request failed (curl code %ld, http %ld)", prefix, long(error.curl_code),
                 error.http_code);
    else
      logger_log(LOG_LEVEL_ERR, kModule, "%s: %s (curl code %ld, http %ld, url %s)", prefix, error.message.c_str(),
                 long(error.curl_code), error.http_code, error.url.c_str());
    return;
  }
  std::string redacted = http_url_redact(url);
  if (status == HTTP_STATUS_DNS_UNAVAILABLE) {
    if (labelled)
      logger_log(LOG_LEVEL_ERR, kModule, "%s: system DNS broken", prefix);
    else
      logger_log(LOG_LEVEL_ERR, kModule, "%s: system DNS broken (url %s)", prefix, redacted.c_str());
    return;
  }
  if (labelled)
    logger_log(LOG_LEVEL_ERR, kModule, "%s: request failed (status=%d)", prefix, status);
  else
    logger_log(LOG_LEVEL_ERR, kModule, "%s: request failed (status=%d, url %s)", prefix, status, redacted.c_str());
}

}  // namespace

int github_api_request(const char *url, const char *label, const char *method, bool require_body,
                       http_response_t *out_response) {
  if (!url || !out_response) return -1;
  *out_response = http_response_t{};
  const char *chain_label = label && *label ? label : "GitHub releases API";
  http_error_info_t last_error;
  int last_status = 0;
  auto fetch = [&](const http_fetch_ctx_t &ctx, http_fetch_result_t &result) -> long {
    *out_response = http_response_t{};
    last_error = http_error_info_t{};
    http_request_ptr request = http_request_create(url, method && *method ? method : "GET");
    if (!request) {
      note_attempt_failure(result, -1, 0);
      last_status = -1;
      return -1;
    }
    http_request_set_timeouts(request.get(), 20, 30);
    http_request_add_header(request.get(), "User-Agent", "kestrelix");
    request->fetch_ctx = &ctx;
    request->transport_proxy = ctx.proxy;
    int status = http_execute(request.get(), out_response, false, &last_error);
    last_status = status;
    long code = out_response->http_code;
    if (status == 0 && code >= 200 && code <= 399 && (!require_body || !out_response->body.empty())) return 0;
    if (!last_error.set && status == 0) {
      if (code >= 200 && code <= 399)
        http_error_info_set(&last_error, http_url_redact(url).c_str(), code, "Empty response body");
      else
        http_error_info_set(&last_error, http_url_redact(url).c_str(), code,
                            ("HTTP error " + std::to_string(code)).c_str());
    }
    report_resolution_failure(out_response->curl_code);
    note_attempt_failure(result, status, out_response->curl_code);
    return -1;
  };
  http_fetch_result_t result;
  int rc = http_fallback_run(chain_label, true, nullptr, nullptr, fetch, &result);
  if (rc == 0) return 0;
  std::string prefix = std::string(chain_label) + " failed";
  log_failure(prefix.c_str(), label, url, last_status != 0 ? last_status : rc, last_error);
  *out_response = http_response_t{};
  return -1;
}

int github_release_tag_from_url(const char *latest_url, const char *effective_url, std::string &out_tag,
                                size_t size) {
  out_tag.clear();
  if (!latest_url || !effective_url) return -1;
  size_t latest_len = strlen(latest_url), suffix_len = strlen(kLatestSuffix);
  if (latest_len <= suffix_len || strcmp(latest_url + latest_len - suffix_len, kLatestSuffix) != 0) return -1;
  std::string prefix = std::string(latest_url, latest_len - suffix_len) + kTagInfix;
  if (strncmp(effective_url, prefix.c_str(), prefix.size()) != 0) return -1;
  std::string tag = effective_url + prefix.size();
  if (tag.empty() || tag.find_first_of("/?#") != std::string::npos) return -1;
  if (tag.size() + 1 > size) return -1;
  out_tag = tag;
  return 0;
}

int github_release_latest_tag(const char *latest_url, const char *label, std::string &out_tag, size_t size) {
  out_tag.clear();
  http_response_t response;
  if (github_api_request(latest_url, label, "HEAD", false, &response) != 0) return -1;
  if (github_release_tag_from_url(latest_url, response.effective_url.c_str(), out_tag, size) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Unexpected latest release redirect from %s",
               label && *label ? label : http_url_redact(latest_url).c_str());
    return -1;
  }
  return 0;
}

int github_release_download(const char *asset_url, const char *path, int total_s, size_t max_bytes,
                            const char *label) {
  if (!path || !*path) return HTTP_STATUS_BAD_ARGS;
  if (!asset_url) return -1;
  const char *chain_label = label && *label ? label : "GitHub release asset";
  http_error_info_t last_error;
  int last_status = 0;
  auto fetch = [&](const http_fetch_ctx_t &ctx, http_fetch_result_t &result) -> long {
    last_error = http_error_info_t{};
    int status = http_download_to_file(asset_url, path, total_s, max_bytes,
                                       ctx.proxy.empty() ? nullptr : ctx.proxy.c_str(), &ctx, false, label,
                                       &last_error);
    last_status = status;
    if (status == 0) return 0;
    report_resolution_failure(last_error.curl_code);
    note_attempt_failure(result, status, last_error.curl_code);
    return -1;
  };
  http_fetch_result_t result;
  int rc = http_fallback_run(chain_label, true, nullptr, nullptr, fetch, &result);
  if (rc == 0) return 0;
  std::string prefix = std::string(chain_label) + " download failed";
  log_failure(prefix.c_str(), label, asset_url, last_status != 0 ? last_status : rc, last_error);
  return -1;
}
