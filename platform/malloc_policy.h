// How the program's allocator behaves on a small router: one arena for every
// thread, large blocks handed back to the system when freed, and the free
// pages handed back once a large block of work is over. The only unit that
// speaks to the C library's allocator; on musl (the router's C library),
// which returns free memory by itself, its calls do nothing.
#pragma once

#include <cstdint>

// Sets the process-wide allocator options; called once at program start,
// before any thread exists.
void malloc_policy_apply();
// Hands the free pages at the top and inside the heap back to the system;
// called after a large block of work has released its memory.
void malloc_policy_release();
// How many releases the program asked for so far, whatever the allocator
// made of them.
uint64_t malloc_policy_releases();
