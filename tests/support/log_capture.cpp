// Log capture for tests (see log_capture.h).
#include "log_capture.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/logger.h"

namespace {

std::mutex g_mutex;
std::vector<captured_log_line> g_lines;

// The logger's level and sinks as the capture found them: a test raises the
// level to see its debug lines, and the next test must start from what the
// process had.
struct logger_settings {
  bool saved = false;
  int level = 0;
  int sinks = 0;
};
logger_settings g_before;

void capture_line(int priority, const char *text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.push_back({priority, text ? text : "", std::chrono::steady_clock::now()});
}

}  // namespace

void log_capture_start() {
  if (!g_before.saved) g_before = {true, logger_get_level(), logger_get_sinks()};
  logger_init();
  logger_set_sinks(LOGGER_SINK_SYSLOG);
  log_capture_clear();
  logger_set_syslog_writer(capture_line);
}

void log_capture_stop() {
  logger_set_syslog_writer(nullptr);
  if (!g_before.saved) return;
  logger_set_level(g_before.level);
  logger_set_sinks(g_before.sinks);
  g_before.saved = false;
}

void log_capture_clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

bool logged(const std::string &needle) { return logged_count(needle) > 0; }

int logged_count(const std::string &needle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  int n = 0;
  for (const auto &line : g_lines)
    if (line.text.find(needle) != std::string::npos) n++;
  return n;
}

std::vector<std::string> logged_lines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<std::string> out;
  for (const auto &line : g_lines) out.push_back(line.text);
  return out;
}

std::vector<captured_log_line> logged_entries() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
