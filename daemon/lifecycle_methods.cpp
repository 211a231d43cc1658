// The lifecycle bus methods are not part of this build yet.
#include "daemon/lifecycle_methods.h"

#include "core/unavailable.h"

void stop_singbox_poll_cb(uloop_timeout *) { feature_unavailable("daemon", "the stop/restore worker"); }
