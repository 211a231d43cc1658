// The daemon's event loop: one epoll loop on the loop thread with one-shot
// millisecond timers on the monotonic clock and fd read handlers. It stands in
// for the platform's uloop and keeps its names and semantics, so the daemon's
// code reads the same as on the router. Timers and handlers carry the loop's
// links themselves: arming a timer or registering a handler never allocates,
// so it cannot fail for want of memory.
#pragma once

#include <cstdint>

struct uloop_timeout;
struct uloop_fd;

using uloop_timeout_handler = void (*)(uloop_timeout *t);
using uloop_fd_handler = void (*)(uloop_fd *u, unsigned int events);

// Event bits for uloop_fd_add and for the handler's `events`.
constexpr unsigned int ULOOP_READ = 1u << 0;
constexpr unsigned int ULOOP_WRITE = 1u << 1;
constexpr unsigned int ULOOP_EDGE_TRIGGER = 1u << 2;
constexpr unsigned int ULOOP_BLOCKING = 1u << 3;

// A one-shot timer. Owners derive from it and static_cast in `cb`, which runs
// on the loop thread when it fires. The loop only links it while it is pending.
struct uloop_timeout {
  uloop_timeout_handler cb = nullptr;
  // Owned by the loop while pending.
  bool pending = false;
  int64_t due_ms = 0;       // monotonic deadline
  uint64_t order = 0;       // tie-break: earlier arming fires first
  // The loop's links while pending: the timers form a pairing heap ordered
  // by deadline, then by arming order.
  uloop_timeout *heap_child = nullptr;
  uloop_timeout *heap_next = nullptr;  // next sibling
  uloop_timeout *heap_prev = nullptr;  // previous sibling; the parent of a first child
};

// An fd read/write handler. `eof` and `error` are set by the loop before the
// handler runs when the peer hung up or the fd reported an error.
struct uloop_fd {
  uloop_fd_handler cb = nullptr;
  int fd = -1;
  bool eof = false;
  bool error = false;
  bool registered = false;
  unsigned int flags = 0;
  // The loop's list of registered handlers.
  uloop_fd *loop_prev = nullptr;
  uloop_fd *loop_next = nullptr;
};

// Everything below runs on the loop thread only; other threads reach the loop
// through a wake-up pipe (platform/wakeup_pipe.h). The loop installs no signal
// handler and reaps no child.
int uloop_init();                      // 0, or -1 when epoll cannot be created
void uloop_run();                      // until uloop_end() or uloop_cancelled
int uloop_run_timeout(int timeout_ms); // < 0 runs without a time-out
void uloop_end();                      // cancel the run from any callback
bool uloop_cancelled();
void uloop_done();                     // close epoll, drop every handler

// uloop_run_timeout: 0, or -1 before uloop_init(). A run clears the cancelled
// flag when it starts; with timeout_ms >= 0 it returns once that time has
// passed even when nothing happened (0 makes one pass without waiting). The
// platform's loop makes a single pass for any time-out >= 0, so code that
// must also run there should not count on the run lasting the whole time-out.

// Set to false by start-up code written for the platform's loop; this loop
// never handles SIGCHLD, so the value changes nothing.
extern bool uloop_handle_sigchld;

// Timers fire in order of deadline, then of arming, never before their delay
// has passed; a timer is no longer pending when its callback runs, so the
// callback may re-arm it. uloop_timeout_add arms at the caller's `due_ms`.
int uloop_timeout_add(uloop_timeout *t);            // -1 when already pending
int uloop_timeout_set(uloop_timeout *t, int msecs); // (re-)arm
int uloop_timeout_cancel(uloop_timeout *t);         // -1 when not pending
int64_t uloop_timeout_remaining64(uloop_timeout *t); // -1 when not pending
// remaining64 of a pending timer whose deadline has passed is 0.

// uloop_fd_add registers or changes the handler (ULOOP_READ and/or
// ULOOP_WRITE; neither deletes it) and clears eof/error; without
// ULOOP_BLOCKING a first add makes the fd non-blocking. EPOLLHUP or EPOLLRDHUP
// sets `eof`; EPOLLERR sets `error` and deletes the handler before it runs
// (as the platform's loop does), so a failed fd cannot spin the loop.
// uloop_fd_delete may be called from any callback for any handler, the
// running one included, and the handler may be freed right after: events of
// the current batch for it are dropped. 0 when it was not registered.
// uloop_fd_add gives -1 with epoll's errno (ENOMEM when the kernel has no
// room for one more watch) and leaves the handler as it was.
int uloop_fd_add(uloop_fd *u, unsigned int flags);
int uloop_fd_delete(uloop_fd *u);
