// Reload variants and the stop of the live runtime.
#pragma once

// Tears the whole runtime down (dnsmasq restored, nft table removed,
// sing-box and helpers stopped, policy routing removed, status file
// removed); 0 on success, negative on failure. Takes the config apply lock.
int config_stop();
