// Runs a program to completion with given arguments and standard input, and
// captures its standard output, standard error and exit status.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct run_result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

run_result run_binary(const std::string &path, const std::vector<std::string> &args, const std::string &input = "",
                      const std::vector<std::string> &extra_env = {});

// The kestrelix binary under test.
run_result run_kestrelix(const std::vector<std::string> &args, const std::string &input = "");

// Runs a command in a fresh router sandbox of its own, nested in the one the
// tests run in: its /etc, /tmp, /run (bus socket, daemon lock) and /dev/log are
// private to it, so tests that need the system's fixed paths can run in
// parallel. Typically `sh -c SCRIPT` starting ubusd, fixtures and kestrelix.
run_result run_in_sandbox(const std::vector<std::string> &command, const std::string &input = "");

// Runs this test program's case `gtest_filter` again, with
// KX_TEST_PRIVATE_BUS=1, in a private sandbox whose bus serves `objects`
// (object path -> JSON of its methods, as the ubus_fixtures stand-in reads it).
run_result run_self_with_fixture_bus(const std::vector<std::pair<std::string, std::string>> &objects,
                                     const std::string &gtest_filter);
