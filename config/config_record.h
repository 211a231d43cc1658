// The configuration record: the whole configuration of one apply, read from
// the UCI package kestrelix in one pass (options of `engine` and `settings`
// with their defaults, the enabled routing sections in UCI order, the names
// of sections that could not be parsed). Built by config_load_from_uci,
// owned by its caller, released with config_free (or config_record_ptr).
//
// Texts are config_text: none (std::nullopt) where the option gave nothing,
// otherwise the stored value. Every text that has a default is set after a
// successful load. List options are config_list values, empty where the
// option gave nothing (`source_network_interfaces` is never empty after a
// load).
#pragma once

#include <cstdint>
#include <experimental/propagate_const>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/section_record.h"
#include "platform/opaque_ptr.h"

// The shared TPROXY listener port; it lies outside the helper port pool
// 20100..20699 and is not configurable.
constexpr uint32_t CONFIG_TPROXY_PORT = 2154;

// A section owned by its configuration: through a const record the section
// is const too, so nothing after the load can write one by mistake.
using config_section_ptr = std::experimental::propagate_const<section_record_ptr>;

struct config_record {
  // DNS.
  config_text log_level;  // engine's own log level, "warn"
  bool singbox_at_least_1_14 = false;
  // The installed sing-box (1.14 or newer) decodes route tls_spoof.
  bool singbox_tls_spoof = false;
  dns_options dns;
  config_text dns_strategy;  // "ipv4_only"; taken as it stands (even empty)
  config_text dns_runtime_fallback_strategy;  // "sequential" / "parallel"
  int32_t dns_runtime_fallback_timeout = 3;   // seconds 1..30
  bool dns_override_active = false;
  bool dns_override_main = false;
  bool dns_override_bootstrap = false;
  config_text configured_dns_type;
  config_text configured_dns_server;
  config_text configured_bootstrap_dns_type;
  config_text configured_bootstrap_dns_server;
  config_text dns_main_outbound;
  config_text dns_bootstrap_outbound;
  bool use_kestrelix_dns_directly = false;
  bool dont_touch_dhcp = false;

  // Clash API, sing-box process and NAT.
  bool clash_api_enabled = false;
  int32_t clash_api_port = 9090;
  config_text yacd_secret_key;
  config_text fptn_status_secret;
  bool enable_yacd = false;
  config_text clash_ui_panel;  // "yacd" / "zashboard"
  config_text yacd_path;
  uint32_t tproxy_port = CONFIG_TPROXY_PORT;
  config_text udp_mapping;    // "endpoint_independent"
  config_text udp_filtering;  // "endpoint_independent"
  uint32_t udp_nat_max = 0;
  uint32_t tproxy_mark = 0x10000;
  uint32_t direct_mark = 0x20000;
  uint32_t bt_mark = 0x40000;
  uint32_t ctmark_dns = 0x10000;
  uint32_t ctmark_bt = 0x40000;
  bool disable_quic = false;
  bool block_dot_doq = false;
  bool disable_quic_gso = false;
  uint64_t memory_max = 0;   // bytes, 0 no limit
  uint64_t memory_high = 0;  // bytes
  uint64_t ulimit_v = 0;     // KiB
  uint64_t gomemlimit = 0;   // bytes

  // Fragmentation and feature flags.
  bool tls_fragment = false;
  config_text tls_fragment_fallback_delay;  // "500ms"
  bool tls_record_fragment = false;
  bool xray_fragment = false;
  config_text xray_fragment_packets;   // "tlshello"
  config_text xray_fragment_length;    // "100-200"
  config_text xray_fragment_interval;  // "10-20"
  bool discord_voice = false;
  bool meta_force_cidr = true;
  bool exclude_bittorrent = true;
  bool exclude_ntp = true;
  bool exclude_ipsec = false;
  bool exclude_local_subnets = true;
  bool dns_hijack = true;
  bool dns_optimistic_cache = false;

  // Global excludes and interfaces.
  config_list global_excluded_src_ips;
  config_text exclude_nft_endpoint;
  config_text desync_mark;  // "0x40000000"
  bool bootstrap_desync_bypass = true;
  config_text global_exclude_mode;
  // The user's own; what an apply adds is its build's (config/apply_build.h).
  config_list configured_excluded_domains;
  config_text excluded_domains_text;
  config_list configured_excluded_ips;
  config_text excluded_ips_text;
  config_list nft_excluded_ips;
  config_list excluded_lists;
  config_list excluded_geoip;
  config_list excluded_community_lists;
  config_list source_network_interfaces;  // ["br-lan"]
  bool enable_bad_interface_monitoring = false;
  config_list bad_interface_monitored_interfaces;
  bool enable_output_network_interface = true;
  config_text output_network_interface;
  bool proxy_router_traffic = false;
  bool disable_output_conntrack_rules = false;

  // Settings of the lists download, auto-fallback and whitelist bootstrap.
  bool download_lists_via_proxy = false;
  config_text download_lists_via_proxy_section;
  bool auto_fallback_two_stage = true;
  config_text auto_fallback_source;  // "url" / "section"
  config_text auto_fallback_section;
  bool download_cidr_ipv4 = false;
  bool download_cidr_ipv6 = false;
  config_text update_interval;  // "1d"
  config_text whitelist_proxy;
  bool whitelist_proxy_is_opera = false;
  config_text whitelist_bootstrap_dns_type;  // "udp"
  config_text whitelist_bootstrap_dns_server;
  bool whitelist_bootstrap_dns_via_whitelist = false;
  uint32_t whitelist_probe_max = 100;
  config_text whitelist_subscription_include_tags;
  config_text whitelist_subscription_exclude_tags;
  config_text whitelist_subscription_user_agent;
  config_text whitelist_subscription_device_model;
  config_text whitelist_subscription_device_os;
  config_text whitelist_subscription_os_version;
  config_text whitelist_subscription_app_version;
  config_text whitelist_subscription_hwid;
  config_text lists_failure_mode;

  // Policy routing, time-outs and helpers.
  bool enable_policy_routing = true;
  bool singbox_logging = false;
  uint32_t singbox_startup_timeout = 30000;     // ms
  uint32_t xray_startup_timeout = 10000;        // ms
  uint32_t trusttunnel_startup_timeout = 8000;  // ms
  uint32_t version_check_timeout = 31;          // s
  uint32_t startup_direct_probe_timeout = 3;    // s
  uint32_t foreign_singbox_stop_timeout = 5000;  // ms
  uint32_t bootstrap_port_free_timeout = 6000;   // ms
  uint32_t singbox_sighup_wait_timeout = 16000;  // ms
  int32_t bootstrap_readiness_timeout = 30;      // s
  config_text xray_path;  // "/usr/bin/xray"
  bool xray_logging = false;
  config_text trusttunnel_path;  // "/usr/bin/trusttunnel_client"
  bool trusttunnel_logging = false;
  config_text openflux_path;  // "/usr/bin/universal-bypass-tool"
  bool openflux_logging = false;
  uint32_t openflux_startup_timeout = 8000;  // ms
  config_text naive_path;  // "/usr/bin/naive"
  bool naive_logging = false;
  uint32_t naive_startup_timeout = 8000;  // ms
  bool fptn_logging = false;
  bool ipv6_enabled = false;
  bool always_ipv6_resolve = false;
  config_text custom_config_dir;  // "/etc/kestrelix/sing-box.d"
  config_list custom_inbound_tags;

  // Subscriptions, probes and sections.
  config_text subscription_user_agent;
  config_text subscription_device_model;
  config_text subscription_device_os;
  config_text subscription_os_version;
  config_text subscription_app_version;
  config_text subscription_hwid;
  uint32_t subscription_timeout = 30000;  // ms
  uint32_t subscription_max_proxies = 100;
  bool subscription_via_yandex_translate = false;
  config_text testing_url;
  bool fakeip_query_type_filter = false;
  bool always_fakeip_enable = false;
  // Enabled sections only, in UCI order.
  std::vector<config_section_ptr> sections;
  config_list invalid_sections_skipped;

  int section_count() const { return static_cast<int>(sections.size()); }
};

// Frees every owned text, list and section; none is a no-op.
void config_free(config_record *config);

struct config_record_deleter {
  void operator()(config_record *config) const { config_free(config); }
};
using config_record_ptr = std::unique_ptr<config_record, config_record_deleter>;

// The default probe of `testing_url`: a public HTTP connectivity check that
// answers 204.
inline constexpr const char *CONFIG_DEFAULT_TESTING_URL = "http://cp.cloudflare.com/generate_204";
