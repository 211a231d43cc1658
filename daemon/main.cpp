// The kestrelix executable.
#include "daemon/command_line.h"
#include "daemon/event_loop.h"

int main(int argc, char **argv) {
  daemon_signals_hold();
  return main_run(argc, argv);
}
