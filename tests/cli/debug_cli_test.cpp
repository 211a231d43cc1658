// The debug command dispatcher: exact matching, exit words and the help text.
#include "cli/debug_cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct dispatch_result {
  int result;
  std::string out;
};

dispatch_result dispatch(std::vector<std::string> words) {
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  int result = debug_cli_dispatch(static_cast<int>(words.size()), argv.data());
  return {result, testing::internal::GetCapturedStdout()};
}

TEST(DebugCli, ExitWordsEndTheSession) {
  for (const char *word : {"exit", "quit"}) {
    dispatch_result r = dispatch({word});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, "Exiting...\n");
  }
}

TEST(DebugCli, MatchingIsExactAndUnknownWordsAreNoError) {
  for (const char *word : {"Help", "help ", "check_sing_boxx", "reload", "stop", ""}) {
    dispatch_result r = dispatch({word});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, std::string("Unknown command: '") + word + "'. Type 'help' for available commands.\n");
  }
}

TEST(DebugCli, EmptyCallPrintsNothing) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(debug_cli_dispatch(0, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(DebugCli, HelpTextHasItsGroupsInOrder) {
  dispatch_result r = dispatch({"help", "ignored"});
  EXPECT_EQ(r.result, 0);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t nl = r.out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "every line ends with a newline";
    lines.push_back(r.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 90u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[2], "         Kestrelix DEBUG CLI - Тестирование функций             ");
  EXPECT_EQ(lines[10], "BASH EXECUTOR:");
  EXPECT_EQ(lines[11], "");
  EXPECT_EQ(lines[39], std::string(38, ' ') + "(default: www.youtube.com)");
  EXPECT_EQ(lines[62], "                                      - Opera Proxy: HTTP прокси http://127.0.0.1:18080");
  EXPECT_EQ(lines[83], "SYSTEM:");
  EXPECT_EQ(lines[84], "  reload                              Reload Kestrelix configuration from UCI");
  EXPECT_EQ(lines[88], "  exit, quit                          Exit the CLI");
  EXPECT_EQ(lines[89], "");
}

}  // namespace
