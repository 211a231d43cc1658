// The daemon's own way out inside the main configuration: while a bootstrap
// runtime is active, the selector "bootstrap" and the mixed inbound
// "bootstrap-in" on 127.0.0.2:19999 carry the daemon's downloads through a
// section (or the whitelist snapshot) without a second sing-box.
#pragma once

#include <string>
#include <vector>

#include "config/config_record.h"
#include "singbox/singbox_config_model.h"

constexpr int SINGBOX_BOOTSTRAP_PORT = 19999;

// What the build needs of the bootstrap runtime, which the apply pipeline
// owns above this layer.
struct singbox_bootstrap_snapshot {
  bool active = false;
  int mode = 0;  // 1 via a section, 2 whitelist
  std::string section;
};
using singbox_bootstrap_snapshot_fn = singbox_bootstrap_snapshot (*)();
// Nothing installed: no bootstrap runtime is active.
void singbox_bootstrap_snapshot_install(singbox_bootstrap_snapshot_fn fn);
singbox_bootstrap_snapshot singbox_bootstrap_current();

// 0 when added or not needed, -1 on failure. `built` holds one flag per
// configuration section (empty: no section was built).
int singbox_gen_add_merged_bootstrap_runtime(singbox_config *doc, const config_record *config,
                                             const std::vector<bool> &built);
// The resolver of the bootstrap runtime's DNS endpoint, "" when none is due.
std::string singbox_bootstrap_dns_resolver(const config_record *config, const singbox_bootstrap_snapshot &snapshot);
