// The debug command dispatcher: the second level of the command line, one
// static table from command word to handler.
#pragma once

using debug_cli_handler = void (*)(int argc, char **argv);

struct debug_cli_command {
  const char *command;
  debug_cli_handler handler;
};

// argv[0] is the command word. 1 after "exit" or "quit", else 0.
int debug_cli_dispatch(int argc, char **argv);
void debug_cli_cmd_help(int argc, char **argv);
// 1 when the word is a command word of the table.
int debug_cli_has_command(const char *word);
