// DSCP capture: one tcpdump per LAN source interface, filtered to the DSCP
// values the sections select (or any non-zero value), writing into one log
// file for a fixed time, so a user can see which values actually arrive.
#pragma once

#include <string>

constexpr const char *DSCP_CAPTURE_LOG = "/tmp/kestrelix/dscp_check.log";
constexpr int DSCP_CAPTURE_DURATION_SEC = 60;

struct dscp_capture_status_info {
  bool running = false;
  int remaining_sec = 0;
  int pid_count = 0;
  std::string ifaces;
  long long log_size = 0;
};

// 0 when the capture runs; -1 with the reason in `error`. A capture that
// still runs is ended first.
int dscp_capture_start(std::string &error);
// Ends a running capture (waiting for a start under way) and deletes the log.
void dscp_capture_stop();
void dscp_capture_get_status(dscp_capture_status_info &out);
// The tcpdump filter for the DSCP values of the enabled sections and its
// description ("10,46" or "any non-zero").
void dscp_capture_filter(std::string &filter, std::string &description);
