// Direct DNS mode: with the engine option use_kestrelix_dns_directly on,
// dnsmasq talks to the engine only, so the local encrypted-DNS forwarders
// (dns-failsafe-proxy, https-dns-proxy, stubby) are disabled and stopped;
// off, they are enabled and started again.
#pragma once

// 0, or -1 when any action failed (every forwarder is still handled).
int dns_set_direct_mode(bool direct);
