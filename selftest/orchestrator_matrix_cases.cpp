// The soft matrix and hardening sections of the orchestrator group: not in
// this build yet.
#include "selftest/proxy_orchestrator_sections.h"

namespace {
void unavailable_section(selftest_cases &cases, const char *section) {
  selftest_group_unavailable(section);
  cases.fail("%s: not available in this build", section);
}
}  // namespace

void orchestrator_soft_matrix_cases(selftest_cases &cases) { unavailable_section(cases, "orchestrator soft matrix cases"); }
void orchestrator_hardening_cases(selftest_cases &cases) { unavailable_section(cases, "orchestrator hardening cases"); }
void orchestrator_soft_matrix_load_cases(selftest_cases &cases) {
  unavailable_section(cases, "orchestrator soft matrix load cases");
}
