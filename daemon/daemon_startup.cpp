// Daemon start-up; the service is not part of this build yet, so the command
// fails before any loop exists.
#include "daemon/daemon_startup.h"

#include "core/unavailable.h"

int daemon_run(int) {
  feature_unavailable("daemon", "the daemon");
  return 1;
}
