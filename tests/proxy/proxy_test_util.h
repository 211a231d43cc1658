// Shared helpers of the proxy tests: capturing the log lines the parsers
// write, and Base64 for building link payloads.
#pragma once

#include "core/logger.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace proxy_test {

// The lines captured so far.
std::vector<std::string> captured();

// Every line written while the fixture lives is kept (syslog form "[module] text").
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static bool logged(const std::string &needle);
  static std::string all_lines();
};

std::string b64(const std::string &in, bool url = false, bool pad = true);

}  // namespace proxy_test
