// Control of the main sing-box process as the daemon's start-up and timers
// see it: liveness, a foreign instance, ownership and the check time-out.
#pragma once

#include "core/singbox_binary.h"  // singbox_check_timeout_ms

// 1 running, 0 not, -1 cannot tell.
int singbox_is_running();
// The pid of a sing-box the daemon did not start (> 0), 0 none, -1 error.
int singbox_find_foreign_instance();
// > 0 the owned pid, 0 none, -1 ambiguous ownership.
int singbox_recover_ownership();
