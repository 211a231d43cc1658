// A TCP listener created inside another network namespace (by a thread that
// enters it): the kernel completes a probe's handshake from the backlog, so
// the far end of a veth "answers" without a server process.
#pragma once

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
