// The configuration apply: one loaded configuration record turned into the
// live runtime (rule lists, staged sing-box configuration, nft table, policy
// routing, dnsmasq takeover, sing-box), built first in a private reload
// stage and cut over behind the TPROXY guard. Every failure after the
// cutover began leaves the router at its plain baseline with DNS working.
// The caller holds the config apply lock.
#pragma once

#include "config/apply_build.h"
#include "config/config_record.h"

// 0 when applied, when an empty or all-disabled configuration was torn down
// cleanly, or when a manually stopped runtime was prepared on disk; -1 on
// every failure.
int config_apply(const config_record *config, apply_build &build, bool clean_rebuild);
