// The record of what this system created for its WireGuard and AmneziaWG
// interfaces outside its own package: internet-detector instances, firewall
// zones and forwardings. Clean-up touches only what is recorded here, so the
// owner's own zones (a zone `guest` over network `guest`) are never taken
// for ours. Kept in /etc/kestrelix/awg_managed.json (0600).
#pragma once

#include <string>

enum class awg_managed_kind { detector_instance, firewall_zone, firewall_forwarding };

// Records that the section (of internet-detector or firewall) was created
// for interface `iface`: 0, or -1 when the record cannot be written.
int awg_managed_record_add(awg_managed_kind kind, const char *section, const char *iface);
// 1 when the section is recorded for `iface` (any interface with iface
// nullptr), else 0.
int awg_managed_record_holds(awg_managed_kind kind, const char *section, const char *iface = nullptr);
// The interface the section is recorded for, empty when it is not recorded.
std::string awg_managed_record_owner(awg_managed_kind kind, const char *section);
// Drops the section from the record: 0, or -1 when it cannot be written.
int awg_managed_record_forget(awg_managed_kind kind, const char *section);
// The record's path on this machine.
std::string awg_managed_record_path();
