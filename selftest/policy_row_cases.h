// Three self-test cases that run one product decision over a table of rows:
// the bootstrap carrier's current-route probe (core_helpers), the helper
// ports a bootstrap start-up does not wait for (section_utils) and the
// start-up readiness verdict (http_transport_plan). Each group runs its own
// rows; a test may run a planted wrong row to see the case fail.
#pragma once

#include <vector>

#include "apply/startup_readiness.h"
#include "selftest/case_report.h"

// The probe double answers `answer`; the step must call it once and give
// `ready`. A failure prints "[FAIL] " and the label; a pass prints nothing.
struct current_route_probe_row {
  int answer;
  int ready;
};
const std::vector<current_route_probe_row> &selftest_current_route_probe_rows();
bool selftest_current_route_probe_case(selftest_cases &cases, const std::vector<current_route_probe_row> &rows);

// Whether a bootstrap carrier leaves the port to the helper's own reconcile.
struct helper_port_pool_row {
  int port;
  bool local_pool;
};
const std::vector<helper_port_pool_row> &selftest_helper_port_pool_rows();
bool selftest_helper_port_pool_case(selftest_cases &cases, const std::vector<helper_port_pool_row> &rows);

struct startup_verdict_row {
  startup_connectivity seen;
  startup_verdict verdict;
};
const std::vector<startup_verdict_row> &selftest_startup_verdict_rows();
bool selftest_startup_verdict_case(selftest_cases &cases, const std::vector<startup_verdict_row> &rows);
