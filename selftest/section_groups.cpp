// The section utility group: not in this build yet.
#include "selftest/case_report.h"
#include "selftest/selftest_groups.h"

int selftests_section_utils() { return selftest_group_unavailable("section_utils"); }
