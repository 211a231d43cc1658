// Where the upper layers fill the hooks the lower ones own (the main loop's
// wake-up, the bootstrap route and its name resolution, the route_localnet
// baseline, the OpenFlux profile check), once, before any command runs.
#pragma once

void daemon_install_layer_hooks();
