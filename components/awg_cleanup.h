// Managed WireGuard and AmneziaWG interfaces: clean-up of what this system
// left behind for an interface that no longer exists.
#pragma once

constexpr int AWG_CLEANUP_INTERFACES_MAX = 64;
constexpr int AWG_CLEANUP_SECTIONS_MAX = 64;

// Removes the internet-detector instances, firewall zones and forwardings
// this system created for interfaces that exist neither in UCI `network`
// nor in the kernel, and their monitored addresses in the runtime state:
// 0, or the first failing step's negative code (-3 for inspection failures).
int awg_cleanup_deleted_interfaces();
// The firewall half for one deleted interface: its recorded zones are
// deleted (or only lose the interface when they also hold other networks
// or devices), with its recorded forwardings once every zone of the name
// goes. 0 or -3.
int awg_firewall_cleanup_deleted_interface(const char *iface);
