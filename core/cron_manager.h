// The system's own jobs in the root crontab: lock the file, read it whole,
// drop or add the entries found by their marker line, rewrite it in place
// (the lock lives on the open file) and restart cron.
#pragma once

#include <string>
#include <string_view>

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
