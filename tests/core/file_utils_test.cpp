#include "core/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

class FileUtils : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx-file-utils-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs_remove_tree(dir_.c_str()); }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  void put(const std::string &name, const std::string &text, mode_t mode = 0644) {
    std::string p = path(name);
    std::ofstream(p, std::ios::binary) << text;
    chmod(p.c_str(), mode);
  }
  std::string get(const std::string &name) const {
    auto data = file_read_all(path(name).c_str());
    return data ? *data : std::string("<missing>");
  }
  static mode_t mode_of(const std::string &p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return 07777;
    return st.st_mode & 07777;
  }
  std::vector<std::string> names(const std::string &sub) const {
    std::vector<std::string> out;
    std::string where = sub.empty() ? dir_ : path(sub);
    if (DIR *d = opendir(where.c_str())) {
      while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

using strings = std::vector<std::string>;

}  // namespace

TEST_F(FileUtils, TextReaders) {
  put("a", "abc\n");
  std::string out;
  EXPECT_EQ(file_read_text(path("a").c_str(), out, 64), FILE_READ_OK);
  EXPECT_EQ(out, "abc");
  put("long", "0123456789abcdef");
  EXPECT_EQ(file_read_text(path("long").c_str(), out, 10), FILE_READ_OK);
  EXPECT_EQ(out, "012345678");
  EXPECT_EQ(file_read_text("", out, 10), FILE_READ_INVALID);
  EXPECT_EQ(file_read_text(nullptr, out, 10), FILE_READ_INVALID);
  EXPECT_EQ(file_read_text(path("none").c_str(), out, 10), FILE_READ_FAILED);

  put("lines", "first\nsecond\n");
  EXPECT_EQ(file_read_first_line(path("lines").c_str(), out, 64), FILE_READ_OK);
  EXPECT_EQ(out, "first");
  EXPECT_EQ(file_read_first_line(path("lines").c_str(), out, 4), FILE_READ_OK);
  EXPECT_EQ(out, "fir");
  put("empty", "");
  EXPECT_EQ(file_read_first_line(path("empty").c_str(), out, 64), FILE_READ_FAILED);
  EXPECT_EQ(file_read_first_line("", out, 64), FILE_READ_INVALID);
}

TEST_F(FileUtils, ReadAllCapAndLinks) {
  put("bin", std::string("a\0b", 3));
  EXPECT_EQ(get("bin"), std::string("a\0b", 3));
  {
    std::string p = path("big");
    int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(ftruncate(fd, FILE_READ_ALL_MAX), 0);
    close(fd);
    auto data = file_read_all(p.c_str());
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->size(), FILE_READ_ALL_MAX);
    ASSERT_EQ(truncate(p.c_str(), FILE_READ_ALL_MAX + 1), 0);
    EXPECT_FALSE(file_read_all(p.c_str()).has_value());
  }
  // /proc files report size 0 and are still read whole.
  auto status = file_read_all("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  // A link in place of the file is refused.
  put("real", "secret");
  ASSERT_EQ(symlink(path("real").c_str(), path("link").c_str()), 0);
  EXPECT_FALSE(file_read_all(path("link").c_str()).has_value());
  std::string out;
  EXPECT_EQ(file_read_text(path("link").c_str(), out, 64), FILE_READ_FAILED);
}

TEST_F(FileUtils, PlainWritersRefuseLinksAndCleanUp) {
  put("victim", "keep");
  ASSERT_EQ(symlink(path("victim").c_str(), path("link").c_str()), 0);
  EXPECT_EQ(file_write_text(path("link").c_str(), "x"), -1);
  EXPECT_EQ(file_write_all(path("link").c_str(), "x"), -1);
  EXPECT_EQ(get("victim"), "keep");
  EXPECT_EQ(file_write_text(path("t").c_str(), "hello"), 0);
  EXPECT_EQ(get("t"), "hello");
  EXPECT_EQ(file_write_all(path("t").c_str(), std::string("x\0y", 3)), 0);
  EXPECT_EQ(get("t"), std::string("x\0y", 3));
  EXPECT_EQ(file_write_all(path("nodir/t").c_str(), "x"), -1);
}

TEST_F(FileUtils, AtomicWriteModesIgnoreUmask) {
  mode_t old = umask(077);
  EXPECT_EQ(file_write_atomic(path("m0").c_str(), "x", 0), 0);
  EXPECT_EQ(mode_of(path("m0")), 0600u);
  EXPECT_EQ(file_write_atomic(path("m644").c_str(), "x", 0644), 0);
  EXPECT_EQ(mode_of(path("m644")), 0644u);
  EXPECT_EQ(file_write_atomic(path("m644").c_str(), "y", 04755), 0);
  EXPECT_EQ(mode_of(path("m644")), 0755u);  // only the low nine bits
  umask(old);
  EXPECT_EQ(file_write_atomic("", "x", 0), -1);
  EXPECT_EQ(file_write_atomic(path("n").c_str(), nullptr, 3, 0), -1);
  EXPECT_EQ(file_write_atomic(path("n").c_str(), nullptr, 0, 0), 0);
  EXPECT_EQ(get("n"), "");
}

TEST_F(FileUtils, AtomicWriteFailureKeepsTargetAndLeavesNoTemporary) {
  // Renaming a file over a non-empty directory fails after the data is written.
  ASSERT_EQ(mkdir(path("target").c_str(), 0755), 0);
  put("target/inside", "old");
  EXPECT_EQ(file_write_atomic(path("target").c_str(), "new", 0), -1);
  EXPECT_EQ(get("target/inside"), "old");
  EXPECT_EQ(names(""), strings({"target"}));
  // A link at the target is replaced itself, never written through.
  put("victim", "keep");
  ASSERT_EQ(symlink(path("victim").c_str(), path("link").c_str()), 0);
  EXPECT_EQ(file_write_atomic(path("link").c_str(), "new", 0), 0);
  EXPECT_EQ(get("victim"), "keep");
  struct stat st {};
  ASSERT_EQ(lstat(path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A document written in pieces replaces the target only whole: small
// pieces gather in the buffer, a piece larger than it goes out directly, and
// a writer dropped without its commit leaves the target and no temporary.
TEST_F(FileUtils, AtomicWriterPublishesOnlyACommittedWhole) {
  put("doc", "previous");
  std::string expected;
  {
    file_atomic_writer writer(path("doc"));
    ASSERT_TRUE(writer.create(0644));
    for (int i = 0; i < 20000; ++i) {
      std::string piece = std::to_string(i) + ",";
      ASSERT_TRUE(writer.append(piece));
      expected += piece;
    }
    std::string large(3 * FILE_ATOMIC_WRITER_BUFFER + 7, 'L');
    ASSERT_TRUE(writer.append(large));
    ASSERT_TRUE(writer.append("end"));
    expected += large + "end";
    EXPECT_EQ(get("doc"), "previous");
    ASSERT_TRUE(writer.commit());
  }
  EXPECT_EQ(get("doc"), expected);
  EXPECT_EQ(mode_of(path("doc")), 0644u);
  {
    file_atomic_writer dropped(path("doc"));
    ASSERT_TRUE(dropped.create(0644));
    ASSERT_TRUE(dropped.append(std::string(2 * FILE_ATOMIC_WRITER_BUFFER, 'x')));
  }
  EXPECT_EQ(get("doc"), expected);
  EXPECT_EQ(names(""), strings({"doc"}));
}

TEST_F(FileUtils, CopiesKeepTheSourceModeAndTimes) {
  put("secret", "pw", 0600);
  EXPECT_EQ(file_copy(path("secret").c_str(), path("copy").c_str()), 0);
  EXPECT_EQ(get("copy"), "pw");
  EXPECT_EQ(mode_of(path("copy")), 0600u);
  put("loose", "old", 0644);
  EXPECT_EQ(file_copy(path("secret").c_str(), path("loose").c_str()), 0);
  EXPECT_EQ(mode_of(path("loose")), 0600u);  // an existing looser file is tightened
  EXPECT_EQ(file_copy(path("secret").c_str(), path("secret").c_str()), -1);
  EXPECT_EQ(file_copy(path("none").c_str(), path("x").c_str()), -1);

  struct timespec times[2] = {{1000000, 0}, {2000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("secret").c_str(), times, 0), 0);
  EXPECT_EQ(file_copy_atomic_ex(path("secret").c_str(), path("kept").c_str(), 0, true), 0);
  struct stat st {};
  ASSERT_EQ(stat(path("kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000000);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(file_copy_atomic(path("secret").c_str(), path("wide").c_str(), 0640), 0);
  EXPECT_EQ(mode_of(path("wide")), 0640u);
  EXPECT_EQ(file_copy_atomic(path("none").c_str(), path("wide").c_str(), 0), -1);
  EXPECT_EQ(get("wide"), "pw");
}

TEST_F(FileUtils, DirectoryCreationChecksWhatExists) {
  EXPECT_EQ(mkdir_p(path("a/b/c").c_str(), 0755), 0);
  EXPECT_EQ(mode_of(path("a/b/c")) & 0777, 0755u);
  EXPECT_EQ(mkdir_p(path("a/b/c/").c_str(), 0755), 0);  // existing is fine
  put("file", "x");
  EXPECT_EQ(mkdir_p(path("file/sub").c_str(), 0755), -1);
  EXPECT_EQ(mkdir_one(path("file").c_str(), 0755), -1);
  EXPECT_EQ(mkdir_parent(path("p/q/r.json").c_str()), 0);
  EXPECT_EQ(mode_of(path("p/q")) & 0777, 0755u);
  EXPECT_EQ(mkdir_parent("noslash"), 0);
  EXPECT_EQ(mkdir_parent(""), -1);

  // Existing directories others could write into are refused...
  ASSERT_EQ(mkdir(path("open").c_str(), 0700), 0);
  chmod(path("open").c_str(), 0777);
  EXPECT_EQ(mkdir_p(path("open/sub").c_str(), 0755), -1);
  EXPECT_FALSE(file_exists(path("open/sub").c_str()));
  chmod(path("open").c_str(), 0775);
  EXPECT_EQ(mkdir_one(path("open").c_str(), 0755), -1);
  // ...unless they are sticky like /tmp.
  chmod(path("open").c_str(), 01777);
  EXPECT_EQ(mkdir_p(path("open/sub").c_str(), 0755), 0);
  // A directory of another user is refused.
  ASSERT_EQ(mkdir(path("theirs").c_str(), 0755), 0);
  ASSERT_EQ(chown(path("theirs").c_str(), 4321, 4321), 0);
  EXPECT_EQ(mkdir_p(path("theirs/x").c_str(), 0755), -1);
  // A link planted in a shared directory is refused; one in a private one is followed.
  ASSERT_EQ(symlink(path("a").c_str(), path("open/planted").c_str()), 0);
  EXPECT_EQ(mkdir_p(path("open/planted/x").c_str(), 0755), -1);
  ASSERT_EQ(symlink(path("a").c_str(), path("private-link").c_str()), 0);
  EXPECT_EQ(mkdir_p(path("private-link/y").c_str(), 0755), 0);
  EXPECT_TRUE(file_exists(path("a/y").c_str()));
}

TEST_F(FileUtils, RemoveAndCopyFilesOfADirectory) {
  ASSERT_EQ(mkdir(path("src").c_str(), 0755), 0);
  put("src/a.json", "A");
  put("src/b.txt", "B");
  put("src/skip.json", "S");
  ASSERT_EQ(mkdir(path("src/sub.json").c_str(), 0755), 0);  // not a regular file
  auto no_skip = [](const char *n) { return std::string(n) != "skip.json"; };
  int count = -1;
  EXPECT_EQ(dir_copy_files_ex(path("src").c_str(), nullptr, ".json", no_skip, false, &count), 0);
  EXPECT_EQ(count, 1);
  int any = 0;
  EXPECT_EQ(dir_copy_files(path("src").c_str(), path("dst").c_str(), ".json", no_skip, &any), 0);
  EXPECT_EQ(any, 1);
  EXPECT_EQ(names("dst"), strings({"a.json"}));
  EXPECT_EQ(dir_copy_files(path("none").c_str(), path("dst2").c_str(), nullptr, nullptr, &any), 0);
  EXPECT_EQ(any, 0);
  EXPECT_FALSE(file_exists(path("dst2").c_str()));
  EXPECT_EQ(dir_copy_files_ex(path("none").c_str(), path("dst2").c_str(), nullptr, nullptr, false, &count), -1);
  EXPECT_EQ(dir_copy_files(path("src").c_str(), path("src").c_str(), nullptr, nullptr, &any), -1);

  int removed = -1;
  EXPECT_EQ(dir_remove_files(path("src").c_str(), ".json", nullptr, &removed), 0);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(names("src"), strings({"b.txt", "sub.json"}));
  EXPECT_EQ(dir_remove_files(path("none").c_str(), nullptr, nullptr, &removed), 0);
  EXPECT_EQ(removed, 0);
}

TEST_F(FileUtils, ReplaceFilesOfADirectory) {
  ASSERT_EQ(mkdir(path("src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("dst").c_str(), 0755), 0);
  put("src/a.json", "new-a");
  put("src/b.txt", "B");
  put("dst/a.json", "old-a");
  put("dst/c.json", "C");
  put("dst/keep.txt", "K");
  int changed = 0;
  std::vector<std::string> moved;
  EXPECT_EQ(dir_replace_files(path("src").c_str(), path("dst").c_str(), ".json", nullptr, false, &changed, &moved),
            0);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(moved, strings({"a.json"}));
  EXPECT_EQ(names("dst"), strings({"a.json", "keep.txt"}));
  EXPECT_EQ(get("dst/a.json"), "new-a");
  EXPECT_EQ(get("src/a.json"), "new-a");  // the source stays for a retry
  EXPECT_EQ(names(""), strings({"dst", "src"}));  // no staging or backup left

  // An empty source: refused unless allowed, then the selected files go.
  ASSERT_EQ(mkdir(path("empty").c_str(), 0755), 0);
  EXPECT_EQ(dir_replace_files(path("empty").c_str(), path("dst").c_str(), ".json", nullptr, false, &changed), -1);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(names("dst"), strings({"a.json", "keep.txt"}));
  EXPECT_EQ(dir_replace_files(path("empty").c_str(), path("dst").c_str(), ".json", nullptr, true, &changed), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(names("dst"), strings({"keep.txt"}));
  EXPECT_EQ(dir_replace_files(path("dst").c_str(), path("dst").c_str(), nullptr, nullptr, true, &changed), -1);
  EXPECT_EQ(dir_replace_files(path("none").c_str(), path("dst").c_str(), nullptr, nullptr, true, &changed), -1);

  // A destination that does not exist yet is created.
  EXPECT_EQ(dir_replace_or_remove_files(path("src").c_str(), path("fresh/d").c_str(), ".json", nullptr, true), 0);
  EXPECT_EQ(names("fresh/d"), strings({"a.json"}));
  EXPECT_EQ(dir_replace_or_remove_files(path("src").c_str(), path("fresh/d").c_str(), ".json", nullptr, false), 0);
  EXPECT_EQ(names("fresh/d"), strings({}));
}

TEST_F(FileUtils, ReplaceFailureRestoresTheDestination) {
  ASSERT_EQ(mkdir(path("src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("dst").c_str(), 0755), 0);
  put("src/a.json", "new-a");
  put("src/z.json", "new-z");
  put("dst/a.json", "old-a");
  put("dst/c.json", "old-c");
  // z.json cannot be moved in: a non-empty directory holds its name.
  ASSERT_EQ(mkdir(path("dst/z.json").c_str(), 0755), 0);
  put("dst/z.json/x", "x");
  int changed = 1;
  std::vector<std::string> moved = {"stale"};
  EXPECT_EQ(dir_replace_files(path("src").c_str(), path("dst").c_str(), ".json", nullptr, false, &changed, &moved),
            -1);
  EXPECT_EQ(changed, 0);
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(get("dst/a.json"), "old-a");
  EXPECT_EQ(get("dst/c.json"), "old-c");
  EXPECT_EQ(names("dst"), strings({"a.json", "c.json", "z.json"}));
  EXPECT_EQ(names(""), strings({"dst", "src"}));
}

TEST_F(FileUtils, CopyTree) {
  ASSERT_EQ(mkdir_p(path("src/d/e").c_str(), 0750), 0);
  put("src/f", "F", 0600);
  put("src/d/g", "G");
  ASSERT_EQ(symlink("f", path("src/link").c_str()), 0);
  ASSERT_EQ(mkfifo(path("src/fifo").c_str(), 0600), 0);
  int count = 0;
  EXPECT_EQ(fs_copy_tree(path("src").c_str(), path("dst").c_str(), false, &count), 0);
  EXPECT_EQ(count, 6);  // src, d, e, f, g, link
  EXPECT_EQ(get("dst/d/g"), "G");
  EXPECT_EQ(mode_of(path("dst/f")), 0600u);
  EXPECT_EQ(mode_of(path("dst/d")) & 0777, 0750u);
  char target[64] = {};
  ASSERT_GT(readlink(path("dst/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "f");
  EXPECT_FALSE(file_exists(path("dst/fifo").c_str()));

  // Merge keeps what the destination has; a fresh copy replaces it.
  put("dst/f", "changed");
  put("dst/extra", "E");
  EXPECT_EQ(fs_copy_tree(path("src").c_str(), path("dst").c_str(), true, &count), 0);
  EXPECT_EQ(get("dst/f"), "changed");
  EXPECT_EQ(fs_copy_tree(path("src").c_str(), path("dst").c_str(), false, &count), 0);
  EXPECT_EQ(get("dst/f"), "F");
  EXPECT_FALSE(file_exists(path("dst/extra").c_str()));
  // Different kinds do not merge.
  ASSERT_EQ(unlink(path("dst/f").c_str()), 0);
  ASSERT_EQ(mkdir(path("dst/f").c_str(), 0755), 0);
  EXPECT_EQ(fs_copy_tree(path("src").c_str(), path("dst").c_str(), true, &count), -1);
  EXPECT_EQ(fs_copy_tree(path("src").c_str(), path("src").c_str(), true, &count), -1);
  EXPECT_EQ(fs_copy_tree(path("none").c_str(), path("x").c_str(), true, &count), -1);
}

TEST_F(FileUtils, RemoveTreeNeverFollowsLinks) {
  ASSERT_EQ(mkdir_p(path("outside/keep").c_str(), 0755), 0);
  put("outside/keep/file", "K");
  ASSERT_EQ(mkdir_p(path("tree/a/b").c_str(), 0755), 0);
  put("tree/a/b/f", "x");
  ASSERT_EQ(symlink(path("outside").c_str(), path("tree/a/escape").c_str()), 0);
  EXPECT_EQ(fs_remove_tree(path("tree").c_str()), 0);
  EXPECT_FALSE(file_exists(path("tree").c_str()));
  EXPECT_EQ(get("outside/keep/file"), "K");

  ASSERT_EQ(symlink(path("outside").c_str(), path("dirlink").c_str()), 0);
  EXPECT_EQ(fs_remove_tree(path("dirlink").c_str()), 0);
  EXPECT_EQ(get("outside/keep/file"), "K");
  EXPECT_EQ(fs_remove_tree(path("none").c_str()), 0);
  EXPECT_EQ(fs_remove_tree("/"), -1);
  EXPECT_EQ(fs_remove_tree("/tmp/.."), -1);
  EXPECT_EQ(fs_remove_tree("//./"), -1);
  EXPECT_EQ(fs_remove_tree(""), -1);
  put("plain", "x");
  EXPECT_EQ(fs_remove_tree(path("plain").c_str()), 0);
  EXPECT_FALSE(file_exists(path("plain").c_str()));
}

TEST_F(FileUtils, RunCommandAndPathSearch) {
  std::string out;
  EXPECT_EQ(file_run_command("echo hello; exit 1", out, 64), FILE_READ_OK);
  EXPECT_EQ(out, "hello");
  EXPECT_EQ(file_run_command("printf 'a\\n\\n'", out, 64), FILE_READ_OK);
  EXPECT_EQ(out, "a\n");
  EXPECT_EQ(file_run_command("printf 0123456789", out, 5), FILE_READ_OK);
  EXPECT_EQ(out, "0123");
  EXPECT_EQ(file_run_command("", out, 64), FILE_READ_INVALID);
  EXPECT_EQ(file_run_command(std::string(4097, ':').c_str(), out, 64), FILE_READ_INVALID);
  EXPECT_EQ(file_run_command("kill -9 $$", out, 64), FILE_READ_FAILED);

  EXPECT_EQ(find_executable_in_path("sh", out, 4096), 1);
  EXPECT_EQ(access(out.c_str(), X_OK), 0);
  EXPECT_EQ(find_executable_in_path("sh", out, 3), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(find_executable_in_path("kx-no-such-program", out, 4096), 0);
  EXPECT_EQ(find_executable_in_path("../bin/sh", out, 4096), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(fd_set_nonblocking(fds[0]), 0);
  EXPECT_NE(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(fd_set_nonblocking(-5), -5);
}

TEST_F(FileUtils, ScratchDirectoryRelease) {
  scratch_dir s;
  s.path = path("scratch");
  ASSERT_EQ(mkdir(s.path.c_str(), 0700), 0);
  put("scratch/a", "x");
  s.keep = {"one", "two"};
  scratch_dir_release(s);
  EXPECT_TRUE(s.path.empty());
  EXPECT_TRUE(s.keep.empty());
  EXPECT_FALSE(file_exists(path("scratch").c_str()));
  scratch_dir_release(s);  // nothing to do
}

TEST_F(FileUtils, ReleaseFiles) {
  put("release", "DISTRIB_ID='OpenWrt'\nDISTRIB_RELEASE='23.05.3'\nDISTRIB_ARCH='aarch64_cortex-a53'\n"
                 "DISTRIB_EMPTY=''\nDISTRIB_DQ=\"x86_64\"\r\n");
  std::string out;
  EXPECT_EQ(openwrt_release_read(path("release").c_str(), "DISTRIB_ARCH", out), 0);
  EXPECT_EQ(out, "aarch64_cortex-a53");
  EXPECT_EQ(openwrt_release_read(path("release").c_str(), "DISTRIB_DQ", out), 0);
  EXPECT_EQ(out, "x86_64");
  EXPECT_EQ(openwrt_release_read(path("release").c_str(), "DISTRIB_EMPTY", out), -1);
  EXPECT_EQ(openwrt_release_read(path("release").c_str(), "DISTRIB", out), -1);
  EXPECT_EQ(openwrt_release_read(path("release").c_str(), "", out), -1);
  EXPECT_EQ(openwrt_release_read(path("release").c_str(), std::string(63, 'K').c_str(), out), -1);

  std::string version = "untouched";
  openwrt_version_read(path("no-version").c_str(), path("no-release").c_str(), version);
  EXPECT_EQ(version, "untouched");
  openwrt_version_read(path("no-version").c_str(), path("release").c_str(), version);
  EXPECT_EQ(version, "23.05.3");
  put("version", "r23456-abcdef\n");
  openwrt_version_read(path("version").c_str(), path("release").c_str(), version);
  EXPECT_EQ(version, "r23456-abcdef");
  put("release2", "DISTRIB_RELEASE=SNAPSHOT\nX=1\n");
  openwrt_version_read(path("no-version").c_str(), path("release2").c_str(), version);
  EXPECT_EQ(version, "SNAPSHOT");
}
