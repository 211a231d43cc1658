// The DNS response parser and outbound diagnostics groups: not in this build yet.
#include "selftest/case_report.h"
#include "selftest/selftest_groups.h"

int selftests_dns_response_parser() { return selftest_group_unavailable("dns_response_parser"); }
int selftests_outbound_diagnostics() { return selftest_group_unavailable("outbound_diagnostics"); }
