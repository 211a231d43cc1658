// Internet-detector instances that watch the managed WireGuard and
// AmneziaWG interfaces (UCI package `internet-detector`).
#pragma once

#include <string>
#include <vector>

constexpr int AWG_DETECTOR_INSTANCES_MAX = 2;
// A UCI step (inspection, deletion, commit) failed.
constexpr int AWG_RESULT_UCI_FAILED = -3;

// Writes the instance `instance` watching interface `iface`: 0 on success,
// -1 for bad arguments or a missing internet-detector, -3 when the commit
// failed. The instance is recorded as created by this system.
int awg_configure_internet_detector_instance(const char *instance, const char *iface);
// 1 when internet-detector.WARP.iface is "awg10", else 0.
int awg_warp_detector_is_configured();

// Instances chosen for removal (at most AWG_DETECTOR_INSTANCES_MAX).
struct awg_detector_instance_list {
  std::vector<std::string> names;
};
// Adds the instance when it exists, watches `iface` and was created by this
// system: 0 (also when it does not qualify), -1 when the list is full, -3
// when its existence cannot be checked.
int awg_detector_instance_collect(awg_detector_instance_list &list, const char *instance, const char *iface);
// Deletes the listed instances and empties the list: 0 or -3.
int awg_detector_instances_remove(awg_detector_instance_list &list);
