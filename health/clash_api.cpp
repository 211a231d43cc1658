// The Clash API client and its statistics cache (see clash_api.h).
#include "health/clash_api.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstring>

#include "config/config_record.h"
#include "core/daemon_state.h"
#include "core/environment.h"
#include "core/http_body.h"
#include "core/json_helpers.h"
#include "core/json_pull.h"
#include "core/logger.h"
#include "core/redact.h"
#include "core/string_utils.h"
#include "core/thread_annotations.h"
#include "core/uci_access.h"
#include "platform/loop.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "clash_api";
constexpr const char *kCacheModule = "clash_cache";
constexpr int kDefaultConnectMs = 1000;
constexpr int kDefaultTotalMs = 10000;
constexpr int kDefaultRequestS = 10;
constexpr int kDelayExtraS = 5;
constexpr int kProxyDelayDefaultMs = 5000;
constexpr int kGroupDelayDefaultMs = 10000;
constexpr int kCloseConnectionsS = 2;
constexpr int kPollTimeoutS = 1;
constexpr int kPollIntervalMs = 5000;
constexpr int kIdleShutdownS = 60;
constexpr int kBackoffS[] = {1, 2, 5, 10, 30};
constexpr int kBackoffSteps = static_cast<int>(sizeof kBackoffS / sizeof kBackoffS[0]);
constexpr size_t kPortMax = 15;
constexpr size_t kTestUrlMax = 255;

struct client_state {
  kx_mutex mutex;
  std::string base GUARDED_BY(mutex);  // empty while uninitialised
  std::string secret GUARDED_BY(mutex);
};

client_state &client() { return process_wide<client_state>(); }

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// The path from its second "/" on, for log lines (the first element may be
// a name).
const char *short_path(const char *path) {
  const char *second = path && *path ? strchr(path + 1, '/') : nullptr;
  return second ? second : (path ? path : "");
}

struct transfer_guard {
  clash_cancel_fn cancel;
  void *arg;
};

int progress_cb(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const transfer_guard *g = static_cast<const transfer_guard *>(user);
  if (daemon_mode.load() && daemon_shutdown_requested.load()) return 1;
  return g->cancel && g->cancel(g->arg) ? 1 : 0;
}

struct curl_slist_owner {
  curl_slist *list = nullptr;
  ~curl_slist_owner() { curl_slist_free_all(list); }
};

// The client's base and secret, copied under its lock.
bool client_copy(std::string *base, std::string *secret) {
  client_state &c = client();
  kx_lock_guard lock(c.mutex);
  if (c.base.empty()) return false;
  *base = c.base;
  *secret = c.secret;
  return true;
}

int seconds_for_ms(int timeout_ms) { return timeout_ms > 0 ? (timeout_ms + 999) / 1000 : kDefaultRequestS; }

// Milliseconds of seconds, saturating instead of overflowing.
int saturating_ms(int seconds) {
  const int64_t ms = static_cast<int64_t>(seconds) * 1000;
  return ms > INT_MAX ? INT_MAX : ms < INT_MIN ? INT_MIN : static_cast<int>(ms);
}

// The reply's ERR line when its sink refused it: the transfer ended there.
void log_reply_refusal(const char *path, const http_body_t &body) {
  if (body.refusal == http_body_refusal::too_large)
    logger_log(LOG_LEVEL_ERR, kModule, "%s reply exceeds %zu bytes", short_path(path), body.cap);
  else if (body.refusal == http_body_refusal::no_memory)
    logger_log(LOG_LEVEL_ERR, kModule, "Memory allocation failed");
}

// True for a 2xx answer; otherwise the status and the body are traced.
bool answered_2xx(const char *path, const clash_api_reply &reply) {
  if (is_2xx(reply.status)) return true;
  logger_log(LOG_LEVEL_DEBUG, kModule, "%s failed: HTTP %ld", short_path(path), reply.status);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Response: %s", reply.body.c_str());
  return false;
}

bool blank(const std::string &body) { return body.find_first_not_of(" \t\r\n") == std::string::npos; }

// A (2xx) answer that carries nothing or one JSON object: what a controller
// answers a switch (204, no body) and the version question with. Read
// token by token, nothing of it kept; anything else is no answer to them.
bool answered_object(const char *path, const clash_api_reply &reply) {
  json_pull_reader in(reply.body);
  if (blank(reply.body) || (in.next() == json_token::object_begin && in.skip() && in.next() == json_token::end))
    return true;
  logger_log(LOG_LEVEL_ERR, kModule, "%s answered with no JSON object (%zu bytes)", short_path(path),
             reply.body.size());
  return false;
}

// The request's 2xx answer checked by answered_object.
bool request_object(const char *method, const std::string &path, const char *body) {
  clash_api_reply reply;
  return clash_api_request(method, path.c_str(), body, kDefaultRequestS, &reply) == 0 &&
         answered_2xx(path.c_str(), reply) && answered_object(path.c_str(), reply);
}

// The body of a switch to the member: {"name": member}.
std::string switch_body(const char *member) {
  json_ptr body(json_object_new_object());
  json_object_object_add(body.get(), "name", json_object_new_string(member));
  return json_object_to_json_string(body.get());
}

json_ptr object_or_none(json_ptr value) {
  return json_object_is_type(value.get(), json_type_object) ? std::move(value) : nullptr;
}

}  // namespace

bool clash_api_secret_acceptable(const char *secret) {
  if (!secret) return true;
  const size_t n = strlen(secret);
  if (n > CLASH_API_SECRET_MAX) return false;
  for (size_t i = 0; i < n; ++i)
    if (iscntrl(static_cast<unsigned char>(secret[i]))) return false;
  return true;
}

int clash_api_init(const char *base_url, const char *secret) {
  if (logger_trace_enabled()) logger_trace_enter(kModule, "clash_api_init");
  client_state &c = client();
  {
    kx_lock_guard lock(c.mutex);
    c.base.clear();
    c.secret.clear();
  }
  if (!base_url || !*base_url) return -1;
  if (!clash_api_secret_acceptable(secret)) {
    // The secret itself is never shown: only why it cannot be used.
    logger_log(LOG_LEVEL_ERR, kModule,
               "Clash API secret refused: it must be at most %zu characters without control characters "
               "(engine.yacd_secret_key)",
               CLASH_API_SECRET_MAX);
    return -1;
  }
  {
    kx_lock_guard lock(c.mutex);
    c.base = base_url;
    c.secret = secret ? secret : "";
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Clash API initialized: %s", base_url);
  return 0;
}

int clash_api_auto_init() {
  char port[kPortMax + 1] = "";
  if (kx_uci_get("kestrelix", "engine", "clash_api_port", port, sizeof port) != 0 || !port[0])
    snprintf(port, sizeof port, "%s", "9090");
  // Read without a length cut: a too long secret must be refused, not
  // shortened into one that never authenticates.
  std::string secret;
  if (kx_uci_get("kestrelix", "engine", "yacd_secret_key", secret) != 0) secret.clear();
  const std::string base = std::string("http://127.0.0.1:") + port;
  return clash_api_init(base.c_str(), secret.empty() ? nullptr : secret.c_str());
}

void clash_api_cleanup() {
  client_state &c = client();
  kx_lock_guard lock(c.mutex);
  c.base.clear();
  c.secret.clear();
}

int clash_api_http_request(const char *base, const char *secret, const char *method, const char *path,
                           const char *body, int connect_ms, int total_ms, clash_api_reply *out,
                           clash_cancel_fn cancel, void *cancel_arg, size_t reply_max) {
  clash_api_reply local;
  clash_api_reply &reply = out ? *out : local;
  reply = clash_api_reply{};
  if ((daemon_mode.load() && daemon_shutdown_requested.load()) || (cancel && cancel(cancel_arg))) return -1;
  if (!base || !*base || !path || path[0] != '/') {
    logger_log(LOG_LEVEL_DEBUG, kModule, "HTTP API target is not initialized");
    return -1;
  }
  // A secret that cannot be a header value is never sent in pieces.
  if (!clash_api_secret_acceptable(secret)) return -1;
  CURL *curl = curl_easy_init();
  if (!curl) {
    logger_log(LOG_LEVEL_ERR, kModule, "curl_easy_init failed");
    return -1;
  }
  const std::string url = std::string(base) + path;
  char error[CURL_ERROR_SIZE] = "";
  transfer_guard guard{cancel, cancel_arg};
  http_body_t received;
  received.cap = reply_max;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  http_body_attach(curl, &received);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms > 0 ? connect_ms : kDefaultConnectMs));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total_ms > 0 ? total_ms : kDefaultTotalMs));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (daemon_mode.load() || cancel) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &guard);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  curl_slist_owner headers;
  headers.list = curl_slist_append(nullptr, "Content-Type: application/json");
  if (secret && *secret) {
    const std::string auth = std::string("Authorization: Bearer ") + secret;
    curl_slist *grown = curl_slist_append(headers.list, auth.c_str());
    if (grown)
      headers.list = grown;
    else
      logger_log(LOG_LEVEL_WARN, kModule, "curl_slist_append(auth) failed - request without auth");
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  const std::string verb = method ? method : "GET";
  if (verb == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body : "");
  } else if (verb == "PUT" || verb == "DELETE") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
    if (verb == "PUT" && body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
  }
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    log_reply_refusal(path, received);
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s failed: curl_code=%d (%s)", short_path(path), static_cast<int>(rc),
               kx_redact_text(error[0] ? error : curl_easy_strerror(rc)).c_str());
    reply = clash_api_reply{};
    reply.refused = received.refusal;
    return -1;
  }
  reply.body = std::move(received.data);
  return 0;
}

int clash_api_request(const char *method, const char *path, const char *body, int timeout_s, clash_api_reply *out,
                      clash_cancel_fn cancel, void *cancel_arg, size_t reply_max) {
  if (out) *out = clash_api_reply{};
  std::string base, secret;
  if (!client_copy(&base, &secret)) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Clash API not initialized");
    return -1;
  }
  const int ms = saturating_ms(timeout_s > 0 ? timeout_s : kDefaultRequestS);
  return clash_api_http_request(base.c_str(), secret.c_str(), method, path, body, ms, ms, out, cancel, cancel_arg,
                                reply_max);
}

json_ptr clash_api_request_json(const char *method, const char *path, const char *body, int timeout_s,
                                clash_cancel_fn cancel, void *cancel_arg) {
  clash_api_reply reply;
  if (clash_api_request(method, path, body, timeout_s, &reply, cancel, cancel_arg) != 0 || !answered_2xx(path, reply))
    return nullptr;
  if (blank(reply.body)) return json_ptr(json_object_new_object());
  const json_parse_share share(reply.body, kModule, "Clash API response");
  if (!share) return nullptr;
  json_ptr parsed(json_tokener_parse(reply.body.c_str()));
  if (!parsed) logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse JSON response");
  return parsed;
}

std::string clash_api_test_url(const char *url) {
  if (url && *url) return url;
  char configured[kTestUrlMax + 1] = "";
  if (kx_uci_get("kestrelix", "engine", "testing_url", configured, sizeof configured) == 0 && configured[0])
    return configured;
  return CONFIG_DEFAULT_TESTING_URL;
}

json_ptr clash_api_get_proxies() { return clash_api_request_json("GET", "/proxies", nullptr, kDefaultRequestS); }

json_ptr clash_api_get_proxy_info(const char *name) {
  if (!name) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments");
    return nullptr;
  }
  return clash_api_request_json("GET", ("/proxies/" + url_escape_unreserved(name)).c_str(), nullptr, kDefaultRequestS);
}

int clash_api_select_proxy(const char *group, const char *member) {
  if (!group || !member) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments");
    return -1;
  }
  if (!request_object("PUT", "/proxies/" + url_escape_unreserved(group), switch_body(member).c_str())) return -1;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Selected proxy '%s' in group '%s'", member, group);
  return 0;
}

json_ptr clash_api_test_proxy_delay_json(const char *name, int timeout_ms, const char *url) {
  if (!name) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments");
    return nullptr;
  }
  const std::string path = "/proxies/" + url_escape_unreserved(name) +
                           "/delay?url=" + url_escape_unreserved(clash_api_test_url(url)) +
                           "&timeout=" + std::to_string(std::clamp(timeout_ms, 1, CLASH_API_DELAY_TIMEOUT_MAX_MS));
  return clash_api_request_json("GET", path.c_str(), nullptr, timeout_ms / 1000 + kDelayExtraS);
}

int clash_api_test_proxy_delay(const char *name, const char *url, int timeout_ms) {
  json_ptr answer = clash_api_test_proxy_delay_json(name, timeout_ms < 1 ? kProxyDelayDefaultMs : timeout_ms, url);
  // A delay that is no whole number is no measurement.
  json_object *delay = json_member(answer.get(), "delay");
  return json_object_is_type(delay, json_type_int) ? json_object_get_int(delay) : -1;
}

std::string clash_api_group_delay_path(const char *group, const char *url, int timeout_ms) {
  // The controller refuses a larger time-out outright; a larger budget is
  // the caller's wait, not the engine's per-member limit.
  const int timeout = std::clamp(timeout_ms, 1, CLASH_API_DELAY_TIMEOUT_MAX_MS);
  return "/group/" + url_escape_unreserved(group ? group : "") + "/delay?url=" + url_escape_unreserved(url ? url : "") +
         "&timeout=" + std::to_string(timeout);
}

json_ptr clash_api_test_group_delay(const char *group, int timeout_ms, const char *url, clash_cancel_fn cancel,
                                    void *cancel_arg) {
  if (!group) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments");
    return nullptr;
  }
  if (timeout_ms <= 0) timeout_ms = kGroupDelayDefaultMs;
  const std::string path = clash_api_group_delay_path(group, clash_api_test_url(url).c_str(), timeout_ms);
  return clash_api_request_json("GET", path.c_str(), nullptr, timeout_ms / 1000 + kDelayExtraS, cancel, cancel_arg);
}

int clash_api_get_version() { return request_object("GET", "/version", nullptr) ? 1 : 0; }

bool clash_api_probe_version(int timeout_ms) {
  clash_api_reply reply;
  return clash_api_request("GET", "/version", nullptr, seconds_for_ms(timeout_ms), &reply) == 0 &&
         is_2xx(reply.status);
}

int clash_api_close_connections() {
  clash_api_reply reply;
  const int rc = clash_api_request("DELETE", "/connections", nullptr, kCloseConnectionsS, &reply);
  if (rc != 0 || !is_2xx(reply.status)) {
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to close active connections (rc=%d, HTTP %ld)", rc, reply.status);
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Active sing-box connections closed");
  return 0;
}

// ---- statistics cache ---------------------------------------------------------

namespace {

// The members of the statistics the poll reads.
enum class stats_member { none, download_total, upload_total, memory, connections };

stats_member stats_member_of(std::string_view key) {
  if (key == "downloadTotal") return stats_member::download_total;
  if (key == "uploadTotal") return stats_member::upload_total;
  if (key == "memory") return stats_member::memory;
  if (key == "connections") return stats_member::connections;
  return stats_member::none;
}

// The elements of the array just opened, each skipped whole; -1 when the
// document breaks off.
int64_t count_elements(json_pull_reader &in) {
  int64_t count = 0;
  for (json_token t = in.next(); t != json_token::array_end; t = in.next()) {
    if (t == json_token::error) return -1;
    if ((t == json_token::object_begin || t == json_token::array_begin) && !in.skip()) return -1;
    ++count;
  }
  return count;
}

int64_t int64_of(std::string_view number) {
  int64_t value = 0;
  std::from_chars(number.data(), number.data() + number.size(), value);
  return value;
}

}  // namespace

int clash_stats_parse(std::string_view text, clash_stats_snapshot *out) {
  clash_stats_snapshot s;
  json_pull_reader in(text);
  if (in.next() != json_token::object_begin) return -1;
  for (json_token t = in.next(); t != json_token::object_end; t = in.next()) {
    if (t != json_token::key) return -1;
    const stats_member member = stats_member_of(in.text());
    t = in.next();
    if (t == json_token::error) return -1;
    if (member == stats_member::connections && t == json_token::array_begin) {
      const int64_t count = count_elements(in);
      if (count < 0) return -1;
      s.conn_count = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
      continue;
    }
    if ((t == json_token::object_begin || t == json_token::array_begin) && !in.skip()) return -1;
    if (t != json_token::number) continue;
    if (member == stats_member::download_total) s.download_total = int64_of(in.text());
    if (member == stats_member::upload_total) s.upload_total = int64_of(in.text());
    if (member == stats_member::memory) s.inuse = int64_of(in.text());
  }
  if (in.next() != json_token::end) return -1;
  if (out) *out = s;
  return 0;
}

int clash_api_poll_connections(clash_stats_snapshot *out) {
  static constexpr const char *kPath = "/connections";
  clash_api_reply reply;
  if (clash_api_request("GET", kPath, nullptr, kPollTimeoutS, &reply, nullptr, nullptr, CLASH_STATS_REPLY_MAX) != 0 ||
      !answered_2xx(kPath, reply))
    return -1;
  return clash_stats_parse(reply.body, out);
}

namespace {

struct cache_state {
  clash_stats_snapshot snapshot;
  bool primed = false;
  bool running = false;
  int64_t last_reader = 0;
  int backoff = 0;
  uloop_timeout timer;
};

cache_state &cache() {
  static cache_state c;
  return c;
}

bool poll_into_cache(cache_state &c) {
  clash_stats_snapshot fresh;
  if (clash_api_poll_connections(&fresh) != 0) return false;
  fresh.ready = true;
  fresh.last_poll_ok = env_wall_time();
  c.snapshot = fresh;
  c.primed = true;
  return true;
}

void cache_timer_cb(uloop_timeout *t) {
  cache_state &c = cache();
  const int64_t now = env_wall_time();
  if (c.last_reader && now - c.last_reader > kIdleShutdownS) {
    logger_log(LOG_LEVEL_INFO, kCacheModule, "Idle for %llds - stopping cache poll",
               static_cast<long long>(now - c.last_reader));
    c.running = false;
    return;
  }
  if (poll_into_cache(c)) {
    c.backoff = 0;
    uloop_timeout_set(t, kPollIntervalMs);
    return;
  }
  c.snapshot.ready = false;
  const int delay = kBackoffS[c.backoff];
  if (c.backoff <= kBackoffSteps - 2) ++c.backoff;
  logger_log(LOG_LEVEL_DEBUG, kCacheModule, "Poll failed, retry in %ds (backoff %d/%d)", delay, c.backoff,
             kBackoffSteps);
  uloop_timeout_set(t, delay * 1000);
}

}  // namespace

void clash_cache_touch() {
  cache_state &c = cache();
  c.last_reader = env_wall_time();
  if (c.running) return;
  c.running = true;
  c.backoff = 0;
  if (!c.primed) poll_into_cache(c);
  c.timer.cb = cache_timer_cb;
  uloop_timeout_set(&c.timer, kPollIntervalMs);
  logger_log(LOG_LEVEL_DEBUG, kCacheModule, "Cache poll started (interval %ds, idle shutdown %ds, primed=%d)",
             kPollIntervalMs / 1000, kIdleShutdownS, c.primed ? 1 : 0);
}

int clash_cache_get_snapshot(clash_stats_snapshot *out) {
  const cache_state &c = cache();
  if (!c.primed) return -1;
  if (out) *out = c.snapshot;
  return 0;
}

void clash_cache_shutdown() {
  cache_state &c = cache();
  if (c.running) {
    uloop_timeout_cancel(&c.timer);
    logger_log(LOG_LEVEL_DEBUG, kCacheModule, "Cache poll stopped");
  }
  c.running = false;
  c.primed = false;
  c.backoff = 0;
  c.last_reader = 0;
  c.snapshot = clash_stats_snapshot{};
}

// ---- one controller ---------------------------------------------------------

namespace {

// One request: true for a 2xx answer whose JSON body *out takes; without
// out, for one that carries nothing or an object (answered_object).
bool endpoint_call(const clash_api_endpoint &api, const char *method, const std::string &path, const char *body,
                   int timeout_s, json_ptr *out) {
  clash_api_reply reply;
  const int ms = saturating_ms(timeout_s);
  if (clash_api_http_request(api.base.c_str(), api.secret.c_str(), method, path.c_str(), body, ms, ms, &reply) != 0)
    return false;
  if (!is_2xx(reply.status)) return false;
  if (!out) return answered_object(path.c_str(), reply);
  const json_parse_share share(reply.body, kModule, "Clash API response");
  if (!share) return false;
  *out = json_ptr(json_tokener_parse(reply.body.c_str()));
  return *out != nullptr;
}

}  // namespace

bool clash_api_endpoint_version(const clash_api_endpoint &api) {
  return endpoint_call(api, "GET", "/version", nullptr, api.timeout_s, nullptr);
}

json_ptr clash_api_endpoint_proxy(const clash_api_endpoint &api, const char *name) {
  json_ptr body;
  if (!name || !*name ||
      !endpoint_call(api, "GET", "/proxies/" + url_escape_unreserved(name), nullptr, api.timeout_s, &body))
    return nullptr;
  return object_or_none(std::move(body));
}

bool clash_api_endpoint_select(const clash_api_endpoint &api, const char *group, const char *member) {
  if (!group || !*group || !member || !*member) return false;
  return endpoint_call(api, "PUT", "/proxies/" + url_escape_unreserved(group), switch_body(member).c_str(),
                       api.timeout_s, nullptr);
}

json_ptr clash_api_endpoint_group_delay(const clash_api_endpoint &api, const char *group, const char *url,
                                        int timeout_ms) {
  if (!group || !*group || !url || !*url || timeout_ms < 1) return nullptr;
  const std::string path = clash_api_group_delay_path(group, url, timeout_ms);
  json_ptr body;
  // The controller answers once every member was tested.
  const int wait_s = timeout_ms / 1000 + api.timeout_s;
  if (!endpoint_call(api, "GET", path, nullptr, wait_s, &body)) return nullptr;
  return object_or_none(std::move(body));
}

std::string clash_api_endpoint_selected(const clash_api_endpoint &api, const char *group) {
  if (!group || !*group || !clash_api_endpoint_version(api)) return "";
  auto now_of = [&api](const std::string &tag) -> std::string {
    // Only a string names a member.
    json_ptr info = clash_api_endpoint_proxy(api, tag.c_str());
    const char *now = json_get_string(info.get(), "now");
    return now ? now : "";
  };
  std::string member = now_of(group);
  if (member.empty()) member = group;
  if (member.find("__auto") != std::string::npos) {
    const std::string inner = now_of(member);
    if (!inner.empty()) member = inner;
  }
  return member;
}
