// One DPI probe: a timed download of one URL and the verdict on whether deep
// packet inspection cut it off, and the guard that keeps probes off the
// router's own networks.
#pragma once

#include <cstdint>
#include <string_view>

constexpr int DPI_PROBE_ACCESSIBLE = 1;
constexpr int DPI_PROBE_BLOCKED = 0;
constexpr int DPI_PROBE_INCONCLUSIVE = -1;

// The result of one probe: a fixed record, so it can cross any boundary whole.
struct dpi_probe_result {
  char label[32] = {};
  char provider[64] = {};
  int32_t result = DPI_PROBE_INCONCLUSIVE;
  int32_t http_code = 0;
  int64_t bytes = 0;
  double elapsed_ms = 0;
  char status[64] = {};
};

// Probes the URL within `timeout_s` seconds: 1 accessible, 0 blocked, -1
// inconclusive (also for a missing or unsafe URL, or a target on a private,
// loopback or link-local address).
int dpi_checker_probe_url(const char *url, int timeout_s, dpi_probe_result *out);

// True when the address text is one the router must not probe for a remote
// list: private, shared (CGN), loopback, link-local, unspecified, multicast or
// reserved, in IPv4 or IPv6 (IPv4-mapped addresses count as their IPv4).
bool dpi_address_restricted(std::string_view address);
// True when the URL's host is a literal restricted address or a name that
// resolves to one; false when it may be probed.
bool dpi_target_restricted(const char *url);
