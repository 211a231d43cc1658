// The core_helpers group: not in this build yet.
#include "selftest/case_report.h"
#include "selftest/selftest_groups.h"

int selftests_core_helpers() { return selftest_group_unavailable("core_helpers"); }
