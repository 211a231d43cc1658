// Per-proxy sing-box fallback of one section: after the staged configuration
// failed sing-box's check, each natively carried candidate of the section
// (pool members, raw outbound, chain, failover backup) is checked alone and
// whatever sing-box refuses is dropped or switched off for this apply.
#pragma once

#include "config/config_record.h"

// 1 when a candidate was removed or disabled, else 0; the counters tell the
// candidates that passed and those that failed.
int singbox_section_per_proxy_fallback(const section_record *section, section_build &b, int *checked, int *removed);
