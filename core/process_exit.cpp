// Ending the process without global destructors (see process_exit.h).
#include "core/process_exit.h"

#include <unistd.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

void process_exit_without_destructors(int status) {
  fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the check LeakSanitizer runs at exit; run it here, with
  // every global still alive (what they hold is reachable, not leaked).
  __lsan_do_leak_check();
#endif
  _exit(status);
}
