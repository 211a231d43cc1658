// The helper groups: not in this build yet.
#include "selftest/case_report.h"
#include "selftest/selftest_groups.h"

int selftests_core_helpers() { return selftest_group_unavailable("core_helpers"); }
int selftests_list_helpers() { return selftest_group_unavailable("list_helpers"); }
int selftests_json_helpers() { return selftest_group_unavailable("json_helpers"); }
