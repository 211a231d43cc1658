// Debug command handlers whose work is not part of this build yet: each
// reports that its command is unavailable, which makes the command fail.
#include "cli/debug_commands.h"

#include "core/unavailable.h"

namespace {
void unavailable(char **argv) { feature_unavailable("debug_cli", argv && argv[0] ? argv[0] : "debug command"); }
}  // namespace

void debug_cli_cmd_test(int, char **argv) { unavailable(argv); }
