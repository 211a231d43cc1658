// Calls of the bus in bulk (see bus_calls.h).
#include "bus_calls.h"

#include <poll.h>

#include <chrono>

#include "platform/blobmsg_json.h"

bus_calls::bus_calls(const std::string &socket) {
  ctx_ = ubus_connect(socket.c_str());
  if (ctx_ && ubus_lookup_id(ctx_, "kestrelix", &object_) != 0) object_ = 0;
}

bus_calls::~bus_calls() {
  if (!ctx_) return;
  for (call &c : calls_) ubus_abort_request(ctx_, &c.req);
  calls_.clear();
  ubus_free(ctx_);
}

size_t bus_calls::send(const std::string &method, const std::string &args) {
  call &c = calls_.emplace_back();
  blob_buf b;
  blobmsg_buf_init(&b);
  if (!args.empty()) blobmsg_add_json_from_string(&b, args.c_str());
  c.req.data_cb = [&c](ubus_request *, int, const blob_attr *msg) {
    c.has_data = blobmsg_format_json_body(&c.data, blob_data(msg), blob_len(msg), true, false);
  };
  c.req.complete_cb = [&c](ubus_request *, int ret) { c.status = ret; };
  const int rc = ok() ? ubus_invoke_async(ctx_, object_, method.c_str(), b.head(), &c.req) : UBUS_STATUS_NOT_FOUND;
  if (rc != 0) c.status = rc;
  return calls_.size() - 1;
}

void bus_calls::send_paced(const std::string &method, const std::string &args, size_t count, int gap_ms) {
  auto next = std::chrono::steady_clock::now();
  for (size_t i = 0; i < count; ++i) {
    send(method, args);
    next += std::chrono::milliseconds(gap_ms);
    for (auto now = std::chrono::steady_clock::now(); now < next; now = std::chrono::steady_clock::now())
      take(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()));
  }
}

void bus_calls::take(int wait_ms) {
  if (!ctx_ || ctx_->sock.fd < 0) return;
  pollfd p{ctx_->sock.fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) > 0) ubus_handle_event(ctx_);
}

size_t bus_calls::completed() const {
  size_t n = 0;
  for (const call &c : calls_) n += c.status >= 0;
  return n;
}

bool bus_calls::wait(size_t i, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (calls_[i].status < 0 && std::chrono::steady_clock::now() < end) take(50);
  return calls_[i].status >= 0;
}

bool bus_calls::wait_completed(size_t n, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (completed() < n && std::chrono::steady_clock::now() < end) take(50);
  return completed() >= n;
}

std::string bus_calls::reply(size_t i) const {
  const call &c = calls_[i];
  if (c.status < 0) return "pending";
  if (c.has_data) return c.data;
  return "status " + std::to_string(c.status);
}
