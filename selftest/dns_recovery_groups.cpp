// The DNS catalog and DNS-only patch groups: not in this build yet.
#include "selftest/case_report.h"
#include "selftest/selftest_groups.h"

int selftests_dns_candidate_catalog() { return selftest_group_unavailable("dns_candidate_catalog"); }
int selftests_dns_recovery_patch() { return selftest_group_unavailable("dns_recovery_patch"); }
