// Temporary DNS recovery's way back: the live engine's TPROXY readiness port
// and the return run that puts the configured DNS profile back once it
// answers again.
#pragma once

// The "listen_port" of the single "tproxy-in" inbound of the live
// 20-inbounds.json; 1 when exactly one exists with a port of 1..65535.
int dns_live_tproxy_port(int *port);
// The return run (DNS recovery cause 0x400): 0 returned or cancelled, -1
// failed with the fallback still active, -2 the runtime is unconfirmed.
int dns_recovery_return_run();
