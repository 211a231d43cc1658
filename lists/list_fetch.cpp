// Single list fetch and list caches (see list_fetch.h).
#include "lists/list_fetch.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/http_cache.h"
#include "core/http_url_redact.h"
#include "core/logger.h"
#include "core/string_utils.h"

namespace {

constexpr const char *kModule = "lists_downloader";

bool attempt_is_bootstrap(const lists_download_context *ctx) {
  return ctx && ctx->attempt && ctx->attempt->route != HTTP_FETCH_ROUTE_DIRECT;
}

}  // namespace

bool lists_download_is_forced(const lists_download_context *ctx) { return ctx && ctx->forced && !ctx->cache_only; }

std::string lists_download_fallback_proxy(const lists_download_context *ctx) {
  if (!ctx || ctx->cache_only || !ctx->attempt) return {};
  if (ctx->attempt->proxy == LISTS_BOOTSTRAP_SOCKS_URL) return {};
  return LISTS_BOOTSTRAP_SOCKS_URL;
}

void lists_source_counters_count(const lists_download_context *ctx, int outcome) {
  if (!ctx || !ctx->counters) return;
  switch (outcome) {
    case HTTP_CACHE_DOWNLOADED: ++ctx->counters->downloaded; break;
    case HTTP_CACHE_NOT_MODIFIED: ++ctx->counters->revalidated; break;
    case HTTP_CACHE_FRESH: ++ctx->counters->fresh_cache; break;
    case HTTP_CACHE_STALE: ++ctx->counters->stale_cache; break;
    default: break;
  }
}

uint64_t lists_url_hash(const char *text) {
  uint64_t h = 5381;
  if (!text) return h;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) h = (h * 33) ^ *p;
  return h;
}

std::string lists_cache_key(const char *url) {
  return str_format("list_h%016llx", static_cast<unsigned long long>(lists_url_hash(url)));
}

void lists_cache_forget(const char *url) {
  std::string key = lists_cache_key(url);
  unlink(http_cache_data_path(key.c_str()).c_str());
  unlink(http_cache_meta_path(key.c_str()).c_str());
}

int lists_is_local_path(const char *reference) { return reference && reference[0] == '/' ? 1 : 0; }

void lists_log_transport_error(const lists_download_context *ctx, const char *format, ...) {
  va_list args;
  va_start(args, format);
  logger_vlog(attempt_is_bootstrap(ctx) ? LOG_LEVEL_WARN : LOG_LEVEL_ERR, kModule, format, args);
  va_end(args);
}

std::string lists_url_shown(const char *url, const char *list_name) {
  std::string shown = http_url_redact(url);
  if (list_name && *list_name) shown += str_format(" (list %s)", list_name);
  return shown;
}

int lists_download_one(const lists_download_context *ctx, const char *url, const char *path, std::string *out,
                       const char *label, const char *list_name) {
  if (!url || !*url) return LISTS_FETCH_FAILED;
  std::string key = lists_cache_key(url);
  std::string redacted = lists_url_shown(url, list_name);
  http_request_ptr request = http_request_create(url, "GET");
  if (!request) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create request: %s", redacted.c_str());
    return LISTS_FETCH_FAILED;
  }
  http_request_set_timeouts(request.get(), ctx ? ctx->connect_timeout_s : LISTS_FETCH_CONNECT_TIMEOUT_S,
                            ctx ? ctx->total_timeout_s : LISTS_FETCH_TOTAL_TIMEOUT_S);
  if (ctx) {
    request->fetch_ctx = ctx->attempt;
    request->retry_proxy = lists_download_fallback_proxy(ctx);
    request->no_stale_fallback = ctx->network_allowed;
    request->stale_only = ctx->cache_only;
    if (ctx->transport_proxy) request->transport_proxy = ctx->transport_proxy;
  }
  if (label) request->label = label;
  http_response_t response;
  int outcome = http_get_cached(request.get(), key.c_str(), &response, lists_download_is_forced(ctx) ? 0 : LISTS_FETCH_MAX_AGE_S);
  if (outcome < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to download: %s", redacted.c_str());
    return LISTS_FETCH_FAILED;
  }
  lists_source_counters_count(ctx, outcome);
  if (response.body.empty()) {
    lists_log_transport_error(ctx, "Empty response: %s", redacted.c_str());
    return LISTS_FETCH_FAILED;
  }
  // A list file is replaced in one rename: a reader never meets half a list,
  // and a failed write leaves the previous one.
  if (path && file_write_atomic(path, response.body, 0644) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Write error: %s", path);
    return LISTS_FETCH_FAILED;
  }
  if (out) *out = std::move(response.body);
  return (outcome == HTTP_CACHE_STALE && !(ctx && ctx->cache_only)) ? LISTS_FETCH_STALE : LISTS_FETCH_OK;
}

void lists_local_mtime_record(const char *path) {
  if (!lists_is_local_path(path)) return;
  std::string dir = env_path("/tmp/kestrelix/cache/local_mtime");
  std::string record = dir + str_format("/%08llx.meta", static_cast<unsigned long long>(lists_url_hash(path)));
  struct stat st;
  if (stat(path, &st) == 0) {
    if (mkdir_p(dir.c_str(), 0755) != 0) return;
    std::string text = str_format("path=%s\nmtime=%lld\nsize=%lld\n", path, static_cast<long long>(st.st_mtime),
                                  static_cast<long long>(st.st_size));
    file_write_atomic(record.c_str(), text, 0644);
    return;
  }
  if (unlink(record.c_str()) != 0 && errno != ENOENT)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to remove local mtime cache for %s: %s", path, std::strerror(errno));
}
