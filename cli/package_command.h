// The debug command `opkg`: drives the package manager by hand (update,
// install, remove, upgrade, list, info, version, check) and prints what it
// did on standard output, whichever of opkg and apk the router has.
#pragma once

// argv[0] is the command word, argv[1] the sub-command, then its arguments.
void debug_cli_opkg_run(int argc, char **argv);
