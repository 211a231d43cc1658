// Stand-in for the router's log daemon inside the test sandbox: receives
// syslog datagrams on /dev/log and appends them, in the format the platform's
// `logread` prints ("<ctime> <facility>.<priority> <tag[pid]: text>"), to the
// file named by its one argument. The sandbox starts it before the command.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

const char *const kFacilities[] = {"kern",   "user",   "mail",   "daemon", "auth",   "syslog", "lpr",
                                   "news",   "uucp",   "cron",   "authpriv", "ftp",  "ntp",    "security",
                                   "console", "cron2", "local0", "local1", "local2", "local3", "local4",
                                   "local5", "local6", "local7"};
const char *const kPriorities[] = {"emerg", "alert", "crit", "err", "warn", "notice", "info", "debug"};

// syslog(3) sends "<PRI>Mmm dd hh:mm:ss tag[pid]: text"; the log daemon keeps
// only the priority and what follows the stamp.
std::string format_line(const char *msg, size_t len) {
  int pri = 13;  // user.notice when the sender gave none
  size_t pos = 0;
  if (len > 2 && msg[0] == '<') {
    size_t end = 1;
    int value = 0;
    while (end < len && end < 5 && isdigit(static_cast<unsigned char>(msg[end]))) value = value * 10 + (msg[end++] - '0');
    if (end < len && msg[end] == '>' && end > 1) {
      pri = value;
      pos = end + 1;
    }
  }
  if (len - pos >= 16 && msg[pos + 3] == ' ' && msg[pos + 6] == ' ' && msg[pos + 9] == ':' && msg[pos + 15] == ' ')
    pos += 16;
  std::string text(msg + pos, len - pos);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();

  time_t now = time(nullptr);
  char stamp[32];
  ctime_r(&now, stamp);
  stamp[strcspn(stamp, "\n")] = '\0';
  int facility = (pri >> 3) & 0x1f;
  return std::string(stamp) + " " + (facility < 24 ? kFacilities[facility] : "user") + "." + kPriorities[pri & 7] +
         " " + text + "\n";
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: syslogd OUTPUT-FILE\n");
    return 1;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/dev/log");
  unlink(addr.sun_path);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    perror("syslogd: /dev/log");
    return 1;
  }
  chmod(addr.sun_path, 0666);
  FILE *out = fopen(argv[1], "a");
  if (!out) {
    perror(argv[1]);
    return 1;
  }
  char buf[8192];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    std::string line = format_line(buf, static_cast<size_t>(n));
    fputs(line.c_str(), out);
    fflush(out);
  }
}
