// A debug JSON dump of a configuration record (see tests/config/config_dump.h).
#include "config/apply_build.h"
#include "tests/config/config_dump.h"

namespace config_test {
namespace {

void add(json_object *o, const char *key, bool v) { json_object_object_add(o, key, json_object_new_boolean(v)); }
void add(json_object *o, const char *key, int32_t v) { json_object_object_add(o, key, json_object_new_int(v)); }
void add(json_object *o, const char *key, uint32_t v) { json_object_object_add(o, key, json_object_new_int64(v)); }
void add(json_object *o, const char *key, int64_t v) { json_object_object_add(o, key, json_object_new_int64(v)); }
void add(json_object *o, const char *key, uint64_t v) {
  json_object_object_add(o, key, json_object_new_string(std::to_string(v).c_str()));
}
void add(json_object *o, const char *key, const std::string &v) {
  json_object_object_add(o, key, json_object_new_string(v.c_str()));
}
void add(json_object *o, const char *key, const config_text &v) {
  json_object_object_add(o, key, v ? json_object_new_string(v->c_str()) : nullptr);
}
void add(json_object *o, const char *key, const json_ptr &v) {
  json_object_object_add(o, key, v ? json_object_get(v.get()) : nullptr);
}
void add(json_object *o, const char *key, const config_list &v) {
  json_object_object_add(o, key, config_list_to_json(v).release());
}
// The loader reads some lists only for some kinds of section, or keeps them
// only when they have values: the dump shows such a list it did not read,
// empty, as null.
void add_read(json_object *o, const char *key, const config_list &v, bool read) {
  json_object_object_add(o, key, read || !v.empty() ? config_list_to_json(v).release() : nullptr);
}
template <class P>
void add_presence(json_object *o, const char *key, const P &v) {
  json_object_object_add(o, key, json_object_new_boolean(static_cast<bool>(v)));
}
template <class P>
void add_presence(json_object *o, const char *key, const std::vector<P> &v) {
  json_object_object_add(o, key, json_object_new_int(static_cast<int>(v.size())));
}

}  // namespace

json_ptr section_dump(const section_record &s, const section_build &b) {
  const bool proxy = s.connection_type == SECTION_TYPE_PROXY, vpn = s.connection_type == SECTION_TYPE_VPN,
             block = s.connection_type == SECTION_TYPE_BLOCK, urltest = s.connection_type == SECTION_TYPE_URLTEST;
  json_object *o = json_object_new_object();
  add(o, "display_name", s.display_name);
  add(o, "uci_name", s.uci_name);
  add(o, "connection_type", s.connection_type);
  add(o, "enabled", s.enabled);
  add(o, "protocol", s.protocol);
  add(o, "server", s.server);
  add(o, "server_port", s.server_port);
  add(o, "uuid", s.uuid);
  add(o, "password", s.password);
  add(o, "flow", s.flow);
  add(o, "proxy_config_type", s.proxy_config_type);
  add(o, "proxy_string", s.proxy_string);
  add(o, "outbound_json", s.outbound_json);
  add_read(o, "urltest_proxy_links", s.urltest_proxy_links, proxy || urltest);
  add(o, "urltest_extra_vpn_interfaces_enabled", s.urltest_extra_vpn_interfaces_enabled);
  add_read(o, "urltest_extra_vpn_interfaces", s.urltest_extra_vpn_interfaces, urltest);
  add(o, "urltest_check_interval", s.urltest_check_interval);
  add(o, "urltest_tolerance", s.urltest_tolerance);
  add(o, "urltest_testing_url", s.urltest_testing_url);
  add(o, "urltest_fallback_mode", s.urltest_fallback_mode);
  add(o, "only_selector", s.only_selector);
  add(o, "fallback_probe_timeout", s.fallback_probe_timeout);
  add(o, "interrupt_exist_connections", s.interrupt_exist_connections);
  add(o, "enable_udp_over_tcp", s.enable_udp_over_tcp);
  add(o, "force_xray", s.force_xray);
  add(o, "force_singbox", s.force_singbox);
  add_read(o, "subscription_url", s.subscription_url, proxy);
  add(o, "subscription_extra_proxy_links_enabled", s.subscription_extra_proxy_links_enabled);
  add_read(o, "subscription_extra_proxy_links", s.subscription_extra_proxy_links, proxy);
  add(o, "subscription_extra_vpn_interfaces_enabled", s.subscription_extra_vpn_interfaces_enabled);
  add_read(o, "subscription_extra_vpn_interfaces", s.subscription_extra_vpn_interfaces, proxy);
  add(o, "subscription_extra_links_added", b.subscription_extra_links_added);
  add(o, "subscription_extra_links_skipped", b.subscription_extra_links_skipped);
  add(o, "chain_type", s.chain_type);
  add(o, "chain_proxy_type", s.chain_proxy_type);
  add(o, "chain_proxy", s.chain_proxy);
  add(o, "chain_outbound_json", s.chain_outbound_json);
  add(o, "chain_interface", s.chain_interface);
  add_presence(o, "main_proxy_record", b.main_proxy_record);
  add_presence(o, "chain_proxy_record", b.chain_proxy_record);
  add_presence(o, "failover_proxy_record", b.failover_proxy_record);
  add_presence(o, "failover_proxy_records", b.failover_proxy_records);
  add(o, "main_outbound", b.main_outbound);
  add(o, "failover_outbound", b.failover_outbound);
  add(o, "outbound_tag", b.outbound_tag);
  add(o, "route_status", b.route_status);
  add(o, "chain_outbound", b.chain_outbound);
  add(o, "chain_xray_outbound", b.chain_xray_outbound);
  add(o, "chain_singbox_status", b.chain_singbox_status);
  add(o, "chain_xray_status", b.chain_xray_status);
  add(o, "failover_configured", s.failover_configured);
  add(o, "failover_enabled", s.failover_enabled);
  add(o, "failover_use_chain", s.failover_use_chain);
  add(o, "failover_type", s.failover_type);
  add(o, "failover_proxy_type", s.failover_proxy_type);
  add(o, "failover_proxy", s.failover_proxy);
  add(o, "failover_outbound_json", s.failover_outbound_json);
  add_read(o, "failover_fptn_access_token", s.failover_fptn_access_token, false);
  add(o, "failover_fptn_state_file", s.failover_fptn_state_file);
  add(o, "fptn_failover_port", b.fptn_failover_port);
  add(o, "failover_interface", s.failover_interface);
  add(o, "failover_check_url", s.failover_check_url);
  add(o, "failover_check_interval", s.failover_check_interval);
  add(o, "failover_precheck_backup", s.failover_precheck_backup);
  add(o, "failover_runtime_disabled", b.failover_runtime_disabled);
  add(o, "transport", s.transport);
  add(o, "ws_path", s.ws_path);
  add(o, "ws_host", s.ws_host);
  add(o, "grpc_service_name", s.grpc_service_name);
  add(o, "tls_enabled", s.tls_enabled);
  add(o, "tls_sni", s.tls_sni);
  add(o, "tls_insecure", s.tls_insecure);
  add(o, "tls_spoof", s.tls_spoof);
  add(o, "tls_spoof_method", s.tls_spoof_method);
  add(o, "reality_enabled", s.reality_enabled);
  add(o, "reality_public_key", s.reality_public_key);
  add(o, "reality_short_id", s.reality_short_id);
  add(o, "interface", s.interface);
  add(o, "extra_vpn_interfaces_enabled", s.extra_vpn_interfaces_enabled);
  add_read(o, "extra_vpn_interfaces", s.extra_vpn_interfaces, vpn);
  add(o, "mixed_port", s.mixed_port);
  add(o, "mixed_username", s.mixed_username);
  add(o, "mixed_password", s.mixed_password);
  add_read(o, "mixed_listen", s.mixed_listen, false);
  add(o, "dns_type", s.dns.dns_type);
  add(o, "dns_server", s.dns.dns_server);
  add(o, "bootstrap_dns_type", s.dns.bootstrap_dns_type);
  add(o, "bootstrap_dns_server", s.dns.bootstrap_dns_server);
  add(o, "dns_rewrite_ttl", s.dns.dns_rewrite_ttl);
  add(o, "dns_via_outbound", s.dns_via_outbound);
  add(o, "dns_runtime_fallback_enabled", s.dns.dns_runtime_fallback_enabled);
  add(o, "bootstrap_via_outbound", s.bootstrap_via_outbound);
  add(o, "disable_fakeip", s.disable_fakeip);
  add(o, "ipv6_enabled", s.ipv6_enabled);
  add(o, "source_interfaces", s.source_interfaces);
  add(o, "community_lists", s.community_lists);
  add(o, "community_lists_invert", s.community_lists_invert);
  add(o, "force_cidr_community", s.force_cidr_community);
  add(o, "geoip_codes", s.geoip_codes);
  add(o, "geoip_codes_invert", s.geoip_codes_invert);
  add(o, "user_domain_list_type", s.user_domain_list_type);
  add(o, "user_domains", s.user_domains);
  add(o, "user_domains_text", s.user_domains_text);
  add(o, "user_subnet_list_type", s.user_subnet_list_type);
  add(o, "user_subnets", s.user_subnets);
  add(o, "user_subnets_text", s.user_subnets_text);
  add(o, "enable_user_lists", s.enable_user_lists);
  add(o, "user_domain_lists", s.user_domain_lists);
  add(o, "user_subnet_lists", s.user_subnet_lists);
  add(o, "user_lists", s.user_lists);
  add(o, "enable_exclusions", s.enable_exclusions);
  add(o, "excluded_domain_list_type", s.excluded_domain_list_type);
  add(o, "excluded_domains_text", s.excluded_domains_text);
  add(o, "excluded_domains", s.excluded_domains);
  add(o, "excluded_subnet_list_type", s.excluded_subnet_list_type);
  add(o, "excluded_ips_text", s.excluded_ips_text);
  add(o, "excluded_ips", s.excluded_ips);
  add(o, "excluded_lists", s.excluded_lists);
  add(o, "fully_routed_ips", s.fully_routed_ips);
  add(o, "list_source_ips", s.list_source_ips);
  add(o, "excluded_source_ips", s.excluded_source_ips);
  add(o, "has_domain_list_refs", s.has_domain_list_refs);
  add(o, "subscription_include_tags", s.subscription_include_tags);
  add(o, "subscription_exclude_tags", s.subscription_exclude_tags);
  add(o, "subscription_include_protocols", s.subscription_include_protocols);
  add(o, "subscription_exclude_protocols", s.subscription_exclude_protocols);
  add(o, "subscription_include_transports", s.subscription_include_transports);
  add(o, "subscription_exclude_transports", s.subscription_exclude_transports);
  add(o, "subscription_include_security", s.subscription_include_security);
  add(o, "subscription_exclude_security", s.subscription_exclude_security);
  add(o, "subscription_fingerprint", s.subscription_fingerprint);
  add(o, "subscription_user_agent", s.subscription_user_agent);
  add(o, "subscription_device_model", s.subscription_device_model);
  add(o, "subscription_device_os", s.subscription_device_os);
  add(o, "subscription_os_version", s.subscription_os_version);
  add(o, "subscription_app_version", s.subscription_app_version);
  add(o, "subscription_hwid", s.subscription_hwid);
  add(o, "desync_bypass", s.desync_bypass);
  add(o, "subscription_name", b.subscription_name);
  add(o, "subscription_upload_bytes_set", b.subscription_upload_bytes_set);
  add(o, "subscription_upload_bytes", b.subscription_upload_bytes);
  add(o, "subscription_download_bytes_set", b.subscription_download_bytes_set);
  add(o, "subscription_download_bytes", b.subscription_download_bytes);
  add(o, "subscription_total_bytes_set", b.subscription_total_bytes_set);
  add(o, "subscription_total_bytes", b.subscription_total_bytes);
  add(o, "subscription_expire_at_set", b.subscription_expire_at_set);
  add(o, "subscription_expire_at", b.subscription_expire_at);
  add(o, "subscription_sources_meta", b.subscription_sources_meta);
  add(o, "subscription_had_failures", b.subscription_had_failures);
  add(o, "bootstrap_transport_failed", b.bootstrap_transport_failed);
  add(o, "bootstrap_transport_succeeded", b.bootstrap_transport_succeeded);
  add(o, "subscription_all_filtered", b.subscription_all_filtered);
  add(o, "subscription_used_whitelist_cache", b.subscription_used_whitelist_cache);
  add(o, "whitelist_cache_only", b.whitelist_cache_only);
  add(o, "parental_control", s.parental_control);
  add(o, "start_time", s.start_time);
  add(o, "stop_time", s.stop_time);
  add(o, "weekdays", s.weekdays);
  add_read(o, "source_ips", s.source_ips, block);
  add_read(o, "source_macs", s.source_macs, block);
  add(o, "log_blocked", s.log_blocked);
  add(o, "pc_invert", s.pc_invert);
  add(o, "tt_hostname", s.tt.tt_hostname);
  add(o, "tt_custom_sni", s.tt.tt_custom_sni);
  add(o, "tt_username", s.tt.tt_username);
  add(o, "tt_password", s.tt.tt_password);
  add(o, "tt_certificate", s.tt.tt_certificate);
  add_read(o, "tt_addresses", s.tt.tt_addresses, proxy);
  add(o, "tt_has_ipv6", s.tt.tt_has_ipv6);
  add(o, "tt_skip_verification", s.tt.tt_skip_verification);
  add(o, "tt_protocol", s.tt.tt_protocol);
  add(o, "tt_tls_profile", s.tt.tt_tls_profile);
  add(o, "tt_anti_dpi", s.tt.tt_anti_dpi);
  add(o, "tt_client_random", s.tt.tt_client_random);
  add(o, "trusttunnel_helper_port", b.trusttunnel_helper_port);
  add(o, "openflux_selfhost", s.openflux.openflux_selfhost);
  add(o, "openflux_deeplink", s.openflux.openflux_deeplink);
  add(o, "openflux_transport_override", s.openflux.openflux_transport_override);
  add(o, "openflux_transport", s.openflux.openflux_transport);
  add(o, "openflux_url", s.openflux.openflux_url);
  add_read(o, "openflux_urls", s.openflux.openflux_urls, false);
  add(o, "openflux_max_token", s.openflux.openflux_max_token);
  add(o, "openflux_max_uid", s.openflux.openflux_max_uid);
  add(o, "openflux_codec", s.openflux.openflux_codec);
  add(o, "openflux_port", b.openflux_port);
  add_presence(o, "openflux_profile", b.openflux_profile);
  add_read(o, "fptn_access_token", s.fptn.fptn_access_token, false);
  add(o, "fptn_state_file", s.fptn.fptn_state_file);
  add(o, "fptn_sni", s.fptn.fptn_sni);
  add(o, "fptn_bypass_method", s.fptn.fptn_bypass_method);
  add(o, "fptn_connection_strategy", s.fptn.fptn_connection_strategy);
  add(o, "fptn_socks_max_sessions", s.fptn.fptn_socks_max_sessions);
  add(o, "fptn_preferred_server", s.fptn.fptn_preferred_server);
  add(o, "fptn_exclude_servers", s.fptn.fptn_exclude_servers);
  add(o, "fptn_max_ping", s.fptn.fptn_max_ping);
  add(o, "fptn_switch_tolerance", s.fptn.fptn_switch_tolerance);
  add(o, "fptn_probe_interval", s.fptn.fptn_probe_interval);
  add(o, "fptn_mtu_size", s.fptn.fptn_mtu_size);
  add(o, "fptn_main_port", b.fptn_main_port);
  add(o, "mieru_server", s.mieru.mieru_server);
  add(o, "mieru_server_ports", s.mieru.mieru_server_ports);
  add(o, "mieru_transport", s.mieru.mieru_transport);
  add(o, "mieru_username", s.mieru.mieru_username);
  add(o, "mieru_password", s.mieru.mieru_password);
  add(o, "mieru_multiplexing", s.mieru.mieru_multiplexing);
  add(o, "mieru_server_port", s.mieru.mieru_server_port);
  add(o, "mieru_traffic_pattern", s.mieru.mieru_traffic_pattern);
  add(o, "snell_server", s.snell.snell_server);
  add(o, "snell_psk", s.snell.snell_psk);
  add(o, "snell_obfs_mode", s.snell.snell_obfs_mode);
  add(o, "snell_obfs_host", s.snell.snell_obfs_host);
  add(o, "snell_server_port", s.snell.snell_server_port);
  add(o, "snell_version", s.snell.snell_version);
  add(o, "snell_udp", s.snell.snell_udp);
  add(o, "snell_reuse", s.snell.snell_reuse);
  add(o, "sudoku_manual", s.sudoku.sudoku_manual);
  add(o, "sudoku_url", s.sudoku.sudoku_url);
  add(o, "sudoku_server", s.sudoku.sudoku_server);
  add(o, "sudoku_key", s.sudoku.sudoku_key);
  add(o, "sudoku_custom_table", s.sudoku.sudoku_custom_table);
  add(o, "sudoku_custom_tables", s.sudoku.sudoku_custom_tables);
  add(o, "sudoku_http_mask_host", s.sudoku.sudoku_http_mask_host);
  add(o, "sudoku_http_mask_path_root", s.sudoku.sudoku_http_mask_path_root);
  add(o, "sudoku_server_port", s.sudoku.sudoku_server_port);
  add(o, "sudoku_aead_method", s.sudoku.sudoku_aead_method);
  add(o, "sudoku_padding_min", s.sudoku.sudoku_padding_min);
  add(o, "sudoku_padding_max", s.sudoku.sudoku_padding_max);
  add(o, "sudoku_table_type", s.sudoku.sudoku_table_type);
  add(o, "sudoku_enable_pure_downlink", s.sudoku.sudoku_enable_pure_downlink);
  add(o, "sudoku_http_mask_enabled", s.sudoku.sudoku_http_mask_enabled);
  add(o, "sudoku_http_mask_mode", s.sudoku.sudoku_http_mask_mode);
  add(o, "sudoku_http_mask_tls", s.sudoku.sudoku_http_mask_tls);
  add(o, "sudoku_http_mask_multiplex", s.sudoku.sudoku_http_mask_multiplex);
  add(o, "naive_insecure_concurrency", s.naive.naive_insecure_concurrency);
  add(o, "naive_extra_headers", s.naive.naive_extra_headers);
  add(o, "naive_host_resolver_rules", s.naive.naive_host_resolver_rules);
  add(o, "naive_no_post_quantum", s.naive.naive_no_post_quantum);
  add(o, "per_section_tproxy", s.per_section_tproxy);
  add(o, "no_sniff", s.no_sniff);
  add(o, "udp_mapping", s.udp_mapping);
  add(o, "udp_filtering", s.udp_filtering);
  add(o, "udp_nat_max", s.udp_nat_max);
  add(o, "udp_nat_max_set", s.udp_nat_max_set);
  add(o, "dscp_enabled", s.dscp_enabled);
  add(o, "dscp_value", s.dscp_value);
  add(o, "catch_all", s.catch_all);
  add(o, "tproxy_port", b.tproxy_port);
  add(o, "runtime_disabled", b.runtime_disabled);
  add(o, "runtime_disabled_reason", b.runtime_disabled_reason);
  add(o, "runtime_overridden", b.runtime_overridden);
  add(o, "runtime_override_code", b.runtime_override_code);
  add(o, "runtime_override_reason", b.runtime_override_reason);
  add(o, "excluded_lists_present", b.excluded_lists_present);
  add(o, "excluded_lists_entry_count", b.excluded_lists_entry_count);
  add(o, "excluded_lists_domain_ruleset", b.excluded_lists_domain_ruleset);
  add(o, "excluded_lists_ip_ruleset", b.excluded_lists_ip_ruleset);
  add_presence(o, "parsed_proxies", b.parsed_proxies);
  return json_ptr(o);
}

json_ptr config_dump(const config_record &c) {
  // The configuration-wide values an apply of the record starts from are
  // dumped among the loader's own, where the loader decided them.
  const apply_build start(c);
  const config_results &global = start.global;
  json_object *o = json_object_new_object();
  add(o, "log_level", c.log_level);
  add(o, "singbox_at_least_1_14", c.singbox_at_least_1_14);
  add(o, "singbox_tls_spoof", c.singbox_tls_spoof);
  add(o, "dns_type", c.dns.dns_type);
  add(o, "dns_strategy", c.dns_strategy);
  add(o, "dns_server", c.dns.dns_server);
  add(o, "dns_runtime_fallback_enabled", c.dns.dns_runtime_fallback_enabled);
  add(o, "dns_runtime_fallback_strategy", c.dns_runtime_fallback_strategy);
  add(o, "dns_runtime_fallback_timeout", c.dns_runtime_fallback_timeout);
  add(o, "bootstrap_dns_type", c.dns.bootstrap_dns_type);
  add(o, "bootstrap_dns_server", c.dns.bootstrap_dns_server);
  add(o, "dns_override_active", c.dns_override_active);
  add(o, "dns_override_main", c.dns_override_main);
  add(o, "dns_override_bootstrap", c.dns_override_bootstrap);
  add(o, "configured_dns_type", c.configured_dns_type);
  add(o, "configured_dns_server", c.configured_dns_server);
  add(o, "configured_bootstrap_dns_type", c.configured_bootstrap_dns_type);
  add(o, "configured_bootstrap_dns_server", c.configured_bootstrap_dns_server);
  add(o, "dns_rewrite_ttl", c.dns.dns_rewrite_ttl);
  add(o, "dns_main_outbound", c.dns_main_outbound);
  add(o, "dns_bootstrap_outbound", c.dns_bootstrap_outbound);
  add(o, "use_kestrelix_dns_directly", c.use_kestrelix_dns_directly);
  add(o, "dont_touch_dhcp", c.dont_touch_dhcp);
  add(o, "clash_api_enabled", c.clash_api_enabled);
  add(o, "clash_api_port", c.clash_api_port);
  add(o, "yacd_secret_key", c.yacd_secret_key);
  add(o, "fptn_status_secret", c.fptn_status_secret);
  add(o, "enable_yacd", c.enable_yacd);
  add(o, "clash_ui_panel", c.clash_ui_panel);
  add(o, "yacd_path", c.yacd_path);
  add(o, "tproxy_port", c.tproxy_port);
  add(o, "udp_mapping", c.udp_mapping);
  add(o, "udp_filtering", c.udp_filtering);
  add(o, "udp_nat_max", c.udp_nat_max);
  add(o, "tproxy_mark", c.tproxy_mark);
  add(o, "direct_mark", c.direct_mark);
  add(o, "bt_mark", c.bt_mark);
  add(o, "ctmark_dns", c.ctmark_dns);
  add(o, "ctmark_bt", c.ctmark_bt);
  add(o, "disable_quic", c.disable_quic);
  add(o, "block_dot_doq", c.block_dot_doq);
  add(o, "disable_quic_gso", c.disable_quic_gso);
  add(o, "memory_max", c.memory_max);
  add(o, "memory_high", c.memory_high);
  add(o, "ulimit_v", c.ulimit_v);
  add(o, "gomemlimit", c.gomemlimit);
  add(o, "tls_fragment", c.tls_fragment);
  add(o, "tls_fragment_fallback_delay", c.tls_fragment_fallback_delay);
  add(o, "tls_record_fragment", c.tls_record_fragment);
  add(o, "xray_fragment", c.xray_fragment);
  add(o, "xray_fragment_packets", c.xray_fragment_packets);
  add(o, "xray_fragment_length", c.xray_fragment_length);
  add(o, "xray_fragment_interval", c.xray_fragment_interval);
  add(o, "discord_voice", c.discord_voice);
  add(o, "meta_force_cidr", c.meta_force_cidr);
  add(o, "exclude_bittorrent", c.exclude_bittorrent);
  add(o, "exclude_ntp", c.exclude_ntp);
  add(o, "exclude_ipsec", c.exclude_ipsec);
  add(o, "exclude_local_subnets", c.exclude_local_subnets);
  add(o, "dns_hijack", c.dns_hijack);
  add(o, "dns_optimistic_cache", c.dns_optimistic_cache);
  add(o, "global_excluded_src_ips", c.global_excluded_src_ips);
  add(o, "exclude_nft_endpoint", c.exclude_nft_endpoint);
  add(o, "desync_mark", c.desync_mark);
  add(o, "bootstrap_desync_bypass", c.bootstrap_desync_bypass);
  add(o, "global_exclude_mode", c.global_exclude_mode);
  add(o, "excluded_domains", global.excluded_domains);
  add(o, "configured_excluded_domains", c.configured_excluded_domains);
  add(o, "excluded_domains_text", c.excluded_domains_text);
  add(o, "excluded_ips", global.excluded_ips);
  add(o, "configured_excluded_ips", c.configured_excluded_ips);
  add(o, "excluded_ips_text", c.excluded_ips_text);
  add(o, "nft_excluded_ips", c.nft_excluded_ips);
  add(o, "excluded_geoip_cidrs", global.excluded_geoip_cidrs);
  add(o, "excluded_lists", c.excluded_lists);
  add(o, "excluded_geoip", c.excluded_geoip);
  add(o, "excluded_community_lists", c.excluded_community_lists);
  add(o, "source_network_interfaces", c.source_network_interfaces);
  add(o, "enable_bad_interface_monitoring", c.enable_bad_interface_monitoring);
  add(o, "bad_interface_monitored_interfaces", c.bad_interface_monitored_interfaces);
  add(o, "enable_output_network_interface", c.enable_output_network_interface);
  add(o, "output_network_interface", c.output_network_interface);
  add(o, "proxy_router_traffic", c.proxy_router_traffic);
  add(o, "disable_output_conntrack_rules", c.disable_output_conntrack_rules);
  add(o, "download_lists_via_proxy", c.download_lists_via_proxy);
  add(o, "download_lists_via_proxy_section", c.download_lists_via_proxy_section);
  add(o, "auto_fallback_two_stage", c.auto_fallback_two_stage);
  add(o, "auto_fallback_source", c.auto_fallback_source);
  add(o, "auto_fallback_section", c.auto_fallback_section);
  add(o, "download_cidr_ipv4", c.download_cidr_ipv4);
  add(o, "download_cidr_ipv6", c.download_cidr_ipv6);
  add(o, "update_interval", c.update_interval);
  add(o, "whitelist_proxy", c.whitelist_proxy);
  add(o, "whitelist_proxy_is_opera", c.whitelist_proxy_is_opera);
  add(o, "whitelist_bootstrap_dns_type", c.whitelist_bootstrap_dns_type);
  add(o, "whitelist_bootstrap_dns_server", c.whitelist_bootstrap_dns_server);
  add(o, "whitelist_bootstrap_dns_via_whitelist", c.whitelist_bootstrap_dns_via_whitelist);
  add(o, "whitelist_probe_max", c.whitelist_probe_max);
  add(o, "whitelist_subscription_include_tags", c.whitelist_subscription_include_tags);
  add(o, "whitelist_subscription_exclude_tags", c.whitelist_subscription_exclude_tags);
  add(o, "whitelist_subscription_user_agent", c.whitelist_subscription_user_agent);
  add(o, "whitelist_subscription_device_model", c.whitelist_subscription_device_model);
  add(o, "whitelist_subscription_device_os", c.whitelist_subscription_device_os);
  add(o, "whitelist_subscription_os_version", c.whitelist_subscription_os_version);
  add(o, "whitelist_subscription_app_version", c.whitelist_subscription_app_version);
  add(o, "whitelist_subscription_hwid", c.whitelist_subscription_hwid);
  add(o, "lists_failure_mode", c.lists_failure_mode);
  add(o, "enable_policy_routing", c.enable_policy_routing);
  add(o, "singbox_logging", c.singbox_logging);
  add(o, "singbox_startup_timeout", c.singbox_startup_timeout);
  add(o, "xray_startup_timeout", c.xray_startup_timeout);
  add(o, "trusttunnel_startup_timeout", c.trusttunnel_startup_timeout);
  add(o, "version_check_timeout", c.version_check_timeout);
  add(o, "startup_direct_probe_timeout", c.startup_direct_probe_timeout);
  add(o, "foreign_singbox_stop_timeout", c.foreign_singbox_stop_timeout);
  add(o, "bootstrap_port_free_timeout", c.bootstrap_port_free_timeout);
  add(o, "singbox_sighup_wait_timeout", c.singbox_sighup_wait_timeout);
  add(o, "bootstrap_readiness_timeout", c.bootstrap_readiness_timeout);
  add(o, "xray_path", c.xray_path);
  add(o, "xray_logging", c.xray_logging);
  add(o, "trusttunnel_path", c.trusttunnel_path);
  add(o, "trusttunnel_logging", c.trusttunnel_logging);
  add(o, "openflux_path", c.openflux_path);
  add(o, "openflux_logging", c.openflux_logging);
  add(o, "openflux_startup_timeout", c.openflux_startup_timeout);
  add(o, "naive_path", c.naive_path);
  add(o, "naive_logging", c.naive_logging);
  add(o, "naive_startup_timeout", c.naive_startup_timeout);
  add(o, "fptn_logging", c.fptn_logging);
  add(o, "ipv6_enabled", c.ipv6_enabled);
  add(o, "ipv6_effective", global.ipv6_effective);
  add(o, "always_ipv6_resolve", c.always_ipv6_resolve);
  add(o, "custom_config_dir", c.custom_config_dir);
  add_read(o, "custom_inbound_tags", c.custom_inbound_tags, false);
  add(o, "subscription_user_agent", c.subscription_user_agent);
  add(o, "subscription_device_model", c.subscription_device_model);
  add(o, "subscription_device_os", c.subscription_device_os);
  add(o, "subscription_os_version", c.subscription_os_version);
  add(o, "subscription_app_version", c.subscription_app_version);
  add(o, "subscription_hwid", c.subscription_hwid);
  add(o, "subscription_timeout", c.subscription_timeout);
  add(o, "subscription_max_proxies", c.subscription_max_proxies);
  add(o, "subscription_via_yandex_translate", c.subscription_via_yandex_translate);
  add(o, "testing_url", c.testing_url);
  add(o, "fakeip_query_type_filter", c.fakeip_query_type_filter);
  add(o, "always_fakeip_enable", c.always_fakeip_enable);
  add_read(o, "invalid_sections_skipped", c.invalid_sections_skipped, false);
  json_object *sections = json_object_new_array();
  // What an apply starts from: the marks of the load.
  const apply_build build(c);
  for (auto [s, b] : sections_with_builds(c, build)) json_object_array_add(sections, section_dump(*s, b).release());
  json_object_object_add(o, "sections", sections);
  return json_ptr(o);
}

}  // namespace config_test
