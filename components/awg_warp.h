// The WARP AmneziaWG interface `awg10` in the network package.
#pragma once

#include <string>

// 1 when the WARP AmneziaWG interface is configured (protocol amneziawg
// with a peer endpoint), else 0.
int awg_warp_is_configured();

// What the WARP interface is set up with.
struct awg_warp_params {
  std::string interface = "awg10";
  bool internet_detector = true;  // watch the interface with internet-detector
};
awg_warp_params awg_warp_defaults();
// Fetches a WARP configuration and sets it up as the interface: 0 with the
// peer endpoint (may stay empty), or -1 with the reason in `error`.
int awg_configure_warp(const awg_warp_params &params, std::string *endpoint, std::string *error);
