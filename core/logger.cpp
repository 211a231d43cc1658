// The process-wide logger (see logger.h).
#include "core/logger.h"

#include "core/thread_annotations.h"
#include "core/utf8_text.h"
#include "platform/fallible_alloc.h"
#include "platform/process_wide.h"
#include "platform/unique_dir.h"
#include "platform/unique_file.h"

#include <dirent.h>
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace {

const char *const kLevelNames[] = {"EMERG", "ALERT", "CRIT", "ERR", "WARN", "NOTICE", "INFO", "DEBUG"};
constexpr size_t kLineCostOverhead = 32;
constexpr size_t kLineMax = 640;
constexpr size_t kFallbackMax = 576;
constexpr auto kLockDeadline = std::chrono::seconds(5);

// Fields change only under the logger mutex; `initialised` and `level` are
// atomics so that a line can be filtered out before any lock or formatting.
struct logger_state {
  std::atomic<bool> initialised{false};
  int sinks = LOGGER_SINK_SYSLOG;
  std::atomic<int> level{LOG_LEVEL_INFO};
  std::string ident;
  unique_file file;
  std::string file_path;
  uint64_t rotate_size = 1048576;
  int rotate_count = 3;
  uint64_t bytes_written = 0;
  bool show_time = true;
  bool show_level = true;
  bool show_module = true;
};

// The muted module names, under their lock.
struct mute_list {
  kx_mutex lock;
  std::vector<std::string> names GUARDED_BY(lock);
};

// The bytes all open log groups hold, under their lock.
struct group_budget {
  kx_mutex lock;
  size_t total GUARDED_BY(lock) = 0;
};

// The logger's process-wide state: `state` changes under `lock` (taken with a
// deadline through logger_lock_timed); the mute list and the group budget
// carry their own locks.
struct logger_globals {
  std::timed_mutex lock;
  logger_state state;
  mute_list mute;
  group_budget budget;
  std::atomic<bool> trace{false};
  std::atomic<logger_syslog_fn> syslog_writer{nullptr};
};

logger_globals &globals() { return process_wide<logger_globals>(); }

thread_local std::unique_ptr<log_group_t> t_group;
thread_local int t_quiet = 0;

// syslog(3) keeps the pointer it is given, so the ident must outlive openlog.
const char *const kIdent = "kestrelix";

void syslog_text(int priority, const char *text) {
  if (auto fn = globals().syslog_writer.load()) {
    fn(priority, text);
    return;
  }
  syslog(priority, "%s", text);
}

bool level_valid(int level) { return level >= LOG_LEVEL_EMERG && level <= LOG_LEVEL_DEBUG; }

bool module_muted(const char *module) {
  kx_lock_guard lock(globals().mute.lock);
  for (const auto &name : globals().mute.names)
    if (name == module) return true;
  return false;
}

// Without the logger mutex a line still reaches syslog, whatever the sinks say.
void syslog_fallback(int level, const char *module, const char *text) {
  char line[kFallbackMax];
  snprintf(line, sizeof line, "[%s] %s", module ? module : "unknown", text);
  syslog_text(level, line);
}

size_t line_cost(const char *module, const char *text) {
  return kLineCostOverhead + (module ? strlen(module) + 1 : 0) + strlen(text) + 1;
}

bool budget_take(size_t cost) {
  kx_lock_guard lock(globals().budget.lock);
  if (globals().budget.total + cost > LOGGER_TOTAL_BUDGET) return false;
  globals().budget.total += cost;
  return true;
}

void rotate_file_locked() {
  logger_state &s = globals().state;
  s.file.reset();
  for (int i = s.rotate_count - 1; i >= 1; --i) {
    std::string from = s.file_path + "." + std::to_string(i);
    std::string to = s.file_path + "." + std::to_string(i + 1);
    if (i + 1 == s.rotate_count) unlink(to.c_str());
    rename(from.c_str(), to.c_str());
  }
  int rc = rename(s.file_path.c_str(), (s.file_path + ".1").c_str());
  bool renamed = rc == 0 || errno == ENOENT;
  s.file.reset(fopen(s.file_path.c_str(), "a"));
  if (renamed && s.file) s.bytes_written = 0;
}

// Appends the line to the group once the memory for it was granted: false,
// with the group unchanged, when it was refused. A line's size is the
// caller's, so its refusal is a result.
bool group_hold_line(log_group_t *group, int level, const char *module, const char *text) {
  log_pending_line line;
  line.level = level;
  line.has_module = module != nullptr;
  if (!alloc_grow_for(&group->lines, 1) || (module && !alloc_try_reserve(&line.module, strlen(module))) ||
      !alloc_try_reserve(&line.text, strlen(text)))
    return false;
  if (module) line.module = module;
  line.text = text;
  group->lines.push_back(std::move(line));
  return true;
}

// Returns true when the line was buffered in the calling thread's group (and
// so must not be written directly).
bool group_append(int level, const char *module, const char *text) {
  log_group_t *group = t_group.get();
  if (!group) return false;

  const size_t cost = line_cost(module, text);
  const char *reason = "memory budget reached";
  if (cost <= LOGGER_GROUP_BUDGET - group->bytes && budget_take(cost)) {
    if (group_hold_line(group, level, module, text)) {
      group->bytes += cost;
      if (level <= LOG_LEVEL_WARN) logger_group_flush(group);
      return true;
    }
    logger_budget_release(cost);
    reason = "memory allocation failed";
  }

  if (level > LOG_LEVEL_WARN) {
    std::unique_ptr<log_group_t> detached = std::move(t_group);
    logger_group_flush(detached.get());
    logger_log(LOG_LEVEL_WARN, "logger", "Worker log grouping disabled: %s", reason);
  } else {
    logger_group_flush(group);
  }
  return false;
}

}  // namespace

const char *logger_level_name(int level) { return level_valid(level) ? kLevelNames[level] : nullptr; }

int logger_lock_timed() {
  return globals().lock.try_lock_until(std::chrono::system_clock::now() + kLockDeadline) ? 0 : -1;
}

void logger_unlock() { globals().lock.unlock(); }

void logger_set_syslog_writer(logger_syslog_fn fn) { globals().syslog_writer.store(fn); }

void logger_init() {
  if (logger_lock_timed() != 0) {
    openlog(kIdent, LOG_PID, LOG_DAEMON);
    return;
  }
  if (!globals().state.initialised) {
    globals().state.ident = kIdent;
    globals().state.sinks = LOGGER_SINK_SYSLOG;
    openlog(kIdent, LOG_PID, LOG_DAEMON);
    globals().state.initialised = true;
  }
  logger_unlock();
}

int logger_shutdown() {
  if (logger_lock_timed() != 0) return -1;
  if (globals().state.initialised) {
    if (globals().state.sinks & LOGGER_SINK_SYSLOG) closelog();
    globals().state.file.reset();
    globals().state.ident.clear();
    globals().state.file_path.clear();
    globals().state.initialised = false;
  }
  logger_unlock();
  return 0;
}

int logger_set_level(int level) {
  if (logger_lock_timed() != 0) return -1;
  if (level_valid(level)) globals().state.level = level;
  logger_unlock();
  return 0;
}

int logger_get_level() { return globals().state.level; }

int logger_set_sinks(int sinks) {
  if (logger_lock_timed() != 0) return -1;
  globals().state.sinks = sinks & (LOGGER_SINK_SYSLOG | LOGGER_SINK_STDERR | LOGGER_SINK_FILE);
  logger_unlock();
  return 0;
}

int logger_get_sinks() {
  if (logger_lock_timed() != 0) return 0;
  int sinks = globals().state.sinks;
  logger_unlock();
  return sinks;
}

int logger_set_file(const std::string &path, uint64_t rotate_size, int rotate_count) {
  if (logger_lock_timed() != 0) return -1;
  globals().state.file.reset(path.empty() ? nullptr : fopen(path.c_str(), "a"));
  globals().state.file_path = path;
  globals().state.rotate_size = rotate_size;
  globals().state.rotate_count = rotate_count < 1 ? 1 : rotate_count;
  globals().state.bytes_written = 0;
  if (globals().state.file) {
    fseek(globals().state.file.get(), 0, SEEK_END);
    long size = ftell(globals().state.file.get());
    globals().state.bytes_written = size > 0 ? static_cast<uint64_t>(size) : 0;
  }
  int rc = path.empty() || globals().state.file ? 0 : -1;
  logger_unlock();
  return rc;
}

void logger_set_trace(bool on) { globals().trace.store(on); }
bool logger_trace_enabled() { return globals().trace.load(); }

void logger_trace_enter(const char *module, const char *function) {
  if (globals().trace.load()) logger_log(LOG_LEVEL_DEBUG, module, ">>> ENTER %s()", function);
}

int logger_trace_exit(const char *module, const char *function, int result) {
  if (globals().trace.load()) logger_log(LOG_LEVEL_DEBUG, module, "<<< EXIT %s() -> %d", function, result);
  return result;
}

void logger_set_muted_modules(const char *const *names, size_t count) {
  kx_lock_guard lock(globals().mute.lock);
  globals().mute.names.clear();
  for (size_t i = 0; i < count && globals().mute.names.size() < LOGGER_MUTE_MAX; ++i)
    globals().mute.names.emplace_back(std::string(names[i]).substr(0, LOGGER_MUTE_NAME_MAX));
}

size_t logger_muted_module_count() {
  kx_lock_guard lock(globals().mute.lock);
  return globals().mute.names.size();
}

// The name in parentheses is the function, not the macro of logger.h.
void (logger_log)(int level, const char *module, const char *format, ...) {
  va_list args;
  va_start(args, format);
  logger_vlog(level, module, format, args);
  va_end(args);
}

#define KX_LOGGER_AT(name, level)                          \
  void name(const char *module, const char *format, ...) { \
    va_list args;                                          \
    va_start(args, format);                                \
    logger_vlog(level, module, format, args);              \
    va_end(args);                                          \
  }
KX_LOGGER_AT(logger_log_err, LOG_LEVEL_ERR)
KX_LOGGER_AT(logger_log_warn, LOG_LEVEL_WARN)
KX_LOGGER_AT(logger_log_info, LOG_LEVEL_INFO)
KX_LOGGER_AT(logger_log_debug, LOG_LEVEL_DEBUG)
#undef KX_LOGGER_AT

void logger_vlog(int level, const char *module, const char *format, va_list args) {
  if (!level_valid(level) || !globals().state.initialised || level > globals().state.level) return;
  if (level > LOG_LEVEL_WARN && module && module_muted(module)) return;
  if (!format || t_quiet > 0) return;

  // One byte beyond the kept text shows whether the cut falls inside a
  // character, so a long line never ends in half of one.
  char text[LOGGER_MESSAGE_MAX + 1];
  int n = vsnprintf(text, sizeof text, format, args);
  if (n >= static_cast<int>(LOGGER_MESSAGE_MAX))
    text[utf8_cut_length(std::string_view(text, LOGGER_MESSAGE_MAX), LOGGER_MESSAGE_MAX - 1)] = '\0';

  if (group_append(level, module, text)) return;

  if (logger_lock_timed() != 0) {
    syslog_fallback(level, module, text);
    return;
  }
  if (globals().state.initialised) logger_sink_write(level, module, text);
  logger_unlock();
}

void logger_sink_write(int level, const char *module, const char *text) {
  logger_state &s = globals().state;
  char stamp[32] = "";
  if (s.show_time) {
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  }
  const char *label = s.show_level && level_valid(level) ? kLevelNames[level] : "";

  if (s.sinks & LOGGER_SINK_SYSLOG) {
    if (s.show_module && module) {
      char line[kFallbackMax];
      snprintf(line, sizeof line, "[%s] %s", module, text);
      syslog_text(level, line);
    } else {
      syslog_text(level, text);
    }
  }

  char line[kLineMax];
  size_t used = 0;
  auto append = [&](const char *fmt, const char *value) {
    if (used >= sizeof line) return;
    int n = snprintf(line + used, sizeof line - used, fmt, value);
    if (n > 0) used += static_cast<size_t>(n);
  };
  if (s.show_time && stamp[0]) append("[%s] ", stamp);
  if (s.show_level && label[0]) append("[%s] ", label);
  if (s.show_module && module) append("[%s] ", module);
  append("%s\n", text);
  if (used >= sizeof line) used = sizeof line - 1;

  if (s.sinks & LOGGER_SINK_STDERR) fwrite(line, 1, used, stderr);

  if ((s.sinks & LOGGER_SINK_FILE) && s.file) {
    size_t n = fwrite(line, 1, used, s.file.get());
    s.bytes_written += n;
    fflush(s.file.get());
    if (s.rotate_size != 0 && s.bytes_written >= s.rotate_size && !s.file_path.empty()) rotate_file_locked();
  }
}

logger_thread_quiet::logger_thread_quiet() { ++t_quiet; }
logger_thread_quiet::~logger_thread_quiet() { --t_quiet; }

int logger_group_begin() {
  if (t_group || !alloc_can_hold(sizeof(log_group_t))) return -1;
  t_group = std::make_unique<log_group_t>();
  return 0;
}

void logger_group_end() {
  std::unique_ptr<log_group_t> group = std::move(t_group);
  if (!group) return;
  logger_group_flush(group.get());
}

void logger_group_flush(log_group_t *group) {
  if (!group || group->lines.empty()) return;
  if (logger_lock_timed() == 0) {
    for (const auto &line : group->lines)
      if (globals().state.initialised) logger_sink_write(line.level, line.has_module ? line.module.c_str() : nullptr, line.text.c_str());
    logger_unlock();
  } else {
    for (const auto &line : group->lines) {
      if (line.has_module)
        syslog_fallback(line.level, line.module.c_str(), line.text.c_str());
      else
        syslog_text(line.level, line.text.c_str());
    }
  }
  logger_group_clear(group);
}

void logger_group_clear(log_group_t *group) {
  if (!group) return;
  size_t bytes = group->bytes;
  group->lines.clear();
  group->lines.shrink_to_fit();
  group->bytes = 0;
  logger_budget_release(bytes);
}

void logger_budget_release(size_t bytes) {
  kx_lock_guard lock(globals().budget.lock);
  globals().budget.total = bytes > globals().budget.total ? 0 : globals().budget.total - bytes;
}

size_t logger_budget_in_use() {
  kx_lock_guard lock(globals().budget.lock);
  return globals().budget.total;
}

int process_memory_parse_status(std::string_view status, process_memory_stats_t *out) {
  struct field {
    std::string_view key;
    int64_t *value;
  } fields[] = {{"VmRSS:", &out->vm_rss_kb},
                {"RssAnon:", &out->rss_anon_kb},
                {"RssFile:", &out->rss_file_kb},
                {"VmData:", &out->vm_data_kb}};
  bool rss_read = false;
  while (!status.empty()) {
    const size_t end = status.find('\n');
    const std::string line(status.substr(0, end));
    status = end == std::string_view::npos ? std::string_view() : status.substr(end + 1);
    for (auto &f : fields) {
      if (line.compare(0, f.key.size(), f.key) != 0) continue;
      long long value = 0;
      if (sscanf(line.c_str() + f.key.size(), "%lld", &value) != 1) value = 0;
      *f.value = value;
      if (f.value == &out->vm_rss_kb) rss_read = true;
    }
  }
  return rss_read ? 0 : -1;
}

int process_memory_snapshot(process_memory_stats_t *out) {
  if (!out) return -1;
  *out = process_memory_stats_t{};
  if (unique_dir dir{opendir("/proc/self/fd")}) {
    while (struct dirent *entry = readdir(dir.get()))
      if (entry->d_name[0] != '.') out->fd_count++;
  }
  unique_file status(fopen("/proc/self/status", "r"));
  if (!status) return -1;
  std::string text;
  char chunk[512];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, status.get())) > 0) text.append(chunk, n);
  return process_memory_parse_status(text, out);
}

void log_memory_delta(const char *module, const char *label, const process_memory_stats_t &before,
                      const process_memory_stats_t &after) {
  logger_log(LOG_LEVEL_INFO, module,
             "Memory delta after %s: rss=%" PRId64 " KB (%+" PRId64 "), anon=%" PRId64 " KB (%+" PRId64
             "), file=%" PRId64 " KB (%+" PRId64 "), data=%" PRId64 " KB (%+" PRId64 ")",
             label, after.vm_rss_kb, after.vm_rss_kb - before.vm_rss_kb, after.rss_anon_kb,
             after.rss_anon_kb - before.rss_anon_kb, after.rss_file_kb, after.rss_file_kb - before.rss_file_kb,
             after.vm_data_kb, after.vm_data_kb - before.vm_data_kb);
}
