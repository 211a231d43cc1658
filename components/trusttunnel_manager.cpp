// The TrustTunnel component is not part of this build yet.
#include "components/trusttunnel_manager.h"

#include "core/unavailable.h"

void trusttunnel_certs_gc(int64_t) { feature_unavailable("trusttunnel", "the TrustTunnel certificate store"); }
