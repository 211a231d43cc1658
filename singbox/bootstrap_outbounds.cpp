// The carrier's standalone configuration, bootstrap-style section outbounds
// and the merged bootstrap runtime of the main configuration.
#include "singbox/bootstrap_outbounds.h"

#include <cstring>

#include "config/section_utils.h"
#include "config/status_cache.h"
#include "core/dns_servers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "singbox/chain_detours.h"
#include "singbox/member_outbounds.h"
#include "singbox/section_build.h"
#include "singbox/section_groups.h"
#include "singbox/section_routes.h"
#include "singbox/singbox_dns.h"
#include "singbox/singbox_runtime_view.h"

namespace {

constexpr const char *kGen = "singbox_gen";
constexpr const char *kSections = "singbox_sections";
constexpr const char *kWhitelistSection = "bootstrap-whitelist";
singbox_bootstrap_snapshot_fn g_snapshot = nullptr;

int add_bootstrap_inbound(singbox_config *doc, const char *mode);

const char *desync_of(const config_record *config) {
  return text_set(config->desync_mark) ? config->desync_mark->c_str() : nullptr;
}

void add_member_tags(json_object *into, json_object *tags) {
  for (size_t i = 0; tags && i < json_object_array_length(tags); ++i)
    json_string_array_add_unique(into, json_object_get_string(json_object_array_get_idx(tags, i)));
}

// The group over the members: a selector (first member by default) or a
// URL test; never a restored choice.
int add_bootstrap_group(singbox_config *doc, const section_record *section, const char *tag, json_object *members,
                        bool selector) {
  if (selector) {
    const char *first = json_object_get_string(json_object_array_get_idx(members, 0));
    return singbox_sections_add_selector(doc, section, tag, members, first, false);
  }
  return singbox_sections_add_urltest_group(doc, section, tag, members, section_urltest_url(section),
                                            section_urltest_interval(section), section_urltest_tolerance(section),
                                            false);
}

// The member the whitelist carrier last verified, for the pool's order.
std::string whitelist_preferred_member() {
  json_ptr state = runtime_state_load_file(runtime_state_document_path());
  std::string member;
  if (!state || runtime_state_get_whitelist_preferred_member(state.get(), &member) != 1) return "";
  return member;
}

int pool_outbounds(singbox_config *doc, const config_record *config, const section_record *section, section_build &b, const char *tag,
                   json_object *member_tags) {
  const char *name = section->uci_name.c_str();
  section_member_list members;
  if (singbox_sections_pool_members(doc, section, b, config, desync_of(config), false, nullptr, &members) != 0 ||
      members.materialized < 1 || !members.tags) {
    logger_log(LOG_LEVEL_WARN, kSections,
               "Section %s bootstrap: proxy pool has no materializable outbounds (parsed=%d, built=0)", name,
               b.parsed_proxy_count());
    return -1;
  }
  json_ptr ordered;
  json_object *tags = members.tags.get();
  if (section->uci_name == kWhitelistSection) {
    const std::string preferred = whitelist_preferred_member();
    bool found = false;
    if (!preferred.empty()) ordered = singbox_sections_order_members(tags, preferred.c_str(), &found);
    if (ordered) tags = ordered.get();
    if (found)
      logger_log(LOG_LEVEL_DEBUG, kSections, "Section %s bootstrap: preferred previous working member %s", name,
                 preferred.c_str());
  }
  add_member_tags(member_tags, tags);
  return add_bootstrap_group(doc, section, tag, tags, section->only_selector || section->urltest_fallback_mode == 1);
}

int proxy_outbounds(singbox_config *doc, const config_record *config, const section_record *section, section_build &b, const char *tag,
                    json_object *member_tags) {
  const char *name = section->uci_name.c_str();
  const std::string type = text_set(section->proxy_config_type) ? *section->proxy_config_type : "";
  const char *desync = desync_of(config);
  if (section_is_proxy_pool(section, b) && type != "xray") return pool_outbounds(doc, config, section, b, tag, member_tags);
  int r = -1;
  if ((type == "url" || type == "naive" || type == "mieru" || type == "snell" || type == "sudoku") &&
      !b.parsed_proxies.empty()) {
    r = singbox_sections_add_member_outbound(doc, config, section, b, b.parsed_proxies[0].get(), tag, desync,
                                             true, false) == 0
            ? 0
            : -1;
  } else if (type == "trusttunnel") {
    r = singbox_sections_add_helper_outbound(doc, section, tag, b.trusttunnel_helper_port, desync);
  } else if (type == "fptn") {
    section_member_list members;
    r = singbox_sections_add_fptn_member(doc, section, b, tag, false, &members) == 0 && members.materialized > 0 ? 0 : -1;
  } else if (type == "outbound" || type == "xray") {
    r = singbox_sections_add_role_outbound(doc, config, section, b, SECTION_ROLE_MAIN, type.c_str(), tag, desync, name);
  } else if (type.empty() && text_set(section->protocol)) {
    r = singbox_sections_add_legacy_outbound(doc, config, section, b, desync);
    if (r == SINGBOX_LEGACY_UNKNOWN_PROTOCOL) {
      logger_log(LOG_LEVEL_ERR, kSections, "Section %s bootstrap: unsupported legacy protocol %s", name,
                 section->protocol->c_str());
      return -1;
    }
  } else {
    logger_log(LOG_LEVEL_WARN, kSections,
               "Section %s bootstrap: unsupported proxy snapshot (proxy_config_type=%s, parsed=%d)", name,
               type.empty() ? "(empty)" : type.c_str(), b.parsed_proxy_count());
    return -1;
  }
  if (r == 0) json_string_array_add_unique(member_tags, tag);
  return r;
}

bool vpn_extras(const section_record *section) {
  return section->extra_vpn_interfaces_enabled && !section->extra_vpn_interfaces.empty();
}

int vpn_outbounds(singbox_config *doc, const config_record *config, const section_record *section, section_build &b, const char *tag,
                  json_object *member_tags) {
  const bool extras = vpn_extras(section);
  if (!extras && !config->clash_api_enabled) {
    if (!text_set(section->interface)) return -1;
    if (singbox_sections_add_interface_outbound(doc, section, tag, section->interface->c_str(), desync_of(config)) != 0)
      return -1;
    json_string_array_add_unique(member_tags, tag);
    return 0;
  }
  section_member_list members;
  if (singbox_sections_vpn_members(doc, section, b, desync_of(config), false, &members) != 0 || members.materialized < 1)
    return -1;
  add_member_tags(member_tags, members.tags.get());
  return add_bootstrap_group(doc, section, tag, members.tags.get(), section->urltest_fallback_mode == 1 || !extras);
}

int urltest_outbounds(singbox_config *doc, const config_record *config, const section_record *section, section_build &b, const char *tag,
                      json_object *member_tags) {
  section_member_list members;
  if (singbox_sections_urltest_members(doc, section, b, config, desync_of(config), false, nullptr, &members) != 0 ||
      members.materialized < 1)
    return -1;
  add_member_tags(member_tags, members.tags.get());
  return add_bootstrap_group(doc, section, tag, members.tags.get(), section->urltest_fallback_mode == 1);
}

// The section's chain inside the carrier: the second hop "detour_%s" and a
// detour on every member that can dial through it. Members that cannot
// (xray bridges chain inside xray, helper listeners and loopback servers are
// local, block/dns have no server) stay as they are. 0, or -1 when the chain
// cannot be built or would leave the section unchained.
int add_bootstrap_chain(singbox_config *doc, const config_record *config, const section_record *section, section_build &b,
                        const std::string &runtime_tag, json_object *member_tags) {
  const char *name = section->uci_name.c_str();
  std::vector<json_object *> targets;
  const size_t member_count = member_tags ? json_object_array_length(member_tags) : 0;
  for (size_t i = 0; i < member_count; ++i) {
    const char *tag = json_object_get_string(json_object_array_get_idx(member_tags, i));
    json_object *o = tag && *tag ? sing_box_cm_get_outbound(doc, tag) : nullptr;
    if (o && section_tag_outside_failover(section, b, tag)) targets.push_back(o);
  }
  const bool single = member_count == 0;
  if (single) targets.push_back(sing_box_cm_get_outbound(doc, runtime_tag.c_str()));
  size_t bridges = 0;
  for (json_object *o : targets)
    if (o && singbox_sections_outbound_is_xray_bridge(section, b, o)) ++bridges;
  if (!targets.empty() && bridges == targets.size()) {
    logger_log(LOG_LEVEL_INFO, kSections,
               "Section %s bootstrap: skipping sing-box chain detour because xray owns all chain-eligible runtime "
               "outbounds",
               name);
    return 0;
  }

  const std::string detour = "detour_" + section->uci_name;
  bool added = false;
  if (text_is(section->chain_type, "vpn") && text_set(section->chain_interface)) {
    added = singbox_sections_add_interface_outbound(doc, section, detour.c_str(), section->chain_interface->c_str(),
                                                    desync_of(config)) == 0;
  } else if (text_is(section->chain_type, "proxy") && text_set(section->chain_proxy_type) &&
             b.chain_state != 2) {
    // A chain refused earlier (sing-box's per-proxy check, an unsupported
    // kind) is not built again; the section then has no carrier, never an
    // unchained one.
    json_ptr chain = singbox_sections_chain_outbound(config, section, b, section->chain_proxy_type->c_str(),
                                                     detour.c_str(), desync_of(config), runtime_tag.c_str());
    added = chain && sing_box_cm_add_raw_outbound(doc, std::move(chain)) == 0;
  }
  if (!added) {
    logger_log(LOG_LEVEL_ERR, kSections, "Section %s bootstrap: failed to add chain outbound", name);
    return -1;
  }

  int applied = 0, xray = 0, helper = 0, loopback = 0;
  for (json_object *o : targets) {
    if (!o) continue;
    const char *type = nullptr;
    json_object *t = nullptr;
    if (json_object_object_get_ex(o, "type", &t)) type = json_object_get_string(t);
    const std::string kind = type ? type : "";
    if (singbox_sections_outbound_is_xray_bridge(section, b, o)) ++xray;
    else if (singbox_sections_outbound_is_helper_bridge(section, b, o)) ++helper;
    else if (outbound_server_is_loopback(o)) ++loopback;
    else if (kind == "block" || kind == "dns" || (single && kind == "direct")) continue;
    else {
      json_object_object_add(o, "detour", json_object_new_string(detour.c_str()));
      ++applied;
    }
  }
  if (applied > 0 || xray > 0) {
    if (loopback > 0)
      logger_log(LOG_LEVEL_WARN, kSections, "Section %s bootstrap: left %d local loopback outbound(s) unchained", name,
                 loopback);
    return 0;
  }
  if (single && helper == 0 && loopback == 0) return 0;  // a lone block, dns or direct outbound has no second hop
  if (helper > 0) {
    logger_log(LOG_LEVEL_WARN, kSections, "Section %s bootstrap: chain is unsupported for helper-backed outbound(s)",
               name);
    return -1;
  }
  if (loopback > 0) {
    sing_box_cm_remove_outbound(doc, detour.c_str());
    logger_log(LOG_LEVEL_WARN, kSections, "Section %s bootstrap: leaving %d local loopback outbound(s) unchained",
               name, loopback);
    return 0;
  }
  logger_log(LOG_LEVEL_WARN, kSections, "Section %s bootstrap: chain detour was not applied", name);
  return -1;
}

struct bootstrap_dependency {
  const section_record *section;
  section_build *build;
  std::string tag;
};

// Adds the section named `name` as a dependency once; false when it is
// unknown, disabled or a block section.
bool add_dependency(std::vector<bootstrap_dependency> &deps, const config_record *config, apply_build &build,
                    const char *name) {
  for (const bootstrap_dependency &d : deps)
    if (d.section->uci_name == name) return true;
  for (auto [s, b] : sections_with_builds(*config, build))
    if (s && s->uci_name == name) {
      if (!b.enabled || s->connection_type == SECTION_TYPE_BLOCK) return false;
      deps.push_back({s, &b, ""});
      return true;
    }
  return false;
}

const bootstrap_dependency *find_dependency(const std::vector<bootstrap_dependency> &deps, const config_text &name) {
  if (!text_set(name)) return nullptr;
  for (const bootstrap_dependency &d : deps)
    if (d.section->uci_name == *name) return &d;
  return nullptr;
}

}  // namespace

int singbox_bootstrap_whitelist_outbounds(singbox_config *doc, const config_record *config, const section_record *section, section_build &b,
                                          std::string *tag_out, json_object *member_tags) {
  if (!doc || !config || !section || section->uci_name.empty() || !b.enabled ||
      section->connection_type == SECTION_TYPE_BLOCK || !member_tags)
    return -1;
  singbox_sections_reset_runtime_tag(section, b);
  json_object *outbounds = sing_box_cm_get_or_create_array(doc, "outbounds");
  if (!outbounds) return -1;
  if (int r = singbox_sections_assign_runtime_tag(section, b, outbounds); r != 0) return r;
  const char *tag = section_get_outbound_tag(section, b);
  int r;
  switch (section->connection_type) {
    case SECTION_TYPE_VPN: r = vpn_outbounds(doc, config, section, b, tag, member_tags); break;
    case SECTION_TYPE_URLTEST: r = urltest_outbounds(doc, config, section, b, tag, member_tags); break;
    case SECTION_TYPE_PROXY: r = proxy_outbounds(doc, config, section, b, tag, member_tags); break;
    default: r = -1; break;
  }
  if (r != 0) return -1;
  if (!tag || !sing_box_cm_get_outbound(doc, tag)) {
    logger_log(LOG_LEVEL_ERR, kSections, "Section %s bootstrap: runtime outbound tag %s is missing",
               section->uci_name.c_str(), tag && *tag ? tag : "(empty)");
    return -1;
  }
  if (tag_out) *tag_out = tag;
  return 0;
}

json_ptr singbox_sections_build_bootstrap_config(const config_record *config, apply_build &build, const section_record *section,
                                                 section_build &b,
                                                 const singbox_dns_profile *profile, int mixed_port,
                                                 bool engine_running) {
  if (!config || !section || section->uci_name.empty() || !b.enabled ||
      section->connection_type == SECTION_TYPE_BLOCK || mixed_port < 1 || mixed_port > 65535)
    return nullptr;
  singbox_dns_profile resolved;
  if (!profile) {
    singbox_dns_resolve_profile(config, section, &resolved);
    profile = &resolved;
  }
  auto pick = [](const char *mine, const config_text &engine) -> const char * {
    if (mine && *mine) return mine;
    return text_set(engine) ? engine->c_str() : nullptr;
  };
  const char *type = pick(profile->type, config->dns.dns_type);
  const char *strategy = pick(profile->strategy, config->dns_strategy);
  const char *server = pick(profile->server, config->dns.dns_server);
  const char *bootstrap_type = pick(profile->bootstrap_type, config->dns.bootstrap_dns_type);
  const char *bootstrap_server = pick(profile->bootstrap_server, config->dns.bootstrap_dns_server);
  const bool encrypted = dns_type_is_encrypted(type ? type : "udp");

  json_ptr doc = sing_box_config_init();
  if (!doc || sing_box_cm_add_mixed_inbound(doc.get(), "mixed-in", mixed_port) != 0 ||
      sing_box_cm_add_direct_outbound(doc.get(), config->direct_mark) != 0)
    return nullptr;
  std::vector<bootstrap_dependency> deps{{section, &b, ""}};
  if (profile->uses_global && text_set(config->dns_main_outbound) &&
      !add_dependency(deps, config, build, config->dns_main_outbound->c_str())) {
    logger_log(LOG_LEVEL_ERR, "bootstrap_backend", "Bootstrap via section: dns-main dependency %s is unavailable",
               config->dns_main_outbound->c_str());
    return nullptr;
  }
  if (profile->uses_global && encrypted && text_set(config->dns_bootstrap_outbound) &&
      !add_dependency(deps, config, build, config->dns_bootstrap_outbound->c_str())) {
    logger_log(LOG_LEVEL_ERR, "bootstrap_backend", "Bootstrap via section: bootstrap-dns dependency %s is unavailable",
               config->dns_bootstrap_outbound->c_str());
    return nullptr;
  }
  for (bootstrap_dependency &d : deps) {
    json_ptr members(json_object_new_array());
    const char *name = d.section->uci_name.c_str();
    if (singbox_bootstrap_whitelist_outbounds(doc.get(), config, d.section, *d.build, &d.tag, members.get()) != 0) {
      logger_log(LOG_LEVEL_ERR, "bootstrap_backend", "Bootstrap via section: failed to build dependency %s", name);
      return nullptr;
    }
    if (text_set(d.section->chain_type) &&
        add_bootstrap_chain(doc.get(), config, d.section, *d.build, d.tag, members.get()) != 0) {
      logger_log(LOG_LEVEL_ERR, "bootstrap_backend", "Bootstrap via section: failed to build dependency %s", name);
      return nullptr;
    }
  }
  const std::string &target_tag = deps.front().tag;
  std::string main_detour = SING_BOX_DIRECT_OUT_TAG, bootstrap_detour = SING_BOX_DIRECT_OUT_TAG;
  if (profile->main_via_outbound) {
    main_detour = target_tag;
  } else if (profile->uses_global && text_set(config->dns_main_outbound)) {
    const bootstrap_dependency *d = find_dependency(deps, config->dns_main_outbound);
    main_detour = d ? d->tag : "";
  }
  if (profile->bootstrap_via_outbound) {
    bootstrap_detour = target_tag;
  } else if (profile->uses_global && encrypted && text_set(config->dns_bootstrap_outbound)) {
    const bootstrap_dependency *d = find_dependency(deps, config->dns_bootstrap_outbound);
    bootstrap_detour = d ? d->tag : "";
  }
  std::string resolver;
  const bool optimistic_capable = config->singbox_at_least_1_14;
  if (singbox_sections_configure_standalone_dns(doc.get(), optimistic_capable, type, strategy, server, bootstrap_type,
                                                bootstrap_server, main_detour.empty() ? nullptr : main_detour.c_str(),
                                                bootstrap_detour.empty() ? nullptr : bootstrap_detour.c_str(),
                                                &resolver) != 0)
    return nullptr;
  sing_box_cm_configure_route_full(doc.get(), target_tag.c_str(), false, nullptr, resolver.c_str());
  if (!engine_running && singbox_sections_add_bootstrap_dns_endpoint(doc.get(), resolver.c_str()) != 0) return nullptr;
  logger_log(LOG_LEVEL_INFO, "bootstrap_backend", "Bootstrap via section: route=%s dns-main=%s bootstrap-dns=%s resolver=%s",
             target_tag.c_str(), main_detour.empty() ? "(none)" : main_detour.c_str(),
             bootstrap_detour.empty() ? "(none)" : bootstrap_detour.c_str(), resolver.c_str());
  return doc;
}

void singbox_bootstrap_snapshot_install(singbox_bootstrap_snapshot_fn fn) { g_snapshot = fn; }

singbox_bootstrap_snapshot singbox_bootstrap_current() { return g_snapshot ? g_snapshot() : singbox_bootstrap_snapshot{}; }

std::string singbox_bootstrap_dns_resolver(const config_record *config, const singbox_bootstrap_snapshot &snapshot) {
  if (!config || !snapshot.active) return "";
  if (snapshot.mode == 2) return "bootstrap-runtime-dns";
  if (snapshot.mode != 1) return "";
  const char *type = text_set(config->dns.dns_type) ? config->dns.dns_type->c_str() : "udp";
  const std::string main_detour = text_set(config->dns_main_outbound) ? "section" : SING_BOX_DIRECT_OUT_TAG;
  const std::string bootstrap_detour = text_set(config->dns_bootstrap_outbound) ? "section" : SING_BOX_DIRECT_OUT_TAG;
  if (dns_detour_needed(type, bootstrap_detour.c_str(), main_detour.c_str())) return "endpoint-dns";
  if (dns_type_is_encrypted(type)) return "bootstrap-dns";
  return "dns-main";
}

int singbox_gen_add_merged_bootstrap_runtime(singbox_config *doc, const config_record *config, const apply_build &build,
                                             const std::vector<bool> &built) {
  const singbox_bootstrap_snapshot snapshot = singbox_bootstrap_current();
  if (!doc || !config || !snapshot.active) return 0;
  if (sing_box_cm_get_outbound(doc, "bootstrap")) {
    logger_log(LOG_LEVEL_ERR, kGen, "Bootstrap runtime tag bootstrap already exists in outbounds[]");
    return -1;
  }
  std::string member;
  if (snapshot.mode == 2) {
    if (!snapshot.whitelist_section) {
      logger_log(LOG_LEVEL_ERR, kGen, "Bootstrap runtime whitelist mode has no section snapshot");
      return -1;
    }
    json_ptr tags(json_object_new_array());
    if (singbox_bootstrap_whitelist_outbounds(doc, config, snapshot.whitelist_section->section.get(),
                                              snapshot.whitelist_section->build, &member, tags.get()) != 0) {
      logger_log(LOG_LEVEL_ERR, kGen, "Failed to materialize merged bootstrap whitelist section outbounds");
      return -1;
    }
    json_ptr members(json_object_new_array());
    json_object_array_add(members.get(), json_object_new_string(member.c_str()));
    if (sing_box_cm_add_selector_outbound_full(doc, "bootstrap", std::move(members), member.c_str(), false) != 0) {
      logger_log(LOG_LEVEL_ERR, kGen, "Failed to add merged bootstrap selector for whitelist runtime");
      return -1;
    }
    return add_bootstrap_inbound(doc, "whitelist");
  }
  if (snapshot.mode != 1) return 0;
  const section_record *selected = nullptr;
  size_t index = 0;
  for (size_t i = 0; i < config->sections.size(); ++i) {
    const section_record *s = config->sections[i].get();
    if (s && build.sections[i].enabled && !snapshot.section.empty() && s->uci_name == snapshot.section) {
      selected = s;
      index = i;
      break;
    }
  }
  const char *name = snapshot.section.empty() ? "(unknown)" : snapshot.section.c_str();
  if (!selected) {
    logger_log(LOG_LEVEL_ERR, kGen, "Bootstrap runtime selected section %s is missing in current config", name);
    return -1;
  }
  if (index >= built.size() || !built[index]) {
    logger_log(LOG_LEVEL_ERR, kGen, "Bootstrap runtime selected section %s was not built into current runtime", name);
    return -1;
  }
  const std::string main_tag = selected->uci_name + "__main";
  const section_build &selected_build = build.sections[index];
  if (section_failover_active(selected, selected_build) && sing_box_cm_get_outbound(doc, main_tag.c_str())) member = main_tag;
  else if (const char *tag = section_get_outbound_tag(selected, selected_build)) member = tag;
  if (member.empty() || !sing_box_cm_get_outbound(doc, member.c_str())) {
    logger_log(LOG_LEVEL_ERR, kGen, "Bootstrap runtime selected section %s has no usable runtime outbound tag", name);
    return -1;
  }
  json_ptr members(json_object_new_array());
  json_object_array_add(members.get(), json_object_new_string(member.c_str()));
  if (sing_box_cm_add_selector_outbound_full(doc, "bootstrap", std::move(members), member.c_str(), false) != 0) {
    logger_log(LOG_LEVEL_ERR, kGen, "Failed to add merged bootstrap selector for section %s", name);
    return -1;
  }
  return add_bootstrap_inbound(doc, "via_section");
}

namespace {

int add_bootstrap_inbound(singbox_config *doc, const char *mode) {
  json_ptr rule(json_object_new_object());
  json_object_object_add(rule.get(), "inbound", json_object_new_string("bootstrap-in"));
  if (sing_box_cm_add_mixed_inbound(doc, "bootstrap-in", SINGBOX_BOOTSTRAP_PORT) != 0) {
    logger_log(LOG_LEVEL_ERR, "sing_box_facade", "Failed to add mixed inbound");
    logger_log(LOG_LEVEL_ERR, kGen, "Failed to materialize bootstrap mixed inbound on port %d", SINGBOX_BOOTSTRAP_PORT);
    return -1;
  }
  if (sing_box_cm_add_route_rule(doc, std::move(rule), "bootstrap") < 0) {
    logger_log(LOG_LEVEL_ERR, "sing_box_facade", "Failed to add route rule");
    logger_log(LOG_LEVEL_ERR, kGen, "Failed to materialize bootstrap mixed inbound on port %d", SINGBOX_BOOTSTRAP_PORT);
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, "sing_box_facade", "Added mixed inbound and route rule: tag=%s, listen=%s:%d, outbound=%s",
             "bootstrap-in", SING_BOX_MIXED_LISTEN, SINGBOX_BOOTSTRAP_PORT, "bootstrap");
  // The status document the build is writing shows the runtime beside the
  // sections that carry it.
  status_cache_record_bootstrap();
  logger_log(LOG_LEVEL_INFO, kGen, "Merged bootstrap runtime is active on %s (mode=%s)", "socks5://127.0.0.2:19999",
             mode);
  return 0;
}

}  // namespace
