// Internet-detector instances that watch the managed WireGuard and
// AmneziaWG interfaces (UCI package `internet-detector`).
#pragma once

// Writes the instance `instance` watching interface `iface`: 0 on success,
// -1 for bad arguments or a missing internet-detector, -3 when the commit
// failed.
int awg_configure_internet_detector_instance(const char *instance, const char *iface);
