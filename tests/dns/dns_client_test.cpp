// The DNS client: query packets, and answers crafted by a local responder:
// only a reply with the query's ID and question from the queried address
// and port counts, and only a successful A answer yields an address.
#include "dns/dns_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

enum class mode { ok, rcode2, qr_clear, cname_only, wrong_id_then_ok, wrong_id_only, wrong_question, wrong_port };

std::vector<uint8_t> answer(const uint8_t *query, size_t qlen, uint16_t flags, uint16_t type,
                            const std::vector<uint8_t> &rdata) {
  std::vector<uint8_t> r(query, query + qlen);
  r[2] = static_cast<uint8_t>(flags >> 8);
  r[3] = static_cast<uint8_t>(flags);
  r[7] = 1;  // one answer
  const uint8_t head[] = {0xc0, 0x0c, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60,
                          0, static_cast<uint8_t>(rdata.size())};
  r.insert(r.end(), head, head + sizeof head);
  r.insert(r.end(), rdata.begin(), rdata.end());
  return r;
}

// Answers one query in the given way; returns the port it listens on.
class responder {
 public:
  explicit responder(mode m) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, m] { serve(m); });
  }
  ~responder() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve(mode m) {
    uint8_t q[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 12) return;
    auto send = [&](const std::vector<uint8_t> &r, int fd) {
      sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
    };
    const std::vector<uint8_t> good = answer(q, n, 0x8180, 1, {203, 0, 113, 7});
    std::vector<uint8_t> r = good;
    switch (m) {
      case mode::ok: break;
      case mode::rcode2: r = answer(q, n, 0x8182, 1, {203, 0, 113, 7}); break;
      case mode::qr_clear: r = answer(q, n, 0x0180, 1, {203, 0, 113, 7}); break;
      case mode::cname_only: r = answer(q, n, 0x8180, 5, {1, 'x', 0}); break;
      case mode::wrong_id_then_ok:
      case mode::wrong_id_only: {
        std::vector<uint8_t> stray = answer(q, n, 0x8180, 1, {198, 51, 100, 1});
        stray[0] ^= 0x5a;
        send(stray, fd_);
        if (m == mode::wrong_id_only) return;
        break;
      }
      case mode::wrong_question: r[13] ^= 0x01; break;
      case mode::wrong_port: {
        int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        send(good, other);
        close(other);
        return;
      }
    }
    send(r, fd_);
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

TEST(DnsClient, QueryPackets) {
  uint8_t p[512];
  EXPECT_GT(dns_build_query_packet("example.test.", 1, 0x1234, p, sizeof p), 0);
  int n = dns_build_query_packet("example.test", 1, 0x1234, p, sizeof p);
  ASSERT_EQ(n, 12 + 14 + 4);
  EXPECT_EQ(p[0], 0x12);
  EXPECT_EQ(p[1], 0x34);
  EXPECT_EQ(dns_build_query_packet("a..test", 1, 1, p, sizeof p), -1);
  EXPECT_EQ(dns_build_query_packet(".test", 1, 1, p, sizeof p), -1);
  EXPECT_EQ(dns_build_query_packet((std::string(64, 'a') + ".test").c_str(), 1, 1, p, sizeof p), -1);
  EXPECT_GT(dns_build_query_packet((std::string(63, 'a') + ".test").c_str(), 1, 1, p, sizeof p), 0);
  EXPECT_EQ(dns_build_query_packet(nullptr, 1, 1, p, sizeof p), -1);
}

TEST(DnsClient, OnlyTheMatchingSuccessfulAnswerCounts) {
  struct row {
    mode m;
    int rc;
    const char *address;
    const char *why;
  } rows[] = {
      {mode::ok, 0, "203.0.113.7", "a plain answer"},
      {mode::rcode2, -1, "", "RCODE 2"},
      {mode::qr_clear, -1, "", "QR clear"},
      {mode::cname_only, -1, "", "CNAME only"},
      {mode::wrong_id_then_ok, 0, "203.0.113.7", "a stray ID is skipped"},
      {mode::wrong_id_only, -1, "", "a wrong ID only"},
      {mode::wrong_question, -1, "", "another question"},
      {mode::wrong_port, -1, "", "a reply from another port"},
  };
  for (const row &r : rows) {
    responder peer(r.m);
    char out[16] = "x";
    EXPECT_EQ(dns_udp_query("host.example.test", "127.0.0.1", peer.port(), 1, out, sizeof out, 400), r.rc) << r.why;
    EXPECT_STREQ(out, r.address) << r.why;
  }
  char out[16];
  EXPECT_EQ(dns_udp_query("host.test", "not-an-ip", 53, 1, out, sizeof out, 100), -1);
  EXPECT_EQ(dns_udp_query("host.test", "127.0.0.1", 53, 1, out, 8, 100), -1);  // too small for an address
}
