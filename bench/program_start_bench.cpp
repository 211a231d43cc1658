// The cost of starting the program, which the web interface pays for every
// command it runs: `kestrelix --version` against `nft --version` (a program of
// the same router that loads libnftables too), measured as the children's CPU
// time per start in the same run. Counters: "cpu_ms_per_start" of each, the
// ratio "ratio_to_nft" on the kestrelix row, and the size of the program file
// as built ("program_bytes"; the package strips it further).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <vector>

extern char **environ;

namespace {

constexpr int kStartsPerIteration = 20;

double children_cpu_ms() {
  rusage r{};
  getrusage(RUSAGE_CHILDREN, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// Runs the program quietly; false when it cannot be started or fails.
bool run_quietly(const char *program, const char *argument) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char *> argv = {const_cast<char *>(program), const_cast<char *>(argument), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// CPU milliseconds per start, measured over the benchmark's iterations.
double measure_starts(benchmark::State &state, const char *program) {
  double cpu_ms = 0;
  int starts = 0;
  for (auto _ : state) {
    const double before = children_cpu_ms();
    for (int i = 0; i < kStartsPerIteration; ++i) {
      if (!run_quietly(program, "--version")) {
        state.SkipWithError("the program did not run");
        return 0;
      }
    }
    cpu_ms += children_cpu_ms() - before;
    starts += kStartsPerIteration;
  }
  const double per_start = starts ? cpu_ms / starts : 0;
  state.counters["cpu_ms_per_start"] = per_start;
  return per_start;
}

double g_nft_ms_per_start = 0;

void BM_NftVersionReference(benchmark::State &state) { g_nft_ms_per_start = measure_starts(state, "nft"); }
BENCHMARK(BM_NftVersionReference)->Unit(benchmark::kMillisecond);

void BM_KestrelixVersion(benchmark::State &state) {
  const double per_start = measure_starts(state, KX_PROGRAM);
  if (g_nft_ms_per_start > 0) state.counters["ratio_to_nft"] = per_start / g_nft_ms_per_start;
  struct stat st{};
  if (stat(KX_PROGRAM, &st) == 0) state.counters["program_bytes"] = static_cast<double>(st.st_size);
}
BENCHMARK(BM_KestrelixVersion)->Unit(benchmark::kMillisecond);

}  // namespace
