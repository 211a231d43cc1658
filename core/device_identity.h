// The router's identity as the platform gives it: board model and name (for
// the bus method system_info) and the device identifier, the hardware
// address sent with service API requests.
#pragma once

#include <cstddef>

// The first source that exists and reads: "/proc/device-tree/model",
// "/tmp/sysinfo/model", the "model" of `ubus call system board`.
bool device_board_model(char *out, size_t size);

// "/tmp/sysinfo/board_name", else the board_name that `ubus call system
// board` reports (through jsonfilter).
bool device_board_name(char *out, size_t size);

// The lower-case "aa:bb:cc:dd:ee:ff" of the first of br-lan, eth0, lan1,
// lan2, lan3, eth1 whose address can be read; false when none can. Callers
// pass 18 or 32 bytes.
bool device_mac(char *out, size_t size);
