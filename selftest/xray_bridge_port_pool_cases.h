// The shared xray bridge port pool as one apply sees it: the bootstrap
// carrier section outside the configuration and the configured sections draw
// their bridge ports from one pool and are walked once each.
#pragma once

#include <cstdint>

#include "config/section_record.h"
#include "proxy/proxy_config.h"

// What the visit callback counts and whether it marks bridges live.
struct selftests_bridge_visit {
  uint32_t count = 0;
  bool mark = false;
};

// Counts the proxy and, when asked to mark, gives a proxy holding a bridge
// port the state "live bridge reused"; 0 without a proxy or a visit record.
int selftests_bridge_visit_mark_reused(ProxyConfig *proxy, const section_record *section, void *visit);
// The two cases of the pool; returns the number that failed.
int selftests_xray_bridge_port_pool();
