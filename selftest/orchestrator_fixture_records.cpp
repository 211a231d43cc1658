#include "selftest/orchestrator_fixture_records.h"

namespace orchestrator_fixtures {

namespace {

void xhttp_with(ProxyConfig &p, const char *extra) {
  p.transport.value = "xhttp";
  p.xhttp->path.value = "/api";
  p.xhttp->host.value = "cdn.example.com";
  if (extra) p.xhttp->extra.value = extra;
}

}  // namespace

const char *const kNoiseFinalmask = R"({"udp":[{"type":"noise","settings":{"reset":"30-60"}}]})";

void ws_full(ProxyConfig &p) {
  p.transport.value = "ws";
  p.ws->path.value = "/";
  p.ws->host.value = "cdn.example.com";
  p.ws->max_early_data.value = 2048;
  p.ws->early_data_header.value = "Sec-WebSocket-Protocol";
  p.ws->accept_proxy_protocol.value = true;
  p.ws->heartbeat_period.value = 10;
}

void ws_early_data(ProxyConfig &p) {
  p.transport.value = "ws";
  p.ws->path.value = "/";
  p.ws->max_early_data.value = 2048;
  p.ws->early_data_header.value = "Sec-WebSocket-Protocol";
}

void kcp_full(ProxyConfig &p) {
  p.transport.value = "kcp";
  p.kcp->seed.value = "fixture-seed";
  p.kcp->header.value = "srtp";
  p.kcp->mtu.value = 1350;
  p.kcp->tti.value = 20;
  p.kcp->uplink_capacity.value = 12;
  p.kcp->downlink_capacity.value = 34;
  p.kcp->congestion.value = true;
  p.kcp->read_buffer_size.value = 2;
  p.kcp->write_buffer_size.value = 2;
}

void kcp_zero_capacity(ProxyConfig &p) {
  p.transport.value = "kcp";
  p.kcp->header.value = "none";
  p.kcp->uplink_capacity.state = proxy_field_state::set;
  p.kcp->downlink_capacity.state = proxy_field_state::set;
}

void tcp_options(ProxyConfig &p) {
  p.transport.value = "tcp";
  p.extra->packet_encoding.value = "xudp";
  p.tcp_fast_open = true;
}

void tcp_plain(ProxyConfig &p) { p.transport.value = "tcp"; }

void xhttp_mode_and_extra(ProxyConfig &p) {
  xhttp_with(p, R"({"headers":{"X-Test":"1"},"x_padding_bytes":"400-800"})");
  p.xhttp->mode.value = "packet-up";
}

void xhttp_download(ProxyConfig &p) {
  xhttp_with(p, R"({"headers":{"X-Test":"1"},"download":{"network":"xhttp","xhttp_settings":{"path":"/dl"}}})");
}

void xhttp_mode_only(ProxyConfig &p) {
  xhttp_with(p, nullptr);
  p.xhttp->mode.value = "packet-up";
}

void xhttp_headers_padding(ProxyConfig &p) {
  xhttp_with(p, R"({"headers":{"X-Test":"1"},"x_padding_bytes":"400-800"})");
}

void xhttp_no_grpc_header(ProxyConfig &p) {
  xhttp_with(p, R"({"headers":{"X-Test":"1"},"x_padding_bytes":"400-800","no_grpc_header":true})");
}

void xhttp_xmux(ProxyConfig &p) { xhttp_with(p, R"({"xmux":{"max_connections":8,"h_keep_alive_period":10}})"); }

void xhttp_download_sockopt(ProxyConfig &p) {
  xhttp_with(p, R"({"download":{"network":"xhttp","sockopt":{"mark":255},"xhttp_settings":{"path":"/dl"}}})");
}

void xhttp_download_padding(ProxyConfig &p) {
  xhttp_with(
      p,
      R"({"download":{"network":"xhttp","xhttp_settings":{"path":"/dl","x_padding_bytes":"400-800","no_grpc_header":true}}})");
}

void xhttp_download_sockopt_force_singbox(ProxyConfig &p) {
  xhttp_download_sockopt(p);
  p.xhttp->path.value = "/";
  p.force_singbox = true;
}

void grpc_service(ProxyConfig &p) {
  p.transport.value = "grpc";
  p.grpc->service_name.value = "fixture-service";
}

void grpc_extended_full(ProxyConfig &p) {
  grpc_service(p);
  p.grpc->mode.value = "multi";
  p.grpc->authority.value = "authority.example.com";
  p.grpc->idle_timeout.value = "60";
  p.grpc->idle_timeout_seconds = 60;
  p.grpc->health_check_timeout.value = "20";
  p.grpc->health_check_timeout_seconds = 20;
  p.grpc->permit_without_stream.value = true;
}

void grpc_extras_force_singbox(ProxyConfig &p) {
  grpc_service(p);
  p.grpc->authority.value = "authority.example.com";
  p.grpc->idle_timeout.value = "60";
  p.grpc->idle_timeout_seconds = 60;
  p.grpc->health_check_timeout.value = "20";
  p.grpc->health_check_timeout_seconds = 20;
  p.grpc->permit_without_stream.value = true;
  p.force_singbox = true;
}

void grpc_invalid_permit_force_singbox(ProxyConfig &p) {
  grpc_service(p);
  p.grpc->permit_without_stream.state = proxy_field_state::invalid;
  p.force_singbox = true;
}

void with_chrome_utls(ProxyConfig &p) {
  p.tls->fingerprint.value = "chrome";
  p.utls_enabled = true;
}

void grpc_chrome(ProxyConfig &p) {
  grpc_service(p);
  with_chrome_utls(p);
}

void ws_chrome(ProxyConfig &p) {
  ws_early_data(p);
  with_chrome_utls(p);
}

void grpc_chrome_utls_disabled(ProxyConfig &p) {
  grpc_service(p);
  p.tls->fingerprint.value = "chrome";
  p.tls->fingerprint.state = proxy_field_state::set;
  p.utls_enabled = true;
  p.utls_state = proxy_toggle::off;  // the uTLS block given and switched off
}

void tcp_force_singbox(ProxyConfig &p) {
  tcp_plain(p);
  p.force_singbox = true;
}

void tcp_chrome_force_singbox(ProxyConfig &p) {
  tcp_plain(p);
  with_chrome_utls(p);
  p.force_singbox = true;
}

void tcp_force_xray(ProxyConfig &p) {
  tcp_plain(p);
  p.force_xray = true;
}

void ws_stale_grpc_authority(ProxyConfig &p) {
  ws_early_data(p);
  p.grpc->authority.value = "authority.example.com";
}

void ws_proxy_protocol_force_singbox(ProxyConfig &p) {
  p.transport.value = "ws";
  p.ws->path.value = "/";
  p.ws->accept_proxy_protocol.value = true;
  p.force_singbox = true;
}

void kcp_finalmask_no_security(ProxyConfig &p) {
  p.security.value.clear();
  p.sni.clear();
  p.transport.value = "kcp";
  p.kcp->header.value = "none";
  p.extra->finalmask.value = kNoiseFinalmask;
}

void quic_transport(ProxyConfig &p) { p.transport.value = "quic"; }

void ws_malformed_ech(ProxyConfig &p) {
  ws_early_data(p);
  p.tls->ech_config = "udp://";
}

void reality_utls_disabled(ProxyConfig &p) {
  p.transport.value = "tcp";
  p.security.value = "reality";
  p.reality->public_key.value = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
  p.reality->short_id.value = "ab";
  p.utls_enabled = true;
  p.utls_state = proxy_toggle::off;
}

void hysteria2_finalmask(ProxyConfig &p) {
  p.type = PROXY_TYPE_HYSTERIA2;
  p.uuid.clear();
  p.password = "fixture-password";
  p.extra->finalmask.value = kNoiseFinalmask;
}

void xhttp_auto(ProxyConfig &p) {
  p.transport.value = "xhttp";
  p.xhttp->path.value = "/";
  p.xhttp->mode.value = "auto";
}

void kcp_header_none(ProxyConfig &p) {
  p.transport.value = "kcp";
  p.kcp->header.value = "none";
}

}  // namespace orchestrator_fixtures
