// A section's route rule and DNS pieces: its DNS server and the resolver of
// its interface and proxy outbounds, the endpoint DNS of its proxy servers,
// the rule that sends its matched traffic to its runtime outbound (with its
// lists and exclusions), the catch-all decisions and the community lists,
// plain or inverted.
#pragma once

#include <json-c/json.h>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "platform/json_ptr.h"
#include "singbox/singbox_config_model.h"

// The interception inbounds (always an array) and the per-section TPROXY
// inbounds of sections that sniff.
json_ptr singbox_intercept_inbound_list(const config_record *config, const apply_build &build);
int singbox_sections_has_exclusions(const section_record *section, const section_build &b);
// {"type":"logical","mode":"and","rules":[interception, global excludes
// (with a configuration), excluded sources, the section's exclusions]}.
json_ptr singbox_sections_build_exclusion_rule(singbox_config *doc, const section_record *section, const section_build &b,
                                               const config_record *config, const apply_build &build);
// The main rule index moves on when an inverted rule is inserted before it.
void singbox_sections_attach_community_lists(singbox_config *doc, const section_record *section, const section_build &b,
                                             int *rule_index, const char *resolver, const config_record *config,
                                             const apply_build &build);
bool address_is_loopback(const char *text);
bool outbound_server_is_loopback(json_object *outbound);
int singbox_sections_set_interface_resolver(singbox_config *doc, const char *tag, const char *resolver);
int singbox_sections_set_server_resolver(singbox_config *doc, const char *tag, const char *resolver);

// -1 failure, 0 handled, 1 a catch-all handled by a catch-all path. The
// rule index (when given) is -1 unless a normal rule was added.
int singbox_sections_add_routes_and_dns(singbox_config *doc, const section_record *section, section_build &b, const char *outbound_tag,
                                        const char *dns_detour, bool bootstrap_mode, const char *download_tag,
                                        const section_record *catch_all, bool catch_all_no_fakeip,
                                        const config_record *config, const apply_build &build, int *rule_index);
