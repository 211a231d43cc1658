// One list URL through the HTTP cache (stored once under
// /tmp/kestrelix/cache, revalidated with a conditional request, served from
// the cache alone in the stale-cache stage), the options every fetch of a
// download run receives, and the records that make changes of local list
// files visible.
#pragma once

#include <cstdint>
#include <string>

#include "core/http_fallback.h"

// Fetch outcomes counted per stage: downloaded, revalidated (304), fresh
// cache, stale cache, and GeoIP index unavailable.
struct lists_source_counters {
  int32_t downloaded = 0;
  int32_t revalidated = 0;
  int32_t fresh_cache = 0;
  int32_t stale_cache = 0;
  int32_t geoip_index_unavailable = 0;
};

// Connect and total time-outs of a list fetch.
constexpr int LISTS_FETCH_CONNECT_TIMEOUT_S = 20;
constexpr int LISTS_FETCH_TOTAL_TIMEOUT_S = 60;

struct lists_download_context {
  const char *transport_proxy = nullptr;          // borrowed; set when the attempt has one
  const http_fetch_ctx_t *attempt = nullptr;      // borrowed
  bool network_allowed = false;                   // failures are failures, not stale copies
  bool cache_only = false;                        // never reach the network
  bool forced = false;                            // revalidate instead of trusting the age
  bool require_resources = false;                 // community index refresh only
  bool ipv6 = false;                              // IPv6 in force: the IPv6 files are wanted too
  lists_source_counters *counters = nullptr;      // borrowed
  int connect_timeout_s = LISTS_FETCH_CONNECT_TIMEOUT_S;
  int total_timeout_s = LISTS_FETCH_TOTAL_TIMEOUT_S;
};

constexpr const char *LISTS_BOOTSTRAP_SOCKS_URL = "socks5://127.0.0.2:19999";
constexpr int LISTS_FETCH_MAX_AGE_S = 3600;

// Results of lists_download_one.
constexpr int LISTS_FETCH_OK = 0;
constexpr int LISTS_FETCH_FAILED = -1;
constexpr int LISTS_FETCH_STALE = -2;  // only a stale copy; content still delivered

bool lists_download_is_forced(const lists_download_context *ctx);
// The bootstrap SOCKS URL as retry proxy, or "" (cache-only, no attempt, or
// the attempt already goes through it).
std::string lists_download_fallback_proxy(const lists_download_context *ctx);
// Counts an HTTP cache outcome (0 downloaded, 1 fresh, 2 stale, 3 not
// modified) into the context's counters; errors count nothing.
void lists_source_counters_count(const lists_download_context *ctx, int outcome);

// Fetches one list. With path the body replaces that file atomically; with
// out the body is returned. 0, -2 (stale copy outside the cache-only stage)
// or -1. `list_name` (its tag or list name; optional) goes into the failure
// lines beside the URL, which they show without path or query.
int lists_download_one(const lists_download_context *ctx, const char *url, const char *path, std::string *out,
                       const char *label, const char *list_name = nullptr);
// A list as its log lines show it: the URL redacted (http_url_redact) and,
// when given, " (list <name>)", so that two lists of one server never read
// the same.
std::string lists_url_shown(const char *url, const char *list_name);
// The HTTP cache key of a list URL: "list_h" + 16 hex digits.
std::string lists_cache_key(const char *url);
uint64_t lists_url_hash(const char *text);
// Drops the cached copy of a list URL (a body that was refused).
void lists_cache_forget(const char *url);
// Refreshes (or removes, when the file is gone) the record of an absolute
// local list path under /tmp/kestrelix/cache/local_mtime.
void lists_local_mtime_record(const char *path);
int lists_is_local_path(const char *reference);
// ERR on a direct route (or none), WARN on a bootstrap route.
void lists_log_transport_error(const lists_download_context *ctx, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
