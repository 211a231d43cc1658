// The built-in route rules: whether xray can carry a proxy (the xray path),
// whether the installed sing-box can, which engines are candidates and which
// one is chosen, each refusal with its reason code and rule text.
#pragma once

#include "engine/route_selection.h"
#include "proxy/canonical_proxy.h"
#include "proxy/proxy_caps.h"

#include <string_view>

// Runs the rules on the cleaned model into `out` (made initial first).
void proxy_route_rules_apply(const CanonicalProxy *model, const RouteRequirements &requirements,
                             const EngineCapabilitySet &caps, RouteSelection *out);

// Helpers shared with the xray side of engine selection.
const char *proxy_xray_transport(const ProxyConfig *record);
bool transport_is_tcp_like(std::string_view transport);
bool transport_is_http_like(std::string_view transport);
bool transport_is_xray_known(std::string_view transport);
// http, https, shadowsocks, vless, vmess, trojan, hysteria and hysteria2.
bool xray_carries_type(proxy_type_t type);
bool ss_method_xray_supported(std::string_view method);
bool proxy_alpn_forces_h2(const ProxyConfig *record);
