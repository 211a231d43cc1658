// The `test` command: a self-test group, `all`, or a diagnostic primitive.
#pragma once

// The argument vector begins with the word "test". Ends the process itself
// for a group and for "all"; returns for everything else.
void selftest_test_command(int argc, char **argv);
