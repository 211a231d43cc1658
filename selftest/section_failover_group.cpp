// The section failover group: not in this build yet.
#include "selftest/case_report.h"
#include "selftest/selftest_groups.h"

int selftests_section_failover() { return selftest_group_unavailable("section_failover"); }
