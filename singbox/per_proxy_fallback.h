// The generator's per-proxy fallback: after sing-box refused a whole staged
// configuration, each proxy that sing-box itself carries is checked alone
// and the rejected ones are dropped from the section.
#pragma once

#include "config/section_record.h"

// 1 when something was removed; adds the candidates kept and removed to the
// counters.
int singbox_section_per_proxy_fallback(section_record *section, int *kept, int *removed);
