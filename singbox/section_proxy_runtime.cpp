// The section proxy runtime (see section_proxy_runtime.h).
#include "singbox/section_proxy_runtime.h"

#include "config/section_engine_preference.h"
#include "config/section_utils.h"
#include "core/logger.h"
#include "engine/route_orchestrator.h"
#include "xray/xray_outbound.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"
#include "proxy/xray_importer.h"
#include "singbox/singbox_emit.h"
#include "xray/xray_bridge_runtime.h"

namespace {

constexpr const char *kModule = "section_proxy_runtime";

const char *section_name_or(const section_record *section, const char *fallback) {
  return section && !section->uci_name.empty() ? section->uci_name.c_str() : fallback;
}

// ---- port assignment ---------------------------------------------------------

struct port_walk {
  uint32_t *next_port;
  bool *needs_xray;
  int *overflow;
};

void assign_one(port_walk &walk, ProxyConfig *proxy, const section_record *section, bool announce) {
  if (!proxy) return;
  proxy->xray_bridge_port = 0;
  proxy->xray_bridge_state = XRAY_BRIDGE_NONE;
  if (!proxy_orchestrator_route_is(proxy, ROUTE_XRAY)) return;
  *walk.needs_xray = true;
  if (*walk.next_port > static_cast<uint32_t>(XRAY_BRIDGE_PORT_LAST)) {
    ++*walk.overflow;
    return;
  }
  proxy->xray_bridge_port = static_cast<int32_t>((*walk.next_port)++);
  section_proxy_runtime_mark_bridge(proxy);
  if (announce)
    logger_log(LOG_LEVEL_INFO, kModule, "%s: requires xray (port %d)",
               section_proxy_runtime_proxy_label(section, proxy).c_str(), proxy->xray_bridge_port);
}

void clear_bridge(ProxyConfig *proxy) {
  if (!proxy) return;
  proxy->xray_bridge_port = 0;
  proxy->xray_bridge_state = XRAY_BRIDGE_NONE;
}

void assign_members(port_walk &walk, const section_record *section, section_build &b) {
  if (!section || !b.enabled) return;
  for (ProxyConfigPtr &p : b.parsed_proxies) assign_one(walk, p.get(), section, false);
  // A failover that cannot take over keeps no bridge: xray would carry a
  // proxy nothing routes to.
  const bool failover = section_failover_active(section, b) != 0;
  auto failover_proxy = [&](ProxyConfig *p) {
    if (failover)
      assign_one(walk, p, section, true);
    else
      clear_bridge(p);
  };
  failover_proxy(b.failover_proxy_record.get());
  for (ProxyConfigPtr &p : b.failover_proxy_records) failover_proxy(p.get());
}

void assign_chain(port_walk &walk, const section_record *section, section_build &b) {
  if (section && b.enabled && b.chain_proxy_record)
    assign_one(walk, b.chain_proxy_record.get(), section, true);
}

// ---- port check -----------------------------------------------------------------

struct port_check {
  bool seen[XRAY_BRIDGE_POOL_SIZE] = {};
  int valid = 1;
};

int check_port(ProxyConfig *proxy, const section_record *section, void *data) {
  auto *check = static_cast<port_check *>(data);
  const int port = proxy->xray_bridge_port;
  if (port == 0) return 1;
  const int index = port - XRAY_BRIDGE_PORT_FIRST;
  if (index < 0 || index >= XRAY_BRIDGE_POOL_SIZE) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: assigned xray bridge port %d is outside the managed pool",
               section_proxy_runtime_proxy_label(section, proxy).c_str(), port);
    check->valid = 0;
  } else if (check->seen[index]) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: duplicate xray bridge port %d",
               section_proxy_runtime_proxy_label(section, proxy).c_str(), port);
    check->valid = 0;
  } else {
    check->seen[index] = true;
  }
  return 1;
}

// ---- chain artifacts ---------------------------------------------------------------

struct artifact_route {
  const char *words;
  const char *tag;
  const char *unavailable, *rejected, *invalid;
};
constexpr artifact_route kArtifactRoutes[] = {
    {"sing-box", "__chain_sing_cache", "chain_sing_route_unavailable", "chain_sing_emit_rejected",
     "chain_sing_emit_invalid"},
    {"xray", "__chain_xray_cache", "chain_xray_route_unavailable", "chain_xray_emit_rejected",
     "chain_xray_emit_invalid"},
};

void store_artifact(const section_record *section, section_build &b, int route, json_ptr outbound, int32_t state, const char *code) {
  if (route == CHAIN_ROUTE_SINGBOX) {
    b.chain_outbound = std::move(outbound);
    b.chain_singbox_status = state;
    b.chain_singbox_reason = code;
  } else {
    b.chain_xray_outbound = std::move(outbound);
    b.chain_xray_status = state;
    b.chain_xray_reason = code;
  }
}

}  // namespace

// ---- traversal ---------------------------------------------------------------------

int section_proxy_runtime_needs_xray_cb(ProxyConfig *proxy, const section_record *, void *data) {
  auto *probe = static_cast<section_proxy_runtime_xray_probe *>(data);
  if (!probe || probe->found) return 1;
  probe->found = probe->active_only ? proxy_xray_bridge_ready(proxy) != 0 : proxy_has_xray_bridge_port(proxy) != 0;
  return 1;
}

// ---- parsing ------------------------------------------------------------------------

std::string section_proxy_runtime_proxy_label(const section_record *section, const ProxyConfig *proxy) {
  return proxy_describe_source(proxy, nullptr, section ? section->uci_name.c_str() : nullptr, 1024);
}

ProxyConfigPtr section_proxy_runtime_parse_link(const section_record *section, const char *link, uint32_t role,
                                                const char *what) {
  if (!link || !*link) return nullptr;
  ProxyConfigPtr proxy = proxy_parse_url_labeled(link, section ? section->uci_name.c_str() : nullptr);
  if (!proxy) {
    logger_log(LOG_LEVEL_ERR, kModule, "Section %s: failed to parse %s (%s)", section_name_or(section, "?"),
               what ? what : "proxy", proxy_parser_last_error());
    return nullptr;
  }
  proxy->role = role;
  return proxy;
}

ProxyConfigPtr section_proxy_runtime_parse_outbound_json(const char *json, uint32_t role, const char *section_name) {
  if (!json || !*json) return nullptr;
  std::string previous = proxy_parser_set_context(section_name);
  ProxyConfigPtr proxy = xray_parser_parse_config_text(json, section_name);
  proxy_parser_set_context(previous.empty() ? nullptr : previous.c_str());
  if (proxy) proxy->role = role;
  return proxy;
}

void section_proxy_runtime_prepare_chain_proxy(const section_record *section, section_build &b) {
  if (!section) return;
  section_proxy_runtime_clear_chain_artifacts(section, b);
  b.chain_proxy_record.reset();
  if (!b.enabled || !text_is(section->chain_type, "proxy")) return;
  ProxyConfigPtr proxy;
  if (text_is(section->chain_proxy_type, "xray")) {
    proxy = section_proxy_runtime_parse_outbound_json(
        text_set(section->chain_outbound_json) ? section->chain_outbound_json->c_str() : nullptr, PROXY_ROLE_CHAIN,
        section->uci_name.c_str());
  } else if (!text_set(section->chain_proxy_type) || text_is(section->chain_proxy_type, "url")) {
    proxy = section_proxy_runtime_parse_link(section, text_set(section->chain_proxy) ? section->chain_proxy->c_str()
                                                                                      : nullptr,
                                             PROXY_ROLE_CHAIN, "chain proxy");
  }
  if (!proxy) return;
  if (proxy->type == PROXY_TYPE_NAIVE) {
    // NaiveProxy runs only as its own helper listener, never as a second hop.
    logger_log(LOG_LEVEL_WARN, kModule,
               "%s: rejecting unsupported chain proxy type %s (use a dedicated proxy_config_type=naive section instead)",
               section_proxy_runtime_proxy_label(section, proxy.get()).c_str(), proxy_type_name(proxy->type));
    b.chain_state = 2;
    b.chain_cause = std::string("chain_url_unsupported");
    return;
  }
  section_proxy_runtime_apply_force_singbox(section, proxy.get());
  section_proxy_runtime_apply_force_xray(section, b, proxy.get());
  b.chain_proxy_record = std::move(proxy);
}

void section_proxy_runtime_prepare_failover_proxy(const section_record *section, section_build &b) {
  if (!section) return;
  b.failover_proxy_record.reset();
  if (!b.enabled || !b.failover_enabled ||
      (text_set(section->failover_type) && !text_is(section->failover_type, "proxy")))
    return;
  if (text_is(section->failover_proxy_type, "xray")) {
    b.failover_proxy_record = section_proxy_runtime_parse_outbound_json(
        text_set(section->failover_outbound_json) ? section->failover_outbound_json->c_str() : nullptr,
        PROXY_ROLE_FAILOVER, section->uci_name.c_str());
    return;
  }
  if (text_set(section->failover_proxy_type) && !text_is(section->failover_proxy_type, "url")) return;
  ProxyConfigPtr proxy = section_proxy_runtime_parse_link(
      section, text_set(section->failover_proxy) ? section->failover_proxy->c_str() : nullptr, PROXY_ROLE_FAILOVER,
      "failover proxy");
  if (!proxy) return;
  if (proxy->type == PROXY_TYPE_MIERU || proxy->type == PROXY_TYPE_NAIVE) {
    logger_log(LOG_LEVEL_WARN, kModule, "%s: rejecting unsupported failover proxy type %s",
               section_proxy_runtime_proxy_label(section, proxy.get()).c_str(), proxy_type_name(proxy->type));
    return;
  }
  section_proxy_runtime_apply_force_singbox(section, proxy.get());
  section_proxy_runtime_apply_force_xray(section, b, proxy.get());
  b.failover_proxy_record = std::move(proxy);
}

// ---- xray bridge ports ------------------------------------------------------------

int32_t section_proxy_runtime_mark_bridge(ProxyConfig *proxy) {
  if (!proxy) return XRAY_BRIDGE_NONE;
  proxy->xray_bridge_state = proxy->xray_bridge_port > 0 ? XRAY_BRIDGE_ASSIGNED : XRAY_BRIDGE_NONE;
  return proxy->xray_bridge_state;
}

int section_proxy_runtime_assign_xray_ports(const config_record *config, apply_build &build, standalone_section *extra,
                                            uint32_t *next_port, bool *needs_xray, int *overflow) {
  uint32_t unused_port = XRAY_BRIDGE_PORT_FIRST;
  bool unused_flag = false;
  int unused_count = 0;
  port_walk walk{next_port ? next_port : &unused_port, needs_xray ? needs_xray : &unused_flag,
                 overflow ? overflow : &unused_count};
  const bool extra_outside = extra && section_proxy_runtime_is_outside_config(config, extra->section.get());
  if (extra_outside) assign_members(walk, extra->section.get(), extra->build);
  for (size_t i = 0; config && i < config->sections.size(); ++i) assign_members(walk, config->sections[i].get(), build.sections[i]);
  // Chain proxies come last, so the members' ports do not move when a chain
  // is added or removed.
  if (extra_outside) assign_chain(walk, extra->section.get(), extra->build);
  for (size_t i = 0; config && i < config->sections.size(); ++i) assign_chain(walk, config->sections[i].get(), build.sections[i]);
  return 1;
}

int section_proxy_runtime_check_xray_ports(const config_record *config, apply_build &build, standalone_section *extra) {
  port_check check;
  section_proxy_runtime_for_each_proxy(config, build, extra, check_port, &check);
  return check.valid;
}

// ---- chain artifacts --------------------------------------------------------------

void section_proxy_runtime_clear_chain_artifacts(const section_record *section, section_build &b) {
  if (!section) return;
  store_artifact(section, b, CHAIN_ROUTE_SINGBOX, nullptr, CHAIN_ARTIFACT_NONE, nullptr);
  store_artifact(section, b, CHAIN_ROUTE_XRAY, nullptr, CHAIN_ARTIFACT_NONE, nullptr);
}

void section_proxy_runtime_prepare_chain_artifacts(const section_record *section, section_build &b) {
  if (!section || !b.enabled || !b.chain_proxy_record || !text_is(section->chain_type, "proxy"))
    return;
  if (text_set(section->chain_proxy_type) && !text_is(section->chain_proxy_type, "url")) return;
  section_proxy_runtime_prepare_chain_artifact(section, b, CHAIN_ROUTE_SINGBOX);
  section_proxy_runtime_prepare_chain_artifact(section, b, CHAIN_ROUTE_XRAY);
}

void section_proxy_runtime_prepare_chain_artifact(const section_record *section, section_build &b, int route) {
  if (!section || !b.chain_proxy_record || (route != CHAIN_ROUTE_SINGBOX && route != CHAIN_ROUTE_XRAY))
    return;
  const artifact_route &r = kArtifactRoutes[route];
  const ProxyConfig *proxy = b.chain_proxy_record.get();
  const std::string label = section_proxy_runtime_proxy_label(section, proxy);
  const uint32_t engine = route == CHAIN_ROUTE_SINGBOX ? ROUTE_SINGBOX : ROUTE_XRAY;

  RoutePlan plan;
  if (!proxy_orchestrator_build_route_plan_for(proxy, engine, &plan)) {
    store_artifact(section, b, route, nullptr, CHAIN_ARTIFACT_UNAVAILABLE, r.unavailable);
    // A chain proxy that runs on xray has no sing-box copy by design.
    if (route == CHAIN_ROUTE_SINGBOX && proxy_orchestrator_route_is(proxy, ROUTE_XRAY)) return;
    logger_log(LOG_LEVEL_WARN, kModule, "%s: %s chain artifact is unavailable (%s)", label.c_str(), r.words,
               r.unavailable);
    return;
  }
  EmitResult result = route == CHAIN_ROUTE_SINGBOX ? singbox_emit_plan(&plan, r.tag, true)
                                                   : xray_chain_emit_outbound(proxy, &plan, r.tag, label.c_str());
  if (result.status == EMIT_EMITTED && result.outbound) {
    store_artifact(section, b, route, std::move(result.outbound), CHAIN_ARTIFACT_READY, nullptr);
    logger_log(LOG_LEVEL_INFO, kModule, "%s: prepared %s chain artifact", label.c_str(), r.words);
    return;
  }
  const char *code = result.status == EMIT_SKIPPED    ? r.unavailable
                     : result.status == EMIT_REJECTED ? r.rejected
                                                      : r.invalid;
  store_artifact(section, b, route, nullptr, CHAIN_ARTIFACT_UNAVAILABLE, code);
  logger_log(LOG_LEVEL_ERR, kModule, "%s: failed to prepare %s chain artifact (%s)", label.c_str(), r.words, code);
}
