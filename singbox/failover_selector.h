// The failover selector of a section: a selector under the section's runtime
// tag over its main route ("%s__main") and its backup route ("%s__failover"),
// each a single outbound or a group of its own.
#pragma once

#include "config/config_record.h"
#include "singbox/section_groups.h"
#include "singbox/singbox_config_model.h"

struct failover_member_set {
  section_member_list selector_members;
  section_member_list all_members;
  std::string main_tag;
  std::string backup_tag;
  std::string default_member;
  int main_count = 0;
};

// 0 main and backup built, 1 main built and no backup to offer, -1 failure.
int singbox_sections_failover_members(singbox_config *doc, const section_record *section, section_build &b, const char *desync_mark,
                                      const config_record *config, bool status, failover_member_set *out);
// 0 or -1.
int singbox_sections_add_failover_selector(singbox_config *doc, const section_record *section, section_build &b, const char *desync_mark,
                                           const config_record *config);
