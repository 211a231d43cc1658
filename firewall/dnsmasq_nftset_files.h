// The dnsmasq files that fill the DNS-fed sets of table inet kestrelix: one
// nftset file per domain source of a section without FakeIP, the
// global-exclude file and a parental-control section's files. Every domain
// is checked before it becomes a line; every set name is sanitised.
#pragma once

#include <cstdio>
#include <string>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "firewall/domain_set.h"

enum disable_fakeip_flags : int {
  DISABLE_FAKEIP_DNSMASQ = 1,   // the section's dnsmasq files
  DISABLE_FAKEIP_WILDCARD = 2,  // the wildcard rule set of each community list
};

// 1 when the section gets nftset files: enabled and FakeIP off as the apply
// settles them, not a block section and a usable VPN interface name (ERR
// with the label otherwise).
int disable_fakeip_section_qualifies(const section_record *section, const section_build &build, const char *label);

// The files (and lists) produced, 0 when the section does not qualify, -1
// on failure. A list whose rule set cannot be read whole (an excluded list
// too) is left out whole with an ERR naming it and the section, and noted
// missing (lists_report_not_applied); the section's other lists go on.
int disable_fakeip_prepare_section(const config_record *config, const section_record *section, const section_build &build,
                                   int flags);
int disable_fakeip_write_community_configs(const section_record *section, const config_record *config, const domain_set *excluded,
                                           domain_set *written, int flags);
int disable_fakeip_write_user_domains(const section_record *section, const config_record *config, const domain_set *excluded,
                                      domain_set *written);
int disable_fakeip_write_user_domains_text(const section_record *section, const config_record *config, const domain_set *excluded,
                                           domain_set *written);
int disable_fakeip_write_user_domain_lists(const section_record *section, const config_record *config, const domain_set *excluded,
                                           domain_set *written);
int disable_fakeip_write_mixed_lists(const section_record *section, const config_record *config, const domain_set *excluded,
                                     domain_set *written);
// The names added, -1 only when the set refused the memory.
int disable_fakeip_collect_excluded_domains(domain_set &set, const section_record *section);

// One "nftset=" line; 1 written, 0 skipped (not a valid host name).
int disable_fakeip_write_nftset_line(FILE *file, const char *domain, const char *set, bool ipv6);
// Closes; a stream or close error unlinks the path. 0 / -1.
int disable_fakeip_close_conf(FILE *file, const char *path);
// Unlinks; a missing file is success. 0 / -1.
int disable_fakeip_remove_conf(const char *path, const char *label);
// Closes (when open) and removes; always -1.
int disable_fakeip_abort_conf(FILE *file, const char *path, const char *label);
// Removes the product's dnsmasq files and the wildcard rule sets.
void disable_fakeip_cleanup_files();

// The global-exclude file into `dir` (empty: the output directory): the
// number of domains, 1 when a stale or empty file was removed, 0 when there
// was nothing to do, -1 on failure.
int dnsmasq_write_global_exclude(const config_record *config, const apply_build &build, const std::string &dir);
// A parental-control section's files into `dir`: 0, or -1 when a file
// cannot be created, written or closed. A list that is missing or cannot be
// read whole is named with the section, noted missing and left out; the
// section's other lists still get their files.
int dnsmasq_write_parental_control(const config_record *config, const section_record *section, const std::string &dir);

// 1 for an array with at least one element.
int json_array_is_nonempty(json_object *value);
