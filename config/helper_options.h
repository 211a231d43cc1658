// The settings of the helper clients a routing section may run (TrustTunnel,
// OpenFlux, FPTN, Mieru, Snell, Sudoku, NaiveProxy), one group per helper, as
// the section parser read them. Texts are none where the option gave
// nothing; the numbers and flags carry their defaults.
#pragma once

#include <cstdint>

#include "config/config_list.h"
#include "config/config_text.h"

struct trusttunnel_options {
  config_text tt_hostname;
  config_text tt_custom_sni;
  config_text tt_username;
  config_text tt_password;
  config_text tt_certificate;
  config_list tt_addresses;
  bool tt_has_ipv6 = true;
  bool tt_skip_verification = false;
  config_text tt_protocol;
  config_text tt_tls_profile;
  bool tt_anti_dpi = false;
  config_text tt_client_random;
};

struct openflux_options {
  bool openflux_selfhost = false;
  config_text openflux_deeplink;
  config_text openflux_transport_override;
  config_text openflux_transport;
  config_text openflux_url;
  config_list openflux_urls;
  config_text openflux_max_token;
  int64_t openflux_max_uid = 0;
  config_text openflux_codec;
};

struct fptn_options {
  config_list fptn_access_token;
  config_text fptn_state_file;
  config_text fptn_sni;
  config_text fptn_bypass_method;
  config_text fptn_connection_strategy;
  int32_t fptn_socks_max_sessions = 0;
  config_text fptn_preferred_server;
  config_text fptn_exclude_servers;
  int32_t fptn_max_ping = 0;
  int32_t fptn_switch_tolerance = 500;
  int32_t fptn_probe_interval = 300;
  int32_t fptn_mtu_size = 1420;
};

struct mieru_options {
  config_text mieru_server;
  config_text mieru_server_ports;
  config_text mieru_transport;
  config_text mieru_username;
  config_text mieru_password;
  config_text mieru_multiplexing;
  int32_t mieru_server_port = 0;
  config_text mieru_traffic_pattern;
};

struct snell_options {
  config_text snell_server;
  config_text snell_psk;
  config_text snell_obfs_mode;
  config_text snell_obfs_host;
  int32_t snell_server_port = 0;
  int32_t snell_version = 1;
  bool snell_udp = false;
  bool snell_reuse = false;
};

struct sudoku_options {
  bool sudoku_manual = true;
  config_text sudoku_url;
  config_text sudoku_server;
  config_text sudoku_key;
  config_text sudoku_custom_table;
  config_text sudoku_custom_tables;
  config_text sudoku_http_mask_host;
  config_text sudoku_http_mask_path_root;
  int32_t sudoku_server_port = 0;
  config_text sudoku_aead_method;  // "chacha20-poly1305"
  int32_t sudoku_padding_min = 10;
  int32_t sudoku_padding_max = 30;
  config_text sudoku_table_type;  // "prefer_entropy"
  bool sudoku_enable_pure_downlink = true;
  bool sudoku_http_mask_enabled = true;
  config_text sudoku_http_mask_mode;  // "legacy"
  bool sudoku_http_mask_tls = false;
  config_text sudoku_http_mask_multiplex;  // "off"
};

struct naive_options {
  int32_t naive_insecure_concurrency = 0;
  config_text naive_extra_headers;
  config_text naive_host_resolver_rules;
  bool naive_no_post_quantum = false;
};
