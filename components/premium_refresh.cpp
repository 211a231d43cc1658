// Premium refresh is not part of this build yet: no worker can run, and the
// scan does nothing.
#include "components/premium_refresh.h"

#include "core/unavailable.h"

std::atomic<int> premium_refresh_rescan_requested{0};

int premium_refresh_worker_active() { return 0; }

void premium_refresh_request_stop() {}

void premium_refresh_join() {}

void premium_refresh_scan_cb(uloop_timeout *) { feature_unavailable("premium_refresh", "Premium refresh"); }

void premium_refresh_poll_cb(uloop_timeout *) { feature_unavailable("premium_refresh", "Premium refresh"); }
