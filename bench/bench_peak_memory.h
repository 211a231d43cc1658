// The resident high-water mark of the running process, for benchmarks that
// measure what one piece of work adds to it: start a new peak, run the
// work, read the peak above what was resident before.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), -1 when unread.
inline long status_kb(const char *field) {
  std::ifstream in("/proc/self/status");
  size_t n = std::strlen(field);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return -1;
}

// Starts a new peak: VmHWM falls back to the present resident size.
inline bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}
