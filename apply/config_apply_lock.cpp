// The config apply lock (see config_apply_lock.h). A function-local static
// is initialised exactly once, before the first take from any thread, and
// never destroyed: a worker abandoned at shutdown may still take or release
// it while the process exits.
#include "apply/config_apply_lock.h"

#include <mutex>

#include "platform/process_wide.h"

namespace {

struct apply_mutex_tag {};
std::recursive_mutex &apply_mutex() { return process_wide<std::recursive_mutex, apply_mutex_tag>(); }

}  // namespace

void config_apply_lock() { apply_mutex().lock(); }

void config_apply_unlock() { apply_mutex().unlock(); }

int config_apply_trylock() { return apply_mutex().try_lock() ? 1 : 0; }
