// The DNS rules that go with a section's list rule sets: FakeIP answers for
// FakeIP sections, the section's own resolver for the others; one rule on
// older engines, rules split by list content on 1.14 engines.
#pragma once

#include <json-c/json.h>

#include <string>

#include "platform/function_ref.h"
#include "singbox/singbox_config_model.h"

struct apply_build;
struct config_record;
struct section_build;
struct section_record;

void list_dns_rules_add_nofakeip(singbox_config *doc, const section_record *section, const section_build &b,
                                 const config_record *config, const apply_build &build, const char *resolver,
                                 json_object *all_tags, json_object *domain_tags, json_object *response_tags,
                                 bool with_ttl, const char *label);
bool list_dns_rules_has_fully_routed_ips(const config_record *config, const apply_build &build);
// Checked addresses and ranges of every enabled section's fully_routed_ips
// as the build settled them (of the sections `take` accepts, when given).
json_object *list_dns_rules_collect_fully_routed_cidrs(
    const config_record *config, const apply_build &build,
    function_ref<bool(const section_record &, const section_build &)> take = nullptr);
// A checked address or range with its prefix ("/32" or "/128" added), or ""
// (also when longer than the engine's 63 characters).
std::string list_dns_rules_checked_cidr(const char *entry);
// The fully-routed rule (when any section has fully routed IPs) and the
// FakeIP rule of a FakeIP section's list tags.
void list_dns_rules_add_fakeip(singbox_config *doc, const config_record *config, const apply_build &build,
                               const section_record *section, const section_build &b, json_object *all_tags,
                               json_object *domain_tags, json_object *response_tags, const char *evaluate_server);
