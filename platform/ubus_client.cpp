// The bus client: connection and HELLO, request/reply matching by (seq,
// peer), object publication, invocation dispatch, replies, deferred replies,
// synchronous and asynchronous calls, connection loss and reconnect.
#include "platform/ubus_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// How long a fresh connection may take to greet us.
constexpr int kHelloTimeoutMs = 5000;
// Messages handled per loop wake-up before other handlers get their turn.
constexpr int kReadBurst = 64;
constexpr int kReconnectIntervalMs = 1000;

void process_msg(ubus_context *ctx, ubus_msg &m);

void default_connection_lost(ubus_context *ctx) {
  if (ctx->sock.registered) uloop_end();
}

void unlink_request(ubus_context *ctx, ubus_request *req) {
  auto it = std::find(ctx->requests.begin(), ctx->requests.end(), req);
  if (it != ctx->requests.end()) ctx->requests.erase(it);
  req->pending = false;
}

void finish_request(ubus_context *ctx, ubus_request *req, int status) {
  unlink_request(ctx, req);
  req->done = true;
  req->status_code = status;
  if (req->complete_cb) {
    // The callback may free the request: touch nothing of it afterwards.
    ubus_complete_handler_t cb = req->complete_cb;
    cb(req, status);
  }
}

void close_socket(ubus_context *ctx) {
  if (ctx->sock.registered) uloop_fd_delete(&ctx->sock);
  if (ctx->sock.fd >= 0) close(ctx->sock.fd);
  ctx->sock.fd = -1;
  ctx->reader.reset();
  ctx->pending_invokes.clear();
  if (ctx->pending_timer.pending) uloop_timeout_cancel(&ctx->pending_timer);
}

// The connection is gone: complete everything that waits on it and tell the
// owner once.
void connection_failed(ubus_context *ctx) {
  if (ctx->sock.fd < 0) return;
  close_socket(ctx);
  ctx->sock.eof = true;
  // One at a time from the list: a complete callback may free or abort other
  // requests, which takes them off the list, and new ones cannot be sent.
  while (!ctx->requests.empty()) finish_request(ctx, ctx->requests.front(), UBUS_STATUS_CONNECTION_FAILED);
  if (ctx->connection_lost) ctx->connection_lost(ctx);
}

int send_msg(ubus_context *ctx, uint8_t type, uint16_t seq, uint32_t peer, const blob_buf &b, int fd) {
  if (ctx->sock.fd < 0) return UBUS_STATUS_CONNECTION_FAILED;
  ubus_msg m;
  ubus_msghdr hdr;
  hdr.type = type;
  hdr.seq = seq;
  hdr.peer = peer;
  // Nothing larger than the broker accepts is sent at all.
  if (!ubus_msg_build(&m, hdr, b)) return UBUS_STATUS_INVALID_ARGUMENT;
  if (ubus_send_all(ctx->sock.fd, m, fd, ctx->write_timeout_ms) != 0) {
    connection_failed(ctx);
    return UBUS_STATUS_CONNECTION_FAILED;
  }
  return UBUS_STATUS_OK;
}

// Sends a request and leaves it pending.
int start_request(ubus_context *ctx, ubus_request *req, uint8_t type, uint32_t peer, const blob_buf &b, int fd) {
  if (req->pending && req->ctx) unlink_request(req->ctx, req);
  req->ctx = ctx;
  req->done = false;
  req->status_code = UBUS_STATUS_NO_DATA;
  req->peer = peer;
  req->seq = ++ctx->request_seq;
  int rc = send_msg(ctx, type, req->seq, peer, b, fd);
  if (rc != UBUS_STATUS_OK) return rc;
  req->pending = true;
  ctx->requests.push_back(req);
  return UBUS_STATUS_OK;
}

void arm_pending(ubus_context *ctx) {
  if (ctx->stack_depth == 0 && !ctx->pending_invokes.empty() && ctx->sock.registered)
    uloop_timeout_set(&ctx->pending_timer, 0);
}

int wait_request(ubus_context *ctx, ubus_request *req, int timeout_ms) {
  int64_t deadline = timeout_ms > 0 ? ubus_deadline_ns(timeout_ms) : -1;
  ctx->stack_depth++;
  while (!req->done) {
    if (ctx->sock.fd < 0) break;
    ubus_msg m;
    ubus_read_result r = ctx->reader.read(ctx->sock.fd, &m);
    if (r == UBUS_READ_MESSAGE) {
      process_msg(ctx, m);
      continue;
    }
    if (r != UBUS_READ_AGAIN) {
      connection_failed(ctx);
      break;
    }
    int wait = -1;
    if (deadline >= 0) {
      wait = ubus_wait_left_ms(deadline);
      if (wait == 0) break;
    }
    pollfd p{ctx->sock.fd, POLLIN, 0};
    int rc = poll(&p, 1, wait);
    if (rc < 0 && errno != EINTR) {
      connection_failed(ctx);
      break;
    }
  }
  ctx->stack_depth--;
  int status;
  if (req->done) {
    status = req->status_code;
  } else if (ctx->sock.fd < 0 && !req->pending) {
    status = UBUS_STATUS_CONNECTION_FAILED;
  } else {
    // Time-out: forget it, so that a late reply matches nothing.
    if (req->pending) unlink_request(ctx, req);
    status = UBUS_STATUS_TIMEOUT;
  }
  arm_pending(ctx);
  return status;
}

void handle_reply(ubus_context *ctx, ubus_msg &m, const ubus_msg_attrs &a) {
  ubus_request *req = nullptr;
  for (ubus_request *r : ctx->requests) {
    if (r->seq == m.hdr.seq && r->peer == m.hdr.peer) {
      req = r;
      break;
    }
  }
  if (!req) return; // late or stray: nothing waits for it
  if (m.hdr.type == UBUS_MSG_DATA) {
    if (req->raw_data_cb) req->raw_data_cb(req, m, a);
    const blob_attr *data = a[UBUS_ATTR_DATA];
    // A malformed body never reaches a callback.
    if (req->data_cb && data && blobmsg_check_body(blob_data(data), blob_len(data), true))
      req->data_cb(req, UBUS_MSG_DATA, data);
    return;
  }
  int status = a.has(UBUS_ATTR_STATUS) ? static_cast<int32_t>(a.u32(UBUS_ATTR_STATUS)) : UBUS_STATUS_INVALID_ARGUMENT;
  int fd = m.take_fd();
  unlink_request(ctx, req);
  if (fd >= 0) {
    if (req->fd_cb)
      req->fd_cb(req, fd);
    else
      close(fd);
  }
  req->done = true;
  req->status_code = status;
  if (req->complete_cb) {
    ubus_complete_handler_t cb = req->complete_cb;
    cb(req, status);
  }
}

int send_status(ubus_context *ctx, const ubus_request_data *req, int status, int fd) {
  blob_buf b;
  blob_put_u32(&b, UBUS_ATTR_STATUS, static_cast<uint32_t>(status));
  blob_put_u32(&b, UBUS_ATTR_OBJID, req->object);
  return send_msg(ctx, UBUS_MSG_STATUS, req->seq, req->peer, b, fd);
}

void handle_invoke(ubus_context *ctx, ubus_msg &m) {
  ubus_msg_attrs a = ubus_msg_parse(m);
  ubus_request_data req;
  req.object = a.u32(UBUS_ATTR_OBJID);
  req.peer = m.hdr.peer;
  req.seq = m.hdr.seq;
  req.no_reply = a.has(UBUS_ATTR_NO_REPLY) && blob_get_u8(a[UBUS_ATTR_NO_REPLY]) != 0;
  req.req_fd = m.take_fd();

  int status = UBUS_STATUS_OK;
  ubus_object *obj = nullptr;
  const ubus_method *method = nullptr;
  const blob_attr *data = a[UBUS_ATTR_DATA];
  const char *name = a.str(UBUS_ATTR_METHOD);
  auto it = ctx->object_ids.find(req.object);
  if (!a.has(UBUS_ATTR_OBJID) || it == ctx->object_ids.end()) {
    status = UBUS_STATUS_NOT_FOUND;
  } else if (!name || !data) {
    status = UBUS_STATUS_INVALID_ARGUMENT;
  } else {
    obj = it->second;
    for (int i = 0; i < obj->n_methods && obj->methods; i++) {
      if (obj->methods[i].name && strcmp(obj->methods[i].name, name) == 0) {
        method = &obj->methods[i];
        break;
      }
    }
    if (!method || !method->handler)
      status = UBUS_STATUS_METHOD_NOT_FOUND;
    else if (!blobmsg_check_body(blob_data(data), blob_len(data), true))
      status = UBUS_STATUS_INVALID_ARGUMENT;
  }
  if (status == UBUS_STATUS_OK) status = method->handler(ctx, obj, &req, name, data);
  if (req.req_fd >= 0) close(req.req_fd);
  req.req_fd = -1;
  if (req.deferred || req.no_reply) {
    // A deferred answer carries the descriptor set on its own copy.
    if (req.fd >= 0) close(req.fd);
    return;
  }
  send_status(ctx, &req, status, req.fd);
  if (req.fd >= 0) close(req.fd);
}

void process_pending(ubus_context *ctx) {
  while (ctx->stack_depth == 0 && ctx->sock.fd >= 0 && !ctx->pending_invokes.empty()) {
    ubus_msg m = std::move(ctx->pending_invokes.front());
    ctx->pending_invokes.pop_front();
    handle_invoke(ctx, m);
  }
}

void process_msg(ubus_context *ctx, ubus_msg &m) {
  switch (m.hdr.type) {
    case UBUS_MSG_STATUS:
    case UBUS_MSG_DATA: {
      ubus_msg_attrs a = ubus_msg_parse(m);
      handle_reply(ctx, m, a);
      break;
    }
    case UBUS_MSG_INVOKE:
      if (ctx->stack_depth > 0 || !ctx->pending_invokes.empty())
        ctx->pending_invokes.push_back(std::move(m));
      else
        handle_invoke(ctx, m);
      break;
    default:
      break; // HELLO repeats, NOTIFY, UNSUBSCRIBE, MONITOR: nothing here uses them
  }
}

void sock_cb(uloop_fd *u, unsigned int) {
  ubus_context *ctx = static_cast<ubus_sock_fd *>(u)->ctx;
  ubus_handle_event(ctx);
}

void pending_cb(uloop_timeout *t) { process_pending(static_cast<ubus_pending_timer *>(t)->ctx); }

// Connects and reads HELLO; the socket is non-blocking and close-on-exec
// afterwards. Returns the socket or -1.
int open_connection(const char *path, uint32_t *local_id) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = strlen(path);
  if (len == 0 || len >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path, len + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  ubus_frame_reader reader;
  ubus_msg hello;
  const int64_t deadline = ubus_deadline_ns(kHelloTimeoutMs);
  for (;;) {
    ubus_read_result r = reader.read(fd, &hello);
    if (r == UBUS_READ_MESSAGE) break;
    const int left = ubus_wait_left_ms(deadline);
    if (r != UBUS_READ_AGAIN || left == 0) {
      close(fd);
      return -1;
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, left);
  }
  if (hello.hdr.version != 0 || hello.hdr.type != UBUS_MSG_HELLO || hello.hdr.peer == 0) {
    close(fd);
    return -1;
  }
  *local_id = hello.hdr.peer;
  return fd;
}

} // namespace

ubus_object::~ubus_object() {
  if (!ctx) return;
  auto &list = ctx->objects;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  for (auto it = ctx->object_ids.begin(); it != ctx->object_ids.end();) {
    if (it->second == this)
      it = ctx->object_ids.erase(it);
    else
      ++it;
  }
}

ubus_request::~ubus_request() {
  if (pending && ctx) unlink_request(ctx, this);
}

ubus_context::ubus_context() {
  sock.ctx = this;
  sock.cb = sock_cb;
  pending_timer.ctx = this;
  pending_timer.cb = pending_cb;
  connection_lost = default_connection_lost;
}

ubus_context::~ubus_context() {
  close_socket(this);
  for (ubus_request *req : requests) req->pending = false;
  requests.clear();
  for (ubus_object *obj : objects) obj->ctx = nullptr;
  objects.clear();
  object_ids.clear();
}

void ubus_context_deleter::operator()(ubus_context *ctx) const { ubus_free(ctx); }

int ubus_connect_ctx(ubus_context *ctx, const char *path) {
  if (!path) path = UBUS_DEFAULT_SOCKET;
  ctx->socket_path = path;
  uint32_t id = 0;
  int fd = open_connection(path, &id);
  if (fd < 0) return UBUS_STATUS_CONNECTION_FAILED;
  close_socket(ctx);
  ctx->sock.fd = fd;
  ctx->sock.eof = false;
  ctx->sock.error = false;
  ctx->local_id = id;
  return UBUS_STATUS_OK;
}

ubus_context *ubus_connect(const char *path) {
  auto *ctx = new ubus_context;
  if (ubus_connect_ctx(ctx, path) != UBUS_STATUS_OK) {
    delete ctx;
    return nullptr;
  }
  return ctx;
}

int ubus_reconnect(ubus_context *ctx, const char *path) {
  if (!ctx) return UBUS_STATUS_INVALID_ARGUMENT;
  if (!path) path = ctx->socket_path.empty() ? UBUS_DEFAULT_SOCKET : ctx->socket_path.c_str();
  std::string where = path; // path may point into ctx->socket_path
  bool was_registered = ctx->sock.registered;
  // Whatever still waited on the old connection cannot be answered now.
  if (ctx->sock.fd >= 0) {
    auto lost = std::move(ctx->connection_lost);
    ctx->connection_lost = nullptr;
    connection_failed(ctx);
    ctx->connection_lost = std::move(lost);
  }
  int rc = ubus_connect_ctx(ctx, where.c_str());
  if (rc != UBUS_STATUS_OK) return rc;
  if (was_registered) ubus_add_uloop(ctx);
  // Ids never survive a reconnect: publish every object again, full
  // signatures included. One that fails stays on the list with id 0, so a
  // later ubus_add_object or reconnect tries it again.
  std::vector<ubus_object *> objs = ctx->objects;
  ctx->object_ids.clear();
  for (ubus_object *obj : objs) {
    if (obj->type) obj->type->id = 0;
    obj->id = 0;
  }
  for (ubus_object *obj : objs) ubus_add_object(ctx, obj);
  return UBUS_STATUS_OK;
}

void ubus_free(ubus_context *ctx) { delete ctx; }

void ubus_add_uloop(ubus_context *ctx) {
  if (ctx->sock.fd < 0) return;
  uloop_fd_add(&ctx->sock, ULOOP_READ | ULOOP_BLOCKING);
}

void ubus_handle_event(ubus_context *ctx) {
  if (ctx->sock.fd < 0) return;
  process_pending(ctx);
  for (int i = 0; i < kReadBurst && ctx->sock.fd >= 0; i++) {
    ubus_msg m;
    ubus_read_result r = ctx->reader.read(ctx->sock.fd, &m);
    if (r == UBUS_READ_MESSAGE) {
      process_msg(ctx, m);
      continue;
    }
    if (r != UBUS_READ_AGAIN) {
      connection_failed(ctx);
      return;
    }
    break;
  }
  // The loop takes a failed fd off before calling us.
  if (ctx->sock.fd >= 0 && ctx->sock.error) {
    connection_failed(ctx);
    return;
  }
  // Calls queued behind earlier held-back ones keep their order.
  process_pending(ctx);
}

namespace {

void put_signature(blob_buf *b, const ubus_object_type *type) {
  size_t sig = blob_nest_start(b, UBUS_ATTR_SIGNATURE);
  for (int i = 0; i < type->n_methods && type->methods; i++) {
    const ubus_method &m = type->methods[i];
    size_t t = blobmsg_open_table(b, m.name ? m.name : "");
    for (int j = 0; j < m.n_policy && m.policy; j++) {
      if (j < 32 && (m.mask & (1u << j))) continue;
      blobmsg_add_u32(b, m.policy[j].name, static_cast<uint32_t>(m.policy[j].type));
    }
    blobmsg_close_table(b, t);
  }
  blob_nest_end(b, sig);
}

} // namespace

int ubus_add_object(ubus_context *ctx, ubus_object *obj) {
  if (!ctx || !obj) return UBUS_STATUS_INVALID_ARGUMENT;
  if (obj->ctx == ctx && obj->id) return UBUS_STATUS_OK;
  blob_buf b;
  if (obj->name) blob_put_string(&b, UBUS_ATTR_OBJPATH, obj->name);
  if (obj->type) {
    if (obj->type->id)
      blob_put_u32(&b, UBUS_ATTR_OBJTYPE, obj->type->id);
    else
      put_signature(&b, obj->type);
  }
  uint32_t id = 0, type_id = 0;
  ubus_request req;
  req.raw_data_cb = [&](ubus_request *, const ubus_msg &, const ubus_msg_attrs &a) {
    if (a.has(UBUS_ATTR_OBJID)) id = a.u32(UBUS_ATTR_OBJID);
    if (a.has(UBUS_ATTR_OBJTYPE)) type_id = a.u32(UBUS_ATTR_OBJTYPE);
  };
  int rc = start_request(ctx, &req, UBUS_MSG_ADD_OBJECT, 0, b, -1);
  if (rc != UBUS_STATUS_OK) return rc;
  rc = wait_request(ctx, &req, ctx->broker_timeout_ms);
  if (rc != UBUS_STATUS_OK) return rc;
  if (!id) return UBUS_STATUS_NO_DATA;
  obj->id = id;
  if (obj->type && type_id) obj->type->id = type_id;
  if (obj->ctx && obj->ctx != ctx) {
    // Moving between contexts: forget it on the old one.
    ubus_context *old = obj->ctx;
    old->objects.erase(std::remove(old->objects.begin(), old->objects.end(), obj), old->objects.end());
  }
  obj->ctx = ctx;
  if (std::find(ctx->objects.begin(), ctx->objects.end(), obj) == ctx->objects.end()) ctx->objects.push_back(obj);
  ctx->object_ids[id] = obj;
  return UBUS_STATUS_OK;
}

int ubus_remove_object(ubus_context *ctx, ubus_object *obj) {
  if (!ctx || !obj || obj->ctx != ctx || !obj->id) return UBUS_STATUS_INVALID_ARGUMENT;
  blob_buf b;
  blob_put_u32(&b, UBUS_ATTR_OBJID, obj->id);
  bool type_freed = false;
  ubus_request req;
  req.raw_data_cb = [&](ubus_request *, const ubus_msg &, const ubus_msg_attrs &a) {
    if (a.has(UBUS_ATTR_OBJTYPE)) type_freed = true;
  };
  int rc = start_request(ctx, &req, UBUS_MSG_REMOVE_OBJECT, 0, b, -1);
  if (rc == UBUS_STATUS_OK) rc = wait_request(ctx, &req, ctx->broker_timeout_ms);
  if (rc != UBUS_STATUS_OK) return rc;
  ctx->object_ids.erase(obj->id);
  ctx->objects.erase(std::remove(ctx->objects.begin(), ctx->objects.end(), obj), ctx->objects.end());
  obj->id = 0;
  obj->ctx = nullptr;
  if (type_freed && obj->type) obj->type->id = 0;
  return UBUS_STATUS_OK;
}

int ubus_lookup(ubus_context *ctx, const char *path, const ubus_lookup_handler_t &cb) {
  if (!ctx) return UBUS_STATUS_INVALID_ARGUMENT;
  blob_buf b;
  if (path) blob_put_string(&b, UBUS_ATTR_OBJPATH, path);
  ubus_request req;
  req.raw_data_cb = [&](ubus_request *, const ubus_msg &, const ubus_msg_attrs &a) {
    if (!a.has(UBUS_ATTR_OBJID) || !a.has(UBUS_ATTR_OBJPATH)) return;
    ubus_object_data d;
    d.id = a.u32(UBUS_ATTR_OBJID);
    d.type_id = a.u32(UBUS_ATTR_OBJTYPE);
    d.path = a.str(UBUS_ATTR_OBJPATH);
    d.signature = a[UBUS_ATTR_SIGNATURE];
    if (cb) cb(ctx, &d);
  };
  int rc = start_request(ctx, &req, UBUS_MSG_LOOKUP, 0, b, -1);
  if (rc != UBUS_STATUS_OK) return rc;
  return wait_request(ctx, &req, ctx->broker_timeout_ms);
}

int ubus_lookup_id(ubus_context *ctx, const char *path, uint32_t *id) {
  if (!ctx || !path || !id) return UBUS_STATUS_INVALID_ARGUMENT;
  bool found = false;
  int rc = ubus_lookup(ctx, path, [&](ubus_context *, const ubus_object_data *d) {
    if (found) return;
    *id = d->id;
    found = true;
  });
  if (rc != UBUS_STATUS_OK) return rc;
  return found ? UBUS_STATUS_OK : UBUS_STATUS_NOT_FOUND;
}

int ubus_invoke_async_fd(ubus_context *ctx, uint32_t obj, const char *method, const blob_attr *msg,
                         ubus_request *req, int fd) {
  if (!ctx || !req || !method) return UBUS_STATUS_INVALID_ARGUMENT;
  blob_buf b;
  blob_put_u32(&b, UBUS_ATTR_OBJID, obj);
  blob_put_string(&b, UBUS_ATTR_METHOD, method);
  // DATA always goes out, empty when there are no arguments.
  blob_put(&b, UBUS_ATTR_DATA, msg ? blob_data(msg) : nullptr, msg ? blob_len(msg) : 0);
  return start_request(ctx, req, UBUS_MSG_INVOKE, obj, b, fd);
}

int ubus_invoke_async(ubus_context *ctx, uint32_t obj, const char *method, const blob_attr *msg,
                      ubus_request *req) {
  return ubus_invoke_async_fd(ctx, obj, method, msg, req, -1);
}

void ubus_complete_request_async(ubus_context *ctx, ubus_request *req) {
  // Requests are pending from the moment they are sent; nothing else to do.
  (void)ctx;
  (void)req;
}

int ubus_complete_request(ubus_context *ctx, ubus_request *req, int timeout_ms) {
  if (!ctx || !req) return UBUS_STATUS_INVALID_ARGUMENT;
  if (req->done) return req->status_code;
  if (!req->pending) return UBUS_STATUS_CONNECTION_FAILED;
  return wait_request(ctx, req, timeout_ms);
}

void ubus_abort_request(ubus_context *ctx, ubus_request *req) {
  if (!req || !req->pending) return;
  unlink_request(ctx ? ctx : req->ctx, req);
}

int ubus_invoke_fd(ubus_context *ctx, uint32_t obj, const char *method, const blob_attr *msg,
                   const ubus_data_handler_t &data_cb, int timeout_ms, int fd) {
  ubus_request req;
  int rc = ubus_invoke_async_fd(ctx, obj, method, msg, &req, fd);
  if (rc != UBUS_STATUS_OK) return rc;
  req.data_cb = data_cb;
  return wait_request(ctx, &req, timeout_ms);
}

int ubus_invoke(ubus_context *ctx, uint32_t obj, const char *method, const blob_attr *msg,
                const ubus_data_handler_t &data_cb, int timeout_ms) {
  return ubus_invoke_fd(ctx, obj, method, msg, data_cb, timeout_ms, -1);
}

int ubus_send_reply(ubus_context *ctx, ubus_request_data *req, const blob_attr *msg) {
  if (!ctx || !req) return UBUS_STATUS_INVALID_ARGUMENT;
  if (req->no_reply) return UBUS_STATUS_OK;
  blob_buf b;
  blob_put_u32(&b, UBUS_ATTR_OBJID, req->object);
  blob_put(&b, UBUS_ATTR_DATA, msg ? blob_data(msg) : nullptr, msg ? blob_len(msg) : 0);
  return send_msg(ctx, UBUS_MSG_DATA, req->seq, req->peer, b, -1);
}

void ubus_defer_request(ubus_context *ctx, ubus_request_data *req, ubus_request_data *new_req) {
  (void)ctx;
  if (!req || !new_req) return;
  new_req->object = req->object;
  new_req->peer = req->peer;
  new_req->seq = req->seq;
  new_req->no_reply = req->no_reply;
  new_req->deferred = false;
  new_req->req_fd = -1; // the caller's descriptor stays with the handler's request
  new_req->fd = -1;
  req->deferred = true;
}

int ubus_complete_deferred_request(ubus_context *ctx, ubus_request_data *req, int ret) {
  if (!ctx || !req) return UBUS_STATUS_INVALID_ARGUMENT;
  int fd = req->fd;
  req->fd = -1;
  int rc = UBUS_STATUS_OK;
  if (!req->no_reply) rc = send_status(ctx, req, ret, fd);
  if (fd >= 0) close(fd);
  return rc;
}

void ubus_request_set_fd(ubus_context *ctx, ubus_request_data *req, int fd) {
  (void)ctx;
  if (!req) {
    if (fd >= 0) close(fd);
    return;
  }
  if (req->fd >= 0) close(req->fd);
  req->fd = fd;
}

int ubus_request_get_caller_fd(ubus_request_data *req) {
  if (!req) return -1;
  int fd = req->req_fd;
  req->req_fd = -1;
  return fd;
}

namespace {

void auto_conn_lost(ubus_auto_conn *conn) { uloop_timeout_set(conn, kReconnectIntervalMs); }

void auto_conn_try(uloop_timeout *t) {
  auto *conn = static_cast<ubus_auto_conn *>(t);
  const char *path = conn->path.empty() ? nullptr : conn->path.c_str();
  if (ubus_reconnect(&conn->ctx, path) != UBUS_STATUS_OK) {
    uloop_timeout_set(conn, kReconnectIntervalMs);
    return;
  }
  ubus_add_uloop(&conn->ctx);
  if (conn->connected_cb) conn->connected_cb(&conn->ctx);
}

} // namespace

void ubus_auto_connect(ubus_auto_conn *conn) {
  static_cast<uloop_timeout *>(conn)->cb = auto_conn_try;
  conn->ctx.connection_lost = [conn](ubus_context *) { auto_conn_lost(conn); };
  auto_conn_try(conn);
}

void ubus_auto_shutdown(ubus_auto_conn *conn) {
  uloop_timeout_cancel(conn);
  conn->ctx.connection_lost = nullptr;
  close_socket(&conn->ctx);
}
