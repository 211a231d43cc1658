// The HTTP cache and conditional downloads (see http_cache.h).
#include "core/http_cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/file_utils.h"
#include "core/http_fallback.h"
#include "core/http_handle_setup.h"
#include "core/http_transport.h"
#include "core/http_url_redact.h"
#include "core/logger.h"
#include "core/string_utils.h"
#include "platform/fallible_alloc.h"
#include "platform/unique_dir.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char *kModule = "http_client";
constexpr size_t kMetaLineMax = 511;
constexpr size_t kNameHashLen = 16;

// FNV-1a, 64 bits: enough to keep distinct keys in distinct files.
uint64_t key_hash(const char *key) {
  uint64_t h = 1469598103934665603ULL;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p; ++p) {
    h ^= *p;
    h *= 1099511628211ULL;
  }
  return h;
}

bool network_status_ok(int status) { return status == 0; }

}  // namespace

std::string http_cache_file_name(const char *key) {
  if (!key) return std::string();
  std::string name;
  size_t readable_max = HTTP_CACHE_NAME_MAX - kNameHashLen - 1;
  for (const char *p = key; *p && name.size() < readable_max; ++p) {
    char c = *p;
    if (c == '/' || c == ':')
      name.push_back('_');
    else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
             c == '_')
      name.push_back(c);
  }
  // A name must never be "." or ".." or hidden from the prune.
  if (!name.empty() && name[0] == '.') name[0] = '_';
  // A key that is already a plain file name is its own name (other tools and
  // the list caches look files up by key); one the reduction changed carries
  // the hash of the whole key, so two such keys never share a file.
  if (name != key) name += str_format("-%016llx", (unsigned long long)key_hash(key));
  return name;
}

std::string http_cache_data_path(const char *key) {
  return std::string(HTTP_CACHE_DIR) + "/" + http_cache_file_name(key) + ".data";
}

std::string http_cache_meta_path(const char *key) {
  return std::string(HTTP_CACHE_DIR) + "/" + http_cache_file_name(key) + ".meta";
}

int http_cache_ensure_dirs() {
  if (mkdir_one(HTTP_CACHE_ROOT, 0755) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create /tmp/kestrelix: %s", strerror(errno));
    return -1;
  }
  if (mkdir_one(HTTP_CACHE_DIR, 0755) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create %s: %s", HTTP_CACHE_DIR, strerror(errno));
    return -1;
  }
  return 0;
}

int http_cache_meta_read(const char *key, http_cache_meta_t *meta) {
  if (!key || !meta) return -1;
  *meta = http_cache_meta_t{};
  unique_fd fd(open(http_cache_meta_path(key).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return -1;
  unique_file file(fdopen(fd.get(), "r"));
  if (!file) return -1;
  fd.release();
  char line[kMetaLineMax + 2];
  while (fgets(line, sizeof line, file.get())) {
    size_t len = strlen(line);
    bool whole = len > 0 && line[len - 1] == '\n';
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
    if (!whole && !feof(file.get())) {
      // An over-long line: skip the rest of it.
      int c;
      while ((c = fgetc(file.get())) != EOF && c != '\n') {
      }
      continue;
    }
    if (strncmp(line, "timestamp=", 10) == 0)
      meta->timestamp = strtoll(line + 10, nullptr, 10);
    else if (strncmp(line, "last_modified=", 14) == 0)
      meta->last_modified = strtoll(line + 14, nullptr, 10);
    else if (strncmp(line, "etag=", 5) == 0)
      meta->etag = std::string(line + 5).substr(0, HTTP_ETAG_MAX);
    else if (strncmp(line, "size=", 5) == 0)
      meta->size = size_t(strtoull(line + 5, nullptr, 10));
  }
  return 0;
}

int http_cache_meta_write(const char *key, const http_cache_meta_t &meta) {
  if (!key) return -1;
  // A line break inside the ETag would forge the next line.
  std::string etag = meta.etag.substr(0, meta.etag.find_first_of("\r\n"));
  std::string text = str_format("timestamp=%lld\nlast_modified=%lld\netag=%s\nsize=%zu\n", meta.timestamp,
                                meta.last_modified, etag.c_str(), meta.size);
  return file_write_atomic(http_cache_meta_path(key).c_str(), text, 0600);
}

int http_cache_body_read(const char *key, const http_cache_meta_t *meta, std::string &out) {
  out.clear();
  if (!key) return -1;
  if (meta && meta->size > HTTP_MAX_BODY) return -1;
  unique_fd fd(open(http_cache_data_path(key).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return -1;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  size_t size = size_t(st.st_size);
  if (size < 1 || size > HTTP_MAX_BODY) return -1;
  if (meta && meta->size != 0 && meta->size != size) return -1;
  if (!alloc_try_resize(&out, size)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot allocate memory for cached body of %s (%zu bytes)", key, size);
    return -1;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd.get(), &out[done], size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  if (done != size) {
    out.clear();
    return -1;
  }
  return 0;
}

bool http_cache_body_usable(const char *key, const http_cache_meta_t *meta) {
  if (!key || (meta && meta->size > HTTP_MAX_BODY)) return false;
  struct stat st {};
  std::string path = http_cache_data_path(key);
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size_t size = size_t(st.st_size);
  if (size < 1 || size > HTTP_MAX_BODY) return false;
  if (meta && meta->size != 0 && meta->size != size) return false;
  return access(path.c_str(), R_OK) == 0;
}

int http_cache_store(const char *key, const std::string &body, long long last_modified, const std::string &etag) {
  if (!key || http_cache_ensure_dirs() != 0) return -1;
  std::string data_path = http_cache_data_path(key);
  if (file_write_atomic(data_path.c_str(), body, 0600) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to write cache content: %s", data_path.c_str());
    return -1;
  }
  http_cache_meta_t meta;
  meta.timestamp = (long long)time(nullptr);
  meta.last_modified = last_modified;
  meta.etag = etag;
  meta.size = body.size();
  if (http_cache_meta_write(key, meta) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to write cache meta: %s", http_cache_meta_path(key).c_str());
    return -1;
  }
  return 0;
}

void http_cache_log_stale(const char *label, const char *reason, const char *key) {
  if (label && *label)
    logger_log(LOG_LEVEL_WARN, kModule, "%s: using stale cache (%s): %s", label, reason, key);
  else
    logger_log(LOG_LEVEL_WARN, kModule, "Using stale cache (%s): %s", reason, key);
}

namespace {

// The answer of a completed transfer judged by its status: 0 for a 200 with
// a body, -1 (logged) for anything else.
int judge_status(const http_request_t *request, const http_response_t *response) {
  if (response->http_code == 200 && !response->body.empty()) return 0;
  std::string url = http_url_redact(request->url.c_str());
  if (response->http_code >= 400 && response->http_code <= 499)
    http_log_ctx(request->fetch_ctx, LOG_LEVEL_WARN, "HTTP %d: %s", int(response->http_code), url.c_str());
  else
    logger_log(LOG_LEVEL_ERR, kModule, "HTTP error %d for %s", int(response->http_code), url.c_str());
  return -1;
}

// One cached GET: the request, its cache entry and what the steps share.
struct cached_get {
  const http_request_t *request;
  const char *key;
  http_response_t *response;
  const char *label;  // none when the request has no label
  http_cache_meta_t meta;
  bool usable;  // the entry has a readable body its metadata vouches for
  long long now;
};

cached_get open_cached_get(const http_request_t *request, const char *key, http_response_t *response) {
  cached_get g{request, key, response, request->label.empty() ? nullptr : request->label.c_str(), {}, false, 0};
  g.usable = http_cache_meta_read(key, &g.meta) == 0 && http_cache_body_usable(key, &g.meta);
  g.now = (long long)time(nullptr);
  return g;
}

bool answer_fresh(cached_get &g, int max_age_s) {
  if (!g.usable || max_age_s <= 0 || g.now - g.meta.timestamp >= max_age_s ||
      http_cache_body_read(g.key, &g.meta, g.response->body) != 0)
    return false;
  g.response->http_code = 200;
  if (g.label)
    logger_log(LOG_LEVEL_INFO, kModule, "%s: using fresh cache (%s)", g.label, g.key);
  else
    logger_log(LOG_LEVEL_INFO, kModule, "Cache hit (fresh): %s", g.key);
  return true;
}

int answer_stale_only(cached_get &g) {
  if (g.label) logger_log(LOG_LEVEL_INFO, kModule, "%s: using stale cache only (network download disabled)", g.label);
  if (g.usable && http_cache_body_read(g.key, &g.meta, g.response->body) == 0) {
    g.response->http_code = 200;
    http_cache_log_stale(g.label, "forced stale-only", g.key);
    return HTTP_CACHE_STALE;
  }
  g.response->body.clear();
  return -1;
}

// The request with the entry's validators, so an unchanged resource answers
// 304.
http_request_t conditional_request(const cached_get &g) {
  http_request_t conditional = *g.request;
  if (!g.usable) return conditional;
  if (g.meta.last_modified > 0)
    http_request_add_header(&conditional, "If-Modified-Since", http_format_time(g.meta.last_modified).c_str());
  if (!g.meta.etag.empty()) http_request_add_header(&conditional, "If-None-Match", g.meta.etag.c_str());
  return conditional;
}

// After a failed transfer the stale body answers, unless the request refuses
// it.
bool answer_stale(cached_get &g, int failed_status) {
  if (g.request->no_stale_fallback || !g.usable) return false;
  *g.response = http_response_t{};
  if (http_cache_body_read(g.key, &g.meta, g.response->body) == 0) {
    g.response->http_code = 200;
    http_cache_log_stale(g.label, failed_status == HTTP_STATUS_DNS_UNAVAILABLE ? "DNS broken" : "network error", g.key);
    return true;
  }
  g.response->body.clear();
  return false;
}

// A 200 with a body is stored; anything else is judged by its status.
int keep_download(const cached_get &g) {
  http_response_t *response = g.response;
  if (response->http_code == 200 && !response->body.empty()) {
    if (http_cache_store(g.key, response->body, response->last_modified, response->etag) == 0)
      logger_log(LOG_LEVEL_DEBUG, kModule, "Cache miss, saved: %s (%zu bytes)", g.key, response->body.size());
    return HTTP_CACHE_DOWNLOADED;
  }
  return judge_status(g.request, response);
}

// A 304 answers with the cached body and renews the entry; without a body
// the resource is downloaded again without validators.
int answer_not_modified(cached_get &g) {
  std::string body;
  if (g.usable && http_cache_body_read(g.key, &g.meta, body) == 0) {
    *g.response = http_response_t{};
    g.response->body = std::move(body);
    g.response->http_code = 200;
    g.meta.timestamp = g.now;
    if (http_cache_meta_write(g.key, g.meta) != 0)
      logger_log(LOG_LEVEL_ERR, kModule, "Write error for cache meta: %s", http_cache_meta_path(g.key).c_str());
    if (g.label)
      logger_log(LOG_LEVEL_DEBUG, kModule, "%s: cache hit (304) (%s)", g.label, g.key);
    else
      logger_log(LOG_LEVEL_DEBUG, kModule, "Cache hit (304): %s", g.key);
    return HTTP_CACHE_NOT_MODIFIED;
  }
  logger_log(LOG_LEVEL_WARN, kModule, "Cache body unavailable after HTTP 304, retrying without cache validators: %s",
             g.key);
  *g.response = http_response_t{};
  http_error_info_t again;
  const int status = http_execute_with_retry(g.request, g.response, false, &again);
  if (status != 0) {
    http_log_transport_failure(g.request, g.response, status, &again);
    return -1;
  }
  return keep_download(g);
}

}  // namespace

int http_get_cached(const http_request_t *request, const char *cache_key, http_response_t *response, int max_age_s) {
  if (response) *response = http_response_t{};
  if (!request || !cache_key || !response) return -1;
  cached_get g = open_cached_get(request, cache_key, response);
  if (answer_fresh(g, max_age_s)) return HTTP_CACHE_FRESH;
  if (request->stale_only) return answer_stale_only(g);
  if (http_cache_ensure_dirs() != 0) {
    if (http_perform(request, response) != 0) return -1;
    return judge_status(request, response);
  }
  const http_request_t conditional = conditional_request(g);
  http_error_info_t error;
  const int status = http_execute_with_retry(&conditional, response, false, &error);
  if (!network_status_ok(status)) {
    if (answer_stale(g, status)) return HTTP_CACHE_STALE;
    http_log_transport_failure(request, response, status, &error);
    return -1;
  }
  if (response->http_code == 304) return answer_not_modified(g);
  return keep_download(g);
}

int http_cache_prune() {
  unique_dir dir(opendir(HTTP_CACHE_DIR));
  if (!dir) return 0;
  int removed = 0;
  time_t now = time(nullptr);
  while (struct dirent *entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    std::string path = std::string(HTTP_CACHE_DIR) + "/" + entry->d_name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (now - st.st_mtime > HTTP_CACHE_PRUNE_AGE_S && unlink(path.c_str()) == 0) removed++;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Pruned cache: %d files older than %d sec", removed,
             int(HTTP_CACHE_PRUNE_AGE_S));
  return removed;
}

// ---------------------------------------------------------------- download into a file

namespace {

// The one line that says why a download was cut off.
void log_refusal(const http_body_t &s, const char *who, const char *path) {
  if (s.refusal == http_body_refusal::too_large) {
    if (s.announced > static_cast<long long>(s.cap))
      logger_log(LOG_LEVEL_ERR, kModule, "Refused download of %s: it announces %lld bytes, over the limit of %zu bytes",
                 who, s.announced, s.cap);
    else
      logger_log(LOG_LEVEL_ERR, kModule, "Aborted download of %s: it passed the limit of %zu bytes", who, s.cap);
    return;
  }
  if (s.announced >= 0)
    logger_log(LOG_LEVEL_ERR, kModule,
               "Refused download of %s: it announces %lld bytes but only %llu bytes are free for %s "
               "(%zu bytes kept in reserve)",
               who, s.announced, s.free_bytes, path, HTTP_DOWNLOAD_FREE_RESERVE);
  else
    logger_log(LOG_LEVEL_ERR, kModule,
               "Aborted download of %s after %zu bytes: only %llu bytes are free for %s (%zu bytes kept in reserve)",
               who, s.kept, s.free_bytes, path, HTTP_DOWNLOAD_FREE_RESERVE);
}

// A temporary file of our own beside the target, so that two downloads of
// the same path never share one and the rename stays on one file system.
struct download_temp {
  std::string tmp_path;
  unique_file tmp;

  void discard() {
    tmp.reset();
    unlink(tmp_path.c_str());
  }
};

// False (logged when asked) when the temporary file cannot be made.
bool download_temp_open(const char *path, bool log_errors, download_temp *out) {
  std::string &tmp_path = out->tmp_path;
  unique_file &tmp = out->tmp;
  tmp_path = std::string(path) + ".XXXXXX";
  unique_fd tmp_fd(mkostemp(&tmp_path[0], O_CLOEXEC));
  if (!tmp_fd) {
    if (log_errors) logger_log(LOG_LEVEL_ERR, kModule, "Failed to create temporary file for %s", path);
    return false;
  }
  fchmod(tmp_fd.get(), 0644);
  tmp.reset(fdopen(tmp_fd.get(), "w"));
  if (!tmp) {
    unlink(tmp_path.c_str());
    return false;
  }
  tmp_fd.release();
  return true;
}

void download_easy_setup(CURL *h, const char *url, int total_s, http_body_t *out, http_header_record_t *header_record,
                         http_transport_t *transport, curl_slist *headers, char *error_buffer) {
  curl_easy_setopt(h, CURLOPT_URL, url);
  http_body_attach(h, out);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, http_header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, header_record);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(HTTP_DEFAULT_CONNECT_TIMEOUT_S));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, long(total_s));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, long(HTTP_MAX_REDIRECTS));
  http_restrict_protocols(h);
  http_apply_lists_tls_policy(h);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  http_transport_apply(h, transport);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
}

// A complete 200 body replaces the file, which takes the server's modification time.
int download_publish(download_temp &t, const char *path, const char *url, long http_code,
                     const http_header_record_t &header_record, bool allow_empty, bool log_errors, const char *who,
                     http_error_info_t *error_info) {
  bool written = fflush(t.tmp.get()) == 0 && fsync(fileno(t.tmp.get())) == 0;
  long size = written ? ftell(t.tmp.get()) : -1;
  if (!written || size < 0) {
    t.discard();
    if (log_errors) logger_log(LOG_LEVEL_ERR, kModule, "Failed to write %s", path);
    return HTTP_STATUS_FAILED;
  }
  if (size == 0 && !allow_empty) {
    t.discard();
    http_error_info_t local;
    http_error_info_t *record = error_info ? error_info : &local;
    http_error_info_set(record, http_url_redact(url).c_str(), http_code, "Empty response body");
    if (log_errors)
      logger_log(LOG_LEVEL_ERR, kModule, "Empty response for %s, keeping %s",
                 who ? who : http_url_redact(url).c_str(), path);
    return HTTP_STATUS_FAILED;
  }
  if (fclose(t.tmp.release()) != 0 || rename(t.tmp_path.c_str(), path) != 0) {
    unlink(t.tmp_path.c_str());
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to rename %s to %s", t.tmp_path.c_str(), path);
    return HTTP_STATUS_FAILED;
  }
  if (header_record.last_modified > 0) {
    struct timeval times[2];
    times[0].tv_sec = time_t(header_record.last_modified);
    times[0].tv_usec = 0;
    times[1] = times[0];
    utimes(path, times);
  }
  return 0;
}

// A copy already on disk is fetched again only when the server has a newer
// one.
curl_header_list if_modified_since(const char *path) {
  curl_header_list headers;
  struct stat existing {};
  if (stat(path, &existing) == 0) {
    std::string line = "If-Modified-Since: " + http_format_time((long long)existing.st_mtime);
    headers.reset(curl_slist_append(nullptr, line.c_str()));
  }
  return headers;
}

// The transfer with its redirects; each redirect starts the file afresh.
CURLcode transfer(CURL *h, const char *url, http_transport_t *transport, int total_s, http_body_t &sink,
                  int *status) {
  return http_follow_redirects(h, url, transport, HTTP_MAX_REDIRECTS, long(total_s) * 1000,
                               [&sink] { return http_body_restart(&sink); }, status);
}

// A finished transfer and where its failure is recorded.
struct finished_download {
  CURL *h;
  const char *url;
  const char *path;
  long http_code;
  const char *who;  // the caller's label, none without one
  bool log_errors;
  http_error_info_t *error_info;  // the caller's record, or none
  http_error_info_t local;

  http_error_info_t *record() { return error_info ? error_info : &local; }
};

// The sink refused the body: too large, or no room for it.
int refused_download(finished_download &d, const http_body_t &sink) {
  const bool too_large = sink.refusal == http_body_refusal::too_large;
  http_error_info_set(d.record(), http_url_redact(d.url).c_str(), d.http_code,
                      too_large ? "Download exceeds its size limit" : "Not enough free space for the download");
  // Not a passing network fault: said once, whether or not the caller
  // logs the failures it may retry.
  log_refusal(sink, d.who ? d.who : http_url_redact(d.url).c_str(), d.path);
  return too_large ? HTTP_DOWNLOAD_TOO_LARGE : HTTP_DOWNLOAD_NO_SPACE;
}

int failed_transfer(finished_download &d, CURLcode code, int status, const char *error_buffer,
                    const http_fetch_ctx_t *fetch_ctx) {
  http_error_info_from_curl(d.record(), d.h, int(code), d.http_code, d.url, error_buffer);
  if (d.log_errors) http_report_error("Download failed", fetch_ctx, d.record());
  return status != 0 ? status : HTTP_STATUS_FAILED;
}

int failed_status(finished_download &d) {
  const char *effective = nullptr;
  curl_easy_getinfo(d.h, CURLINFO_EFFECTIVE_URL, &effective);
  http_error_info_from_status(d.record(), effective, d.http_code, d.url);
  if (d.log_errors)
    logger_log(LOG_LEVEL_ERR, kModule, "HTTP error %ld for %s", d.http_code, http_url_redact(d.url).c_str());
  return HTTP_STATUS_FAILED;
}

}  // namespace

int http_download_to_file(const char *url, const char *path, int total_s, size_t max_bytes,
                          const char *transport_proxy, const http_fetch_ctx_t *fetch_ctx, bool log_errors,
                          const char *label, http_error_info_t *error_info, bool allow_empty) {
  if (error_info) *error_info = http_error_info_t{};
  if (!url || !path || !*path || max_bytes == 0) return HTTP_STATUS_BAD_ARGS;
  if (strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid URL scheme");
    return HTTP_STATUS_BAD_ARGS;
  }
  curl_easy_ptr curl(curl_easy_init());
  if (!curl) return HTTP_STATUS_FAILED;
  http_transport_t transport;
  int rc = http_transport_select(url, transport_proxy && *transport_proxy ? transport_proxy : nullptr, &transport,
                                 label && *label ? label : nullptr);
  if (rc != 0) {
    if (error_info) *error_info = http_error_info_t{};
    return rc;
  }
  curl_header_list headers = if_modified_since(path);
  download_temp temp;
  if (!download_temp_open(path, log_errors, &temp)) return HTTP_STATUS_FAILED;
  http_header_record_t header_record;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL *h = curl.get();
  http_body_t sink;
  sink.file = temp.tmp.get();
  sink.cap = max_bytes;
  download_easy_setup(h, url, total_s, &sink, &header_record, &transport, headers.get(), error_buffer);

  int status = 0;
  const CURLcode code = transfer(h, url, &transport, total_s, sink, &status);
  finished_download d{h, url, path, 0, label && *label ? label : nullptr, log_errors, error_info, {}};
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &d.http_code);
  if (d.http_code == 200 && sink.refusal == http_body_refusal::none && code == CURLE_OK)
    return download_publish(temp, path, url, d.http_code, header_record, allow_empty, log_errors, d.who, error_info);
  temp.discard();
  if (sink.refusal != http_body_refusal::none) return refused_download(d, sink);
  if (code != CURLE_OK) return failed_transfer(d, code, status, error_buffer, fetch_ctx);
  if (d.http_code == 304) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Not modified (304): %s", path);
    return 0;
  }
  return failed_status(d);
}
