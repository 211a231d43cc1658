// The reply of the bus method `status`, kept between calls: a call gathers
// the facts the reply reports (cheap reads of the daemon's own counters, the
// runtime state document only when the file changed, the main engine's
// liveness through a descriptor pinned to it, the process figures once per
// second) and builds the reply only when one of them differs from the last
// build. Loop thread only.
#pragma once

#include <cstdint>

#include "platform/blobmsg.h"

// The reply as of now.
const blob_buf &status_reply_current();
// How many times the reply has been built so far.
uint64_t status_reply_builds();
// Test support: the next call builds from scratch.
void status_reply_reset_for_tests();
