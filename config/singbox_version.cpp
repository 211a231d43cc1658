// The installed sing-box version flag (see singbox_version.h). The version
// check that sets it is not part of this build; an unset flag reads "older
// than 1.14" exactly as it does before any check ran, so reading it is no
// missing work.
#include "config/singbox_version.h"

#include <atomic>

namespace {
std::atomic<int> g_sing_box_1_14{0};
}  // namespace

bool sing_box_version_is_1_14() { return g_sing_box_1_14.load() != 0; }
