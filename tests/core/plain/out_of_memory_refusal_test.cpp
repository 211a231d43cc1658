// A real refused operator new reaches the program's new-handler: a child
// process under an address-space limit allocates until the system refuses.
// The first refusal frees the reserve, so that very allocation succeeds, the
// line is logged and the stop is asked for; the child goes on, and the next
// refusal aborts it. Built without the sanitizers (see tests/CMakeLists.txt):
// their allocator reports a refusal itself and never calls a new-handler.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/logger.h"
#include "core/out_of_memory.h"

namespace {

constexpr size_t kBlock = 16 * 1024;
// Far more blocks than the limit leaves room for: a child that never meets a
// refusal ends on its own instead of filling the machine.
constexpr int kMaxBlocks = 4096;
constexpr rlim_t kHeadroom = 4 * 1024 * 1024;
constexpr int kNeverRefused = 3;

constexpr char kSurvived[] = "first refusal survived\n";

std::atomic<int> g_stop_requests{0};
void count_stop_request() { ++g_stop_requests; }

// The address space the process has now, in bytes; 0 when unknown.
rlim_t address_space_now() {
  FILE *status = fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  unsigned long long kb = 0;
  while (fgets(line, sizeof line, status))
    if (sscanf(line, "VmSize: %llu kB", &kb) == 1) break;
  fclose(status);
  return static_cast<rlim_t>(kb) * 1024;
}

void say(const char *text) {
  const ssize_t n = write(STDERR_FILENO, text, strlen(text));
  (void)n;
}

// Each block is written, so the memory is really the child's.
char *volatile g_blocks[kMaxBlocks];

[[noreturn]] void allocate_until_refused() {
  logger_init();
  logger_set_sinks(LOGGER_SINK_STDERR);
  out_of_memory_install();
  out_of_memory_set_stop(count_stop_request);
  const rlim_t now = address_space_now();
  const rlimit limit{now + kHeadroom, now + kHeadroom};
  if (now == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(kNeverRefused);
  bool survived = false;
  for (int i = 0; i < kMaxBlocks; ++i) {
    g_blocks[i] = new char[kBlock];
    memset(g_blocks[i], 1, kBlock);
    if (!survived && g_stop_requests.load() == 1 && !out_of_memory_reserve_held()) {
      say(kSurvived);
      survived = true;
    }
  }
  _exit(kNeverRefused);
}

TEST(OutOfMemoryRefusal, TheFirstRefusalIsSurvivedAndTheSecondAborts) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    allocate_until_refused();
  }
  close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);

  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status) << "\n" << said;
  EXPECT_EQ(WTERMSIG(status), SIGABRT) << said;
  const size_t logged = said.find("[ERR] [common] Memory allocation refused: released the reserve, stopping in order");
  const size_t survived = said.find(kSurvived);
  const size_t aborted = said.find("[CRIT] [common] Memory allocation refused again before the stop; aborting");
  ASSERT_NE(logged, std::string::npos) << said;
  ASSERT_NE(survived, std::string::npos) << said;
  ASSERT_NE(aborted, std::string::npos) << said;
  EXPECT_LT(logged, survived);
  EXPECT_LT(survived, aborted);
}

}  // namespace
