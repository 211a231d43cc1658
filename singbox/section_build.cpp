// The per-section build: dispatch by section type and the proxy, VPN, URL
// test and block section builders.
#include "singbox/section_build.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "config/catch_all.h"
#include "config/section_utils.h"
#include "config/status_cache.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/redact.h"
#include "lists/community_lists.h"
#include "lists/list_converter.h"
#include "lists/list_names.h"
#include "lists/ruleset_reader.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"
#include "singbox/failover_selector.h"
#include "singbox/member_outbounds.h"
#include "singbox/mixed_inbounds.h"
#include "singbox/section_groups.h"
#include "singbox/section_list_loaders.h"
#include "singbox/section_route_rules.h"
#include "singbox/section_routes.h"
#include "xray/xray_bridge_runtime.h"

namespace {

constexpr const char *kSections = "singbox_sections";
// The proxy_config_type of a section that brings its own sing-box outbound.
constexpr const char *kCustomOutboundType = "outbound";
// The redacted link in a refusal is cut to this many bytes.
constexpr size_t kRefusalLinkMax = 50;

bool text_nonempty(const config_text &text) { return text.has_value() && !text->empty(); }

bool parental_targets_empty(const section_record *s) {
  return s->community_lists.empty() && s->user_domains.empty() && !text_nonempty(s->user_domains_text) &&
         s->user_subnets.empty() && !text_nonempty(s->user_subnets_text) && s->user_domain_lists.empty() &&
         s->user_subnet_lists.empty() && s->user_lists.empty();
}

// The entries of a community list's domain file: every string of every
// array among the members of its object, read a block at a time. A file that
// cannot be read to its end counts nothing: the list's attachment names it.
int community_domain_entries(const std::string &list) {
  if (!lists_community_name_is_valid(list.c_str())) return 0;
  const std::string file = lists_rulesets_dir() + "/" + list + "_domains.json";
  int total = 0;
  const ruleset_read_result r =
      ruleset_read_entries(file.c_str(), RULESET_TOP_ARRAYS, [&total](ruleset_entry_scope, std::string_view, std::string_view) {
        ++total;
        return true;
      });
  return r.ok() ? total : 0;
}

// The lines of a text that name a target: not blank, not a "#" comment.
int target_lines(const config_text &text) {
  if (!text_nonempty(text)) return 0;
  int count = 0;
  for (size_t at = 0; at < text->size();) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    size_t first = text->find_first_not_of(" \t", at);
    if (first < end && (*text)[first] != '#' && (*text)[first] != '\r') ++count;
    at = end + 1;
  }
  return count;
}

struct section_args {
  const char *desync_mark;
  bool bootstrap_mode;
  const char *download_tag;
  const section_record *catch_all;
  bool catch_all_no_fakeip;
  const config_record *config;
  apply_build &build;
};

int routes_and_dns(singbox_config *doc, const section_record *section, section_build &b, const section_args &a, int *rule_index) {
  const char *tag = section_get_outbound_tag(section, b);
  return singbox_sections_add_routes_and_dns(doc, section, b, tag, tag, a.bootstrap_mode, a.download_tag, a.catch_all,
                                             a.catch_all_no_fakeip, a.config, a.build, rule_index);
}

// The group over a member list, as the section asks (manual selector,
// fallback selector or URL test).
int add_section_group(singbox_config *doc, const section_record *section, section_build &b, const section_member_list &members,
                      bool allow_only_selector, const char *kind) {
  const char *name = section->uci_name.c_str();
  const char *tag = section_get_outbound_tag(section, b);
  const char *default_member = members.default_member.empty() ? nullptr : members.default_member.c_str();
  status_cache_set_outbound_tags(name, members.tags.get(), default_member, tag);
  status_cache_set_skipped(name, members.configured_total, members.materialized,
                           !(allow_only_selector && section->only_selector) && section->urltest_fallback_mode != 1);
  if (allow_only_selector && section->only_selector) {
    if (singbox_sections_add_selector(doc, section, tag, members.tags.get(), default_member, true) != 0) return -1;
    logger_log(LOG_LEVEL_INFO, kSections, "Section %s: manual selector with %d proxies, default=%s", name,
               members.materialized, default_member ? default_member : "(none)");
    return 0;
  }
  if (section->urltest_fallback_mode == 1) {
    if (singbox_sections_add_selector(doc, section, tag, members.tags.get(), default_member, true) != 0) return -1;
    status_cache_set_urltest_fallback(name, tag, section_urltest_url(section), section->fallback_probe_timeout);
    logger_log(LOG_LEVEL_INFO, kSections, "Section %s: FALLBACK selector with %d %s, default=%s", name,
               members.materialized, kind, default_member ? default_member : "(none)");
    return 0;
  }
  if (singbox_sections_add_urltest_group(doc, section, tag, members.tags.get(), section_urltest_url(section),
                                         section_urltest_interval(section), section_urltest_tolerance(section),
                                         true) != 0)
    return -1;
  logger_log(LOG_LEVEL_DEBUG, kSections, "Section %s: created wrapper (selector + urltest) with %d %s", name,
             members.materialized, kind);
  return 0;
}

int build_block(singbox_config *doc, const section_record *section, section_build &b, const section_args &a) {
  const char *name = section->uci_name.c_str();
  const config_record *config = a.config;
  if (section->parental_control) {
    if (!a.bootstrap_mode) status_cache_set_blocked_count(name, singbox_sections_blocked_target_count(section));
    logger_log(LOG_LEVEL_INFO, kSections, "Section %s: PC block via nftables only (time-based)", name);
    return 0;
  }
  json_ptr rule;
  if (singbox_sections_has_exclusions(section, b)) {
    rule = singbox_sections_build_exclusion_rule(doc, section, b, nullptr, a.build);
  } else {
    rule = singbox_intercept_rule(config, a.build);
  }
  section_add_ipv4_rule_version(rule.get(), config, a.build, section);
  int index = sing_box_cm_add_reject_route_rule(doc, std::move(rule));
  if (index < 0) {
    logger_log(LOG_LEVEL_ERR, kSections, "Section %s: failed to add reject routing rule", name);
    return -1;
  }
  const bool explicit_catch_all = section_is_catch_all(section) && config_ipv6_selective_only(config, a.build) &&
                                  !section_ipv6_enabled(config, section);
  if (!explicit_catch_all && !section_has_list_targets(section)) {
    logger_log(LOG_LEVEL_DEBUG, kSections,
               "Section %s: no positive route matchers and no effective catch-all, skipping runtime route rule", name);
    singbox_sections_remove_route_rule(doc, index, name, "no positive route matchers and catch_all=0");
    logger_log(LOG_LEVEL_INFO, kSections, "Section %s: block section kept enabled without runtime reject rule", name);
    return 0;
  }
  if (a.bootstrap_mode) {
    logger_log(LOG_LEVEL_INFO, kSections, "Section %s: skipping rule-sets (bootstrap mode)", name);
  } else {
    singbox_sections_attach_community_lists(doc, section, b, &index, nullptr, config, a.build);
    section_load_domain_lists(doc, section, b, index, nullptr, a.download_tag, config, a.build);
    section_load_subnet_lists(doc, section, b, index, a.download_tag, config, a.build);
    section_load_user_lists(doc, section, b, index, nullptr, config, a.build);
    // A block section has no outbound of its own: its fully routed clients
    // are not given one here (they meet the reject rule like the rest).
    singbox_sections_drop_rule_without_matchers(doc, index, name);
    status_cache_set_blocked_count(name, singbox_sections_blocked_target_count(section));
  }
  logger_log(LOG_LEVEL_DEBUG, kSections, "Added BLOCK rule idx=%d", index);
  return 0;
}

bool type_is_single_proxy(const std::string &type) {
  return type == "url" || type == "naive" || type == "mieru" || type == "snell" || type == "sudoku";
}

int build_single_proxy(singbox_config *doc, const section_record *section, section_build &b, const section_args &a) {
  const char *name = section->uci_name.c_str();
  const char *tag = section_get_outbound_tag(section, b);
  ProxyConfigPtr parsed;
  std::string refusal;
  ProxyConfig *proxy = singbox_section_single_proxy(section, b, parsed, refusal);
  if (!proxy) {
    logger_log(LOG_LEVEL_ERR, kSections, "Section %s: %s", name, refusal.c_str());
    return -1;
  }
  const std::string label = proxy_describe_source(proxy, "proxy", name);
  member_outbound_result built = singbox_sections_member_outbound(a.config, section, b, proxy, tag, label.c_str());
  switch (built.status) {
    case MEMBER_BUILT:
      if (!built.outbound ||
          singbox_sections_add_outbound_with_mark(doc, std::move(built.outbound), section, a.desync_mark) < 0)
        return -1;
      if (built.via_xray_bridge)
        logger_log(LOG_LEVEL_INFO, kSections, "%s: xray socks5 outbound -> %s:%d", label.c_str(),
                   SECTION_LOCAL_SOCKS_SERVER, proxy->xray_bridge_port);
      logger_log(LOG_LEVEL_INFO, kSections, "%s: added outbound from proxy URL (tag=%s)", label.c_str(), tag);
      status_cache_add_probe_target(name, tag, proxy);
      status_cache_set_display_meta(name, tag, proxy, built.via_xray_bridge);
      return 0;
    case MEMBER_SKIPPED:
    case MEMBER_REJECTED:
      return -1;
    case MEMBER_NEEDS_XRAY:
      logger_log(LOG_LEVEL_ERR, kSections, "%s: %s", label.c_str(),
                 proxy->force_xray ? "force_xray is enabled, but no xray bridge was assigned"
                                   : "proxy requires xray fallback, but no xray bridge was assigned");
      return -1;
    case MEMBER_NAIVE_NO_PORT:
      logger_log(LOG_LEVEL_ERR, kSections, "%s: naive helper fallback is required, but no helper port was assigned",
                 label.c_str());
      return -1;
    default:
      logger_log(LOG_LEVEL_ERR, kSections, "%s: failed to convert proxy config to outbound", label.c_str());
      return -1;
  }
}

int build_pool(singbox_config *doc, const section_record *section, section_build &b, const section_args &a) {
  const char *name = section->uci_name.c_str();
  const bool subscription = text_is(section->proxy_config_type, "subscription");
  const char *kind = subscription ? "subscription" : "Xray JSON";
  section_member_list members;
  if (singbox_sections_pool_members(doc, section, b, a.config, a.desync_mark, true, nullptr, &members) != 0) {
    logger_log(LOG_LEVEL_ERR, kSections, "Section %s: no parsed proxies in %s pool", name, kind);
    return -1;
  }
  section_member_list_store(section, b, &members);
  if (members.materialized < 1) {
    logger_log(LOG_LEVEL_ERR, kSections, "Section %s: no valid outbounds created (0/%d)", name,
               members.configured_total);
    return -1;
  }
  if (add_section_group(doc, section, b, members, true, "proxies") != 0) return -1;
  int index = -1;
  const int r = routes_and_dns(doc, section, b, a, &index);
  if (r == 0 && index >= 0) {
    if (a.bootstrap_mode)
      logger_log(LOG_LEVEL_INFO, kSections, "Section %s: %s pool configured (bootstrap mode)", name, kind);
    else
      logger_log(LOG_LEVEL_INFO, kSections, "Section %s: %s pool configured (rule_idx=%d)", name, kind, index);
  }
  return r;
}

int build_legacy(singbox_config *doc, const section_record *section, section_build &b, const section_args &a) {
  const char *name = section->uci_name.c_str();
  if (!text_nonempty(section->protocol)) {
    logger_log(LOG_LEVEL_ERR, kSections, "Section %s: protocol not specified", name);
    return -1;
  }
  const int r = singbox_sections_add_legacy_outbound(doc, a.config, section, b, a.desync_mark);
  if (r == SINGBOX_LEGACY_UNKNOWN_PROTOCOL) {
    logger_log(LOG_LEVEL_ERR, kSections, "Unknown protocol: %s", section->protocol->c_str());
    return -1;
  }
  return r;
}

int build_proxy(singbox_config *doc, const section_record *section, section_build &b, const section_args &a) {
  const char *name = section->uci_name.c_str();
  const char *tag = section_get_outbound_tag(section, b);
  if (section->uci_name.empty() || !tag) return -1;
  if (section_failover_active(section, b)) {
    if (singbox_sections_add_failover_selector(doc, section, b, a.desync_mark, a.config) != 0) {
      logger_log(LOG_LEVEL_ERR, kSections, "Section %s: failed to create runtime failover selector", name);
      return -1;
    }
    return routes_and_dns(doc, section, b, a, nullptr);
  }
  const std::string type = text_nonempty(section->proxy_config_type) ? *section->proxy_config_type : "";
  int built = 0;
  if (type == kCustomOutboundType) {
    std::string refusal;
    json_ptr outbound = singbox_section_custom_outbound(section, b, tag, refusal);
    if (!outbound) {
      logger_log(LOG_LEVEL_ERR, kSections, "Section %s: %s", name, refusal.c_str());
      return -1;
    }
    singbox_sections_apply_udp_over_tcp(outbound.get(), section, tag);
    if (singbox_sections_add_outbound_with_mark(doc, std::move(outbound), section, a.desync_mark) < 0) return -1;
    logger_log(LOG_LEVEL_INFO, kSections, "Section %s: added custom outbound_json (tag=%s)", name, tag);
  } else if (type == "xray" && !section_is_proxy_pool(section, b)) {
    ProxyConfig *proxy = b.parsed_proxies.empty() ? nullptr : b.parsed_proxies[0].get();
    if (!proxy) {
      logger_log(LOG_LEVEL_ERR, kSections, "Section %s: xray outbound requires xray-core", name);
      return -1;
    }
    const std::string label = proxy_describe_source(proxy, nullptr, name);
    if (!proxy_xray_bridge_ready(proxy) || proxy->xray_bridge_port <= 0) {
      logger_log(LOG_LEVEL_ERR, kSections, "%s: xray outbound requires xray-core", label.c_str());
      return -1;
    }
    if (singbox_sections_add_helper_outbound(doc, section, tag, proxy->xray_bridge_port, a.desync_mark) != 0)
      return -1;
    logger_log(LOG_LEVEL_INFO, kSections, "%s: xray socks5 outbound -> %s:%d", label.c_str(),
               SECTION_LOCAL_SOCKS_SERVER, proxy->xray_bridge_port);
  } else if (type_is_single_proxy(type)) {
    built = build_single_proxy(doc, section, b, a);
  } else if (section_is_proxy_pool(section, b)) {
    return build_pool(doc, section, b, a);
  } else if (type == "trusttunnel") {
    if (b.trusttunnel_helper_port <= 0) {
      logger_log(LOG_LEVEL_ERR, kSections, "Section %s: TrustTunnel port not assigned", name);
      return -1;
    }
    if (singbox_sections_add_helper_outbound(doc, section, tag, b.trusttunnel_helper_port, a.desync_mark) != 0)
      return -1;
    status_cache_add_trusttunnel_probe_target(section, tag);
    logger_log(LOG_LEVEL_INFO, kSections, "Section %s: TrustTunnel socks outbound (port=%d)", name,
               b.trusttunnel_helper_port);
  } else if (type == "openflux") {
    if (b.openflux_port <= 0) {
      logger_log(LOG_LEVEL_ERR, kSections, "Section %s: OpenFlux port not assigned", name);
      return -1;
    }
    if (singbox_sections_add_helper_outbound(doc, section, tag, b.openflux_port, a.desync_mark) != 0) return -1;
    logger_log(LOG_LEVEL_INFO, kSections, "Section %s: OpenFlux socks outbound (port=%d)", name,
               b.openflux_port);
  } else if (type == "fptn") {
    section_member_list members;
    if (singbox_sections_add_fptn_member(doc, section, b, tag, false, &members) != 0 || members.materialized < 1) {
      logger_log(LOG_LEVEL_ERR, kSections, "Section %s: FPTN helpers are unavailable", name);
      return -1;
    }
    section_member_list_store(section, b, &members);
    logger_log(LOG_LEVEL_INFO, kSections, "Section %s: FPTN pool configured with %d/%d client(s)", name,
               members.materialized, members.configured_total);
  } else {
    built = build_legacy(doc, section, b, a);
  }
  if (built != 0) return built;
  return routes_and_dns(doc, section, b, a, nullptr);
}

bool vpn_has_extras(const section_record *section) {
  return section->extra_vpn_interfaces_enabled && !section->extra_vpn_interfaces.empty();
}

// What the status shows of a VPN section's group: its members with the
// interface each one binds, the selector the fallback monitor keeps on a
// live member, and the interfaces that could not be added.
void record_vpn_group_status(const section_record *section, const char *tag, const section_member_list &members,
                             bool fallback, bool urltest) {
  const char *name = section->uci_name.c_str();
  status_cache_set_outbound_tags(name, members.tags.get(), members.default_member.c_str(), tag);
  status_cache_set_vpn_interfaces(name, members.extra.get());
  if (fallback)
    status_cache_set_urltest_fallback(name, tag, section_urltest_url(section), section->fallback_probe_timeout);
  status_cache_set_skipped(name, members.configured_total, members.materialized, urltest);
}

int build_vpn(singbox_config *doc, const section_record *section, section_build &b, const section_args &a) {
  const char *name = section->uci_name.c_str();
  const char *tag = section_get_outbound_tag(section, b);
  if (section->uci_name.empty() || !tag) return -1;
  if (section_failover_active(section, b)) {
    if (singbox_sections_add_failover_selector(doc, section, b, a.desync_mark, a.config) != 0) {
      logger_log(LOG_LEVEL_ERR, kSections, "Section %s: failed to create runtime failover selector", name);
      return -1;
    }
  } else if (vpn_has_extras(section) || (a.config && a.config->clash_api_enabled)) {
    section_member_list members;
    const bool extras = vpn_has_extras(section);
    if (!text_nonempty(section->interface) ||
        singbox_sections_vpn_members(doc, section, b, a.desync_mark, true, &members) != 0 || members.materialized < 1) {
      section_member_list_store(section, b, &members);
      logger_log(LOG_LEVEL_ERR, kSections, "Section %s: failed to create VPN selector", name);
      return -1;
    }
    const bool fallback = extras && section->urltest_fallback_mode == 1;
    int r;
    if (fallback) {
      r = singbox_sections_add_selector(doc, section, tag, members.tags.get(), members.default_member.c_str(), true);
      if (r == 0)
        logger_log(LOG_LEVEL_INFO, kSections, "Section %s: created VPN fallback selector with %d/%d member(s), default=%s",
                   name, members.materialized, members.configured_total, members.default_member.c_str());
    } else if (extras) {
      r = singbox_sections_add_urltest_group(doc, section, tag, members.tags.get(), section_urltest_url(section),
                                             section_urltest_interval(section), section_urltest_tolerance(section),
                                             true);
      if (r == 0)
        logger_log(LOG_LEVEL_INFO, kSections, "Section %s: created VPN urltest wrapper with %d/%d member(s)", name,
                   members.materialized, members.configured_total);
    } else {
      r = singbox_sections_add_selector(doc, section, tag, members.tags.get(), members.default_member.c_str(), true);
      if (r == 0)
        logger_log(LOG_LEVEL_INFO, kSections, "Section %s: created VPN selector with %d/%d member(s), default=%s", name,
                   members.materialized, members.configured_total, members.default_member.c_str());
    }
    if (r != 0) {
      logger_log(LOG_LEVEL_ERR, kSections, "Section %s: failed to create VPN selector", name);
      return -1;
    }
    section_member_list_store(section, b, &members);
    record_vpn_group_status(section, tag, members, fallback, extras && !fallback);
  } else {
    if (!text_nonempty(section->interface)) {
      logger_log(LOG_LEVEL_ERR, kSections, "Section %s: interface not specified", name);
      return -1;
    }
    if (singbox_sections_add_interface_outbound(doc, section, tag, section->interface->c_str(), a.desync_mark) != 0)
      return -1;
    logger_log(LOG_LEVEL_DEBUG, kSections, "Added VPN interface outbound: %s -> %s", tag, section->interface->c_str());
  }
  if (!section_get_outbound_tag(section, b)) {
    logger_log(LOG_LEVEL_ERR, kSections, "Section %s: missing runtime route tag for VPN outbound", name);
    return -1;
  }
  return routes_and_dns(doc, section, b, a, nullptr);
}

int build_urltest(singbox_config *doc, const section_record *section, section_build &b, const section_args &a) {
  const char *name = section->uci_name.c_str();
  const char *tag = section_get_outbound_tag(section, b);
  if (section->uci_name.empty() || !tag) return -1;
  int index = -1;
  if (section_failover_active(section, b)) {
    if (singbox_sections_add_failover_selector(doc, section, b, a.desync_mark, a.config) != 0) {
      logger_log(LOG_LEVEL_ERR, kSections, "Section %s: failed to create runtime failover selector", name);
      return -1;
    }
    const int r = routes_and_dns(doc, section, b, a, &index);
    if (r < 0) return r;
    if (r == 0 && index >= 0)
      logger_log(LOG_LEVEL_INFO, kSections, "Section %s: URLTest failover configured successfully", name);
    return 0;
  }
  section_member_list members;
  if (singbox_sections_urltest_members(doc, section, b, a.config, a.desync_mark, true, nullptr, &members) != 0) {
    logger_log(LOG_LEVEL_ERR, kSections, "Section %s: no proxy links or extra VPN interfaces for URLTest", name);
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kSections, "Section %s: creating URLTest with %d member(s)", name,
             members.configured_total);
  section_member_list_store(section, b, &members);
  if (members.materialized < 1) {
    logger_log(LOG_LEVEL_ERR, kSections, "Section %s: no valid URLTest members (0/%d)", name, members.configured_total);
    return -1;
  }
  if (add_section_group(doc, section, b, members, false, "proxies") != 0) return -1;
  // The members' names; the first also names the section in the status.
  status_cache_set_urltest_names(name, members.extra.get());
  const int r = routes_and_dns(doc, section, b, a, &index);
  if (r < 0) return r;
  if (r == 0 && index >= 0) logger_log(LOG_LEVEL_INFO, kSections, "Section %s: URLTest configured successfully", name);
  return 0;
}

}  // namespace

bool singbox_section_builds_single_proxy(const section_record *section, const section_build &b) {
  return section && b.enabled && section->connection_type == SECTION_TYPE_PROXY &&
         !section_failover_active(section, b) && text_nonempty(section->proxy_config_type) &&
         type_is_single_proxy(*section->proxy_config_type);
}

bool singbox_section_builds_custom_outbound(const section_record *section, const section_build &b) {
  return section && b.enabled && section->connection_type == SECTION_TYPE_PROXY &&
         !section_failover_active(section, b) && text_is(section->proxy_config_type, kCustomOutboundType);
}

json_ptr singbox_section_custom_outbound(const section_record *section, const section_build &b, const char *tag,
                                        std::string &refusal) {
  const config_text &outbound_json = section_own_outbound_json(section, b);
  if (!text_nonempty(outbound_json)) {
    refusal = "outbound_json not specified";
    return nullptr;
  }
  json_ptr outbound = singbox_outbound_json_extract(outbound_json->c_str(), tag, refusal);
  if (!outbound && refusal.empty()) refusal = "invalid outbound JSON";
  return outbound;
}

bool singbox_section_builds_urltest_group(const section_record *section, const section_build &b) {
  return section && b.enabled && section->connection_type == SECTION_TYPE_URLTEST &&
         !section_failover_active(section, b);
}

ProxyConfig *singbox_section_single_proxy(const section_record *section, section_build &b, ProxyConfigPtr &parsed, std::string &refusal) {
  if (!b.parsed_proxies.empty() && b.parsed_proxies[0]) return b.parsed_proxies[0].get();
  const char *name = section->uci_name.c_str();
  const config_text &link = section_own_link(section, b);
  if (!text_nonempty(link)) {
    const char *type = text_nonempty(section->proxy_config_type) ? section->proxy_config_type->c_str() : "";
    refusal = std::string("proxy source not specified (type=") + type + ")";
    return nullptr;
  }
  parsed = proxy_parse_url_labeled(link->c_str(), name);
  if (!parsed) {
    // The link is shown reduced to its scheme and server, cut as the log
    // line always cut it.
    const std::string shown = kx_redact_url(link->c_str()).substr(0, kRefusalLinkMax);
    refusal = "failed to parse proxy URL: " + shown + "... (" + proxy_parser_last_error() + ")";
    return nullptr;
  }
  parsed->role = PROXY_ROLE_PLAIN;
  return parsed.get();
}

int singbox_sections_blocked_target_count(const section_record *section) {
  if (!section) return 0;
  // Count files are read as found: a sum of large ones stops at the largest int.
  int64_t total = 0;
  for (const std::string &list : section->user_lists)
    total += lists_read_count_file(build_list_tag("remote-mixed", section->uci_name.c_str(), list.c_str()).c_str());
  for (const std::string &list : section->community_lists) total += community_domain_entries(list);
  total += static_cast<int64_t>(section->user_domains.size() + section->user_subnets.size());
  total += target_lines(section->user_domains_text) + target_lines(section->user_subnets_text);
  return static_cast<int>(std::min<int64_t>(total, INT_MAX));
}

void singbox_sections_reset_runtime_tag(const section_record *section, section_build &b) {
  if (section) b.outbound_tag.reset();
}

int singbox_sections_assign_runtime_tag(const section_record *section, section_build &b, json_object *outbounds) {
  if (!section) return -1;
  if (section_get_outbound_tag(section, b)) return 0;
  if (section->uci_name.empty()) return -1;
  const std::string tag = section->uci_name + "__section";
  if (sing_box_cm_find_by_tag(outbounds, tag.c_str()) || sing_box_cm_find_by_tag(outbounds, (tag + "__auto").c_str())) {
    logger_log(LOG_LEVEL_ERR, kSections,
               "Section %s: runtime wrapper tag %s is already occupied; automatic suffix shifting is disabled",
               section->uci_name.c_str(), tag.c_str());
    return -1;
  }
  b.outbound_tag = tag;
  return 0;
}

int config_add_section_to_singbox(singbox_config *doc, const section_record *section, section_build &b, const char *download_tag,
                                  bool bootstrap_mode, const char *desync_mark, const section_record *catch_all,
                                  bool catch_all_no_fakeip, const config_record *config, apply_build &build) {
  if (!doc || !section || !b.enabled) return 0;
  b.runtime_inbound_tags.reset();
  b.member_tags.reset();
  singbox_sections_reset_runtime_tag(section, b);
  json_object *outbounds = sing_box_cm_get_or_create_array(doc, "outbounds");
  if (!outbounds || singbox_sections_assign_runtime_tag(section, b, outbounds) != 0) return -1;
  const char *name = section->uci_name.c_str();
  if (section->connection_type == SECTION_TYPE_BLOCK && section->parental_control && parental_targets_empty(section)) {
    logger_log(LOG_LEVEL_INFO, kSections, "Section %s: PC block-all mode, no sing-box config needed", name);
    return 0;
  }
  const section_args a{desync_mark, bootstrap_mode, download_tag, catch_all, catch_all_no_fakeip, config, build};
  int r;
  switch (section->connection_type) {
    case SECTION_TYPE_BLOCK: r = build_block(doc, section, b, a); break;
    case SECTION_TYPE_PROXY: r = build_proxy(doc, section, b, a); break;
    case SECTION_TYPE_VPN: r = build_vpn(doc, section, b, a); break;
    case SECTION_TYPE_URLTEST: r = build_urltest(doc, section, b, a); break;
    default:
      logger_log(LOG_LEVEL_ERR, kSections, "Unknown section type: %d", static_cast<int>(section->connection_type));
      return -1;
  }
  if (r < 0) return r;
  singbox_sections_add_mixed_inbounds(doc, section, b, bootstrap_mode, config);
  logger_log(LOG_LEVEL_INFO, kSections, "Added section to sing-box: %s (type=%d)", name,
             static_cast<int>(section->connection_type));
  return 0;
}

int singbox_sections_add_legacy_outbound(singbox_config *doc, const config_record *config, const section_record *section, section_build &b,
                                         const char *desync_mark) {
  const char *tag = section_get_outbound_tag(section, b);
  if (!tag || !text_nonempty(section->protocol)) return -1;
  const std::string protocol = *section->protocol;
  const char *server = text_nonempty(section->server) ? section->server->c_str() : "";
  const int port = section->server_port;
  auto text = [](const config_text &t) { return t.has_value() ? t->c_str() : ""; };
  if (protocol == "vless") sing_box_cm_add_vless_outbound(doc, tag, server, port, text(section->uuid), text(section->flow));
  else if (protocol == "trojan") sing_box_cm_add_trojan_outbound(doc, tag, server, port, text(section->password));
  else if (protocol == "shadowsocks") sing_box_cm_add_shadowsocks_outbound(doc, tag, server, port, text(section->password));
  else if (protocol == "anytls") sing_box_cm_add_anytls_outbound(doc, tag, server, port, text(section->password));
  else if (protocol == "socks") sing_box_cm_add_socks_outbound(doc, tag, server, port);
  else return SINGBOX_LEGACY_UNKNOWN_PROTOCOL;
  json_object *outbound = sing_box_cm_get_outbound(doc, tag);
  if (!outbound) return -1;
  if (protocol == "shadowsocks" || protocol == "socks") singbox_sections_apply_udp_over_tcp(outbound, section, tag);
  if (text_is(section->transport, "ws") && text_nonempty(section->ws_path)) {
    json_ptr headers;
    if (text_nonempty(section->ws_host)) {
      headers = json_ptr(json_object_new_object());
      json_object_object_add(headers.get(), "Host", json_object_new_string(section->ws_host->c_str()));
    }
    sing_box_cm_set_ws_transport(doc, tag, section->ws_path->c_str(), std::move(headers));
    logger_log(LOG_LEVEL_DEBUG, kSections, "Set WebSocket transport for %s: path=%s, host=%s", tag,
               section->ws_path->c_str(), text(section->ws_host));
  } else if (text_is(section->transport, "grpc") && text_nonempty(section->grpc_service_name)) {
    sing_box_cm_set_grpc_transport(doc, tag, section->grpc_service_name->c_str());
    logger_log(LOG_LEVEL_DEBUG, kSections, "Set gRPC transport for %s: service=%s", tag,
               section->grpc_service_name->c_str());
  }
  if (section->tls_enabled && protocol != "shadowsocks" && protocol != "socks") {
    const char *sni = text_nonempty(section->tls_sni) ? section->tls_sni->c_str() : server;
    if (section->reality_enabled) {
      sing_box_cm_set_tls_full(doc, tag, sni, section->tls_insecure, text(section->reality_public_key),
                               text(section->reality_short_id));
      logger_log(LOG_LEVEL_DEBUG, kSections, "Set Reality TLS for %s: sni=%s", tag, sni);
    } else {
      sing_box_cm_set_tls(doc, tag, sni, section->tls_insecure);
      logger_log(LOG_LEVEL_DEBUG, kSections, "Set TLS for %s: sni=%s, insecure=%d", tag, sni,
                 section->tls_insecure ? 1 : 0);
    }
    singbox_sections_apply_tls_fragment(outbound, config, nullptr, tag);
  }
  // The manual outbound dials its server directly: it leaves with the proxy
  // mark (or the section's desync mark).
  json_object_object_del(outbound, "routing_mark");
  json_object_object_add(outbound, "routing_mark", json_object_new_int64(SING_BOX_PROXY_ROUTING_MARK));
  singbox_sections_apply_desync_mark(outbound, section, desync_mark);
  return 0;
}
