// The process-wide logger: one call, `logger_log`, filtered by level and by
// muted module, written to syslog, standard error and an optional rotated file;
// worker threads may group their lines so they reach the log as one block.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum log_level_t : int {
  LOG_LEVEL_EMERG = 0,
  LOG_LEVEL_ALERT = 1,
  LOG_LEVEL_CRIT = 2,
  LOG_LEVEL_ERR = 3,
  LOG_LEVEL_WARN = 4,
  LOG_LEVEL_NOTICE = 5,
  LOG_LEVEL_INFO = 6,
  LOG_LEVEL_DEBUG = 7,
};

// Sink bits.
constexpr int LOGGER_SINK_SYSLOG = 1;
constexpr int LOGGER_SINK_STDERR = 2;
constexpr int LOGGER_SINK_FILE = 4;

constexpr size_t LOGGER_MESSAGE_MAX = 512;          // formatted text incl. NUL
constexpr size_t LOGGER_GROUP_BUDGET = 524288;      // one group's line costs
constexpr size_t LOGGER_TOTAL_BUDGET = 4194304;     // all groups together
constexpr size_t LOGGER_MUTE_MAX = 64;
constexpr size_t LOGGER_MUTE_NAME_MAX = 47;

const char *logger_level_name(int level); // "EMERG".."DEBUG", or nullptr

void logger_log(int level, const char *module, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void logger_vlog(int level, const char *module, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

// The same line at a fixed level. Nearly every one of the program's
// thousands of log calls names its level as a constant; the call below goes
// to that level's own entry, which takes one argument less at every site.
void logger_log_err(const char *module, const char *format, ...) __attribute__((format(printf, 2, 3)));
void logger_log_warn(const char *module, const char *format, ...) __attribute__((format(printf, 2, 3)));
void logger_log_info(const char *module, const char *format, ...) __attribute__((format(printf, 2, 3)));
void logger_log_debug(const char *module, const char *format, ...) __attribute__((format(printf, 2, 3)));

// logger_log(level, module, format, ...): a level known when the program is
// built picks its entry there; any other goes to logger_log itself, with the
// level evaluated once.
#define logger_log(level, ...)                                                                     \
  (__builtin_constant_p(level) && (level) == LOG_LEVEL_ERR     ? logger_log_err(__VA_ARGS__)       \
   : __builtin_constant_p(level) && (level) == LOG_LEVEL_WARN  ? logger_log_warn(__VA_ARGS__)      \
   : __builtin_constant_p(level) && (level) == LOG_LEVEL_INFO  ? logger_log_info(__VA_ARGS__)      \
   : __builtin_constant_p(level) && (level) == LOG_LEVEL_DEBUG ? logger_log_debug(__VA_ARGS__)     \
                                                               : (logger_log)(level, __VA_ARGS__))

// While one is open on a thread, that thread's lines are dropped: a step
// that renders work ahead of time (and will render it again for real) stays
// out of the log.
class logger_thread_quiet {
 public:
  logger_thread_quiet();
  ~logger_thread_quiet();
  logger_thread_quiet(const logger_thread_quiet &) = delete;
  logger_thread_quiet &operator=(const logger_thread_quiet &) = delete;
};

void logger_init();
int logger_shutdown();
int logger_set_level(int level);
int logger_get_level();
int logger_set_sinks(int sinks); // -1 when the logger mutex cannot be had
int logger_get_sinks();

// The optional file sink (off unless a path is set). rotate_size 0 disables
// rotation; rotate_count older generations "<path>.1".."<path>.N" are kept.
int logger_set_file(const std::string &path, uint64_t rotate_size = 1048576, int rotate_count = 3);

// Trace lines ">>> ENTER %s()" / "<<< EXIT %s() -> %d" at DEBUG while on.
void logger_set_trace(bool on);
bool logger_trace_enabled();
void logger_trace_enter(const char *module, const char *function);
int logger_trace_exit(const char *module, const char *function, int result);

// Replace the muted-module table (core/logger_module_filters.h feeds it
// from the settings).
void logger_set_muted_modules(const char *const *names, size_t count);
size_t logger_muted_module_count();

// Worker log groups.
struct log_pending_line {
  int level = 0;
  bool has_module = false;
  std::string module;
  std::string text;
};
// A worker thread's pending lines. A line costs 32 bytes plus its module and
// text with their terminators; `bytes` is the sum of the pending costs.
struct log_group_t {
  std::vector<log_pending_line> lines;
  size_t bytes = 0;
};
int logger_group_begin();
void logger_group_end();
void logger_group_flush(log_group_t *group);
void logger_group_clear(log_group_t *group);
void logger_budget_release(size_t bytes);
size_t logger_budget_in_use();

// Used by the sinks and by the direct writers; the caller holds the logger mutex.
void logger_sink_write(int level, const char *module, const char *text);
int logger_lock_timed();
void logger_unlock();

// Sizes in kB are 64-bit: VmData (the address space reserved, not the memory
// used) passes 2^31 kB easily, under a sanitizer on any machine.
struct process_memory_stats_t {
  int32_t fd_count = 0;
  int64_t vm_rss_kb = 0;
  int64_t rss_anon_kb = 0;
  int64_t rss_file_kb = 0;
  int64_t vm_data_kb = 0;
};
int process_memory_snapshot(process_memory_stats_t *out);
// The kB fields from the text of /proc/self/status; 0 when VmRSS was read.
int process_memory_parse_status(std::string_view status, process_memory_stats_t *out);
void log_memory_delta(const char *module, const char *label,
                      const process_memory_stats_t &before, const process_memory_stats_t &after);

// The syslog boundary, replaceable so tests can see what syslog would get.
using logger_syslog_fn = void (*)(int priority, const char *text);
void logger_set_syslog_writer(logger_syslog_fn fn); // nullptr restores syslog(3)
