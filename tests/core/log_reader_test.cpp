// The system log reader against the logread stand-in (fixture logs, a missing
// bus, a logread that hangs) and the log-file fallback; the tail reader.
#include "core/log_reader.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/environment.h"
#include "net_test_env.h"

using namespace net_test;

namespace {

std::vector<std::string> split(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string log_line(int n, const char *tag = "kestrelix[1234]") {
  return "Sun Dec 14 07:00:00 2026 daemon.info " + std::string(tag) + ": line " + std::to_string(n);
}

class LogReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx-logread-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fixture = dir + "/fixture.log";
    // The log files of the fallback live in the test's own tree.
    env.emplace(dir);
    ASSERT_EQ(sh("mkdir -p '" + dir + "/tmp' '" + dir + "/var/log'"), 0);
    syslog_path = dir + "/tmp/syslog";
    messages_path = dir + "/var/log/messages";
    unsetenv("KX_LOGREAD_MODE");
    unsetenv("KX_LOGREAD_FIXTURE");
  }
  void TearDown() override {
    env.reset();
    unsetenv("KX_LOGREAD_MODE");
    unsetenv("KX_LOGREAD_FIXTURE");
    sh("rm -rf '" + dir + "'");
  }
  void write(const std::string &path, const std::vector<std::string> &lines) {
    std::ofstream out(path);
    for (const auto &l : lines) out << l << "\n";
  }
  void use_fixture(const std::vector<std::string> &lines) {
    write(fixture, lines);
    setenv("KX_LOGREAD_FIXTURE", fixture.c_str(), 1);
  }
  // Processes still running with our fixture in their environment.
  int fixture_processes() {
    int count = 0;
    DIR *d = opendir("/proc");
    if (!d) return -1;
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      std::ifstream env(std::string("/proc/") + e->d_name + "/environ");
      std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
      if (all.find("KX_LOGREAD_FIXTURE=" + fixture) != std::string::npos && std::to_string(getpid()) != e->d_name)
        count++;
    }
    closedir(d);
    return count;
  }

  log_capture logs;
  std::string dir, fixture, syslog_path, messages_path;
  std::optional<env_fake_scope> env;
};

const char *const kPatterns[] = {"kestrelix", nullptr, "sing-box"};

TEST_F(LogReaderTest, KeepsTheLastMatchingLinesInOrder) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 1500; ++i) {
    lines.push_back(log_line(i));
    lines.push_back(log_line(i, "dnsmasq[77]"));
  }
  lines.push_back("Sun Dec 14 07:00:01 2026 daemon.err sing-box[9]: FATAL one");
  use_fixture(lines);

  std::vector<char> out(1 << 20);
  int n = log_reader(kPatterns, 3, 1000, out.data(), out.size());
  ASSERT_EQ(n, 1000);
  auto kept = split(out.data());
  ASSERT_EQ(kept.size(), 1000u);
  EXPECT_EQ(kept.front(), log_line(502));
  EXPECT_EQ(kept[998], log_line(1500));
  EXPECT_EQ(kept.back(), "Sun Dec 14 07:00:01 2026 daemon.err sing-box[9]: FATAL one");
  EXPECT_EQ(std::string(out.data()).find("dnsmasq"), std::string::npos);
  EXPECT_NE(out.data()[strlen(out.data()) - 1], '\n');

  // Exactly 1500 matching lines and room for 1000: lines 501 to 1500.
  const char *one[] = {"kestrelix"};
  ASSERT_EQ(log_reader(one, 1, 1000, out.data(), out.size()), 1000);
  kept = split(out.data());
  EXPECT_EQ(kept.front(), log_line(501));
  EXPECT_EQ(kept.back(), log_line(1500));
}

TEST_F(LogReaderTest, LongLinesAreTestedPieceByPiece) {
  std::string tail_match = std::string(1100, 'x') + "kestrelix" + std::string(391, 'y'); // 1500 characters
  std::string head_match = "kestrelix" + std::string(1991, 'z');                      // 2000 characters
  use_fixture({tail_match, head_match});
  std::vector<char> out(16384);
  const char *one[] = {"kestrelix"};
  ASSERT_EQ(log_reader(one, 1, 10, out.data(), out.size()), 2);
  auto kept = split(out.data());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], tail_match.substr(1023)); // the second piece of the first line
  EXPECT_EQ(kept[1], head_match.substr(0, 1023));
}

TEST_F(LogReaderTest, SmallBufferIsCutButTheCountStays) {
  use_fixture({log_line(1), log_line(2), log_line(3)});
  char out[40];
  ASSERT_EQ(log_reader(kPatterns, 3, 10, out, sizeof out), 3);
  EXPECT_EQ(strlen(out), sizeof out - 2);
  EXPECT_EQ(std::string(out), (log_line(1) + "\n" + log_line(2)).substr(0, sizeof out - 2));
}

TEST_F(LogReaderTest, FallsBackToTheLogFileWhenLogreadFails) {
  write(messages_path, {log_line(7), "other", log_line(8)});
  std::vector<char> out(4096);
  // No bus: logread fails without printing anything.
  setenv("KX_LOGREAD_MODE", "no-ubus", 1);
  ASSERT_EQ(log_reader(kPatterns, 3, 10, out.data(), out.size()), 2);
  EXPECT_EQ(std::string(out.data()), log_line(7) + "\n" + log_line(8));

  // The bus is there but logd is not.
  setenv("KX_LOGREAD_FIXTURE", fixture.c_str(), 1);
  setenv("KX_LOGREAD_MODE", "no-log-object", 1);
  setenv("KX_LOGREAD_RETRY_MS", "5", 1);
  ASSERT_EQ(log_reader(kPatterns, 3, 10, out.data(), out.size()), 2);

  // "/tmp/syslog" comes first when both exist.
  write(syslog_path, {log_line(9)});
  ASSERT_EQ(log_reader(kPatterns, 3, 10, out.data(), out.size()), 1);
  EXPECT_EQ(std::string(out.data()), log_line(9));
  EXPECT_EQ(syslog_file_path(), syslog_path);
}

TEST_F(LogReaderTest, EmptyLogIsNotAFailure) {
  write(messages_path, {log_line(7)});
  use_fixture({});
  std::vector<char> out(4096, 'q');
  EXPECT_EQ(log_reader(kPatterns, 3, 10, out.data(), out.size()), 0);
  EXPECT_STREQ(out.data(), "");
}

TEST_F(LogReaderTest, NoSourceAndBadArguments) {
  std::vector<char> out(64);
  setenv("KX_LOGREAD_MODE", "no-ubus", 1);
  EXPECT_EQ(syslog_file_path(), "");
  EXPECT_EQ(log_reader(kPatterns, 3, 10, out.data(), out.size()), -1);
  mkdir(messages_path.c_str(), 0755); // not a regular file
  EXPECT_EQ(syslog_file_path(), "");
  unsetenv("KX_LOGREAD_MODE");
  use_fixture({log_line(1)});
  EXPECT_EQ(log_reader(kPatterns, 0, 10, out.data(), out.size()), -1);
  EXPECT_EQ(log_reader(nullptr, 1, 10, out.data(), out.size()), -1);
  EXPECT_EQ(log_reader(kPatterns, 3, 10, nullptr, 64), -1);
  EXPECT_EQ(log_reader(kPatterns, 3, 10, out.data(), 1), -1);
}

TEST_F(LogReaderTest, HangingLogreadIsStoppedAfterItsWait) {
  use_fixture({log_line(1), log_line(2)});
  setenv("KX_LOGREAD_MODE", "hang", 1);
  // The waits leave a loaded machine time to start the stand-in; once it has
  // printed its lines it never writes again.
  const log_reader_waits short_line_wait{1500, 20000};
  // Durations on the environment's clock, the one the reader waits by: the
  // wait never ends before its deadline, so the lower bound is exact; the
  // upper bounds leave a loaded sanitizer build several times the expected
  // time (the wait plus stopping the stand-in).
  std::vector<char> out(4096);
  int64_t start = env_monotonic_ms();
  ASSERT_EQ(log_reader(kPatterns, 3, 10, out.data(), out.size(), short_line_wait), 2);
  int64_t took = env_monotonic_ms() - start;
  EXPECT_GE(took, 1500);
  EXPECT_LT(took, 15000);
  EXPECT_TRUE(logs.has("[log_reader] log_reader: timeout reading logread"));
  EXPECT_EQ(fixture_processes(), 0);

  logs.clear();
  const log_reader_waits short_total{20000, 2000};
  start = env_monotonic_ms();
  ASSERT_EQ(log_reader(kPatterns, 3, 10, out.data(), out.size(), short_total), 2);
  took = env_monotonic_ms() - start;
  EXPECT_GE(took, 2000);
  EXPECT_LT(took, 15000);
  EXPECT_TRUE(logs.has("log_reader: global timeout exceeded"));
  EXPECT_EQ(fixture_processes(), 0);
}

TEST_F(LogReaderTest, TailOfAFile) {
  std::string path = dir + "/engine.log";
  std::vector<std::string> lines;
  for (int i = 1; i <= 2000; ++i) lines.push_back("l" + std::to_string(i));
  write(path, lines);
  std::vector<char> out(1 << 17);
  ASSERT_EQ(file_read_tail_lines(path.c_str(), 100, out.data(), out.size()), 100);
  auto kept = split(out.data());
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front(), "l1901");
  EXPECT_EQ(kept.back(), "l2000");
  // At most the last 512 lines are considered.
  EXPECT_EQ(file_read_tail_lines(path.c_str(), 1000, out.data(), out.size()), 512);
  EXPECT_EQ(split(out.data()).front(), "l1489");

  // Blank lines are dropped; a last line without a newline counts.
  {
    std::ofstream f(path);
    f << "a\n\n\nb\n\nc";
  }
  ASSERT_EQ(file_read_tail_lines(path.c_str(), 10, out.data(), out.size()), 3);
  EXPECT_STREQ(out.data(), "a\nb\nc");

  // Only the last 64 KiB are read.
  {
    std::ofstream f(path);
    f << std::string(70000, 'h') << "\nlast\n";
  }
  ASSERT_EQ(file_read_tail_lines(path.c_str(), 10, out.data(), out.size()), 2);
  EXPECT_EQ(split(out.data())[0], std::string(65530, 'h'));

  { std::ofstream f(path); }
  EXPECT_EQ(file_read_tail_lines(path.c_str(), 10, out.data(), out.size()), 0);
  EXPECT_EQ(file_read_tail_lines((dir + "/none").c_str(), 10, out.data(), out.size()), -1);
  EXPECT_EQ(file_read_tail_lines(path.c_str(), 0, out.data(), out.size()), -1);
  EXPECT_EQ(file_read_tail_lines(nullptr, 10, out.data(), out.size()), -1);
}

} // namespace
