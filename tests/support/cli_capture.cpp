#include "cli_capture.h"

#include <gtest/gtest.h>

std::string run_cli_command(void (*command)(int, char **), std::vector<std::string> words) {
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  command(int(words.size()), argv.data());
  return testing::internal::GetCapturedStdout();
}
