// The log filter stage: every line passed on redacted with what the line
// before left it, a line too long cut and marked, a logger gone never stops
// the reading; and the program itself is the filter when started with its
// one word.
#include "core/log_filter.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "run_binary.h"
#include "secret_rows.h"

namespace {

// Runs the filter over `input` written from another thread; what it wrote.
// With `reader_gone` the output pipe has no reader: the filter must still
// read all of its input and return.
std::string filtered(const std::string &input, bool reader_gone = false) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  if (reader_gone) close(out[0]);
  std::thread writer([&] {
    for (size_t at = 0; at < input.size();) {
      const ssize_t n = write(in[1], input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(in[1]);
  });
  std::string text;
  std::thread reader([&] {
    char chunk[4096];
    for (ssize_t n; !reader_gone && (n = read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
  });
  EXPECT_EQ(log_filter_run(in[0], out[1]), 0);
  close(out[1]);
  writer.join();
  reader.join();
  close(in[0]);
  if (!reader_gone) close(out[0]);
  return text;
}

class LogFilterTest : public ::testing::Test {
 protected:
  // The filter ignores SIGPIPE for the process it runs in: put back.
  void SetUp() override { sigaction(SIGPIPE, nullptr, &saved_); }
  void TearDown() override { sigaction(SIGPIPE, &saved_, nullptr); }
  struct sigaction saved_ {};
};

}  // namespace

TEST_F(LogFilterTest, EachLineIsPassedOnRedacted) {
  const std::string blank_cut(LOG_FILTER_LINE_MAX - 20, 'a');
  const std::string long_word(LOG_FILTER_LINE_MAX, 'w');
  const struct {
    const char *what;
    std::string input, output;
  } cases[] = {
      {"lines", "password=hunter2 \x1b[31mred\x1b[0m\n{\"uuid\":\"x\"}\n", "password=[redacted] red\n{\"uuid\":\"[redacted]\"}\n"},
      {"a last line without its end", "one\ntoken=t0k", "one\ntoken=[redacted]\n"},
      {"empty lines and what redaction empties", "\n\x1b[0m\nkept\n", "kept\n"},
      {"a value on the line after its key", "password:\n  hunter2 more\nhunter3\n",
       "password:\n  [redacted] more\nhunter3\n"},
      // A line too long is cut at its limit and marked; a UUID the cut
      // parts is not shown, and the line's end still tells the next line
      // that its value comes.
      {"a line too long", blank_cut + " b831381d-6324-4d53-ad4f-8cda48b30811" + std::string(100, 'x') + "\nnext\n",
       blank_cut + " \u2026 [cut 136 bytes]\nnext\n"},
      {"a word too long alone", long_word + "w\nnext\n", long_word + "\u2026 [cut 1 bytes]\nnext\n"},
      {"a line too long that ends on a key", long_word + " password:\nhunter2\n",
       long_word + "\u2026 [cut 10 bytes]\n[redacted]\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(filtered(c.input), c.output) << c.what;
}

// Every form of the table, one line or many, comes out with no secret, no
// piece of one and no control character in any line, and the line's other
// words kept.
TEST_F(LogFilterTest, NoLineOfTheTableHoldsASecret) {
  std::vector<secret_row> rows = secret_rows();
  rows.insert(rows.end(), secret_rows_multiline().begin(), secret_rows_multiline().end());
  for (const secret_row &row : rows) {
    const std::string out = filtered(secret_row_text(row) + "\n");
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(secret_row_fault(line, row), "") << row.what << ": " << line;
    EXPECT_NE(out.find(row.kept), std::string::npos) << row.what << ": " << out;
  }
}

// A mebibyte of minified output without a blank is one line out: its first
// bytes, and the mark of what was cut.
TEST_F(LogFilterTest, ALongLineWithoutBlanksComesOutCutAndMarked) {
  std::string json = "{\"outbounds\":[";
  while (json.size() < (1u << 20)) json += "{\"type\":\"direct\",\"tag\":\"d\"},";
  const std::string out = filtered(json + "\n" + json + "\nnext\n");
  const std::string line = json.substr(0, LOG_FILTER_LINE_MAX) + "\u2026 [cut " +
                           std::to_string(json.size() - LOG_FILTER_LINE_MAX) + " bytes]\n";
  EXPECT_EQ(out, line + line + "next\n");
}

TEST_F(LogFilterTest, ALoggerGoneLeavesTheHelperWriting) {
  std::string much;
  while (much.size() < (1u << 20)) much += "line of a chatty helper\n";
  EXPECT_EQ(filtered(much, true), "");  // returned: the writer was never left blocked
}

TEST(LogFilterProgram, TheProgramIsTheFilterWithItsWord) {
  const run_result r = run_binary(KX_BINARY, {LOG_FILTER_WORD}, "dial https://u:pw@h.example/x psk=abc\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dial https://h.example psk=[redacted]\n");
}
