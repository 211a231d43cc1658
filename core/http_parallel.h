// Parallel GET downloads on libcurl's multi interface, inside the calling
// worker: fresh cache copies answer without a transfer, cached copies are
// revalidated, failed items are retried with growing pauses (the other
// transfers keep running meanwhile), each item may be repeated once through
// the bootstrap proxy, and stale copies answer when the network fails.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/http_client.h"

constexpr int HTTP_MULTI_MAX_ITEMS = 256;
constexpr int HTTP_MULTI_MAX_PARALLEL = 16;
constexpr int HTTP_MULTI_MAX_RETRIES = 3;
constexpr int HTTP_MULTI_CACHE_MAX_AGE_S = 3600;

// Where an item's answer came from.
enum http_multi_source_t : int {
  HTTP_MULTI_SOURCE_NONE = -1,
  HTTP_MULTI_SOURCE_DOWNLOADED = 0,
  HTTP_MULTI_SOURCE_FRESH_CACHE = 1,
  HTTP_MULTI_SOURCE_STALE_CACHE = 2,
  HTTP_MULTI_SOURCE_REVALIDATED = 3,
};

struct http_multi_item_t {
  std::string url;
  bool has_cache_key = false;
  std::string cache_key;
  void *user_data = nullptr;
  http_response_t response;
  int status = -1;  // 0 success; -1 or a client status on failure
  int source = HTTP_MULTI_SOURCE_DOWNLOADED;
  int retries = 0;  // plain retries made
  int last_curl_code = 0;
  bool stale_used = false;
  bool optional = false;
  bool bootstrap_retried = false;
  int attempts = 0;  // transfers started for the item
};

struct http_multi_t {
  std::vector<http_multi_item_t> items;
  int max_parallel = HTTP_MULTI_MAX_PARALLEL;
  std::string transport_proxy;
  std::string retry_proxy;
  std::string label;
  const http_fetch_ctx_t *fetch_ctx = nullptr;
  bool no_stale_fallback = false;
  bool stale_only = false;
  int connect_timeout_s = HTTP_DEFAULT_CONNECT_TIMEOUT_S;
  int item_timeout_s = 0;  // 0: the value given to http_multi_perform
  int cache_max_age_s = HTTP_MULTI_CACHE_MAX_AGE_S;
  bool transport_logged = false;
  // The first retry pause in milliseconds; the pauses double from it.
  int retry_base_delay_ms = 1000;
};

struct http_multi_deleter {
  void operator()(http_multi_t *multi) const;
};
using http_multi_ptr = std::unique_ptr<http_multi_t, http_multi_deleter>;

http_multi_ptr http_multi_create();
// The item's index, or -1 (missing context or URL, or 256 items already).
int http_multi_add(http_multi_t *multi, const char *url, const char *cache_key, void *user_data);
void http_multi_set_optional(http_multi_t *multi, int index);
void http_multi_perform(http_multi_t *multi, int item_timeout_s);
void http_multi_free(http_multi_t *multi);
