// The log filter stage (see log_filter.h).
#include "core/log_filter.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/redact.h"
#include "platform/process_wide.h"

namespace {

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
  bool cut = false;
  std::string line;
  auto pass_on = [&] {
    if (cut) line.resize(line.find_last_of(" \t") + 1);  // no blank: nothing
    std::string shown = kx_redact_text(line);
    if (!shown.empty()) writable = writable && write_all(out, shown.append(1, '\n'));
    line.clear();
    cut = false;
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
        cut = true;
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
