// The DNS in force: the configured pair with defaults, a temporary
// recovery's fallback while its record matches, and the clean-up of a
// record the owner's later change made stale.
#include "dns/dns_effective.h"

#include <gtest/gtest.h>

#include "core/runtime_state.h"
#include "dns/dns_catalog_fixture.h"
#include "config/config_loader.h"
#include "dns/dns_catalog.h"
#include "dns/dns_endpoints.h"

namespace {

dns_main_return_t main_return(const char *original) {
  dns_main_return_t r;
  r.original_type = "doh";
  r.original_server = original;
  r.active_type = "udp";
  r.active_server = "10.0.0.53";
  r.phase = "fallback_active";
  return r;
}

TEST(DnsEffective, TemporaryFallbackWhileTheRecordMatches) {
  dns_catalog_root root;
  root.write_package(
      "config engine 'engine'\n\toption dns_type 'doh'\n\toption dns_server 'https://resolver.test/dns-query'\n"
      "config settings 'settings'\n\toption dns_recovery_mode 'temporary'\n");
  dns_main_return_t rec = main_return("resolver.test:443");
  ASSERT_EQ(runtime_state_store_dns_returns(&rec, nullptr), 0);
  char type[16], server[256];
  bool temporary = false;
  ASSERT_EQ(dns_recovery_effective_main(type, server, &temporary), 1);
  EXPECT_STREQ(type, "udp");
  EXPECT_STREQ(server, "10.0.0.53");
  EXPECT_TRUE(temporary);
  // A plain main DNS in force is its own bootstrap.
  char btype[16], bserver[128];
  ASSERT_EQ(dns_effective_bootstrap(btype, bserver, sizeof bserver), 1);
  EXPECT_STREQ(btype, "udp");
  EXPECT_STREQ(bserver, "10.0.0.53");

  // The owner changes the main DNS: the record is stale from then on.
  ASSERT_EQ(runtime_state_set_dns_recovery_json("main_cycle", R"({"schema":3})"), 0);
  ASSERT_EQ(runtime_state_set_flag(DNS_RECOVERY_FLAG_MAIN_RETRY_PENDING, true), 0);
  root.write_package(
      "config engine 'engine'\n\toption dns_type 'doh'\n\toption dns_server 'other.test'\n"
      "config settings 'settings'\n\toption dns_recovery_mode 'temporary'\n");
  ASSERT_EQ(dns_recovery_effective_main(type, server, &temporary), 1);
  EXPECT_STREQ(type, "doh");
  EXPECT_STREQ(server, "other.test");
  EXPECT_FALSE(temporary);
  dns_main_return_t after;
  EXPECT_NE(runtime_state_get_main_return(&after), 1);
  EXPECT_FALSE(runtime_state_get_dns_recovery_json("main_cycle"));
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_MAIN_RETRY_PENDING), 0);
}

TEST(DnsEffective, PermanentModeIgnoresReturnRecords) {
  dns_catalog_root root;
  root.write_package("config engine 'engine'\n\toption dns_type 'doh'\n\toption dns_server 'resolver.test'\n");
  dns_main_return_t rec = main_return("resolver.test");
  ASSERT_EQ(runtime_state_store_dns_returns(&rec, nullptr), 0);
  char type[16], server[256];
  bool temporary = true;
  ASSERT_EQ(dns_recovery_effective_main(type, server, &temporary), 1);
  EXPECT_STREQ(server, "resolver.test");
  EXPECT_FALSE(temporary);
  dns_main_return_t kept;
  EXPECT_EQ(runtime_state_get_main_return(&kept), 1);
}

TEST(DnsEffective, BootstrapTextsAndDefaults) {
  dns_catalog_root root;
  struct row {
    const char *package;
    const char *type, *text;
  } rows[] = {
      {"config engine 'engine'\n\toption dns_type 'doh'\n", "udp", "77.88.8.8"},
      {"config engine 'engine'\n\toption dns_type 'dot'\n\toption bootstrap_dns_type 'tcp'\n"
       "\toption bootstrap_dns_server '1.1.1.1:5353'\n",
       "tcp", "1.1.1.1:5353"},
      {"config engine 'engine'\n\toption dns_type 'tcp'\n\toption dns_server '9.9.9.9:53'\n", "tcp", "9.9.9.9"},
      {"config engine 'engine'\n\toption dns_type 'doh'\n\toption bootstrap_dns_server 'dns.test'\n", "udp",
       "77.88.8.8"},
  };
  for (const row &r : rows) {
    root.write_package(r.package);
    char type[16], text[128];
    dns_effective_bootstrap_type(type);
    char btype[16], bserver[128];
    ASSERT_EQ(dns_effective_bootstrap(btype, bserver, sizeof bserver), 1) << r.package;
    EXPECT_STREQ(btype, r.type) << r.package;
    dns_effective_bootstrap_text(text);
    EXPECT_STREQ(text, r.text) << r.package;
  }
  char alt[16] = "untouched";
  EXPECT_EQ(dns_plain_alternate_type("udp", alt), 1);
  EXPECT_STREQ(alt, "tcp");
  EXPECT_EQ(dns_plain_alternate_type("doh", alt), 0);
  EXPECT_STREQ(alt, "tcp");
}

TEST(DnsEffective, ServerSpecsAndKeys) {
  dns_catalog_root root;
  char spec[DNS_SERVER_SPEC_SIZE], key[DNS_CANDIDATE_KEY_SIZE];
  ASSERT_EQ(dns_server_spec("udp", "", spec), 1);
  EXPECT_STREQ(spec, "8.8.8.8|53|");
  ASSERT_EQ(dns_candidate_key("doh", "https://resolver.test/q", key), 1);
  EXPECT_STREQ(key, "doh|resolver.test|443|/q");
  EXPECT_EQ(dns_candidate_key("", "1.1.1.1", key), 0);
  EXPECT_EQ(dns_servers_equal("dot", "tls://resolver.test", "resolver.test:853"), 1);
  EXPECT_EQ(dns_servers_equal("dot", "resolver.test", "resolver.test:854"), 0);
  EXPECT_EQ(dns_server_spec("smtp", "", spec), 0);
}

}  // namespace

namespace {

// The loader builds the engine's DNS from what is in force.
TEST(DnsEffective, LoaderTakesTheTemporaryFallback) {
  dns_catalog_root root;
  root.write_package(
      "config engine 'engine'\n\toption dns_type 'doh'\n\toption dns_server 'resolver.test'\n"
      "config settings 'settings'\n\toption dns_recovery_mode 'temporary'\n");
  dns_main_return_t rec = main_return("resolver.test");
  ASSERT_EQ(runtime_state_store_dns_returns(&rec, nullptr), 0);
  config_install_dns_sources(dns_config_effective, dns_catalog_server_default);
  config_record_ptr config = config_load_from_uci();
  config_install_dns_sources(nullptr, nullptr);
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->dns_override_active);
  EXPECT_TRUE(config->dns_override_main);
  EXPECT_FALSE(config->dns_override_bootstrap);
  EXPECT_EQ(config->dns.dns_type.value_or(""), "udp");
  EXPECT_EQ(config->dns.dns_server.value_or(""), "10.0.0.53");
  EXPECT_EQ(config->configured_dns_server.value_or(""), "resolver.test");
  EXPECT_TRUE(logged("Applied temporary DNS Recovery runtime override: main=yes bootstrap=no"));
}

}  // namespace
