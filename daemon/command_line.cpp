#include "daemon/command_line.h"
int main_run(int, char **) { return 1; }
