// The DPI test list (see dpi_test_list.h). Log module "dpi_checker".
#include "components/dpi_test_list.h"

#include <mutex>
#include <utility>

#include "components/dpi_probe.h"
#include "core/dns_servers.h"
#include "core/logger.h"
#include "core/validators.h"
#include "core/utf8_text.h"

namespace {

constexpr const char *kModule = "dpi_checker";
constexpr long kAnswerFirst = 200;
constexpr long kAnswerLast = 299;

// The process-wide list. Checks may run on several threads at once (the
// command line, the diagnose and the zapret2 workers), so the pointer is
// swapped under a lock and every check holds its own reference.
std::mutex g_tests_mutex;
dpi_test_list_ptr g_tests;

// The value after `key` in one entry: blanks and quotes skipped, up to the
// next double quote; empty when missing, unterminated or longer than max.
std::string quoted_value(std::string_view entry, std::string_view key, size_t max) {
  size_t at = entry.find(key);
  if (at == std::string_view::npos) return {};
  size_t i = at + key.size();
  while (i < entry.size() && (entry[i] == ' ' || entry[i] == '\t' || entry[i] == '"')) ++i;
  size_t end = entry.find('"', i);
  if (end == std::string_view::npos || end - i > max) return {};
  return std::string(entry.substr(i, end - i));
}

int times_value(std::string_view entry) {
  size_t at = entry.find("times:");
  if (at == std::string_view::npos) return 1;
  size_t i = at + 6;
  while (i < entry.size() && (entry[i] == ' ' || entry[i] == '\t')) ++i;
  long value = 0;
  size_t digits = 0;
  // Nine digits at most: anything longer is out of range anyway.
  for (; i < entry.size() && entry[i] >= '0' && entry[i] <= '9' && digits < 9; ++i, ++digits)
    value = value * 10 + (entry[i] - '0');
  if (digits == 0 || value < DPI_TEST_TIMES_MIN || value > DPI_TEST_TIMES_MAX) return 1;
  return int(value);
}

long fetch_failed(http_fetch_result_t *result, bool network) {
  result->status = HTTP_STATUS_FAILED;
  result->api_failed = true;
  result->network_failure = network;
  return -1;
}

}  // namespace

std::vector<dpi_test> dpi_parse_test_list(std::string_view body) {
  std::vector<dpi_test> tests;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Parsing test list from JSON data");
  size_t pos = 0;
  while (tests.size() < size_t(DPI_TESTS_MAX)) {
    size_t open = body.find('{', pos);
    if (open == std::string_view::npos) break;
    size_t close = body.find('}', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view entry = body.substr(open + 1, close - open - 1);
    pos = close + 1;
    dpi_test t;
    t.id = quoted_value(entry, "id:", DPI_TEST_ID_MAX);
    t.provider = quoted_value(entry, "provider:", DPI_TEST_PROVIDER_MAX);
    t.url = quoted_value(entry, "url:", DPI_TEST_URL_MAX);
    t.times = times_value(entry);
    if (t.id.empty() || t.provider.empty() || t.url.empty()) continue;
    if (!is_valid_url_chars(t.url.c_str()) || dpi_target_restricted(t.url.c_str())) {
      logger_log(LOG_LEVEL_WARN, kModule, "Refused DPI test %s: its target is not a public address",
                 utf8_log_quote(t.id).c_str());
      continue;
    }
    logger_log(LOG_LEVEL_DEBUG, kModule, "Parsed test %d: id=%s, provider=%s, url=%s, times=%d", int(tests.size()),
               utf8_log_quote(t.id).c_str(), utf8_log_quote(t.provider).c_str(), utf8_log_quote(t.url).c_str(),
               t.times);
    tests.push_back(std::move(t));
  }
  if (tests.empty())
    logger_log(LOG_LEVEL_ERR, kModule, "No tests found in JSON data");
  else
    logger_log(LOG_LEVEL_DEBUG, kModule, "Parsed %d tests from API", int(tests.size()));
  return tests;
}

long dpi_checker_fetch_tests_cb(const http_fetch_ctx_t *ctx, const dpi_tests_request *request,
                                http_fetch_result_t *result) {
  if (!ctx || !request || request->identity.mac.empty() || request->identity.signature.empty() ||
      !request->response || !result)
    return -1;
  *request->response = http_response_t{};
  std::string url;
  if (service_api_url(SERVICE_API_DPI_URLS, ctx->use_fallback_api, request->identity, {}, &url) != 0)
    return fetch_failed(result, false);
  // The client logs only the redacted URL: the query with the identity
  // never reaches the log.
  const int status = http_get_via(url.c_str(), request->response, DPI_TESTS_REQUEST_TIMEOUT_S,
                                  ctx->proxy.empty() ? nullptr : ctx->proxy.c_str(), ctx);
  const http_response_t &response = *request->response;
  // An error page is no list: only a 2xx answer with a body counts, so a
  // failing base leaves the chain free to report the failure.
  if (status == HTTP_STATUS_OK && response.http_code >= kAnswerFirst && response.http_code <= kAnswerLast &&
      !response.body.empty()) {
    result->status = 0;
    result->network_failure = false;
    return 0;
  }
  if (response.curl_code == CURLE_COULDNT_RESOLVE_HOST) dns_report_resolution_failure("DPI check");
  return fetch_failed(result, http_failure_is_network(status, response.curl_code));
}

dpi_test_list_ptr dpi_checker_set_tests(std::vector<dpi_test> tests) {
  auto list = std::make_shared<const std::vector<dpi_test>>(std::move(tests));
  std::lock_guard<std::mutex> lock(g_tests_mutex);
  g_tests = list;
  return list;
}

dpi_test_list_ptr dpi_checker_loaded_tests() {
  std::lock_guard<std::mutex> lock(g_tests_mutex);
  return g_tests;
}

void dpi_checker_free_tests() {
  dpi_test_list_ptr released;
  {
    std::lock_guard<std::mutex> lock(g_tests_mutex);
    released.swap(g_tests);
  }
  // The entries go when the last holder lets go, outside the lock.
}
