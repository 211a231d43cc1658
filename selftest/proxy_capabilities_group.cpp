// The aggregate proxy group: not in this build yet.
#include "selftest/case_report.h"
#include "selftest/selftest_groups.h"

int selftests_proxy_capabilities() { return selftest_group_unavailable("proxy_capabilities"); }
