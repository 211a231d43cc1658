// How a lower layer asks the daemon's main loop to look again at the requests
// it keeps (reload reasons, DNS verification and recovery): the daemon
// installs its wake-up at start-up; with nothing installed a request only
// stays recorded until the loop next looks.
#pragma once

using main_loop_wakeup_fn = void (*)();

// Installs the wake-up (none removes it).
void main_loop_wakeup_install(main_loop_wakeup_fn fn);
// Any thread: wakes the main loop through the installed wake-up, if any.
void main_loop_wakeup_notify();
