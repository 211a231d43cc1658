// The identity of an engine binary: a touched or replaced file is a new
// identity, except inside one scope, where the first reading holds.
#include "engine/binary_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/uci_test_fixture.h"

namespace {

void write_program(const std::string &path, const std::string &body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
}

TEST(BinaryIdentity, ReplacedFileIsANewIdentityOutsideAScope) {
  uci_temp_tree tree;
  const std::string path = tree.root + "/engine";
  write_program(path, "");
  BinaryIdentity before, during, stat_during, after;
  ASSERT_EQ(binary_identity_read(path, &before), 1);
  {
    binary_identity_scope scope;
    ASSERT_EQ(binary_identity_read(path, &during), 1);
    ASSERT_EQ(binary_identity_stat(path, &stat_during), 1);
    write_program(path, "echo changed; exit 0");
    BinaryIdentity again, stat_again;
    EXPECT_EQ(binary_identity_read(path, &again), 1);
    EXPECT_TRUE(again == during) << "one reading per scope";
    EXPECT_EQ(binary_identity_stat(path, &stat_again), 1);
    EXPECT_TRUE(stat_again == stat_during);
  }
  ASSERT_EQ(binary_identity_read(path, &after), 1);
  EXPECT_FALSE(after == during);

  chmod(path.c_str(), 0644);
  EXPECT_EQ(binary_identity_read(path, &after), 0) << "not executable";
  EXPECT_EQ(binary_identity_stat(path, &after), 1);
  EXPECT_EQ(binary_identity_read(tree.root + "/missing", &after), 0);
}

}  // namespace
