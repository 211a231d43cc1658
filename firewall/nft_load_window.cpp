// The load window (see nft_load_window.h).
#include "firewall/nft_load_window.h"

#include <mutex>

namespace {

std::mutex g_mutex;
nft_load_window_hooks g_hooks;
int g_depth = 0;

}  // namespace

void nft_load_window_install(nft_load_window_hooks hooks) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_hooks = hooks;
}

nft_load_window::nft_load_window() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_depth++ == 0 && g_hooks.begins) g_hooks.begins();
}

nft_load_window::~nft_load_window() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (--g_depth == 0 && g_hooks.ends) g_hooks.ends();
}
