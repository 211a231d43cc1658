// The `test` command: a self-test group, `all`, or a diagnostic primitive.
#pragma once

// The argument vector begins with the word "test". Ends the process itself
// for a group, for "all" and for an unknown word; returns for the usage
// text, a primitive and parse_subscription.
void selftest_test_command(int argc, char **argv);

// Every group and inline check of `test all` in order; prints the total line
// and gives the exit status (1 when any suite failed).
int selftest_run_all();
