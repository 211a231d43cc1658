// The fixture proxy records of the orchestrator's matrix and hardening
// cases: each sets the transport and fields a case names on top of the
// standard vless fixture (orchestrator_standard_vless).
#pragma once

#include "proxy/proxy_config.h"

namespace orchestrator_fixtures {

// A FinalMask of one UDP noise entry.
extern const char *const kNoiseFinalmask;

void ws_full(ProxyConfig &p);
void ws_early_data(ProxyConfig &p);
void kcp_full(ProxyConfig &p);
void kcp_zero_capacity(ProxyConfig &p);
void tcp_options(ProxyConfig &p);
void tcp_plain(ProxyConfig &p);
void xhttp_mode_and_extra(ProxyConfig &p);
void xhttp_download(ProxyConfig &p);
void xhttp_mode_only(ProxyConfig &p);
void xhttp_headers_padding(ProxyConfig &p);
void xhttp_no_grpc_header(ProxyConfig &p);
void xhttp_xmux(ProxyConfig &p);
void xhttp_download_sockopt(ProxyConfig &p);
void xhttp_download_padding(ProxyConfig &p);
void xhttp_download_sockopt_force_singbox(ProxyConfig &p);
void grpc_service(ProxyConfig &p);
void grpc_extended_full(ProxyConfig &p);
void grpc_extras_force_singbox(ProxyConfig &p);
void grpc_invalid_permit_force_singbox(ProxyConfig &p);
void with_chrome_utls(ProxyConfig &p);
void grpc_chrome(ProxyConfig &p);
void ws_chrome(ProxyConfig &p);
void grpc_chrome_utls_disabled(ProxyConfig &p);
void tcp_force_singbox(ProxyConfig &p);
void tcp_chrome_force_singbox(ProxyConfig &p);
void tcp_force_xray(ProxyConfig &p);
void ws_stale_grpc_authority(ProxyConfig &p);
void ws_proxy_protocol_force_singbox(ProxyConfig &p);
void kcp_finalmask_no_security(ProxyConfig &p);
void quic_transport(ProxyConfig &p);
void ws_malformed_ech(ProxyConfig &p);
void reality_utls_disabled(ProxyConfig &p);
void hysteria2_finalmask(ProxyConfig &p);
void xhttp_auto(ProxyConfig &p);
void kcp_header_none(ProxyConfig &p);

}  // namespace orchestrator_fixtures
