// The read-only check diagnostics: each inspects one side of the running
// system and prints one report on standard output (JSON; check_logs plain
// text). The debug command table reaches them through forwarding handlers.
#pragma once

#include <cstdint>

void cli_diagnostics_check_logs();
void cli_diagnostics_check_sing_box();
void cli_diagnostics_check_geoip();
void cli_diagnostics_check_runtime_config();
void cli_diagnostics_check_nft_rules();
void cli_diagnostics_check_routing();
void cli_diagnostics_check_fakeip();
// A table entry itself: the arguments are ignored.
void cli_diagnostics_check_desync_mark(int argc, char **argv);

// Entries of /tmp/kestrelix/geoip/<code>_v4.json (or _v6): the length of its
// top-level array, read entry by entry whatever its size; GEOIP_FILE_MISSING
// when the file does not exist (or the code can name none),
// GEOIP_FILE_UNREADABLE when it is there but is no array that can be read
// whole (cut short, not JSON, not an array, an entry the memory refuses):
// never a count. `mtime` gets its modification time (0 without a file).
constexpr int GEOIP_FILE_MISSING = -1;
constexpr int GEOIP_FILE_UNREADABLE = -2;
int geoip_data_file_count(const char *code, bool ipv6, int64_t *mtime);
