// The build features' tables.
#include "build_features.h"

const std::vector<feature_type> &build_feature_types() {
  static const std::vector<feature_type> types = {
      {"outbound", "mieru", "with_mieru", false, true, false,
       {{"server", "str", ""}, {"server_port", "u16", ""}, {"server_ports", "strs", ""}, {"transport", "str", ""},
        {"username", "str", ""}, {"password", "str", ""}, {"multiplexing", "str", ""},
        {"traffic_pattern", "str", ""}}},
      {"outbound", "snell", "with_snell", false, true, false,
       {{"server", "str", ""}, {"server_port", "u16", ""}, {"psk", "str", ""}, {"version", "int", ""},
        {"reuse", "bool", ""}, {"network", "strs", ""}, {"obfs", "obj", "option.SnellObfs"},
        {"obfs_mode", "str", ""}, {"obfs_host", "str", ""}}},
      {"outbound", "sudoku", "with_sudoku", false, true, false,
       {{"server", "str", ""}, {"server_port", "u16", ""}, {"key", "str", ""}, {"aead_method", "str", ""},
        {"padding_min", "int", ""}, {"padding_max", "int", ""}, {"table_type", "str", ""},
        {"enable_pure_downlink", "bool", ""}, {"custom_table", "str", ""}, {"custom_tables", "strs", ""},
        {"http_mask", "obj", "option.SudokuHTTPMask"}}},
      {"outbound", "hysteria2", "with_hysteria2_realm", true, false, false,
       {{"realm", "obj", "option.Hysteria2Realm"}}},
      {"outbound", "hysteria2", "with_disable_chrome_parrot", true, false, false,
       {{"disable_chrome_parrot", "bool", ""}}},
      {"outbound", "vless", "with_vless_encryption", true, false, false, {{"encryption", "str", ""}}},
      {"transport", "mkcp", "with_mkcp", false, false, false,
       {{"mtu", "int", ""}, {"tti", "int", ""}, {"uplink_capacity", "int", ""}, {"downlink_capacity", "int", ""},
        {"congestion", "bool", ""}, {"read_buffer_size", "int", ""}, {"write_buffer_size", "int", ""},
        {"header_type", "str", ""}, {"seed", "str", ""}}},
      // The extra settings of xhttp are many and versioned; they are left to it.
      {"transport", "xhttp", "with_xhttp", false, false, true, {}},
  };
  return types;
}

const std::vector<feature_kind> &build_feature_kinds() {
  static const std::vector<feature_kind> kinds = {
      {"option.SnellObfs", {{"mode", "str", ""}, {"host", "str", ""}}},
      {"option.SudokuHTTPMask",
       {{"enabled", "bool", ""}, {"mode", "str", ""}, {"multiplex", "str", ""}, {"host", "str", ""},
        {"path_root", "str", ""}, {"tls", "obj", "option.SudokuHTTPMaskTLS"}}},
      {"option.SudokuHTTPMaskTLS", {{"enabled", "bool", ""}, {"server_name", "str", ""}}},
      {"option.Hysteria2Realm",
       {{"server_url", "str", ""}, {"token", "str", ""}, {"realm_id", "str", ""}, {"stun_servers", "strs", ""}}},
  };
  return kinds;
}
