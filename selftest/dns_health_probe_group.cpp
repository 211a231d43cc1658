// The DNS health probe group: not in this build yet.
#include "selftest/case_report.h"
#include "selftest/selftest_groups.h"

int selftests_dns_health_probe() { return selftest_group_unavailable("dns_health_probe"); }
