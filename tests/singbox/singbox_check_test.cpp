// The engine check through the sing-box stand-in: what is logged for a
// refused directory, paths that need quoting, a missing binary and a check
// that runs out of time; the check through the validated-config cache; and
// the rule-set decompiler's path guard.
#include "singbox/singbox_check.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/environment.h"
#include "core/singbox_binary.h"
#include "log_capture.h"
#include "secret_rows.h"
#include "platform/uci_test_fixture.h"

namespace {

class SingboxCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(singbox_binary_path(binary_), 1) << "the sing-box stand-in is on PATH in the sandbox";
    log_capture_start();
  }
  void TearDown() override {
    log_capture_stop();
    unsetenv("KX_SINGBOX_SLEEP_MS");
    unsetenv("KX_SINGBOX_EXIT");
    unsetenv("KX_SINGBOX_CHECK_FATAL");
  }
  std::string dir_with(const std::string &name, const std::string &dns) {
    std::string dir = tree_.root + "/" + name;
    mkdir(dir.c_str(), 0755);
    uci_temp_tree::write(dir + "/10-dns.json", dns);
    return dir;
  }
  uci_temp_tree tree_;
  std::string binary_;
};

TEST_F(SingboxCheckTest, RefusalsLogTheirFirstLineUnderTheLabel) {
  struct row {
    const char *dns;
    int rc;
    const char *logged;
  } rows[] = {
      {R"({"dns":{"servers":[{"type":"udp","tag":"a","server":"1.1.1.1"}]}})", 0, nullptr},
      {R"({"dns":{"servers":[{"type":"udp","tag":"a","server":"1.1.1.1","port":53}]}})", -1,
       "Generator-owned sing-box config config check failed: FATAL[0000] decode config at "},
      {R"({"dns":{"servers":[{"tag":"x","address":"8.8.8.8"}]}})", -1,
       "Generator-owned sing-box config config check failed: ERROR[0000] legacy DNS servers is deprecated"},
  };
  int n = 0;
  for (const row &r : rows) {
    log_capture_clear();
    std::string dir = dir_with("case " + std::to_string(n++), r.dns);  // a blank in the path
    EXPECT_EQ(singbox_gen_check_config(dir.c_str(), "Generator-owned sing-box config"), r.rc) << r.dns;
    if (!r.logged) {
      EXPECT_FALSE(logged("check failed"));
      continue;
    }
    EXPECT_TRUE(logged(r.logged)) << r.dns;
    for (const std::string &line : logged_lines()) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
}

// No row of the table leaves a secret in the line of a refused check: each
// as the engine's first line, and each inside a first line that fills the
// capture, the capture's end inside its secret.
TEST_F(SingboxCheckTest, ARefusalIsLoggedWithoutASecret) {
  const std::string dir = dir_with("refused", R"({"dns":{"servers":[{"type":"udp","tag":"a","server":"1.1.1.1"}]}})");
  const size_t prefix = std::string("FATAL[0000] ").size();  // the engine's level word, uncoloured
  constexpr size_t capture = 4095;                           // what the check keeps of the output
  for (const secret_row &row : secret_rows()) {
    const std::string &line = row.lines[0];
    const size_t secret = row.secrets.empty() ? 0 : line.find(row.secrets[0]);
    std::vector<std::string> messages = {line};
    for (size_t d : {8, 14}) messages.push_back(secret_row_filler(capture - prefix - secret - d) + line);
    for (const std::string &message : messages) {
      log_capture_clear();
      setenv("KX_SINGBOX_CHECK_FATAL", message.c_str(), 1);
      EXPECT_EQ(singbox_gen_check_config_with(binary_.c_str(), dir.c_str(), "Generator-owned sing-box config"), -1);
      EXPECT_TRUE(logged("Generator-owned sing-box config config check failed: FATAL[0000] ")) << row.what;
      for (const std::string &logged_line : logged_lines())
        EXPECT_EQ(secret_row_fault(logged_line, row), "") << row.what << ": " << logged_line;
      EXPECT_TRUE(message != line || logged(row.kept)) << row.what;
    }
  }
}

TEST_F(SingboxCheckTest, UnknownMemberIsNamedWithTheEngineText) {
  std::string dir = dir_with("unknown", R"({"dns":{"servers":[{"type":"udp","tag":"x","server":"8.8.8.8","port":53}]}})");
  EXPECT_EQ(singbox_gen_check_config(dir.c_str(), "Generator-owned sing-box config"), -1);
  EXPECT_TRUE(logged("Generator-owned sing-box config config check failed: FATAL[0000] decode config at " + dir +
                     "/10-dns.json: dns.servers[0].port: json: unknown field \"port\""));
}

TEST_F(SingboxCheckTest, OutputWithoutTextAndMissingBinary) {
  std::string dir = dir_with("forced", "{}");
  setenv("KX_SINGBOX_EXIT", "3", 1);
  EXPECT_EQ(singbox_gen_check_config_with(binary_.c_str(), dir.c_str(), ""), -1);
  EXPECT_TRUE(logged("sing-box generator config check failed: FATAL[0000] stand-in: forced exit"));
  unsetenv("KX_SINGBOX_EXIT");

  std::string path = getenv("PATH");
  env_fake_scope fake(tree_.root);
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(singbox_gen_check_config(dir.c_str(), "Probe"), -1);
  setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(logged("Probe config check failed: sing-box binary not found"));
}

TEST_F(SingboxCheckTest, ACheckThatOverrunsItsTimeOutFails) {
  env_fake_scope fake(tree_.root, env_time::real);
  mkdir((tree_.root + "/etc").c_str(), 0755);
  mkdir((tree_.root + "/etc/config").c_str(), 0755);
  uci_temp_tree::write(tree_.root + "/etc/config/kestrelix",
                       "config settings 'settings'\n\toption timeout_singbox_check '5'\n");
  EXPECT_EQ(singbox_check_timeout_ms(), 5000);
  std::string dir = dir_with("slow", "{}");
  setenv("KX_SINGBOX_SLEEP_MS", "30000", 1);
  EXPECT_EQ(singbox_gen_check_config_with(binary_.c_str(), dir.c_str(), "Slow"), -1);
  EXPECT_TRUE(logged("Slow config check failed"));
}

// A private copy of the stand-in first on PATH, so its identity can change,
// and its check runs counted.
class SingboxCachedCheckTest : public SingboxCheckTest {
 protected:
  void SetUp() override {
    SingboxCheckTest::SetUp();
    const std::string bin = tree_.root + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(binary_, bin + "/sing-box");
    path_ = getenv("PATH");
    setenv("PATH", (bin + ":" + path_).c_str(), 1);
    calls_ = tree_.root + "/calls";
    setenv("KX_SINGBOX_CALLS", calls_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    unsetenv("KX_SINGBOX_CALLS");
    SingboxCheckTest::TearDown();
  }
  int check_runs() {
    std::ifstream in(calls_);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind("check -C", 0) == 0;
    return n;
  }
  std::string path_, calls_;
};

TEST_F(SingboxCachedCheckTest, OnlyAnAcceptedUnchangedDirectoryIsNotCheckedAgain) {
  const char *good = R"({"dns":{"servers":[{"type":"udp","tag":"a","server":"1.1.1.1"}]}})";
  const char *other = R"({"dns":{"servers":[{"type":"udp","tag":"a","server":"9.9.9.9"}]}})";
  const char *refused = R"({"dns":{"servers":[{"type":"udp","tag":"a","server":"1.1.1.1","port":53}]}})";
  const std::string dir = dir_with("live", good);
  const std::string twin = dir_with("twin", good);
  const struct step {
    const char *what;
    std::string dir;
    const char *file, *text;  // written before the check, unless null
    int rc, runs;             // the result and the check runs so far
  } steps[] = {
      {"first check", dir, nullptr, nullptr, 0, 1},
      {"unchanged", dir, nullptr, nullptr, 0, 1},
      {"the same files elsewhere", twin, nullptr, nullptr, 0, 1},
      {"a changed file", dir, "10-dns.json", other, 0, 2},
      {"a new file", dir, "20-more.json", "{}", 0, 3},
      {"a file the engine does not read", dir, "notes.txt", "x", 0, 3},
      {"refused", dir, "10-dns.json", refused, -1, 4},
      {"refused again", dir, nullptr, nullptr, -1, 5},
  };
  for (const step &s : steps) {
    if (s.file) uci_temp_tree::write(s.dir + "/" + s.file, s.text);
    log_capture_clear();
    EXPECT_EQ(singbox_gen_check_config_cached(s.dir.c_str(), "DNS-only recovery"), s.rc) << s.what;
    EXPECT_EQ(check_runs(), s.runs) << s.what;
    EXPECT_EQ(logged("DNS-only recovery config check failed: FATAL[0000] decode config at "), s.rc != 0) << s.what;
  }
}

TEST_F(SingboxCachedCheckTest, AChangedBinaryChecksAgain) {
  const std::string dir = dir_with("live", R"({"dns":{"servers":[{"type":"udp","tag":"a","server":"1.1.1.1"}]}})");
  EXPECT_EQ(singbox_gen_check_config_cached(dir.c_str(), "DNS-only recovery"), 0);
  const struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (tree_.root + "/bin/sing-box").c_str(), times, 0), 0);
  EXPECT_EQ(singbox_gen_check_config_cached(dir.c_str(), "DNS-only recovery"), 0);
  EXPECT_EQ(check_runs(), 2);
}

TEST_F(SingboxCheckTest, DecompileRefusesUnsafePathsBeforeRunningAnything) {
  std::string out;
  EXPECT_EQ(decompile_ruleset("/tmp/a'b.srs", "/tmp/a.json", &out, true), -1);
  EXPECT_EQ(out, "Invalid path characters");
  EXPECT_TRUE(logged("Unsafe path in decompile_ruleset: srs=/tmp/a'b.srs json=/tmp/a.json"));
  EXPECT_EQ(decompile_ruleset(nullptr, "/tmp/a.json", nullptr, false), -1);
  EXPECT_TRUE(logged("srs=NULL"));
}

}  // namespace
