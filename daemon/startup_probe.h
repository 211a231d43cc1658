// The start-up probe of what an earlier run left running: engines and
// helpers, the nft table and its dns_hijack chain, policy routing and the
// DNS takeover; and the route_localnet reconcile that depends on it.
#pragma once

struct startup_probe_record {
  bool singbox = false;
  bool xray = false;
  bool trusttunnel = false;
  bool naive = false;
  bool fptn = false;
  bool nft_table = false;
  bool dns_backup = false;         // a dnsmasq or dns-failsafe-proxy backup exists
  bool dns_dead_listener = false;  // dnsmasq points at a dead listener
  bool dns_dirty = false;
  bool dnsmasq = false;
  int dns_hijack_state = 0;        // 1 present, 0 absent, -1 probe failed
  int policy_routing_state = 0;    // the same

  bool anything_alive() const { return singbox || xray || trusttunnel || naive || fptn; }
};

startup_probe_record startup_probe_runtime();
// route_localnet_reconcile with the two probe states, then the
// "Startup state: ..." line.
void startup_probe_reconcile_and_log(const startup_probe_record &probe);
