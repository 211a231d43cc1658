// One request/answer exchange with a helper program (see child_exchange.h).
#include "core/child_exchange.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/process_pin.h"
#include "core/process_spawn.h"
#include "platform/fallible_alloc.h"
#include "platform/unique_fd.h"

namespace {

constexpr int kPassMs = 100;  // longest wait for the pipes or the exit in one pass
constexpr size_t kReadChunk = 65536;

struct exchange_pipes {
  unique_fd in_w, out_r, err_r;  // ours
  unique_fd in_r, out_w, err_w;  // the child's, closed once it runs
};

bool make_pipe(unique_fd *read_end, unique_fd *write_end) {
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  return true;
}

bool open_pipes(const child_exchange_request &request, exchange_pipes *p) {
  if (!make_pipe(&p->in_r, &p->in_w) || !make_pipe(&p->out_r, &p->out_w)) return false;
  if (request.capture_stderr) return make_pipe(&p->err_r, &p->err_w);
  p->err_w.reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
  return static_cast<bool>(p->err_w);
}

std::vector<char *> pointers(const std::vector<std::string> &texts) {
  std::vector<char *> out;
  for (const std::string &text : texts) out.push_back(const_cast<char *>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

spawn_result spawn_child(const child_exchange_request &request, exchange_pipes &p) {
  std::vector<char *> argv = pointers(request.argv);
  std::vector<char *> envp;
  if (request.environment) envp = pointers(*request.environment);
  spawn_request spawn;
  spawn.program = request.argv[0].c_str();
  spawn.argv = argv.data();
  spawn.envp = request.environment ? envp.data() : nullptr;
  spawn.group = spawn_group::own_group;  // in place before the spawn returns
  spawn.stdin_fd = p.in_r.get();
  spawn.stdout_fd = p.out_w.get();
  spawn.stderr_fd = p.err_w.get();
  return process_spawn(spawn);
}

// Reads what is available; the error that ended it, or none.
child_exchange_error drain(unique_fd &fd, std::string *buffer, size_t max, child_exchange_error read_error,
                           child_exchange_error overflow, int *error_number) {
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      if (buffer->size() + size_t(n) > max) return overflow;
      // The child sets the size: a refusal of the memory ends the exchange
      // as a failed read.
      if (!alloc_try_append(buffer, chunk, size_t(n))) {
        *error_number = ENOMEM;
        return read_error;
      }
      continue;
    }
    if (n == 0) {
      fd.reset();
      return child_exchange_error::none;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return child_exchange_error::none;
    *error_number = errno;
    return read_error;
  }
}

struct exchange_state {
  const child_exchange_request &request;
  exchange_pipes &pipes;
  pid_t pid;
  // Readable once the child has exited (invalid without pidfds): with its
  // pipes closed, the exchange waits for the exit itself instead of sleeping.
  unique_fd exit_pin;
  size_t written = 0;
  child_exchange_result &result;
};

// The next part of the request; the error that ended it, or none.
child_exchange_error send_more(exchange_state &st) {
  const std::string &input = st.request.input;
  ssize_t n = write_no_sigpipe(st.pipes.in_w.get(), input.data() + st.written, input.size() - st.written);
  if (n > 0) {
    st.written += size_t(n);
    if (st.written == input.size()) st.pipes.in_w.reset();
    return child_exchange_error::none;
  }
  if (n < 0 && errno == EPIPE) {
    st.pipes.in_w.reset();
    return st.request.broken_pipe_ends_input ? child_exchange_error::none : child_exchange_error::broken_pipe;
  }
  if (n < 0 && errno != EAGAIN && errno != EINTR) {
    st.result.error_number = errno;
    return child_exchange_error::send;
  }
  return child_exchange_error::none;
}

// Waits up to one pass for the pipes or the child's exit; false when the wait
// itself failed.
bool wait_for_child(exchange_state &st, int64_t deadline) {
  pollfd fds[4];
  nfds_t count = 0;
  if (st.pipes.in_w) fds[count++] = {st.pipes.in_w.get(), POLLOUT, 0};
  if (st.pipes.out_r) fds[count++] = {st.pipes.out_r.get(), POLLIN, 0};
  if (st.pipes.err_r) fds[count++] = {st.pipes.err_r.get(), POLLIN, 0};
  if (st.exit_pin && !st.result.exited) fds[count++] = {st.exit_pin.get(), POLLIN, 0};
  int64_t step = std::min(deadline, env_deadline_ns(kPassMs));
  if (count == 0) {
    env_sleep_ms(kPassMs);
    return true;
  }
  if (env_poll(fds, count, step) >= 0 || errno == EINTR) return true;
  st.result.error_number = errno;
  return false;
}

// Reaps the child when it has exited; false when it cannot be waited for.
bool reap_if_exited(exchange_state &st) {
  if (st.result.exited) return true;
  pid_t r = waitpid(st.pid, &st.result.status, WNOHANG);
  if (r == st.pid) {
    st.result.exited = true;
    st.pipes.in_w.reset();
  } else if (r < 0 && errno != EINTR) {
    st.result.error_number = errno;
    return false;
  }
  return true;
}

// One pass: the error that ends the exchange, or none.
child_exchange_error exchange_pass(exchange_state &st, int64_t deadline) {
  const child_exchange_request &rq = st.request;
  if (!wait_for_child(st, deadline)) return child_exchange_error::poll;
  if (!reap_if_exited(st)) return child_exchange_error::wait;
  child_exchange_error e = child_exchange_error::none;
  if (st.pipes.in_w && (e = send_more(st)) != child_exchange_error::none) return e;
  if (st.pipes.out_r &&
      (e = drain(st.pipes.out_r, &st.result.out, rq.output_max, child_exchange_error::read_out,
                 child_exchange_error::out_too_large, &st.result.error_number)) != child_exchange_error::none)
    return e;
  if (st.pipes.err_r)
    e = drain(st.pipes.err_r, &st.result.err, rq.output_max, child_exchange_error::read_err,
              child_exchange_error::err_too_large, &st.result.error_number);
  return e;
}

void exchange(exchange_state &st) {
  exchange_pipes &p = st.pipes;
  p.in_r.reset();
  p.out_w.reset();
  p.err_w.reset();
  for (const unique_fd *fd : {&p.in_w, &p.out_r, &p.err_r})
    if (*fd && fd_set_nonblocking(fd->get()) < 0) {
      st.result.error = child_exchange_error::channel;
      return;
    }
  if (st.request.input.empty()) p.in_w.reset();
  int64_t deadline = env_deadline_ns(st.request.timeout_ms);
  for (;;) {
    if (st.request.cancel && st.request.cancel()) {
      st.result.cancelled = true;
      return;
    }
    if (env_ms_until(deadline) == 0) {
      st.result.timed_out = true;
      return;
    }
    st.result.error = exchange_pass(st, deadline);
    if (st.result.error != child_exchange_error::none) return;
    if (st.result.exited && !p.out_r && !p.err_r && !p.in_w) return;
  }
}

// A child still running when the exchange ends is stopped with its group.
void stop_child(pid_t pid, int grace_ms, child_exchange_result &result) {
  if (pid <= 0 || result.exited) return;
  if (grace_ms > 0) {
    kill(-pid, SIGTERM);
    env_sleep_ms(grace_ms);
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ssize_t write_no_sigpipe(int fd, const char *data, size_t length) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = write(fd, data, length);
  int saved = errno;
  if (n < 0 && errno == EPIPE) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

child_exchange_result child_exchange_run(const child_exchange_request &request) {
  child_exchange_result result;
  if (request.argv.empty()) {
    result.error = child_exchange_error::spawn;
    result.error_number = EINVAL;
    return result;
  }
  exchange_pipes pipes;
  if (!open_pipes(request, &pipes)) {
    result.error = child_exchange_error::pipes;
    result.error_number = errno;
    return result;
  }
  spawn_result spawned = spawn_child(request, pipes);
  if (spawned.exec_failed) {
    // Reported as a forked child whose exec failed would be: exit 127.
    result.exec_failed = result.exited = true;
    result.status = W_EXITCODE(127, 0);
    return result;
  }
  if (spawned.pid < 0) {
    result.error = child_exchange_error::spawn;
    result.error_number = spawned.error;
    return result;
  }
  exchange_state st{request, pipes, spawned.pid, process_pin(spawned.pid), 0, result};
  exchange(st);
  stop_child(spawned.pid, request.stop_grace_ms, result);
  return result;
}
