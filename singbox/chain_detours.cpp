// Chain outbounds, the chain pass and the chain-failure degrade.
#include "singbox/chain_detours.h"

#include <cstring>
#include <vector>
#include <string>

#include "config/catch_all.h"
#include "config/section_utils.h"
#include "config/status_cache.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "engine/route_orchestrator.h"
#include "platform/function_ref.h"
#include "proxy/link_fields.h"
#include "singbox/member_outbounds.h"
#include "singbox/section_route_rules.h"
#include "singbox/section_routes.h"
#include "singbox/singbox_dns.h"
#include "xray/xray_bridge_runtime.h"

namespace {

constexpr const char *kSections = "singbox_sections";
constexpr const char *kGen = "singbox_gen";

struct chain_failure_text {
  const char *code;
  const char *section;
  const char *terminal;
};

constexpr chain_failure_text kGeneric = {
    "", "chain build failed, section disabled for this apply",
    "terminal catch-all chain build failed; apply aborted and rollback to baseline"};

constexpr chain_failure_text kChainFailures[] = {
    {"chain_url_invalid", "failed to parse chain proxy URL, section disabled for this apply",
     "failed to parse catch-all chain proxy URL; apply aborted and rollback to baseline"},
    {"chain_url_unsupported",
     "chain proxy URL uses an unsupported proxy type for this path, section disabled for this apply",
     "catch-all chain proxy URL uses an unsupported proxy type for this path; apply aborted and rollback to baseline"},
    {"force_xray_outbound_incompatible",
     "section contains Xray-compatible proxies, but force_xray is incompatible with chain_proxy_type=outbound; "
     "section disabled for this apply",
     "catch-all contains Xray-compatible proxies, but force_xray is incompatible with chain_proxy_type=outbound; "
     "apply aborted and rollback to baseline"},
    {"xray_bridge_not_assigned",
     "chain proxy requires xray fallback, but no xray bridge was assigned; section disabled for this apply",
     "catch-all chain proxy requires xray fallback, but no xray bridge was assigned; apply aborted and rollback to "
     "baseline"},
    {"xray_bridge_became_unavailable",
     "chain proxy requires xray fallback, but its xray bridge became unavailable during xray preparation; section "
     "disabled for this apply",
     "catch-all chain proxy requires xray fallback, but its xray bridge became unavailable during xray preparation; "
     "apply aborted and rollback to baseline"},
    {"chain_outbound_invalid", "failed to create chain outbound, section disabled for this apply",
     "failed to create catch-all chain outbound; apply aborted and rollback to baseline"},
    {"chain_detour_unsupported", "main outbound does not support chain detour, section disabled for this apply",
     "catch-all main outbound does not support chain detour; apply aborted and rollback to baseline"},
    {"chain_direct_bind_unsupported",
     "section uses only direct bind_interface runtime outbounds; chain detour is unsupported for this apply",
     "catch-all uses only direct bind_interface runtime outbounds; chain detour is unsupported and apply aborted with "
     "rollback to baseline"},
    {"chain_helper_unsupported", "section uses a helper-backed local SOCKS bridge; chain is unsupported for this apply",
     "catch-all uses a helper-backed local SOCKS bridge; chain is unsupported and apply aborted with rollback to "
     "baseline"},
    {"chain_detour_not_applied",
     "chain detour was not applied to any runtime outbound, section disabled for this apply",
     "catch-all chain detour was not applied to any runtime outbound; apply aborted and rollback to baseline"},
};

const chain_failure_text &failure_text(const char *code) {
  if (code && *code)
    for (const chain_failure_text &t : kChainFailures)
      if (std::strcmp(t.code, code) == 0) return t;
  return kGeneric;
}

size_t array_length(json_object *array) {
  return array && json_object_is_type(array, json_type_array) ? json_object_array_length(array) : 0;
}

const char *string_member(json_object *o, const char *key) {
  json_object *v = nullptr;
  if (!o || !json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_string)) return nullptr;
  return json_object_get_string(v);
}

template <typename Fn>
bool any_section_proxy(const section_record *s, const section_build &b, Fn fn) {
  for (const ProxyConfigPtr &p : b.parsed_proxies)
    if (p && fn(p.get())) return true;
  if (b.failover_proxy_record && fn(b.failover_proxy_record.get())) return true;
  for (const ProxyConfigPtr &p : b.failover_proxy_records)
    if (p && fn(p.get())) return true;
  return false;
}

bool is_local_socks_to(json_object *outbound, int port) {
  int actual = 0;
  return port > 0 && outbound_local_socks_port(outbound, &actual) && actual == port;
}

void set_chain_state(const section_record *s, section_build &b, int state, const char *cause) {
  b.chain_state = state;
  b.chain_cause = cause ? std::string(cause) : std::string();
}

std::string xray_bridge_cause(const ProxyConfig *proxy) {
  if (proxy_xray_bridge_ready(proxy)) return "chain_outbound_invalid";
  return proxy_has_xray_bridge_port(proxy) ? "xray_bridge_became_unavailable" : "xray_bridge_not_assigned";
}

// Deletes the section's inbounds from a rule's inbound list: 1 when the rule
// names nothing else any more and goes as a whole.
bool strip_owned_inbounds(json_object *rule, const section_record *s, const section_build &b) {
  json_object *inbound = nullptr;
  if (!json_object_object_get_ex(rule, "inbound", &inbound)) return false;
  if (json_object_is_type(inbound, json_type_string)) return section_owns_inbound_tag(s, b, json_object_get_string(inbound));
  if (!json_object_is_type(inbound, json_type_array)) return false;
  json_object *kept = json_object_new_array();
  bool removed = false;
  for (size_t i = 0; i < json_object_array_length(inbound); ++i) {
    json_object *item = json_object_array_get_idx(inbound, i);
    if (section_owns_inbound_tag(s, b, json_object_get_string(item))) removed = true;
    else json_object_array_add(kept, json_object_get(item));
  }
  if (!removed) {
    json_object_put(kept);
    return false;
  }
  if (json_object_array_length(kept) == 0) {
    json_object_put(kept);
    return true;
  }
  json_object_object_add(rule, "inbound", kept);
  return false;
}

int remove_from_end(json_object *array, function_ref<bool(json_object *)> doomed) {
  int removed = 0;
  for (size_t i = array_length(array); i-- > 0;)
    if (doomed(json_object_array_get_idx(array, i))) {
      json_object_array_del_idx(array, i, 1);
      ++removed;
    }
  return removed;
}

}  // namespace

// ---- chain outbound --------------------------------------------------------------

json_ptr singbox_sections_chain_outbound(const config_record *config, const section_record *section, section_build &b, const char *type,
                                         const char *tag, const char *desync_mark, const char *label) {
  if (!section || !type || !*type || !tag) return nullptr;
  ProxyConfig *proxy = b.chain_proxy_record.get();
  std::string description = proxy ? proxy_describe_source(proxy, "chain", section->uci_name.c_str())
                                   : std::string(label && *label ? label : tag);
  const char *l = description.c_str();
  const std::string kind = type;
  json_ptr outbound;
  if (kind == "outbound") {
    outbound = singbox_sections_parse_outbound_json(
        text_set(section->chain_outbound_json) ? section->chain_outbound_json->c_str() : nullptr, tag, l);
    if (!outbound) return nullptr;
    json_object_object_del(outbound.get(), "detour");
    singbox_sections_apply_udp_over_tcp(outbound.get(), section, tag);
  } else if (kind == "xray") {
    outbound = singbox_sections_xray_bridge_outbound(proxy, tag, l);
  } else if (kind == "url") {
    if (!proxy) {
      logger_log(LOG_LEVEL_ERR, kSections, "%s: prepared proxy URL is not available", l);
      return nullptr;
    }
    proxy->role = PROXY_ROLE_CHAIN;
    if (proxy->type == PROXY_TYPE_MIERU || proxy->type == PROXY_TYPE_NAIVE) {
      logger_log(LOG_LEVEL_ERR, kSections, "%s: unsupported proxy type %s for chain outbound", l,
                 proxy_type_name(proxy->type));
      return nullptr;
    }
    const bool to_xray = proxy_orchestrator_route_is(proxy, ROUTE_XRAY);
    const char *missing_bridge = proxy_has_xray_bridge_port(proxy)
                                     ? "xray-required proxy bridge is unavailable after xray preparation"
                                     : "xray-required proxy has no assigned xray bridge";
    if (to_xray && proxy_xray_bridge_ready(proxy)) {
      outbound = singbox_sections_xray_bridge_outbound(proxy, tag, l);
    } else if (b.chain_outbound) {
      if (to_xray && proxy->force_xray) {
        logger_log(LOG_LEVEL_ERR, kSections, "%s: %s", l, missing_bridge);
        return nullptr;
      }
      if (to_xray)
        logger_log(LOG_LEVEL_WARN, kSections, "%s: xray bridge is unavailable, falling back to prepared sing-box chain artifact", l);
      json_object *copy = nullptr;
      if (json_object_deep_copy(b.chain_outbound.get(), &copy, nullptr) != 0 || !copy) {
        logger_log(LOG_LEVEL_ERR, kSections, "%s: failed to clone prepared sing-box chain artifact", l);
        return nullptr;
      }
      outbound = json_ptr(copy);
      json_object_object_del(copy, "tag");
      json_object_object_add(copy, "tag", json_object_new_string(tag));
      json_object_object_del(copy, "routing_mark");
      json_object_object_add(copy, "routing_mark", json_object_new_int64(SING_BOX_PROXY_ROUTING_MARK));
      if (proxy->type == PROXY_TYPE_SOCKS || proxy->type == PROXY_TYPE_SOCKS5 || proxy->type == PROXY_TYPE_SHADOWSOCKS)
        singbox_sections_apply_udp_over_tcp(copy, section, tag);
      singbox_sections_apply_tls_fragment(copy, config, proxy, tag);
    } else if (to_xray) {
      logger_log(LOG_LEVEL_ERR, kSections, "%s: %s", l, missing_bridge);
      return nullptr;
    } else if (b.chain_singbox_status == 2 && !proxy_xray_bridge_ready(proxy)) {
      logger_log(LOG_LEVEL_ERR, kSections, "%s: sing-box chain artifact is unavailable (%s)", l,
                 b.chain_singbox_reason ? b.chain_singbox_reason : "chain_sing_emit_invalid");
      return nullptr;
    } else {
      outbound = singbox_sections_emit_proxy_outbound(config, section, proxy, tag, l, nullptr);
    }
  } else {
    logger_log(LOG_LEVEL_ERR, kSections, "%s: unsupported proxy type %s", l, type);
    return nullptr;
  }
  if (outbound) singbox_sections_apply_desync_mark(outbound.get(), section, desync_mark);
  return outbound;
}

// ---- classification ---------------------------------------------------------------

bool outbound_local_socks_port(json_object *outbound, int *port) {
  if (port) *port = 0;
  const char *type = string_member(outbound, "type");
  json_object *p = nullptr;
  if (!type || std::strcmp(type, "socks") != 0 || !outbound_server_is_loopback(outbound) ||
      !json_object_object_get_ex(outbound, "server_port", &p))
    return false;
  if (port) *port = json_object_get_int(p);
  return true;
}

bool outbound_is_direct_bind(json_object *outbound) {
  const char *type = string_member(outbound, "type");
  const char *bind = string_member(outbound, "bind_interface");
  return type && std::strcmp(type, "direct") == 0 && bind && *bind;
}

bool singbox_sections_outbound_is_xray_bridge(const section_record *section, const section_build &b, json_object *outbound) {
  if (!section) return false;
  return any_section_proxy(section, b, [&](const ProxyConfig *p) {
    return proxy_xray_bridge_ready(p) && is_local_socks_to(outbound, p->xray_bridge_port);
  });
}

bool singbox_sections_outbound_is_helper_bridge(const section_record *section, const section_build &b, json_object *outbound) {
  if (!section) return false;
  for (const ProxyConfigPtr &p : b.parsed_proxies)
    if (p && p->type == PROXY_TYPE_NAIVE && is_local_socks_to(outbound, p->helper_local_port)) return true;
  return is_local_socks_to(outbound, b.trusttunnel_helper_port);
}

int singbox_sections_count_runtime_outbound(const section_record *section, const section_build &b, json_object *outbound,
                                            runtime_outbound_counts *c) {
  if (!section || !outbound || !c) return 0;
  ++c->total;
  if (singbox_sections_outbound_is_xray_bridge(section, b, outbound)) return ++c->xray_bridge;
  if (singbox_sections_outbound_is_helper_bridge(section, b, outbound)) return ++c->helper_bridge;
  if (outbound_server_is_loopback(outbound)) return ++c->local_loopback;
  if (outbound_is_direct_bind(outbound)) return ++c->direct_bind;
  return ++c->other;
}

// ---- ownership ----------------------------------------------------------------------

bool section_owns_outbound_tag(const section_record *section, const section_build &b, const char *tag) {
  if (!section || !tag || !*tag) return false;
  const std::string t = tag;
  if (const char *runtime = section_get_outbound_tag(section, b))
    if (t == runtime || t == std::string(runtime) + "__auto") return true;
  if (section_failover_active(section, b)) {
    const std::string base = section->uci_name;
    if (t == base + "__main" || t == base + "__main__auto" || t == base + "__failover") return true;
  }
  return json_string_array_contains(b.member_tags.get(), tag);
}

bool section_owns_inbound_tag(const section_record *section, const section_build &b, const char *tag) {
  if (!section || !tag || !*tag) return false;
  const std::string t = tag;
  if (t == "tproxy-" + section->uci_name || t == "tproxy-" + section->uci_name + "-v6") return true;
  return json_string_array_contains(b.runtime_inbound_tags.get(), tag);
}

bool section_owns_dns_tag(const section_record *section, const char *tag) {
  if (!section || !tag || !*tag) return false;
  const std::string t = tag;
  return t == "dns-" + section->uci_name + "__section" || t == "bootstrap-" + section->uci_name + "__section";
}

void singbox_sections_remove_outbounds(singbox_config *doc, const section_record *section, const section_build &b) {
  if (!doc || !section) return;
  std::vector<std::string> tags;
  if (const char *runtime = section_get_outbound_tag(section, b)) {
    tags.push_back(runtime);
    tags.push_back(std::string(runtime) + "__auto");
  }
  if (section_failover_active(section, b)) {
    tags.push_back(section->uci_name + "__main");
    tags.push_back(section->uci_name + "__main__auto");
    tags.push_back(section->uci_name + "__failover");
  }
  tags.push_back("detour_" + section->uci_name);
  json_object *members = b.member_tags.get();
  for (size_t i = 0; i < array_length(members); ++i)
    tags.push_back(json_object_get_string(json_object_array_get_idx(members, i)));
  for (const std::string &tag : tags)
    if (sing_box_cm_get_outbound(doc, tag.c_str())) sing_box_cm_remove_outbound(doc, tag.c_str());
}

// ---- degrade ---------------------------------------------------------------------------

const char *singbox_gen_chain_failure_message(const char *code) { return failure_text(code).terminal; }
const char *singbox_gen_chain_failure_section_text(const char *code) { return failure_text(code).section; }

int singbox_gen_degrade_chain_failure(singbox_config *doc, const config_record *config, const section_record *section, section_build &b,
                                      const char *code) {
  if (!section) return 0;
  const char *name = section->uci_name.c_str();
  if (section_is_catch_all(section)) {
    logger_log(LOG_LEVEL_ERR, kGen, "Section %s: %s", name, singbox_gen_chain_failure_message(code));
    return -1;
  }
  if (!doc || section->uci_name.empty()) return 0;
  set_chain_state(section, b, 2, code && *code ? code : "chain_outbound_invalid");
  json_object *route = json_object_object_get(doc, "route");
  const char *runtime = section_get_outbound_tag(section, b);
  const char *final_tag = string_member(route, "final");
  if (runtime && final_tag && std::strcmp(final_tag, runtime) == 0) {
    json_object_object_add(route, "final", json_object_new_string(SING_BOX_DIRECT_OUT_TAG));
    logger_log(LOG_LEVEL_WARN, kGen, "Section %s: fallback route.final -> direct-out after chain failure", name);
  }
  json_object *rules = nullptr;
  json_object_object_get_ex(route, "rules", &rules);
  // Shared rules (sniffing, BitTorrent) list every section's inbounds: only
  // this section's entries go, the rule stays for the others.
  const int removed_rules = remove_from_end(rules, [&](json_object *rule) {
    return section_owns_outbound_tag(section, b, string_member(rule, "outbound")) || strip_owned_inbounds(rule, section, b);
  });
  if (removed_rules > 0)
    logger_log(LOG_LEVEL_WARN, kGen, "Section %s: removed %d route rule(s) after chain failure", name, removed_rules);
  json_object *dns = json_object_object_get(doc, "dns");
  json_object *servers = nullptr, *dns_rules = nullptr;
  json_object_object_get_ex(dns, "servers", &servers);
  json_object_object_get_ex(dns, "rules", &dns_rules);
  const int removed_servers =
      remove_from_end(servers, [&](json_object *s) { return section_owns_dns_tag(section, string_member(s, "tag")); });
  const int removed_dns_rules =
      remove_from_end(dns_rules, [&](json_object *r) { return section_owns_dns_tag(section, string_member(r, "server")); });
  const char *dns_final = string_member(dns, "final");
  if (dns_final && section_owns_dns_tag(section, dns_final)) {
    const char *main_tag = singbox_dns_main_server_tag(config);
    json_object_object_add(dns, "final", json_object_new_string(main_tag));
    logger_log(LOG_LEVEL_WARN, kGen, "Section %s: fallback dns.final -> %s after chain failure", name, main_tag);
  }
  if (removed_servers > 0 || removed_dns_rules > 0)
    logger_log(LOG_LEVEL_WARN, kGen, "Section %s: removed %d DNS server(s) and %d DNS rule(s) after chain failure", name,
               removed_servers, removed_dns_rules);
  json_object *inbounds = nullptr;
  json_object_object_get_ex(doc, "inbounds", &inbounds);
  const int removed_inbounds = remove_from_end(
      inbounds, [&](json_object *i) { return section_owns_inbound_tag(section, b, string_member(i, "tag")); });
  if (removed_inbounds > 0)
    logger_log(LOG_LEVEL_WARN, kGen, "Section %s: removed %d inbound(s) after chain failure", name, removed_inbounds);
  singbox_sections_remove_outbounds(doc, section, b);
  logger_log(LOG_LEVEL_WARN, kGen, "Section %s degraded after chain failure: %s", name,
             singbox_gen_chain_failure_section_text(code));
  status_cache_clear_section_outbounds(name);
  status_cache_set_degraded(name, singbox_gen_chain_failure_section_text(code));
  return 0;
}

// ---- the chain pass ----------------------------------------------------------------------

namespace {

// One section in the chain pass: the document, the section and the outbounds
// its chain applies to.
struct chain_pass {
  singbox_config *doc;
  const config_record *config;
  const section_record *s;
  section_build &sb;
  const char *name;
  const char *runtime;
  std::string detour;
  std::vector<json_object *> targets;  // nullptr marks a member outside the failover policy

  // 0 once degraded, -1 when the apply must be abandoned.
  int degrade(const std::string &why) {
    return singbox_gen_degrade_chain_failure(doc, config, s, sb, why.c_str()) < 0 ? -1 : 0;
  }
};

// What the detour pass did to each target.
struct detour_tally {
  int applied = 0, policy = 0, xray = 0, helper = 0, loopback = 0, bound = 0;
};

bool section_wants_chain(const section_record *s, const section_build &sb, size_t index, const std::vector<bool> &built) {
  if (!s || !sb.enabled || !text_set(s->chain_type)) return false;
  if (index >= built.size() || !built[index]) return false;  // left out of this apply already
  return s->connection_type != SECTION_TYPE_VPN || section_failover_uses_chain(s, sb);
}

// The member outbounds of a grouped section, else its runtime outbound.
std::vector<json_object *> chain_targets(singbox_config *doc, const section_record *s, const section_build &sb,
                                         const char *runtime) {
  std::vector<json_object *> targets;
  json_object *members = sb.member_tags.get();
  if (array_length(members) == 0) {
    targets.push_back(sing_box_cm_get_outbound(doc, runtime));
    return targets;
  }
  for (size_t i = 0; i < json_object_array_length(members); ++i) {
    const char *tag = json_object_get_string(json_object_array_get_idx(members, i));
    json_object *o = tag && *tag ? sing_box_cm_get_outbound(doc, tag) : nullptr;
    if (!o) continue;
    targets.push_back(section_tag_outside_failover(s, sb, tag) ? o : nullptr);
  }
  return targets;
}

// True when xray chains every chain-capable target itself, so sing-box adds
// no detour.
bool xray_owns_chain(chain_pass &p) {
  runtime_outbound_counts census;
  for (json_object *o : p.targets)
    if (o) singbox_sections_count_runtime_outbound(p.s, p.sb, o, &census);
  if (census.total > 0 && census.xray_bridge == census.total) {
    logger_log(LOG_LEVEL_INFO, kGen,
               "Section %s: skipping sing-box chain detour because xray owns chain for xray-only runtime", p.name);
    return true;
  }
  if (text_is(p.s->chain_type, "proxy") && census.xray_bridge > 0 && census.other == 0 &&
      (census.direct_bind > 0 || census.local_loopback > 0)) {
    set_chain_state(p.s, p.sb, 1, census.direct_bind > 0 ? "direct_bind_unchained" : "local_loopback_unchained");
    logger_log(LOG_LEVEL_WARN, kGen,
               "Section %s: skipping sing-box chain detour because xray owns every chain-capable runtime member "
               "(xray=%d, direct_bind=%d, local_loopback=%d, helper=%d)",
               p.name, census.xray_bridge, census.direct_bind, census.local_loopback, census.helper_bridge);
    return true;
  }
  return false;
}

// Why a proxy chain of the given kind could not be built.
std::string proxy_chain_failure_cause(const section_build &sb, const std::string &proxy_type) {
  const ProxyConfig *proxy = sb.chain_proxy_record.get();
  if (proxy_type == "url") {
    if (sb.chain_singbox_status == 2) return sb.chain_singbox_reason ? sb.chain_singbox_reason : "chain_sing_emit_invalid";
    if (proxy && proxy_orchestrator_route_is(proxy, ROUTE_XRAY)) return xray_bridge_cause(proxy);
    return proxy ? "chain_outbound_invalid" : "chain_url_invalid";
  }
  if (proxy_type == "xray") return proxy ? xray_bridge_cause(proxy) : "xray_bridge_not_assigned";
  return "chain_outbound_invalid";
}

json_ptr interface_chain_outbound(const section_record *s, const std::string &detour) {
  json_ptr chain(json_object_new_object());
  json_object_object_add(chain.get(), "type", json_object_new_string("direct"));
  json_object_object_add(chain.get(), "tag", json_object_new_string(detour.c_str()));
  json_object_object_add(chain.get(), "bind_interface", json_object_new_string(s->chain_interface->c_str()));
  json_object_object_add(chain.get(), "routing_mark", json_object_new_int64(SING_BOX_PROXY_ROUTING_MARK));
  return chain;
}

// The second hop "detour_<section>", or nullptr with the failure's cause.
json_ptr build_chain_hop(chain_pass &p, std::string *cause) {
  const std::string proxy_type = text_set(p.s->chain_proxy_type) ? *p.s->chain_proxy_type : "";
  if (text_is(p.s->chain_type, "vpn") && text_set(p.s->chain_interface)) return interface_chain_outbound(p.s, p.detour);
  if (text_is(p.s->chain_type, "proxy") && !proxy_type.empty()) {
    json_ptr chain =
        singbox_sections_chain_outbound(p.config, p.s, p.sb, proxy_type.c_str(), p.detour.c_str(), nullptr, p.runtime);
    if (!chain) *cause = proxy_chain_failure_cause(p.sb, proxy_type);
    return chain;
  }
  logger_log(LOG_LEVEL_ERR, kGen, "Section %s: failed to create chain outbound", p.name);
  *cause = "chain_outbound_invalid";
  return nullptr;
}

// Outbounds without a server of their own cannot dial through a detour.
bool main_outbound_takes_detour(const chain_pass &p) {
  const char *main_type = string_member(sing_box_cm_get_outbound(p.doc, p.runtime), "type");
  if (main_type && (!std::strcmp(main_type, "direct") || !std::strcmp(main_type, "block") || !std::strcmp(main_type, "dns"))) {
    logger_log(LOG_LEVEL_WARN, kGen, "Section %s: detour not supported for %s outbound, skipping chain", p.name, main_type);
    return false;
  }
  return true;
}

// Sets the detour on every target that can dial through it; the others stay
// terminal and are counted by the reason.
detour_tally attach_detour(const chain_pass &p) {
  detour_tally t;
  for (json_object *o : p.targets) {
    if (!o) {
      ++t.policy;
      continue;
    }
    const char *tag = string_member(o, "tag");
    if (singbox_sections_outbound_is_xray_bridge(p.s, p.sb, o)) {
      ++t.xray;
    } else if (singbox_sections_outbound_is_helper_bridge(p.s, p.sb, o)) {
      ++t.helper;
    } else if (outbound_server_is_loopback(o)) {
      ++t.loopback;
      logger_log(LOG_LEVEL_WARN, kGen,
                 "Section %s: leaving local loopback outbound %s unchained (loopback-target proxy must stay terminal)",
                 p.name, tag ? tag : "");
    } else if (outbound_is_direct_bind(o)) {
      ++t.bound;
      logger_log(LOG_LEVEL_WARN, kGen,
                 "Section %s: leaving direct bind_interface member %s unchained (direct bind_interface outbound does "
                 "not support chain detour)",
                 p.name, tag ? tag : "");
    } else {
      json_object_object_add(o, "detour", json_object_new_string(p.detour.c_str()));
      ++t.applied;
    }
  }
  return t;
}

// Records what the detour pass achieved: a configured chain, a chain left out
// for loopback-only outbounds, or a degrade.
int settle_chain(chain_pass &p, const detour_tally &t) {
  if (t.applied > 0 || t.xray > 0) {
    if (t.bound > 0 && p.sb.chain_state == 0) set_chain_state(p.s, p.sb, 1, "direct_bind_unchained");
    else if (t.loopback > 0 && p.sb.chain_state == 0) set_chain_state(p.s, p.sb, 1, "local_loopback_unchained");
    logger_log(LOG_LEVEL_INFO, kGen,
               "Section %s: chain configured — %d detour(s) applied, %d failover member(s) excluded by policy, %d "
               "xray-bridge member(s) skipped, %d helper bridge member(s) left unchained, %d local loopback "
               "member(s) left unchained, %d direct bind_interface member(s) left unchained",
               p.name, t.applied, t.policy, t.xray, t.helper, t.loopback, t.bound);
    return 0;
  }
  if (t.loopback > 0 && t.helper == 0 && t.bound == 0) {
    sing_box_cm_remove_outbound(p.doc, p.detour.c_str());
    set_chain_state(p.s, p.sb, 1, "local_loopback_unchained");
    logger_log(LOG_LEVEL_WARN, kGen, "Section %s: chain skipped because all runtime outbounds target local loopback", p.name);
    return 0;
  }
  return p.degrade(t.helper > 0 && t.bound == 0   ? "chain_helper_unsupported"
                   : t.bound > 0 && t.helper == 0 ? "chain_direct_bind_unsupported"
                                                  : "chain_detour_not_applied");
}

// The chain of one built section: 0, or -1 when the apply must be abandoned.
int apply_section_chain(singbox_config *doc, const config_record *config, const section_record *s, section_build &sb) {
  const char *name = s->uci_name.empty() ? "(unknown)" : s->uci_name.c_str();
  const char *runtime = section_get_outbound_tag(s, sb);
  if (!runtime) {
    logger_log(LOG_LEVEL_ERR, kGen, "Section %s: built runtime has no route tag for chain second pass", name);
    return 0;
  }
  if (!sing_box_cm_get_outbound(doc, runtime) && array_length(sb.member_tags.get()) == 0) return 0;
  chain_pass p{doc, config, s, sb, name, runtime, "detour_" + s->uci_name, chain_targets(doc, s, sb, runtime)};
  if (sb.chain_state == 2 && text_set(sb.chain_cause)) return p.degrade(*sb.chain_cause);
  if (xray_owns_chain(p)) return 0;
  std::string cause;
  json_ptr chain = build_chain_hop(p, &cause);
  if (!chain) return p.degrade(cause);
  if (!main_outbound_takes_detour(p)) return p.degrade("chain_detour_unsupported");
  sing_box_cm_add_raw_outbound(doc, std::move(chain));
  return settle_chain(p, attach_detour(p));
}

}  // namespace

int singbox_gen_apply_chain_detours(singbox_config *doc, const config_record *config, apply_build &build, const std::vector<bool> &built) {
  if (!doc || !config) return 0;
  for (size_t index = 0; index < config->sections.size(); ++index) {
    const section_record *s = config->sections[index].get();
    section_build &sb = build.sections[index];
    if (!section_wants_chain(s, sb, index, built)) continue;
    if (apply_section_chain(doc, config, s, sb) < 0) return -1;
  }
  return 0;
}
