// The parallel TCP connect probe against loopback listeners: a refused
// target, a listening one among others, and targets it must skip.
#include "core/tcp_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

}  // namespace
