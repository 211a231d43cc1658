// The sections of the proxy_orchestrator group, in the order the group runs
// them (see proxy_orchestrator_group.cpp). Each prints its case lines and
// counts its failures in the group's tally.
#pragma once

#include "selftest/case_report.h"

// Link parser normalisation and validation.
void orchestrator_parser_cases(selftest_cases &cases);
// Transport storage, typed imports and importers.
void orchestrator_transport_cases(selftest_cases &cases);
// xray emit, forced routes on SOCKS and HTTPS proxies, URL import routes,
// facts and field drops.
void orchestrator_emitter_cases(selftest_cases &cases);
// Soft decision drops, runtime probe independence, canonical rejects, soft
// matrix validation and routing.
void orchestrator_soft_matrix_cases(selftest_cases &cases);
// Imported invalid states, direct parser hardening and force_singbox drops
// of xray-only fields.
void orchestrator_hardening_cases(selftest_cases &cases);
// Soft decision load validation.
void orchestrator_soft_matrix_load_cases(selftest_cases &cases);
