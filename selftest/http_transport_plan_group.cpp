// The HTTP transport plan group: not in this build yet.
#include "selftest/case_report.h"
#include "selftest/selftest_groups.h"

int selftests_http_transport_plan() { return selftest_group_unavailable("http_transport_plan"); }
