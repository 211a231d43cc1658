// The sing-box DNS server group: not in this build yet.
#include "selftest/case_report.h"
#include "selftest/selftest_groups.h"

int selftests_singbox_dns_servers() { return selftest_group_unavailable("singbox_dns_servers"); }
