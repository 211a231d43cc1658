// The start-up reconcile of the shared route_localnet switch against what
// the previous run left behind.
#pragma once

// Inputs: the dns_hijack chain state and the policy-routing state (1
// present, 0 absent, negative probe failed). Positive when stale ownership
// was recovered, 0 when nothing changed, negative on failure.
int route_localnet_reconcile(int dns_hijack_state, int policy_routing_state);
