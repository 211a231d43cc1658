// Sets and marking rules of sections without FakeIP: the DNS-fed sets
// dnsmasq fills (declared by the table generator's inventory), the address
// sets filled here from rule sets, and the rules that mark LAN traffic (or,
// in output mode, the router's own traffic) to them for the section's
// TPROXY path.
#pragma once

#include <string>

#include "config/apply_build.h"
#include "config/config_record.h"

struct nft_batch;

// Whether the apply runs any section without FakeIP, enabled or not.
bool disable_fakeip_any_section(const apply_build &build);
// The number of sets handled. Output mode writes only chain mangle_output
// rules (nothing without router-traffic proxying).
int disable_fakeip_setup_nft_sets(const config_record *config, const apply_build &build, nft_batch *batch, bool output_mode);
// 0x80000 | the assigned port, else engine.tproxy_mark.
uint32_t disable_fakeip_section_mark(const config_record *config, const section_record *section, const section_build &build);
