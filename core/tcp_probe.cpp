// Parallel TCP connect probes (see tcp_probe.h).
#include "core/tcp_probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "core/environment.h"
#include "platform/unique_fd.h"

namespace {

// The direct mark: a probe must not be steered into the proxy it checks.
constexpr int kDirectMark = 0x20000;
constexpr int kWaitMs = 2000;

struct pending_probe {
  unique_fd fd;
  tcp_probe_target *target;
};

}  // namespace

int tcp_probe_any(tcp_probe_target *targets, size_t count) {
  std::vector<pending_probe> pending;
  bool error = false;
  bool attempted = false;
  for (size_t i = 0; i < count; ++i) {
    tcp_probe_target &t = targets[i];
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (t.port < 1 || t.port > 65535 || inet_pton(AF_INET, t.address.c_str(), &addr.sin_addr) != 1) continue;
    addr.sin_port = htons(static_cast<uint16_t>(t.port));
    t.connected = false;
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int mark = kDirectMark;
    if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      error = true;
      continue;
    }
    attempted = true;
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
      t.connected = true;
      return 1;
    }
    if (errno == EINPROGRESS) pending.push_back({std::move(fd), &t});
  }
  const int nothing = error || !attempted ? -1 : 0;
  if (pending.empty()) return nothing;
  // A fast refusal of one target says nothing about the others: the rest
  // are waited for until the deadline.
  std::vector<pollfd> fds;
  for (const pending_probe &p : pending) fds.push_back({p.fd.get(), POLLOUT, 0});
  const int64_t deadline = env_deadline_ns(kWaitMs);
  size_t waiting = fds.size();
  while (waiting > 0) {
    const int ready = env_poll(fds.data(), fds.size(), deadline);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) break;
    int result = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0) {
        pending[i].target->connected = true;
        result = 1;
      }
      fds[i].fd = -1;  // poll ignores negative descriptors
      --waiting;
    }
    if (result) return 1;
  }
  return nothing;
}
