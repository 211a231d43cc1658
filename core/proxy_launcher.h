// Starting helper programs (sing-box, xray, NaiveProxy and the like) fully
// detached, so they outlive the call, and recording their pid in the runtime
// state for the identity-checked stops later.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

// How a helper started in shell mode ended, for as long as its launch is
// watched. The one shell that waits for the helper writes the helper's exit
// status on a pipe; the helper's standard error (with the shell's own
// complaints, such as a program not found) collects in the errors file,
// unless it goes to the system logger. The file has a fixed name per
// helper and is made anew for each launch, so nothing piles up across
// launches; only its last line is ever read.
class helper_exit_report {
 public:
  // `errors_path`: the errors file, "" for none (no last line then).
  explicit helper_exit_report(std::string errors_path = {}) : errors_path_(std::move(errors_path)) {}
  // Once per report: a new pipe, the end the launch's shell writes to (the
  // launcher closes it once the shell started), or none when no pipe could
  // be made. The
  // errors file is made anew with it: a new empty file of mode 0600 under
  // that name (what had the name is removed, a link never followed).
  unique_fd open();
  // The errors file open() made, for the launch's shell; -1 when none.
  int errors_fd() const { return errors_.get(); }
  // Up to `ms` for the report; true once it is whole: the helper has exited.
  bool wait(int ms);
  bool exited() const { return ended_; }
  // Once it exited: its exit status (128 + the signal that ended it), or -1
  // when the shell did not say.
  int status() const { return status_; }
  // Once it exited: the last line of its errors file, for a log line
  // (redacted whole, then cut to HELPER_EXIT_LINE_MAX bytes and marked, as
  // kx_redact_excerpt makes it); "" when it wrote none there.
  const std::string &last_line() const { return line_; }
  // ERR "%s exited with status %d: %s" (name, status, last line), or the
  // same without the line.
  void log(const char *module, const char *name) const;

 private:
  void parse();
  std::string errors_path_;
  unique_fd read_;
  unique_fd errors_;
  std::string text_;  // what the shell wrote on the pipe, until it left
  bool ended_ = false;
  int status_ = -1;
  std::string line_;
};

constexpr size_t HELPER_EXIT_HEAD_BYTES = 4096;  // read of the last line from its start, and of what precedes it
constexpr size_t HELPER_EXIT_LINE_MAX = 200;

// Filled by the caller; texts are borrowed, nullptr means "none".
struct proxy_launch_spec_t {
  const char *name = nullptr; // display name in messages ("proxy" when none), default log tag
  const char *path = nullptr; // program path; required
  // Exactly one of the two forms: an argument text (shell mode, split into
  // words at blanks and tabs, each word quoted) or an argument vector with
  // the program name first (no shell at all; preferred).
  const char *args = nullptr;
  std::vector<std::string> argv;
  // Shell mode only. Environment assignments placed before the program
  // ("NAIVE_VLOG_LEVEL=2 "): NAME=VALUE words, values quoted.
  const char *shell_prefix = nullptr;
  // Shell mode only. A command placed first and ending with "; " (such as
  // "ulimit -v 65536; "): letters, digits, blanks and "_=;.,:/+-" only.
  const char *shell_prefix_outer = nullptr;
  const char *log_tag = nullptr; // for the system logger; none: name
  // Tracking: the program name, one or two words its command line holds, and
  // the runtime-state process key the pid is stored under.
  const char *track_name = nullptr;
  const char *track_arg = nullptr;
  const char *track_arg2 = nullptr;
  const char *track_key = nullptr;
  // Standard output and error into "logger -t <tag>", through the log
  // filter when one is installed (core/log_filter.h).
  bool log_to_syslog = false;
  int track_attempts = 0;     // below 1: 15
  int track_interval_us = 0;  // pause before each attempt; below 1: 200000
  // Shell mode only. Told how the helper ended; the tracking stops once it
  // is known to have exited (ERR with its status and last line).
  helper_exit_report *exit_report = nullptr;
};

constexpr size_t PROXY_LAUNCH_COMMAND_MAX = 1024; // shell-mode command incl. NUL
constexpr int PROXY_LAUNCH_TRACK_ATTEMPTS = 15;
constexpr int PROXY_LAUNCH_TRACK_INTERVAL_US = 200000;

// Starts the helper. Without tracking: 0 once started, -1 on failure. With
// tracking: the helper's pid once it is stored, else the last result of
// process_track_unique_pid (0 none found, -2 several, -3 store failed); the
// helper was started in those cases and the caller decides what to do.
int proxy_launcher_spawn(const proxy_launch_spec_t &launch);
