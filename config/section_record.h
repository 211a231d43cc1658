// The section record: one routing section of the UCI package kestrelix (type
// `section`) as the section parser read it (what is steered and how), plus
// the results that the stages of one apply write back into it (proxy records,
// generated tags and statuses, helper ports, the assigned TPROXY port,
// runtime disabling and overrides), so every stage and the status document
// see one picture of the section. Owned by the configuration record, or by a
// caller that parses one section; released with section_free (or
// section_record_ptr).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config_text.h"
#include "config/dns_options.h"
#include "config/helper_options.h"
#include "platform/json_ptr.h"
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

// The OpenFlux client profile built at apply (components/openflux_profile.h).
struct openflux_profile;
using openflux_profile_ptr = opaque_ptr<openflux_profile>;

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
  json_ptr urltest_proxy_links;
  bool urltest_extra_vpn_interfaces_enabled = false;
  json_ptr urltest_extra_vpn_interfaces;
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
  json_ptr subscription_url;
  bool subscription_extra_proxy_links_enabled = false;
  json_ptr subscription_extra_proxy_links;
  bool subscription_extra_vpn_interfaces_enabled = false;
  json_ptr subscription_extra_vpn_interfaces;

  // Pool results of the subscription pool build.
  int32_t subscription_extra_links_added = 0;
  int32_t subscription_extra_links_skipped = 0;

  // Chain.
  config_text chain_type;
  config_text chain_proxy_type;
  config_text chain_proxy;
  config_text chain_outbound_json;
  config_text chain_interface;

  // Proxy records, filled at apply.
  ProxyConfigPtr main_proxy_record;
  ProxyConfigPtr chain_proxy_record;
  ProxyConfigPtr failover_proxy_record;
  std::vector<ProxyConfigPtr> failover_proxy_records;

  // Generation results, written at apply.
  json_ptr main_outbound;
  json_ptr failover_outbound;
  config_text outbound_tag;
  int32_t route_status = 0;
  const char *route_status_reason = nullptr;  // constant text
  // The per-build runtime of the sing-box configuration: the inbound tags
  // that route to the section (mixed inbounds) and the member outbound tags
  // behind its group (selector, URL test or failover). Both are released at
  // the start of every build of the section.
  json_ptr runtime_inbound_tags;
  json_ptr member_tags;
  json_ptr chain_outbound;
  json_ptr chain_xray_outbound;
  int32_t chain_singbox_status = 0;
  int32_t chain_xray_status = 0;
  const char *chain_singbox_reason = nullptr;  // constant text
  const char *chain_xray_reason = nullptr;     // constant text
  // The chain as the sing-box build left it: 0 none, 1 skipped or partly
  // applied by policy, 2 failed (the section is left out of this apply).
  int32_t chain_state = 0;
  config_text chain_cause;

  // Failover.
  bool failover_configured = false;
  bool failover_enabled = false;
  bool failover_use_chain = true;
  config_text failover_type;        // "proxy" (when none) / "vpn"
  config_text failover_proxy_type;  // "url" (when none), "outbound", "xray", "subscription", "fptn"
  config_text failover_proxy;
  config_text failover_outbound_json;
  json_ptr failover_fptn_access_token;
  config_text failover_fptn_state_file;
  int32_t fptn_failover_port = 0;
  config_text failover_interface;
  config_text failover_check_url;
  int32_t failover_check_interval = 5;  // s 5..300
  bool failover_precheck_backup = false;
  bool failover_runtime_disabled = false;
  const char *failover_runtime_disabled_reason = nullptr;  // constant text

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
  json_ptr extra_vpn_interfaces;
  uint32_t mixed_port = 0;  // 2080 when the mixed inbound is on without a valid port
  config_text mixed_username;
  config_text mixed_password;
  json_ptr mixed_listen;  // none unless the list has values
  dns_options dns;  // none where the section leaves the engine's
  bool dns_via_outbound = false;
  bool bootstrap_via_outbound = false;
  bool disable_fakeip = false;
  bool ipv6_enabled = false;

  // Matchers and lists.
  json_ptr source_interfaces;
  json_ptr community_lists;
  bool community_lists_invert = false;
  bool force_cidr_community = false;
  json_ptr geoip_codes;
  bool geoip_codes_invert = false;
  config_text user_domain_list_type;
  json_ptr user_domains;
  config_text user_domains_text;
  config_text user_subnet_list_type;
  json_ptr user_subnets;
  config_text user_subnets_text;
  bool enable_user_lists = false;
  json_ptr user_domain_lists;
  json_ptr user_subnet_lists;
  json_ptr user_lists;
  bool enable_exclusions = false;
  config_text excluded_domain_list_type;
  config_text excluded_domains_text;
  json_ptr excluded_domains;
  config_text excluded_subnet_list_type;
  config_text excluded_ips_text;
  json_ptr excluded_ips;
  json_ptr excluded_lists;
  json_ptr fully_routed_ips;
  json_ptr list_source_ips;
  json_ptr excluded_source_ips;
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

  // Pool build results.
  config_text subscription_name;
  bool subscription_upload_bytes_set = false;
  uint64_t subscription_upload_bytes = 0;
  bool subscription_download_bytes_set = false;
  uint64_t subscription_download_bytes = 0;
  bool subscription_total_bytes_set = false;
  uint64_t subscription_total_bytes = 0;
  bool subscription_expire_at_set = false;
  uint64_t subscription_expire_at = 0;
  json_ptr subscription_sources_meta;
  bool subscription_had_failures = false;
  bool bootstrap_transport_failed = false;     // the two further pool-build flags
  bool bootstrap_transport_succeeded = false;
  bool subscription_all_filtered = false;
  bool subscription_used_whitelist_cache = false;
  bool whitelist_cache_only = false;

  // Parental control (block sections).
  bool parental_control = false;
  config_text start_time;  // "HH:MM"
  config_text stop_time;
  config_text weekdays;
  json_ptr source_ips;
  json_ptr source_macs;
  bool log_blocked = false;
  bool pc_invert = false;

  // TrustTunnel.
  trusttunnel_options tt;
  int32_t trusttunnel_helper_port = 0;
  // OpenFlux.
  openflux_options openflux;
  int32_t openflux_port = 0;
  openflux_profile_ptr openflux_profile;
  // FPTN.
  fptn_options fptn;
  int32_t fptn_main_port = 0;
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

  // Runtime state written by the apply (never read from UCI).
  int32_t tproxy_port = 0;
  bool runtime_disabled = false;
  config_text runtime_disabled_reason;  // reasons joined with "; "
  bool runtime_overridden = false;
  config_text runtime_override_code;    // codes joined with ";"
  config_text runtime_override_reason;  // messages joined with "; "
  bool excluded_lists_present = false;
  int32_t excluded_lists_entry_count = 0;
  bool excluded_lists_domain_ruleset = false;
  bool excluded_lists_ip_ruleset = false;

  // The section's proxy pool, filled at apply, with the generated display
  // names ("proxy_<n>") of unnamed subscription proxies by position.
  std::vector<ProxyConfigPtr> parsed_proxies;
  std::vector<std::string> parsed_proxy_names;
  // The pool is final: the proxy parse keeps it instead of building it from
  // the sources again (a carrier's private record whose pool came with it or
  // was already pruned by the fallback).
  bool pool_kept = false;

  int failover_proxy_count() const { return static_cast<int>(failover_proxy_records.size()); }
  int parsed_proxy_count() const { return static_cast<int>(parsed_proxies.size()); }
};

// Frees the record and everything it owns; none is a no-op.
void section_free(section_record *section);

struct section_record_deleter {
  void operator()(section_record *section) const { section_free(section); }
};
using section_record_ptr = std::unique_ptr<section_record, section_record_deleter>;
