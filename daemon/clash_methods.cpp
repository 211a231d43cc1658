// The Clash API and FPTN proxy methods (see clash_methods.h).
#include "daemon/clash_methods.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <new>

#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "core/worker_thread.h"
#include "daemon/ubus_deferred.h"
#include "daemon/ubus_reply.h"
#include "health/clash_api.h"
#include "health/status_document.h"

namespace {

constexpr const char *kModule = "ubus_clash";
constexpr int kClashDefaultTimeoutMs = 3000;
constexpr int kFptnDefaultTimeoutMs = 1000;
constexpr int kFptnMinTimeoutMs = 100;
constexpr int kFptnMaxTimeoutMs = 12000;
constexpr int kFptnConnectMs = 500;
constexpr int kFptnPortFirst = 9091;
constexpr int kFptnPortLast = 9110;
constexpr size_t kSelectorNameMax = 255;
constexpr size_t kFptnSectionMax = 127;
constexpr size_t kFptnPathMax = 511;
constexpr size_t kFptnBodyMax = 1023;
constexpr size_t kFptnSecretMax = 255;
constexpr int kFptnDelayMax = 10000;
constexpr long kSelectDoneStatus = 204;

struct proxy_request : ubus_deferred_item {
  std::string path, method, body, selector, member, base, secret;
  bool has_body = false;
  int timeout_ms = 0;
  bool select = false;
  int result = -1;
  long http_status = 0;
  std::string response;
  std::string error;

  void run() override;
  void build_reply(blob_buf *b) override {
    if (result != 0) {
      blobmsg_add_bool(b, "ok", false);
      blobmsg_add_u32(b, "http_status", 0);
      const char *fallback =
          base.empty() ? "connect failed (clash_api unreachable)" : "connect failed (FPTN API unreachable)";
      blobmsg_add_string(b, "error", error.empty() ? fallback : error.c_str());
      return;
    }
    const bool ok = http_status >= 200 && http_status <= 299;
    blobmsg_add_bool(b, "ok", ok);
    blobmsg_add_u32(b, "http_status", static_cast<uint32_t>(http_status));
    blobmsg_add_string(b, "body", response.c_str());
    if (!ok) blobmsg_add_string(b, "error", ("http " + std::to_string(http_status)).c_str());
  }
};

ubus_completion_queue &proxy_queue() {
  static ubus_completion_queue &q = *new ubus_completion_queue(
      kModule, "", {CLASH_PROXY_WORKERS_MAX, 0, CLASH_PROXY_WORKERS_MAX, WORKER_STACK_1M});
  return q;
}

// The error a failed forwarded request replies with; "" for the fallback.
const char *transfer_error(const clash_api_reply &reply) {
  switch (reply.refused) {
    case http_body_refusal::too_large: return "reply too large";
    case http_body_refusal::no_memory: return "out of memory for the reply";
    default: return "";
  }
}

void run_select(proxy_request *item) {
  if (clash_api_select_proxy(item->selector.c_str(), item->member.c_str()) != 0) {
    item->error = "failed to switch outbound";
    return;
  }
  if (runtime_state_store_selector_preference(item->selector.c_str(), item->member.c_str()) != 0) {
    item->error = "outbound switched but preference was not saved";
    return;
  }
  item->result = 0;
  item->http_status = kSelectDoneStatus;
}

void proxy_request::run() {
  const char *request_body = has_body ? body.c_str() : nullptr;
  clash_api_reply reply;
  if (select) {
    run_select(this);
    return;
  }
  if (!base.empty())
    result = clash_api_http_request(base.c_str(), secret.c_str(), method.c_str(), path.c_str(), request_body,
                                    kFptnConnectMs, timeout_ms, &reply, nullptr, nullptr, CLASH_PROXY_REPLY_MAX);
  else
    result = clash_api_request(method.c_str(), path.c_str(), request_body, clash_proxy_timeout_s(timeout_ms), &reply,
                               nullptr, nullptr, CLASH_PROXY_REPLY_MAX);
  http_status = reply.status;
  response = std::move(reply.body);
  error = transfer_error(reply);
}

int submit(ubus_context *ctx, ubus_request_data *req, std::unique_ptr<proxy_request> item) {
  return proxy_queue().submit(ctx, req, std::move(item));
}

struct proxy_args {
  const char *section = nullptr, *role = nullptr, *path = nullptr, *method = nullptr, *body = nullptr;
  const char *selector = nullptr, *member = nullptr;
  bool has_timeout = false;
  int timeout_ms = 0;
};

proxy_args parse_args(const blob_attr *msg) {
  static const blobmsg_policy policy[] = {
      {"section", BLOBMSG_TYPE_STRING}, {"role", BLOBMSG_TYPE_STRING},     {"path", BLOBMSG_TYPE_STRING},
      {"method", BLOBMSG_TYPE_STRING},  {"body", BLOBMSG_TYPE_STRING},     {"selector", BLOBMSG_TYPE_STRING},
      {"member", BLOBMSG_TYPE_STRING},  {"timeout_ms", BLOBMSG_TYPE_INT32}};
  constexpr int n = static_cast<int>(sizeof policy / sizeof policy[0]);
  const blob_attr *tb[n] = {};
  proxy_args a;
  if (!msg) return a;
  blobmsg_parse(policy, n, tb, blob_data(msg), blob_len(msg));
  const char **strings[] = {&a.section, &a.role, &a.path, &a.method, &a.body, &a.selector, &a.member};
  for (int i = 0; i < n - 1; ++i)
    if (tb[i]) *strings[i] = blobmsg_get_string(tb[i]);
  if (tb[n - 1]) {
    a.has_timeout = true;
    a.timeout_ms = static_cast<int32_t>(blobmsg_get_u32(tb[n - 1]));
  }
  return a;
}

bool digits_only(const std::string &text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The section's applied status API port of the role, 0 when not applied.
int fptn_applied_port(const char *section, const char *role) {
  json_ptr status = status_read_with_failover_state();
  json_object *entry = nullptr, *enabled = nullptr, *port = nullptr;
  if (!status || !json_object_object_get_ex(status.get(), section, &entry) ||
      !json_object_is_type(entry, json_type_object))
    return 0;
  if (!json_object_object_get_ex(entry, "applied_enabled", &enabled) || !json_object_get_boolean(enabled)) return 0;
  const char *key = strcmp(role, "main") == 0 ? "applied_fptn_api_port" : "applied_failover_fptn_api_port";
  if (!json_object_object_get_ex(entry, key, &port) || !json_object_is_type(port, json_type_int)) return 0;
  const int64_t value = json_object_get_int64(port);
  return value >= kFptnPortFirst && value <= kFptnPortLast ? static_cast<int>(value) : 0;
}

std::unique_ptr<proxy_request> new_request() { return std::unique_ptr<proxy_request>(new (std::nothrow) proxy_request); }

}  // namespace

int clash_proxy_timeout_s(int timeout_ms) {
  if (timeout_ms <= 0) return 10;
  if (timeout_ms > CLASH_PROXY_TIMEOUT_MAX_S * 1000) return CLASH_PROXY_TIMEOUT_MAX_S;
  return (timeout_ms + 999) / 1000;
}

bool fptn_request_allowed(const std::string &method, const std::string &path, const std::string &body) {
  if (method == "GET" && path == "/status") return true;
  if (method == "PUT") return path == "/proxies/FPTN" && !body.empty() && body.size() <= kFptnBodyMax;
  if (method != "GET") return false;
  static const std::string prefix = "/proxies/", marker = "/delay?timeout=";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t at = path.find(marker, prefix.size());
  if (at == std::string::npos) return false;
  const std::string name = path.substr(prefix.size(), at - prefix.size());
  const std::string number = path.substr(at + marker.size());
  if (name.empty() || name.find('/') != std::string::npos || !digits_only(number)) return false;
  const size_t first = number.find_first_not_of('0');
  if (first == std::string::npos || number.size() - first > 5) return false;
  int value = 0;
  std::from_chars(number.data() + first, number.data() + number.size(), value);
  return value >= 1 && value <= kFptnDelayMax;
}

int ubus_handle_clash_proxy(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                            const blob_attr *msg) {
  const proxy_args a = parse_args(msg);
  if (!a.path || a.path[0] != '/') return ubus_reply_error(ctx, req, "invalid path");
  std::unique_ptr<proxy_request> item = new_request();
  if (!item) return KX_UBUS_UNKNOWN_ERROR;
  item->path = a.path;
  item->method = a.method ? a.method : "GET";
  item->has_body = a.body != nullptr;
  item->body = a.body ? a.body : "";
  item->timeout_ms = a.has_timeout ? a.timeout_ms : kClashDefaultTimeoutMs;
  return submit(ctx, req, std::move(item));
}

int ubus_handle_clash_select(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                             const blob_attr *msg) {
  const proxy_args a = parse_args(msg);
  auto valid = [](const char *s) { return s && *s && strlen(s) <= kSelectorNameMax; };
  if (!valid(a.selector) || !valid(a.member)) return ubus_reply_error(ctx, req, "invalid selector choice");
  std::unique_ptr<proxy_request> item = new_request();
  if (!item) return KX_UBUS_UNKNOWN_ERROR;
  item->selector = a.selector;
  item->member = a.member;
  item->select = true;
  return submit(ctx, req, std::move(item));
}

int ubus_handle_fptn_proxy(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                           const blob_attr *msg) {
  const proxy_args a = parse_args(msg);
  const int timeout_ms = a.has_timeout ? a.timeout_ms : kFptnDefaultTimeoutMs;
  const std::string method = a.method ? a.method : "GET";
  const bool shape_ok = a.section && *a.section && strlen(a.section) <= kFptnSectionMax && a.role &&
                        (strcmp(a.role, "main") == 0 || strcmp(a.role, "failover") == 0) && a.path &&
                        strlen(a.path) <= kFptnPathMax && timeout_ms >= kFptnMinTimeoutMs &&
                        timeout_ms <= kFptnMaxTimeoutMs;
  if (!shape_ok || !fptn_request_allowed(method, a.path, a.body ? a.body : ""))
    return ubus_reply_error(ctx, req, "invalid FPTN request");
  const int port = fptn_applied_port(a.section, a.role);
  if (!port) return ubus_reply_error(ctx, req, "FPTN runtime is not applied");
  char secret[kFptnSecretMax + 1] = "";
  if (kx_uci_get("kestrelix", "engine", "fptn_status_secret", secret, sizeof secret) != 0 || !secret[0] ||
      !clash_api_secret_acceptable(secret))
    return ubus_reply_error(ctx, req, "FPTN status secret is unavailable");
  std::unique_ptr<proxy_request> item = new_request();
  if (!item) return KX_UBUS_UNKNOWN_ERROR;
  item->path = a.path;
  item->method = method;
  item->has_body = a.body != nullptr;
  item->body = a.body ? a.body : "";
  item->base = "http://127.0.0.1:" + std::to_string(port);
  item->secret = secret;
  item->timeout_ms = timeout_ms;
  return submit(ctx, req, std::move(item));
}

int ubus_handle_clash_traffic(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                              const blob_attr *) {
  clash_cache_touch();
  clash_stats_snapshot s;
  if (clash_cache_get_snapshot(&s) != 0) return ubus_reply_error(ctx, req, "warming up");
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_bool(&b, "ok", true);
  blobmsg_add_u64(&b, "download_total", static_cast<uint64_t>(s.download_total));
  blobmsg_add_u64(&b, "upload_total", static_cast<uint64_t>(s.upload_total));
  blobmsg_add_u32(&b, "conn_count", static_cast<uint32_t>(s.conn_count));
  blobmsg_add_u64(&b, "last_poll_ok", static_cast<uint64_t>(s.last_poll_ok));
  return ubus_reply_buf(ctx, req, b);
}

int ubus_handle_clash_memory(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                             const blob_attr *) {
  clash_cache_touch();
  clash_stats_snapshot s;
  if (clash_cache_get_snapshot(&s) != 0) return ubus_reply_error(ctx, req, "warming up");
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_bool(&b, "ok", true);
  blobmsg_add_u64(&b, "inuse", static_cast<uint64_t>(s.inuse));
  blobmsg_add_u64(&b, "oslimit", static_cast<uint64_t>(s.oslimit));
  blobmsg_add_u64(&b, "last_poll_ok", static_cast<uint64_t>(s.last_poll_ok));
  return ubus_reply_buf(ctx, req, b);
}

int ubus_handle_clash_ready(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                            const blob_attr *) {
  clash_cache_touch();
  clash_stats_snapshot s;
  const bool primed = clash_cache_get_snapshot(&s) == 0;
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_bool(&b, "ready", primed && s.ready);
  blobmsg_add_u64(&b, "last_poll_ok", static_cast<uint64_t>(primed ? s.last_poll_ok : 0));
  return ubus_reply_buf(ctx, req, b);
}

void ubus_proxy_requests_close() { proxy_queue().close(); }
