// The system log reader (see log_reader.h).
#include "core/log_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/environment.h"
#include "core/logger.h"
#include "core/process_spawn.h"
#include "core/redact.h"
#include "platform/unique_fd.h"
#include "platform/unique_file.h"

namespace {

constexpr const char *kModule = "log_reader";
constexpr const char *kFirstPath = "/tmp/syslog";
constexpr const char *kSecondPath = "/var/log/messages";
constexpr size_t kLinePieceMax = 1023; // characters of one line read at a time
constexpr size_t kTailBytes = 65536;
constexpr size_t kTailLinesConsidered = 512;
// How long a stop waits for the killed logread group to be gone.
constexpr int64_t kGroupExitWaitNs = 5'000'000'000;

bool is_regular_file(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The kept lines: a ring of max_lines slots, line n in slot n % max_lines.
class line_ring {
 public:
  explicit line_ring(size_t slots) : slots_(slots) {}
  void add(std::string line) {
    slots_[stored_ % slots_.size()] = std::move(line);
    stored_++;
  }
  size_t kept() const { return std::min(stored_, slots_.size()); }
  // Oldest first.
  const std::string &at(size_t i) const {
    size_t first = stored_ > slots_.size() ? stored_ % slots_.size() : 0;
    return slots_[(first + i) % slots_.size()];
  }

 private:
  std::vector<std::string> slots_;
  size_t stored_ = 0;
};

bool line_matches(const std::string &line, const char *const *patterns, int count) {
  for (int i = 0; i < count; ++i)
    if (patterns[i] && line.find(patterns[i]) != std::string::npos) return true;
  return false;
}

void keep_if_matching(std::string piece, const char *const *patterns, int count, line_ring *ring) {
  if (!line_matches(piece, patterns, count)) return;
  if (!piece.empty() && piece.back() == '\n') piece.pop_back();
  ring->add(std::move(piece));
}

// Joins the lines into out, each redacted (other programs wrote most of
// them): each line as far as room remains (size - 2 characters in all), a
// '\n' between lines while there is room, a NUL last.
template <typename Lines>
void write_lines(const Lines &lines, size_t count, char *out, size_t size) {
  const size_t budget = size >= 2 ? size - 2 : 0;
  size_t pos = 0;
  redact_carry carry = redact_carry::none;  // a key whose value is on the next line
  for (size_t i = 0; i < count && pos < budget; ++i) {
    if (i > 0) out[pos++] = '\n';
    const std::string line = kx_redact_line(lines(i), &carry);
    size_t n = std::min(line.size(), budget - pos);
    memcpy(out + pos, line.data(), n);
    pos += n;
  }
  if (size > 0) out[std::min(pos, size - 1)] = '\0';
}

// The logread child: "sh -c 'logread 2>/dev/null'" in a process group of its
// own, so that stopping it also stops what the shell started.
class logread_child {
 public:
  bool start() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    unique_fd read_end(fds[0]), write_end(fds[1]);
    char sh[] = "sh", dash_c[] = "-c", command[] = "logread 2>/dev/null";
    char *argv[] = {sh, dash_c, command, nullptr};
    spawn_request request;
    request.program = "/bin/sh";
    request.argv = argv;
    request.group = spawn_group::own_group; // in place before the spawn returns
    request.stdout_fd = write_end.get();
    pid_t pid = process_spawn(request).pid;
    if (pid < 0) return false;
    pid_ = pid;
    write_end.reset();
    int flags = fcntl(read_end.get(), F_GETFL);
    if (flags < 0 || fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      stop();
      return false;
    }
    fd_ = std::move(read_end);
    return true;
  }
  ~logread_child() { stop(); }
  int fd() const { return fd_.get(); }

  // SIGTERM, up to 10 checks 100 ms apart, then SIGKILL and a blocking wait;
  // then the wait for the rest of the group. Returns the wait status (or -1
  // when it was lost).
  int stop() {
    if (pid_ > 0) {
      if (!exited(WNOHANG)) {
        kill(-pid_, SIGTERM);
        for (int i = 0; i < 10 && !exited(WNOHANG); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      finish();
    }
    await_group_exit();
    fd_.reset();
    return status_;
  }
  // True when the child exited normally with status 0.
  bool succeeded() const { return status_ >= 0 && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

 private:
  // Whether the child has ended, without reaping it: while it is a zombie its
  // pid (and so its group id) cannot be handed to another process.
  bool exited(int options) {
    siginfo_t info{};
    int r;
    do {
      r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | options);
    } while (r < 0 && errno == EINTR);
    if (r < 0) lost_ = true; // reaped elsewhere: its pid may be anyone's now
    return r < 0 || info.si_pid == pid_;
  }
  // Kills whatever is left of the child's group, then reaps the child.
  int finish() {
    if (!lost_) kill(-pid_, SIGKILL);
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) status_ = status;
    pid_ = -1;
    return status_;
  }
  // Reaping the shell does not mean logread is gone: the shell forks it, and a
  // killed process may still be tearing down when its parent is reaped. Every
  // member of the group holds the pipe's write end until it has exited, so
  // end of file on the read end is the moment the last one is gone.
  void await_group_exit() {
    if (!fd_) return;
    const int64_t deadline = env_monotonic_ns() + kGroupExitWaitNs;
    char discard[4096];
    for (;;) {
      ssize_t n = read(fd_.get(), discard, sizeof discard);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
      if (n > 0 || errno == EINTR) continue;
      if (env_ms_until(deadline) == 0) {
        logger_log(LOG_LEVEL_WARN, kModule, "log_reader: logread still running after it was killed");
        return;
      }
      pollfd pfd{fd_.get(), POLLIN, 0};
      env_poll(&pfd, 1, deadline);
    }
  }
  pid_t pid_ = -1;
  int status_ = -1;
  bool lost_ = false;
  unique_fd fd_;
};

enum read_end_reason { READ_EOF, READ_LINE_TIMEOUT, READ_GLOBAL_TIMEOUT, READ_ERROR };

// Reads the child's output piece by piece (lines of at most 1023 characters)
// into the ring. Returns why reading ended; `bytes` counts what was read.
read_end_reason read_pipe(int fd, int64_t started_ns, const log_reader_waits &waits, const char *const *patterns,
                          int count, line_ring *ring, size_t *bytes) {
  const int64_t total_end = started_ns + int64_t{waits.total_ms} * 1000000;
  const int64_t line_wait_ns = int64_t{waits.line_wait_ms} * 1000000;
  std::string pending;
  char chunk[4096];
  bool eof = false;
  for (;;) {
    // Hand out every complete piece that is already buffered; what they
    // used is dropped once, not piece by piece.
    size_t used = 0;
    for (;;) {
      const std::string_view rest = std::string_view(pending).substr(used);
      size_t nl = rest.find('\n');
      size_t take = 0;
      if (nl != std::string::npos && nl < kLinePieceMax) take = nl + 1;
      else if (rest.size() >= kLinePieceMax) take = kLinePieceMax;
      else if (eof && !rest.empty()) take = rest.size();
      if (take == 0) break;
      keep_if_matching(std::string(rest.substr(0, take)), patterns, count, ring);
      used += take;
    }
    pending.erase(0, used);
    if (eof) return READ_EOF;
    if (env_monotonic_ns() > total_end) {
      logger_log(LOG_LEVEL_WARN, kModule, "log_reader: global timeout exceeded");
      return READ_GLOBAL_TIMEOUT;
    }
    // Wait for more, at most the per-line wait and never past the total.
    const int64_t deadline = std::min(env_monotonic_ns() + line_wait_ns, total_end);
    for (;;) {
      if (env_ms_until(deadline) == 0) {
        if (env_monotonic_ns() >= total_end) {
          logger_log(LOG_LEVEL_WARN, kModule, "log_reader: global timeout exceeded");
          return READ_GLOBAL_TIMEOUT;
        }
        logger_log(LOG_LEVEL_WARN, kModule, "log_reader: timeout reading logread");
        return READ_LINE_TIMEOUT;
      }
      pollfd pfd{fd, POLLIN, 0};
      int ready = env_poll(&pfd, 1, deadline);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return READ_ERROR;
      if (ready == 0) continue;
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (n < 0) return READ_ERROR;
      if (n == 0) {
        eof = true;
      } else {
        pending.append(chunk, static_cast<size_t>(n));
        *bytes += static_cast<size_t>(n);
      }
      break;
    }
  }
}

// Reads the log file line by line (pieces of at most 1023 characters).
bool read_file(const char *path, int64_t started_ns, const log_reader_waits &waits, const char *const *patterns,
               int count, line_ring *ring) {
  unique_file file(fopen(path, "re"));
  if (!file) return false;
  const int64_t total_end = started_ns + int64_t{waits.total_ms} * 1000000;
  char piece[kLinePieceMax + 1];
  while (fgets(piece, sizeof piece, file.get())) {
    if (env_monotonic_ns() > total_end) {
      logger_log(LOG_LEVEL_WARN, kModule, "log_reader: global timeout exceeded");
      break;
    }
    keep_if_matching(piece, patterns, count, ring);
  }
  return true;
}

} // namespace

std::string syslog_file_path() {
  for (const char *fixed : {kFirstPath, kSecondPath}) {
    std::string path = env_path(fixed);
    if (is_regular_file(path)) return path;
  }
  return "";
}

int log_reader(const char *const *patterns, int pattern_count, int max_lines, char *out, size_t size,
               const log_reader_waits &waits) {
  if (!patterns || pattern_count <= 0 || !out || size < 2) return -1;
  if (max_lines < 1) max_lines = 1;
  out[0] = '\0';
  const int64_t started = env_monotonic_ns();
  line_ring ring(static_cast<size_t>(max_lines));
  bool have_source = false;

  logread_child child;
  if (child.start()) {
    size_t bytes = 0;
    read_end_reason why = read_pipe(child.fd(), started, waits, patterns, pattern_count, &ring, &bytes);
    child.stop();
    // A logread that is missing or cannot reach the log prints nothing and
    // fails; only then is the log file the better source.
    have_source = bytes > 0 || (why == READ_EOF && child.succeeded());
  }
  if (!have_source) {
    const std::string path = syslog_file_path();
    if (path.empty()) return -1;
    if (!read_file(path.c_str(), started, waits, patterns, pattern_count, &ring)) return -1;
  }
  write_lines([&](size_t i) -> const std::string & { return ring.at(i); }, ring.kept(), out, size);
  return static_cast<int>(ring.kept());
}

int file_read_tail_lines(const char *path, int max_lines, char *out, size_t size) {
  if (!path || !*path || max_lines <= 0 || !out || size < 2) return -1;
  out[0] = '\0';
  unique_file file(fopen(path, "re"));
  if (!file) return -1;
  struct stat st {};
  if (fstat(fileno(file.get()), &st) != 0) return -1;
  const size_t file_size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  const size_t want = std::min(file_size, kTailBytes);
  if (want == 0) return 0;
  if (fseeko(file.get(), static_cast<off_t>(file_size - want), SEEK_SET) != 0) return -1;
  std::string text(want, '\0');
  size_t got = fread(text.data(), 1, want, file.get());
  if (ferror(file.get())) return -1;
  text.resize(got);

  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    if (end > start) lines.emplace_back(text, start, end - start);
    start = end + 1;
  }
  if (lines.size() > kTailLinesConsidered) lines.erase(lines.begin(), lines.end() - kTailLinesConsidered);
  const size_t keep = std::min(lines.size(), static_cast<size_t>(max_lines));
  const size_t first = lines.size() - keep;
  write_lines([&](size_t i) -> const std::string & { return lines[first + i]; }, keep, out, size);
  return static_cast<int>(keep);
}
