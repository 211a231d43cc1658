// The DNS rules that go with a section's list rule sets: FakeIP answers for
// FakeIP sections, the section's own resolver for the others; one rule on
// older engines, rules split by list content on 1.14 engines. Also the one
// registration of a local rule set per tag.
#pragma once

#include <json-c/json.h>

#include <functional>
#include <string>

#include "platform/json_ptr.h"
#include "singbox/singbox_config_model.h"

struct apply_build;
struct config_record;
struct section_build;
struct section_record;

constexpr const char LISTS_FAKEIP_DNS_TAG[] = "dns-fakeip";

// Takes the rule; adds nothing without a server tag or tags.
void sing_box_dns_add_rule_set_rules(singbox_config *doc, const config_record *config, json_ptr rule,
                                     json_object *all_tags, json_object *domain_tags, json_object *response_tags,
                                     const char *evaluate_server, const char *server);
void lists_singbox_add_nofakeip_dns_rules(singbox_config *doc, const section_record *section, const section_build &b,
                                          const config_record *config, const apply_build &build, const char *resolver, json_object *all_tags,
                                          json_object *domain_tags, json_object *response_tags, bool with_ttl,
                                          const char *label);
bool lists_singbox_fakeip_aaaa_allowed(const config_record *config, const apply_build &build,
                                       const section_record *section);
// The section's list_source_ips, unless FakeIP is off for it in this build.
void lists_singbox_dns_rule_add_source_ips(json_object *rule, const section_record *section, const section_build &b);
bool lists_loader_has_fully_routed_ips(const config_record *config, const apply_build &build);
// Checked addresses and ranges of every enabled section's fully_routed_ips
// as the build settled them (of the sections `take` accepts, when given).
json_object *lists_loader_collect_fully_routed_cidrs(
    const config_record *config, const apply_build &build,
    const std::function<bool(const section_record &, const section_build &)> &take = {});
// A checked address or range with its prefix ("/32" or "/128" added), or ""
// (also when longer than the engine's 63 characters).
std::string lists_checked_cidr(const char *entry);
// The fully-routed rule (when any section has fully routed IPs) and the
// FakeIP rule of a FakeIP section's list tags; fr_line logs the INFO line.
void lists_singbox_add_fakeip_dns_rules(singbox_config *doc, const config_record *config, const apply_build &build,
                                        const section_record *section, const section_build &b, json_object *all_tags,
                                        json_object *domain_tags, json_object *response_tags,
                                        const char *evaluate_server);

// Registers a local rule set once per document: the same tag with the same
// path is reused (0), with another path refused (ERR, -1).
int lists_singbox_register_ruleset(singbox_config *doc, const char *tag, const char *format, const char *path);
// Writes entries into <rulesets>/<tag>.json (domain or IP writer), registers
// it as a "source" rule set and appends the tag. 0 / -1.
int lists_singbox_materialize_local_ruleset(singbox_config *doc, json_object *tags, const char *tag,
                                            json_object *entries, bool ip);
