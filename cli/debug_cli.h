// The debug command dispatcher: the second level of the command line, one
// static table from command word to handler.
#pragma once

using debug_cli_handler = void (*)(int argc, char **argv);

struct debug_cli_command {
  const char *command;
  debug_cli_handler handler;
};

// The command table, in the order the dispatcher tries it; its last entry
// has no command word.
extern const debug_cli_command debug_cli_commands[];

// argv[0] is the command word. 1 after "exit" or "quit", else 0.
int debug_cli_dispatch(int argc, char **argv);
void debug_cli_cmd_help(int argc, char **argv);

// A handler given arguments it cannot run marks it here once its usage line
// is printed: the dispatcher does not see handlers' results, and a command
// line that forwarded the word fails with it instead of exiting 0.
void debug_cli_usage_error();
// Whether a handler reported a usage error in this process.
bool debug_cli_usage_error_reached();
