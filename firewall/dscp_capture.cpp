// DSCP capture is not part of this build yet; none can be running.
#include "firewall/dscp_capture.h"

#include "core/unavailable.h"

void dscp_capture_stop() { feature_unavailable("dscp_capture", "DSCP capture"); }
