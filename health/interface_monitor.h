// The monitored interface check: each interface named in
// settings.bad_interface_monitored_interfaces is tested once a health cycle
// and sorted into structural failures (missing although the network
// configuration owns it, down, or without an IPv4 address), which a recovery
// reload may repair, and probe failures (up with an address, but no target
// reachable through it), which an interface restart may repair.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t INTERFACE_MONITOR_STRUCTURAL_SIZE = 512;
constexpr size_t INTERFACE_MONITOR_PROBE_SIZE = 512;
constexpr size_t INTERFACE_MONITOR_TESTED_SIZE = 1024;
constexpr int INTERFACE_MONITOR_PROBE_TARGETS_MAX = 8;
constexpr int INTERFACE_MONITOR_PROBE_PORT = 443;

// Results of routing_interface_is_healthy.
constexpr int INTERFACE_HEALTHY = 0;
constexpr int INTERFACE_PROBE_FAILED = 1;
constexpr int INTERFACE_STRUCTURAL = 2;

// Fills the lists (space-separated names; `probe` and `tested` may be
// absent): 1 when any monitored interface failed, 0 when all are healthy,
// the check is off or nothing is configured.
int routing_check_bad_interfaces(std::string *probe, std::string *structural, std::string *tested);
// 0 healthy, 1 up with an address but the probe failed, 2 structural.
int routing_interface_is_healthy(const char *name);
int routing_interface_exists(const char *name);
// 1 when a target answered or the probe could not run; 0 when none did.
int interface_connectivity_probe(const char *name);
// Appends the name after one blank when the list stays below `size`.
void interface_monitor_append_bad_interface(std::string *list, size_t size, const std::string &name);
// True when `network.<name>` is a section.
bool interface_monitor_network_section_exists(const std::string &name);
// True when the network configuration owns the name: a `network` section of
// that name, or one whose `device` or `ifname` option equals it.
bool interface_monitor_has_uci_owner(const char *name);
// The check with only a structural list, as the debug command runs it.
int routing_bad_interface_cli();
