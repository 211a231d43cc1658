// The fixture operations of the proxy self-test groups: every one works on a
// finalised copy of the caller's record and hands it to the product's own
// orchestrator and emitters.
#include "selftest/proxy_fixtures.h"

#include "engine/soft_matrix_files.h"
#include "platform/unique_fd.h"
#include "singbox/singbox_emit.h"
#include "xray/xray_outbound.h"
#include "xray/xray_outbound_bridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

constexpr mode_t FIXTURE_FILE_MODE = 0644;

// A value given by hand gets the state a parser would have recorded: set
// when present, still absent when not.
bool given(const std::string &value) { return !value.empty(); }
bool given(int32_t value) { return value > 0; }
bool given(bool value) { return value; }

template <class V>
void settle(const V &value, proxy_field_state &state) {
  if (state == proxy_field_state::absent && given(value)) state = proxy_field_state::set;
}
template <class T>
void settle(proxy_field<T> &field) {
  settle(field.value, field.state);
}

void settle_ws(ProxyWsOptions &g) {
  settle(g.path);
  settle(g.host);
  settle(g.headers);
  settle(g.max_early_data);
  settle(g.early_data_header);
  settle(g.accept_proxy_protocol);
  settle(g.heartbeat_period);
}

void settle_http(ProxyHttpOptions &g) {
  settle(g.path);
  settle(g.host);
  settle(g.method);
  settle(g.headers);
}

void settle_h2(ProxyH2Options &g) {
  settle(g.path);
  settle(g.host);
}

void settle_httpupgrade(ProxyHttpUpgradeOptions &g) {
  settle(g.path);
  settle(g.host);
  settle(g.headers);
}

// The combined extended-gRPC state follows its five options: invalid when
// one of them is, else given when any of them was given.
void settle_grpc(ProxyGrpcOptions &g) {
  settle(g.service_name);
  settle(g.mode);
  settle(g.authority);
  settle(g.idle_timeout);
  settle(g.idle_timeout_seconds, g.idle_timeout.state);
  settle(g.health_check_timeout);
  settle(g.health_check_timeout_seconds, g.health_check_timeout.state);
  settle(g.permit_without_stream);
  if (g.extended_state != proxy_field_state::absent) return;
  const proxy_field_state parts[] = {g.mode.state, g.authority.state, g.idle_timeout.state,
                                       g.health_check_timeout.state, g.permit_without_stream.state};
  bool any = false;
  for (proxy_field_state s : parts) {
    if (s == proxy_field_state::invalid) {
      g.extended_state = proxy_field_state::invalid;
      return;
    }
    any = any || s != proxy_field_state::absent;
  }
  if (any) g.extended_state = proxy_field_state::empty;
}

void settle_xhttp(ProxyXhttpOptions &g) {
  settle(g.path);
  settle(g.host);
  settle(g.mode);
  settle(g.extra);
}

void settle_kcp(ProxyKcpOptions &g) {
  settle(g.seed);
  settle(g.header);
  settle(g.mtu);
  settle(g.tti);
  settle(g.uplink_capacity);
  settle(g.downlink_capacity);
  settle(g.congestion);
  settle(g.read_buffer_size);
  settle(g.write_buffer_size);
}

void settle_tls(ProxyTlsOptions &g) {
  settle(g.fingerprint);
  settle(g.cert_public_key_sha256);
  settle(g.cert_pin_sha256);
  settle(g.utls_force_alpn);
  if (g.ech_state == proxy_toggle::unset && (!g.ech_config.empty() || !g.ech_query_server_name.empty())) g.ech_state = proxy_toggle::on;
}

void settle_reality(ProxyRealityOptions &g) {
  settle(g.public_key);
  settle(g.short_id);
  settle(g.spider_x);
  settle(g.pqv);
}

void settle_hysteria(ProxyHysteriaOptions &g) {
  settle(g.obfs);
  settle(g.obfs_password);
  settle(g.up_mbps);
  settle(g.down_mbps);
  settle(g.hop_interval);
}

void settle_extra(ProxyExtraOptions &g) {
  settle(g.flow);
  settle(g.raw_tcp_header);
  settle(g.vless_encryption);
  settle(g.finalmask);
  settle(g.packet_encoding);
}

// Settles a group only when the record uses it, so that no empty group is
// created on the way.
template <class T, class F>
void settle_group(proxy_group<T> &group, F settle_fields) {
  if (group.allocated()) settle_fields(*group);
}

ProxyConfigPtr finalised_copy(const ProxyConfig *proxy) {
  if (!proxy) return nullptr;
  ProxyConfigPtr copy = proxy_config_clone(proxy);
  if (copy) selftests_fixture_finalize(copy.get());
  return copy;
}

EmitResult failed_result() {
  EmitResult result;
  proxy_emit_result_init(&result, EMIT_FAILED);
  return result;
}

// The plan the emitters take: the orchestrator's, unless the copy carries a
// raw outbound, which is passed through without one.
void plan_for(const ProxyConfig *copy, RoutePlan *plan) {
  proxy_route_plan_init(plan);
  if (copy && !selftests_fixture_has_raw_json(copy)) proxy_orchestrator_build_route_plan(copy, plan);
}

SoftMatrixPathOverride override_for(const char *path) {
  SoftMatrixPathOverride o;
  if (path && *path) {
    o.mode = SOFT_MATRIX_OVERRIDE_PATH;
    o.path = path;
  } else {
    o.mode = SOFT_MATRIX_OVERRIDE_OFF;
  }
  return o;
}

}  // namespace

void selftests_fixture_finalize(ProxyConfig *r) {
  if (!r || r->states_final) return;
  settle(r->cipher);
  settle(r->transport);
  settle(r->security);
  if (r->utls_state == proxy_toggle::unset && r->utls_enabled) r->utls_state = proxy_toggle::on;
  settle_group(r->ws, settle_ws);
  settle_group(r->http, settle_http);
  settle_group(r->h2, settle_h2);
  settle_group(r->httpupgrade, settle_httpupgrade);
  settle_group(r->grpc, settle_grpc);
  settle_group(r->xhttp, settle_xhttp);
  settle_group(r->kcp, settle_kcp);
  settle_group(r->tls, settle_tls);
  settle_group(r->reality, settle_reality);
  settle_group(r->hysteria, settle_hysteria);
  settle_group(r->protocol, [](ProxyProtocolOptions &g) { settle(g.realm_local_port); });
  settle_group(r->extra, settle_extra);
  r->states_final = true;
}

int selftests_fixture_has_raw_json(const ProxyConfig *proxy) {
  return proxy_config_has_raw_singbox(proxy) || proxy_config_has_raw_xray(proxy) ? 1 : 0;
}

CanonicalProxyPtr selftests_fixture_canonical(const ProxyConfig *proxy) {
  ProxyConfigPtr copy = finalised_copy(proxy);
  return copy ? proxy_canonical_from_copy(copy.get()) : nullptr;
}

EmitResult selftests_fixture_singbox_emit(const ProxyConfig *proxy, const char *tag) {
  ProxyConfigPtr copy = finalised_copy(proxy);
  RoutePlan plan;
  plan_for(copy.get(), &plan);
  EmitResult result = singbox_emit_bridge_emit(copy.get(), &plan, tag, false, nullptr);
  proxy_route_plan_release(&plan);
  return result;
}

json_ptr selftests_fixture_singbox_outbound(const ProxyConfig *proxy, const char *tag) {
  EmitResult result = selftests_fixture_singbox_emit(proxy, tag);
  json_ptr outbound;
  if (result.status == EMIT_EMITTED) outbound = std::move(result.outbound);
  proxy_emit_result_release(&result);
  return outbound;
}

EmitResult selftests_fixture_xray_chain_emit(const ProxyConfig *proxy, const char *tag) {
  ProxyConfigPtr copy = finalised_copy(proxy);
  RoutePlan plan;
  plan_for(copy.get(), &plan);
  EmitResult result = xray_chain_emit_outbound(copy.get(), &plan, tag, nullptr);
  proxy_route_plan_release(&plan);
  return result;
}

EmitResult selftests_fixture_xray_bridge_emit(const ProxyConfig *proxy, const char *tag, const char *label) {
  ProxyConfigPtr copy = finalised_copy(proxy);
  RoutePlan plan;
  plan_for(copy.get(), &plan);
  EmitResult result = xray_outbound_bridge_emit(copy.get(), &plan, tag, nullptr, label);
  proxy_route_plan_release(&plan);
  return result;
}

EmitResult selftests_link_singbox_emit(const char *link, const char *tag) {
  if (!link) return failed_result();
  OrchestratorDecision decision;
  if (!proxy_orchestrator_decide_link(link, &decision) || !decision.model) return failed_result();
  RoutePlan plan;
  proxy_route_plan_init(&plan);
  plan.proxy = std::move(decision.model->config);
  decision.model.reset();
  plan.caps = decision.caps;
  plan.route = decision.selection.final_route;
  plan.trace = decision.trace;
  EmitResult result = singbox_emit_plan(&plan, tag, false);
  proxy_route_plan_release(&plan);
  return result;
}

int selftests_fixture_query_route(const ProxyConfig *proxy, RouteSelection *out) {
  if (out) *out = RouteSelection{};
  ProxyConfigPtr copy = finalised_copy(proxy);
  if (!copy || !out) return 0;
  return proxy_orchestrator_query_route(copy.get(), true, out);
}

int selftests_fixture_singbox_candidate(const ProxyConfig *proxy) {
  ProxyConfigPtr copy = finalised_copy(proxy);
  RouteSelection selection;
  if (!copy || !proxy_orchestrator_query_route(copy.get(), false, &selection)) return 0;
  for (uint64_t i = 0; i < selection.candidate_count; ++i)
    if (selection.candidates[i] == ROUTE_SINGBOX) return 1;
  return 0;
}

int selftests_fixture_route_plan(const ProxyConfig *proxy, RoutePlan *plan) {
  ProxyConfigPtr copy = finalised_copy(proxy);
  return proxy_orchestrator_build_route_plan(copy.get(), plan);
}

const TraceFieldDecision *selftests_trace_field_decision(const DecisionTrace *trace, uint32_t field) {
  if (!trace) return nullptr;
  const uint64_t count = trace->field_decision_count < TRACE_MAX_ENTRIES ? trace->field_decision_count
                                                                         : TRACE_MAX_ENTRIES;
  for (uint64_t i = 0; i < count; ++i)
    if (trace->field_decisions[i].field == field) return &trace->field_decisions[i];
  return nullptr;
}

int selftests_write_text_file(const char *path, const char *text) {
  if (!path || !text) return 0;
  unique_fd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, FIXTURE_FILE_MODE));
  if (!fd) return 0;
  const size_t size = std::strlen(text);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd.get(), text + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    done += static_cast<size_t>(n);
  }
  return close(fd.release()) == 0 ? 1 : 0;
}

int selftests_soft_matrix_paths(const char *routing_path, const char *decision_path) {
  if (proxy_soft_matrix_set_overrides(override_for(routing_path), override_for(decision_path))) return 1;
  // A path the override cannot hold must not leave an earlier matrix active.
  proxy_soft_matrix_set_overrides(override_for(nullptr), override_for(nullptr));
  return 0;
}

int selftests_soft_matrix_routing_only(const char *path) { return selftests_soft_matrix_paths(path, nullptr); }

int selftests_soft_matrix_decision_only(const char *path) { return selftests_soft_matrix_paths(nullptr, path); }

void selftests_soft_matrix_off() { selftests_soft_matrix_paths(nullptr, nullptr); }
