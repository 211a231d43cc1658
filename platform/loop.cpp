// The daemon's event loop (platform/loop.h): epoll, one-shot timers on
// CLOCK_MONOTONIC and fd handlers, with the platform uloop's semantics. The
// pending timers and the registered handlers are linked through their own
// fields, so the loop holds no storage of its own that could be refused.
#include "platform/loop.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "platform/process_wide.h"

bool uloop_handle_sigchld = true;

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int kMaxEvents = 32;

// Orders pending timers by deadline, then by arming order: a total order,
// as no two timers share an arming number. The key fields belong to the loop
// while the timer is pending, so they do not change under the heap.
bool timer_before(const uloop_timeout *a, const uloop_timeout *b) {
  if (a->due_ms != b->due_ms)
    return a->due_ms < b->due_ms;
  return a->order < b->order;
}

// One event of the current epoll batch; `fd` is cleared when its handler is
// deleted before the event is dispatched.
struct loop_event {
  uloop_fd *fd;
  unsigned int events;
};

// The loop's state. Only the thread that runs the loop touches it, so it has
// no lock. Constructed on first use so that no static initialisation order
// matters.
struct loop_state {
  int poll_fd = -1;
  bool cancelled = false;
  uint64_t timer_order = 0;
  loop_event batch[kMaxEvents];
  int batch_next = 0; // index of the next undispatched event
  int batch_left = 0; // undispatched events from batch_next on
  uloop_timeout *timers = nullptr; // the root of the pending timers' heap
  uloop_fd *fds = nullptr;         // the first registered handler
};

loop_state &loop() { return process_wide<loop_state>(); }

// ---- the pending timers: a pairing heap --------------------------------------
// Arming links a timer in constant time, the earliest comes off in
// logarithmic time (amortised), and a cancel unlinks the timer wherever it
// stands. Every root passed between these functions has no siblings.

// The two heaps as one: the later root becomes the first child of the other.
uloop_timeout *heap_meld(uloop_timeout *a, uloop_timeout *b) {
  if (!a)
    return b;
  if (!b)
    return a;
  if (timer_before(b, a)) {
    uloop_timeout *earlier = b;
    b = a;
    a = earlier;
  }
  b->heap_prev = a;
  b->heap_next = a->heap_child;
  if (a->heap_child)
    a->heap_child->heap_prev = b;
  a->heap_child = b;
  return a;
}

// The sibling list from `first` on as one heap: melded in pairs from the
// left, then the pairs from the right (the pass that keeps the heap
// shallow). The pairs wait in a list linked through heap_next, the last
// pair first.
uloop_timeout *heap_merge_siblings(uloop_timeout *first) {
  uloop_timeout *pairs = nullptr;
  while (first) {
    uloop_timeout *a = first;
    uloop_timeout *b = a->heap_next;
    first = b ? b->heap_next : nullptr;
    a->heap_next = a->heap_prev = nullptr;
    if (b)
      b->heap_next = b->heap_prev = nullptr;
    uloop_timeout *pair = heap_meld(a, b);
    pair->heap_next = pairs;
    pairs = pair;
  }
  uloop_timeout *root = nullptr;
  while (pairs) {
    uloop_timeout *pair = pairs;
    pairs = pair->heap_next;
    pair->heap_next = nullptr;
    root = heap_meld(root, pair);
  }
  return root;
}

void heap_unlink(uloop_timeout *t) { t->heap_child = t->heap_next = t->heap_prev = nullptr; }

void heap_insert(uloop_timeout *t) {
  heap_unlink(t);
  loop().timers = heap_meld(loop().timers, t);
}

uloop_timeout *heap_pop_earliest() {
  uloop_timeout *root = loop().timers;
  if (!root)
    return nullptr;
  loop().timers = heap_merge_siblings(root->heap_child);
  heap_unlink(root);
  return root;
}

void heap_remove(uloop_timeout *t) {
  if (t == loop().timers) {
    heap_pop_earliest();
    return;
  }
  if (t->heap_prev->heap_child == t)
    t->heap_prev->heap_child = t->heap_next;
  else
    t->heap_prev->heap_next = t->heap_next;
  if (t->heap_next)
    t->heap_next->heap_prev = t->heap_prev;
  uloop_timeout *children = heap_merge_siblings(t->heap_child);
  heap_unlink(t);
  loop().timers = heap_meld(loop().timers, children);
}

// ---- the registered handlers: a list ------------------------------------------

void fd_list_add(uloop_fd *u) {
  u->loop_prev = nullptr;
  u->loop_next = loop().fds;
  if (loop().fds)
    loop().fds->loop_prev = u;
  loop().fds = u;
}

void fd_list_remove(uloop_fd *u) {
  if (u->loop_prev)
    u->loop_prev->loop_next = u->loop_next;
  else if (loop().fds == u)
    loop().fds = u->loop_next;
  if (u->loop_next)
    u->loop_next->loop_prev = u->loop_prev;
  u->loop_prev = u->loop_next = nullptr;
}

int64_t loop_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The deadline `msecs` from now. A positive delay counts from the next whole
// millisecond so that nothing fires early; a delay of 0 or less is due at once.
int64_t loop_deadline_ms(int msecs) {
  const int64_t now = loop_now_ns();
  const int64_t base_ms = msecs > 0 ? (now + kNsPerMs - 1) / kNsPerMs : now / kNsPerMs;
  return base_ms + msecs;
}

// Milliseconds to wait for the deadline `due_ms`, rounded up so that a wait
// never ends before it; 0 when it has passed. A deadline counts as reached
// once the clock shows that whole millisecond.
int loop_wait_ms(int64_t due_ms, int64_t now_ns) {
  const int64_t now_ms = now_ns / kNsPerMs;
  if (due_ms <= now_ms)
    return 0;
  const int64_t ms = due_ms - now_ms;
  return ms > 0x7fffffff ? 0x7fffffff : int(ms);
}

void loop_process_timeouts() {
  if (!loop().timers)
    return;
  const int64_t now_ms = loop_now_ns() / kNsPerMs;
  while (loop().timers && loop().timers->due_ms <= now_ms) {
    uloop_timeout *t = heap_pop_earliest();
    t->pending = false;
    if (t->cb)
      t->cb(t); // may re-arm or free t; nothing below touches it
  }
}

// -1 without a pending timer.
int loop_next_timeout_ms() {
  if (!loop().timers)
    return -1;
  return loop_wait_ms(loop().timers->due_ms, loop_now_ns());
}

void loop_batch_forget(uloop_fd *u) {
  for (int i = 0; i < loop().batch_left; i++) {
    if (loop().batch[loop().batch_next + i].fd == u)
      loop().batch[loop().batch_next + i].fd = nullptr;
  }
}

int loop_epoll_delete(uloop_fd *u) {
  u->registered = false;
  u->flags = 0;
  fd_list_remove(u);
  return epoll_ctl(loop().poll_fd, EPOLL_CTL_DEL, u->fd, nullptr);
}

int loop_fetch_events(int timeout_ms) {
  epoll_event events[kMaxEvents];
  int n = epoll_wait(loop().poll_fd, events, kMaxEvents, timeout_ms);
  if (n <= 0)
    return 0; // time-out, EINTR from a signal, or a closed epoll
  for (int i = 0; i < n; i++) {
    auto *u = static_cast<uloop_fd *>(events[i].data.ptr);
    const uint32_t ev = events[i].events;
    loop().batch[i] = {u, 0};
    if (!(ev & (EPOLLIN | EPOLLOUT | EPOLLHUP | EPOLLRDHUP | EPOLLERR))) {
      loop().batch[i].fd = nullptr;
      continue;
    }
    if (ev & (EPOLLHUP | EPOLLRDHUP))
      u->eof = true;
    if (ev & EPOLLERR) {
      // Deleted before its handler runs, or a level-triggered error would
      // fire on every pass; the handler still sees `error` once.
      u->error = true;
      loop_epoll_delete(u);
    }
    if (ev & EPOLLIN)
      loop().batch[i].events |= ULOOP_READ;
    if (ev & EPOLLOUT)
      loop().batch[i].events |= ULOOP_WRITE;
  }
  return n;
}

// Waits for a batch when none is left, then dispatches one event of it, as
// the platform's loop does, so that due timers run between fd callbacks.
void loop_run_events(int timeout_ms) {
  if (loop().batch_left == 0) {
    loop().batch_next = 0;
    loop().batch_left = loop_fetch_events(timeout_ms);
  }
  while (loop().batch_left > 0) {
    const loop_event cur = loop().batch[loop().batch_next++];
    loop().batch_left--;
    if (!cur.fd || !cur.fd->cb)
      continue;
    cur.fd->cb(cur.fd, cur.events); // may delete or free cur.fd
    return;
  }
}

} // namespace

int uloop_init() {
  if (loop().poll_fd >= 0)
    return 0;
  loop().poll_fd = epoll_create1(EPOLL_CLOEXEC);
  return loop().poll_fd < 0 ? -1 : 0;
}

void uloop_run() { uloop_run_timeout(-1); }

int uloop_run_timeout(int timeout_ms) {
  if (loop().poll_fd < 0)
    return -1;
  // The end of a timed run, rounded as a timer's deadline: 0 makes one pass.
  const int64_t end_ms = timeout_ms >= 0 ? loop_deadline_ms(timeout_ms) : -1;
  loop().cancelled = false;
  // uloop_done() from a callback leaves no epoll to wait on: stop then too.
  while (loop().poll_fd >= 0) {
    loop_process_timeouts();
    if (loop().cancelled)
      break;
    int wait_ms = loop_next_timeout_ms();
    if (end_ms >= 0) {
      const int left_ms = loop_wait_ms(end_ms, loop_now_ns());
      if (wait_ms < 0 || left_ms < wait_ms)
        wait_ms = left_ms;
    }
    loop_run_events(wait_ms);
    if (loop().cancelled || (end_ms >= 0 && loop_wait_ms(end_ms, loop_now_ns()) == 0))
      break;
  }
  return 0;
}

void uloop_end() { loop().cancelled = true; }

bool uloop_cancelled() { return loop().cancelled; }

void uloop_done() {
  while (uloop_fd *u = loop().fds) {
    fd_list_remove(u);
    u->registered = false;
    u->flags = 0;
  }
  while (uloop_timeout *t = heap_pop_earliest())
    t->pending = false;
  loop().batch_next = 0;
  loop().batch_left = 0;
  if (loop().poll_fd >= 0) {
    close(loop().poll_fd);
    loop().poll_fd = -1;
  }
}

int uloop_timeout_add(uloop_timeout *t) {
  if (t->pending)
    return -1;
  t->order = ++loop().timer_order;
  heap_insert(t);
  t->pending = true;
  return 0;
}

int uloop_timeout_set(uloop_timeout *t, int msecs) {
  if (t->pending)
    uloop_timeout_cancel(t);
  t->due_ms = loop_deadline_ms(msecs);
  return uloop_timeout_add(t);
}

int uloop_timeout_cancel(uloop_timeout *t) {
  if (!t->pending)
    return -1;
  heap_remove(t);
  t->pending = false;
  return 0;
}

int64_t uloop_timeout_remaining64(uloop_timeout *t) {
  if (!t->pending)
    return -1;
  // Whole milliseconds left, rounded down.
  const int64_t now_ns = loop_now_ns();
  const int64_t now_ms = now_ns / kNsPerMs;
  if (t->due_ms <= now_ms)
    return 0;
  return t->due_ms - now_ms - (now_ns % kNsPerMs ? 1 : 0);
}

int uloop_fd_add(uloop_fd *u, unsigned int flags) {
  if (!(flags & (ULOOP_READ | ULOOP_WRITE)))
    return uloop_fd_delete(u);
  if (!u->registered && !(flags & ULOOP_BLOCKING)) {
    const int fl = fcntl(u->fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK))
      fcntl(u->fd, F_SETFL, fl | O_NONBLOCK);
  }
  epoll_event ev{};
  if (flags & ULOOP_READ)
    ev.events |= EPOLLIN | EPOLLRDHUP;
  if (flags & ULOOP_WRITE)
    ev.events |= EPOLLOUT;
  if (flags & ULOOP_EDGE_TRIGGER)
    ev.events |= EPOLLET;
  ev.data.ptr = u;
  if (epoll_ctl(loop().poll_fd, u->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, u->fd, &ev) < 0)
    return -1;
  if (!u->registered)
    fd_list_add(u);
  u->flags = flags;
  u->registered = true;
  u->eof = false;
  u->error = false;
  return 0;
}

int uloop_fd_delete(uloop_fd *u) {
  loop_batch_forget(u);
  if (!u->registered)
    return 0;
  return loop_epoll_delete(u);
}
