// Stand-in for zapret2's packet engine `nfqws2`: a process of that name that
// writes its pid to the file given as --pidfile=PATH, then idles until
// SIGTERM or SIGINT. It queues and rewrites no packet: the DPI it works
// against is simulated by the test peers.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {
volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }
}  // namespace

int main(int argc, char **argv) {
  const char *pidfile = nullptr;
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "--pidfile=", 10) == 0) pidfile = argv[i] + 10;
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  if (pidfile) {
    // Written whole under a temporary name, so a reader never sees half a pid.
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", pidfile);
    FILE *f = fopen(tmp, "w");
    if (!f) return 1;
    fprintf(f, "%d\n", int(getpid()));
    if (fclose(f) != 0 || rename(tmp, pidfile) != 0) return 1;
  }
  while (!g_stop) pause();
  if (pidfile) unlink(pidfile);
  return 0;
}
