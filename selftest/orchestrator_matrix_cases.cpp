// The soft matrix sections of the orchestrator group: what each decision
// subject strips from an emitted outbound, how runtime probes and canonical
// rejects shape routes, which routing rules win and what force_singbox and
// force_xray bypass, and which rules a matrix load refuses. Each case writes
// its documents under /tmp, switches them on, and switches them off again.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/environment.h"
#include "core/file_utils.h"
#include "engine/route_rules.h"
#include "engine/soft_matrix.h"
#include "proxy/link_schemes.h"
#include "selftest/orchestrator_case_table.h"
#include "selftest/orchestrator_fixture_records.h"
#include "selftest/orchestrator_soft_routing_cases.h"
#include "selftest/proxy_fixtures.h"
#include "selftest/proxy_orchestrator_sections.h"
#include "singbox/section_proxy_runtime.h"
#include "xray/xray_split_config.h"

using namespace orchestrator_fixtures;
using namespace orchestrator_table;

namespace {

constexpr int32_t kFixtureBridgePort = 21081;

// The route of a proxy sing-box carries natively.
constexpr route_expect kNativeSingbox{.route = ROUTE_SINGBOX, .reason = REASON_SINGBOX_SUPPORTED};

// The conditions most rules match on.
constexpr soft_condition kVless = soft_protocol("vless");
constexpr soft_condition kWs = soft_transport("ws");
constexpr soft_condition kKcp = soft_transport("kcp");
constexpr soft_condition kTcp = soft_transport("tcp");
constexpr soft_condition kXhttp = soft_transport("xhttp");
constexpr soft_condition kTls = soft_eq("proxy.security", "tls");

// ---- soft decision drops ------------------------------------------------

// WebSocket: the whole block, or only the xray extras beside the native
// surface.
constexpr orchestrator_case kSoftWsDropRows[] = {
    {.emit_label = "soft decision drop_block transport.ws strips full ws surface",
     .fixture = ws_full,
     .matrices = {{.file = "kx-soft-matrix-ws-block-selftest.json",
                   .all = {kVless, kWs},
                   .action = "drop_block",
                   .subjects = {"transport.ws"}}},
     .emit = {.tag = "__soft_ws_block__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"transport.ws"},
              .outbound = {json_absent("transport/path"), json_absent("transport/headers"),
                           json_absent("transport/max_early_data"), json_absent("transport/early_data_header_name")}}},
    {.emit_label = "soft decision drop_block transport.ws.xray_extra preserves native ws surface",
     .fixture = ws_full,
     .matrices = {{.file = "kx-soft-matrix-ws-xray-extra-selftest.json",
                   .all = {kVless, kWs},
                   .action = "drop_block",
                   .subjects = {"transport.ws.xray_extra"}}},
     .query_before_emit = true,
     .query = kNativeSingbox,
     .emit = {.tag = "__soft_ws_xray_extra__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"transport.ws.xray_extra"},
              .outbound = {json_text("transport/path", "/"), json_present("transport/headers"),
                           json_int("transport/max_early_data", 2048),
                           json_text("transport/early_data_header_name", "Sec-WebSocket-Protocol")}}},
};

// mKCP: the whole block, the buffers, one field; explicit zero capacities
// survive the emitter.
constexpr orchestrator_case kSoftKcpDropRows[] = {
    {.emit_label = "soft decision drop_block transport.kcp strips full kcp surface",
     .fixture = kcp_full,
     .matrices = {{.file = "kx-soft-matrix-kcp-block-selftest.json",
                   .all = {kVless, kKcp},
                   .action = "drop_block",
                   .subjects = {"transport.kcp"}}},
     .needs = NEEDS_NATIVE_MKCP,
     .emit = {.tag = "__soft_kcp_block__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"transport.kcp"},
              .outbound = {json_absent("transport/seed"), json_absent("transport/header_type"),
                           json_absent("transport/mtu"), json_absent("transport/tti"),
                           json_absent("transport/uplink_capacity"), json_absent("transport/downlink_capacity"),
                           json_absent("transport/congestion"), json_absent("transport/read_buffer_size"),
                           json_absent("transport/write_buffer_size")}}},
    {.emit_label = "soft decision drop_block transport.kcp.buffers strips only kcp buffer fields",
     .fixture = kcp_full,
     .matrices = {{.file = "kx-soft-matrix-kcp-buffers-selftest.json",
                   .all = {kVless, kKcp, soft_eq("proxy.kcp.has_buffers", true)},
                   .action = "drop_block",
                   .subjects = {"transport.kcp.buffers"}}},
     .needs = NEEDS_NATIVE_MKCP,
     .emit = {.tag = "__soft_kcp_buffers__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"transport.kcp.buffers"},
              .outbound = {json_text("transport/seed", "fixture-seed"), json_true("transport/congestion"),
                           json_absent("transport/read_buffer_size"), json_absent("transport/write_buffer_size")}}},
    {.emit_label = "soft decision drop_field transport.kcp.congestion strips only targeted kcp field",
     .fixture = kcp_full,
     .matrices = {{.file = "kx-soft-matrix-kcp-congestion-selftest.json",
                   .all = {kVless, kKcp, soft_eq("proxy.kcp.has_congestion", true)},
                   .action = "drop_field",
                   .subjects = {"transport.kcp.congestion"}}},
     .needs = NEEDS_NATIVE_MKCP,
     .emit = {.tag = "__soft_kcp_congestion__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"transport.kcp.congestion"},
              .outbound = {json_int("transport/uplink_capacity", 12), json_int("transport/downlink_capacity", 34),
                           json_absent("transport/congestion")}}},
    {.emit_label = "sing-box emit preserves explicit zero kcp capacity",
     .fixture = kcp_zero_capacity,
     .needs = NEEDS_NATIVE_MKCP,
     .emit = {.tag = "__kcp_zero_capacity__",
              .status = EMIT_EMITTED,
              .outbound = {json_int("transport/uplink_capacity", 0), json_int("transport/downlink_capacity", 0)}}},
};

// The transport options packet_encoding and tcp_fast_open, alone and together.
constexpr orchestrator_case kSoftTransportOptionDropRows[] = {
    {.emit_label = "soft decision drop_block transport.options strips packet_encoding and tcp_fast_open",
     .fixture = tcp_options,
     .matrices = {{.file = "kx-soft-matrix-transport-options-selftest.json",
                   .all = {kVless, kTcp},
                   .action = "drop_block",
                   .subjects = {"transport.options"}}},
     .emit = {.tag = "__soft_transport_options__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"transport.options"},
              .outbound = {json_absent("packet_encoding"), json_absent("tcp_fast_open")}}},
    {.emit_label = "soft decision drop_field transport.packet_encoding strips only packet_encoding",
     .fixture = tcp_options,
     .matrices = {{.file = "kx-soft-matrix-transport-packet-encoding-selftest.json",
                   .all = {kVless, soft_eq("proxy.transport.has_packet_encoding", true)},
                   .action = "drop_field",
                   .subjects = {"transport.packet_encoding"}}},
     .emit = {.tag = "__soft_packet_encoding__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"transport.packet_encoding"},
              .outbound = {json_absent("packet_encoding"), json_true("tcp_fast_open")}}},
    {.emit_label = "soft decision multi-subject rule strips packet_encoding and tcp_fast_open",
     .fixture = tcp_options,
     .matrices = {{.file = "kx-soft-matrix-transport-multi-subjects-selftest.json",
                   .all = {kVless, kTcp},
                   .action = "drop_field",
                   .subjects = {"transport.packet_encoding", "transport.tcp_fast_open"}}},
     .emit = {.tag = "__soft_multi_subjects__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"transport.packet_encoding", "transport.tcp_fast_open"},
              .outbound = {json_absent("packet_encoding"), json_absent("tcp_fast_open")}}},
    {.emit_label = "soft decision drop_field transport.tcp_fast_open strips only tcp_fast_open",
     .fixture = tcp_options,
     .matrices = {{.file = "kx-soft-matrix-transport-tfo-selftest.json",
                   .all = {kVless, soft_eq("proxy.transport.has_tcp_fast_open", true)},
                   .action = "drop_field",
                   .subjects = {"transport.tcp_fast_open"}}},
     .emit = {.tag = "__soft_tfo__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"transport.tcp_fast_open"},
              .outbound = {json_text("packet_encoding", "xudp"), json_absent("tcp_fast_open")}}},
};

// xhttp blocks: the whole transport, its extra, download and parameters, and
// the mode sing-box would otherwise fill in again.
constexpr orchestrator_case kSoftXhttpBlockRows[] = {
    {.emit_label = "soft decision drop_block transport.xhttp resets xhttp to native baseline",
     .fixture = xhttp_mode_and_extra,
     .matrices = {{.file = "kx-soft-matrix-xhttp-block-selftest.json",
                   .all = {kVless, kXhttp},
                   .action = "drop_block",
                   .subjects = {"transport.xhttp"}}},
     .needs = NEEDS_NATIVE_XHTTP,
     .emit = {.tag = "__soft_xhttp_block__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"transport.xhttp"},
              .outbound = {json_text("transport/path", "/"), json_absent("transport/host"),
                           json_absent("transport/mode"), json_text("transport/x_padding_bytes", "100-1000"),
                           json_absent("transport/headers")}}},
    {.emit_label = "soft decision drop_field transport.xhttp.extra keeps native baseline",
     .fixture = xhttp_mode_and_extra,
     .matrices = {{.file = "kx-soft-matrix-xhttp-extra-selftest.json",
                   .all = {kVless, kXhttp},
                   .action = "drop_field",
                   .subjects = {"transport.xhttp.extra"}}},
     .needs = NEEDS_NATIVE_XHTTP,
     .emit = {.tag = "__soft_xhttp_extra__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"transport.xhttp.extra"},
              .outbound = {json_text("transport/x_padding_bytes", "100-1000"), json_absent("transport/headers")}}},
    {.emit_label = "soft decision drop_block transport.xhttp.download preserves native xhttp surface",
     .fixture = xhttp_download,
     .matrices = {{.file = "kx-soft-matrix-xhttp-download-selftest.json",
                   .all = {kVless, kXhttp, soft_eq("proxy.xhttp.has_download", true)},
                   .action = "drop_block",
                   .subjects = {"transport.xhttp.download"}}},
     .needs = NEEDS_NATIVE_XHTTP,
     .query_before_emit = true,
     .query = kNativeSingbox,
     .emit = {.tag = "__soft_xhttp_download__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"transport.xhttp.download"},
              .outbound = {json_present("transport/headers"), json_absent("transport/download"),
                           json_text("transport/x_padding_bytes", "100-1000")}}},
    {.emit_label = "soft decision drop_field transport.xhttp.mode suppresses singbox auto mode re-emit",
     .fixture = xhttp_mode_only,
     .matrices = {{.file = "kx-soft-matrix-xhttp-mode-selftest.json",
                   .all = {kVless, kXhttp},
                   .action = "drop_field",
                   .subjects = {"transport.xhttp.mode"}}},
     .needs = NEEDS_NATIVE_XHTTP,
     .emit = {.tag = "__soft_xhttp_mode__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"transport.xhttp.mode"},
              .soft_count = 1,
              .outbound = {json_absent("transport/mode")}}},
    {.emit_label = "soft decision drop_block transport.xhttp.parameters suppresses singbox auto mode re-emit",
     .fixture = xhttp_headers_padding,
     .matrices = {{.file = "kx-soft-matrix-xhttp-parameters-selftest.json",
                   .all = {kVless, kXhttp},
                   .action = "drop_block",
                   .subjects = {"transport.xhttp.parameters"}}},
     .needs = NEEDS_NATIVE_XHTTP,
     .emit = {.tag = "__soft_xhttp_parameters__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"transport.xhttp.parameters"},
              .soft_count = 1,
              .outbound = {json_absent("transport/mode"), json_text("transport/x_padding_bytes", "100-1000")}}},
};

// Single nested xhttp fields (padding, xmux, the download's wrapper and
// padding), and the xray-only wrapper fields force_singbox drops.
constexpr orchestrator_case kSoftXhttpNestedFieldRows[] = {
    {.emit_label = "soft decision drop_field transport.xhttp.padding.no_grpc_header strips only targeted xhttp "
                   "padding field",
     .fixture = xhttp_no_grpc_header,
     .matrices = {{.file = "kx-soft-matrix-xhttp-padding-field-selftest.json",
                   .all = {kVless, kXhttp, soft_eq("proxy.xhttp.has_no_grpc_header", true)},
                   .action = "drop_field",
                   .subjects = {"transport.xhttp.padding.no_grpc_header"}}},
     .needs = NEEDS_NATIVE_XHTTP,
     .emit = {.tag = "__soft_xhttp_padding_field__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"transport.xhttp.padding.no_grpc_header"},
              .outbound = {json_present("transport/headers"), json_text("transport/x_padding_bytes", "400-800"),
                           json_absent("transport/no_grpc_header")}}},
    {.emit_label = "soft decision drop_field transport.xhttp.xmux.max_connections strips only targeted nested "
                   "xhttp xmux field",
     .fixture = xhttp_xmux,
     .matrices = {{.file = "kx-soft-matrix-xhttp-xmux-field-selftest.json",
                   .all = {kVless, kXhttp, soft_eq("proxy.xhttp.has_xmux_max_connections", true)},
                   .action = "drop_field",
                   .subjects = {"transport.xhttp.xmux.max_connections"}}},
     .needs = NEEDS_NATIVE_XHTTP,
     .emit = {.tag = "__soft_xhttp_xmux_field__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"transport.xhttp.xmux.max_connections"},
              .outbound = {json_absent("transport/xmux/max_connections"),
                           json_int("transport/xmux/h_keep_alive_period", 10)}}},
    {.emit_label = "soft decision drop_field transport.xhttp.download.wrapper.sockopt strips only targeted xhttp "
                   "download wrapper field",
     .fixture = xhttp_download_sockopt,
     .matrices = {{.file = "kx-soft-matrix-xhttp-download-wrapper-selftest.json",
                   .all = {kVless, kXhttp, soft_eq("proxy.xhttp.download.has_sockopt", true)},
                   .action = "drop_field",
                   .subjects = {"transport.xhttp.download.wrapper.sockopt"}}},
     .needs = NEEDS_NATIVE_XHTTP,
     .emit = {.tag = "__soft_xhttp_download_wrapper__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"transport.xhttp.download.wrapper.sockopt"},
              .outbound = {json_absent("transport/download/sockopt"), json_text("transport/download/path", "/dl")}}},
    {.emit_label = "soft decision drop_field transport.xhttp.download.xhttp.padding.no_grpc_header strips only "
                   "targeted nested download xhttp field",
     .fixture = xhttp_download_padding,
     .matrices = {{.file = "kx-soft-matrix-xhttp-download-padding-field-selftest.json",
                   .all = {kVless, kXhttp, soft_eq("proxy.xhttp.download.has_no_grpc_header", true)},
                   .action = "drop_field",
                   .subjects = {"transport.xhttp.download.xhttp.padding.no_grpc_header"}}},
     .needs = NEEDS_NATIVE_XHTTP,
     .emit = {.tag = "__soft_xhttp_download_padding__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"transport.xhttp.download.xhttp.padding.no_grpc_header"},
              .outbound = {json_text("transport/download/x_padding_bytes", "400-800"),
                           json_absent("transport/download/no_grpc_header")}}},
    {.query_label = "force_singbox drops unsupported xhttp extra and keeps sing-box route",
     .emit_label = "sing-box builder drops only xray-only xhttp wrapper fields under force_singbox",
     .fixture = xhttp_download_sockopt_force_singbox,
     .needs = NEEDS_NATIVE_XHTTP,
     .query = {.candidates = 1, .route = ROUTE_SINGBOX, .reason = REASON_FORCE_SINGBOX},
     .emit = {.tag = "__force_singbox_xhttp_wrapper__",
              .status = EMIT_EMITTED,
              .trace = {.route = ROUTE_SINGBOX, .reason = REASON_FORCE_SINGBOX},
              .field = {.field = DECISION_FIELD_TRANSPORT_XHTTP_EXTRA, .reason = REASON_XHTTP_EXTRA_UNSUPPORTED},
              .outbound = {json_text("transport/path", "/"), json_text("transport/mode", "auto"),
                           json_text("transport/download/path", "/dl"), json_absent("transport/download/sockopt")}}},
};

// The secondary gRPC surface.
constexpr orchestrator_case kSoftGrpcExtendedRows[] = {
    {.emit_label = "soft decision drop_block transport.grpc.extended strips full secondary grpc surface",
     .fixture = grpc_extended_full,
     .matrices = {{.file = "kx-soft-matrix-grpc-extended-selftest.json",
                   .all = {kVless, soft_transport("grpc")},
                   .action = "drop_block",
                   .subjects = {"transport.grpc.extended"}}},
     .query_before_emit = true,
     .query = kNativeSingbox,
     .emit = {.tag = "__soft_grpc_extended__",
              .status = EMIT_EMITTED,
              .trace = {.route = ROUTE_SINGBOX},
              .soft_subjects = {"transport.grpc.extended"},
              .outbound = {json_text("transport/service_name", "fixture-service"),
                           json_absent("transport/idle_timeout"), json_absent("transport/ping_timeout"),
                           json_absent("transport/permit_without_stream")}}},
};

// The packet-encoding drop leaves a TCP proxy that xray can carry: the
// routing rule sends it there and its bridge configuration is written.
void packet_encoding_xray_route_case(selftest_cases &cases) {
  static constexpr const char *kLabel = "soft decision drop_field transport.packet_encoding enables xray tcp route";
  ProxyConfigPtr p = proxy_config_new();
  if (!p) {
    cases.fail("%s", kLabel);
    return;
  }
  orchestrator_standard_vless(*p);
  tcp_plain(*p);
  p->extra->packet_encoding.value = "xudp";
  p->xray_bridge_port = kFixtureBridgePort;
  if (section_proxy_runtime_mark_bridge(p.get()) != 1) {
    cases.fail("soft decision drop_field transport.packet_encoding keeps xray tcp route emit-ready");
    return;
  }
  matrix_files_scope matrices({{.file = "kx-soft-routing-matrix-transport-packet-encoding-xray-selftest.json",
                                .all = {kVless, kTcp, kTls},
                                .route = "xray"},
                               {.file = "kx-soft-decision-matrix-transport-packet-encoding-xray-selftest.json",
                                .all = {kVless, soft_eq("proxy.transport.has_packet_encoding", true)},
                                .action = "drop_field",
                                .subjects = {"transport.packet_encoding"}}});
  std::vector<std::string> wrong;
  if (!matrices.failed_path().empty()) {
    wrong.push_back("failed to create " + matrices.failed_path());
  } else {
    RouteSelection s;
    if (!selftests_fixture_query_route(p.get(), &s)) wrong.push_back("the route query decided nothing");
    route_expect_compare({.route = ROUTE_XRAY, .reason = REASON_SOFT_ROUTE_OVERRIDE}, route_seen_of(s), &wrong);
    const std::string dir = env_path("/tmp/kx-soft-matrix-xray-route-selftest");
    ProxyConfigPtr model = proxy_config_clone(p.get());
    selftests_fixture_finalize(model.get());
    const int written = model ? xray_write_bridge_config(model.get(), dir.c_str(), "__selftest_soft_xray_route__") : -1;
    fs_remove_tree(dir.c_str());
    if (written != 0) wrong.push_back("xray_write_bridge_config=" + std::to_string(written));
  }
  orchestrator_report(cases, kLabel, wrong);
}

// ---- runtime probes and canonical rejects --------------------------------

struct builtin_route_row {
  const char *label;
  void (*fixture)(ProxyConfig &);
  EngineCapabilitySet caps;
};

// The built-in rules judge a transport by its own capability alone: a
// missing probe answer for the other transport changes nothing.
void builtin_route_capability_cases(selftest_cases &cases) {
  EngineCapabilitySet xhttp_only{.engine = ENGINE_CAPS_SINGBOX, .native_xhttp = 1, .xhttp_extra_supported = 1};
  EngineCapabilitySet mkcp_only{.engine = ENGINE_CAPS_SINGBOX, .native_mkcp = 1};
  const builtin_route_row rows[] = {
      {"xhttp route ignores missing mkcp runtime probe", xhttp_auto, xhttp_only},
      {"mkcp route ignores missing xhttp runtime probe", kcp_header_none, mkcp_only},
  };
  for (const builtin_route_row &row : rows) {
    ProxyConfigPtr p = proxy_config_new();
    if (!p) {
      cases.fail("%s", row.label);
      continue;
    }
    orchestrator_standard_vless(*p);
    row.fixture(*p);
    CanonicalProxyPtr model = selftests_fixture_canonical(p.get());
    std::vector<std::string> wrong;
    RouteRequirements requirements;
    RouteSelection s;
    if (!model || !proxy_orchestrator_build_requirements(model.get(), &requirements)) {
      wrong.push_back("no model or requirements");
    } else {
      proxy_route_rules_apply(model.get(), requirements, row.caps, &s);
      route_expect_compare({.route = ROUTE_SINGBOX, .reason = REASON_SINGBOX_SUPPORTED}, route_seen_of(s), &wrong);
    }
    orchestrator_report(cases, row.label, wrong);
  }
}

constexpr orchestrator_case kProbeAndRejectRows[] = {
    {.query_label = "force_singbox drops unsupported ws xray extras and keeps sing-box route",
     .emit_label = "sing-box builder drops unsupported ws xray extras under force_singbox",
     .fixture = ws_proxy_protocol_force_singbox,
     .query = {.candidates = 1, .route = ROUTE_SINGBOX, .reason = REASON_FORCE_SINGBOX},
     .emit = {.tag = "__force_singbox_ws_xray_extra__",
              .status = EMIT_EMITTED,
              .field = {.field = DECISION_FIELD_TRANSPORT_WS_XRAY_EXTRA,
                        .reported = 1,
                        .reason = REASON_WS_XRAY_EXTRA_UNSUPPORTED}}},
    {.query_label = "kcp finalmask prefers xray canonical route",
     .fixture = kcp_finalmask_no_security,
     .needs = NEEDS_NATIVE_MKCP,
     .query = {.candidates = 1, .route = ROUTE_XRAY, .reason = REASON_KCP_FINALMASK_REQUIRES_XRAY}},
    {.query_label = "unsupported quic transport is rejected by both canonical routes",
     .emit_label = "sing-box emit trace preserves unsupported quic rejection",
     .fixture = quic_transport,
     .query = {.candidates = 0,
               .route = ROUTE_REJECT,
               .reason = REASON_UNSUPPORTED_TRANSPORT,
               .xray_allowed = 0,
               .xray_reason = REASON_UNSUPPORTED_TRANSPORT,
               .xray_rule = "xray_unsupported_transport"},
     .emit = {.tag = "__quic_reject__",
              .status = EMIT_REJECTED,
              .trace = {.route = ROUTE_REJECT,
                        .reason = REASON_UNSUPPORTED_TRANSPORT,
                        .xray_allowed = 0,
                        .xray_reason = REASON_UNSUPPORTED_TRANSPORT,
                        .xray_rule = "xray_unsupported_transport"}}},
    {.query_label = "malformed ECH falls back to xray field-drop path",
     .emit_label = "sing-box emit trace preserves malformed ECH xray fallback",
     .fixture = ws_malformed_ech,
     .query = {.candidates = 1,
               .route = ROUTE_XRAY,
               .reason = REASON_ECH_CONFIG_INVALID,
               .xray_allowed = 1,
               .xray_reason = REASON_NONE,
               .xray_rule = "xray_path_available"},
     .emit = {.tag = "__malformed_ech__",
              .trace = {.route = ROUTE_XRAY, .reason = REASON_ECH_CONFIG_INVALID, .xray_rule = "xray_path_available"},
              .outbound_present = 0}},
    {.query_label = "reality explicit utls disable is rejected before xray fallback",
     .emit_label = "sing-box emit trace preserves reality utls-disabled reject without late generator failure",
     .fixture = reality_utls_disabled,
     .query = {.candidates = 0,
               .route = ROUTE_REJECT,
               .reason = REASON_SINGBOX_REALITY_UTLS_REQUIRED,
               .xray_allowed = 0,
               .xray_reason = REASON_XRAY_UTLS_DISABLED_STATE_UNREPRESENTABLE,
               .xray_rule = "xray_utls_state_unrepresentable"},
     .emit = {.tag = "__reality_utls_disabled__",
              .status = EMIT_REJECTED,
              .trace = {.route = ROUTE_REJECT,
                        .reason = REASON_SINGBOX_REALITY_UTLS_REQUIRED,
                        .xray_allowed = 0,
                        .xray_reason = REASON_XRAY_UTLS_DISABLED_STATE_UNREPRESENTABLE,
                        .xray_rule = "xray_utls_state_unrepresentable"}}},
};

// ---- load validation ----------------------------------------------------

// A rule the lenient load refuses is skipped, so the early data it would
// have dropped stays in the outbound.
constexpr std::initializer_list<json_expect> kEarlyDataKept = {json_int("transport/max_early_data", 2048)};
constexpr emit_expect kEarlyDataEmit = {.tag = "__soft_load__", .status = EMIT_EMITTED, .outbound = kEarlyDataKept};

constexpr orchestrator_case kLoadValidationRows[] = {
    {.emit_label = "invalid soft decision field is rejected during load",
     .fixture = ws_early_data,
     .matrices = {{.file = "kx-soft-matrix-invalid-field-selftest.json",
                   .all = {kVless, kWs},
                   .action = "drop_field",
                   .subjects = {"transport.ws.max_early_data"}}},
     .emit = kEarlyDataEmit},
    {.emit_label = "soft decision drop_field removes ws early data before emit",
     .fixture = ws_early_data,
     .matrices = {{.file = "kx-soft-matrix-action-priority-selftest.json",
                   .all = {kVless, kWs, kTls},
                   .action = "drop_field",
                   .subjects = {"transport.ws.early_data"}}},
     .emit = {.tag = "__soft_load__", .status = EMIT_EMITTED, .outbound = {json_absent("transport/max_early_data")}}},
    {.emit_label = "invalid decision action_kind/subject pair is rejected during load",
     .fixture = ws_early_data,
     .matrices = {{.file = "kx-soft-matrix-invalid-action-selftest.json",
                   .all = {kVless, kWs},
                   .action = "drop_block",
                   .subjects = {"transport.ws.early_data"}}},
     .emit = kEarlyDataEmit},
    {.emit_label = "present/absent operators are rejected during load",
     .fixture = ws_early_data,
     .matrices = {{.file = "kx-soft-matrix-invalid-present-selftest.json",
                   .all = {soft_condition_json(R"({"fact":"proxy.transport","present":true})")},
                   .action = "drop_field",
                   .subjects = {"transport.ws.early_data"}}},
     .emit = kEarlyDataEmit},
    {.emit_label = "neq/not_in operators are rejected during load",
     .fixture = ws_early_data,
     .matrices = {{.file = "kx-soft-matrix-invalid-negative-op-selftest.json",
                   .all = {soft_condition_json(R"({"fact":"proxy.protocol","neq":"vmess"})"),
                           soft_condition_json(R"({"fact":"proxy.transport","not_in":["grpc"]})")},
                   .action = "drop_field",
                   .subjects = {"transport.ws.early_data"}}},
     .emit = kEarlyDataEmit},
};

}  // namespace

void orchestrator_soft_matrix_load_cases(selftest_cases &cases) { orchestrator_run_cases(cases, kLoadValidationRows); }

void orchestrator_soft_matrix_cases(selftest_cases &cases) {
  orchestrator_run_cases(cases, kSoftWsDropRows);
  orchestrator_run_cases(cases, kSoftKcpDropRows);
  orchestrator_run_cases(cases, kSoftTransportOptionDropRows);
  packet_encoding_xray_route_case(cases);
  orchestrator_run_cases(cases, kSoftXhttpBlockRows);
  orchestrator_run_cases(cases, kSoftXhttpNestedFieldRows);
  orchestrator_run_cases(cases, kSoftGrpcExtendedRows);
  builtin_route_capability_cases(cases);
  orchestrator_run_cases(cases, kProbeAndRejectRows);
  orchestrator_soft_routing_cases(cases);
}
