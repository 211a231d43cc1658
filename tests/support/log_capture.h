// Collects what the logger would send to syslog, so a test can look for its
// lines, and reads whole files back.
#pragma once

#include <string>
#include <vector>

// Initialises the logger with the syslog sink only, routes that sink here and
// forgets earlier lines; log_capture_stop() gives syslog back.
void log_capture_start();
void log_capture_stop();
// True when a captured line contains `needle`.
bool logged(const std::string &needle);
std::vector<std::string> logged_lines();

std::string slurp(const std::string &path);
