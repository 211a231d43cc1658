// The parts of the proxy_matrix group: the capability model checked feature
// by feature, without routing or emitting. Each part prints its case lines
// and returns its number of failed cases.
#pragma once

#include <cstdint>

#include "selftest/case_report.h"
#include "selftest/fixture_record_fields.h"

enum : uint32_t { CAPABILITY_SURFACE_SINGBOX = 0, CAPABILITY_SURFACE_XRAY = 1 };

// An xhttp extra whose download block carries a socket option only xray can
// apply: valid for xray, never for sing-box's native xhttp.
inline constexpr const char *kNativeOnlyXhttpExtra =
    R"({"download":{"network":"xhttp","xhttp_settings":{"path":"/dl"},"sockopt":{"mark":1}}})";

// One row of the capability case table: a fixture record, the feature and
// surface asked about, and the answer the capability check must give (its
// reason, hint and verdict; the verdict sits beside the flag so that a row
// packs without padding).
struct capability_case {
  const char *name;
  uint32_t feature;
  uint32_t surface;
  fixture_fields record;
  const char *reason;  // capability reason name ("none" for none)
  const char *hint;    // the default fingerprint, or none
  uint32_t verdict;
  // A sing-box build that carries xhttp natively with its extra settings;
  // every other runtime flag of the row's capability set stays off.
  bool native_xhttp_extras = false;
};

// One row: 0 when the check answers as the row expects, else 1 after the
// failure line and its details.
int proxy_capabilities_case_run(selftest_cases &cases, const capability_case &row);
// Every row of the table, then the table's tally line.
int selftests_capability_table_cases(selftest_cases &cases);

int selftests_xhttp_key_cases(selftest_cases &cases);
int selftests_decision_matrix_cases(selftest_cases &cases);
int selftests_singbox_runtime_caps_cases(selftest_cases &cases);
