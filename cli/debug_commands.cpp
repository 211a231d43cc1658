// The `test` command: its runner lives in the self-test layer above this
// one, which installs it here once at start-up; without it the command
// reports that it is unavailable, which makes the command fail.
#include "cli/debug_commands.h"

#include "core/unavailable.h"

namespace {
debug_cli_test_handler installed_test_command = nullptr;
}  // namespace

void debug_cli_install_test_command(debug_cli_test_handler handler) { installed_test_command = handler; }

void debug_cli_cmd_test(int argc, char **argv) {
  if (installed_test_command) {
    installed_test_command(argc, argv);
    return;
  }
  feature_unavailable("debug_cli", argv && argv[0] ? argv[0] : "test");
}
