// The list loaders of one routing section: its domain, subnet, mixed and community
// lists become rule sets on the section's route rule, with the DNS rules
// that answer their domains (FakeIP, or the section's own resolver).
#pragma once

#include "singbox/singbox_config_model.h"

struct config_record;
struct section_record;

// 0 after a run (also when nothing was attached), -1 for missing arguments.
int section_load_domain_lists(singbox_config *doc, section_record *section, int rule_index, const char *resolver,
                              const char *detour, const config_record *config);
// Mixed lists (domains and ranges in one set); on 1.14 engines each list is
// inspected so its DNS rule matches by name, by answer, or both.
int section_load_user_lists(singbox_config *doc, section_record *section, int rule_index, const char *resolver,
                            const config_record *config);
// Subnet lists match destination addresses only: no DNS rules. The
// configuration record tells the IPv6 runtime (none: IPv4 only).
void section_load_subnet_lists(singbox_config *doc, section_record *section, int rule_index, const char *detour,
                               const config_record *config);
void section_load_community_lists_with_dns(singbox_config *doc, section_record *section, int rule_index,
                                           const char *resolver, const config_record *config, bool inverted);
