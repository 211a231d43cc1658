// dnsmasq's upstream servers classified: does the LAN's resolver forward to
// the engine's DNS listener, to dns-failsafe-proxy or elsewhere.
#pragma once

#include <cstdint>
#include <string>

enum dnsmasq_redirect_state : int32_t {
  DNSMASQ_REDIRECT_NONE = 0,      // no upstream
  DNSMASQ_REDIRECT_SINGBOX = 1,   // the engine's DNS listener 127.0.0.42
  DNSMASQ_REDIRECT_EXPECTED = 2,  // the expected address (dns-failsafe-proxy)
  DNSMASQ_REDIRECT_OTHER = 3,     // other upstreams only
};

struct dnsmasq_upstream_check {
  bool list_read = false;
  int32_t upstream_count = 0;
  int32_t redirect_state = DNSMASQ_REDIRECT_NONE;
  std::string first_upstream;    // 127 characters
  std::string matched_upstream;  // 127 characters
  std::string all_upstreams;     // joined by newlines, 1023 characters
};

// Reads dhcp.@dnsmasq[0].server and classifies it against the expected
// address and port (empty address: none expected).
void cli_diagnostics_dnsmasq_upstreams(dnsmasq_upstream_check *out, const char *expected_address, int expected_port);
// 1 when the dnsmasq server entry ("addr" or "addr#port") names that
// address and port.
int cli_diagnostics_dnsmasq_server_matches(const char *entry, const char *address, int port);
