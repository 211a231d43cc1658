// Deferred bus replies through a wake-up pipe (see ubus_deferred.h).
#include "daemon/ubus_deferred.h"

#include <cerrno>
#include <cstring>

#include "core/logger.h"
#include "core/daemon_state.h"
#include "core/worker_thread.h"
#include "daemon/ubus_reply.h"
#include "daemon/worker_slot.h"

ubus_completion_queue::ubus_completion_queue(const char *module, const char *prefix, size_t limit)
    : module_(module), prefix_(prefix), limit_(limit) {
  watch_.cb = on_readable;
  watch_.queue = this;
}

int ubus_completion_queue::ensure_pipe(ubus_context *ctx) {
  if (watch_.fd >= 0) {
    // Workers still running read the context in post(): written under the
    // same lock.
    std::lock_guard<std::mutex> lock(mutex_);
    ctx_ = ctx;
    return 0;
  }
  if (pipe_.open() != 0) {
    logger_log(LOG_LEVEL_ERR, module_, "%spipe2 failed: %s", prefix_, strerror(errno));
    return -1;
  }
  watch_.fd = pipe_.read_fd();
  if (uloop_fd_add(&watch_, ULOOP_READ) < 0) {
    logger_log(LOG_LEVEL_ERR, module_, "%suloop_fd_add failed", prefix_);
    pipe_.close();
    watch_.fd = -1;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = false;
  ctx_ = ctx;
  return 0;
}

int ubus_completion_queue::submit(ubus_context *ctx, ubus_request_data *req,
                                  std::unique_ptr<ubus_deferred_item> item, size_t stack_size,
                                  void *(*body)(void *)) {
  if (!item) return KX_UBUS_UNKNOWN_ERROR;
  if (at_limit()) return ubus_reply_error(ctx, req, "busy");
  if (ensure_pipe(ctx) != 0) return KX_UBUS_UNKNOWN_ERROR;
  ubus_defer_request(ctx, req, &item->req);
  ubus_deferred_item *raw = item.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
  }
  int rc = worker_thread_create(&raw->thread, stack_size, body, raw);
  if (rc != 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
    }
    logger_log(LOG_LEVEL_ERR, module_, "%spthread_create failed: %d", prefix_, rc);
    ubus_complete_deferred_request(ctx, &raw->req, KX_UBUS_UNKNOWN_ERROR);
    return KX_UBUS_OK;
  }
  item.release();  // the worker owns it until it posts it
  return KX_UBUS_OK;
}

bool ubus_completion_queue::at_limit() {
  // Only the loop thread adds requests, and it also answers the queued ones:
  // the count cannot grow between this look and the start that follows it.
  std::lock_guard<std::mutex> lock(mutex_);
  return limit_ && running_ + items_.size() >= limit_;
}

void ubus_completion_queue::post(ubus_deferred_item *item) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    if (!closed_ && ctx_ && pipe_.is_open() && !daemon_shutdown_requested.load()) {
      items_.push_back(item);
      // Written under the lock: close() marks the queue closed under it
      // before the pipe goes, so no worker writes into a descriptor number
      // that was reused meanwhile. A full pipe already holds a wake-up.
      pipe_.notify();
      return;
    }
    // Recorded under the lock: the program's end, which comes after close(),
    // then knows this thread was let go.
    worker_thread_note_unjoined();
  }
  pthread_detach(pthread_self());
  delete item;
}

void ubus_completion_queue::drain() {
  pipe_.drain();
  std::deque<ubus_deferred_item *> ready;
  ubus_context *ctx;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready.swap(items_);
    ctx = ctx_;
  }
  for (ubus_deferred_item *raw : ready) {
    std::unique_ptr<ubus_deferred_item> item(raw);
    if (ctx) {
      blob_buf b;
      blobmsg_buf_init(&b);
      item->build_reply(&b);
      ubus_complete_deferred_request(ctx, &item->req, ubus_reply_buf(ctx, &item->req, b));
    }
    pthread_join(item->thread, nullptr);
  }
}

void ubus_completion_queue::on_readable(uloop_fd *u, unsigned int) {
  static_cast<pipe_watch *>(u)->queue->drain();
}

void ubus_completion_queue::close() {
  std::deque<ubus_deferred_item *> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ctx_ = nullptr;
    left.swap(items_);
    if (running_ > 0) worker_thread_note_unjoined();
  }
  if (watch_.fd >= 0 && watch_.registered) uloop_fd_delete(&watch_);
  pipe_.close();
  watch_.fd = -1;
  for (ubus_deferred_item *raw : left) {
    std::unique_ptr<ubus_deferred_item> item(raw);
    pthread_join(item->thread, nullptr);
  }
}
