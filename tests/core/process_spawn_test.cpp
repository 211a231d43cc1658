// Spawning programs: the group or session the child gets, where its standard
// descriptors come from, and what a failed start reports.
#include "core/process_spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"

namespace {

// Waits for the child; its exit status, or -1 when it did not exit.
int reap(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

TEST(ProcessSpawnTest, ChildGetsTheAskedGroupOrSession) {
  struct {
    spawn_group group;
    const char *name;
  } cases[] = {
      {spawn_group::inherit, "inherit"},
      {spawn_group::own_group, "own_group"},
      {spawn_group::own_session, "own_session"},
  };
  for (const auto &c : cases) {
    char program[] = "sleep", seconds[] = "5";
    char *argv[] = {program, seconds, nullptr};
    spawn_request request;
    request.program = "sleep";
    request.argv = argv;
    request.search_path = true;
    request.group = c.group;
    spawn_result spawned = process_spawn(request);
    ASSERT_GT(spawned.pid, 0) << c.name;
    // The spawn returns after the exec: the group is in place already.
    pid_t group = getpgid(spawned.pid), session = getsid(spawned.pid);
    kill(spawned.pid, SIGKILL);
    reap(spawned.pid);
    switch (c.group) {
      case spawn_group::inherit:
        EXPECT_EQ(group, getpgrp()) << c.name;
        EXPECT_EQ(session, getsid(0)) << c.name;
        break;
      case spawn_group::own_group:
        EXPECT_EQ(group, spawned.pid) << c.name;
        EXPECT_EQ(session, getsid(0)) << c.name;
        break;
      case spawn_group::own_session:
        EXPECT_EQ(group, spawned.pid) << c.name;
        EXPECT_EQ(session, spawned.pid) << c.name;
        break;
    }
  }
}

// A descriptor to place may itself sit on 0..2 (a daemon started with its
// standard descriptors closed gets pipes there): it must still reach its
// target, not whatever was placed on its number first.
TEST(ProcessSpawnTest, DescriptorsSittingOnStandardNumbersArePlacedCorrectly) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  unique_fd read_end(fds[0]), write_end(fds[1]);
  unique_fd saved_stdin(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(saved_stdin);
  ASSERT_EQ(dup2(write_end.get(), STDIN_FILENO), STDIN_FILENO);

  char sh[] = "sh", c[] = "-c", script[] = "read line && echo \"in:$line\"; echo out; echo err >&2";
  char *argv[] = {sh, c, script, nullptr};
  spawn_request request;
  request.program = "/bin/sh";
  request.argv = argv;
  request.stdin_null = true;
  request.stdout_fd = STDIN_FILENO; // the pipe, now on 0
  request.stderr_fd = STDIN_FILENO;
  request.close_others = true;
  spawn_result spawned = process_spawn(request);

  dup2(saved_stdin.get(), STDIN_FILENO);
  write_end.reset();
  ASSERT_GT(spawned.pid, 0);
  std::string out = read_all(read_end.get());
  EXPECT_EQ(reap(spawned.pid), 0);
  // Standard input was /dev/null (nothing read); output and error both went
  // into the pipe.
  EXPECT_EQ(out, "out\nerr\n");
}

TEST(ProcessSpawnTest, FailuresTellAnUnstartableProgramFromNoProcess) {
  char missing[] = "/nonexistent/program";
  char *argv[] = {missing, nullptr};
  spawn_request request;
  request.program = missing;
  request.argv = argv;
  spawn_result spawned = process_spawn(request);
  EXPECT_EQ(spawned.pid, -1);
  EXPECT_EQ(spawned.error, ENOENT);
  EXPECT_TRUE(spawned.exec_failed);

  spawn_request empty;
  spawned = process_spawn(empty);
  EXPECT_EQ(spawned.pid, -1);
  EXPECT_EQ(spawned.error, EINVAL);
  EXPECT_FALSE(spawned.exec_failed);
}

} // namespace
