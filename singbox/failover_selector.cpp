// Failover selector over a section's main and backup routes.
#include "singbox/failover_selector.h"

#include <string>

#include "config/section_utils.h"
#include "config/status_cache.h"
#include "core/logger.h"
#include "singbox/member_outbounds.h"
#include "xray/xray_bridge_runtime.h"

namespace {

constexpr const char *kSections = "singbox_sections";

// The group of a member list under a tag: a manual selector, a fallback
// selector or a URL test, as the section asks.
// In the fallback mode a pool is a plain selector that the URL-test
// fallback monitor keeps on a live member: with `status` the selector is
// recorded for it, as a section's own fallback selector is.
int add_group(singbox_config *doc, const section_record *section, const std::string &tag, const section_member_list &list,
              bool allow_only_selector, bool status) {
  const bool only_selector = allow_only_selector && section->only_selector;
  if (only_selector || section->urltest_fallback_mode == 1) {
    if (singbox_sections_add_selector(doc, section, tag.c_str(), list.tags.get(), list.default_member.c_str(), true) !=
        0)
      return -1;
    if (status && !only_selector)
      status_cache_set_urltest_fallback(section->uci_name.c_str(), tag.c_str(), section_urltest_url(section),
                                        section->fallback_probe_timeout);
    return 0;
  }
  return singbox_sections_add_urltest_group(doc, section, tag.c_str(), list.tags.get(), section_urltest_url(section),
                                            section_urltest_interval(section), section_urltest_tolerance(section),
                                            true);
}

// A group route: the temporary list is written under the tag and merged.
int take_group(singbox_config *doc, const section_record *section, failover_member_set *set, const std::string &tag,
               section_member_list &temporary, int built, bool allow_only_selector, bool status) {
  if (built != 0 || temporary.materialized < 1) return -1;
  if (add_group(doc, section, tag, temporary, allow_only_selector, status) != 0) return -1;
  section_member_list_merge(&set->all_members, &temporary);
  set->default_member = temporary.default_member;
  return 0;
}

int build_main(singbox_config *doc, const section_record *section, section_build &b, const char *desync_mark, const config_record *config,
               bool status, failover_member_set *set) {
  const std::string &tag = set->main_tag;
  const char *name = section->uci_name.c_str();
  const std::string type = text_set(section->proxy_config_type) ? *section->proxy_config_type : "url";
  section_member_list temporary;
  if (section->connection_type == SECTION_TYPE_PROXY && type == "fptn") {
    if (singbox_sections_add_fptn_member(doc, section, b, tag.c_str(), false, &temporary) != 0) return -1;
    section_member_list_merge(&set->all_members, &temporary);
    set->default_member = temporary.default_member;
    return 0;
  }
  if (section->connection_type == SECTION_TYPE_PROXY && section_is_proxy_pool(section, b)) {
    const int built = singbox_sections_pool_members(doc, section, b, config, desync_mark, status, nullptr, &temporary);
    return take_group(doc, section, set, tag, temporary, built, true, status);
  }
  if (section->connection_type == SECTION_TYPE_URLTEST) {
    const int built = singbox_sections_urltest_members(doc, section, b, config, desync_mark, status, nullptr, &temporary);
    return take_group(doc, section, set, tag, temporary, built, false, status);
  }
  if (section->connection_type == SECTION_TYPE_VPN) {
    if (section->extra_vpn_interfaces_enabled && !section->extra_vpn_interfaces.empty()) {
      const int built = singbox_sections_vpn_members(doc, section, b, desync_mark, status, &temporary);
      return take_group(doc, section, set, tag, temporary, built, false, status);
    }
    if (singbox_sections_add_interface_outbound(doc, section, tag.c_str(),
                                                text_set(section->interface) ? section->interface->c_str() : nullptr,
                                                desync_mark) != 0)
      return -1;
  } else if (type == "url" || type == "naive" || type == "mieru" || type == "snell" || type == "sudoku") {
    ProxyConfig *proxy = b.parsed_proxies.empty() ? nullptr : b.parsed_proxies[0].get();
    if (!proxy) {
      logger_log(LOG_LEVEL_ERR, kSections, "Section %s: prepared main %s proxy is unavailable", name, type.c_str());
      return -1;
    }
    proxy->role = PROXY_ROLE_PLAIN;
    if (singbox_sections_add_member_outbound(doc, config, section, b, proxy, tag.c_str(), desync_mark, false, false) != 0)
      return -1;
    if (status) {
      // The member's outbound runs through the proxy's xray bridge exactly
      // when one is ready for it.
      status_cache_add_probe_target(name, tag.c_str(), proxy);
      status_cache_set_display_meta(name, tag.c_str(), proxy, proxy_xray_bridge_ready(proxy) != 0);
    }
  } else if (type == "trusttunnel") {
    if (singbox_sections_add_helper_outbound(doc, section, tag.c_str(), b.trusttunnel_helper_port,
                                             desync_mark) != 0) {
      logger_log(LOG_LEVEL_ERR, kSections, "Section %s: TrustTunnel helper is unavailable", name);
      return -1;
    }
    if (status) status_cache_add_trusttunnel_probe_target(section, tag.c_str());
  } else if (type == "openflux") {
    if (singbox_sections_add_helper_outbound(doc, section, tag.c_str(), b.openflux_port, desync_mark) != 0) {
      logger_log(LOG_LEVEL_ERR, kSections, "Section %s: OpenFlux helper is unavailable", name);
      return -1;
    }
  } else if (singbox_sections_add_role_outbound(doc, config, section, b, SECTION_ROLE_MAIN, type.c_str(), tag.c_str(),
                                                desync_mark, tag.c_str()) != 0) {
    return -1;
  }
  section_member_list_add(&set->all_members, tag.c_str());
  set->default_member = tag;
  return 0;
}

// 0 built, 1 nothing to offer, -1 failure.
int build_backup(singbox_config *doc, const section_record *section, section_build &b, const char *desync_mark, const config_record *config,
                 bool status, failover_member_set *set, bool *grouped) {
  const std::string &tag = set->backup_tag;
  *grouped = false;
  if (text_is(section->failover_type, "vpn"))
    return singbox_sections_add_interface_outbound(
               doc, section, tag.c_str(),
               text_set(section->failover_interface) ? section->failover_interface->c_str() : nullptr, desync_mark) == 0
               ? 0
               : -1;
  const std::string type = text_set(section->failover_proxy_type) ? *section->failover_proxy_type : "url";
  if (type == "subscription") {
    section_pool_description pool;
    pool.proxies = &b.failover_proxy_records;
    pool.name_prefix = true;
    pool.base = tag;
    pool.label = "failover subscription";
    pool.source_names_key = STATUS_FAILOVER_SUBSCRIPTION_SOURCE_NAMES;
    section_member_list temporary;
    if (singbox_sections_build_pool_members(doc, section, b, config, desync_mark, status, nullptr, pool, &temporary) != 0)
      return -1;
    if (temporary.materialized < 1) return 1;
    if (add_group(doc, section, tag, temporary, true, status) != 0) return -1;
    section_member_list_merge(&set->all_members, &temporary);
    *grouped = true;
    return 0;
  }
  if (type == "fptn") {
    if (b.fptn_failover_port < 1) return 1;
    section_member_list temporary;
    if (singbox_sections_add_fptn_member(doc, section, b, tag.c_str(), true, &temporary) != 0) return -1;
    section_member_list_merge(&set->all_members, &temporary);
    *grouped = true;
    return 0;
  }
  return singbox_sections_add_role_outbound(doc, config, section, b, SECTION_ROLE_FAILOVER, type.c_str(), tag.c_str(),
                                            desync_mark, tag.c_str()) == 0
             ? 0
             : -1;
}

}  // namespace

int singbox_sections_failover_members(singbox_config *doc, const section_record *section, section_build &b, const char *desync_mark,
                                      const config_record *config, bool status, failover_member_set *out) {
  if (!doc || !section || section->uci_name.empty() || !out) return -1;
  *out = failover_member_set{};
  section_member_list_init(&out->selector_members, 2);
  section_member_list_init(&out->all_members, 0);
  char tag[SECTION_TAG_MAX];
  section_format_main_tag(section->uci_name.c_str(), tag, sizeof(tag));
  out->main_tag = tag;
  section_format_failover_tag(section->uci_name.c_str(), tag, sizeof(tag));
  out->backup_tag = tag;
  if (build_main(doc, section, b, desync_mark, config, status, out) != 0) {
    *out = failover_member_set{};
    return -1;
  }
  out->main_count = out->all_members.materialized;
  section_member_list_add(&out->selector_members, out->main_tag.c_str());
  bool grouped = false;
  const int backup = build_backup(doc, section, b, desync_mark, config, status, out, &grouped);
  if (backup < 0) {
    *out = failover_member_set{};
    return -1;
  }
  if (backup == 1) return 1;
  section_member_list_add(&out->selector_members, out->backup_tag.c_str());
  if (!grouped) section_member_list_add(&out->all_members, out->backup_tag.c_str());
  return 0;
}

// The failover runtime the monitor reads back: the selector's two routes and
// the members behind each, or why there is no backup this time.
static void record_failover_status(const config_record *config, const section_record *section, const section_build &b,
                            const failover_member_set &set, bool backup_missing) {
  json_object *o = status_cache_section(section->uci_name.c_str());
  if (!o) return;
  for (const char *key : {"failover_runtime_configured", "failover_runtime_check_url", "failover_runtime_check_interval",
                          "failover_runtime_precheck_backup", "failover_main_tag", "failover_backup_tag",
                          "failover_main_outbound_tags", "failover_backup_outbound_tags"})
    json_object_object_del(o, key);
  if (backup_missing) {
    json_object_object_add(o, "failover_runtime_disabled", json_object_new_boolean(true));
    json_object_object_add(o, "failover_runtime_disabled_reason",
                           json_object_new_string(b.failover_runtime_disabled_reason));
    return;
  }
  json_object_object_add(o, "failover_runtime_configured", json_object_new_boolean(true));
  const std::string url = status_failover_check_url(section, config);
  if (!url.empty()) json_object_object_add(o, "failover_runtime_check_url", json_object_new_string(url.c_str()));
  json_object_object_add(o, "failover_runtime_check_interval",
                         json_object_new_int(section->failover_check_interval < 1 ? 5 : section->failover_check_interval));
  json_object_object_add(o, "failover_runtime_precheck_backup",
                         json_object_new_boolean(section_failover_precheck_enabled(section, b) != 0));
  json_object_object_add(o, "failover_main_tag", json_object_new_string(set.main_tag.c_str()));
  json_object_object_add(o, "failover_backup_tag", json_object_new_string(set.backup_tag.c_str()));
  json_object *members = set.all_members.tags.get();
  const size_t count = members && json_object_is_type(members, json_type_array) ? json_object_array_length(members) : 0;
  json_object *main = json_object_new_array(), *backup = json_object_new_array();
  for (size_t i = 0; i < count; ++i)
    json_object_array_add(i < size_t(set.main_count) ? main : backup,
                          json_object_get(json_object_array_get_idx(members, i)));
  json_object_object_add(o, "failover_main_outbound_tags", main);
  json_object_object_add(o, "failover_backup_outbound_tags", backup);
}

int singbox_sections_add_failover_selector(singbox_config *doc, const section_record *section, section_build &b, const char *desync_mark,
                                           const config_record *config) {
  const char *runtime_tag = section_get_outbound_tag(section, b);
  if (!doc || !section || section->uci_name.empty() || !runtime_tag) return -1;
  failover_member_set set;
  const int built = singbox_sections_failover_members(doc, section, b, desync_mark, config, true, &set);
  if (built < 0) return -1;
  if (built == 1) {
    b.failover_runtime_disabled = true;
    b.failover_runtime_disabled_reason = "failover_singbox_backup_unavailable";
  }
  if (singbox_sections_add_selector(doc, section, runtime_tag, set.selector_members.tags.get(), set.main_tag.c_str(),
                                    true) != 0)
    return -1;
  section_member_list_store(section, b, &set.all_members);
  status_cache_set_outbound_tags(section->uci_name.c_str(), set.all_members.tags.get(), set.main_tag.c_str(),
                                 runtime_tag);
  record_failover_status(config, section, b, set, built == 1);
  if (built == 1)
    logger_log(LOG_LEVEL_WARN, kSections,
               "Section %s: failover backup has no materialized runtime members; keeping the main route without "
               "failover",
               section->uci_name.c_str());
  else
    logger_log(LOG_LEVEL_DEBUG, kSections, "Section %s: failover selector created (%s, %s)", section->uci_name.c_str(),
               set.main_tag.c_str(), set.backup_tag.c_str());
  return 0;
}
