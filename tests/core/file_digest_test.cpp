// SHA-256 of bytes and of files against a published test vector, so a
// stored certificate's name and a download's check mean what they say.
#include "core/file_digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char *kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char *kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(FileDigest, BytesAndFilesGiveTheKnownDigests) {
  std::string digest;
  ASSERT_EQ(text_sha256_hex("abc", &digest), 0);
  EXPECT_EQ(digest, kAbc);
  ASSERT_EQ(text_sha256_hex("", &digest), 0);
  EXPECT_EQ(digest, kEmpty);

  char path[] = "/tmp/file_digest_test.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  ASSERT_EQ(file_sha256_hex(path, &digest), 0);
  EXPECT_EQ(digest, kAbc);
  unlink(path);
  EXPECT_EQ(file_sha256_hex(path, &digest), -1);
  EXPECT_TRUE(digest.empty());
}

}  // namespace
