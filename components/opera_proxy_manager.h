// Opera proxy: the helper package that gives the "opera" section its local
// proxy, driven through its init script.
#pragma once

// Installs the opera-proxy package or brings it up to date: 0, or -1.
int opera_proxy_install_or_update();
