// The self-test groups of the `test` command. Each runs fixed inputs through
// the product's own code paths and prints its case lines on standard output.
// A group returns 0 when every case passed and non-zero otherwise; the three
// proxy groups that proxy_capabilities runs inside itself return their
// failure count.
#pragma once

int selftests_core_helpers();
int selftests_list_helpers();
int selftests_json_helpers();
int selftests_section_utils();
int selftests_section_status();
int selftests_section_mixed_inbound();
int selftests_section_ipv6_integration();
int selftests_section_ipv6_1_14();
int selftests_singbox_dns_1_14_lists();
int selftests_section_tls_spoof();
int selftests_singbox_dns_servers();
int selftests_http_transport_plan();
int selftests_dns_response_parser();
int selftests_outbound_diagnostics();
int selftests_section_failover();
int selftests_parental_control_nft();
int selftests_block_dot_doq_nft();
int selftests_dns_health_probe();
int selftests_dns_candidate_catalog();
int selftests_dns_recovery_patch();
int selftests_proxy_capabilities();
int selftests_nft_cutover_guard();
int selftests_nft_tailscale_tproxy();
int selftests_proxy_matrix();
int selftests_proxy_importers();
int selftests_proxy_orchestrator();
