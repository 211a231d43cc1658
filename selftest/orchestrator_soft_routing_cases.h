// The validation, routing and bypass cases of the soft matrices (run after
// the soft decision drops of orchestrator_matrix_cases.cpp).
#pragma once

#include "selftest/case_report.h"

void orchestrator_soft_routing_cases(selftest_cases &cases);
