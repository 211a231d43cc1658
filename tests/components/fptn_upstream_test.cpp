// Finding an FPTN client's server connection in the kernel's TCP tables:
// which lines count (the client's own established sockets, not the SOCKS
// side, not the tunnel's), when the answer is ambiguous, and the table's own
// faults.
#include "components/fptn_upstream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/daemon_unit_support.h"

namespace {

constexpr const char *kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr int kHelperPort = 20181;

// An address as the kernel prints it: 32-bit words in host order.
std::string proc_hex(int family, const char *text) {
  uint8_t bytes[16] = {};
  EXPECT_EQ(inet_pton(family, text, bytes), 1) << text;
  std::string out;
  for (size_t word = 0; word < (family == AF_INET ? 1u : 4u); ++word) {
    uint32_t value = 0;
    memcpy(&value, bytes + word * 4, 4);
    char hex[9];
    snprintf(hex, sizeof hex, "%08X", value);
    out += hex;
  }
  return out;
}

std::string line(int family, const char *local, int local_port, const char *remote, int remote_port, int state,
                 uint64_t inode) {
  char text[512];
  snprintf(text, sizeof text, "   0: %s:%04X %s:%04X %02X 00000000:00000000 00:00000000 00000000     0        0 %llu 1 0\n",
           proc_hex(family, local).c_str(), local_port, proc_hex(family, remote).c_str(), remote_port, state,
           static_cast<unsigned long long>(inode));
  return text;
}

struct scan_case {
  const char *what;
  int family;
  std::string table;
  int result;
  const char *address;  // none: nothing found
  int port;
};

TEST(FptnUpstream, TableScanCountsOnlyTheClientsServerConnection) {
  daemon_test::tree tree;
  fptn_instance layout;
  ASSERT_EQ(fptn_instance_layout(kHelperPort, &layout), 1);
  const char *tun4 = layout.tun_ipv4.c_str();
  const std::vector<uint64_t> inodes = {7001, 7002, 7003};
  const std::string server = line(AF_INET, "10.0.0.2", 40000, "198.51.100.7", 443, 1, 7001);
  const scan_case cases[] = {
      {"the server connection", AF_INET, kHeader + server, 1, "198.51.100.7", 443},
      {"another process's socket", AF_INET, kHeader + line(AF_INET, "10.0.0.2", 40000, "198.51.100.7", 443, 1, 9999), 1,
       nullptr, 0},
      {"a connection not yet established", AF_INET,
       kHeader + line(AF_INET, "10.0.0.2", 40000, "198.51.100.7", 443, 2, 7001), 1, nullptr, 0},
      {"the SOCKS side on the helper port", AF_INET,
       kHeader + line(AF_INET, "127.0.0.2", kHelperPort, "127.0.0.1", 51000, 1, 7002) + server, 1, "198.51.100.7",
       443},
      {"a connection from the tunnel address", AF_INET,
       kHeader + line(AF_INET, tun4, 41000, "203.0.113.9", 443, 1, 7003) + server, 1, "198.51.100.7", 443},
      {"the same server twice", AF_INET,
       kHeader + server + line(AF_INET, "10.0.0.2", 40001, "198.51.100.7", 443, 1, 7002), 1, "198.51.100.7", 443},
      {"two different servers", AF_INET,
       kHeader + server + line(AF_INET, "10.0.0.2", 40001, "198.51.100.8", 443, 1, 7002), 0, "198.51.100.7", 443},
      {"an IPv6 server", AF_INET6, kHeader + line(AF_INET6, "2001:db8::2", 40000, "2001:db8::7", 8443, 1, 7001), 1,
       "2001:db8::7", 8443},
      {"a table without its header line", AF_INET, "", 0, nullptr, 0},
  };
  for (const scan_case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = tree.root() + "/tcp";
    daemon_test::write_file(path, c.table);
    tcp_remote_endpoint found;
    EXPECT_EQ(proc_net_tcp_scan(path.c_str(), c.family, inodes, layout, kHelperPort, &found), c.result);
    EXPECT_EQ(found.found, c.address != nullptr);
    if (c.address) {
      EXPECT_EQ(found.address, c.address);
      EXPECT_EQ(found.port, c.port);
    }
  }
  tcp_remote_endpoint none;
  EXPECT_EQ(proc_net_tcp_scan((tree.root() + "/missing").c_str(), AF_INET, inodes, layout, kHelperPort, &none), 1);
  EXPECT_FALSE(none.found);
}

}  // namespace
