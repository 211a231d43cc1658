// The section record: one routing section of the UCI package kestrelix (type
// `section`) as the section parser read it (what is steered and how). What
// the stages of an apply produce for it is its section_build
// (config/section_build.h), kept in the apply's build record.
// Owned by the configuration record, or by a caller that parses one section;
// released with section_free (or section_record_ptr).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config_list.h"
#include "config/config_text.h"
#include "config/dns_options.h"
#include "config/helper_options.h"
#include "config/section_build.h"
#include "platform/opaque_ptr.h"
#include "proxy/proxy_config.h"

// connection_type values.
enum : uint32_t {
  SECTION_TYPE_PROXY = 0,
  SECTION_TYPE_VPN = 1,
  SECTION_TYPE_BLOCK = 2,
  SECTION_TYPE_URLTEST = 3,
};

// A section's UCI name stands in nft set names, tags, paths and shell words.
constexpr size_t SECTION_NAME_MAX = 32;

struct section_record {
  // Identity and type.
  config_text display_name;  // option `name`, else the UCI name
  std::string uci_name;      // 1..32 characters of [A-Za-z0-9_]
  uint32_t connection_type = SECTION_TYPE_PROXY;
  bool enabled = true;

  // Proxy source: manual proxy.
  config_text protocol;
  config_text server;
  int32_t server_port = 0;
  config_text uuid;
  config_text password;
  config_text flow;
  // Source kind and raw inputs.
  config_text proxy_config_type;
  config_text proxy_string;
  config_text outbound_json;
  // URL test.
  config_list urltest_proxy_links;
  bool urltest_extra_vpn_interfaces_enabled = false;
  config_list urltest_extra_vpn_interfaces;
  config_text urltest_check_interval;  // "3m"
  int32_t urltest_tolerance = 50;
  config_text urltest_testing_url;
  int32_t urltest_fallback_mode = 0;
  bool only_selector = false;
  int32_t fallback_probe_timeout = 3;  // s 1..60
  bool interrupt_exist_connections = false;
  bool enable_udp_over_tcp = false;
  bool force_xray = false;
  bool force_singbox = false;
  // Subscriptions.
  config_list subscription_url;
  bool subscription_extra_proxy_links_enabled = false;
  config_list subscription_extra_proxy_links;
  bool subscription_extra_vpn_interfaces_enabled = false;
  config_list subscription_extra_vpn_interfaces;

  // Chain.
  config_text chain_type;
  config_text chain_proxy_type;
  config_text chain_proxy;
  config_text chain_outbound_json;
  config_text chain_interface;

  // Failover.
  bool failover_configured = false;
  bool failover_enabled = false;
  bool failover_use_chain = true;
  config_text failover_type;        // "proxy" (when none) / "vpn"
  config_text failover_proxy_type;  // "url" (when none), "outbound", "xray", "subscription", "fptn"
  config_text failover_proxy;
  config_text failover_outbound_json;
  config_list failover_fptn_access_token;
  config_text failover_fptn_state_file;
  config_text failover_interface;
  config_text failover_check_url;
  int32_t failover_check_interval = 5;  // s 5..300
  bool failover_precheck_backup = false;

  // Transport and TLS of the manual proxy.
  config_text transport;
  config_text ws_path;
  config_text ws_host;
  config_text grpc_service_name;
  bool tls_enabled = false;
  config_text tls_sni;
  bool tls_insecure = false;
  config_text tls_spoof;
  config_text tls_spoof_method;
  // Reality.
  bool reality_enabled = false;
  config_text reality_public_key;
  config_text reality_short_id;

  // VPN, mixed inbound and DNS.
  config_text interface;
  bool extra_vpn_interfaces_enabled = false;
  config_list extra_vpn_interfaces;
  uint32_t mixed_port = 0;  // 2080 when the mixed inbound is on without a valid port
  config_text mixed_username;
  config_text mixed_password;
  config_list mixed_listen;
  dns_options dns;  // none where the section leaves the engine's
  bool dns_via_outbound = false;
  bool bootstrap_via_outbound = false;
  bool disable_fakeip = false;
  bool ipv6_enabled = false;

  // Matchers and lists.
  config_list source_interfaces;
  config_list community_lists;
  bool community_lists_invert = false;
  bool force_cidr_community = false;
  config_list geoip_codes;
  bool geoip_codes_invert = false;
  config_text user_domain_list_type;
  config_list user_domains;
  config_text user_domains_text;
  config_text user_subnet_list_type;
  config_list user_subnets;
  config_text user_subnets_text;
  bool enable_user_lists = false;
  config_list user_domain_lists;
  config_list user_subnet_lists;
  config_list user_lists;
  bool enable_exclusions = false;
  config_text excluded_domain_list_type;
  config_text excluded_domains_text;
  config_list excluded_domains;
  config_text excluded_subnet_list_type;
  config_text excluded_ips_text;
  config_list excluded_ips;
  config_list excluded_lists;
  config_list fully_routed_ips;
  config_list list_source_ips;
  config_list excluded_source_ips;
  bool has_domain_list_refs = false;

  // Subscription filters and request headers.
  config_text subscription_include_tags;
  config_text subscription_exclude_tags;
  config_text subscription_include_protocols;
  config_text subscription_exclude_protocols;
  config_text subscription_include_transports;
  config_text subscription_exclude_transports;
  config_text subscription_include_security;
  config_text subscription_exclude_security;
  config_text subscription_fingerprint;
  config_text subscription_user_agent;
  config_text subscription_device_model;
  config_text subscription_device_os;
  config_text subscription_os_version;
  config_text subscription_app_version;
  config_text subscription_hwid;
  bool desync_bypass = true;

  // Parental control (block sections).
  bool parental_control = false;
  config_text start_time;  // "HH:MM"
  config_text stop_time;
  config_text weekdays;
  config_list source_ips;
  config_list source_macs;
  bool log_blocked = false;
  bool pc_invert = false;

  // TrustTunnel.
  trusttunnel_options tt;
  // OpenFlux.
  openflux_options openflux;
  // FPTN.
  fptn_options fptn;
  // Mieru, Snell, Sudoku and NaiveProxy.
  mieru_options mieru;
  snell_options snell;
  sudoku_options sudoku;
  naive_options naive;

  // TPROXY, DSCP and UDP.
  bool per_section_tproxy = false;
  bool no_sniff = false;
  config_text udp_mapping;
  config_text udp_filtering;
  int32_t udp_nat_max = 0;
  bool udp_nat_max_set = false;
  bool dscp_enabled = false;
  int32_t dscp_value = -1;
  bool catch_all = false;

  // What the load's normalisation marked for this apply (the first catch-all
  // settled); every build of the section starts from it.
  section_runtime_marks load_marks;
};

// Frees the record and everything it owns; none is a no-op.
void section_free(section_record *section);

struct section_record_deleter {
  void operator()(section_record *section) const { section_free(section); }
};
using section_record_ptr = std::unique_ptr<section_record, section_record_deleter>;
