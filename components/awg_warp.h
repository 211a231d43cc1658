// The WARP AmneziaWG interface `awg10` in the network package.
#pragma once

// 1 when the WARP AmneziaWG interface is configured (protocol amneziawg
// with a peer endpoint), else 0.
int awg_warp_is_configured();
