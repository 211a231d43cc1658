#include "selftest_capture.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace {

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::vector<std::string> captured_group::failures() const {
  std::vector<std::string> out;
  bool in_failure = false;
  for (const std::string &line : lines_of(output)) {
    if (line.rfind("[FAIL] ", 0) == 0) {
      out.push_back(line);
      in_failure = true;
    } else if (in_failure && line.rfind("  ", 0) == 0) {
      out.back() += "\n" + line;
    } else {
      in_failure = false;
    }
  }
  return out;
}

int captured_group::count(const std::string &prefix) const {
  int n = 0;
  for (const std::string &line : lines_of(output)) n += line.rfind(prefix, 0) == 0;
  return n;
}

std::vector<std::string> captured_group::skips() const {
  static const std::string kMarker = "[SKIP] ";
  std::vector<std::string> out;
  for (const std::string &line : lines_of(output))
    if (line.rfind(kMarker, 0) == 0) out.push_back(line.substr(kMarker.size()));
  return out;
}

captured_group run_captured(const std::function<int()> &group) {
  captured_group captured;
  fflush(stdout);
  FILE *sink = tmpfile();
  if (!sink) return captured;
  const int saved = dup(STDOUT_FILENO);
  dup2(fileno(sink), STDOUT_FILENO);
  captured.result = group();
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  rewind(sink);
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, sink)) > 0;) captured.output.append(buffer, n);
  fclose(sink);
  return captured;
}
