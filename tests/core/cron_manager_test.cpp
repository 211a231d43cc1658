// Root crontab entries: stripping the system's entries byte for byte, the
// lock held against another process, the in-place rewrite with its backup,
// and the cron restart.
#include "core/cron_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

#include "core/environment.h"
#include "core/logger.h"

namespace fs = std::filesystem;

namespace {

void spit(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class CronManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_capture_start();
    char tmpl[] = "/tmp/cron_manager_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The crontab lives in the test's tree; the lock retries sleep on the
    // fake clock, so the 5 s of retries pass at once.
    env_.emplace(dir_, env_time::instant_sleep);
    fs::create_directories(dir_ + "/etc/crontabs");
    crontab_ = dir_ + "/etc/crontabs/root";
  }
  void TearDown() override {
    env_.reset();
    log_capture_stop();
    fs::remove_all(dir_);
  }

  // The cron init script in the test's own tree: tests running beside this
  // one never execute a script another is rewriting.
  std::string init_script() const {
    fs::create_directories(dir_ + "/etc/init.d");
    return dir_ + "/etc/init.d/cron";
  }

  std::string dir_;
  std::string crontab_;
  std::optional<env_fake_scope> env_;
};

TEST_F(CronManagerTest, StripRemovesMarkerAndFollowingLineOnly) {
  const std::string m = "# Kestrelix PC Flush\n";
  struct {
    const char *what;
    std::string in;
    std::string out;
  } cases[] = {
      {"user lines kept byte for byte",
       "0 4 * * * /usr/bin/a\n" + m + "30 21 * * * kestrelix ct_flush >/dev/null 2>&1\n" +
           "*/5 * * * *  b\t--x \r\n" + m + "0 7 * * * kestrelix ct_flush >/dev/null 2>&1\n" + "@reboot c",
       "0 4 * * * /usr/bin/a\n*/5 * * * *  b\t--x \r\n@reboot c"},
      {"marker at the very end", "a\n# Kestrelix PC Flush", "a\n"},
      {"marker last with newline", "a\n" + m, "a\n"},
      {"two markers in a row", m + m + "job\nkeep\n", "keep\n"},
      {"marker text inside a line", "x # Kestrelix PC Flush y\njob\nkeep\n", "keep\n"},
      {"nothing to strip", "a\n\nb\n", "a\n\nb\n"},
      {"empty", "", ""},
      {"similar text is not the marker", "# Kestrelix PC flush\njob\n", "# Kestrelix PC flush\njob\n"},
  };
  for (const auto &c : cases) {
    std::string out = "stale";
    ASSERT_EQ(cron_strip_pc_flush_entries(c.in, &out), 0) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
  }
  std::string out = "stale";
  EXPECT_EQ(cron_strip_pc_flush_entries(static_cast<const char *>(nullptr), &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(cron_strip_pc_flush_entries("x", nullptr), -1);
}

TEST_F(CronManagerTest, LockCreatesFileAndRewriteIsInPlace) {
  spit(crontab_, "0 4 * * * a\n# Kestrelix PC Flush\n0 5 * * * kestrelix ct_flush >/dev/null 2>&1\n");
  struct stat before {};
  ASSERT_EQ(stat(crontab_.c_str(), &before), 0);

  int fd = cron_lock();
  ASSERT_GE(fd, 0);
  std::string text;
  ASSERT_EQ(cron_read(fd, &text), 0);
  std::string stripped;
  ASSERT_EQ(cron_strip_pc_flush_entries(text, &stripped), 0);
  stripped += "# Kestrelix PC Flush\n15 3 * * * kestrelix ct_flush >/dev/null 2>&1\n";
  ASSERT_EQ(cron_write(fd, stripped), 0);
  cron_unlock(fd);

  EXPECT_EQ(slurp(crontab_), "0 4 * * * a\n# Kestrelix PC Flush\n15 3 * * * kestrelix ct_flush >/dev/null 2>&1\n");
  struct stat after {};
  ASSERT_EQ(stat(crontab_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino); // same file: the lock stayed valid
  EXPECT_FALSE(fs::exists(crontab_ + ".kestrelix.bak"));

  // Writing nothing empties it.
  fd = cron_lock();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(cron_write(fd, static_cast<const char *>(nullptr)), 0);
  ASSERT_EQ(cron_read(fd, &text), 0);
  EXPECT_EQ(text, "");
  cron_unlock(fd);

  // A missing crontab is created 0644.
  fs::remove(crontab_);
  fd = cron_lock();
  ASSERT_GE(fd, 0);
  cron_unlock(fd);
  struct stat created {};
  ASSERT_EQ(stat(crontab_.c_str(), &created), 0);
  EXPECT_EQ(created.st_mode & 07777, 0644u);
}

TEST_F(CronManagerTest, BackupOfAnUnfinishedRewriteIsKept) {
  const std::string backup = crontab_ + ".kestrelix.bak";
  spit(crontab_, "half a li"); // what an interrupted rewrite leaves
  spit(backup, "0 4 * * * a\n");
  int fd = cron_lock();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(cron_write(fd, "0 4 * * * a\n0 5 * * * b\n"), 0);
  cron_unlock(fd);
  EXPECT_EQ(slurp(crontab_), "0 4 * * * a\n0 5 * * * b\n");
  EXPECT_FALSE(fs::exists(backup)); // the rewrite finished this time
  EXPECT_TRUE(logged("Keeping backup " + backup));
}

TEST_F(CronManagerTest, RewriteIsRefusedWithoutABackup) {
  // Something that is not a file where the backup goes: no backup can be
  // made, so the crontab is not truncated.
  spit(crontab_, "0 4 * * * a\n");
  fs::create_directory(crontab_ + ".kestrelix.bak");
  int fd = cron_lock();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(cron_write(fd, "replaced\n"), -1);
  cron_unlock(fd);
  EXPECT_EQ(slurp(crontab_), "0 4 * * * a\n");
}

TEST_F(CronManagerTest, LockFailsWhileAnotherProcessHoldsIt) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open(crontab_.c_str(), O_RDWR | O_CREAT, 0644);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  EXPECT_EQ(cron_lock(), -1);
  // 50 attempts with 100 ms between them.
  EXPECT_EQ((*env_)->slept_ns(), int64_t{49} * 100 * 1000000);
  EXPECT_TRUE(logged("[cron_manager] Failed to acquire cron file lock after 5 seconds"));

  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  int fd = cron_lock(); // free again once the holder is gone
  EXPECT_GE(fd, 0);
  cron_unlock(fd);
  cron_unlock(-1); // nothing to do
}

TEST_F(CronManagerTest, OpenFailuresAreReported) {
  env_.emplace(dir_ + "/missing-dir", env_time::instant_sleep);
  EXPECT_EQ(cron_lock(), -1);
  EXPECT_TRUE(logged("Failed to open " + dir_ + "/missing-dir/etc/crontabs/root for locking: "));
  env_.emplace(dir_, env_time::instant_sleep);

  // A symlink in place of the crontab is not followed.
  std::string target = dir_ + "/elsewhere";
  spit(target, "keep\n");
  fs::create_symlink(target, crontab_);
  EXPECT_EQ(cron_lock(), -1);
  EXPECT_EQ(slurp(target), "keep\n");

  std::string text;
  EXPECT_EQ(cron_read(-1, &text), -1);
  EXPECT_EQ(cron_write(-1, "x"), -1);
}

TEST_F(CronManagerTest, RestartRunsTheInitScript) {
  const std::string script = init_script();
  const std::string seen = dir_ + "/seen";
  spit(script, "#!/bin/sh\necho \"$1\" >> " + seen + "\nexit 0\n");
  chmod(script.c_str(), 0755);
  EXPECT_EQ(cron_restart(), 0);
  EXPECT_EQ(slurp(seen), "restart\n");

  spit(script, "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(cron_restart(), -1);
  EXPECT_TRUE(logged("[cron_manager] Failed to restart cron daemon"));
}

// The flush entries made exactly the wanted ones: a crontab that would not
// change is not touched and cron is not restarted (a router that needs no
// job never depends on cron); a failed restart puts the old text back.
TEST_F(CronManagerTest, SetFlushJobsTouchesCronOnlyForAChange) {
  const std::string script = init_script();
  const std::string seen = dir_ + "/seen";
  const std::string m = "# Kestrelix PC Flush\n";
  const std::string job = "30 21 * * * kestrelix ct_flush >/dev/null 2>&1";
  struct {
    const char *what;
    std::optional<std::string> before;  // no crontab at all
    std::vector<std::string> jobs;
    int restart_status;
    cron_set_result result;
    std::optional<std::string> after;
    bool restarted;
  } cases[] = {
      {"no crontab, no job", std::nullopt, {}, 1, CRON_SET_UNCHANGED, std::nullopt, false},
      {"no entry, no job", "0 4 * * * a\n", {}, 1, CRON_SET_UNCHANGED, "0 4 * * * a\n", false},
      {"the same job", "0 4 * * * a\n" + m + job + "\n", {job}, 1, CRON_SET_UNCHANGED, "0 4 * * * a\n" + m + job + "\n",
       false},
      {"a stale job goes", "0 4 * * * a\n" + m + job + "\n", {}, 0, CRON_SET_CHANGED, "0 4 * * * a\n", true},
      {"a new job after a line without newline", "0 4 * * * a", {job}, 0, CRON_SET_CHANGED,
       "0 4 * * * a\n" + m + job + "\n", true},
      {"a new job into a new crontab", std::nullopt, {job}, 0, CRON_SET_CHANGED, m + job + "\n", true},
      // The old text is back, but cron could not be restarted on it either.
      {"cron does not restart", "0 4 * * * a\n", {job}, 1, CRON_SET_RESTORE_FAILED, "0 4 * * * a\n", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(crontab_);
    fs::remove(seen);
    if (c.before) spit(crontab_, *c.before);
    spit(script, "#!/bin/sh\necho \"$1\" >> " + seen + "\nexit " + std::to_string(c.restart_status) + "\n");
    chmod(script.c_str(), 0755);
    EXPECT_EQ(cron_set_pc_flush_jobs(c.jobs), c.result);
    EXPECT_EQ(fs::exists(crontab_), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(slurp(crontab_), *c.after);
    }
    EXPECT_EQ(fs::exists(seen), c.restarted);
  }
}

} // namespace
