// DSCP capture (tcpdump on the configured interfaces) as the shutdown sees it.
#pragma once

// Stops a running capture; nothing when none runs.
void dscp_capture_stop();
