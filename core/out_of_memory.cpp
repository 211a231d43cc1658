// The new-handler and its reserve (see out_of_memory.h).
#include "core/out_of_memory.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/logger.h"

namespace {

constexpr const char *kModule = "common";
std::atomic<void *> g_reserve{nullptr};
std::atomic<unsigned> g_refusals{0};
std::atomic<out_of_memory_stop_fn> g_stop{nullptr};

// The second refusal logs once; one inside that very line (the logger found
// no room either) aborts without trying again.
[[noreturn]] void abort_on_refusal(unsigned earlier) {
  if (earlier == 1) logger_log(LOG_LEVEL_CRIT, kModule, "Memory allocation refused again before the stop; aborting");
  std::abort();
}

}  // namespace

void out_of_memory_install() {
  // Mapped, never written: a refusal comes from a limit the system charges
  // when it maps memory (the address space, or the commit charge under
  // strict overcommit), so the block counts there while its untouched pages
  // cost no resident memory.
  void *reserve = malloc(OUT_OF_MEMORY_RESERVE_BYTES);
  free(g_reserve.exchange(reserve));
  g_refusals.store(0);
  std::set_new_handler(out_of_memory_handler);
}

void out_of_memory_set_stop(out_of_memory_stop_fn stop) { g_stop.store(stop); }

void out_of_memory_handler() {
  const unsigned earlier = g_refusals.fetch_add(1);
  if (earlier != 0) abort_on_refusal(earlier);
  // Freed before the line is logged: the logger may need a block itself.
  free(g_reserve.exchange(nullptr));
  const out_of_memory_stop_fn stop = g_stop.load();
  logger_log(LOG_LEVEL_ERR, kModule, "Memory allocation refused: released the reserve, %s",
             stop ? "stopping in order" : "finishing the command on it");
  if (stop) stop();
}

bool out_of_memory_reserve_held() { return g_reserve.load() != nullptr; }
