// Collects what the logger would send to syslog, so a test can look for its
// lines, and reads whole files back.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct captured_log_line {
  int priority;
  std::string text;  // "[module] text"
  std::chrono::steady_clock::time_point at;
};

// Initialises the logger with the syslog sink only, routes that sink here and
// forgets earlier lines; log_capture_stop() gives syslog back, with the level
// and sinks the first start found (a test may raise the level in between).
void log_capture_start();
void log_capture_stop();
void log_capture_clear();
// True when a captured line contains `needle`.
bool logged(const std::string &needle);
// How many captured lines contain `needle`.
int logged_count(const std::string &needle);
std::vector<std::string> logged_lines();
std::vector<captured_log_line> logged_entries();

std::string slurp(const std::string &path);
