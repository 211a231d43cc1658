// Runs a one-shot command's entry in the test process with its argument
// words and gives what it printed on standard output.
#pragma once

#include <string>
#include <vector>

std::string run_cli_command(void (*command)(int, char **), std::vector<std::string> words);
