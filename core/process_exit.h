// The end of a process that let a worker thread go (core/worker_thread.h):
// exit's global destructors would free process-wide state while that thread
// may still use it, so the process ends without them once its output is out.
#pragma once

// Flushes every standard stream, runs the leak check a leak-checking build
// would have run at exit, and ends the process with the status at once.
[[noreturn]] void process_exit_without_destructors(int status);
