// Runs a self-test group in the test process with its standard output
// captured, so a GoogleTest case can name every failed self-test case.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct captured_group {
  int result = -1;
  std::string output;
  // The "[FAIL] " lines with the detail lines under them.
  std::vector<std::string> failures() const;
  int count(const std::string &prefix) const;  // lines that begin with the prefix
  // The labels of the "[SKIP] " lines, in order (without the marker).
  std::vector<std::string> skips() const;
};

captured_group run_captured(const std::function<int()> &group);
