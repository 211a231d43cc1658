// Stand-in for OpenWrt's `logread`: prints the lines of a fixture log (already
// in logread's "<ctime> <facility>.<priority>[ kernel:] <message>" form) the
// way the real program does.
//
//   KX_LOGREAD_FIXTURE   the fixture file; unset: the sandbox's system log
//                        ($KX_SYSLOG); neither: no bus
//   KX_LOGREAD_MODE      "no-ubus": the bus is down ("Failed to connect to
//                        ubus", exit 255); "no-log-object": logd is not
//                        running (the "Failed to find log object" retries,
//                        then exit 4); "hang": print, then never exit (a
//                        stuck bus read)
//   KX_LOGREAD_RETRY_MS  the pause between those retries (default 1000)
//
// Options: -l N keeps the last N messages, applied before -e RE, a POSIX basic
// regular expression on the message text only (one that does not compile is
// ignored); -f prints and then follows the fixture; the remaining options of
// the real program are accepted; an unknown one prints the usage, exit 1.
#include <regex.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kLogObjectAttempts = 11;
constexpr size_t kCtimeLength = 24; // "Sun Dec 14 07:00:00 2026"

void usage(const char *prog) {
  fprintf(stderr,
          "Usage: %s [-l count] [-e pattern] [-f] [-s socket] [-z|-Z facility] [-t]\n"
          "          [-F file [-S size]] [-p pidfile] [-r host port [-u] [-0]] [-h name] [-P prefix]\n",
          prog);
}

// The message text of a printed line: after the date, the facility.priority
// word and a " kernel:" marker.
std::string message_of(const std::string &line) {
  if (line.size() <= kCtimeLength + 1 || line[kCtimeLength] != ' ') return line;
  size_t word_end = line.find(' ', kCtimeLength + 1);
  if (word_end == std::string::npos) return "";
  std::string rest = line.substr(word_end + 1);
  if (rest.rfind("kernel: ", 0) == 0) rest.erase(0, 8);
  return rest;
}

std::vector<std::string> read_lines(const char *path, std::streampos *end) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (end) {
    std::ifstream again(path, std::ios::ate);
    *end = again.tellg();
  }
  return lines;
}

bool keep(const std::string &line, const std::optional<regex_t> &re) {
  return !re || regexec(&*re, message_of(line).c_str(), 0, nullptr, 0) == 0;
}

} // namespace

int main(int argc, char **argv) {
  long last = -1;
  const char *pattern = nullptr;
  bool follow = false;
  int opt;
  while ((opt = getopt(argc, argv, "u0fcs:l:r:F:p:S:P:h:e:tz:Z:")) != -1) {
    switch (opt) {
    case 'l':
      last = strtol(optarg, nullptr, 10);
      break;
    case 'e':
      pattern = optarg;
      break;
    case 'f':
      follow = true;
      break;
    case 'u': case '0': case 'c': case 's': case 'r': case 'F': case 'p': case 'S': case 'P': case 'h': case 't':
    case 'z': case 'Z':
      break;
    default:
      usage(argv[0]);
      return 1;
    }
  }

  const char *fixture = getenv("KX_LOGREAD_FIXTURE");
  if (!fixture || !*fixture) fixture = getenv("KX_SYSLOG");
  const char *mode = getenv("KX_LOGREAD_MODE");
  if (!fixture || !*fixture || (mode && strcmp(mode, "no-ubus") == 0)) {
    fprintf(stderr, "Failed to connect to ubus\n");
    return 255;
  }
  if (mode && strcmp(mode, "no-log-object") == 0) {
    const char *retry = getenv("KX_LOGREAD_RETRY_MS");
    int pause_ms = retry ? atoi(retry) : 1000;
    for (int i = 0; i < kLogObjectAttempts; ++i) {
      fprintf(stderr, "Failed to find log object: Not found\n");
      if (i + 1 < kLogObjectAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return 4;
  }

  std::optional<regex_t> re;
  if (pattern) {
    regex_t compiled;
    if (regcomp(&compiled, pattern, REG_NOSUB) == 0) re = compiled;
  }

  std::streampos end = 0;
  std::vector<std::string> lines = read_lines(fixture, &end);
  size_t first = 0;
  if (last > 0 && static_cast<size_t>(last) < lines.size()) first = lines.size() - static_cast<size_t>(last);
  for (size_t i = first; i < lines.size(); ++i)
    if (keep(lines[i], re)) printf("%s\n", lines[i].c_str());
  fflush(stdout);

  if (mode && strcmp(mode, "hang") == 0)
    for (;;) pause();
  while (follow) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ifstream in(fixture);
    in.seekg(end);
    for (std::string line; std::getline(in, line);)
      if (keep(line, re)) printf("%s\n", line.c_str());
    fflush(stdout);
    std::ifstream again(fixture, std::ios::ate);
    end = again.tellg();
  }
  if (re) regfree(&*re);
  return 0;
}
