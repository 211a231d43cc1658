// The config apply lock (see config_apply_lock.h). A function-local static
// is initialised exactly once, before the first take from any thread, and
// never destroyed: a worker abandoned at shutdown may still take or release
// it while the process exits.
#include "apply/config_apply_lock.h"

#include <mutex>

#include "firewall/nft_list_ranges.h"
#include "firewall/ruleset_items.h"
#include "platform/process_wide.h"

namespace {

// The mutex and how many takes its holder has not released yet (touched
// only by the holder).
struct apply_lock_state {
  std::recursive_mutex mutex;
  int depth = 0;
};
apply_lock_state &state() { return process_wide<apply_lock_state>(); }

}  // namespace

void config_apply_lock() {
  state().mutex.lock();
  state().depth++;
}

void config_apply_unlock() {
  if (--state().depth == 0) {
    ruleset_items_cache_clear();
    nft_list_ranges_cache_clear();
  }
  state().mutex.unlock();
}

int config_apply_trylock() {
  if (!state().mutex.try_lock()) return 0;
  state().depth++;
  return 1;
}
