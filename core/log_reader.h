// The daemon's recent log lines for the user: the system log through
// `logread` (or the log file when logread is unavailable), filtered by
// patterns, and the tail of a plain log file.
#pragma once

#include <cstddef>
#include <string>

// "/tmp/syslog" when it is a regular file, else "/var/log/messages" when it
// is (below the environment's root), else "".
std::string syslog_file_path();

// How long log_reader waits for logread: per line and in all. The waits are
// on a real logread's pipe, which no clock of the environment can shorten.
struct log_reader_waits {
  int line_wait_ms = 10000;
  int total_ms = 20000;
};

// Keeps the last `max_lines` lines of the system log that contain any of the
// patterns (plain substrings; NULL entries are skipped) and writes them,
// oldest first, each redacted as another program's text (core/redact.h) and
// joined by '\n', into `out` (cut to fit `size`). The number
// of kept lines (also when the text was cut), or -1 for no patterns, no
// output buffer, no readable source or no memory. `logread` is read with at
// most `waits` (10 s of waiting per line and 20 s in all); when it fails
// without printing anything the log file is read instead.
int log_reader(const char *const *patterns, int pattern_count, int max_lines, char *out, size_t size,
               const log_reader_waits &waits = {});

// The last `max_lines` non-empty lines of the file's last 64 KiB, redacted
// and written as log_reader does. The number written, 0 for an empty file, -1 for a missing
// path, max_lines <= 0, an unreadable file or no memory.
int file_read_tail_lines(const char *path, int max_lines, char *out, size_t size);
