// The FPTN server-name worker: asks each running FPTN client's status API
// which servers it can use and keeps the names in the runtime state
// (fptn.servers.<section>.main / failover) for the web interface. One worker
// at a time; every start stops the previous one first.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr int FPTN_SERVER_CACHE_MAX_ENTRIES = 20;
// What one status answer may put into the runtime state, which every status
// reader parses whole: the names fill one drop-down of the web interface,
// where a service's few dozen servers fit many times over, and the 20
// instances together stay within about a megabyte. A longer name is no
// server's name (host names end at 253 characters) and is skipped.
constexpr size_t FPTN_SERVER_NAMES_MAX = 256;
constexpr size_t FPTN_SERVER_NAME_MAX = 255;

struct fptn_server_cache_entry {
  std::string section;  // UCI section name
  bool failover = false;
  int status_port = 0;  // 9091..9110
};

// Stops a running worker, then starts one for the entries (at most 20; an
// empty list starts nothing). The secret is the clients' status secret and
// is never logged. 0, or -1 when the thread could not start.
int fptn_server_cache_start(const std::string &secret, std::vector<fptn_server_cache_entry> entries);
// Sets the stop flag and waits until no worker runs.
void fptn_server_cache_stop();
// 1 while the stop flag is clear.
int fptn_server_cache_active();

// The sorted, unique server names of one status answer, the first
// FPTN_SERVER_NAMES_MAX of them in that order; empty when the body is not an
// object with a `servers` array, or too large to parse now (logged).
std::vector<std::string> fptn_server_names_of(const std::string &body);
