// The kestrelix executable: the top layers put together.
#include "cli/debug_commands.h"
#include "daemon/command_line.h"
#include "daemon/event_loop.h"
#include "selftest/test_command.h"

int main(int argc, char **argv) {
  debug_cli_install_test_command(selftest_test_command);
  daemon_signals_hold();
  return main_run(argc, argv);
}
