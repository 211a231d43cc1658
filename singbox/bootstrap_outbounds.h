// The daemon's own way out in sing-box terms: the standalone configuration
// of a temporary bootstrap sing-box (the carrier) for one section, a
// section's outbounds in the plain bootstrap style, and, while a bootstrap
// runtime is active, the selector "bootstrap" and the mixed inbound
// "bootstrap-in" on 127.0.0.2:19999 merged into the main configuration.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "singbox/singbox_config_model.h"

constexpr int SINGBOX_BOOTSTRAP_PORT = 19999;

// What the build needs of the bootstrap runtime, which the apply pipeline
// owns above this layer.
struct singbox_bootstrap_snapshot {
  bool active = false;
  int mode = 0;  // 1 via a section, 2 whitelist
  std::string section;
  // The detached whitelist section (mode 2); shared, so the build keeps it
  // alive whatever the runtime's owner does meanwhile.
  standalone_section_ptr whitelist_section;
};
using singbox_bootstrap_snapshot_fn = singbox_bootstrap_snapshot (*)();
// Nothing installed: no bootstrap runtime is active.
void singbox_bootstrap_snapshot_install(singbox_bootstrap_snapshot_fn fn);
singbox_bootstrap_snapshot singbox_bootstrap_current();

struct singbox_dns_profile;

// The outbounds of one section in the bootstrap style (no status records,
// no route rules, no restored selection); its runtime tag goes to
// `tag_out`, every member tag to `member_tags`. 0 or -1.
int singbox_bootstrap_whitelist_outbounds(singbox_config *doc, const config_record *config, const section_record *section, section_build &b,
                                          std::string *tag_out, json_object *member_tags);
// The standalone configuration of a carrier for `section` (with the
// sections its DNS depends on) listening on 127.0.0.2:`mixed_port`; none
// on failure (logged). Without a profile the section's own is resolved.
// The sections' runtime tags are (re)assigned: pass sections the caller may
// change (a scoped copy), never the running build's.
// `engine_running`: the main sing-box runs (it then owns the bootstrap DNS
// endpoint on 127.0.0.45, which the carrier must not take).
json_ptr singbox_sections_build_bootstrap_config(const config_record *config, apply_build &build, const section_record *section,
                                                 section_build &b,
                                                 const singbox_dns_profile *profile, int mixed_port,
                                                 bool engine_running);

// 0 when added or not needed, -1 on failure. `built` holds one flag per
// configuration section (empty: no section was built).
int singbox_gen_add_merged_bootstrap_runtime(singbox_config *doc, const config_record *config, const apply_build &build,
                                             const std::vector<bool> &built);
// The resolver of the bootstrap runtime's DNS endpoint, "" when none is due.
std::string singbox_bootstrap_dns_resolver(const config_record *config, const singbox_bootstrap_snapshot &snapshot);
