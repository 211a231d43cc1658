// Runs a program to completion with given arguments and standard input, and
// captures its standard output, standard error and exit status.
#pragma once

#include <string>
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
