// The bus client: one connection to the broker, objects published on it with
// their method tables, invocations dispatched to handlers on the loop thread,
// replies and deferred replies, lookups, and calls to other objects
// (synchronous with a time-out, usable without a running loop, or
// asynchronous with callbacks). Keeps the platform library's names, so code
// written against it reads as it does on the router.
//
// Threads: a context and everything registered on it belong to one thread,
// the loop thread for a context on the loop. Other threads reach it through a
// wake-up pipe (platform/wakeup_pipe.h) and let the loop thread reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/blob.h"
#include "platform/blobmsg.h"
#include "platform/loop.h"
#include "platform/ubus_message.h"
#include "platform/ubus_socket.h"

struct ubus_context;
struct ubus_object;
struct ubus_request;

constexpr const char *UBUS_DEFAULT_SOCKET = "/var/run/ubus/ubus.sock";

// One incoming call as its handler sees it. Copy it with ubus_defer_request
// to answer after the handler has returned.
struct ubus_request_data {
  uint32_t object = 0; // the called object's id
  uint32_t peer = 0;   // the caller's client id
  uint16_t seq = 0;
  bool deferred = false;
  bool no_reply = false;
  int req_fd = -1; // descriptor sent with the call; closed after the handler unless taken
  int fd = -1;     // descriptor to return with the final status (owned once set)
};

// A method handler: returns the status to send, unless it deferred the
// request. `msg` is the argument table body (a DATA attribute: read it with
// blobmsg_parse(policy, n, tb, blob_data(msg), blob_len(msg))); it lives
// until the handler returns.
using ubus_handler_t = int (*)(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                               const blob_attr *msg);

struct ubus_method {
  const char *name = nullptr;
  ubus_handler_t handler;
  const blobmsg_policy *policy = nullptr; // published in the object's signature
  int n_policy = 0;
  uint32_t mask = 0; // bit i set: policy[i] is left out of the signature
};

struct ubus_object_type {
  const char *name = nullptr;
  uint32_t id = 0; // the broker's type id once registered (0: send the signature)
  const ubus_method *methods = nullptr;
  int n_methods = 0;
};

// An object to publish. `name` is its path (nullptr: anonymous, not listed).
// Owners may derive from it and static_cast in their handlers. Destroying a
// registered object only forgets it locally; remove it first to tell the bus.
struct ubus_object {
  const char *name = nullptr;
  uint32_t id = 0; // given by the broker; 0 while not registered
  ubus_object_type *type = nullptr;
  const ubus_method *methods = nullptr;
  int n_methods = 0;

  ubus_object() = default;
  ubus_object(const ubus_object &) = delete;
  ubus_object &operator=(const ubus_object &) = delete;
  virtual ~ubus_object();

  ubus_context *ctx = nullptr; // set while registered on a context
};

// What a lookup reports per object; valid during the callback only.
struct ubus_object_data {
  uint32_t id = 0;
  uint32_t type_id = 0;
  const char *path = "";
  const blob_attr *signature = nullptr; // SIGNATURE attribute, or nullptr
};

using ubus_lookup_handler_t = std::function<void(ubus_context *ctx, const ubus_object_data *obj)>;
// `msg` is the reply's DATA attribute (the reply table body), already checked.
using ubus_data_handler_t = std::function<void(ubus_request *req, int type, const blob_attr *msg)>;
using ubus_fd_handler_t = std::function<void(ubus_request *req, int fd)>;
using ubus_complete_handler_t = std::function<void(ubus_request *req, int ret)>;

// One outgoing request. Caller-owned storage; destroying it while it is
// pending aborts it. Callbacks run on the context's thread; after the
// complete callback the request is no longer pending and may be destroyed.
struct ubus_request {
  ubus_data_handler_t data_cb;
  ubus_fd_handler_t fd_cb; // gets the descriptor of the final status (else closed)
  ubus_complete_handler_t complete_cb;
  void *priv = nullptr;

  ubus_request() = default;
  ubus_request(const ubus_request &) = delete;
  ubus_request &operator=(const ubus_request &) = delete;
  ~ubus_request();

  // State kept by the client.
  ubus_context *ctx = nullptr;
  uint32_t peer = 0;
  uint16_t seq = 0;
  bool pending = false;
  bool done = false;
  int status_code = UBUS_STATUS_NO_DATA;
  std::function<void(ubus_request *req, const ubus_msg &m, const ubus_msg_attrs &a)> raw_data_cb;
};

// The context's socket handler on the loop.
struct ubus_sock_fd : uloop_fd {
  ubus_context *ctx = nullptr;
};
struct ubus_pending_timer : uloop_timeout {
  ubus_context *ctx = nullptr;
};

struct ubus_context {
  // Add it to the loop with uloop_fd_add(&ctx->sock, ULOOP_READ |
  // ULOOP_BLOCKING) or ubus_add_uloop(ctx). fd -1 while disconnected.
  ubus_sock_fd sock;
  uint32_t local_id = 0; // client id from HELLO
  std::string socket_path;
  // Runs on the context's thread once the connection is found dead, after
  // every pending request was completed with UBUS_STATUS_CONNECTION_FAILED.
  // The default ends the loop when the socket was on it.
  std::function<void(ubus_context *ctx)> connection_lost;
  // Time-outs for requests to the broker itself (lookup, add and remove
  // object) and for a write that cannot proceed; milliseconds.
  int broker_timeout_ms = 30000;
  int write_timeout_ms = 5000;

  ubus_context();
  ubus_context(const ubus_context &) = delete;
  ubus_context &operator=(const ubus_context &) = delete;
  ~ubus_context();

  // Client internals.
  uint16_t request_seq = 0;
  int stack_depth = 0;
  ubus_frame_reader reader;
  std::vector<ubus_request *> requests;   // pending, oldest first
  std::vector<ubus_object *> objects;     // registered, in registration order
  std::map<uint32_t, ubus_object *> object_ids;
  std::deque<ubus_msg> pending_invokes;   // held back while a synchronous call waits
  ubus_pending_timer pending_timer;
};

struct ubus_context_deleter {
  void operator()(ubus_context *ctx) const;
};
using ubus_context_ptr = std::unique_ptr<ubus_context, ubus_context_deleter>;

// Connects to the broker at `path` (nullptr: the default socket) and reads
// its HELLO. nullptr on failure.
ubus_context *ubus_connect(const char *path);
// Connects an existing, disconnected context: 0 or a status
// (UBUS_STATUS_CONNECTION_FAILED when the broker cannot be reached).
int ubus_connect_ctx(ubus_context *ctx, const char *path);
// Drops the current connection (if any), connects again and publishes every
// object the context had, under the new ids the broker gives (type ids are
// forgotten, so full signatures are sent). 0 once connected; an object whose
// registration failed is left with id 0.
int ubus_reconnect(ubus_context *ctx, const char *path);
// Removes the socket from the loop, closes it and frees the context; pending
// requests are dropped without callbacks.
void ubus_free(ubus_context *ctx);
// Adds the socket to the loop (ULOOP_READ | ULOOP_BLOCKING).
void ubus_add_uloop(ubus_context *ctx);
// Reads and dispatches what the socket holds; the loop handler calls it.
void ubus_handle_event(ubus_context *ctx);

// Publishing objects (synchronous requests to the broker).
int ubus_add_object(ubus_context *ctx, ubus_object *obj);
int ubus_remove_object(ubus_context *ctx, ubus_object *obj);

// Lookups: `path` nullptr lists every object; "pre*" matches a prefix.
int ubus_lookup(ubus_context *ctx, const char *path, const ubus_lookup_handler_t &cb);
int ubus_lookup_id(ubus_context *ctx, const char *path, uint32_t *id);

// Synchronous call: waits up to timeout_ms (0: for ever) for the final
// status, dispatching other traffic meanwhile (calls to this context's own
// objects are held back until it returns). Works without a running loop.
// Returns the callee's status, UBUS_STATUS_TIMEOUT, or
// UBUS_STATUS_CONNECTION_FAILED when the broker went away. `msg` is a
// blob_buf head (its children are the argument table) or nullptr. `fd` >= 0
// is sent with the call (the caller keeps its copy).
int ubus_invoke(ubus_context *ctx, uint32_t obj, const char *method, const blob_attr *msg,
                const ubus_data_handler_t &data_cb, int timeout_ms);
int ubus_invoke_fd(ubus_context *ctx, uint32_t obj, const char *method, const blob_attr *msg,
                   const ubus_data_handler_t &data_cb, int timeout_ms, int fd);

// Asynchronous call: sends it and leaves `req` pending; set its callbacks and
// call ubus_complete_request_async (or wait with ubus_complete_request).
// 0, or a status when nothing was sent (UBUS_STATUS_INVALID_ARGUMENT for a
// message over the size limit).
int ubus_invoke_async(ubus_context *ctx, uint32_t obj, const char *method, const blob_attr *msg,
                      ubus_request *req);
int ubus_invoke_async_fd(ubus_context *ctx, uint32_t obj, const char *method, const blob_attr *msg,
                         ubus_request *req, int fd);
void ubus_complete_request_async(ubus_context *ctx, ubus_request *req);
int ubus_complete_request(ubus_context *ctx, ubus_request *req, int timeout_ms);
// Forgets a pending request: none of its callbacks runs afterwards. Nothing
// is sent (the protocol has no cancel); a late reply is dropped.
void ubus_abort_request(ubus_context *ctx, ubus_request *req);

// Replies from a handler, or later for a deferred request (loop thread).
int ubus_send_reply(ubus_context *ctx, ubus_request_data *req, const blob_attr *msg);
void ubus_defer_request(ubus_context *ctx, ubus_request_data *req, ubus_request_data *new_req);
// Sends the final status (with the descriptor set by ubus_request_set_fd).
int ubus_complete_deferred_request(ubus_context *ctx, ubus_request_data *req, int ret);
// Takes ownership of fd; it goes with the final status.
void ubus_request_set_fd(ubus_context *ctx, ubus_request_data *req, int fd);
// Takes the descriptor the caller sent (-1 when none); the handler owns it.
int ubus_request_get_caller_fd(ubus_request_data *req);

// Keeps a context connected: connects now or retries every second, and after
// a lost connection reconnects the same way, publishing the objects again.
// `connected_cb` runs after each successful (re)connect. Needs the loop.
struct ubus_auto_conn : uloop_timeout {
  ubus_context ctx;
  std::string path;
  std::function<void(ubus_context *ctx)> connected_cb;
};
void ubus_auto_connect(ubus_auto_conn *conn);
void ubus_auto_shutdown(ubus_auto_conn *conn);
