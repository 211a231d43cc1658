// The version check against the service API's v2 "version" endpoint.
#include "components/version_check.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/http_cache.h"
#include "core/http_client.h"
#include "core/http_fallback.h"
#include "core/http_transport_state.h"
#include "core/logger.h"
#include "core/utf8_text.h"
#include "core/version.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr const char *kEndpoint = "version";
constexpr const char *kPrimaryKey = "kestrelix_version_v2_primary";
constexpr const char *kFallbackKey = "kestrelix_version_v2_fallback";
constexpr int kTimeoutS = 10;

bool read_field(const char *&p, int &out) {
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  errno = 0;
  char *end = nullptr;
  long v = strtol(p, &end, 10);
  if (errno == ERANGE || v > 2147483647L) return false;
  out = static_cast<int>(v);
  p = end;
  return true;
}

bool expect(const char *&p, const char *word) {
  for (; *word; ++word, ++p)
    if (*p != *word) return false;
  return true;
}

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view text) {
  const size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

// The first line of the body with its white space trimmed, seen in place:
// the body may be as large as any download, the version is one short line.
std::string_view first_line(std::string_view body) {
  body = trim(body);
  return trim(body.substr(0, body.find_first_of("\r\n")));
}

bool uses_fallback_api() {
  const int state = http_transport_get_state();
  return state == HTTP_TRANSPORT_DIRECT_FALLBACK || state == HTTP_TRANSPORT_BOOTSTRAP_FALLBACK;
}

// The cached copy of one key, without network.
int version_from_cache(bool fallback, std::string &out) {
  std::string url;
  if (api_url_build(kEndpoint, fallback, url) != 0) return 0;
  return version_fetch_one(url.c_str(), fallback ? kFallbackKey : kPrimaryKey, nullptr, 0, true, nullptr, out,
                           nullptr);
}

// The remote version through the chain, else from the cached copies.
bool remote_version(std::string &out) {
  const bool fallback = uses_fallback_api();
  std::string url;
  if (api_url_build(kEndpoint, fallback, url) == 0) {
    const char *key = fallback ? kFallbackKey : kPrimaryKey;
    http_fetch_result_t result;
    auto fetch = [&](const http_fetch_ctx_t &ctx, http_fetch_result_t &r) -> long {
      long status = 0;
      if (version_fetch_one(url.c_str(), key, ctx.proxy.c_str(), VERSION_CHECK_MAX_CACHE_AGE_S, false, &ctx, out,
                            &status))
        return 0;
      http_fetch_note_failure(true, status > 0 ? static_cast<int>(status) : -1, &r);
      return -1;
    };
    if (http_fallback_fetch("version check", true, nullptr, fetch, &result) == 0 && !out.empty()) return true;
  }
  if (version_from_cache(false, out) || version_from_cache(true, out)) {
    logger_log(LOG_LEVEL_WARN, kModule, "Version check: network stages exhausted, using cached version");
    return true;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "Version check: failed to fetch kestrelix version from API");
  return false;
}

}  // namespace

int version_parse_release(const char *text, daemon_release_version *out) {
  if (!text) return -1;
  const char *p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == 'v' || *p == 'V') ++p;
  daemon_release_version v;
  if (!read_field(p, v.major) || !expect(p, ".") || !read_field(p, v.minor) || !expect(p, ".") ||
      !read_field(p, v.patch) || !expect(p, "-r") || !read_field(p, v.release))
    return -1;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p) return -1;
  if (out) *out = v;
  return 0;
}

int version_compare_release(const daemon_release_version &a, const daemon_release_version &b) {
  const int left[] = {a.major, a.minor, a.patch, a.release}, right[] = {b.major, b.minor, b.patch, b.release};
  for (int i = 0; i < 4; ++i)
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  return 0;
}

version_check_result version_update_available(const char *local, const char *remote) {
  version_check_result result;
  daemon_release_version mine, theirs;
  if (version_parse_release(remote, &theirs) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Version check: invalid remote version format: %s",
               utf8_log_quote(remote ? remote : "").c_str());
    return result;
  }
  if (version_parse_release(local, &mine) != 0) return result;
  const int order = version_compare_release(theirs, mine);
  if (order == 0)
    logger_log(LOG_LEVEL_INFO, kModule, "Kestrelix is up to date (%s)", local);
  else if (order > 0)
    logger_log(LOG_LEVEL_INFO, kModule, "New kestrelix version available: %s -> %s", local, remote);
  else
    logger_log(LOG_LEVEL_INFO, kModule, "Local kestrelix version is newer or different: local=%s remote=%s", local,
               remote);
  result.checked = true;
  result.update_available = order > 0;
  result.remote = std::string(remote).substr(0, VERSION_TEXT_MAX);
  return result;
}

int version_fetch_one(const char *url, const char *cache_key, const char *transport_proxy, int max_age_s,
                      bool stale_only, const http_fetch_ctx_t *fetch_ctx, std::string &out, long *http_status) {
  out.clear();
  if (http_status) *http_status = 0;
  if (!url || !cache_key) return 0;
  http_request_ptr request = http_request_create(url, "GET");
  if (!request) return 0;
  http_request_set_timeouts(request.get(), kTimeoutS, kTimeoutS);
  if (transport_proxy) request->transport_proxy = transport_proxy;
  request->fetch_ctx = fetch_ctx;
  request->no_stale_fallback = !stale_only;
  request->stale_only = stale_only;
  http_response_t response;
  const int outcome = http_get_cached(request.get(), cache_key, &response, max_age_s);
  if (http_status) *http_status = response.http_code;
  if (outcome < 0 || response.http_code != 200) return 0;
  const std::string_view line = first_line(response.body);
  if (line.size() > VERSION_TEXT_MAX) return 0;
  std::string version(line);
  if (version_parse_release(version.c_str(), nullptr) != 0) return 0;
  out = std::move(version);
  return 1;
}

version_check_result version_check_run() {
  std::string remote;
  if (!remote_version(remote)) return {};
  return version_update_available(KX_VERSION, remote.c_str());
}
