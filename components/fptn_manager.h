// The FPTN client component: the per-port instance layout the helper
// launcher writes and tracks, the status-API capability of the installed
// client, and the daemon's start-up view.
#pragma once

#include <string>

constexpr const char *FPTN_RUNTIME_DIR = "/tmp/kestrelix/fptn";

struct fptn_instance {
  std::string socks_listen;   // "127.0.0.2:<port>"
  int status_port = 0;        // port - 11089
  std::string status_listen;  // "127.0.0.1:<status port>"
  std::string config_path;    // "/tmp/kestrelix/fptn/<port>.json"
  std::string tun_name;       // "kxfptn<i>"
  std::string tun_ipv4;       // "192.0.2.<i + 1>"
  std::string tun_ipv6;       // "fd00:4b58:<i>::1"
  int route_table = 0;        // port - 19100
};

// 1 with the layout of the instance on an FPTN helper port (20180 to 20199),
// 0 otherwise (out untouched).
int fptn_instance_layout(int port, fptn_instance *out);
// The installed client offers the status API (newer than 0.4.21).
bool fptn_status_api_supported();
void fptn_client_version_update(const char *version);
// 1 when supported and the secret is non-empty.
int fptn_status_api_enabled(const char *secret);

// Stops and disables the packaged FPTN service and forces
// fptn.config.enabled to 0: 0, or -1 when a step failed.
int fptn_autostart_reconcile();
// 1 when an fptn-client-cli instance of ours runs, 0 when none, -1 cannot tell.
int fptn_any_instance_running();
