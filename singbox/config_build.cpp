// The whole sing-box configuration build: interception inbounds, the DNS
// block, the fixed outbounds, global exclusions, every routing section, the
// per-section inbound wiring and the experimental block.
#include "singbox/config_build.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>

#include <string>
#include <vector>

#include "config/catch_all.h"
#include "config/section_utils.h"
#include "config/status_cache.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/singbox_binary.h"
#include "core/uci_access.h"
#include "engine/binary_identity.h"
#include "lists/global_excludes.h"
#include "lists/list_names.h"
#include "lists/list_registries.h"
#include "lists/list_validation.h"
#include "lists/ruleset_files.h"
#include "singbox/bootstrap_outbounds.h"
#include "singbox/build_facts.h"
#include "singbox/chain_detours.h"
#include "singbox/endpoint_bypass.h"
#include "singbox/mixed_inbounds.h"
#include "singbox/route_block.h"
#include "singbox/section_build.h"
#include "singbox/section_list_loaders.h"
#include "singbox/section_route_rules.h"
#include "singbox/section_routes.h"
#include "singbox/tproxy_inbounds.h"
#include "xray/xray_bridge_runtime.h"
#include "singbox/singbox_dns.h"
#include "singbox/singbox_dns_rules.h"

namespace {

constexpr const char *kGen = "singbox_gen";
constexpr const char *kDns = "singbox_dns";
constexpr const char *kRouting = "singbox_routing";
constexpr int kDownloadProxyPort = 19999;

size_t array_length(json_object *array) {
  return array && json_object_is_type(array, json_type_array) ? json_object_array_length(array) : 0;
}

bool enabled_non_block(const section_record *s, const section_build &b) {
  return s && b.enabled && s->connection_type != SECTION_TYPE_BLOCK;
}

const section_record *choose_download_section(const config_record *config, const apply_build &build) {
  if (!config->download_lists_via_proxy) return nullptr;
  if (text_set(config->download_lists_via_proxy_section)) {
    for (auto [s, b] : sections_with_builds(*config, build))
      if (enabled_non_block(s, b) && s->uci_name == *config->download_lists_via_proxy_section) return s;
    logger_log(LOG_LEVEL_WARN, kGen,
               "download_lists_via_proxy_section='%s' missing/disabled/block, falling back to first enabled section",
               config->download_lists_via_proxy_section->c_str());
  }
  for (auto [s, b] : sections_with_builds(*config, build))
    if (enabled_non_block(s, b)) return s;
  return nullptr;
}

// A fully routed client belongs to one section only; every other section
// excludes it, so no earlier rule of another section takes its traffic.
void settle_fully_routed_addresses(const config_record *config, apply_build &build) {
  auto &sections = config->sections;
  for (size_t a = 0; a < sections.size(); ++a) {
    const section_record *A = sections[a].get();
    const config_list &aips = build.sections[a].fully_routed_ips;
    if (!enabled_non_block(A, build.sections[a]) || aips.empty()) continue;
    for (size_t b = a + 1; b < sections.size(); ++b) {
      const section_record *B = sections[b].get();
      config_list &bips = build.sections[b].fully_routed_ips;
      if (!enabled_non_block(B, build.sections[b]) || bips.empty()) continue;
      for (const auto &ip : aips) {
        for (size_t j = bips.size(); j-- > 0;) {
          if (strcasecmp(bips[j].c_str(), ip.c_str()) != 0) continue;
          logger_log(LOG_LEVEL_ERR, kDns, "Duplicate fully_routed IP %s in sections %s and %s, removing from %s",
                     ip.c_str(), A->uci_name.c_str(), B->uci_name.c_str(), B->uci_name.c_str());
          bips.erase(bips.begin() + static_cast<std::ptrdiff_t>(j));
        }
      }
    }
  }
  for (auto [a, a_build] : sections_with_builds(*config, build)) {
    if (!a || !a_build.enabled || a_build.fully_routed_ips.empty()) continue;
    for (auto [b, b_build] : sections_with_builds(*config, build)) {
      if (!b || b == a || !b_build.enabled) continue;
      if (section_is_catch_all(b) && !singbox_sections_has_exclusions(b, b_build)) continue;
      for (const auto &ip : a_build.fully_routed_ips) {
        // A rebuild of the same build (the per-proxy fallback) adds nothing twice.
        if (config_list_has(b_build.excluded_source_ips, ip)) continue;
        b_build.excluded_source_ips.push_back(ip);
        logger_log(LOG_LEVEL_DEBUG, kDns, "Propagated fully_routed IP %s from %s -> excluded in %s", ip.c_str(),
                   a->uci_name.c_str(), b->uci_name.c_str());
      }
    }
  }
}

struct global_excludes {
  int domains = 0;
  int ips = 0;
};

// The downloaded and local excluded lists grow the build's global excluded
// domains and addresses: each list read to its end and held until it was,
// or left out whole with an ERR naming it.
void add_excluded_list_entries(const config_record *config, config_results &global, const std::string &dir) {
  for (const auto &listed : config->excluded_lists) {
    const char *entry = listed.c_str();
    if (!*entry) continue;
    std::string path = entry;
    if (path.find("://") != std::string::npos) {
      const std::string id = list_name_from_url(entry);
      if (id.empty()) continue;
      path = dir + "/global-excluded-" + id + ".json";
    }
    global_exclude_list list;
    const int added = load_ruleset_into_arrays(env_path(path).c_str(), [&list](std::string_view e) { list.add_domain(e); },
                                               [&list](std::string_view e) { list.add_range(e); });
    const char *why = nullptr;
    if (added < 0)
      why = "no rule set of it can be read whole";
    else if (!list.add_to(global.excluded_domains, global.excluded_ips))
      why = "the memory for its entries was refused";
    if (why) logger_log(LOG_LEVEL_ERR, kRouting, "Global excluded list %s left out: %s", path.c_str(), why);
  }
}

global_excludes add_global_exclusions(singbox_config *doc, const config_record *config, apply_build &build,
                                      const std::string &dir) {
  global_excludes g;
  config_results &global = build.global;
  add_excluded_list_entries(config, global, dir);
  g.domains = static_cast<int>(global.excluded_domains.size());
  g.ips = static_cast<int>(global.excluded_ips.size());
  if (g.domains == 0 && g.ips == 0) return g;
  json_ptr tags(json_object_new_array());
  struct {
    config_list &entries;
    int &count;
    bool ip;
    const char *tag;
    const char *failed;
  } sets[] = {
      {global.excluded_domains, g.domains, false, "global-exclude-domains",
       "Failed to materialize global exclude domain ruleset"},
      {global.excluded_ips, g.ips, true, "global-exclude-ips", "Failed to materialize global exclude IP ruleset"},
  };
  for (const auto &set : sets) {
    if (set.count == 0) continue;
    const std::string path = dir + "/" + set.tag + ".json";
    local_ruleset_file file(env_path(path), set.ip);
    for (const std::string &e : set.entries) file.add(e);
    if (file.publish() != 0) {
      logger_log(LOG_LEVEL_ERR, kRouting, "%s", set.failed);
      set.entries.clear();
      set.count = 0;
      continue;
    }
    sing_box_cm_add_local_ruleset(doc, set.tag, "source", path.c_str());
    json_object_array_add(tags.get(), json_object_new_string(set.tag));
  }
  if (json_object_array_length(tags.get()) > 0) {
    json_ptr rule(json_object_new_object());
    json_object_object_add(rule.get(), "rule_set", tags.release());
    sing_box_cm_add_route_rule(doc, std::move(rule), SING_BOX_DIRECT_OUT_TAG);
    logger_log(LOG_LEVEL_INFO, kRouting, "Global excludes: %d domains, %d IPs -> direct-out (shared local rulesets)",
               g.domains, g.ips);
  }
  if (text_is(config->global_exclude_mode, "nftset") && g.domains > 0) {
    json_ptr rule(json_object_new_object());
    json_object *sets = json_object_new_array();
    json_object_array_add(sets, json_object_new_string("global-exclude-domains"));
    json_object_object_add(rule.get(), "rule_set", sets);
    sing_box_cm_add_dns_route_rule(doc, std::move(rule), singbox_dns_main_server_tag(config));
    logger_log(LOG_LEVEL_INFO, kRouting, "Global excludes nftset: %d domains -> dns-main (shared local ruleset)",
               g.domains);
  }
  return g;
}

void add_inbound_rule(singbox_config *doc, json_object *inbounds, json_ptr rule, const char *outbound) {
  json_object_object_add(rule.get(), "inbound", json_object_get(inbounds));
  sing_box_cm_add_route_rule(doc, std::move(rule), outbound);
}

// Traffic of a section's own TPROXY port is the section's, minus its
// exclusions.
void wire_section_inbounds(singbox_config *doc, const config_record *config, const section_record *s, const section_build &b,
                           const global_excludes &g) {
  json_ptr inbounds(json_object_new_array());
  const std::string tag = "tproxy-" + s->uci_name;
  const std::string tag6 = tag + "-v6";
  const bool v6 = section_ipv6_enabled(config, s);
  json_object_array_add(inbounds.get(), json_object_new_string(tag.c_str()));
  if (v6) json_object_array_add(inbounds.get(), json_object_new_string(tag6.c_str()));
  if (g.domains > 0 || g.ips > 0) {
    json_ptr rule(json_object_new_object());
    json_object *sets = json_object_new_array();
    if (g.domains > 0) json_object_array_add(sets, json_object_new_string("global-exclude-domains"));
    if (g.ips > 0) json_object_array_add(sets, json_object_new_string("global-exclude-ips"));
    json_object_object_add(rule.get(), "rule_set", sets);
    add_inbound_rule(doc, inbounds.get(), std::move(rule), SING_BOX_DIRECT_OUT_TAG);
  }
  singbox_routing_add_inbound_cidr_rule(doc, tag.c_str(), v6 ? tag6.c_str() : nullptr, b.excluded_source_ips,
                                        "source_ip_cidr");
  if (s->enable_exclusions) {
    json_object *suffix = json_object_new_array(), *regex = json_object_new_array(),
                *keyword = json_object_new_array(), *full = json_object_new_array();
    for (const auto &entry : s->excluded_domains)
      lists_singbox_sort_domain_entry(entry.c_str(), suffix, regex, keyword, full);
    json_ptr rule(json_object_new_object());
    lists_singbox_fill_domain_rule(rule.get(), suffix, regex, keyword, full);
    if (json_object_object_length(rule.get()) > 0)
      add_inbound_rule(doc, inbounds.get(), std::move(rule), SING_BOX_DIRECT_OUT_TAG);
    singbox_routing_add_inbound_cidr_rule(doc, tag.c_str(), v6 ? tag6.c_str() : nullptr, s->excluded_ips,
                                          "ip_cidr");
    json_ptr sets(json_object_new_array());
    if (lists_singbox_add_excluded_list_rule_sets(doc, sets.get(), s, b) > 0) {
      json_ptr set_rule(json_object_new_object());
      json_object_object_add(set_rule.get(), "rule_set", sets.release());
      add_inbound_rule(doc, inbounds.get(), std::move(set_rule), SING_BOX_DIRECT_OUT_TAG);
    }
  }
  if (s->community_lists_invert && !s->community_lists.empty()) {
    json_ptr sets(json_object_new_array());
    for (const std::string &list : s->community_lists) {
      std::vector<std::string> candidates = {"community-" + s->uci_name + "-" + list};
      if (b.disable_fakeip) candidates.push_back(s->uci_name + "-" + list + "-wildcard");
      candidates.push_back("community-ip-" + s->uci_name + "-" + list);
      for (const std::string &c : candidates)
        if (singbox_sections_has_rule_set(doc, c.c_str()))
          json_object_array_add(sets.get(), json_object_new_string(c.c_str()));
    }
    if (json_object_array_length(sets.get()) > 0) {
      json_ptr rule(json_object_new_object());
      json_object_object_add(rule.get(), "rule_set", sets.release());
      add_inbound_rule(doc, inbounds.get(), std::move(rule), SING_BOX_DIRECT_OUT_TAG);
    }
  }
  const char *outbound = section_get_outbound_tag(s, b);
  if (!outbound) {
    logger_log(LOG_LEVEL_ERR, kGen, "Section %s: built runtime has no route tag for inbound route wiring",
               s->uci_name.c_str());
    return;
  }
  json_ptr rule(json_object_new_object());
  section_add_tls_spoof_options(rule.get(), config, s, b);
  add_inbound_rule(doc, inbounds.get(), std::move(rule), outbound);
  logger_log(LOG_LEVEL_DEBUG, kGen, "Added per-section inbound route: %s -> %s", tag.c_str(), outbound);
}

bool xray_bridge_ready(const ProxyConfig *proxy) { return proxy_xray_bridge_ready(proxy) != 0; }

// Every section of the configuration gets its applied settings in a fresh
// document; the lists figures the build's list loads publish start from
// zero with it.
void status_begin(const config_record *config, const apply_build &build) {
  status_cache_reset();
  lists_loader_reset_section_stats();
  const uci_settings_crcs crcs;
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    if (!s) continue;
    status_cache_set_runtime_flags(s, sb);
    status_cache_record_applied_section(s, sb, config, crcs.of(s->uci_name.c_str()));
  }
}

void status_section_built(const section_record *s, const section_build &b, bool is_catch_all) {
  const char *name = s->uci_name.c_str();
  status_cache_set_applied_enabled(name, true);
  // Builders of groups record their members themselves; a section routed
  // through one outbound is its own member. A block section has none: its
  // runtime tag names no outbound.
  json_object *entry = status_cache_section(name);
  const char *tag = s->connection_type == SECTION_TYPE_BLOCK ? nullptr : section_get_outbound_tag(s, b);
  if (entry && tag && !json_object_object_get_ex(entry, "outbound_tags", nullptr)) {
    json_ptr tags(json_object_new_array());
    if (array_length(b.member_tags.get()) > 0) {
      for (size_t i = 0; i < array_length(b.member_tags.get()); ++i)
        json_object_array_add(tags.get(), json_object_get(json_object_array_get_idx(b.member_tags.get(), i)));
    } else {
      json_object_array_add(tags.get(), json_object_new_string(tag));
    }
    status_cache_set_outbound_tags(name, tags.get(), json_object_get_string(json_object_array_get_idx(tags.get(), 0)),
                                   array_length(b.member_tags.get()) > 0 ? tag : nullptr);
  }
  status_cache_set_list_counts(name, lists_loader_missing_lists(name), lists_loader_section_list_count(name));
  if (is_catch_all) status_cache_record_catch_all(name, s, b, singbox_sections_has_exclusions(s, b) != 0);
  status_cache_seal_section_outbounds(name);
}

void status_finish(const config_record *config, const apply_build &build) {
  for (auto [s, sb] : sections_with_builds(*config, build))
    if (s && sb.enabled) status_cache_set_chain_state(s->uci_name.c_str(), sb.chain_state,
                                                      text_set(sb.chain_cause) ? sb.chain_cause->c_str() : nullptr);
  status_cache_record_globals(config, build, xray_bridge_ready);
  status_cache_save();
}

// A block catch-all rejects whatever intercepted traffic no rule took
// (sing-box 1.14 has no block outbound to point route.final at).
// The program a section's kind runs on, when it needs one beside sing-box.
std::string catch_all_helper_path(const config_record *config, const section_record *s) {
  auto path_or = [](const config_text &path, const char *fallback) {
    return text_set(path) ? *path : std::string(fallback);
  };
  if (text_is(s->proxy_config_type, "naive")) return path_or(config->naive_path, "/usr/bin/naive");
  if (text_is(s->proxy_config_type, "trusttunnel"))
    return path_or(config->trusttunnel_path, "/usr/bin/trusttunnel_client");
  if (text_is(s->proxy_config_type, "openflux"))
    return path_or(config->openflux_path, "/usr/bin/universal-bypass-tool");
  if (text_is(s->proxy_config_type, "xray")) return path_or(config->xray_path, "/usr/bin/xray");
  if (text_is(s->proxy_config_type, "fptn")) return "/usr/bin/fptn-client-cli";
  return {};
}

// A catch-all that is the route's final must exist and be able to run: all
// traffic without a rule goes there, so a broken one would cut the router
// off rather than degrade one section.
bool catch_all_runtime_ready(singbox_config *doc, const config_record *config, apply_build &build, const section_record *catch_all,
                             section_build *b) {
  if (!catch_all || catch_all->connection_type == SECTION_TYPE_BLOCK) return true;
  json_object *final_tag = nullptr;
  json_object_object_get_ex(json_object_object_get(doc, "route"), "final", &final_tag);
  json_object *outbounds = json_object_object_get(doc, "outbounds");
  const char *tag = section_get_outbound_tag(catch_all, *b);
  if (!json_object_is_type(final_tag, json_type_string) || !*json_object_get_string(final_tag) ||
      !json_object_is_type(outbounds, json_type_array) || !tag || strcmp(json_object_get_string(final_tag), tag) != 0)
    return true;
  std::string failure;
  if (!sing_box_cm_get_outbound(doc, tag)) {
    failure = "catch-all section outbound tag is missing in outbounds[]; apply aborted and rollback to baseline";
  } else {
    const std::string helper = catch_all_helper_path(config, catch_all);
    if (!helper.empty() && access(env_path(helper.c_str()).c_str(), X_OK) != 0)
      failure = "catch-all helper binary " + helper + " is not installed; apply aborted and rollback to baseline";
  }
  if (failure.empty()) return true;
  status_cache_record_section_failure(config, build, catch_all, *b, nullptr, failure.c_str(), xray_bridge_ready);
  logger_log(LOG_LEVEL_ERR, kGen, "Section %s: %s", catch_all->uci_name.c_str(), failure.c_str());
  return false;
}

void add_block_catch_all_rule(singbox_config *doc, const config_record *config, const apply_build &build) {
  sing_box_cm_add_reject_route_rule(doc, singbox_intercept_rule(config, build));
}

// One sing-box build: the document, the records it reads and writes, and the
// catch-all every stage routes around.
struct singbox_build_run {
  singbox_config *doc;
  const config_record *config;
  apply_build &build;
  const section_record *catch_all;
  section_build *catch_all_build;
  bool catch_all_no_fakeip;
  bool catch_all_exclusions;
  bool fakeip;
};

singbox_build_run start_build_run(singbox_config *doc, const config_record *config, apply_build &build) {
  const section_record *catch_all = config_find_catch_all_section(config, build);
  section_build *catch_all_build = apply_build_section(build, *config, catch_all);
  return {doc,
          config,
          build,
          catch_all,
          catch_all_build,
          catch_all && catch_all_build->disable_fakeip,
          catch_all && singbox_sections_has_exclusions(catch_all, *catch_all_build),
          config_fakeip_in_use(config, build) != 0};
}

// The DNS servers, the interception and DNS inbounds, and the direct
// outbounds every configuration has.
bool add_dns_servers_and_inbounds(const singbox_build_run &run) {
  singbox_config *doc = run.doc;
  const config_record *config = run.config;
  if (!singbox_dns_add_servers(doc, config, run.build, run.catch_all, run.catch_all_no_fakeip)) {
    logger_log(LOG_LEVEL_ERR, kGen, "Failed to build sing-box DNS configuration");
    return false;
  }
  singbox_add_tproxy_inbounds(doc, config, run.build);
  sing_box_cm_add_direct_inbound(doc, "dns-in", "127.0.0.42", 53);
  if (singbox_dns_add_health_inbounds(doc, config) != 0) return false;
  if (run.build.global.ipv6_effective) sing_box_cm_add_direct_inbound(doc, "dns-in6", "::", 1053);

  sing_box_cm_add_direct_outbound(doc, config->direct_mark);
  if (config->exclude_bittorrent) {
    json_ptr bt(json_object_new_object());
    json_object_object_add(bt.get(), "type", json_object_new_string("direct"));
    json_object_object_add(bt.get(), "tag", json_object_new_string("direct-bt"));
    json_object_object_add(bt.get(), "routing_mark", json_object_new_int64(config->bt_mark));
    sing_box_cm_add_raw_outbound(doc, std::move(bt));
    logger_log(LOG_LEVEL_DEBUG, kGen, "Added direct-bt outbound with routing_mark 0x%x", config->bt_mark);
  }
  return true;
}

// The route block with its final, the bootstrap resolver and the bypass of
// the proxies' own endpoints.
bool add_route_block(const singbox_build_run &run, const singbox_bootstrap_snapshot &bootstrap) {
  // The route block names the catch-all's tag before the section is built:
  // the tag is fixed by the section's name.
  if (run.catch_all && !section_get_outbound_tag(run.catch_all, *run.catch_all_build))
    run.catch_all_build->outbound_tag = run.catch_all->uci_name + "__section";
  singbox_routing_configure_route(run.doc, run.config, run.build, run.catch_all, run.catch_all_build,
                                  run.catch_all_exclusions, run.fakeip);
  const std::string bootstrap_resolver = singbox_bootstrap_dns_resolver(run.config, bootstrap);
  if (!bootstrap_resolver.empty() &&
      singbox_sections_add_bootstrap_dns_endpoint(run.doc, bootstrap_resolver.c_str()) != 0) {
    logger_log(LOG_LEVEL_ERR, kGen, "Failed to expose bootstrap DNS endpoint");
    return false;
  }
  singbox_routing_add_endpoint_bypass(run.doc, run.config, run.build);
  return true;
}

void add_bittorrent_rule(const singbox_build_run &run) {
  if (!run.config->exclude_bittorrent) return;
  json_ptr rule(json_object_new_object());
  json_object_object_add(rule.get(), "inbound", singbox_intercept_inbound_list(run.config, run.build).release());
  json_object_object_add(rule.get(), "protocol", json_object_new_string("bittorrent"));
  sing_box_cm_add_route_rule(run.doc, std::move(rule), "direct-bt");
  logger_log(LOG_LEVEL_DEBUG, kGen, "Added BitTorrent exclude rule -> direct-bt (routing_mark 0x%x for nft bypass)",
             run.config->bt_mark);
}

// The DNS rules that precede every section's: local names, health and
// Recovery, the fallback probes.
bool add_leading_dns_rules(const singbox_build_run &run) {
  if (!singbox_dns_add_local_rules(run.doc, run.config, run.build, run.fakeip)) return false;
  if (singbox_dns_add_health_rules(run.doc, run.config) != 0) {
    logger_log(LOG_LEVEL_ERR, kGen, "Failed to build DNS health and Recovery rules");
    return false;
  }
  if (singbox_dns_add_fallback_probes(run.doc) != 0) {
    logger_log(LOG_LEVEL_ERR, kGen, "Failed to build runtime DNS fallback diagnostic probes");
    return false;
  }
  return true;
}

// A section whose build failed is left out of this apply; a failed catch-all
// fails the whole build (false).
bool skip_failed_section(const singbox_build_run &run, const section_record *s, section_build &sb) {
  if (s == run.catch_all) {
    logger_log(LOG_LEVEL_ERR, kGen, "Section %s: %s", s->uci_name.c_str(), SINGBOX_CATCH_ALL_BUILD_FAILED);
    status_cache_record_section_failure(run.config, run.build, s, sb, nullptr, "terminal catch-all build failed",
                                        xray_bridge_ready);
    return false;
  }
  logger_log(LOG_LEVEL_WARN, kGen, "Section %s: %s", s->uci_name.c_str(),
             "section build failed, skipped for this apply");
  sb.outbound_tag.reset();
  status_cache_clear_section_outbounds(s->uci_name.c_str());
  status_cache_set_degraded(s->uci_name.c_str(), "section build failed, skipped for this apply");
  return true;
}

// Builds every enabled section up to the first catch-all; marks in `built`
// the ones that made it. False when the catch-all failed.
bool build_sections(const singbox_build_run &run, const section_record *download, std::vector<bool> &built) {
  const config_record *config = run.config;
  std::string download_tag;
  if (download) {
    download_tag = download->uci_name + "__section";
    logger_log(LOG_LEVEL_INFO, kGen, "Download lists via proxy: %s", download_tag.c_str());
  }
  for (auto [s, sb] : sections_with_builds(*config, run.build))
    if (s && sb.enabled && s->enable_exclusions && !s->excluded_lists.empty())
      lists_singbox_materialize_excluded_lists(s, sb);
  const char *desync_mark = text_set(config->desync_mark) ? config->desync_mark->c_str() : nullptr;
  bool catch_all_built = false;
  for (size_t i = 0; i < config->sections.size(); ++i) {
    const section_record *s = config->sections[i].get();
    section_build &sb = run.build.sections[i];
    if (!s || !sb.enabled) continue;
    if (catch_all_built) {
      logger_log(LOG_LEVEL_WARN, kGen,
                 "Section %s: skipped - another catch-all precedes it (only the first catch-all is applied)",
                 s->uci_name.c_str());
      continue;
    }
    const bool is_catch_all = s == run.catch_all;
    if (config_add_section_to_singbox(run.doc, s, sb, download ? download_tag.c_str() : nullptr, false, desync_mark,
                                      run.catch_all, run.catch_all_no_fakeip, config, run.build) < 0) {
      if (!skip_failed_section(run, s, sb)) return false;
      continue;
    }
    built[i] = true;
    status_section_built(s, sb, is_catch_all);
    if (is_catch_all) {
      catch_all_built = true;
      logger_log(LOG_LEVEL_INFO, kGen, "Section %s: terminal catch-all found", s->uci_name.c_str());
    }
  }
  return true;
}

bool add_merged_bootstrap_runtime(const singbox_build_run &run, const std::vector<bool> &built) {
  if (singbox_gen_add_merged_bootstrap_runtime(run.doc, run.config, run.build, built) == 0) return true;
  logger_log(LOG_LEVEL_ERR, kGen, "Failed to materialize merged bootstrap runtime");
  return false;
}

// What follows the built sections: the bootstrap runtime, the closing DNS and
// block rules, the per-section inbounds and the chain detours.
bool finish_sections(const singbox_build_run &run, const std::vector<bool> &built, const global_excludes &g) {
  const config_record *config = run.config;
  if (!add_merged_bootstrap_runtime(run, built)) return false;
  singbox_dns_add_terminal_rules(run.doc, config, run.build, run.fakeip);
  if (run.catch_all && run.catch_all->connection_type == SECTION_TYPE_BLOCK && !run.catch_all_exclusions)
    add_block_catch_all_rule(run.doc, config, run.build);
  for (size_t i = 0; i < config->sections.size(); ++i) {
    const section_record *s = config->sections[i].get();
    const section_build &sb = run.build.sections[i];
    if (built[i] && sb.tproxy_port > 0) wire_section_inbounds(run.doc, config, s, sb, g);
  }
  return singbox_gen_apply_chain_detours(run.doc, config, run.build, built) == 0;
}

// Every stage of the document in order; false when one fails the build.
bool build_document(const singbox_build_run &run, const section_record *download, const std::string &dir) {
  const config_record *config = run.config;
  if (!add_dns_servers_and_inbounds(run)) return false;
  const singbox_bootstrap_snapshot bootstrap = singbox_bootstrap_current();
  if (!add_route_block(run, bootstrap)) return false;
  const global_excludes g = add_global_exclusions(run.doc, config, run.build, dir);
  add_bittorrent_rule(run);
  if (!add_leading_dns_rules(run)) return false;
  if (!config->sections.empty()) {
    std::vector<bool> built(config->sections.size(), false);
    if (!build_sections(run, download, built) || !finish_sections(run, built, g)) return false;
  } else if (bootstrap.active && !add_merged_bootstrap_runtime(run, {})) {
    return false;
  }
  logger_log(LOG_LEVEL_DEBUG, kGen, "Default route set to direct-out via final");
  return catch_all_runtime_ready(run.doc, config, run.build, run.catch_all, run.catch_all_build);
}

}  // namespace

json_ptr config_build_singbox(const config_record *config, apply_build &build, const char *rulesets_dir) {
  if (!config) {
    logger_log(LOG_LEVEL_ERR, kGen, "Invalid arguments");
    return nullptr;
  }
  // Every proxy of the build is judged against one sing-box binary, found
  // and identified once.
  const singbox_binary_scope binary_scope;
  const binary_identity_scope identity_scope;
  const std::string dir = rulesets_dir && *rulesets_dir ? rulesets_dir : "/tmp/kestrelix/rulesets";
  // Sections the apply disabled no longer ask for IPv6.
  build.global.ipv6_effective = config_ipv6_effective(config, build);
  const section_record *download = choose_download_section(config, build);
  singbox_mixed_set_download_section(download ? download->uci_name.c_str() : nullptr, kDownloadProxyPort);

  json_ptr doc = sing_box_config_init();
  if (!doc) return nullptr;
  sing_box_cm_configure_log(doc.get(), text_set(config->log_level) ? config->log_level->c_str() : "warn",
                            !config->singbox_logging);
  settle_fully_routed_addresses(config, build);
  status_begin(config, build);
  if (!build_document(start_build_run(doc.get(), config, build), download, dir)) return nullptr;
  status_finish(config, build);
  singbox_configure_cache_file(doc.get(), config);
  singbox_configure_clash_api(doc.get(), config, build);
  logger_log(LOG_LEVEL_INFO, kGen, "Built sing-box configuration");
  return doc;
}
