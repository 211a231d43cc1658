// The app-link bridge program: started in its own process group, fed the
// request text, its output collected within a deadline, its failure
// classified into the subscription result codes.
#include "proxy/subscription_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/process_spawn.h"
#include "core/redact.h"
#include "platform/unique_fd.h"
#include "proxy/subscription_fetch.h"
#include "proxy/subscription_request.h"

namespace {

constexpr const char *kModule = "subscription";
constexpr const char *kProgram = "marrowby-bridge";
constexpr size_t kOutputMax = 16777216;  // including the terminating NUL

bool contains_any(const std::string &text, std::initializer_list<const char *> words) {
  for (const char *word : words)
    if (strcasestr(text.c_str(), word)) return true;
  return false;
}

// Refusals by the provider first, then what a retry may cure. Network
// phrases come before the refusal words: a time-out message that mentions
// the "hwid" header is a time-out, not a refusal.
int classify(const std::string &text) {
  if (text.empty()) return 610;
  if (subscription_error_is_network(text.c_str())) return 713;
  if (contains_any(text, {"access denied", "denied by provider", "forbidden", "unauthorized", "hwid", "max devices",
                          "device limit reached", "x-hwid is not supported", "subscription expired", "plan expired"}))
    return 711;
  if (contains_any(text, {"temporarily unavailable", "try again later", "too many requests", "429"})) return 713;
  return 610;
}

bool program_path(std::string *out) {
  if (find_executable_in_path(kProgram, *out, 4096) == 1) return true;
  std::string fixed = env_path("/usr/bin/marrowby-bridge");
  if (access(fixed.c_str(), X_OK) == 0) {
    *out = fixed;
    return true;
  }
  return false;
}

// Reads what is available; false on a read error or an overflow.
bool drain(unique_fd &fd, std::string *buffer) {
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      if (buffer->size() + size_t(n) > kOutputMax - 1) return false;
      buffer->append(chunk, size_t(n));
      continue;
    }
    if (n == 0) {
      fd.reset();
      return true;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// A write to a pipe whose reader is gone must not raise SIGPIPE in the
// daemon: the signal is blocked on this thread for the write and a pending
// one is taken back.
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

// The program's error text may repeat the app link or a provider URL: every
// word holding "://" is shown masked.
std::string mask_urls(const std::string &text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find_first_not_of(" \t\r\n", pos);
    out.append(text, pos, (start == std::string::npos ? text.size() : start) - pos);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(" \t\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    out += word.find("://") != std::string::npos ? subscription_url_mask(word.c_str()) : word;
    pos = end;
  }
  return out;
}

struct child_run {
  pid_t pid = -1;
  bool exited = false;
  int status = 0;

  void kill_and_reap() {
    if (pid <= 0 || exited) return;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    exited = true;
  }
};

}  // namespace

int subscription_error_is_network(const char *text) {
  if (!text) return 0;
  static const char *const kWords[] = {"timed out",          "timeout",           "deadline exceeded",
                                       "i/o timeout",        "connection refused", "connection reset",
                                       "network is unreachable", "no route to host", "name does not resolve",
                                       "no such host",       "lookup ",           "unexpected eof",
                                       "tls handshake timeout"};
  for (const char *word : kWords)
    if (strcasestr(text, word)) return 1;
  return 0;
}

namespace {

// The three pipes of one bridge run; the child's ends close once it runs.
struct bridge_pipes {
  unique_fd in_w, out_r, err_r;
  unique_fd in_r, out_w, err_w;
};

bool bridge_pipes_open(bridge_pipes *p, std::string *error) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    *error = std::string("Failed to create happ bridge pipes: ") + strerror(errno);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) close(fd);
    return false;
  }
  p->in_w.reset(in_pipe[1]);
  p->out_r.reset(out_pipe[0]);
  p->err_r.reset(err_pipe[0]);
  p->in_r.reset(in_pipe[0]);
  p->out_w.reset(out_pipe[1]);
  p->err_w.reset(err_pipe[1]);
  return true;
}

spawn_result bridge_spawn(const std::string &program, int timeout_ms, const char *proxy_url, bridge_pipes &p) {
  const bool has_proxy = proxy_url && *proxy_url;
  std::string timeout_arg = std::to_string(timeout_ms) + "ms";
  std::vector<const char *> argv = {program.c_str(), "--format", "links", "--timeout", timeout_arg.c_str()};
  if (has_proxy) {
    argv.push_back("--proxy");
    argv.push_back(proxy_url);
  }
  argv.push_back(nullptr);
  spawn_request request;
  request.program = program.c_str();
  request.argv = const_cast<char *const *>(argv.data());
  request.group = spawn_group::own_group; // in place before the spawn returns
  request.stdin_fd = p.in_r.get();
  request.stdout_fd = p.out_w.get();
  request.stderr_fd = p.err_w.get();
  return process_spawn(request);
}

// The next part of the request to the bridge's input; false (with the error) when it cannot be sent.
bool bridge_send(unique_fd &in_w, const std::string &request_text, size_t &written, std::string *error) {
  ssize_t n = write_no_sigpipe(in_w.get(), request_text.data() + written, request_text.size() - written);
  if (n > 0) {
    written += size_t(n);
    if (written == request_text.size()) in_w.reset();
  } else if (n < 0 && errno == EPIPE) {
    *error = "marrowby-bridge closed stdin unexpectedly";
    return false;
  } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    *error = "Failed to send request to happ bridge";
    return false;
  }
  return true;
}

// The request written and both outputs read until the bridge exits, fails or runs out of time.
void bridge_exchange(child_run &child, bridge_pipes &p, const std::string &request_text, int timeout_ms,
                     std::string &out, std::string &err, std::string *error) {
  unique_fd &in_w = p.in_w, &out_r = p.out_r, &err_r = p.err_r;
  p.in_r.reset();
  p.out_w.reset();
  p.err_w.reset();
  for (int fd : {in_w.get(), out_r.get(), err_r.get()}) fd_set_nonblocking(fd);
  if (request_text.empty()) in_w.reset();
  size_t written = 0;
  int64_t deadline = env_deadline_ns(int64_t(timeout_ms) + 2000);
  for (;;) {
    if (env_ms_until(deadline) == 0) {
      *error = "marrowby-bridge timed out after " + std::to_string(timeout_ms) + " ms";
      break;
    }
    pollfd fds[3];
    nfds_t count = 0;
    if (in_w) fds[count++] = {in_w.get(), POLLOUT, 0};
    if (out_r) fds[count++] = {out_r.get(), POLLIN, 0};
    if (err_r) fds[count++] = {err_r.get(), POLLIN, 0};
    int64_t step = std::min(deadline, env_deadline_ns(100));
    if (count == 0) {
      env_sleep_ms(100);
    } else if (env_poll(fds, count, step) < 0 && errno != EINTR) {
      *error = std::string("poll() failed for happ bridge: ") + strerror(errno);
      break;
    }
    if (!child.exited) {
      pid_t r = waitpid(child.pid, &child.status, WNOHANG);
      if (r == child.pid) {
        child.exited = true;
        in_w.reset();
      }
    }
    if (in_w && !bridge_send(in_w, request_text, written, error)) break;
    if (out_r && !drain(out_r, &out)) {
      *error = "Failed to read happ bridge stdout";
      break;
    }
    if (err_r && !drain(err_r, &err)) {
      *error = "Failed to read happ bridge stderr";
      break;
    }
    if (child.exited && !out_r && !err_r && !in_w) break;
  }
}

// One run of the bridge: its output and error text, or the error that kept it from running.
void bridge_run(const std::string &request_text, int timeout_ms, const char *proxy_url, child_run &child,
                std::string &out, std::string &err, std::string *error) {
  std::string program;
  if (!program_path(&program)) {
    *error = "marrowby-bridge is not installed";
    return;
  }
  bridge_pipes p;
  if (!bridge_pipes_open(&p, error)) return;
  const spawn_result spawned = bridge_spawn(program, timeout_ms, proxy_url, p);
  if (spawned.exec_failed) {
    // Reported as a forked child whose exec failed would be: exit 127.
    child.exited = true;
    child.status = W_EXITCODE(127, 0);
  }
  child.pid = spawned.pid;
  if (spawned.pid < 0 && !spawned.exec_failed) {
    *error = std::string("Failed to fork happ bridge: ") + strerror(spawned.error);
  } else if (spawned.pid > 0) {
    bridge_exchange(child, p, request_text, timeout_ms, out, err, error);
  }
}

}  // namespace

int subscription_bridge_fetch(const std::string &request_text, int timeout_ms, const char *proxy_url,
                              const char *log_label, const char *masked_url, std::string *out_body,
                              std::string *error, bool *network_failure) {
  const char *label = subscription_label(log_label);
  const char *sep = subscription_label_sep(log_label);
  const char *masked = masked_url ? masked_url : "";
  out_body->clear();
  error->clear();
  *network_failure = false;
  bool has_proxy = proxy_url && *proxy_url;
  if (system_dns_is_broken() && !has_proxy)
    logger_log(LOG_LEVEL_WARN, kModule,
               "%s%ssystem DNS appears broken; happ bridge fetch for %s has no proxy override and cannot use curl "
               "bootstrap-resolve fallback",
               label, sep, masked);
  logger_log(LOG_LEVEL_DEBUG, kModule, "%s%ssubscription fetch transport for %s: happ bridge%s%s", label, sep, masked,
             has_proxy ? " via proxy " : "", has_proxy ? kx_redact_url(proxy_url).c_str() : "");
  if (timeout_ms < 1) timeout_ms = 30000;

  std::string out, err;
  child_run child;
  bridge_run(request_text, timeout_ms, proxy_url, child, out, err, error);
  if (error->empty() && child.exited) {
    int code = WIFEXITED(child.status) ? WEXITSTATUS(child.status) : 128;
    if (code == 0) {
      *out_body = std::move(out);
      logger_log(LOG_LEVEL_INFO, kModule, "%s%ssubscription fetch succeeded for %s: %zu bytes (happ bridge)", label,
                 sep, masked, out_body->size());
      return 0;
    }
    *error = err.empty() ? "marrowby-bridge failed" : err;
  }
  child.kill_and_reap();
  if (error->empty() && !err.empty()) *error = err;
  while (!error->empty() && (error->back() == '\n' || error->back() == '\r')) error->pop_back();
  *error = mask_urls(*error);
  int code = classify(*error);
  *network_failure = subscription_error_is_network(error->c_str()) != 0;
  if (error->empty()) *error = "Failed to fetch subscription via happ bridge";
  if (error->size() > 255) error->resize(255);
  return code;
}
