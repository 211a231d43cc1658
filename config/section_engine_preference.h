// A section's engine preference carried onto the proxies it gets: force
// sing-box or force xray per proxy, and the conflict between force_xray and a
// sing-box JSON chain outbound, which disables the section for this apply.
#pragma once

struct ProxyConfig;
struct section_build;
struct section_record;

// When the section has force_singbox: the proxy gets force_singbox and loses
// force_xray. Always 1.
int section_proxy_runtime_apply_force_singbox(const section_record *section, ProxyConfig *proxy);
// The section's force_xray policy for one proxy (SOCKS proxies stay on
// sing-box).
void section_proxy_runtime_apply_force_xray(const section_record *section, section_build &b, ProxyConfig *proxy);
// For a subscription section with the conflict: the first pool proxy that
// carries force_xray disables the section.
void section_proxy_runtime_check_subscription_force_xray(const section_record *section, section_build &b);
int section_force_xray_outbound_conflict(const section_record *section);
