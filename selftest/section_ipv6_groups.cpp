// The selective IPv6 and sing-box 1.14 DNS list groups: not in this build yet.
#include "selftest/case_report.h"
#include "selftest/selftest_groups.h"

int selftests_section_ipv6_integration() { return selftest_group_unavailable("section_ipv6_integration"); }
int selftests_section_ipv6_1_14() { return selftest_group_unavailable("section_ipv6_1_14"); }
int selftests_singbox_dns_1_14_lists() { return selftest_group_unavailable("singbox_dns_1_14_lists"); }
