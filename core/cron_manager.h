// The system's own jobs in the root crontab: lock the file, read it whole,
// drop or add the entries found by their marker line, rewrite it in place
// (the lock lives on the open file) and restart cron.
#pragma once

#include <string>
#include <string_view>
#include <vector>

constexpr const char *CRON_ROOT_CRONTAB = "/etc/crontabs/root";
constexpr const char *CRON_PC_FLUSH_MARKER = "# Kestrelix PC Flush";
constexpr int CRON_LOCK_ATTEMPTS = 50;
constexpr int CRON_LOCK_RETRY_MS = 100;

// /etc/crontabs/root below the environment's root.
std::string cron_crontab_path();

// Opens the crontab read-write (created 0644) and takes an exclusive fcntl
// lock on the whole file, retrying for about 5 s. Returns the descriptor,
// which holds the lock while open, or -1.
int cron_lock();
// Releases the lock and closes; nothing for a negative descriptor.
void cron_unlock(int fd);

// The whole file; 0 / -1.
int cron_read(int fd, std::string *out);

// `text` with every marker line and the line right after it removed; all
// other lines stay byte for byte. A null text is taken as empty. 0 / -1.
int cron_strip_pc_flush_entries(const char *text, std::string *out);
int cron_strip_pc_flush_entries(std::string_view text, std::string *out);

// Replaces the file's content in place (truncate, write, fsync). The content
// it replaces is kept first in "<crontab>.kestrelix.bak" (a name with a dot,
// which crond skips) until the new text is safely written; a backup left by
// an interrupted rewrite is kept as it is. A null or empty text writes nothing.
// 0 / -1.
int cron_write(int fd, const char *text);
int cron_write(int fd, std::string_view text);

// "/etc/init.d/cron restart" with a 10 s time-out; 0 when it exits 0, else -1.
int cron_restart();

// What cron_set_pc_flush_jobs did.
enum cron_set_result {
  CRON_SET_UNCHANGED = 0,        // the crontab already said this: nothing written, cron not restarted
  CRON_SET_CHANGED = 1,          // rewritten and cron restarted
  CRON_SET_FAILED = -1,          // not changed: the previous text is back (or was never replaced)
  CRON_SET_RESTORE_FAILED = -2,  // the rewrite failed and the previous text could not be put back
};

// Makes the flush entries of the crontab exactly `jobs` (each a complete job
// line, written after its marker line), leaving every other line as it is.
// A crontab that would not change is neither written nor is cron restarted,
// and a missing crontab with no job wanted is not created: a router that
// needs no job never depends on cron. When the write or the restart fails,
// the text read before is written back and cron restarted again.
cron_set_result cron_set_pc_flush_jobs(const std::vector<std::string> &jobs);
