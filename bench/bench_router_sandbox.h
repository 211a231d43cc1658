// Entering the router sandbox from a benchmark that runs the real daemon.
#pragma once

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include "tests/apply/router_sandbox.h"
#include "tests/daemon/daemon_sandbox.h"

// Enters the router sandbox; outside tests/sandbox/run the run is skipped
// with the reason and false comes back.
inline bool bench_enter_router_sandbox(daemon_sandbox::sandbox &sb, benchmark::State &state) {
  router_sandbox::enter(sb);
  if (!::testing::Test::HasFailure()) return true;
  state.SkipWithError("the router sandbox could not be entered (run it in tests/sandbox/run with KX_TEST_SANDBOX=1)");
  return false;
}
