// The live carrier build: beside a running main sing-box the carrier copies
// the running engine's own outbounds of the target section (and of the
// sections its DNS depends on), so it leaves exactly the way the section's
// traffic leaves now and never changes the helper processes the engine uses.
#pragma once

#include <string>

#include "config/apply_build.h"
#include "platform/json_ptr.h"

struct config_record;
struct section_build;
struct section_record;
struct singbox_dns_profile;

// The running main sing-box's outbounds file, relative to the environment root.
constexpr const char *BOOTSTRAP_LIVE_OUTBOUNDS_FILE = "/tmp/kestrelix/sing-box.d/30-outbounds.json";

// The main sing-box is tracked as running and its live outbounds file exists.
bool singbox_live_config_present();

// Whether `section` can be carried by the live runtime: "bootstrap-whitelist"
// only while the live merged runtime's mode (`live_mode`) is whitelist (2);
// any other non-empty name when the configuration has a section of it.
bool bootstrap_target_section_valid(const config_record *config, const char *section, int live_mode);

// The section's outbound tag in the running main sing-box: its main tag
// while its failover is active, else the member its selector picks now
// (through the main Clash API, with the build's secret), else the tags the status document recorded.
// true with the tag.
bool bootstrap_section_live_tag(const config_record *config, const apply_build &build, const section_record *section,
                                const section_build &b, std::string *out);

// Asks the running main sing-box which member "bootstrap-whitelist__section"
// selects now and remembers it as the working whitelist member ("Live
// whitelist runtime"); nothing when the controller does not answer.
void bootstrap_whitelist_log_live();
// The same after a reload, through the reloaded configuration's controller;
// nothing unless the configuration has a whitelist bootstrap.
void bootstrap_whitelist_log_live(const config_record *config, const apply_build &build);

// The carrier document of a live build: a mixed inbound on 127.0.0.2:`port`,
// the closure of the dependencies' live outbounds, the standalone DNS and the
// route to the target's live tag. None on failure (logged).
json_ptr bootstrap_live_carrier_config(const config_record *config, const apply_build &build, const section_record *target,
                                       const section_build &target_build,
                                       const singbox_dns_profile *profile, int port);
