// The preparation steps that fill the helper plan of one apply: the proxy
// parse and the staged xray files, then the ports and staged files of
// TrustTunnel, OpenFlux, NaiveProxy and FPTN.
#pragma once

#include "apply/helper_plan.h"
#include "config/apply_build.h"
#include "config/config_record.h"

// The preparation steps, in the order an apply runs them before the staged
// sing-box generation.
// 0, the proxy parse's own negative result, or -1 (invalid bridge allocation).
int config_prepare_xray(const config_record *config, apply_build &build, helper_plan *plan);
int config_prepare_trusttunnel(const config_record *config, apply_build &build, helper_plan *plan);  // 0 always
void openflux_assign_ports(const config_record *config, apply_build &build, helper_plan *plan);
int config_prepare_naive(const config_record *config, apply_build &build, helper_plan *plan);  // 0 always
int config_prepare_fptn(const config_record *config, apply_build &build, helper_plan *plan);   // 0, or -1 without a configuration

// True when a section that counts for helpers declares an xray source that
// gave no xray-routed proxy after the proxy parse: an xray outbound, a link
// the orchestrator sends to xray (each distinct link decided once per call),
// or a failed subscription, as its main, chain or failover source.
bool config_xray_sources_unresolved(const config_record *config, const apply_build &build);
