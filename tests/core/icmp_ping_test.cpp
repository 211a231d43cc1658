// ICMP echo probes to a real peer namespace over a veth pair, in both socket
// modes, to an address that never answers, and to a peer that answers with
// the wrong sequence number or identifier.
#include "core/icmp_ping.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "net_test_env.h"

using namespace net_test;

namespace {

bool set_ping_group_range(const char *range) {
  std::ofstream f("/proc/sys/net/ipv4/ping_group_range");
  f << range;
  f.flush();
  return static_cast<bool>(f);
}

class IcmpPingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(enter_private_netns());
    link = std::make_unique<veth_peer>(81);
    ASSERT_TRUE(link->ok);
  }
  log_capture logs;
  std::unique_ptr<veth_peer> link;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(IcmpPingTest, PeerAnswersOnRawAndDatagramSockets) {
  for (const char *range : {"1 0", "0 2147483647"}) {
    SCOPED_TRACE(range);
    ASSERT_TRUE(set_ping_group_range(range));
    logs.clear();
    double mn = -1, avg = -1, mx = -1, loss = -1;
    EXPECT_EQ(icmp_ping(nullptr, link->peer_ip.c_str(), 2, 2, &mn, &avg, &mx, &loss), 1);
    EXPECT_EQ(loss, 0.0);
    EXPECT_GT(mn, 0.0);
    EXPECT_LE(mn, avg);
    EXPECT_LE(avg, mx);
    EXPECT_LT(mx, 2000.0);
    const bool dgram = std::string(range) != "1 0";
    EXPECT_TRUE(logs.has(std::string("ICMP socket mode for ") + link->peer_ip + ": " + (dgram ? "dgram" : "raw")));
    EXPECT_TRUE(logs.has("[icmp_ping] Ping " + link->peer_ip + ": 2/2 received"));
    EXPECT_FALSE(logs.has("Rejected ICMP reply"));
  }
  // Through the interface that leads there, as the ping check does.
  EXPECT_TRUE(ping_check(link->local.c_str(), link->peer_ip.c_str(), 2));
  EXPECT_TRUE(logs.has("[ping_check] Host " + link->peer_ip + " is reachable via interface " + link->local));
}

TEST_F(IcmpPingTest, SilentAddressFailsWithinItsTimeOut) {
  // The peer stays on the link but ignores echo requests.
  ASSERT_EQ(sh("echo 1 | ip netns exec " + link->ns + " tee /proc/sys/net/ipv4/icmp_echo_ignore_all >/dev/null"), 0);
  const std::string silent = link->peer_ip;
  double mn = -1, avg = -1, mx = -1, loss = -1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(icmp_ping(link->local.c_str(), silent.c_str(), 3, 1, &mn, &avg, &mx, &loss), 0);
  double took = seconds_since(start);
  EXPECT_GE(took, 4.5); // 3 waits of 1 s and 2 pauses of 1 s
  EXPECT_LT(took, 15.0);
  EXPECT_EQ(loss, 100.0);
  EXPECT_EQ(mn, 0.0);
  EXPECT_EQ(avg, 0.0);
  EXPECT_EQ(mx, 0.0);
  EXPECT_TRUE(logs.has("Ping " + silent + ": 0/3 received"));
  EXPECT_TRUE(logs.has("recvfrom failed for " + silent + " seq=2: Resource temporarily unavailable"));
}

TEST_F(IcmpPingTest, InputIsRefusedBeforeAnySocket) {
  struct {
    const char *iface, *host;
    int count, timeout;
    const char *line;
  } cases[] = {
      {nullptr, "example.org", 1, 1, "Invalid IPv4 address: example.org"},
      {nullptr, "10.81.0.2 ", 1, 1, "Invalid IPv4 address: 10.81.0.2 "},
      {nullptr, "", 1, 1, "Invalid parameters"},
      {nullptr, nullptr, 1, 1, "Invalid parameters"},
      {nullptr, "10.81.0.2", 0, 1, "Invalid parameters"},
      {nullptr, "10.81.0.2", 1, 0, "Invalid parameters"},
      {"eth0;reboot", "10.81.0.2", 1, 1, "Invalid interface name: eth0;reboot"},
      {"nosuch0", "10.81.0.2", 1, 1, "Failed to bind to interface: nosuch0"},
  };
  for (const auto &c : cases) {
    logs.clear();
    double loss = -7;
    EXPECT_EQ(icmp_ping(c.iface, c.host, c.count, c.timeout, nullptr, nullptr, nullptr, &loss), -1) << c.line;
    EXPECT_TRUE(logs.has(std::string("[icmp_ping] ") + c.line)) << c.line;
    EXPECT_EQ(loss, -7);
  }
  EXPECT_FALSE(ping_check(link->local.c_str(), "peer.example", 1));
  EXPECT_TRUE(logs.has("[ping_check] Invalid host (only IPv4 allowed): peer.example"));
  EXPECT_FALSE(ping_check("bad name", link->peer_ip.c_str(), 1));
  EXPECT_TRUE(logs.has("[ping_check] Invalid interface name: bad name"));
  EXPECT_FALSE(ping_check("", link->peer_ip.c_str(), 1));
  EXPECT_FALSE(ping_check(link->local.c_str(), link->peer_ip.c_str(), 0));
}

uint16_t checksum(const uint8_t *data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len & 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Answers echo requests inside the peer namespace itself (the kernel's own
// answers are switched off there), letting the test bend id and sequence.
class fake_responder {
 public:
  using bend_fn = std::function<void(uint16_t *id, uint16_t *seq)>;
  fake_responder(const std::string &ns, bend_fn bend) : bend_(std::move(bend)) {
    thread_ = std::thread([this, ns] { run(ns); });
    for (int i = 0; i < 200 && !ready_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~fake_responder() {
    stop_ = true;
    thread_.join();
  }
  bool ready() const { return ready_; }

 private:
  void run(const std::string &ns) {
    unique_fd nsfd(open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!nsfd || setns(nsfd.get(), CLONE_NEWNET) != 0) return;
    std::ofstream("/proc/sys/net/ipv4/icmp_echo_ignore_all") << "1";
    unique_fd sock(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!sock) return;
    timeval tv{0, 100000};
    setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ready_ = true;
    uint8_t buf[1500];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(sock.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
      if (n < 28) continue;
      uint8_t *icmp = buf + (buf[0] & 0x0f) * 4;
      if (icmp[0] != ICMP_ECHO) continue;
      uint16_t id = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
      uint16_t seq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
      bend_(&id, &seq);
      uint8_t reply[8] = {ICMP_ECHOREPLY, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                          static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
      uint16_t sum = checksum(reply, sizeof reply);
      reply[2] = static_cast<uint8_t>(sum >> 8);
      reply[3] = static_cast<uint8_t>(sum);
      sendto(sock.get(), reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
    }
  }
  bend_fn bend_;
  std::atomic<bool> ready_{false}, stop_{false};
  std::thread thread_;
};

TEST_F(IcmpPingTest, ReplyWithAnEarlierSequenceCountsAsLost) {
  ASSERT_TRUE(set_ping_group_range("1 0")); // raw socket: every reply is seen
  fake_responder peer(link->ns, [](uint16_t *, uint16_t *seq) {
    if (*seq > 0) *seq = static_cast<uint16_t>(*seq - 1);
  });
  ASSERT_TRUE(peer.ready());
  double loss = -1;
  EXPECT_EQ(icmp_ping(nullptr, link->peer_ip.c_str(), 3, 1, nullptr, nullptr, nullptr, &loss), 1);
  EXPECT_NEAR(loss, 200.0 / 3, 0.01);
  EXPECT_TRUE(logs.has("Rejected ICMP reply for " + link->peer_ip + " seq=1: reply_seq=0"));
  EXPECT_TRUE(logs.has("Rejected ICMP reply for " + link->peer_ip + " seq=2: reply_seq=1"));
}

TEST_F(IcmpPingTest, ReplyForAnotherIdentifierIsRejected) {
  ASSERT_TRUE(set_ping_group_range("1 0"));
  fake_responder peer(link->ns, [](uint16_t *id, uint16_t *) { *id = static_cast<uint16_t>(*id + 1); });
  ASSERT_TRUE(peer.ready());
  double loss = -1;
  EXPECT_EQ(icmp_ping(nullptr, link->peer_ip.c_str(), 1, 1, nullptr, nullptr, nullptr, &loss), 0);
  EXPECT_EQ(loss, 100.0);
  EXPECT_TRUE(logs.has("Rejected ICMP reply for " + link->peer_ip + " seq=0: id="));
}

} // namespace
