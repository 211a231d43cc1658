// The runner of the `test` command: not in this build yet.
#include "selftest/test_command.h"

#include "selftest/case_report.h"

void selftest_test_command(int, char **) { selftest_group_unavailable("runner"); }
