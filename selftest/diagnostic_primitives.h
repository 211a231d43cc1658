// The diagnostic primitives of the `test` command: one operation of the
// lower layers against the live system, its raw result on standard output.
// Command line only: nothing of the bus reaches them.
#pragma once

// Runs the primitive `word` with the words after it; false when `word` is
// not a primitive.
bool selftest_run_primitive(const char *word, int argc, char **argv);
