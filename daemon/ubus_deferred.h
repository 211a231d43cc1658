// Deferred bus replies: a handler copies its request, hands the work to a
// joinable worker thread and returns; the worker queues its finished item
// and pokes a wake-up pipe; the loop drains the pipe, replies,
// completes the deferred request, joins the worker and frees the item. Only
// the loop thread ever touches the bus.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/blobmsg.h"
#include "platform/loop.h"
#include "platform/ubus_client.h"
#include "platform/wakeup_pipe.h"

// One deferred request; the queue's user derives from it.
struct ubus_deferred_item {
  ubus_request_data req;  // the deferred copy of the bus request
  pthread_t thread{};
  virtual ~ubus_deferred_item() = default;
  // Loop thread: the reply of the finished work.
  virtual void build_reply(blob_buf *b) = 0;
};

class ubus_completion_queue {
 public:
  // The messages name the queue ("get_logs pipe2 failed: %s" ...); module is
  // the log tag. With a limit, at most that many requests are under way at
  // once (started and not yet answered).
  ubus_completion_queue(const char *module, const char *prefix, size_t limit = 0);
  ubus_completion_queue(const ubus_completion_queue &) = delete;
  ubus_completion_queue &operator=(const ubus_completion_queue &) = delete;

  // Loop thread: defers the request and starts `body(item)` on a joinable
  // thread with the stack size. Returns 0 when the request is deferred (or
  // was completed with status 9 because the thread failed to start, or
  // answered {"ok": false, "error": "busy"} at once because the queue's
  // limit of requests is under way), 9 when nothing was deferred (no pipe).
  // Takes the item.
  int submit(ubus_context *ctx, ubus_request_data *req, std::unique_ptr<ubus_deferred_item> item,
             size_t stack_size, void *(*body)(void *));
  // Worker thread, last step: queues the item and wakes the loop. When the
  // queue is closed (shutdown) or has no bus context, the item is dropped
  // without a reply and the thread detaches itself.
  void post(ubus_deferred_item *item);
  // Shutdown (loop thread): marks the queue closed, forgets the context,
  // closes the pipe, joins and frees whatever is still queued, unanswered.
  // A worker still running is let go (it detaches itself when it posts).
  void close();
  // Loop side of the pipe.
  void drain();

 private:
  struct pipe_watch : uloop_fd {
    ubus_completion_queue *queue = nullptr;
  };
  int ensure_pipe(ubus_context *ctx);
  bool at_limit();
  static void on_readable(uloop_fd *u, unsigned int events);

  const char *module_;
  const char *prefix_;
  size_t limit_;
  std::mutex mutex_;
  std::deque<ubus_deferred_item *> items_;
  // Workers started and not yet posted: close() cannot join them, they end
  // on their own.
  size_t running_ = 0;
  bool closed_ = false;
  ubus_context *ctx_ = nullptr;
  wakeup_pipe pipe_;
  pipe_watch watch_;
};
