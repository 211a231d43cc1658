// Member outbounds of the per-section build: every proxy, helper, interface
// and user outbound a section is carried by is made here, never field by
// field in the section builders.
#include "singbox/member_outbounds.h"

#include <net/if.h>

#include <string>

#include "config/section_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/validators.h"
#include "engine/route_orchestrator.h"
#include "proxy/link_fields.h"
#include "singbox/section_route_rules.h"
#include "singbox/singbox_emit.h"
#include "xray/xray_bridge_runtime.h"

namespace {

constexpr const char *kSections = "singbox_sections";

const char *label_or(const char *label, const char *tag) {
  if (label && *label) return label;
  return tag && *tag ? tag : "(unknown)";
}

const char *type_of(json_object *outbound) {
  json_object *type = nullptr;
  if (!outbound || !json_object_object_get_ex(outbound, "type", &type)) return "";
  const char *text = json_object_get_string(type);
  return text ? text : "";
}

bool is_udp_over_tcp_type(proxy_type_t type) {
  return type == PROXY_TYPE_SOCKS || type == PROXY_TYPE_SOCKS5 || type == PROXY_TYPE_SHADOWSOCKS;
}

// Outbounds that dial a remote server or bind an interface leave the router
// with the proxy mark so the interception rules never take them back in.
void set_proxy_routing_mark(json_object *outbound) {
  json_object_object_del(outbound, "routing_mark");
  json_object_object_add(outbound, "routing_mark", json_object_new_int64(SING_BOX_PROXY_ROUTING_MARK));
}

}  // namespace

json_ptr singbox_sections_local_socks_outbound(const char *tag, int port) {
  if (!tag || !*tag || port < 1) return nullptr;
  json_ptr outbound(json_object_new_object());
  json_object_object_add(outbound.get(), "type", json_object_new_string("socks"));
  json_object_object_add(outbound.get(), "tag", json_object_new_string(tag));
  json_object_object_add(outbound.get(), "server", json_object_new_string(SECTION_LOCAL_SOCKS_SERVER));
  json_object_object_add(outbound.get(), "server_port", json_object_new_int(port));
  json_object_object_add(outbound.get(), "version", json_object_new_string("5"));
  return outbound;
}

json_ptr singbox_sections_xray_bridge_outbound(const ProxyConfig *proxy, const char *tag, const char *label) {
  if (proxy && proxy_xray_bridge_ready(proxy) && proxy->xray_bridge_port > 0)
    return singbox_sections_local_socks_outbound(tag, proxy->xray_bridge_port);
  logger_log(LOG_LEVEL_ERR, kSections, "%s: xray outbound requires prepared xray bridge", label_or(label, tag));
  return nullptr;
}

void singbox_sections_apply_udp_over_tcp(json_object *outbound, const section_record *section, const char *tag) {
  if (!outbound || !section || !section->enable_udp_over_tcp) return;
  const std::string type = type_of(outbound);
  if (type != "socks" && type != "shadowsocks") return;
  json_object *uot = json_object_new_object();
  json_object_object_add(uot, "enabled", json_object_new_boolean(1));
  json_object_object_add(uot, "version", json_object_new_int(2));
  json_object_object_del(outbound, "udp_over_tcp");
  json_object_object_add(outbound, "udp_over_tcp", uot);
  logger_log(LOG_LEVEL_DEBUG, kSections, "Enabled UDP over TCP v2 for %s", tag && *tag ? tag : "(unknown)");
}

void singbox_sections_apply_tls_fragment(json_object *outbound, const config_record *config,
                                         const ProxyConfig *proxy, const char *tag) {
  if (!outbound || !config || !(config->tls_fragment || config->tls_record_fragment)) return;
  if (proxy) {
    const char *security = proxy_config_effective_security(proxy);
    if (!security || !*security || std::string(security) == "none") return;
    if (proxy->type == PROXY_TYPE_SHADOWSOCKS || proxy->type == PROXY_TYPE_HYSTERIA ||
        proxy->type == PROXY_TYPE_HYSTERIA2)
      return;
  }
  json_object *tls = nullptr;
  if (!json_object_object_get_ex(outbound, "tls", &tls) || !json_object_is_type(tls, json_type_object)) return;
  singbox_tls_apply_fragment_options(tls, config);
  logger_log(LOG_LEVEL_DEBUG, kSections, "Applied global TLS fragmentation settings to %s",
             tag && *tag ? tag : "(unknown)");
}

json_ptr singbox_sections_emit_proxy_outbound(const config_record *config, const section_record *section,
                                              const ProxyConfig *proxy, const char *tag, const char *label,
                                              member_outbound_result *details) {
  if (!proxy || !tag || !*tag) return nullptr;
  RoutePlan plan;
  proxy_route_plan_init(&plan);
  if (proxy->extra->raw_singbox_outbound.empty() && proxy->extra->raw_xray_outbound.empty())
    proxy_orchestrator_build_route_plan(proxy, &plan);
  const char *name = section ? section->uci_name.c_str() : nullptr;
  EmitResult result = singbox_emit_bridge_emit(proxy, &plan, tag, true, name);
  json_ptr outbound;
  if (result.status == EMIT_EMITTED && result.outbound) outbound = std::move(result.outbound);
  if (details) {
    details->details.status = result.status;
    details->details.trace = result.trace;
  }
  proxy_emit_result_release(&result);
  if (outbound) {
    set_proxy_routing_mark(outbound.get());
    if (is_udp_over_tcp_type(proxy->type)) singbox_sections_apply_udp_over_tcp(outbound.get(), section, tag);
    singbox_sections_apply_tls_fragment(outbound.get(), config, proxy, tag);
    return outbound;
  }
  if (result.status == EMIT_REJECTED) {
    if (details) details->status = MEMBER_REJECTED;
    return nullptr;
  }
  logger_log(LOG_LEVEL_ERR, kSections, "%s: failed to convert proxy to sing-box outbound", label_or(label, tag));
  if (details) details->status = MEMBER_FAILED;
  return nullptr;
}

member_outbound_result singbox_sections_member_outbound(const config_record *config, const section_record *section, const section_build &b,
                                                        const ProxyConfig *proxy, const char *tag,
                                                        const char *label) {
  member_outbound_result result;
  if (!section || !proxy || !tag || !*tag) return result;
  if (proxy_xray_bridge_ready(proxy)) {
    result.outbound = singbox_sections_xray_bridge_outbound(proxy, tag, label);
    if (result.outbound) {
      result.status = MEMBER_BUILT;
      result.via_xray_bridge = true;
    }
    return result;
  }
  // A member sing-box would carry cannot be chained without the section's
  // sing-box chain artifact: it is left out rather than used unchained.
  const bool url_chain = text_is(section->chain_type, "proxy") &&
                         (!text_set(section->chain_proxy_type) || text_is(section->chain_proxy_type, "url"));
  if (url_chain && !b.chain_outbound && !proxy_xray_bridge_ready(b.chain_proxy_record.get()) &&
      b.chain_singbox_status == 2 && !proxy_orchestrator_route_is(proxy, ROUTE_XRAY)) {
    logger_log(LOG_LEVEL_WARN, kSections,
               "%s: skipped native sing-box member because section chain artifact is unavailable (%s)",
               label_or(label, tag), b.chain_singbox_reason ? b.chain_singbox_reason : "chain_sing_emit_invalid");
    result.status = MEMBER_SKIPPED;
    return result;
  }
  if (proxy->type == PROXY_TYPE_NAIVE && section_is_naive(section, b)) {
    if (proxy->helper_local_port >= 1) {
      result.outbound = singbox_sections_local_socks_outbound(tag, proxy->helper_local_port);
      if (result.outbound) result.status = MEMBER_BUILT;
    } else {
      result.status = MEMBER_NAIVE_NO_PORT;
    }
    return result;
  }
  if (proxy_orchestrator_route_is(proxy, ROUTE_XRAY)) {
    result.status = MEMBER_NEEDS_XRAY;
    return result;
  }
  result.outbound = singbox_sections_emit_proxy_outbound(config, section, proxy, tag, label, &result);
  if (result.outbound) result.status = MEMBER_BUILT;
  return result;
}

int singbox_sections_add_member_outbound(singbox_config *doc, const config_record *config,
                                         const section_record *section, const section_build &b, const ProxyConfig *proxy, const char *tag,
                                         const char *desync_mark, bool lenient, bool skip_allowed) {
  if (!doc || !section || !proxy || !tag || !*tag) return -1;
  const std::string label = proxy_describe_source(proxy, nullptr, section->uci_name.c_str());
  member_outbound_result built = singbox_sections_member_outbound(config, section, b, proxy, tag, label.c_str());
  switch (built.status) {
    case MEMBER_SKIPPED:
      return 1;
    case MEMBER_NEEDS_XRAY:
      if (lenient)
        logger_log(LOG_LEVEL_WARN, kSections,
                   proxy->force_xray
                       ? "%s: bootstrap: skipping proxy (force_xray is enabled, but no xray bridge was assigned)"
                       : "%s: bootstrap: skipping proxy (needs xray fallback, but no xray bridge was assigned)",
                   label.c_str());
      return 1;
    case MEMBER_REJECTED:
      return skip_allowed ? 1 : -1;
    case MEMBER_BUILT:
      if (built.outbound) return singbox_sections_add_outbound_with_mark(doc, std::move(built.outbound), section,
                                                                         desync_mark) < 0 ? -1 : 0;
      break;
    default:
      break;
  }
  const bool naive = built.status == MEMBER_NAIVE_NO_PORT;
  if (skip_allowed) {
    logger_log(LOG_LEVEL_WARN, kSections,
               naive ? "%s: bootstrap: skipping proxy (naive helper port was not assigned)"
                     : "%s: bootstrap: skipping proxy (failed to build outbound)",
               label.c_str());
    return 1;
  }
  logger_log(LOG_LEVEL_ERR, kSections,
             naive ? "%s: bootstrap: naive helper is required, but no helper port was assigned"
                   : "%s: bootstrap: failed to build outbound",
             label.c_str());
  return -1;
}

json_ptr singbox_outbound_json_extract(const char *text, const char *tag, std::string &refusal) {
  if (!text || !*text || !tag) return nullptr;
  json_ptr value = json_parse_object_strict(text);
  if (!value || !json_object_is_type(value.get(), json_type_object)) {
    refusal = "invalid outbound JSON";
    return nullptr;
  }
  json_object *list = nullptr;
  if (json_object_object_get_ex(value.get(), "outbounds", &list) && json_object_is_type(list, json_type_array) &&
      json_object_array_length(list) > 0) {
    json_object *first = json_object_array_get_idx(list, 0);
    if (!first || !json_object_is_type(first, json_type_object)) {
      refusal = "failed to extract outbound from JSON";
      return nullptr;
    }
    value = json_ptr(json_object_get(first));
  }
  for (const char *key : {"inbounds", "log", "route", "dns", "ntp", "experimental", "endpoints", "services", "tag"})
    json_object_object_del(value.get(), key);
  json_object_object_add(value.get(), "tag", json_object_new_string(tag));
  return value;
}

json_ptr singbox_sections_parse_outbound_json(const char *text, const char *tag, const char *label) {
  std::string refusal;
  json_ptr value = singbox_outbound_json_extract(text, tag, refusal);
  if (!value && !refusal.empty()) logger_log(LOG_LEVEL_ERR, kSections, "%s: %s", label_or(label, tag), refusal.c_str());
  return value;
}

json_ptr singbox_sections_role_outbound(const config_record *config, const section_record *section, section_build &b, int role,
                                        const char *type, const char *tag, const char *desync_mark,
                                        const char *label) {
  if (!section || !tag || !*tag || !type || !*type) return nullptr;
  ProxyConfig *proxy = nullptr;
  const config_text *json_text = nullptr;
  std::string description;
  if (role == SECTION_ROLE_FAILOVER) {
    proxy = b.failover_proxy_record.get();
    json_text = &section->failover_outbound_json;
    description = proxy_describe_source(proxy, "failover", section->uci_name.c_str());
  } else {
    proxy = b.parsed_proxies.empty() ? nullptr : b.parsed_proxies[0].get();
    json_text = &section_own_outbound_json(section, b);
    description = proxy_describe_source(proxy, nullptr, section->uci_name.c_str());
  }
  if (proxy) label = description.c_str();
  const std::string kind = type;
  json_ptr outbound;
  if (kind == "outbound") {
    outbound = singbox_sections_parse_outbound_json(json_text->has_value() ? (*json_text)->c_str() : nullptr, tag,
                                                    label);
    singbox_sections_apply_udp_over_tcp(outbound.get(), section, tag);
  } else if (kind == "xray") {
    outbound = singbox_sections_xray_bridge_outbound(proxy, tag, label);
  } else if (kind == "url") {
    if (!proxy) {
      logger_log(LOG_LEVEL_ERR, kSections, "%s: prepared proxy URL is not available", label_or(label, tag));
      return nullptr;
    }
    proxy->role = static_cast<uint32_t>(role);
    if (proxy->type == PROXY_TYPE_MIERU || proxy->type == PROXY_TYPE_NAIVE) {
      logger_log(LOG_LEVEL_ERR, kSections, "%s: unsupported proxy type %s for role member outbound",
                 label_or(label, tag), proxy_type_name(proxy->type));
      return nullptr;
    }
    if (!proxy_orchestrator_route_is(proxy, ROUTE_XRAY)) {
      outbound = singbox_sections_emit_proxy_outbound(config, section, proxy, tag, label, nullptr);
    } else if (proxy_xray_bridge_ready(proxy)) {
      outbound = singbox_sections_xray_bridge_outbound(proxy, tag, label);
    } else {
      logger_log(LOG_LEVEL_ERR, kSections, "%s: %s", label_or(label, tag),
                 proxy_has_xray_bridge_port(proxy) ? "xray-required proxy bridge is unavailable after xray preparation"
                                                   : "xray-required proxy has no assigned xray bridge");
      return nullptr;
    }
  } else {
    logger_log(LOG_LEVEL_ERR, kSections, "%s: unsupported proxy type %s", label_or(label, tag), type);
    return nullptr;
  }
  if (outbound) singbox_sections_apply_desync_mark(outbound.get(), section, desync_mark);
  return outbound;
}

int singbox_sections_add_role_outbound(singbox_config *doc, const config_record *config, const section_record *section, section_build &b,
                                       int role, const char *type, const char *tag, const char *desync_mark,
                                       const char *label) {
  json_ptr outbound = singbox_sections_role_outbound(config, section, b, role, type, tag, desync_mark, label);
  if (!outbound || !doc) return -1;
  return sing_box_cm_add_raw_outbound(doc, std::move(outbound)) < 0 ? -1 : 0;
}

int singbox_sections_add_helper_outbound(singbox_config *doc, const section_record *section, const char *tag,
                                         int port, const char *desync_mark) {
  if (!doc || !section || !tag || !*tag || port <= 0) return -1;
  json_ptr outbound = singbox_sections_local_socks_outbound(tag, port);
  if (!outbound) return -1;
  return singbox_sections_add_outbound_with_mark(doc, std::move(outbound), section, desync_mark) < 0 ? -1 : 0;
}

int singbox_sections_add_interface_outbound(singbox_config *doc, const section_record *section, const char *tag,
                                            const char *interface_name, const char *desync_mark) {
  if (!doc || !section || !tag || !*tag || !interface_name || !*interface_name) return -1;
  const char *name = section->uci_name.empty() ? tag : section->uci_name.c_str();
  if (!is_valid_interface_name(interface_name)) {
    logger_log(LOG_LEVEL_ERR, kSections, "Section %s: interface '%s' is invalid, skipping", name, interface_name);
    return -1;
  }
  if (if_nametoindex(interface_name) == 0)
    logger_log(LOG_LEVEL_WARN, kSections,
               "Section %s: interface '%s' is not present at build time, continuing with deferred bind_interface",
               name, interface_name);
  if (sing_box_cm_add_interface_outbound(doc, tag, interface_name) != 0) return -1;
  singbox_sections_apply_desync_mark(sing_box_cm_get_outbound(doc, tag), section, desync_mark);
  return 0;
}
