// The command `daemon`: start-up of the long-running service and its loop,
// and the facts the start-up finds for other parts.
#pragma once

#include <atomic>
#include <cstdint>

// 0 after an orderly stop, 1 when start-up fails before the loop.
int daemon_run(int verbose);

// When the daemon command started (epoch seconds).
std::atomic<int64_t> &daemon_start_time();
// Total RAM in KiB (0 when unknown) and the DNS benchmark's low-memory mode
// (1 with 256 MiB or less).
std::atomic<uint64_t> &daemon_total_memory_kib();
std::atomic<int> &daemon_low_memory_mode();
constexpr uint64_t DAEMON_LOW_MEMORY_KIB = 262144;

constexpr uint32_t DAEMON_TPROXY_MARK_DEFAULT = 0x10000;
// engine.tproxy_mark: the whole text an unsigned number (decimal, 0x hex or
// 0 octal) from 1 to 4,294,967,295; anything else gives 0x10000.
uint32_t daemon_tproxy_mark_parse(const char *text);
// 1 when the total (KiB) is known and at most 256 MiB.
int daemon_low_memory_for(uint64_t total_kib);
