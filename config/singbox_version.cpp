// The installed sing-box version flag (see singbox_version.h). Until the
// versions cache has been built the flag reads "older than 1.14".
#include "config/singbox_version.h"

#include <atomic>
#include <cctype>
#include <cstdlib>

namespace {
std::atomic<int> g_sing_box_1_14{0};
std::atomic<sing_box_tls_spoof_probe_fn> g_tls_spoof_probe{nullptr};
constexpr long kFirstMinorOfOne = 14;

// Reads a run of digits; false when there is none.
bool read_number(const char *&p, long &out) {
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  char *end = nullptr;
  out = strtol(p, &end, 10);
  p = end;
  return true;
}
}  // namespace

bool sing_box_version_is_1_14() { return g_sing_box_1_14.load() != 0; }

bool sing_box_version_text_is_1_14(const char *version) {
  if (!version) return false;
  const char *p = version;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == 'v' || *p == 'V') ++p;
  long major = 0, minor = 0;
  if (!read_number(p, major) || *p++ != '.' || !read_number(p, minor)) return false;
  return major > 1 || (major == 1 && minor >= kFirstMinorOfOne);
}

void sing_box_install_tls_spoof_probe(sing_box_tls_spoof_probe_fn probe) { g_tls_spoof_probe.store(probe); }

bool sing_box_accepts_tls_spoof() {
  sing_box_tls_spoof_probe_fn probe = g_tls_spoof_probe.load();
  return probe && probe();
}

void sing_box_version_update(const char *version) { g_sing_box_1_14.store(sing_box_version_text_is_1_14(version) ? 1 : 0); }
