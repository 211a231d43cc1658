// Process-wide flags of the daemon (see daemon_state.h).
#include "core/daemon_state.h"

std::atomic<int> daemon_mode{0};
std::atomic<int> daemon_shutdown_requested{0};
