// The auto-install and diagnose bus methods are not part of this build yet:
// no diagnose worker can be started, and the polls do nothing.
#include "daemon/diagnose_methods.h"

#include "core/unavailable.h"

std::atomic<uint8_t> diag_slot_active{0};
std::atomic<diag_context *> diag_slot_context{nullptr};

void auto_install_poll_cb(uloop_timeout *) { feature_unavailable("daemon", "the manual auto-install"); }

void diagnose_poll_cb(uloop_timeout *) { feature_unavailable("daemon", "the diagnose method"); }
