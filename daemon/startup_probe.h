// The start-up probe of what an earlier run left running: engines and
// helpers, the nft table and its dns_hijack chain, policy routing and the
// DNS takeover; and the route_localnet reconcile that depends on it.
#pragma once

// The facts the probes could not establish stay -1 ("cannot tell") and are
// printed so; they are never taken for "absent" and no clean-up acts on them.
struct startup_probe_record {
  int singbox = 0;            // 1 running, 0 not, -1 cannot tell
  bool xray = false;
  bool trusttunnel = false;
  bool naive = false;
  int fptn = 0;               // any FPTN instance: 1 running, 0 none, -1 cannot tell
  int nft_table = 0;          // 1 present, 0 absent, -1 cannot tell
  int dns_backup = 0;         // a dnsmasq or dns-failsafe-proxy backup exists: the same
  int dns_dead_listener = 0;  // dnsmasq points at a dead listener: the same
  int dns_dirty = 0;          // either of the two: the same
  bool dnsmasq = false;
  int dns_hijack_state = 0;      // 1 present, 0 absent, -1 probe failed
  int policy_routing_state = 0;  // the same

  bool anything_alive() const { return singbox == 1 || xray || trusttunnel || naive || fptn == 1; }
};

startup_probe_record startup_probe_runtime();
// route_localnet_reconcile with the two probe states, then the
// "Startup state: ..." line.
void startup_probe_reconcile_and_log(const startup_probe_record &probe);
