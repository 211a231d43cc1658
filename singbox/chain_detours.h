// Chains: the second hop "detour_%s" a section's outbounds dial through, the
// pass that applies it once every section is built, and the degrade that
// removes a section whose chain cannot be built (or aborts the apply for the
// terminal catch-all).
#pragma once

#include <json-c/json.h>

#include <vector>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "platform/json_ptr.h"
#include "singbox/singbox_config_model.h"

struct runtime_outbound_counts {
  int total = 0;
  int xray_bridge = 0;
  int other = 0;
  int helper_bridge = 0;
  int local_loopback = 0;
  int direct_bind = 0;
};

json_ptr singbox_sections_chain_outbound(const config_record *config, const section_record *section, section_build &b, const char *type,
                                         const char *tag, const char *desync_mark, const char *label);
// The class the outbound was counted in: its new count.
int singbox_sections_count_runtime_outbound(const section_record *section, const section_build &b, json_object *outbound,
                                            runtime_outbound_counts *counts);
bool outbound_local_socks_port(json_object *outbound, int *port);
bool outbound_is_direct_bind(json_object *outbound);
bool singbox_sections_outbound_is_xray_bridge(const section_record *section, const section_build &b, json_object *outbound);
// A local SOCKS outbound to a NaiveProxy listener of the section's pool or to
// its TrustTunnel client.
bool singbox_sections_outbound_is_helper_bridge(const section_record *section, const section_build &b, json_object *outbound);
bool section_owns_outbound_tag(const section_record *section, const section_build &b, const char *tag);
bool section_owns_inbound_tag(const section_record *section, const section_build &b, const char *tag);
bool section_owns_dns_tag(const section_record *section, const char *tag);
void singbox_sections_remove_outbounds(singbox_config *doc, const section_record *section, const section_build &b);
// 0 degraded (or nothing to do); -1 for the terminal catch-all: the build
// must be abandoned.
int singbox_gen_degrade_chain_failure(singbox_config *doc, const config_record *config, const section_record *section, section_build &b,
                                      const char *code);
const char *singbox_gen_chain_failure_message(const char *code);
const char *singbox_gen_chain_failure_section_text(const char *code);
// The chain pass over the sections built into the document (one flag per
// configuration section): 0, or -1 when a degrade failed.
int singbox_gen_apply_chain_detours(singbox_config *doc, const config_record *config, apply_build &build, const std::vector<bool> &built);
