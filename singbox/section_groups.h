// The members of a section's group (pool, URL test links, VPN interfaces)
// and the group outbounds over them: a selector that restores the member the
// user last chose through the Clash API, or a URL test with a selector over
// it. Member tags are made unique against the document and the section's own
// runtime tag family.
#pragma once

#include <json-c/json.h>

#include <string>
#include <vector>

#include "config/config_record.h"
#include "platform/json_ptr.h"
#include "proxy/proxy_config.h"
#include "singbox/singbox_config_model.h"

struct section_member_list {
  json_ptr tags;
  std::string default_member;
  int materialized = 0;
  int configured_total = 0;
  // Display names (an array) or, for VPN members, tag -> interface (an object).
  json_ptr extra;
};

void section_member_list_init(section_member_list *list, int configured_total);
int section_member_list_add(section_member_list *list, const char *tag);
void section_member_list_merge(section_member_list *into, const section_member_list *from);
// The member tags become the section's member tags (a copy).
void section_member_list_store(const section_record *section, section_build &b, const section_member_list *list);
void json_string_array_add_unique(json_object *array, const char *text);

// Tags not already used by an outbound or by the section's runtime tag family.
std::string singbox_member_tag_format(const char *name, const char *base, const char *kind, int index,
                                      json_object *outbounds, const char *runtime_tag);
std::string singbox_interface_member_tag(const char *prefix, const char *interface_name, json_object *outbounds,
                                         const char *runtime_tag);
bool singbox_tag_matches_runtime_tag(const char *tag, const char *runtime_tag);

struct section_pool_description {
  const std::vector<ProxyConfigPtr> *proxies = nullptr;
  bool name_prefix = false;
  std::string base;
  std::string label = "subscription";
  bool extra_interfaces = false;
  const config_list *extra_interface_list = nullptr;
  std::string extra_label;
  // In status mode the members' source names (the name of the subscription
  // each came from, in member order) are published under this key; none
  // leaves the status document alone.
  const char *source_names_key = nullptr;
};

inline constexpr const char *STATUS_SUBSCRIPTION_SOURCE_NAMES = "applied_subscription_proxy_source_names";
inline constexpr const char *STATUS_FAILOVER_SUBSCRIPTION_SOURCE_NAMES = "applied_failover_subscription_proxy_source_names";

// 0 or -1. With status on members are built strictly and named for the
// status; otherwise leniently, each tag also going to extra_tags.
int singbox_sections_build_pool_members(singbox_config *doc, const section_record *section, section_build &b, const config_record *config,
                                        const char *desync_mark, bool status, json_object *extra_tags,
                                        const section_pool_description &pool, section_member_list *out);
int singbox_sections_pool_members(singbox_config *doc, const section_record *section, section_build &b, const config_record *config,
                                  const char *desync_mark, bool status, json_object *extra_tags,
                                  section_member_list *out);
// One URL-test link as the member build parses it; none when it does not
// parse, with `refusal` saying why (the link reduced to its scheme and server).
ProxyConfigPtr singbox_urltest_link_parse(const section_record *section, int index, const char *link,
                                          std::string &refusal);
// Why the member build drops each URL-test link of a section that does not
// parse, in link order; `parsed` gets the number of links that do.
std::vector<std::string> singbox_urltest_link_refusals(const section_record *section, int *parsed);
int singbox_sections_urltest_members(singbox_config *doc, const section_record *section, section_build &b, const config_record *config,
                                     const char *desync_mark, bool status, json_object *extra_tags,
                                     section_member_list *out);
int singbox_sections_vpn_members(singbox_config *doc, const section_record *section, section_build &b, const char *desync_mark, bool status,
                                 section_member_list *out);
// The local SOCKS member of the section's FPTN client (main or failover port).
int singbox_sections_add_fptn_member(singbox_config *doc, const section_record *section, section_build &b, const char *tag, bool failover,
                                     section_member_list *out);

const char *section_urltest_url(const section_record *section);
const char *section_urltest_interval(const section_record *section);
int section_urltest_tolerance(const section_record *section);
// The preferred tag first when it is a member (found set), then the others.
json_ptr singbox_sections_order_members(json_object *members, const char *preferred, bool *found);

int singbox_sections_add_selector(singbox_config *doc, const section_record *section, const char *tag,
                                  json_object *members, const char *default_tag, bool restore);
int singbox_sections_add_urltest_group(singbox_config *doc, const section_record *section, const char *tag,
                                       json_object *members, const char *url, const char *interval, int tolerance,
                                       bool restore);
