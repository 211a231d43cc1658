// Parallel downloads (see http_parallel.h).
#include "core/http_parallel.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/http_cache.h"
#include "core/http_fallback.h"
#include "core/http_handle_setup.h"
#include "core/http_transport.h"
#include "core/http_url_redact.h"
#include "core/logger.h"
#include "core/daemon_state.h"
#include "core/redact.h"

namespace {

constexpr const char *kModule = "http_client";
constexpr int kMaxHandRedirects = 5;

struct curl_multi_deleter {
  void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};
using curl_multi_ptr = std::unique_ptr<CURLM, curl_multi_deleter>;

double monotonic_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// One running (or pausing) transfer of an item.
struct transfer_slot {
  curl_header_list headers;
  http_header_record_t header_record;
  http_cache_meta_t meta;
  bool meta_usable = false;
  http_body_t body;
  int index = -1;
  http_transport_t transport;
  std::string url;
  int redirects = 0;
  bool by_hand = false;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_ptr easy;  // last, so it goes first: it points into the rest
};

// An item whose next attempt waits for its pause to end.
struct pending_retry {
  int index = -1;
  double due_ms = 0;
  bool plain = true;  // a plain retry (else a bootstrap one)
};

class multi_run {
 public:
  multi_run(http_multi_t &multi, CURLM *handle, int item_timeout_s)
      : m_(multi), handle_(handle), item_timeout_s_(item_timeout_s) {}

  void run();

 private:
  http_multi_t &m_;
  CURLM *handle_;
  int item_timeout_s_;
  std::vector<std::unique_ptr<transfer_slot>> running_;
  std::vector<pending_retry> pending_;
  size_t next_item_ = 0;

  const char *label() const { return m_.label.empty() ? nullptr : m_.label.c_str(); }
  const char *who() const { return m_.label.empty() ? "Multi download" : m_.label.c_str(); }
  const char *key_of(const http_multi_item_t &item) const {
    return item.has_cache_key ? item.cache_key.c_str() : nullptr;
  }

  void start_item(int index);
  int prepare(int index, std::unique_ptr<transfer_slot> &out);
  bool add_transfer(std::unique_ptr<transfer_slot> slot);
  void release(transfer_slot &slot);
  void finish(std::unique_ptr<transfer_slot> slot, CURLcode code);
  bool follow_hand_redirect(std::unique_ptr<transfer_slot> &slot, long http_code, CURLcode &code);
  void settle_not_modified(http_multi_item_t &item, transfer_slot &slot);
  void settle_downloaded(http_multi_item_t &item, transfer_slot &slot);
  bool retry_after_failure(std::unique_ptr<transfer_slot> &slot, CURLcode code, long http_code);
  void settle_failure(int index, CURLcode code, long http_code);
  bool answer_stale(int index, const char *reason);
  void log_failure(int index, int setup_status, int retries);
  void settle_failed_prepare(int index, int status, const char *reason);
  void retry_prepare(int index, bool plain);
  std::unique_ptr<transfer_slot> take_running(CURL *easy);
};

// A cached body of the item usable for an answer, checked against its
// recorded size whenever the metadata reads.
bool read_cached_body(const char *key, std::string &out) {
  if (!key) return false;
  http_cache_meta_t meta;
  bool have_meta = http_cache_meta_read(key, &meta) == 0;
  return http_cache_body_read(key, have_meta ? &meta : nullptr, out) == 0;
}

bool plain_retry_code(CURLcode c, long h) {
  if (c == CURLE_OK) return h == 429 || (h >= 502 && h <= 504);
  return http_curl_code_is_network(c);
}

bool answer_is_redirect(long h) { return h == 301 || h == 302 || h == 303 || h == 307 || h == 308; }

bool answer_from_cache(http_multi_item_t &item, const char *key) {
  std::string body;
  if (!read_cached_body(key, body)) return false;
  item.response = http_response_t{};
  item.response.body = std::move(body);
  item.response.http_code = 200;
  return true;
}

bool multi_run::answer_stale(int index, const char *reason) {
  http_multi_item_t &item = m_.items[size_t(index)];
  if (m_.no_stale_fallback || !item.has_cache_key) return false;
  if (!answer_from_cache(item, key_of(item))) return false;
  item.status = 0;
  item.source = HTTP_MULTI_SOURCE_STALE_CACHE;
  item.stale_used = true;
  http_cache_log_stale(label(), reason, key_of(item));
  return true;
}

void multi_run::log_failure(int index, int setup_status, int retries) {
  const http_multi_item_t &item = m_.items[size_t(index)];
  std::string url = http_url_redact(item.url.c_str());
  if (item.optional) {
    if (retries > 0)
      logger_log(LOG_LEVEL_DEBUG, kModule, "Optional download failed (setup=%d) after %d retries: %s", setup_status,
                 retries, url.c_str());
    else
      logger_log(LOG_LEVEL_DEBUG, kModule, "Optional multi download skipped (setup=%d): %s", setup_status, url.c_str());
    return;
  }
  if (retries > 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed after %d retries (setup=%d): %s", retries, setup_status, url.c_str());
  else
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to prepare multi download (setup=%d): %s", setup_status, url.c_str());
}

int multi_run::prepare(int index, std::unique_ptr<transfer_slot> &out) {
  http_multi_item_t &item = m_.items[size_t(index)];
  auto slot = std::unique_ptr<transfer_slot>(new (std::nothrow) transfer_slot);
  if (!slot) return HTTP_STATUS_FAILED;
  slot->easy.reset(curl_easy_init());
  if (!slot->easy) return HTTP_STATUS_FAILED;
  slot->index = index;
  const std::string &proxy = item.bootstrap_retried ? m_.retry_proxy : m_.transport_proxy;
  int rc = http_transport_select(item.url.c_str(), proxy.empty() ? nullptr : proxy.c_str(), &slot->transport,
                                 label());
  if (rc != 0) return rc;
  slot->url = item.url;
  slot->by_hand = http_transport_is_bootstrap(slot->transport);

  if (item.has_cache_key && http_cache_meta_read(key_of(item), &slot->meta) == 0 &&
      http_cache_body_usable(key_of(item), &slot->meta)) {
    slot->meta_usable = true;
    curl_slist *list = nullptr;
    if (slot->meta.last_modified > 0) {
      std::string line = "If-Modified-Since: " + http_format_time(slot->meta.last_modified);
      list = curl_slist_append(list, line.c_str());
    }
    if (!slot->meta.etag.empty()) {
      std::string line = "If-None-Match: " + slot->meta.etag;
      curl_slist *next = curl_slist_append(list, line.c_str());
      if (next) list = next;
    }
    slot->headers.reset(list);
  }

  int connect_s = m_.connect_timeout_s > 0 ? m_.connect_timeout_s : HTTP_DEFAULT_CONNECT_TIMEOUT_S;
  CURL *h = slot->easy.get();
  curl_easy_setopt(h, CURLOPT_URL, slot->url.c_str());
  http_body_attach(h, &slot->body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, http_header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &slot->header_record);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(connect_s));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, long(item_timeout_s_));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, slot->by_hand ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, long(kMaxHandRedirects));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  http_restrict_protocols(h);
  if (strncasecmp(slot->url.c_str(), "https://", 8) == 0) curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  http_apply_lists_tls_policy(h);
  curl_easy_setopt(h, CURLOPT_PRIVATE, slot.get());
  http_transport_apply(h, &slot->transport);
  if (slot->headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, slot->headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, slot->error_buffer);
  out = std::move(slot);
  return 0;
}

bool multi_run::add_transfer(std::unique_ptr<transfer_slot> slot) {
  http_multi_item_t &item = m_.items[size_t(slot->index)];
  if (curl_multi_add_handle(handle_, slot->easy.get()) != CURLM_OK) return false;
  item.attempts++;
  if (!m_.transport_logged && label()) {
    m_.transport_logged = true;
    if (slot->transport.has_proxy)
      logger_log(LOG_LEVEL_INFO, kModule, "%s: using multi-download %s via %s", label(),
                 http_transport_kind_name(slot->transport.kind),
                 http_url_redact(slot->transport.proxy.c_str()).c_str());
    else
      logger_log(LOG_LEVEL_DEBUG, kModule, "%s: using multi-download %s", label(),
                 http_transport_kind_name(slot->transport.kind));
  }
  running_.push_back(std::move(slot));
  return true;
}

void multi_run::release(transfer_slot &slot) {
  if (slot.easy) curl_multi_remove_handle(handle_, slot.easy.get());
}

void multi_run::settle_failed_prepare(int index, int status, const char *reason) {
  http_multi_item_t &item = m_.items[size_t(index)];
  item.status = status;
  if (answer_stale(index, status == HTTP_STATUS_DNS_UNAVAILABLE ? "DNS broken" : reason)) return;
  log_failure(index, status, item.retries);
}

void multi_run::start_item(int index) {
  http_multi_item_t &item = m_.items[size_t(index)];
  const char *key = key_of(item);

  if (key) {
    http_cache_meta_t meta;
    std::string body;
    long long now = (long long)time(nullptr);
    if (http_cache_meta_read(key, &meta) == 0 && now - meta.timestamp < m_.cache_max_age_s &&
        http_cache_body_read(key, &meta, body) == 0) {
      item.response = http_response_t{};
      item.response.body = std::move(body);
      item.response.http_code = 200;
      item.status = 0;
      item.source = HTTP_MULTI_SOURCE_FRESH_CACHE;
      return;
    }
  }
  if (m_.stale_only) {
    if (key && answer_from_cache(item, key)) {
      item.status = 0;
      item.source = HTTP_MULTI_SOURCE_STALE_CACHE;
      item.stale_used = true;
      http_cache_log_stale(label(), "forced stale-only", key);
    } else {
      item.status = -1;
      item.source = HTTP_MULTI_SOURCE_NONE;
    }
    return;
  }

  std::unique_ptr<transfer_slot> slot;
  int rc = prepare(index, slot);
  if (rc != 0 && !item.bootstrap_retried && !m_.retry_proxy.empty() && http_failure_is_network(rc, 0)) {
    item.bootstrap_retried = true;
    logger_log(LOG_LEVEL_WARN, kModule, "%s: selected transport failed for %s; retrying this download via bootstrap",
               who(), http_url_redact(item.url.c_str()).c_str());
    rc = prepare(index, slot);
  }
  if (rc == 0 && !add_transfer(std::move(slot))) rc = HTTP_STATUS_FAILED;
  if (rc != 0) settle_failed_prepare(index, rc, "init failed");
}

void multi_run::retry_prepare(int index, bool plain) {
  std::unique_ptr<transfer_slot> slot;
  int rc = prepare(index, slot);
  if (rc == 0 && !add_transfer(std::move(slot))) rc = HTTP_STATUS_FAILED;
  if (rc != 0) settle_failed_prepare(index, rc, plain ? "init failed" : "bootstrap unavailable");
}

std::unique_ptr<transfer_slot> multi_run::take_running(CURL *easy) {
  for (auto it = running_.begin(); it != running_.end(); ++it) {
    if ((*it)->easy.get() == easy) {
      std::unique_ptr<transfer_slot> slot = std::move(*it);
      running_.erase(it);
      return slot;
    }
  }
  return nullptr;
}

// A redirect of a pinned transfer: the next host is resolved through the
// bootstrap runtime again and the same slot goes on. True when it went on.
bool multi_run::follow_hand_redirect(std::unique_ptr<transfer_slot> &slot, long http_code, CURLcode &code) {
  CURL *h = slot->easy.get();
  std::string target;
  int loc = http_redirect_location(h, http_code, &target);
  if (loc == -1 || (loc == 1 && strncasecmp(slot->url.c_str(), "https://", 8) == 0 &&
                    strncasecmp(target.c_str(), "https://", 8) != 0))
    code = CURLE_UNSUPPORTED_PROTOCOL;
  else if (loc == 1 && slot->redirects >= kMaxHandRedirects)
    code = CURLE_TOO_MANY_REDIRECTS;
  else if (loc == 1) {
    curl_multi_remove_handle(handle_, h);
    if (http_transport_reselect(h, target.c_str(), &slot->transport) != 0) {
      code = CURLE_COULDNT_RESOLVE_HOST;
    } else {
      http_body_restart(&slot->body);
      slot->url = target;
      slot->redirects++;
      logger_log(LOG_LEVEL_DEBUG, kModule, "Following bootstrap-resolved multi redirect to %s",
                 http_url_redact(target.c_str()).c_str());
      curl_easy_setopt(h, CURLOPT_URL, slot->url.c_str());
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
      if (curl_multi_add_handle(handle_, h) == CURLM_OK) {
        running_.push_back(std::move(slot));
        return true;
      }
      code = CURLE_FAILED_INIT;
    }
  }
  return false;
}

// A 304 answer: the cached body answers and its timestamp is renewed.
void multi_run::settle_not_modified(http_multi_item_t &item, transfer_slot &slot) {
  const char *key = key_of(item);
  std::string body;
  if (http_cache_body_read(key, &slot.meta, body) == 0) {
    item.response = http_response_t{};
    item.response.body = std::move(body);
    item.response.http_code = 200;
    slot.meta.timestamp = (long long)time(nullptr);
    http_cache_meta_write(key, slot.meta);
    item.status = 0;
    item.source = HTTP_MULTI_SOURCE_REVALIDATED;
  } else {
    item.status = -1;
    http_log_ctx(m_.fetch_ctx, LOG_LEVEL_ERR, "Cache reload failed after HTTP 304: %s",
                 http_url_redact(item.url.c_str()).c_str());
  }
}

void multi_run::settle_downloaded(http_multi_item_t &item, transfer_slot &slot) {
  const char *key = key_of(item);
  item.response = http_response_t{};
  item.response.body = std::move(slot.body.data);
  item.response.http_code = 200;
  item.response.last_modified = slot.header_record.last_modified;
  item.response.etag = slot.header_record.etag;
  item.response.effective_url = slot.url;
  item.status = 0;
  item.source = HTTP_MULTI_SOURCE_DOWNLOADED;
  if (key) http_cache_store(key, item.response.body, item.response.last_modified, item.response.etag);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Downloaded: %s (%zu bytes)", http_url_redact(item.url.c_str()).c_str(),
             item.response.body.size());
}

// A failed transfer is retried plainly with a growing delay, or once via the
// bootstrap transport. True when a retry was arranged.
bool multi_run::retry_after_failure(std::unique_ptr<transfer_slot> &slot, CURLcode code, long http_code) {
  int index = slot->index;
  http_multi_item_t &item = m_.items[size_t(index)];
  item.last_curl_code = int(code);
  item.response.http_code = http_code;
  item.response.curl_code = int(code);
  bool bootstrap_possible = !item.bootstrap_retried && !m_.retry_proxy.empty() && code != CURLE_ABORTED_BY_CALLBACK;
  bool shutting_down = daemon_shutdown_requested.load() != 0;
  if (!shutting_down && plain_retry_code(code, http_code) && item.retries < HTTP_MULTI_MAX_RETRIES &&
      !bootstrap_possible) {
    int delay = m_.retry_base_delay_ms * (1 << item.retries);
    item.retries++;
    const char *error = code != CURLE_OK ? (slot->error_buffer[0] ? slot->error_buffer : curl_easy_strerror(code))
                                         : "HTTP error";
    logger_log(LOG_LEVEL_WARN, kModule, "Retry %d/%d for %s (delay=%dms, error=%s)", item.retries,
               HTTP_MULTI_MAX_RETRIES, http_url_redact(item.url.c_str()).c_str(), delay, kx_redact_text(error).c_str());
    pending_.push_back(pending_retry{index, monotonic_ms() + delay, true});
    return true;
  }
  if (!shutting_down && bootstrap_possible) {
    item.bootstrap_retried = true;
    logger_log(LOG_LEVEL_WARN, kModule, "%s: selected transport failed for %s; retrying this download via bootstrap",
               who(), http_url_redact(item.url.c_str()).c_str());
    slot.reset();
    retry_prepare(index, false);
    return true;
  }
  return false;
}

void multi_run::settle_failure(int index, CURLcode code, long http_code) {
  http_multi_item_t &item = m_.items[size_t(index)];
  item.status = -1;
  if (code != CURLE_OK && answer_stale(index, "network error")) return;
  std::string url = http_url_redact(item.url.c_str());
  if (item.optional)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Optional download not available: %s (http=%ld)", url.c_str(), http_code);
  else if (code == CURLE_OK && http_code >= 400 && http_code <= 499)
    http_log_ctx(m_.fetch_ctx, LOG_LEVEL_WARN, "HTTP %ld for %s after %d retries", http_code, url.c_str(),
                 item.retries);
  else
    logger_log(LOG_LEVEL_ERR, kModule, "Failed after %d retries: %s (curl=%d, http=%ld)", item.retries, url.c_str(),
               int(code), http_code);
}

void multi_run::finish(std::unique_ptr<transfer_slot> slot, CURLcode code) {
  int index = slot->index;
  http_multi_item_t &item = m_.items[size_t(index)];
  CURL *h = slot->easy.get();
  long http_code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &http_code);

  if (code == CURLE_OK && slot->by_hand && answer_is_redirect(http_code) && follow_hand_redirect(slot, http_code, code))
    return;
  release(*slot);
  http_body_log_refusal(slot->body, kModule);

  if (code == CURLE_OK && http_code == 304 && slot->meta_usable) {
    settle_not_modified(item, *slot);
    return;
  }
  if (code == CURLE_OK && http_code == 200 && !slot->body.data.empty()) {
    settle_downloaded(item, *slot);
    return;
  }
  if (retry_after_failure(slot, code, http_code)) return;
  settle_failure(index, code, http_code);
}

void multi_run::run() {
  const size_t count = m_.items.size();
  double limit_ms = (double(item_timeout_s_) * double(count) + 60.0) * 1000.0;
  double deadline = monotonic_ms() + limit_ms;
  size_t max_parallel = size_t(m_.max_parallel > 0 ? m_.max_parallel : HTTP_MULTI_MAX_PARALLEL);

  auto start_more = [&] {
    double now = monotonic_ms();
    bool shutting_down = daemon_shutdown_requested.load() != 0;
    // Pauses that ended go first; at shutdown they end with their failure.
    for (size_t i = 0; i < pending_.size();) {
      if (shutting_down) {
        int index = pending_[i].index;
        pending_.erase(pending_.begin() + long(i));
        m_.items[size_t(index)].status = -1;
        log_failure(index, 0, m_.items[size_t(index)].retries);
        continue;
      }
      if (pending_[i].due_ms <= now && running_.size() < max_parallel) {
        pending_retry retry = pending_[i];
        pending_.erase(pending_.begin() + long(i));
        retry_prepare(retry.index, retry.plain);
        continue;
      }
      ++i;
    }
    while (next_item_ < count && running_.size() < max_parallel) start_item(int(next_item_++));
  };

  start_more();
  while (!running_.empty() || !pending_.empty() || next_item_ < count) {
    if (monotonic_ms() > deadline) {
      logger_log(LOG_LEVEL_ERR, kModule, "Global timeout exceeded (%d seconds), aborting", int(limit_ms / 1000));
      break;
    }
    int still_running = 0;
    CURLMcode mc = curl_multi_perform(handle_, &still_running);
    if (mc != CURLM_OK) {
      http_log_ctx(m_.fetch_ctx, LOG_LEVEL_ERR, "curl_multi_perform error: %d", int(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg *msg = curl_multi_info_read(handle_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURLcode code = msg->data.result;
      std::unique_ptr<transfer_slot> slot = take_running(msg->easy_handle);
      if (slot) finish(std::move(slot), code);
    }
    start_more();
    if (running_.empty() && pending_.empty() && next_item_ >= count) break;
    int wait_ms = 100;
    double now = monotonic_ms();
    for (const pending_retry &p : pending_) wait_ms = std::min(wait_ms, std::max(0, int(p.due_ms - now) + 1));
    curl_multi_poll(handle_, nullptr, 0, wait_ms, nullptr);
  }

  for (auto &slot : running_) release(*slot);
  running_.clear();
  pending_.clear();
}

}  // namespace

void http_multi_deleter::operator()(http_multi_t *multi) const { http_multi_free(multi); }

http_multi_ptr http_multi_create() {
  http_multi_ptr multi(new (std::nothrow) http_multi_t);
  if (!multi) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to allocate multi context");
    return multi;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Created multi context (max_parallel=%d)", HTTP_MULTI_MAX_PARALLEL);
  return multi;
}

int http_multi_add(http_multi_t *multi, const char *url, const char *cache_key, void *user_data) {
  if (!multi || !url) return -1;
  if (multi->items.size() >= size_t(HTTP_MULTI_MAX_ITEMS)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Multi context full (%d items)", HTTP_MULTI_MAX_ITEMS);
    return -1;
  }
  http_multi_item_t item;
  item.url = url;
  if (cache_key) {
    item.has_cache_key = true;
    item.cache_key = cache_key;
  }
  item.user_data = user_data;
  multi->items.push_back(std::move(item));
  int index = int(multi->items.size()) - 1;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Added URL #%d: %s", index, http_url_redact(url).c_str());
  return index;
}

void http_multi_set_optional(http_multi_t *multi, int index) {
  if (!multi || index < 0 || size_t(index) >= multi->items.size()) return;
  multi->items[size_t(index)].optional = true;
}

void http_multi_perform(http_multi_t *multi, int item_timeout_s) {
  if (!multi || multi->items.empty()) return;
  http_cache_ensure_dirs();
  if (multi->stale_only && !multi->label.empty())
    logger_log(LOG_LEVEL_INFO, kModule, "%s: using stale cache only (network download disabled)",
               multi->label.c_str());
  for (http_multi_item_t &item : multi->items) {
    item.status = -1;
    item.source = HTTP_MULTI_SOURCE_DOWNLOADED;
    item.retries = 0;
    item.stale_used = false;
    item.bootstrap_retried = false;
    item.attempts = 0;
    item.response = http_response_t{};
  }
  curl_multi_ptr handle(curl_multi_init());
  if (!handle) {
    http_log_ctx(multi->fetch_ctx, LOG_LEVEL_ERR, "curl_multi_init failed");
    return;
  }
  int max_parallel = multi->max_parallel > 0 ? multi->max_parallel : HTTP_MULTI_MAX_PARALLEL;
  curl_multi_setopt(handle.get(), CURLMOPT_MAXCONNECTS, long(max_parallel));
  int per_item = multi->item_timeout_s > 0 ? multi->item_timeout_s : item_timeout_s;
  {
    multi_run run(*multi, handle.get(), per_item);
    run.run();
  }
  int ok = 0;
  for (const http_multi_item_t &item : multi->items)
    if (item.status == 0) ok++;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Multi download complete: %d/%d successful", ok, int(multi->items.size()));
}

void http_multi_free(http_multi_t *multi) {
  if (!multi) return;
  delete multi;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Freed multi context");
}
