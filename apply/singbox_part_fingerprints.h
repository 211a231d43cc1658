// Whether a rebuilt sing-box configuration can be taken over with SIGHUP or
// needs a restart: fingerprints of the split files sing-box does not re-read
// on SIGHUP (experimental, NTP, inbounds and the user's fragments) and of the
// process settings the launch itself applies.
#pragma once

#include <cstdint>
#include <string>

#include "config/config_record.h"

// The fingerprints of one configuration directory, taken from the live one
// before a rebuild and compared with the staged one after it.
struct singbox_part_crcs {
  uint32_t experimental = 0;  // 01-experimental.json
  uint32_t ntp = 0;           // 02-ntp.json
  uint32_t inbounds = 0;      // 20-inbounds.json
  uint32_t custom = 0;        // every 50-*.json
  bool unreadable = false;    // a part or fragment exists but could not be read
};

// The process settings a launch applies, as last published after an apply.
struct singbox_runtime_globals {
  bool published = false;
  bool singbox_logging = false;
  bool disable_quic_gso = false;
  uint64_t memory_max = 0;
  uint64_t memory_high = 0;
  uint64_t ulimit_v = 0;
  uint64_t gomemlimit = 0;
  std::string log_level;  // at most 31 characters
  uint32_t startup_timeout_ms = 30000;  // how long a launch may take to listen (not compared)
};

// CRC-32 of one part's content; 0 for an empty path, a missing file, or one
// that cannot be opened or read to its end (both logged, and `unreadable`
// set when given).
uint32_t split_config_part_crc(const char *path, bool *unreadable = nullptr);
// The user's fragments "50-*.json" of the directory, in byte order of their
// names (so the same files always give the same value); the empty CRC for
// none. A fragment or a directory that cannot be read sets `unreadable`
// when given.
uint32_t singbox_custom_parts_crc32(const char *dir, bool *unreadable = nullptr);
// All four of a directory.
singbox_part_crcs singbox_part_crcs_take(const char *dir);

// The globals of a configuration record, marked published.
singbox_runtime_globals singbox_runtime_globals_of(const config_record &config);

// 1 when the staged directory needs a restart of sing-box, 0 when SIGHUP is
// enough. A restart is needed when any of the four fingerprints differs
// from the live ones, when a part of either side could not be read, when `applied` is published and differs from the
// record's globals, or when `dns_runtime_differs` (the applied DNS runtime
// against the directory's DNS part: dns_recovery_runtime_differs(dir); a
// new DNS part is taken over by a restart, after which the applied DNS
// runtime is recorded afresh) is non-zero. No record or no directory: 1.
int config_reload_compare_parts(const config_record *config, const char *dir, const singbox_part_crcs &live,
                                const singbox_runtime_globals &applied, int dns_runtime_differs);
