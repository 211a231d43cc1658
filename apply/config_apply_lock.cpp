// The config apply lock (see config_apply_lock.h). A function-local static
// is initialised exactly once, before the first take from any thread, and
// never destroyed: a worker abandoned at shutdown may still take or release
// it while the process exits.
#include "apply/config_apply_lock.h"

#include <mutex>

namespace {

std::recursive_mutex &apply_mutex() {
  static auto &mutex = *new std::recursive_mutex;
  return mutex;
}

}  // namespace

void config_apply_lock() { apply_mutex().lock(); }

void config_apply_unlock() { apply_mutex().unlock(); }

int config_apply_trylock() { return apply_mutex().try_lock() ? 1 : 0; }
