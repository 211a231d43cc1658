// What the daemon's start-up found and other parts read: when the daemon
// command started and how much memory the router has.
#pragma once

#include <atomic>
#include <cstdint>

// When the daemon command started (epoch seconds).
std::atomic<int64_t> &daemon_start_time();
// Total RAM in KiB (0 when unknown) and the DNS benchmark's low-memory mode
// (1 with 256 MiB or less).
std::atomic<uint64_t> &daemon_total_memory_kib();
std::atomic<int> &daemon_low_memory_mode();
constexpr uint64_t DAEMON_LOW_MEMORY_KIB = 262144;

// 1 when the total (KiB) is known and at most 256 MiB.
int daemon_low_memory_for(uint64_t total_kib);
