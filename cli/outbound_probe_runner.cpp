// The outbound probe runner: parallel name resolution on detached threads
// sharing reference-counted jobs, then non-blocking connects watched
// together until the batch budget runs out.
#include "cli/outbound_probe_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/environment.h"
#include "core/validators.h"
#include "core/worker_thread.h"
#include "platform/process_wide.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr size_t kResolverStack = WORKER_STACK_256K;
constexpr socklen_t kIpv4Length = sizeof(sockaddr_in);
constexpr socklen_t kIpv6Length = sizeof(sockaddr_in6);

std::vector<std::string> resolve_with_getaddrinfo(const std::string &name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *answers = nullptr;
  std::vector<std::string> out;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &answers) != 0) return out;
  for (addrinfo *a = answers; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr, text, sizeof text);
    else if (a->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_addr, text, sizeof text);
    if (text[0]) out.emplace_back(text);
  }
  freeaddrinfo(answers);
  return out;
}

// Resolver threads started and not yet finished.
struct resolver_threads_tag {};
std::atomic<int> &resolver_threads() { return process_wide<std::atomic<int>, resolver_threads_tag>(); }

// One name resolution shared by the waiting caller and its thread; whichever
// lets go last frees it (the shared pointer's count).
struct resolve_job {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::string name;
  outbound_probe_resolver_fn resolver = nullptr;
  std::vector<std::string> addresses;  // distinct, at most 8
};

struct resolve_thread_arg {
  std::shared_ptr<resolve_job> job;
};

void *outbound_probe_resolve_thread(void *raw) {
  std::unique_ptr<resolve_thread_arg> arg(static_cast<resolve_thread_arg *>(raw));
  std::vector<std::string> answers = arg->job->resolver(arg->job->name);
  std::vector<std::string> kept;
  for (auto &a : answers) {
    if (kept.size() >= OUTBOUND_PROBE_MAX_ADDRS) break;
    if (std::find(kept.begin(), kept.end(), a) == kept.end()) kept.push_back(std::move(a));
  }
  {
    std::lock_guard<std::mutex> lock(arg->job->mutex);
    arg->job->addresses = std::move(kept);
    arg->job->done = true;
  }
  arg->job->done_cv.notify_all();
  resolver_threads().fetch_sub(1);
  return nullptr;
}

bool reserve_resolver_slot() {
  int seen = resolver_threads().load();
  while (seen < OUTBOUND_PROBE_MAX_THREADS)
    if (resolver_threads().compare_exchange_weak(seen, seen + 1)) return true;
  return false;
}

// Starts the thread of a job; none when no slot is free or the start failed.
std::shared_ptr<resolve_job> resolve_job_start(const std::string &name, outbound_probe_resolver_fn resolver) {
  if (!reserve_resolver_slot()) return nullptr;
  auto job = std::make_shared<resolve_job>();
  job->name = name;
  job->resolver = resolver ? resolver : resolve_with_getaddrinfo;
  auto *arg = new resolve_thread_arg{job};
  pthread_t thread{};
  if (worker_thread_create(&thread, kResolverStack, outbound_probe_resolve_thread, arg) != 0) {
    delete arg;
    resolver_threads().fetch_sub(1);
    return nullptr;
  }
  worker_thread_detach(thread);
  return job;
}

// Waits on the monotonic clock until the job is done or the deadline passed.
std::vector<std::string> resolve_job_wait(resolve_job &job, int64_t deadline_ns) {
  std::unique_lock<std::mutex> lock(job.mutex);
  while (!job.done) {
    const int left_ms = env_ms_until(deadline_ns);
    if (left_ms <= 0) break;
    job.done_cv.wait_for(lock, std::chrono::milliseconds(left_ms));
  }
  return job.done ? job.addresses : std::vector<std::string>{};
}

bool is_probe_candidate(const outbound_probe_target &t) {
  return t.type == "proxy" && t.addrs.empty() && !t.server.empty() && t.port > 0;
}

bool names_equal(const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

struct resolved_name {
  std::string name;
  bool started = false;
  std::vector<std::string> addresses;
};

resolved_name *find_name(std::vector<resolved_name> &names, const std::string &name) {
  for (auto &n : names)
    if (names_equal(n.name, name)) return &n;
  return nullptr;
}

void close_attempt(outbound_probe_target *t) {
  if (t->fd >= 0) close(t->fd);
  t->fd = -1;
}

void mark_result(outbound_probe_target *t, int reachable, int latency_ms) {
  t->reachable = reachable;
  t->latency_ms = latency_ms;
}

int64_t since_ms(int64_t start_ns) { return (env_monotonic_ns() - start_ns) / kNsPerMs; }

void probe_local_targets(outbound_probe_target *const *targets, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    outbound_probe_target *t = targets[i];
    t->fd = -1;
    if (t->type == "block") {
      mark_result(t, PROBE_REACHABLE, 0);
    } else if (t->type == "vpn") {
      if (!t->interface.empty() && is_valid_interface_name(t->interface.c_str()))
        mark_result(t, nl_is_interface_up(t->interface.c_str()) == 1 ? PROBE_REACHABLE : PROBE_UNREACHABLE, 0);
      else
        mark_result(t, PROBE_NOT_PROBED, -1);
    }
  }
}

// The three outcomes of a fresh connect attempt on a watched place: true
// while the place stays in the poll set.
bool handle_next_attempt(outbound_probe_target *t, pollfd *place) {
  const int rc = outbound_probe_connect_next(t);
  if (rc == 0) {
    place->fd = t->fd;
    place->revents = 0;
    return true;
  }
  if (rc == 1)
    mark_result(t, PROBE_REACHABLE, 0);
  else
    mark_result(t, PROBE_UNREACHABLE, -1);
  return false;
}

// Starts the connect of one proxy target; true when its socket is to be
// watched.
bool start_proxy_target(outbound_probe_target *t, int64_t batch_start_ns) {
  if (t->server.empty() || t->port < 1) {
    mark_result(t, PROBE_NOT_PROBED, -1);
    return false;
  }
  if (t->socktype == PROBE_SOCKTYPE_UDP || t->resolve_skipped) {
    outbound_probe_target_free_addrs(t);
    mark_result(t, PROBE_NOT_PROBED, -1);
    return false;
  }
  if (t->addrs.empty() || since_ms(batch_start_ns) >= OUTBOUND_PROBE_BUDGET_MS) {
    outbound_probe_target_free_addrs(t);
    mark_result(t, PROBE_UNREACHABLE, -1);
    return false;
  }
  const int rc = outbound_probe_connect_next(t);
  if (rc == 0) return true;
  if (rc < 0) mark_result(t, PROBE_UNREACHABLE, -1);
  return false;
}

struct watched {
  std::vector<pollfd> fds;
  std::vector<outbound_probe_target *> owners;
  void drop(size_t i) {
    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
    owners.erase(owners.begin() + static_cast<std::ptrdiff_t>(i));
  }
};

// A polled socket reported: connected, or on to the next address.
bool settle_polled(outbound_probe_target *t, pollfd *place) {
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(t->fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  if (error == 0) {
    mark_result(t, PROBE_REACHABLE, static_cast<int32_t>(since_ms(t->attempt_start_ns)));
    outbound_probe_target_free_addrs(t);
    close_attempt(t);
    return false;
  }
  close_attempt(t);
  return handle_next_attempt(t, place);
}

// Moves slow attempts on to the next address and gives up targets past the
// batch budget; true while the place stays watched.
bool sweep_place(outbound_probe_target *t, pollfd *place, int64_t batch_start_ns) {
  if (since_ms(t->attempt_start_ns) >= OUTBOUND_PROBE_ADDRESS_MS && t->cursor < t->addrs.size()) {
    close_attempt(t);
    return handle_next_attempt(t, place);
  }
  if (since_ms(batch_start_ns) >= OUTBOUND_PROBE_BUDGET_MS) {
    mark_result(t, PROBE_UNREACHABLE, -1);
    close_attempt(t);
    outbound_probe_target_free_addrs(t);
    return false;
  }
  return true;
}

void watch_connects(watched &w, int64_t batch_start_ns) {
  const int64_t batch_deadline = batch_start_ns + OUTBOUND_PROBE_BUDGET_MS * kNsPerMs;
  while (!w.fds.empty()) {
    if (env_ms_until(batch_deadline) <= 0) break;
    const int64_t slice_deadline = std::min(batch_deadline, env_deadline_ns(OUTBOUND_PROBE_POLL_SLICE_MS));
    const int rc = env_poll(w.fds.data(), w.fds.size(), slice_deadline);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    for (size_t i = 0; i < w.fds.size();) {
      const bool reported = (w.fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
      if (reported && !settle_polled(w.owners[i], &w.fds[i])) {
        w.drop(i);
        continue;
      }
      ++i;
    }
    for (size_t i = 0; i < w.fds.size();) {
      if (!sweep_place(w.owners[i], &w.fds[i], batch_start_ns)) {
        w.drop(i);
        continue;
      }
      ++i;
    }
  }
}

}  // namespace

int outbound_probe_resolver_threads() { return resolver_threads().load(); }

int outbound_probe_target_add_address(outbound_probe_target *target, const char *text) {
  if (!target || !text || !*text || target->port < 1 || target->port > 65535) return 0;
  outbound_probe_address a;
  const auto port = htons(static_cast<uint16_t>(target->port));
  auto *v4 = reinterpret_cast<sockaddr_in *>(&a.addr);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a.addr);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = port;
    a.length = kIpv4Length;
    a.family = AF_INET;
  } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = port;
    a.length = kIpv6Length;
    a.family = AF_INET6;
  } else {
    return 0;
  }
  target->addrs.push_back(a);
  return 1;
}

int outbound_probe_connect_next(outbound_probe_target *target) {
  while (target->cursor < target->addrs.size()) {
    const outbound_probe_address &a = target->addrs[target->cursor++];
    const int fd = socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    target->attempt_start_ns = env_monotonic_ns();
    if (connect(fd, reinterpret_cast<const sockaddr *>(&a.addr), a.length) == 0) {
      close(fd);
      mark_result(target, PROBE_REACHABLE, 0);
      outbound_probe_target_free_addrs(target);
      return 1;
    }
    if (errno == EINPROGRESS) {
      target->fd = fd;
      return 0;
    }
    close(fd);
  }
  outbound_probe_target_free_addrs(target);
  return -1;
}

void outbound_probe_resolve_endpoints(outbound_probe_target *const *targets, size_t count,
                                      outbound_probe_resolver_fn resolver) {
  std::vector<resolved_name> names;
  for (size_t i = 0; i < count; ++i) {
    outbound_probe_target *t = targets[i];
    if (!is_probe_candidate(*t)) continue;
    if (outbound_probe_target_add_address(t, t->server.c_str())) continue;
    if (t->socktype == PROBE_SOCKTYPE_UDP || find_name(names, t->server)) continue;
    if (names.size() < OUTBOUND_PROBE_MAX_NAMES) names.push_back({t->server, false, {}});
  }
  if (names.empty()) return;
  const int64_t deadline_ns = env_deadline_ns(OUTBOUND_PROBE_RESOLVE_MS);
  std::vector<std::shared_ptr<resolve_job>> jobs(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    jobs[i] = resolve_job_start(names[i].name, resolver);
    names[i].started = jobs[i] != nullptr;
  }
  for (size_t i = 0; i < names.size(); ++i)
    if (jobs[i]) names[i].addresses = resolve_job_wait(*jobs[i], deadline_ns);
  for (size_t i = 0; i < count; ++i) {
    outbound_probe_target *t = targets[i];
    if (!is_probe_candidate(*t) || t->socktype == PROBE_SOCKTYPE_UDP) continue;
    const resolved_name *n = find_name(names, t->server);
    if (!n) continue;
    // A name that found no resolver thread was never tried: the target
    // stays "not probed" rather than being called unreachable.
    if (!n->started) t->resolve_skipped = true;
    for (const auto &a : n->addresses) outbound_probe_target_add_address(t, a.c_str());
  }
}

void outbound_probe_run_all(outbound_probe_target *const *targets, size_t count, outbound_probe_resolver_fn resolver) {
  probe_local_targets(targets, count);
  const int64_t batch_start_ns = env_monotonic_ns();
  outbound_probe_resolve_endpoints(targets, count, resolver);
  watched w;
  for (size_t i = 0; i < count; ++i) {
    outbound_probe_target *t = targets[i];
    t->batch_start_ns = batch_start_ns;
    if (t->type != "proxy") continue;
    if (start_proxy_target(t, batch_start_ns)) {
      w.fds.push_back({t->fd, POLLOUT, 0});
      w.owners.push_back(t);
    }
  }
  watch_connects(w, batch_start_ns);
  for (size_t i = 0; i < count; ++i) {
    outbound_probe_target *t = targets[i];
    if (t->fd >= 0) {
      mark_result(t, PROBE_UNREACHABLE, -1);
      close_attempt(t);
    }
    outbound_probe_target_free_addrs(t);
    t->resolve_skipped = false;
  }
}
