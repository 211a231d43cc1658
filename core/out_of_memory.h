// What an allocation the system refuses does where the caller has no result
// for it (a fixed-size block: a record, a node, a short text). The program is
// built without exceptions, so a refused operator new cannot be caught; it
// calls the process's new-handler instead. The first refusal frees a reserve
// set aside at program start, so the allocation in hand succeeds and the
// thread goes on, logs it and asks for the orderly stop through the hook the
// daemon installs: DNS is handed back and the firewall table and rule go,
// where an abort in the middle of an apply would leave them. A one-shot
// command has no hook and finishes its work on the reserve. A second refusal
// before the process ends finds nothing left to give and aborts.
//
// Sizes that outside input sets never come here: those buffers ask first
// (platform/fallible_alloc.h) and fail one request.
#pragma once

#include <cstddef>

// Larger than the allocator's own step when it grows the heap (glibc asks
// for the block plus 128 KiB), so the step fits into what the reserve gave
// back, and far larger than any fixed-size block.
constexpr size_t OUT_OF_MEMORY_RESERVE_BYTES = 256 * 1024;

// The orderly stop the first refusal asks for. It runs on the refusing
// thread, in the middle of its allocation: it takes no lock and allocates
// nothing (what a signal handler may do).
using out_of_memory_stop_fn = void (*)();

// Sets the reserve aside (allocated, not written) and makes
// out_of_memory_handler the new-handler. Once at program start, before any
// thread; a later call sets a fresh reserve aside and counts refusals from
// none again.
void out_of_memory_install();
// Installs the stop request (none removes it).
void out_of_memory_set_stop(out_of_memory_stop_fn stop);
// The new-handler: what operator new calls each time the allocator refused.
void out_of_memory_handler();
// Whether the reserve is still set aside (no refusal has taken it).
bool out_of_memory_reserve_held();
