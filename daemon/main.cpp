// The kestrelix executable.
#include "daemon/command_line.h"

int main(int argc, char **argv) { return main_run(argc, argv); }
