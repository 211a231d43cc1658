// Which sing-box the daemon runs: PATH first, then the fixed install path,
// and never a path that could not be handed to a command safely.
#include "core/singbox_binary.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "core/environment.h"
#include "platform/uci_test_fixture.h"

namespace {

class SingboxBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_path_ = getenv("PATH") ? getenv("PATH") : ""; }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  std::string program(const std::string &dir) {
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/sing-box";
    uci_temp_tree::write(path, "#!/bin/sh\n");
    chmod(path.c_str(), 0755);
    return path;
  }

  uci_temp_tree tree_;
  std::string saved_path_;
};

TEST_F(SingboxBinaryTest, PathComesBeforeTheInstallPathWhichComesBeforeNothing) {
  env_fake_scope fake(tree_.root);
  mkdir((tree_.root + "/usr").c_str(), 0755);
  std::string installed = program(tree_.root + "/usr/bin");
  std::string on_path = program(tree_.root + "/opt");
  std::string out;

  setenv("PATH", (tree_.root + "/empty:" + tree_.root + "/opt").c_str(), 1);
  EXPECT_EQ(singbox_binary_path(out), 1);
  EXPECT_EQ(out, on_path);

  setenv("PATH", (tree_.root + "/empty").c_str(), 1);
  EXPECT_EQ(singbox_binary_path(out), 1);
  EXPECT_EQ(out, installed);

  chmod(installed.c_str(), 0644);
  EXPECT_EQ(singbox_binary_path(out), 0);
  EXPECT_EQ(out, "");
}

TEST_F(SingboxBinaryTest, APathACommandCouldMisreadCountsAsMissing) {
  env_fake_scope fake(tree_.root);
  program(tree_.root + "/a;b");
  setenv("PATH", (tree_.root + "/a;b").c_str(), 1);
  std::string out = "stale";
  EXPECT_EQ(singbox_binary_path(out), 0);
  EXPECT_EQ(out, "");
}

// One build sees one binary: inside a scope the answer made when the
// outermost scope opened holds, whatever PATH says meanwhile.
TEST_F(SingboxBinaryTest, ScopeKeepsTheFirstAnswer) {
  env_fake_scope fake(tree_.root);
  std::string first = program(tree_.root + "/one");
  std::string second = program(tree_.root + "/two");
  setenv("PATH", (tree_.root + "/one").c_str(), 1);
  std::string out;
  {
    singbox_binary_scope scope;
    setenv("PATH", (tree_.root + "/two").c_str(), 1);
    {
      singbox_binary_scope inner;
      EXPECT_EQ(singbox_binary_path(out), 1);
      EXPECT_EQ(out, first);
    }
    EXPECT_EQ(singbox_binary_path(out), 1);
    EXPECT_EQ(out, first);
  }
  EXPECT_EQ(singbox_binary_path(out), 1);
  EXPECT_EQ(out, second);
}

}  // namespace
