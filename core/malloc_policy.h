// How the program's allocator behaves on a small router: one arena for every
// thread and large blocks handed back to the system when freed.
#pragma once

// Sets the process-wide allocator options; called once at program start,
// before any thread exists.
void malloc_policy_apply();
