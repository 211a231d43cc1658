// Shared ownership of net.ipv4.conf.all.route_localnet (owner 1 policy
// routing, owner 2 DNS hijack): the value found before the first share is
// written back when the last share is dropped, and every change of the switch
// is preceded by a persisted intent so a daemon that dies in between finishes
// or undoes it at its next start.
#pragma once

#include <string>

constexpr int ROUTE_LOCALNET_POLICY = 1;
constexpr int ROUTE_LOCALNET_DNS_HIJACK = 2;

// 0 when the owner holds a share and the switch is "1"; -1 otherwise.
int route_localnet_acquire(int owner);
// 0 when the owner held no share or dropped it (the last one restoring the
// baseline); -1 otherwise.
int route_localnet_release(int owner);
// Loads, finishes or drops the recorded state once per process; 0, or -1
// when completing a pending change failed (retried at the next call).
int route_localnet_recover_pending();
// Forgets the in-memory record (and that recovery ran).
void route_localnet_state_reset();
// "dns hijack" for 2, "policy routing" otherwise.
const char *route_localnet_owner_name(int owner);
// Owner bits held now.
int route_localnet_owners();
// The switch's value captured before the daemon first changed it (at most 15
// characters). 1 and out set when a baseline has been captured, else 0.
int route_localnet_baseline_get(std::string &out);
