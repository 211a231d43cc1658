// The DNS benchmark on a router with little memory: the main engine is
// stopped for the job (under the config apply lock, so no apply starts it
// meanwhile) and restored afterwards, so the benchmark's temporary engine
// and the main one never run at once.
#pragma once

#include <atomic>

#include "dns/dns_benchmark.h"
#include "platform/function_ref.h"

// Runs the job; in low-memory mode with the main engine stopped around it.
// The job's result, or -1 with the error "runtime_stop_failed" /
// "runtime_restore_failed".
int dns_benchmark_with_runtime(bool low_memory, const std::atomic<bool> *shutting_down, dns_benchmark_error *error,
                               function_ref<int()> job);
// Starts the main engine again and records its DNS runtime; 0 or -1.
int dns_benchmark_restore_runtime();
