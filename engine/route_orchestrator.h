// The route orchestrator: for every proxy, which engine carries it (sing-box
// natively, xray behind a local bridge, or nobody), which optional parts of a
// private copy survive, and why, in a decision trace the emitters log and
// honour. The caller's record is never changed.
#pragma once

#include "engine/decision_trace.h"
#include "engine/route_selection.h"
#include "proxy/canonical_proxy.h"
#include "proxy/proxy_caps.h"

#include <cstdint>
#include <string_view>

struct OrchestratorDecision {
  CanonicalProxyPtr model;  // none until a decision succeeds
  EngineCapabilitySet caps;
  RouteRequirements requirements;
  RouteSelection selection;
  DecisionTrace trace;
};

struct RoutePlan {
  ProxyConfigPtr proxy;  // the cleaned copy
  EngineCapabilitySet caps;
  uint32_t route = ROUTE_REJECT;
  DecisionTrace trace;
};

struct proxy_orchestrator_stats {
  uint64_t route_select_calls = 0;
  uint64_t requirements_builds = 0;
  uint64_t singbox_caps_builds = 0;
  uint64_t final_route_caps_builds = 0;
  uint64_t fact_bag_builds = 0;
  uint64_t soft_decision_passes = 0;
  uint64_t soft_decision_matches = 0;
  uint64_t soft_decision_subjects = 0;
  bool operator==(const proxy_orchestrator_stats &) const = default;
};

void proxy_orchestrator_stats_snapshot(proxy_orchestrator_stats *out);
void proxy_orchestrator_stats_reset();

void proxy_route_plan_init(RoutePlan *plan);
void proxy_route_plan_release(RoutePlan *plan);
void proxy_orchestrator_decision_init(OrchestratorDecision *decision);

int proxy_config_is_singbox_protocol(const ProxyConfig *proxy);
int proxy_config_is_orchestrated_protocol(const ProxyConfig *proxy);
int proxy_config_has_raw_xray(const ProxyConfig *proxy);
int proxy_config_has_raw_singbox(const ProxyConfig *proxy);

int proxy_orchestrator_build_requirements(const CanonicalProxy *model, RouteRequirements *out);
// Route selection on the model (which it changes: drops). The soft route rule
// output is -1 when no soft routing rule acted.
int proxy_orchestrator_select_route(CanonicalProxy *model, EngineCapabilitySet *caps, RouteRequirements *requirements,
                                    RouteSelection *selection, bool use_soft_matrix, DecisionTrace *trace,
                                    const char **builtin_rule, int32_t *soft_route_rule);
// Route selection plus the final field decisions for the chosen engine.
int proxy_orchestrator_select_route_final(CanonicalProxy *model, EngineCapabilitySet *caps,
                                          RouteRequirements *requirements, RouteSelection *selection,
                                          bool use_soft_matrix, DecisionTrace *trace, const char **builtin_rule,
                                          int32_t *soft_route_rule);

// The decision takes the model on success only.
int proxy_orchestrator_decide(CanonicalProxyPtr *model, OrchestratorDecision *out);
int proxy_orchestrator_decide_proxy(const ProxyConfig *proxy, OrchestratorDecision *out);
int proxy_orchestrator_decide_link(std::string_view link, OrchestratorDecision *out);
// A dry run that never changes or returns the proxy.
int proxy_orchestrator_query_route(const ProxyConfig *proxy, bool use_soft_matrix, RouteSelection *out);
int proxy_orchestrator_route_is(const ProxyConfig *proxy, uint32_t route);
int proxy_orchestrator_build_route_plan(const ProxyConfig *proxy, RoutePlan *plan);
// A plan for the one route asked for, when that route is among those that can
// carry the proxy: selection on a private copy, then that route's capabilities
// and field decisions (counted as a final-route pass). 0 for a raw outbound, a
// protocol the orchestrator does not handle, a copy that cannot be made or a
// route that cannot carry it.
int proxy_orchestrator_build_route_plan_for(const ProxyConfig *proxy, uint32_t route, RoutePlan *plan);
