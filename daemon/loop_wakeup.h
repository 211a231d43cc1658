// The loop's wake-up: the write end of the pipe through which any thread
// makes the loop look again at pending reload reasons, DNS verification and
// Premium rescan requests, and the end of our own nft element loads. The
// event loop creates the pipe and publishes its write end here.
#pragma once

// Any thread: one byte into the wake-up pipe (nothing before it is published
// or once it is withdrawn).
void reload_wakeup_notify();
// The loop publishes the write end once the pipe exists ...
void reload_wakeup_publish(int write_fd);
// ... and withdraws it at the stop (later notifications do nothing).
void reload_wakeup_withdraw();
