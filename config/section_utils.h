// Small operations on section records and the configuration record that
// every later stage uses to ask the same questions the same way (IPv6,
// failover, tags, list targets), the writers of a section's runtime marks
// (disabled, overridden), and the apply's forcing of FakeIP off for excluded
// countries. Predicates give 1 or 0, and 0 for a missing section or
// configuration.
#pragma once

#include <json-c/json.h>

#include <cstddef>

#include "config/apply_build.h"
#include "config/config_record.h"

// The size the member and DNS tags are written into at most.
constexpr size_t SECTION_TAG_MAX = 128;

// "%s__main" / "%s__failover" (empty for a missing name).
void section_format_main_tag(const char *name, char *out, size_t size);
void section_format_failover_tag(const char *name, char *out, size_t size);
// "%s-%s__section" when both are non-empty, else the empty text; at most 128
// bytes are written whatever the size.
void section_format_member_tag(const char *prefix, const char *name, char *out, size_t size);
// The member tag with the prefix "dns".
void section_format_dns_tag(const char *name, char *out, size_t size);

// The engine's ipv6_enabled, else the section's own.
int section_ipv6_enabled(const config_record *config, const section_record *section);
// IPv6 is effective (as the build settled it) only through sections.
int config_ipv6_selective_only(const config_record *config, const apply_build &build);
// Enabled, per-section TPROXY port assigned, not DSCP, and IPv6 applies.
int section_tproxy_needs_ipv6(const config_record *config, const section_record *section, const section_build &b);

int section_tls_spoof_applies(const config_record *config, const section_record *section, const section_build &b);
void section_add_tls_spoof_options(json_object *rule, const config_record *config, const section_record *section,
                                   const section_build &b);
void section_add_ipv4_rule_version(json_object *rule, const config_record *config, const apply_build &build,
                                   const section_record *section);
void section_set_dns_strategy(json_object *dns, const config_record *config, const apply_build &build,
                              const section_record *section);
// On a sing-box DNS rule object, "query_type" becomes ["A"], or ["A", "AAAA"]
// with AAAA; anything but an object is left alone.
void singbox_dns_rule_set_query_type(json_object *rule, bool with_aaaa);

// side 0: main tokens, 1: failover tokens.
int section_fptn_token_count(const section_record *section, int side);
const char *section_fptn_token_at(const section_record *section, int side, int index);

// A non-empty reason marks the section runtime-disabled and is added to its
// reasons.
void section_mark_disabled(section_runtime_marks &marks, const char *reason);
// Switches the section off for this apply and marks it as above.
void section_disable_for_apply(section_build &build, const char *reason);
void section_add_runtime_override(const section_record *section, section_runtime_marks &marks, const char *code,
                                  const char *message);

// The section's own link (proxy_string) and raw outbound (outbound_json) as
// this apply uses them: none once the per-proxy check refused them.
const config_text &section_own_link(const section_record *section, const section_build &b);
const config_text &section_own_outbound_json(const section_record *section, const section_build &b);

int section_is_naive(const section_record *section, const section_build &b);
// outbound_tag when non-empty, else none.
const char *section_get_outbound_tag(const section_record *section, const section_build &b);
// Forces disable_fakeip on every enabled non-DSCP section while the build
// holds ranges of excluded countries, marking each in its build.
void sections_force_disable_fakeip_for_geoip(const config_record *config, apply_build &build);

int section_is_subscription_pool(const section_record *section, const section_build &b);
int section_is_proxy_pool(const section_record *section, const section_build &b);
int section_failover_active(const section_record *section, const section_build &b);
int section_failover_uses_chain(const section_record *section, const section_build &b);
int section_failover_is_subscription(const section_record *section, const section_build &b);
int section_failover_precheck_enabled(const section_record *section, const section_build &b);
int section_failover_target_kind_valid(const section_record *section);
int section_failover_target_configured(const section_record *section);
int section_tag_outside_failover(const section_record *section, const section_build &b, const char *tag);
int section_has_list_targets(const section_record *section);

// The first reason is taken as it is, later ones are appended after the
// separator ("; " for reasons, ";" for codes).
void text_append_reason(config_text &field, const char *reason, const char *separator = "; ");
// Copies a non-empty source (bounded); leaves out untouched otherwise.
void text_copy_nonempty(char *out, const char *source, size_t size);
// The text is set and equals the literal.
bool text_is(const config_text &text, const char *literal);
// The text is set and non-empty.
bool text_set(const config_text &text);
// The text when it is set and non-empty, else none.
const char *text_value(const config_text &text);
