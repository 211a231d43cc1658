// Log capture for tests (see log_capture.h).
#include "log_capture.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/logger.h"

namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

void capture_line(int, const char *text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.emplace_back(text);
}

}  // namespace

void log_capture_start() {
  logger_init();
  logger_set_sinks(LOGGER_SINK_SYSLOG);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
  }
  logger_set_syslog_writer(capture_line);
}

void log_capture_stop() { logger_set_syslog_writer(nullptr); }

bool logged(const std::string &needle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto &line : g_lines)
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

std::vector<std::string> logged_lines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
