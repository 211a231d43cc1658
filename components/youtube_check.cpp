// YouTube CDN check (see youtube_check.h). Log module "youtube_checker".
#include "components/youtube_check.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "core/http_handle_setup.h"
#include "core/logger.h"
#include "core/uci_access.h"

namespace {

constexpr const char *kModule = "youtube_checker";
constexpr const char *kPkg = "kestrelix";
constexpr const char *kEngine = "engine";
constexpr const char *kDefaultUrl = "https://redirector.googlevideo.com/videoplayback?itag=18&source=youtube";
constexpr const char *kDefaultConnectHost = "redirector.googlevideo.com";
constexpr const char *kDefaultHostHeader = "redirector.googlevideo.com";
constexpr int kDefaultThresholdMb = 5;
constexpr int kDefaultTimeoutS = 10;
constexpr int kConnectTimeoutS = 5;
constexpr long kMaxRedirects = 5;
constexpr uint64_t kMiB = 1048576;
constexpr int kCurlTimedOut = 28;

std::string option_or(const char *option, const char *def) {
  std::string value;
  if (kx_uci_get(kPkg, kEngine, option, value) != 0 || value.empty()) return def;
  return value;
}

size_t count_bytes(char *, size_t size, size_t count, void *userp) {
  auto *total = static_cast<uint64_t *>(userp);
  const uint64_t n = uint64_t(size) * count;
  if (n > std::numeric_limits<uint64_t>::max() - *total) return 0;  // aborts the transfer
  *total += n;
  return size * count;
}

bool holds_list(const std::vector<std::string> &values) {
  return std::find(values.begin(), values.end(), YOUTUBE_LIST) != values.end();
}

// The tokens of a section's community_lists (blanks and newlines split).
std::vector<std::string> community_lists(const char *section) {
  std::vector<std::string> values, tokens;
  kx_uci_get_list(kPkg, section, "community_lists", values);
  for (const std::string &v : values) {
    size_t i = 0;
    while (i < v.size()) {
      size_t start = v.find_first_not_of(" \t\n", i);
      if (start == std::string::npos) break;
      size_t end = v.find_first_of(" \t\n", start);
      if (end == std::string::npos) end = v.size();
      tokens.push_back(v.substr(start, end - start));
      i = end;
    }
  }
  return tokens;
}

bool section_enabled(const char *section) {
  std::string value;
  return kx_uci_get(kPkg, section, "enabled", value) != 0 || value == "1";
}

// The first enabled routing section that lists youtube.
std::string youtube_carrier() {
  struct search {
    std::string found;
  } s;
  kx_uci_foreach_section(
      kPkg, "section",
      [](const char *name, void *user) {
        auto *st = static_cast<search *>(user);
        if (!section_enabled(name) || !holds_list(community_lists(name))) return 0;
        st->found = name;
        return 1;
      },
      &s);
  return s.found;
}

// awg10 is enabled and carries the list this system added to it.
bool managed_holds_list() {
  return section_enabled(YOUTUBE_MANAGED_SECTION) && holds_list(community_lists(YOUTUBE_MANAGED_SECTION));
}

int remove_from_managed(const std::string &section) {
  std::vector<std::string> kept;
  for (const std::string &t : community_lists(section.c_str()))
    if (t != YOUTUBE_LIST) kept.push_back(t);
  if (kx_uci_set_list(kPkg, section.c_str(), "community_lists", kept) != 0 || kx_uci_commit(kPkg) != 0) {
    youtube_checker_revert_uci("failed YouTube removal from community_lists");
    logger_log(LOG_LEVEL_WARN, kModule, "YouTube DPI no longer detected, failed to remove youtube from %s.community_lists",
               section.c_str());
    return 0;
  }
  logger_log(LOG_LEVEL_WARN, kModule,
             "YouTube DPI no longer detected, removed youtube from %s.community_lists and requesting config rebuild",
             section.c_str());
  return 1;
}

int add_to_managed() {
  const char *section = YOUTUBE_MANAGED_SECTION;
  if (kx_uci_exists(kPkg, section, nullptr) != 1) {
    logger_log(LOG_LEVEL_ERR, kModule, "YouTube DPI detected but awg10 section not found");
    return 0;
  }
  std::string enabled;
  if (kx_uci_get(kPkg, section, "enabled", enabled) == 0 && enabled != "1") {
    logger_log(LOG_LEVEL_WARN, kModule, "YouTube DPI detected but awg10 disabled");
    return 0;
  }
  if (holds_list(community_lists(section))) {
    logger_log(LOG_LEVEL_INFO, kModule, "YouTube already in awg10 community_lists");
    return 0;
  }
  if (kx_uci_add_list(kPkg, section, "community_lists", YOUTUBE_LIST) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "YouTube DPI detected, failed to add youtube to awg10.community_lists");
    return 0;
  }
  if (kx_uci_commit(kPkg) != 0) {
    youtube_checker_revert_uci("failed YouTube add to awg10.community_lists");
    logger_log(LOG_LEVEL_ERR, kModule, "YouTube DPI detected, failed to add youtube to awg10.community_lists");
    return 0;
  }
  logger_log(LOG_LEVEL_WARN, kModule,
             "YouTube DPI detected, added youtube to awg10.community_lists and requesting config rebuild");
  return 1;
}

}  // namespace

const char *youtube_status_name(int status) {
  switch (status) {
    case YOUTUBE_STREAM_OK:
      return "stream_ok";
    case YOUTUBE_STREAM_SLOW:
      return "stream_slow";
    case YOUTUBE_STREAM_BLOCKED:
      return "stream_blocked";
    default:
      return "unknown";
  }
}

int youtube_classify(int curl_code, long http_code, uint64_t bytes, uint64_t threshold_bytes) {
  const bool ok_code = http_code >= 200 && http_code <= 299;
  if (ok_code && bytes >= threshold_bytes) return YOUTUBE_STREAM_OK;
  if ((curl_code != 0 && curl_code != kCurlTimedOut) || !ok_code || bytes == 0) return YOUTUBE_STREAM_BLOCKED;
  return YOUTUBE_STREAM_SLOW;
}

int youtube_cdn_check(youtube_check_result *out) {
  const std::string url = option_or("youtube_cdn_url", kDefaultUrl);
  const std::string connect = option_or("youtube_connect_host", kDefaultConnectHost);
  const std::string host = option_or("youtube_host_header", kDefaultHostHeader);
  const int threshold_mb = kx_uci_get_int(kEngine, "youtube_threshold_mb", kDefaultThresholdMb, 1, 2147483647);
  const int timeout_s = kx_uci_get_int(kEngine, "youtube_timeout", kDefaultTimeoutS, 1, 2147483647);
  logger_log(LOG_LEVEL_INFO, kModule, "YouTube CDN check: url=%s, connect=%s, host=%s, threshold=%dMB, timeout=%ds",
             url.c_str(), connect.c_str(), host.c_str(), threshold_mb, timeout_s);
  const double start = time_now_ms();
  curl_easy_ptr curl(curl_easy_init());
  if (!curl) {
    logger_log(LOG_LEVEL_ERR, kModule, "curl_easy_init failed");
    out->status = YOUTUBE_STREAM_BLOCKED;
    return out->status;
  }
  CURL *h = curl.get();
  http_curl_common_setup(h);
  curl_header_list connect_to(curl_slist_append(nullptr, ("::" + connect + ":").c_str()));
  curl_header_list headers(curl_slist_append(nullptr, ("Host: " + host).c_str()));
  uint64_t bytes = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, count_bytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &bytes);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(kConnectTimeoutS));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, long(timeout_s));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  http_restrict_protocols(h);
  // No certificate is checked: the transfer only measures whether bytes
  // flow and sends nothing secret. A router whose clock is still wrong at
  // boot would fail every verification, read BLOCKED and move YouTube into
  // awg10 for nothing.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  const CURLcode code = curl_easy_perform(h);
  long http_code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &http_code);
  const double elapsed = time_now_ms() - start;
  out->bytes = bytes;
  out->elapsed_ms = int(elapsed);
  out->http_code = int(http_code);
  logger_log(LOG_LEVEL_INFO, kModule, "CDN download: %zu bytes, HTTP %ld, curl %d, %.0fms", size_t(bytes), http_code,
             int(code), elapsed);
  out->status = youtube_classify(int(code), http_code, bytes, uint64_t(threshold_mb) * kMiB);
  const double mb = double(bytes) / double(kMiB), seconds = elapsed / 1000.0;
  if (out->status == YOUTUBE_STREAM_OK)
    logger_log(LOG_LEVEL_INFO, kModule, "YouTube CDN check: OK (%.1f MB in %.1fs)", mb, seconds);
  else if (out->status == YOUTUBE_STREAM_BLOCKED)
    logger_log(LOG_LEVEL_WARN, kModule, "YouTube CDN check: BLOCKED (curl=%d, http=%ld, bytes=%zu)", int(code),
               http_code, size_t(bytes));
  else
    logger_log(LOG_LEVEL_WARN, kModule, "YouTube CDN check: SLOW (%.1f MB in %.1fs, need %d MB)", mb, seconds,
               threshold_mb);
  return out->status;
}

void youtube_checker_revert_uci(const char *context) {
  if (kx_uci_revert(kPkg) != 0) logger_log(LOG_LEVEL_ERR, kModule, "Failed to roll back kestrelix changes after %s", context);
}

int youtube_dpi_manage(const youtube_check_result &result) {
  const std::string carrier = youtube_carrier();
  logger_log(LOG_LEVEL_INFO, kModule, "YouTube DPI manage: status=%s, in_section=%s", youtube_status_name(result.status),
             carrier.empty() ? "none" : carrier.c_str());
  if (!carrier.empty()) {
    if (result.status != YOUTUBE_STREAM_OK) {
      logger_log(LOG_LEVEL_INFO, kModule, "YouTube DPI active, keeping in %s", carrier.c_str());
      return 0;
    }
    // Only the entry this system put into awg10 is taken out, wherever an
    // owner's section comes in the order; a list the owner routed elsewhere
    // is the owner's choice and stays.
    if (managed_holds_list()) return remove_from_managed(YOUTUBE_MANAGED_SECTION);
    logger_log(LOG_LEVEL_INFO, kModule, "YouTube DPI no longer detected; youtube stays in the owner's section %s",
               carrier.c_str());
    return 0;
  }
  if (result.status == YOUTUBE_STREAM_BLOCKED) return add_to_managed();
  return 0;
}
