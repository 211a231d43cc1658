// The DNS options that the engine sets for every section and a section may
// set for itself: the main resolver, the bootstrap resolver that reaches an
// encrypted one, the TTL written into rewritten answers and the runtime
// fallback between resolvers. The engine's values carry the defaults; a
// section's are none where the section did not set them.
#pragma once

#include <cstdint>

#include "config/config_text.h"

struct dns_options {
  config_text dns_type;  // engine: "doh"
  config_text dns_server;
  config_text bootstrap_dns_type;    // engine: "udp"
  config_text bootstrap_dns_server;  // engine: "77.88.8.8" with an encrypted dns_type
  uint32_t dns_rewrite_ttl = 60;     // seconds, 1..INT_MAX
  bool dns_runtime_fallback_enabled = false;
};
