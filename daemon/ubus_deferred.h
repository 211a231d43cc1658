// Deferred bus replies: a handler copies its request into an item and hands
// it to a queue; the queue's worker threads run the items and hand them back
// through a wake-up pipe; the loop replies, completes the deferred request
// and frees the item. Only the loop thread ever touches the bus.
//
// Every queue has its bounds: the requests under way at once (queued,
// running, or finished and not yet answered), the bytes of input they hold,
// and how many run at once (one serves them in arrival order). A request
// past a bound is answered "busy" at once; the stop answers every request
// still under way at once, so no caller waits for the work behind it.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/blobmsg.h"
#include "platform/json_ptr.h"
#include "platform/loop.h"
#include "platform/ubus_client.h"
#include "platform/wakeup_pipe.h"

// One deferred request; the queue's user derives from it.
struct ubus_deferred_item {
  ubus_request_data req;  // the deferred copy of the bus request
  size_t bytes = 0;       // the input it holds, counted against the queue's bound
  virtual ~ubus_deferred_item() = default;
  // Worker thread: the work.
  virtual void run() = 0;
  // Loop thread: the reply of the finished work.
  virtual void build_reply(blob_buf *b) = 0;
  // Loop thread: the reply of a request the queue refuses (code "busy") or
  // the stop cuts short (code "stopping"): {"ok": false, "error": message}
  // unless the user answers in a shape of its own. Runs beside run() at the
  // stop, so it reads nothing run() writes.
  virtual void build_refusal(blob_buf *b, const char *code, const char *message);
};

// An item whose work makes a JSON object: its members are the reply. One the
// work could not make, or whose reply cannot be encoded, is answered with
// the refusal "internal_error" and the item's text for either case.
struct ubus_json_item : ubus_deferred_item {
  ubus_json_item(const char *no_result, const char *unencodable) : no_result_(no_result), unencodable_(unencodable) {}
  json_ptr result;
  void build_reply(blob_buf *b) override;

 private:
  const char *no_result_, *unencodable_;
};

struct ubus_queue_bounds {
  size_t requests;     // under way at once
  size_t bytes;        // of input they hold; 0 for no count
  size_t workers;      // threads at once
  size_t stack_size;   // of each
};

class ubus_completion_queue {
 public:
  // The messages name the queue ("get_logs pipe2 failed: %s" ...); module is
  // the log tag.
  ubus_completion_queue(const char *module, const char *prefix, const ubus_queue_bounds &bounds);
  ubus_completion_queue(const ubus_completion_queue &) = delete;
  ubus_completion_queue &operator=(const ubus_completion_queue &) = delete;

  // Loop thread: defers the request and queues the item, starting a worker
  // when fewer than the bound run. Returns 0 when the request is deferred
  // (or was completed with status 9 because no worker could start, or
  // answered at once with the refusal "busy" past a bound, or "stopping"
  // after the stop), 9 when nothing was deferred (no pipe). Takes the item.
  int submit(ubus_context *ctx, ubus_request_data *req, std::unique_ptr<ubus_deferred_item> item);
  // The stop (loop thread): finished requests get their replies, every other
  // request under way the refusal "stopping"; then the pipe closes and later
  // requests are refused. A worker still running is let go: it frees its
  // item when the work ends, without a reply.
  void close();
  // Loop side of the pipe.
  void drain();

 private:
  struct pipe_watch : uloop_fd {
    ubus_completion_queue *queue = nullptr;
  };
  int ensure_pipe(ubus_context *ctx);
  bool past_bounds(size_t bytes);
  void start_worker();
  static void *worker_main(void *queue);
  static void on_readable(uloop_fd *u, unsigned int events);

  const char *module_;
  const char *prefix_;
  const ubus_queue_bounds bounds_;
  std::mutex mutex_;
  std::deque<ubus_deferred_item *> queued_, finished_;
  std::vector<ubus_deferred_item *> running_;
  size_t workers_ = 0;  // threads started and not yet ended
  size_t bytes_ = 0;    // held by the requests under way
  bool closed_ = false;
  ubus_context *ctx_ = nullptr;
  wakeup_pipe pipe_;
  pipe_watch watch_;
};
