// DNS server helpers (types, server specs, host lists) and the DNS failure
// signalling against a scratch UCI tree and runtime state.
#include "core/dns_servers.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/environment.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "net_test_env.h"

using namespace net_test;

namespace {

TEST(DnsTypesTest, VocabularyDefaultsAndTransports) {
  for (const char *t : {"udp", "tcp"}) {
    EXPECT_TRUE(dns_type_is_plain(t));
    EXPECT_FALSE(dns_type_is_encrypted(t));
    EXPECT_STREQ(dns_default_server(t), "8.8.8.8");
  }
  for (const char *t : {"doh", "dot", "doq", "h3"}) {
    EXPECT_TRUE(dns_type_is_encrypted(t));
    EXPECT_TRUE(dns_type_is_valid(t));
    EXPECT_STREQ(dns_default_server(t), DNS_DEFAULT_ENCRYPTED_SERVER);
  }
  for (const char *t : {"UDP", "https", "", "udp "}) EXPECT_FALSE(dns_type_is_valid(t)) << t;
  EXPECT_FALSE(dns_type_is_valid(nullptr));
  EXPECT_FALSE(dns_type_is_plain(nullptr));

  struct {
    const char *word, *type;
  } map[] = {{"https", "doh"}, {"tls", "dot"}, {"quic", "doq"}, {"h3", "h3"},
             {"tcp", "tcp"},   {"udp", "udp"}, {"doh", nullptr}, {"HTTPS", nullptr}, {"", nullptr}};
  for (const auto &m : map) {
    const char *got = dns_type_from_transport(m.word);
    if (m.type)
      EXPECT_STREQ(got, m.type) << m.word;
    else
      EXPECT_EQ(got, nullptr) << m.word;
  }
  EXPECT_EQ(dns_type_from_transport(nullptr), nullptr);

  EXPECT_TRUE(dns_detour_needed("doh", "direct-out", "proxy-a"));
  EXPECT_FALSE(dns_detour_needed("doh", "proxy-a", "direct-out"));
  EXPECT_FALSE(dns_detour_needed("udp", "", "proxy-a"));
  EXPECT_TRUE(dns_detour_needed("udp", "proxy-a", nullptr));
  EXPECT_FALSE(dns_detour_needed("tcp", nullptr, "proxy-a"));
}

TEST(DnsServerSpecTest, PortsAndIpv4Servers) {
  int port = -1;
  for (const char *ok : {"1", "53", "65535", "00080"}) EXPECT_TRUE(parse_port(ok, &port)) << ok;
  EXPECT_EQ(port, 80);
  for (const char *bad : {"", "0", "65536", "99999999999999999999", "-1", "+5", "5a", " 5"})
    EXPECT_FALSE(parse_port(bad, &port)) << bad;
  EXPECT_FALSE(parse_port(nullptr, &port));

  struct {
    const char *text;
    bool ok;
    const char *ip;
    int port;
  } cases[] = {
      {"77.88.8.8", true, "77.88.8.8", 53},
      {"77.88.8.8:5353", true, "77.88.8.8", 5353},
      {"[::1]:53", false, "", 0},
      {"1.1.1.1:0", false, "", 0},
      {"1.1.1.1:65536", false, "", 0},
      {"1.1.1.1:53:53", false, "", 0},
      {"192.168.100.1001", false, "", 0}, // 16 characters; the first 15 would be valid
      {"192.168.100.1001:53", false, "", 0},
      {":53", false, "", 0},
      {"1.1.1.1:", false, "", 0},
      {"dns.google", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto &c : cases) {
    char ip[16] = "";
    int p = 0;
    EXPECT_EQ(dns_parse_ipv4_server(c.text, ip, sizeof ip, &p), c.ok) << c.text;
    EXPECT_STREQ(ip, c.ip) << c.text;
    EXPECT_EQ(p, c.port) << c.text;
  }
  char small[4];
  EXPECT_TRUE(dns_parse_ipv4_server("10.0.0.1", small, sizeof small, nullptr));
  EXPECT_STREQ(small, "10.");
  EXPECT_TRUE(dns_parse_ipv4_server("10.0.0.1:853", nullptr, 0, nullptr));
}

void collect(const char *token, void *user) { static_cast<std::vector<std::string> *>(user)->push_back(token); }

TEST(DnsHostListTest, SplitKeepsValidHostsOnce) {
  char slots[4][32];
  std::vector<std::string> refused;
  int n = split_host_list("a.example\tb.example a.example -bad\r\nbad_host\n.dot c-d.example", &slots[0][0], 4, 32,
                          collect, &refused);
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(slots[0], "a.example");
  EXPECT_STREQ(slots[1], "b.example");
  EXPECT_STREQ(slots[2], "c-d.example");
  EXPECT_STREQ(slots[3], "");
  EXPECT_EQ(refused, (std::vector<std::string>{"-bad", "bad_host", ".dot"}));

  // A token that does not fit a slot is refused; the slots fill up and stop.
  refused.clear();
  char small[2][8];
  EXPECT_EQ(split_host_list("abcdefgh abc x y z w", &small[0][0], 2, 8, collect, &refused), 2);
  EXPECT_EQ(refused, std::vector<std::string>{"abcdefgh"});
  EXPECT_STREQ(small[0], "abc");
  EXPECT_STREQ(small[1], "x");

  // An empty text leaves the slots alone.
  strcpy(slots[0], "kept");
  EXPECT_EQ(split_host_list("", &slots[0][0], 4, 32, nullptr, nullptr), 0);
  EXPECT_STREQ(slots[0], "kept");
  EXPECT_EQ(split_host_list("   ", &slots[0][0], 4, 32, nullptr, nullptr), 0);
  EXPECT_STREQ(slots[0], "");

  // Only the first 511 characters are read.
  std::string text = std::string(505, ' ') + "host1 host2";
  EXPECT_EQ(split_host_list(text.c_str(), &slots[0][0], 4, 32, nullptr, nullptr), 1);
  EXPECT_STREQ(slots[0], "host1");
}

// A scratch UCI tree and runtime state. The loop's wake-up pipe belongs to
// the daemon's event loop and is not set up here: its notify does nothing.
class DnsSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx-dns-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(sh("mkdir -p '" + dir + "/etc/config' '" + dir + "/tmp/.uci' '" + dir + "/tmp/kestrelix'"), 0);
    env.emplace(dir);
    kx_uci_free_context();
    system_dns_clear_broken();
  }
  void TearDown() override {
    kx_uci_free_context();
    runtime_state_reset_paths();
    env.reset();
    system_dns_clear_broken();
    sh("rm -rf '" + dir + "'");
  }
  void config(const std::string &settings, const std::string &engine = "") {
    std::ofstream(dir + "/etc/config/kestrelix") << "config settings 'settings'\n"
                                             << settings << "\nconfig engine 'engine'\n"
                                             << engine << "\n";
    kx_uci_free_context();
  }
  log_capture logs;
  std::string dir;
  std::optional<env_fake_scope> env;
};

TEST_F(DnsSignalTest, RecoverySwitches) {
  EXPECT_TRUE(dns_recovery_enabled()); // no package at all
  EXPECT_FALSE(dns_recovery_mode_is_temporary());
  config("\toption dns_recovery_enabled '1'\n\toption dns_recovery_mode 'temporary'");
  EXPECT_TRUE(dns_recovery_enabled());
  EXPECT_TRUE(dns_recovery_mode_is_temporary());
  config("\toption dns_recovery_enabled 'yes'\n\toption dns_recovery_mode 'permanent'");
  EXPECT_FALSE(dns_recovery_enabled());
  EXPECT_FALSE(dns_recovery_mode_is_temporary());
}

TEST_F(DnsSignalTest, ResolutionFailureRequestsVerificationOnce) {
  config("\toption dns_recovery_enabled '1'");
  dns_report_resolution_failure("GitHub release");
  dns_report_resolution_failure("community lists");
  EXPECT_EQ(logs.count("[utils] DNS resolution failure observed in GitHub release; requesting runtime verification"), 1);
  EXPECT_EQ(logs.count("DNS resolution failure observed"), 1);
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED), 1);

  // Once DNS recovery has taken the request, a new failure asks again.
  ASSERT_EQ(runtime_state_set_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED, false), 0);
  dns_report_resolution_failure("");
  EXPECT_TRUE(logs.has("DNS resolution failure observed; requesting runtime verification"));
}

TEST_F(DnsSignalTest, ResolutionFailureIgnoredWhenRecoveryIsOff) {
  config("\toption dns_recovery_enabled '0'");
  dns_report_resolution_failure("DPI check");
  EXPECT_TRUE(logs.has("DNS resolution failure in DPI check ignored because automatic DNS recovery is disabled"));
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED), 0);
}

TEST_F(DnsSignalTest, UnpersistableRequestDoesNotWakeTheLoop) {
  // A document path below a regular file can be neither locked nor written.
  std::ofstream(dir + "/blocker") << "x";
  runtime_state_redirect(dir + "/blocker/runtime_state.json");
  dns_report_resolution_failure("GitHub release");
  EXPECT_TRUE(logs.has("Failed to persist runtime DNS verification request for GitHub release"));
  system_dns_mark_broken();
  EXPECT_TRUE(logs.has("[utils] Failed to persist DNS recovery request"));
  EXPECT_TRUE(system_dns_is_broken());
}

TEST_F(DnsSignalTest, BrokenSystemDnsRequestsRecoveryOnce) {
  EXPECT_FALSE(system_dns_is_broken());
  system_dns_mark_broken();
  system_dns_mark_broken();
  EXPECT_TRUE(system_dns_is_broken());
  EXPECT_EQ(logs.count("System DNS resolution broken - triggering DNS recovery"), 1);
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY), 1);
  system_dns_clear_broken();
  EXPECT_FALSE(system_dns_is_broken());
}

TEST_F(DnsSignalTest, BrokenSystemDnsWithoutRecoveryArmsProtection) {
  config("\toption dns_recovery_enabled '0'");
  system_dns_mark_broken();
  system_dns_mark_broken();
  EXPECT_EQ(logs.count("System DNS resolution broken; protection armed without automatic recovery"), 1);
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY), 0);

  system_dns_clear_broken();
  system_dns_arm_protection("startup");
  system_dns_arm_protection("reload");
  EXPECT_EQ(logs.count("DNS protection armed without recovery cycle"), 1);
  EXPECT_TRUE(logs.has("DNS protection armed without recovery cycle: startup"));
  EXPECT_TRUE(system_dns_is_broken());
}

dns_bootstrap_return_t bootstrap_record(const char *original_server, const char *active_server) {
  dns_bootstrap_return_t rec;
  rec.original_type = "udp";
  rec.original_server = original_server;
  rec.active_type = "udp";
  rec.active_server = active_server;
  rec.phase = "fallback_active";
  return rec;
}

TEST_F(DnsSignalTest, EffectiveBootstrapServer) {
  char out[64];
  bool override_active = true;
  ASSERT_TRUE(dns_effective_bootstrap_server(out, sizeof out, &override_active));
  EXPECT_STREQ(out, "77.88.8.8");
  EXPECT_FALSE(override_active);

  config("", "\toption bootstrap_dns_server 'dns.google'");
  ASSERT_TRUE(dns_effective_bootstrap_server(out, sizeof out, nullptr));
  EXPECT_STREQ(out, "77.88.8.8");

  config("\toption dns_recovery_mode 'temporary'", "\toption bootstrap_dns_server '1.1.1.1:5353'");
  ASSERT_TRUE(dns_effective_bootstrap_server(out, sizeof out, &override_active));
  EXPECT_STREQ(out, "1.1.1.1:5353");
  EXPECT_FALSE(override_active);

  // A record made for the configured server supplies its active server.
  auto matching = bootstrap_record("1.1.1.1:5353", "9.9.9.9");
  ASSERT_EQ(runtime_state_store_dns_returns(nullptr, &matching), 0);
  ASSERT_TRUE(dns_effective_bootstrap_server(out, sizeof out, &override_active));
  EXPECT_STREQ(out, "9.9.9.9");
  EXPECT_TRUE(override_active);

  // Permanent mode ignores it and keeps it.
  config("\toption dns_recovery_mode 'permanent'", "\toption bootstrap_dns_server '1.1.1.1:5353'");
  ASSERT_TRUE(dns_effective_bootstrap_server(out, sizeof out, &override_active));
  EXPECT_STREQ(out, "1.1.1.1:5353");
  dns_bootstrap_return_t stored;
  EXPECT_EQ(runtime_state_get_bootstrap_return(&stored), 1);

  // A record for another server is stale: configured server, record gone.
  config("\toption dns_recovery_mode 'temporary'", "\toption bootstrap_dns_server '8.8.4.4'");
  ASSERT_TRUE(dns_effective_bootstrap_server(out, sizeof out, &override_active));
  EXPECT_STREQ(out, "8.8.4.4");
  EXPECT_FALSE(override_active);
  EXPECT_EQ(runtime_state_get_bootstrap_return(&stored), 0);

  // A record for the same server but another type is stale as well.
  config("\toption dns_recovery_mode 'temporary'",
         "\toption bootstrap_dns_server '8.8.4.4'\n\toption bootstrap_dns_type 'tcp'");
  auto udp_record = bootstrap_record("8.8.4.4", "9.9.9.9");
  ASSERT_EQ(runtime_state_store_dns_returns(nullptr, &udp_record), 0);
  ASSERT_TRUE(dns_effective_bootstrap_server(out, sizeof out, &override_active));
  EXPECT_STREQ(out, "8.8.4.4");
  EXPECT_EQ(runtime_state_get_bootstrap_return(&stored), 0);

  // Cut to the buffer, the result no longer validates.
  char tiny[5];
  EXPECT_FALSE(dns_effective_bootstrap_server(tiny, sizeof tiny, nullptr));
  EXPECT_STREQ(tiny, "8.8.");
}

} // namespace
