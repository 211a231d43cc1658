// The live carrier build (see bootstrap_carrier_live.h).
#include "apply/bootstrap_carrier_live.h"

#include <json-c/json.h>

#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "apply/bootstrap_jobs.h"
#include "apply/bootstrap_policy.h"
#include "apply/singbox_process.h"
#include "config/config_record.h"
#include "config/section_record.h"
#include "config/section_utils.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "health/clash_api.h"
#include "singbox/singbox_config_model.h"
#include "singbox/singbox_dns.h"

namespace {

constexpr const char *kModule = "bootstrap_backend";
constexpr const char *kStatusFile = "/tmp/kestrelix/status.json";
constexpr size_t kTagMax = 191;
constexpr int kDefaultClashPort = 9090;

const section_record *find_section(const config_record *config, const std::string &name) {
  for (const auto &s : config->sections)
    if (s && s->uci_name == name) return s.get();
  return nullptr;
}

// A client bound to the main sing-box's own Clash API, so the lookup does
// not depend on where the process-wide client points.
clash_api_endpoint main_clash_api(const config_record *config, const apply_build &build) {
  clash_api_endpoint api;
  const int port = config->clash_api_port >= 1 && config->clash_api_port <= 65535 ? config->clash_api_port
                                                                                 : kDefaultClashPort;
  api.base = "http://127.0.0.1:" + std::to_string(port);
  if (text_set(build.global.clash_api_secret)) api.secret = *build.global.clash_api_secret;
  api.timeout_s = 2;
  return api;
}

// The main controller as the package describes it now: the periodic caller
// holds no configuration record.
clash_api_endpoint main_clash_api_from_uci() {
  clash_api_endpoint api;
  const int port = kx_uci_get_int("engine", "clash_api_port", kDefaultClashPort, 1, 65535);
  api.base = "http://127.0.0.1:" + std::to_string(port);
  std::string secret;
  if (kx_uci_get("kestrelix", "engine", "yacd_secret_key", secret) == 0) api.secret = secret;
  api.timeout_s = 2;
  return api;
}

// The section's tags as the last apply recorded them in the status document.
std::string status_document_tag(const char *name) {
  std::optional<std::string> text = file_read_all(env_path(kStatusFile).c_str());
  json_ptr doc = text ? json_parse_object_strict(*text) : json_ptr();
  json_object *entry = doc ? json_member(doc.get(), name) : nullptr;
  if (!entry || !json_object_is_type(entry, json_type_object)) return "";
  for (const char *key : {"wrapper_tag", "primary_outbound_tag"}) {
    const char *tag = json_get_string(entry, key);
    if (tag && *tag) return tag;
  }
  json_object *tags = json_member(entry, "outbound_tags");
  if (tags && json_object_is_type(tags, json_type_array) && json_object_array_length(tags) > 0) {
    json_object *first = json_object_array_get_idx(tags, 0);
    if (json_object_is_type(first, json_type_string) && json_object_get_string_len(first) > 0)
      return json_object_get_string(first);
  }
  return "";
}

bool has_tag(json_object *outbounds, const std::string &tag) {
  return !tag.empty() && sing_box_cm_find_by_tag(outbounds, tag.c_str()) != nullptr;
}

struct live_dependency {
  const section_record *section;
  const section_build *build;
  std::string tag;
};

// The tag a dependency is carried by in the live outbounds; "" when none.
std::string dependency_tag(const config_record *config, const apply_build &build, const live_dependency &dep,
                           bool is_target, int port,
                           json_object *outbounds) {
  const std::string section_tag = section_format_tag(dep.section->uci_name.c_str());
  // On the daemon's runtime port the carrier takes the section's whole
  // group, as the merged runtime that follows it will.
  if (is_target && port == BOOTSTRAP_CARRIER_PORT_LIVE && !section_failover_active(dep.section, *dep.build) &&
      has_tag(outbounds, section_tag))
    return section_tag;
  std::string live;
  if (bootstrap_section_live_tag(config, build, dep.section, *dep.build, &live) && has_tag(outbounds, live)) return live;
  return has_tag(outbounds, section_tag) ? section_tag : "";
}

// Adds the tag and everything it dials through (detour, group members).
bool closure_add(json_object *outbounds, const char *tag, std::set<std::string> &closure) {
  if (!tag || !*tag || closure.count(tag)) return true;
  json_object *outbound = sing_box_cm_find_by_tag(outbounds, tag);
  if (!outbound) {
    logger_log(LOG_LEVEL_WARN, kModule, "Bootstrap via section: live outbound dependency %s is missing", tag);
    return false;
  }
  closure.insert(tag);
  if (const char *detour = json_get_string(outbound, "detour"); detour && *detour)
    if (!closure_add(outbounds, detour, closure)) return false;
  json_object *members = json_member(outbound, "outbounds");
  for (size_t i = 0; members && json_object_is_type(members, json_type_array) && i < json_object_array_length(members);
       ++i)
    if (!closure_add(outbounds, json_object_get_string(json_object_array_get_idx(members, i)), closure)) return false;
  return true;
}

// A copied outbound may name a resolver of the main engine's DNS; the
// carrier has only its own servers.
void drop_foreign_resolvers(json_object *doc) {
  std::set<std::string> servers;
  json_object *dns = json_member(doc, "dns");
  json_object *list = dns ? json_member(dns, "servers") : nullptr;
  for (size_t i = 0; list && json_object_is_type(list, json_type_array) && i < json_object_array_length(list); ++i)
    if (const char *tag = json_get_string(json_object_array_get_idx(list, i), "tag")) servers.insert(tag);
  json_object *outbounds = json_member(doc, "outbounds");
  for (size_t i = 0; outbounds && i < json_object_array_length(outbounds); ++i) {
    json_object *outbound = json_object_array_get_idx(outbounds, i);
    json_object *resolver = json_member(outbound, "domain_resolver");
    if (!resolver) continue;
    const char *name = json_object_is_type(resolver, json_type_string) ? json_object_get_string(resolver)
                                                                       : json_get_string(resolver, "server");
    if (!name || !servers.count(name)) json_object_object_del(outbound, "domain_resolver");
  }
}

}  // namespace

bool singbox_live_config_present() {
  return singbox_is_running() == 1 && file_exists(env_path(BOOTSTRAP_LIVE_OUTBOUNDS_FILE).c_str());
}

bool bootstrap_target_section_valid(const config_record *config, const char *section, int live_mode) {
  if (!config || !section || !*section) return false;
  if (strcmp(section, BOOTSTRAP_WHITELIST_SECTION) == 0) return live_mode == 2;
  return find_section(config, section) != nullptr;
}

bool bootstrap_section_live_tag(const config_record *config, const apply_build &build, const section_record *section,
                                const section_build &b, std::string *out) {
  if (!config || !section || section->uci_name.empty() || !out) return false;
  const char *name = section->uci_name.c_str();
  if (section_failover_active(section, b)) {
    char tag[kTagMax + 1];
    section_format_main_tag(name, tag, sizeof tag);
    *out = tag;
    return true;
  }
  const std::string selector = section_format_tag(name);
  std::string member =
      config->clash_api_enabled ? clash_api_endpoint_selected(main_clash_api(config, build), selector.c_str()) : "";
  if (!member.empty() && member.size() <= kTagMax) {
    if (section->uci_name == BOOTSTRAP_WHITELIST_SECTION)
      bootstrap_whitelist_remember_member(member.c_str(), "Live whitelist runtime");
    *out = member;
    return true;
  }
  member = status_document_tag(name);
  if (member.empty() || member.size() > kTagMax) return false;
  *out = member;
  return true;
}

json_ptr bootstrap_live_carrier_config(const config_record *config, const apply_build &build, const section_record *target,
                                       const section_build &target_build,
                                       const singbox_dns_profile *profile, int port) {
  if (!config || !target || !profile || target->uci_name.empty()) return nullptr;
  const char *target_name = target->uci_name.c_str();
  std::optional<std::string> text = file_read_all(env_path(BOOTSTRAP_LIVE_OUTBOUNDS_FILE).c_str());
  json_ptr live = text ? json_parse_object_strict(*text) : json_ptr();
  json_object *outbounds = live ? json_member(live.get(), "outbounds") : nullptr;
  if (!outbounds || !json_object_is_type(outbounds, json_type_array)) {
    logger_log(LOG_LEVEL_WARN, kModule, "Bootstrap via section: live outbounds config is unavailable");
    return nullptr;
  }

  // The target, then the sections the engine's DNS goes through.
  std::vector<live_dependency> deps{{target, &target_build, ""}};
  auto add = [&](const std::string &name, const char *what) {
    const section_record *s = find_section(config, name);
    const section_build *sb = apply_build_section(build, *config, s);
    if (!s || !sb || !sb->enabled || s->connection_type == SECTION_TYPE_BLOCK) {
      logger_log(LOG_LEVEL_WARN, kModule, "Bootstrap via section: live %s dependency %s is unavailable", what,
                 name.c_str());
      return false;
    }
    for (const live_dependency &d : deps)
      if (d.section->uci_name == name) return true;
    deps.push_back({s, sb, ""});
    return true;
  };
  const bool encrypted = dns_type_is_encrypted(profile->type ? profile->type : "udp");
  if (profile->uses_global && text_set(config->dns_main_outbound) &&
      !add(*config->dns_main_outbound, "dns-main"))
    return nullptr;
  if (profile->uses_global && encrypted && text_set(config->dns_bootstrap_outbound) &&
      !add(*config->dns_bootstrap_outbound, "bootstrap-dns"))
    return nullptr;
  for (size_t i = 0; i < deps.size(); ++i) {
    deps[i].tag = dependency_tag(config, build, deps[i], i == 0, port, outbounds);
    if (deps[i].tag.empty()) {
      logger_log(LOG_LEVEL_WARN, kModule, "Bootstrap via section: live runtime outbound for dependency %s is unavailable",
                 deps[i].section->uci_name.c_str());
      return nullptr;
    }
  }
  auto tag_of = [&](const config_text &name) -> std::string {
    if (!text_set(name)) return "";
    for (const live_dependency &d : deps)
      if (d.section->uci_name == *name) return d.tag;
    return "";
  };

  // Every live outbound the dependencies reach, copied in live order.
  std::set<std::string> closure;
  bool ok = true;
  for (const live_dependency &d : deps) ok = ok && closure_add(outbounds, d.tag.c_str(), closure);
  json_ptr doc = ok ? sing_box_config_init() : json_ptr();
  ok = doc && sing_box_cm_add_mixed_inbound(doc.get(), "mixed-in", port) == 0;
  for (size_t i = 0; ok && i < json_object_array_length(outbounds); ++i) {
    json_object *outbound = json_object_array_get_idx(outbounds, i);
    const char *tag = json_get_string(outbound, "tag");
    if (!tag || !closure.count(tag)) continue;
    json_ptr copy = json_deep_copy(outbound);
    ok = copy && sing_box_cm_add_raw_outbound(doc.get(), std::move(copy)) == 0;
  }
  if (ok && !closure.count(SING_BOX_DIRECT_OUT_TAG))
    ok = sing_box_cm_add_direct_outbound(doc.get(), config->direct_mark) == 0;
  if (!ok) {
    logger_log(LOG_LEVEL_ERR, kModule, "Bootstrap via section: failed to build live outbound closure for %s",
               target_name);
    return nullptr;
  }

  const std::string &target_tag = deps.front().tag;
  std::string main_detour = SING_BOX_DIRECT_OUT_TAG, bootstrap_detour = SING_BOX_DIRECT_OUT_TAG;
  if (profile->main_via_outbound)
    main_detour = target_tag;
  else if (std::string t = profile->uses_global ? tag_of(config->dns_main_outbound) : ""; !t.empty())
    main_detour = t;
  if (profile->bootstrap_via_outbound)
    bootstrap_detour = target_tag;
  else if (std::string t = profile->uses_global && encrypted ? tag_of(config->dns_bootstrap_outbound) : "";
           !t.empty())
    bootstrap_detour = t;
  std::string resolver;
  if (singbox_sections_configure_standalone_dns(doc.get(), config->singbox_at_least_1_14, profile->type,
                                                profile->strategy, profile->server, profile->bootstrap_type,
                                                profile->bootstrap_server, main_detour.c_str(),
                                                bootstrap_detour.c_str(), &resolver) != 0)
    return nullptr;
  drop_foreign_resolvers(doc.get());
  sing_box_cm_configure_route_full(doc.get(), target_tag.c_str(), false, nullptr, resolver.c_str());
  // The running main engine owns the bootstrap DNS endpoint on 127.0.0.45.
  if (singbox_is_running() != 1 && singbox_sections_add_bootstrap_dns_endpoint(doc.get(), resolver.c_str()) != 0)
    return nullptr;
  logger_log(LOG_LEVEL_INFO, kModule, "Bootstrap via section: live route=%s dns-main=%s bootstrap-dns=%s resolver=%s for %s",
             target_tag.c_str(), main_detour.c_str(), bootstrap_detour.c_str(), resolver.c_str(), target_name);
  return doc;
}

namespace {

void whitelist_log_live(const clash_api_endpoint &api) {
  const std::string selector = section_format_tag(BOOTSTRAP_WHITELIST_SECTION);
  const std::string member = clash_api_endpoint_selected(api, selector.c_str());
  if (!member.empty() && member.size() <= kTagMax)
    bootstrap_whitelist_remember_member(member.c_str(), "Live whitelist runtime");
}

}  // namespace

void bootstrap_whitelist_log_live() { whitelist_log_live(main_clash_api_from_uci()); }

void bootstrap_whitelist_log_live(const config_record *config, const apply_build &build) {
  if (config && bootstrap_whitelist_configured(config)) whitelist_log_live(main_clash_api(config, build));
}
