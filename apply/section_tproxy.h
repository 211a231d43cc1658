// Per-section TPROXY listeners: the ports the sections get for this apply and
// the policy-routing rules that send their marked traffic to table 100.
#pragma once

#include "config/apply_build.h"
#include "config/config_record.h"

// Ports from tproxy_port + 1 in section order, for enabled sections with
// FakeIP off and per-section TPROXY on, or with DSCP and a dscp_value above
// 0; a DSCP value used by an earlier section disables the later one.
void config_assign_tproxy_ports(const config_record *config, apply_build &build);
// fwmark (port | 0x80000) rules to table 100 at priority 104 for every
// enabled section with a port and without DSCP; IPv6 too where the section
// needs it. 0 or -1 at the first failure.
int setup_per_section_tproxy_rules(const config_record *config, const apply_build &build);
// Disables, for this apply, every section whose declared excluded lists gave
// no local rule set; returns the section count.
int config_disable_sections_with_unresolved_exclusions(const config_record *config, apply_build &build);
