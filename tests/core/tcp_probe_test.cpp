// The parallel TCP connect probe against loopback listeners: a refused
// target, a listening one among others, and targets it must skip.
#include "core/tcp_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "http_test_env.h"
#include "platform/unique_fd.h"

namespace {

// A loopback listener on an ephemeral port.
unique_fd listen_any(int *port) {
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd.get(), 4) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
    return unique_fd();
  *port = ntohs(a.sin_port);
  return fd;
}

TEST(TcpProbe, ConnectsToAnyListeningTargetAndSkipsNames) {
  if (!http_test::isolate()) GTEST_SKIP() << "needs the sandbox's network namespace";
  int open_port = 0, closed_port = 0;
  unique_fd listener = listen_any(&open_port);
  unique_fd closed = listen_any(&closed_port);
  ASSERT_TRUE(listener && closed);
  closed.reset();

  tcp_probe_target names[1];
  names[0].address = "localhost";
  names[0].port = open_port;
  EXPECT_EQ(tcp_probe_any(names, 1), -1);  // nothing attempted

  tcp_probe_target refused[1];
  refused[0].address = "127.0.0.1";
  refused[0].port = closed_port;
  EXPECT_EQ(tcp_probe_any(refused, 1), 0);

  tcp_probe_target mixed[3];
  mixed[0].address = "127.0.0.1";
  mixed[0].port = closed_port;
  mixed[1].address = "127.0.0.1";
  mixed[1].port = 0;  // no port: skipped
  mixed[2].address = "127.0.0.1";
  mixed[2].port = open_port;
  EXPECT_EQ(tcp_probe_any(mixed, 3), 1);
  EXPECT_FALSE(mixed[0].connected);
  EXPECT_TRUE(mixed[2].connected);
}

// A target that refuses at once must not end the wait for one that only
// answers later: here the second target's accept queue is full, so its first
// handshake is dropped and only the retransmission a second later is taken,
// once the queue has room again.
TEST(TcpProbe, AFastRefusalDoesNotHideASlowerConnection) {
  if (!http_test::isolate()) GTEST_SKIP() << "needs the sandbox's network namespace";
  int closed_port = 0, slow_port = 0;
  unique_fd closed = listen_any(&closed_port);
  ASSERT_TRUE(closed);
  closed.reset();
  unique_fd slow(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(slow.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(slow.get(), 0), 0);
  ASSERT_EQ(getsockname(slow.get(), reinterpret_cast<sockaddr *>(&a), &len), 0);
  slow_port = ntohs(a.sin_port);
  // One connection fills the queue of a backlog of 0.
  unique_fd filler(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connect(filler.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  std::thread drain([&slow] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    unique_fd taken(accept4(slow.get(), nullptr, nullptr, SOCK_CLOEXEC));
    unique_fd late(accept4(slow.get(), nullptr, nullptr, SOCK_CLOEXEC));
  });

  tcp_probe_target targets[2];
  targets[0].address = "127.0.0.1";
  targets[0].port = closed_port;
  targets[1].address = "127.0.0.1";
  targets[1].port = slow_port;
  EXPECT_EQ(tcp_probe_any(targets, 2), 1);
  EXPECT_FALSE(targets[0].connected);
  EXPECT_TRUE(targets[1].connected);
  drain.join();
}

}  // namespace
