// The WARP AmneziaWG interface `awg10`: the interface writer for a
// wg_config record, the end-to-end WARP set-up (configuration fetch,
// interface, firewall zone with a forwarding from lan, ifup, ping check,
// internet-detector instance) and the backup and restore of the interface's
// sections of UCI network around a set-up that may fail.
#pragma once

#include <string>
#include <vector>

#include "components/wg_config.h"
#include "core/uci_section_values.h"

// Results of the set-up (awg_warp_result::code) and the interface writer.
constexpr int AWG_WARP_OK = 0;
constexpr int AWG_WARP_BAD_ARGUMENTS = -1;
constexpr int AWG_WARP_FETCH_FAILED = -2;
constexpr int AWG_WARP_COMMIT_FAILED = -3;  // network (writer) or firewall (set-up)
constexpr int AWG_WARP_IFUP_FAILED = -4;
constexpr int AWG_WARP_PING_FAILED = -5;

// 1 when the WARP AmneziaWG interface is configured (protocol amneziawg
// with a peer endpoint), else 0.
int awg_warp_is_configured();

// What the WARP interface is set up with.
struct awg_warp_params {
  std::string interface = "awg10";
  std::string zone = "awg";
  bool ping_check = true;
  std::string ping_target = "8.8.8.8";  // an IPv4 address
  int up_wait_seconds = 10;
  bool internet_detector = true;  // watch the interface with internet-detector
};
awg_warp_params awg_warp_defaults();

struct awg_warp_result {
  int code = AWG_WARP_OK;
  std::string message;
  std::string endpoint;  // the fetched configuration's Endpoint
};
// Fetches a WARP configuration and sets it up as the interface: the code it
// also stores in `out`, with a message on every path. A failure before the
// ping check restores the interface's blocks as they were; a failed ping
// keeps the new configuration.
int awg_configure_warp(const awg_warp_params &params, awg_warp_result *out);

// Writes the AmneziaWG interface and its one peer into UCI network and
// commits: 0, -1 (bad name, endpoint not parsable) or -3 (peer section not
// created, commit failed).
int awg_configure_interface(const char *iface, const wg_config &config);
// Splits an Endpoint text into host and port (default "500"): 0 or -1.
int awg_endpoint_split(const std::string &endpoint, std::string *host, std::string *port);

// The awg10 interface's sections of UCI network (the interface and its
// peers) as values, taken before a set-up or a recovery that may fail; they
// hold its private key, and go with the caller.
struct awg_network_saved {
  bool taken = false;
  std::vector<uci_section_values> sections;
};
// Takes the sections as the file holds them: 0, or -1 when network does
// not load (logged with its reason) or cannot be read.
int awg_network_backup(awg_network_saved *out);
// Puts the taken sections back in place of the current ones, at their
// places with their options and lists, staged and committed through the
// access layer: 0 (nothing written when nothing differs); nothing but a
// warning without a backup; -1 when network does not load or the commit
// fails.
int awg_network_restore(const awg_network_saved &saved);
