// The shared core of the helper stand-ins (TrustTunnel, NaiveProxy, OpenFlux,
// FPTN and xray's run mode): each program parses its own command line and
// configuration, then hands its listeners here. The core answers SOCKS5
// (no authentication, CONNECT) on every listener and relays directly.
//
// Switches, read with the program's prefix (KX_<PREFIX>_MODE):
//   "exit"   exit 1 at once, before listening;
//   "never"  stay alive but never listen;
//   "late"   listen only after KX_<PREFIX>_LATE_MS milliseconds (default 1500).
// KX_HELPER_CALLS: a file each start appends its argument vector to (one
// line, words separated by TAB).
#pragma once

#include <string>
#include <vector>

struct relay_listener {
  std::string host;
  int port = 0;
};

// "host:port" (IPv4 or a name) into a listener; false when malformed.
bool relay_parse_listen(const std::string &text, relay_listener *out);
// Records the argument vector when KX_HELPER_CALLS names a file.
void relay_record_call(int argc, char **argv);
// Whole file into `out`; false when it cannot be read.
bool relay_read_file(const std::string &path, std::string *out);
// Prints "<program>: <message>" to standard error and returns 1 (the exit
// status for a refused start).
int relay_refuse(const char *program, const std::string &message);
// Serves until killed; returns an exit status only when it cannot listen.
int relay_serve(const char *program, const char *env_prefix, const std::vector<relay_listener> &listeners);
