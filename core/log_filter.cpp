// The log filter stage (see log_filter.h).
#include "core/log_filter.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/redact.h"
#include "platform/process_wide.h"

namespace {

// Room past a line's kept bytes for the mark of its cut.
constexpr size_t kMarkRoom = 40;
// What is kept of the end of a line cut short: enough for a key and its
// separator, or a private key's BEGIN line, whose value is on the next line.
constexpr size_t kTailKeep = 64;

struct filter_program {
  std::string path;
};

// Everything of `text`, or false once `out` failed.
bool write_all(int out, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(out, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int log_filter_run(int in, int out) {
  signal(SIGPIPE, SIG_IGN);  // a logger gone is a failed write, not the end
  bool writable = true;
  redact_carry carry = redact_carry::none;  // what a line leaves to the next
  std::string line;  // the line's first LOG_FILTER_LINE_MAX bytes
  size_t lost = 0;   // bytes of the line past them
  std::string tail;  // the last of those, for what the line's end leaves
  auto pass_on = [&] {
    std::string shown = kx_redact_excerpt(line, LOG_FILTER_LINE_MAX + kMarkRoom, lost, &carry);
    if (lost) kx_redact_carry_over(tail, &carry);
    if (!shown.empty()) writable = writable && write_all(out, shown.append(1, '\n'));
    line.clear();
    tail.clear();
    lost = 0;
  };
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        pass_on();
      } else if (line.size() < LOG_FILTER_LINE_MAX) {
        line.push_back(chunk[i]);
      } else {
        ++lost;
        if (tail.size() == 2 * kTailKeep) tail.erase(0, kTailKeep);
        tail.push_back(chunk[i]);
      }
    }
  }
  if (!line.empty()) pass_on();
  return 0;
}

void log_filter_install(const std::string &program) { process_wide<filter_program>().path = program; }

void log_filter_install_self() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  log_filter_install(n > 0 && static_cast<size_t>(n) < sizeof path ? std::string(path, static_cast<size_t>(n)) : "");
}

const std::string &log_filter_program() { return process_wide<filter_program>().path; }
