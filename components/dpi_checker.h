// The DPI checker: probes a list of test URLs on hosting and CDN providers,
// five at a time, and counts how many got through. The list comes from the
// service API, else a built-in one.
#pragma once

#include <vector>

#include "components/dpi_probe.h"
#include "components/dpi_test_list.h"

constexpr int DPI_CHECK_PARALLEL = 5;
constexpr int DPI_CHECK_TASKS_MAX = 100;
constexpr int DPI_CHECK_TIMEOUT_DEFAULT_S = 15;
constexpr int DPI_CHECK_TIMEOUT_MIN_S = 3;
constexpr int DPI_CHECK_TIMEOUT_MAX_S = 30;

// One probe of one test, with its label.
struct dpi_task {
  const dpi_test *test = nullptr;
  std::string label;
};

// The built-in test list (20 tests).
const std::vector<dpi_test> &dpi_builtin_tests();
// The tasks of a list: each test `times` times, at most 100 in all.
std::vector<dpi_task> dpi_make_tasks(const std::vector<dpi_test> &tests);
// engine.dpi_check_timeout within 3..30, else 15.
int dpi_check_timeout_s();

// Runs one check; either output may be null.
void dpi_checker_run(int *out_tasks, int *out_accessible);
