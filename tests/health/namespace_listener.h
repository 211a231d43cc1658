// A TCP listener created inside another network namespace (by a thread that
// enters it): the kernel completes a probe's handshake from the backlog, so
// the far end of a veth "answers" without a server process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "platform/unique_fd.h"

inline unique_fd listen_in_namespace(const std::string &ns, int port) {
  unique_fd listener;
  std::thread([&] {
    unique_fd netns(open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!netns || setns(netns.get(), CLONE_NEWNET) != 0) return;
    unique_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(s.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(s.get(), 64) == 0)
      listener = std::move(s);
  }).join();
  return listener;
}

// A TCP listener on ip:port of this process's own namespace, or an empty fd.
inline unique_fd listen_on(const char *ip, int port) {
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd.get(), 4) != 0) return unique_fd();
  return fd;
}
