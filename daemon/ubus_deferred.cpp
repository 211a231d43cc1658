// Deferred bus replies through a wake-up pipe (see ubus_deferred.h).
#include "daemon/ubus_deferred.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "core/logger.h"
#include "core/worker_thread.h"
#include "daemon/ubus_reply.h"
#include "platform/blobmsg_json.h"

namespace {

struct refusal {
  const char *code, *message;
};
constexpr refusal kBusy{"busy", "busy"};
constexpr refusal kStopping{"stopping", "daemon is stopping"};

// The item's reply, or the refusal, sent on the request: the bus status.
int reply(ubus_context *ctx, ubus_request_data *req, ubus_deferred_item &item, const refusal *r) {
  blob_buf b;
  blobmsg_buf_init(&b);
  if (r)
    item.build_refusal(&b, r->code, r->message);
  else
    item.build_reply(&b);
  return ubus_reply_buf(ctx, req, b);
}

// Completes the deferred request with the item's reply or the refusal.
void complete(ubus_context *ctx, ubus_deferred_item &item, const refusal *r) {
  if (ctx) ubus_complete_deferred_request(ctx, &item.req, reply(ctx, &item.req, item, r));
}

}  // namespace

void ubus_deferred_item::build_refusal(blob_buf *b, const char *, const char *message) {
  blobmsg_add_bool(b, "ok", false);
  blobmsg_add_string(b, "error", message);
}

void ubus_json_item::build_reply(blob_buf *b) {
  if (result && blobmsg_add_object(b, result.get()) && !b->failed) return;
  blobmsg_buf_init(b);
  build_refusal(b, "internal_error", result ? unencodable_ : no_result_);
}

ubus_completion_queue::ubus_completion_queue(const char *module, const char *prefix, const ubus_queue_bounds &bounds)
    : module_(module), prefix_(prefix), bounds_(bounds) {
  watch_.cb = on_readable;
  watch_.queue = this;
}

int ubus_completion_queue::ensure_pipe(ubus_context *ctx) {
  if (watch_.fd >= 0) {
    // Workers read nothing of the context; the lock keeps close() apart.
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
  ctx_ = ctx;
  return 0;
}

bool ubus_completion_queue::past_bounds(size_t bytes) {
  // Only the loop thread adds requests, and it also answers the finished
  // ones: what is under way cannot grow between this look and the queueing.
  const size_t under_way = queued_.size() + running_.size() + finished_.size();
  return under_way >= bounds_.requests || (bounds_.bytes && bytes_ + bytes > bounds_.bytes);
}

int ubus_completion_queue::submit(ubus_context *ctx, ubus_request_data *req,
                                  std::unique_ptr<ubus_deferred_item> item) {
  if (!item) return KX_UBUS_UNKNOWN_ERROR;
  const refusal *refused = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
      refused = &kStopping;
    else if (past_bounds(item->bytes))
      refused = &kBusy;
  }
  if (refused) return reply(ctx, req, *item, refused);
  if (ensure_pipe(ctx) != 0) return KX_UBUS_UNKNOWN_ERROR;
  ubus_defer_request(ctx, req, &item->req);
  bool start;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ += item->bytes;
    queued_.push_back(item.release());
    start = workers_ < bounds_.workers;
    if (start) ++workers_;
  }
  if (start) start_worker();
  return KX_UBUS_OK;
}

void ubus_completion_queue::start_worker() {
  pthread_t thread;
  const int rc = worker_thread_create(&thread, bounds_.stack_size, worker_main, this);
  if (rc == 0) {
    pthread_detach(thread);
    return;
  }
  logger_log(LOG_LEVEL_ERR, module_, "%spthread_create failed: %d", prefix_, rc);
  // With no other worker left, nobody would serve the queued requests.
  std::deque<ubus_deferred_item *> stranded;
  ubus_context *ctx;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--workers_ == 0) stranded.swap(queued_);
    for (ubus_deferred_item *item : stranded) bytes_ -= item->bytes;
    ctx = ctx_;
  }
  for (ubus_deferred_item *raw : stranded) {
    std::unique_ptr<ubus_deferred_item> item(raw);
    ubus_complete_deferred_request(ctx, &item->req, KX_UBUS_UNKNOWN_ERROR);
  }
}

void *ubus_completion_queue::worker_main(void *arg) {
  auto &q = *static_cast<ubus_completion_queue *>(arg);
  std::unique_lock<std::mutex> lock(q.mutex_);
  while (!q.queued_.empty()) {
    ubus_deferred_item *item = q.queued_.front();
    q.queued_.pop_front();
    q.running_.push_back(item);
    lock.unlock();
    item->run();
    lock.lock();
    std::erase(q.running_, item);
    if (q.closed_) {
      delete item;  // the stop has answered it
      continue;
    }
    q.finished_.push_back(item);
    // Written under the lock: close() marks the queue closed under it before
    // the pipe goes, so no worker writes into a reused descriptor number. A
    // full pipe already holds a wake-up.
    q.pipe_.notify();
  }
  --q.workers_;
  return nullptr;
}

void ubus_completion_queue::drain() {
  pipe_.drain();
  std::deque<ubus_deferred_item *> ready;
  ubus_context *ctx;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready.swap(finished_);
    for (ubus_deferred_item *item : ready) bytes_ -= item->bytes;
    ctx = ctx_;
  }
  for (ubus_deferred_item *raw : ready) {
    std::unique_ptr<ubus_deferred_item> item(raw);
    complete(ctx, *item, nullptr);
  }
}

void ubus_completion_queue::on_readable(uloop_fd *u, unsigned int) {
  static_cast<pipe_watch *>(u)->queue->drain();
}

void ubus_completion_queue::close() {
  std::deque<ubus_deferred_item *> finished, queued;
  ubus_context *ctx;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ctx = ctx_;
    ctx_ = nullptr;
    finished.swap(finished_);
    queued.swap(queued_);
    // A running item stays its worker's to free: its caller is answered now,
    // under the lock, while the item surely lives.
    for (ubus_deferred_item *item : running_) complete(ctx, *item, &kStopping);
    // Recorded under the lock: the program's end, which comes after this,
    // then knows these threads were let go.
    if (workers_ > 0) worker_thread_note_unjoined();
  }
  if (watch_.fd >= 0 && watch_.registered) uloop_fd_delete(&watch_);
  pipe_.close();
  watch_.fd = -1;
  for (std::deque<ubus_deferred_item *> *list : {&finished, &queued})
    for (ubus_deferred_item *raw : *list) {
      std::unique_ptr<ubus_deferred_item> item(raw);
      complete(ctx, *item, list == &queued ? &kStopping : nullptr);
    }
}
