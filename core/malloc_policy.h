// How the program's allocator behaves on a small router: one arena for every
// thread and large blocks handed back to the system when freed.
#pragma once

// Sets the process-wide allocator options; called once at program start,
// before any thread exists.
void malloc_policy_apply();
// Hands the free pages at the top and inside the heap back to the system;
// called after a large block of work has released its memory.
void malloc_policy_release();
