// One request/answer exchange with real child processes: the answer read in
// full, the early endings (cancel, deadline, broken input, too much output)
// and a stopped child taking its whole process group with it.
#include "core/child_exchange.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "core/environment.h"

namespace {

child_exchange_request shell(const std::string &script, std::string input = {}) {
  child_exchange_request r;
  r.argv = {"/bin/sh", "-c", script};
  r.input = std::move(input);
  r.output_max = 1 << 20;
  r.timeout_ms = 120000;  // generous: only the cases below end early on purpose
  return r;
}

// Gone, or dead and waiting to be reaped (by whatever reaps orphans here).
bool process_gone(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return true;
  char state = 0;
  int matched = fscanf(f, "%*d (%*[^)]) %c", &state);
  fclose(f);
  return matched == 1 && (state == 'Z' || state == 'X');
}

TEST(ChildExchange, TheAnswerAndExitStatusComeBackWhole) {
  std::string big(300000, 'x');  // more than a pipe holds: input and output interleave
  child_exchange_result r = child_exchange_run(shell("cat; echo done >&2; exit 3", big));
  EXPECT_EQ(r.error, child_exchange_error::none);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(WEXITSTATUS(r.status), 3);
  EXPECT_EQ(r.out, big);
  EXPECT_EQ(r.err, "done\n");

  child_exchange_request quiet = shell("echo to-null >&2; echo answer");
  quiet.capture_stderr = false;
  r = child_exchange_run(quiet);
  EXPECT_EQ(r.out, "answer\n");
  EXPECT_EQ(r.err, "");

  child_exchange_request env = shell("echo \"$ONLY\"");
  env.environment = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  EXPECT_EQ(child_exchange_run(env).out, "this\n");

  child_exchange_request missing;
  missing.argv = {"/nonexistent/program"};
  r = child_exchange_run(missing);
  EXPECT_TRUE(r.exec_failed);
  EXPECT_EQ(WEXITSTATUS(r.status), 127);
}

TEST(ChildExchange, EarlyEndings) {
  std::string big(1 << 20, 'y');
  // A child that closes its input unread and lives on.
  child_exchange_request unread = shell("exec 0<&-; exec sleep 1000", big);
  EXPECT_EQ(child_exchange_run(unread).error, child_exchange_error::broken_pipe);
  unread = shell("exec 0<&-; sleep 1", big);
  unread.broken_pipe_ends_input = true;
  child_exchange_result r = child_exchange_run(unread);
  EXPECT_EQ(r.error, child_exchange_error::none);
  EXPECT_TRUE(r.exited);

  child_exchange_request loud = shell("head -c 5000 /dev/zero");
  loud.output_max = 4096;
  EXPECT_EQ(child_exchange_run(loud).error, child_exchange_error::out_too_large);

  // The deadline of the environment's clock: moved past it from the cancel test.
  env_fake_scope clock("", env_time::instant_sleep);
  child_exchange_request slow = shell("exec sleep 1000");
  slow.timeout_ms = 60000;
  slow.cancel = [&] {
    clock->advance_ms(60001);
    return false;
  };
  r = child_exchange_run(slow);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exited);
}

// A child that closes its output and works on: with nothing left to read the
// exchange waits for the exit itself. On a clock whose sleeps return at once
// a loop of sleeps would run through the whole deadline before the child,
// slowed by a busy machine, had exited.
TEST(ChildExchange, AChildWithItsOutputClosedIsWaitedForUntilItExits) {
  env_fake_scope clock("", env_time::instant_sleep);
  child_exchange_request late = shell("exec >&- 2>&-; sleep 0.3; exit 16");
  late.timeout_ms = 60000;
  child_exchange_result r = child_exchange_run(late);
  EXPECT_FALSE(r.timed_out);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(WEXITSTATUS(r.status), 16);
}

TEST(ChildExchange, ACancelledChildTakesItsGroupWithIt) {
  // The child writes its pid and a background grandchild's to a file, then
  // waits; the exchange is cancelled once both are there.
  char tmpl[] = "/tmp/kx-exchange-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  child_exchange_request run;
  run.argv = {"/bin/sh", "-c", "sleep 1000 & echo $$ $! > \"$0\"; wait", tmpl};
  run.output_max = 4096;
  run.timeout_ms = 120000;
  run.stop_grace_ms = 200;
  std::string seen;
  run.cancel = [&] {
    FILE *f = fopen(tmpl, "r");
    char line[64] = {};
    bool written = f && fgets(line, sizeof line, f) && strchr(line, '\n');
    if (f) fclose(f);
    if (written) seen = line;
    return written;
  };
  child_exchange_result result = child_exchange_run(run);
  unlink(tmpl);
  EXPECT_TRUE(result.cancelled);
  int child = 0, grandchild = 0;
  ASSERT_EQ(sscanf(seen.c_str(), "%d %d", &child, &grandchild), 2) << seen;
  EXPECT_TRUE(process_gone(child));
  // The grandchild was killed with the group; init reaps it, so wait until it
  // is gone rather than assuming when.
  for (int i = 0; i < 600 && !process_gone(grandchild); ++i) usleep(100000);
  EXPECT_TRUE(process_gone(grandchild));
}

}  // namespace
