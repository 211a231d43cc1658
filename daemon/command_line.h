// The program's entry: logging set-up from UCI, option scan and dispatch of
// the command word (daemon or one-shot command).
#pragma once

int main_run(int argc, char **argv);
