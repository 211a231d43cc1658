// The on-disk HTTP cache under /tmp/kestrelix/cache and conditional
// downloads: fresh copies answer without a request, older ones are
// revalidated with Last-Modified and ETag, and a usable copy answers when the
// network fails. Also the conditional download of a URL into a file.
#pragma once

#include <cstddef>
#include <string>

#include "core/http_client.h"

constexpr const char *HTTP_CACHE_ROOT = "/tmp/kestrelix";
constexpr const char *HTTP_CACHE_DIR = "/tmp/kestrelix/cache";
constexpr long HTTP_CACHE_PRUNE_AGE_S = 604800;  // 7 days
constexpr size_t HTTP_CACHE_NAME_MAX = 255;

// Results of http_get_cached.
constexpr int HTTP_CACHE_DOWNLOADED = 0;
constexpr int HTTP_CACHE_FRESH = 1;
constexpr int HTTP_CACHE_STALE = 2;
constexpr int HTTP_CACHE_NOT_MODIFIED = 3;

struct http_cache_meta_t {
  long long timestamp = 0;      // last download or revalidation
  long long last_modified = 0;  // of the copy, 0 none
  std::string etag;
  size_t size = 0;  // body length
};

// The file name of a key: the key itself when it holds only A-Z a-z 0-9 - . _
// and fits; otherwise the key reduced to those ('/' and ':' become '_',
// anything else is dropped), cut so that "-" and a hash of the whole key still
// fit: two keys never share a file because their readable parts agree.
std::string http_cache_file_name(const char *key);
// "<dir>/<name>.data" and "<dir>/<name>.meta".
std::string http_cache_data_path(const char *key);
std::string http_cache_meta_path(const char *key);
// Create /tmp/kestrelix and the cache directory (0755). 0 / -1.
int http_cache_ensure_dirs();

int http_cache_meta_read(const char *key, http_cache_meta_t *meta);
int http_cache_meta_write(const char *key, const http_cache_meta_t &meta);
// The cached body when it is usable: a regular file of 1 byte to 32 MiB whose
// size equals the recorded one (a recorded 0 is not compared; with no meta at
// all, pass nullptr). 0 and the body, or -1.
int http_cache_body_read(const char *key, const http_cache_meta_t *meta, std::string &out);
bool http_cache_body_usable(const char *key, const http_cache_meta_t *meta);
// Store a body and its metadata, each replaced atomically. 0 / -1.
int http_cache_store(const char *key, const std::string &body, long long last_modified, const std::string &etag);
// The stale-cache WARN line.
void http_cache_log_stale(const char *label, const char *reason, const char *key);

// 0 downloaded, 1 fresh cache, 2 stale cache, 3 not modified, -1 failure.
int http_get_cached(const http_request_t *request, const char *cache_key, http_response_t *response, int max_age_s);
// Delete cache entries older than 7 days; the count removed.
int http_cache_prune();

// Results of http_download_to_file besides the client statuses: the answer
// is (or announces itself) larger than the caller's limit, or would leave
// less than the reserve free. The partial file is removed either way.
constexpr int HTTP_DOWNLOAD_TOO_LARGE = -6;
constexpr int HTTP_DOWNLOAD_NO_SPACE = -7;

// Conditional download into path, replaced atomically: 0 downloaded or not
// modified, -3 bad arguments (a max_bytes of 0 included), -1 failure, -6
// larger than max_bytes, -7 not enough free space, or the transport
// selection's status. The transfer is aborted as soon as the body passes
// max_bytes or an announced length does not fit it or the free space. An
// empty answer never replaces the file unless allow_empty.
int http_download_to_file(const char *url, const char *path, int total_s, size_t max_bytes, const char *transport_proxy,
                          const http_fetch_ctx_t *fetch_ctx, bool log_errors, const char *label,
                          http_error_info_t *error_info, bool allow_empty = false);
