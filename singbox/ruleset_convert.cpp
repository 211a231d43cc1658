// The AdGuard conversion time-out, a process-wide setting read at start-up
// and at every settings reload.
#include "singbox/ruleset_convert.h"

#include <atomic>
#include <string>

#include "core/string_utils.h"
#include "core/uci_access.h"

namespace {
std::atomic<int> g_convert_timeout{60};
}

int lists_read_adblock_convert_timeout() {
  std::string value;
  int rc = kx_uci_get("kestrelix", "engine", "adblock_convert_timeout", value);
  if (rc != 0) return rc;
  if (value.empty()) return 0;
  int seconds = safe_atoi(value.c_str());
  if (seconds >= 10 && seconds <= 600) g_convert_timeout.store(seconds);
  return seconds;
}

int lists_adblock_convert_timeout() { return g_convert_timeout.load(); }
