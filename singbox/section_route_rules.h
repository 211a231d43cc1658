// Route-rule helpers of the per-section build: dropping rules that match
// nothing, the desync routing mark, the global-exclude sub-rule, TLS
// fragment options and the direct rule for inbound address lists.
#pragma once

#include <json-c/json.h>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "platform/json_ptr.h"
#include "singbox/singbox_config_model.h"

// Deletes the rule at the index when it has no positive matcher (a logical
// rule: none of its non-inverted sub-rules has one), with a WARN.
void singbox_sections_drop_rule_without_matchers(singbox_config *config, int index, const char *section_name);
void singbox_sections_remove_route_rule(singbox_config *config, int index, const char *section_name,
                                        const char *reason);
// With a non-empty mark text and the section's desync_bypass, the outbound's
// routing_mark becomes the text's value (base 0).
void singbox_sections_apply_desync_mark(json_object *outbound, const section_record *section,
                                        const char *desync_mark);
int singbox_sections_add_outbound_with_mark(singbox_config *config, json_ptr outbound, const section_record *section,
                                            const char *desync_mark);
// The inverted match of the build's global exclude rule sets (none without
// global excludes).
void singbox_sections_add_global_exclude_subrule(json_object *rules, const config_record *config,
                                                 const apply_build &build);
void singbox_tls_apply_fragment_options(json_object *tls, const config_record *config);
void singbox_routing_add_inbound_cidr_rule(singbox_config *config, const char *inbound_tag,
                                           const char *second_inbound_tag, const config_list &addresses,
                                           const char *key);
// For a section with FakeIP in its build, its checked list_source_ips (bare
// addresses as /32 or /128) become the source_ip_cidr of the rule at the
// index; in a logical rule, of its first non-inverted sub-rule, or with
// to_inverted of its first inverted sub-rule with a rule_set. A target that
// already has sources is left alone.
void singbox_sections_attach_list_source_ips(singbox_config *config, int index, const section_record *section,
                                             const section_build &b, bool to_inverted);
// 1 when route.rule_set holds an entry with the tag.
int singbox_sections_has_rule_set(singbox_config *config, const char *tag);
// `inbound` of a rule on intercepted traffic: "tproxy-in" alone, or the array
// of "tproxy-in", "tproxy-in6" (IPv6 runtime on) and the custom inbound tags.
void singbox_sections_set_intercept_inbounds(json_object *rule, const config_record *config, const apply_build &build);
// A new rule on intercepted traffic: an object with that `inbound` alone.
json_ptr singbox_intercept_rule(const config_record *config, const apply_build &build);
