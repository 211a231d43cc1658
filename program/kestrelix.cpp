// The kestrelix executable: the top layers put together.
#include <unistd.h>

#include <cstring>

#include "cli/debug_commands.h"
#include "core/log_filter.h"
#include "daemon/command_line.h"
#include "daemon/event_loop.h"
#include "selftest/test_command.h"

int main(int argc, char **argv) {
  // The stage between a logged helper and the system logger: nothing of the
  // daemon's start-up.
  if (argc == 2 && strcmp(argv[1], LOG_FILTER_WORD) == 0) return log_filter_run(STDIN_FILENO, STDOUT_FILENO);
  log_filter_install_self();
  debug_cli_install_test_command(selftest_test_command);
  daemon_signals_hold();
  return main_run(argc, argv);
}
