// The schema tables and the strict decoder walking a document against them.
// Every field of every object is listed with its value kind; a key that is
// not listed (or not known to the running version) is an unknown field.
#include "schema.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "build_features.h"
#include "build_info.h"
#include "value_checks.h"

namespace {

enum class fk {
  str,        // string
  addr,       // IP address
  addrs,      // IP address or list
  prefixes,   // CIDR prefix or list
  prefix,     // one CIDR prefix
  prefixable, // CIDR prefix or bare address
  boolean,    // bool
  integer,    // int
  u16,        // uint16 (ports)
  u32,        // uint32
  dur,        // duration string ("5m", "1d")
  dur_secs,   // duration string or a number of seconds
  mark,       // integer or "0x..." string
  strs,       // string or list of strings
  u16s,       // uint16 or list
  ints,       // integer or list
  query_types,  // names or numbers, or a list of them
  strategy,   // domain strategy enum
  rcode,      // DNS rcode name
  any,        // any value (shapes the engine leaves to a sub-system)
  headers,    // object of name -> string or list
  resolver,   // DNS server tag or a domain resolver object
  bool_or_obj,  // bool or the object kind `sub`
  obj,        // object of kind `sub`
  objs,       // object of kind `sub` or a list of them
};

struct field {
  const char *name;
  fk kind;
  const char *sub = "";
  int since = 0;    // minor version that adds the field
  int removed = 0;  // minor version from which it is unknown
  const char *note = "";  // deprecation note name when used
  const char *tag = "";   // the build tag without which the field is unknown
};
using field_list = std::vector<field>;

field_list operator+(field_list a, const field_list &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One member of a typed family: its fields and the versions it exists in.
struct typed_entry {
  field_list fields;
  int since = 0;
  int removed = 0;       // from this minor on: "unknown <noun> type"
  const char *note = ""; // deprecation note when used
  const char *removed_error = "";  // text replacing "unknown type" once removed
  bool open = false;     // fields not described by the facts: accepted as they come
};

struct family {
  const char *noun;   // "outbound", "DNS server", ...
  const char *go_type;
  std::map<std::string, typed_entry> types;
};

// ---- shared field groups -------------------------------------------------

const field_list kDial = {
    {"detour", fk::str},
    {"bind_interface", fk::str},
    {"inet4_bind_address", fk::addr},
    {"inet6_bind_address", fk::addr},
    {"bind_address_no_port", fk::boolean, "", 13},
    {"routing_mark", fk::mark},
    {"reuse_addr", fk::boolean},
    {"netns", fk::str, "", 12},
    {"connect_timeout", fk::dur},
    {"tcp_fast_open", fk::boolean},
    {"tcp_multi_path", fk::boolean},
    {"disable_tcp_keep_alive", fk::boolean, "", 13},
    {"tcp_keep_alive", fk::dur, "", 13},
    {"tcp_keep_alive_interval", fk::dur, "", 13},
    {"udp_fragment", fk::boolean},
    {"domain_resolver", fk::resolver, "", 12},
    {"network_strategy", fk::str, "", 11},
    {"network_type", fk::strs, "", 11},
    {"fallback_network_type", fk::strs, "", 11},
    {"fallback_delay", fk::dur, "", 11},
    {"domain_strategy", fk::strategy, "", 0, 0, "LEGACY_DOMAIN_STRATEGY_OPTIONS"},
};

const field_list kListen = {
    {"listen", fk::addr},
    {"listen_port", fk::u16},
    {"bind_interface", fk::str, "", 12},
    {"routing_mark", fk::mark, "", 12},
    {"reuse_addr", fk::boolean, "", 12},
    {"netns", fk::str, "", 12},
    {"tcp_fast_open", fk::boolean},
    {"tcp_multi_path", fk::boolean},
    {"disable_tcp_keep_alive", fk::boolean, "", 13},
    {"tcp_keep_alive", fk::dur, "", 13},
    {"tcp_keep_alive_interval", fk::dur, "", 13},
    {"udp_fragment", fk::boolean},
    {"udp_timeout", fk::dur_secs},
    {"detour", fk::str},
    // Legacy inbound fields: turned into a hard error from 1.13 (see below).
    {"sniff", fk::boolean, "", 0, 0, "LEGACY_INBOUND_FIELDS"},
    {"sniff_override_destination", fk::boolean, "", 0, 0, "LEGACY_INBOUND_FIELDS"},
    {"sniff_timeout", fk::dur, "", 0, 0, "LEGACY_INBOUND_FIELDS"},
    {"domain_strategy", fk::strategy, "", 0, 0, "LEGACY_INBOUND_FIELDS"},
    {"udp_disable_domain_unmapping", fk::boolean, "", 0, 0, "LEGACY_INBOUND_FIELDS"},
};

const field_list kServer = {{"server", fk::str}, {"server_port", fk::u16}};

// No upstream option struct has the UDP NAT options (tproxy and tun alike):
// only builds with extra options decode them.
const field_list kUdpNat = {
    {"udp_mapping", fk::str, "", 14, 0, "", "with_udp_nat"},
    {"udp_filtering", fk::str, "", 14, 0, "", "with_udp_nat"},
    {"udp_nat_max", fk::u32, "", 14, 0, "", "with_udp_nat"},
};


// ---- build features (build_features.cpp) ----------------------------------

field_list feature_fields(const std::vector<feature_field> &in) {
  static const std::map<std::string, fk> kinds = {{"str", fk::str},  {"bool", fk::boolean}, {"int", fk::integer},
                                                  {"u16", fk::u16},  {"strs", fk::strs},    {"obj", fk::obj}};
  field_list out;
  for (const feature_field &f : in) out.push_back({f.name, kinds.at(f.kind), f.sub});
  return out;
}

void add_build_features(family &f, const char *family_name);

// ---- plain object kinds --------------------------------------------------

std::map<std::string, field_list> make_kinds() {
  std::map<std::string, field_list> k;
  k["option.Options"] = {
      {"$schema", fk::str, "", 14},
      {"log", fk::obj, "option.LogOptions"},
      {"dns", fk::obj, "option.DNSOptions"},
      {"ntp", fk::obj, "option.NTPOptions"},
      {"certificate", fk::obj, "option.CertificateOptions"},
      {"certificate_providers", fk::any, "", 14, 0, "", "with_certificate_providers"},
      {"http_clients", fk::any, "", 14, 0, "", "with_http_clients"},
      {"endpoints", fk::objs, "@endpoint", 11},
      {"inbounds", fk::objs, "@inbound"},
      {"outbounds", fk::objs, "@outbound"},
      {"route", fk::obj, "option.RouteOptions"},
      {"services", fk::objs, "@service", 12},
      {"experimental", fk::obj, "option.ExperimentalOptions"},
  };
  k["option.LogOptions"] = {
      {"disabled", fk::boolean}, {"level", fk::str}, {"output", fk::str}, {"timestamp", fk::boolean}};
  k["option.NTPOptions"] = field_list{{"enabled", fk::boolean}, {"interval", fk::dur}} + kServer + kDial;
  k["option.CertificateOptions"] = {{"store", fk::str},
                                    {"certificate", fk::strs},
                                    {"certificate_path", fk::strs},
                                    {"certificate_directory_path", fk::strs}};
  k["option.DNSOptions"] = {
      {"servers", fk::objs, "@dns_server"},
      {"rules", fk::objs, "@dns_rule"},
      {"final", fk::str},
      {"strategy", fk::strategy},
      {"disable_cache", fk::boolean},
      {"disable_expire", fk::boolean},
      {"independent_cache", fk::boolean, "", 0, 0, "INDEPENDENT_DNS_CACHE"},
      {"cache_capacity", fk::u32, "", 11},
      {"optimistic", fk::bool_or_obj, "option.DNSOptimisticOptions", 14, 0, "", "with_dns_optimistic"},
      {"timeout", fk::dur, "", 14, 0, "", "with_dns_optimistic"},
      {"reverse_mapping", fk::boolean},
      {"client_subnet", fk::prefixable},
      // Still decoded in 1.14; its deprecation is what refuses it there.
      {"fakeip", fk::obj, "option.LegacyDNSFakeIPOptions", 0, 0, "LEGACY_DNS_FAKEIP_OPTIONS"},
  };
  k["option.DNSOptimisticOptions"] = {{"enabled", fk::boolean}, {"timeout", fk::dur}};
  k["option.LegacyDNSFakeIPOptions"] = {
      {"enabled", fk::boolean}, {"inet4_range", fk::prefix}, {"inet6_range", fk::prefix}};
  k["option.DomainResolveOptions"] = {
      {"server", fk::str},          {"strategy", fk::strategy},     {"disable_cache", fk::boolean},
      {"rewrite_ttl", fk::u32},     {"client_subnet", fk::prefixable},     {"timeout", fk::dur, "", 14, 0, "", "with_dns_optimistic"},
  };
  k["option.RouteOptions"] = {
      {"geoip", fk::any, "", 0, 12},
      {"geosite", fk::any, "", 0, 12},
      {"rules", fk::objs, "@route_rule"},
      {"rule_set", fk::objs, "@rule_set"},
      {"final", fk::str},
      {"find_process", fk::boolean},
      {"find_neighbor", fk::boolean, "", 14},
      {"dhcp_lease_files", fk::strs, "", 14},
      {"auto_detect_interface", fk::boolean},
      {"override_android_vpn", fk::boolean},
      {"default_interface", fk::str},
      {"default_mark", fk::mark},
      {"default_http_client", fk::str, "", 14},
      {"default_domain_resolver", fk::resolver, "", 12},
      {"default_network_strategy", fk::str, "", 11},
      {"default_network_type", fk::strs, "", 11},
      {"default_fallback_network_type", fk::strs, "", 11},
      {"default_fallback_delay", fk::dur, "", 11},
  };
  k["option.ExperimentalOptions"] = {
      {"cache_file", fk::obj, "option.CacheFileOptions"},
      {"clash_api", fk::obj, "option.ClashAPIOptions"},
      {"v2ray_api", fk::any},
      {"debug", fk::any},
  };
  k["option.CacheFileOptions"] = {
      {"enabled", fk::boolean},
      {"path", fk::str},
      {"cache_id", fk::str},
      {"store_fakeip", fk::boolean},
      {"store_rdrc", fk::boolean, "", 0, 0, "STORE_RDRC"},
      {"rdrc_timeout", fk::dur, "", 0, 0, "STORE_RDRC"},
      {"store_dns", fk::boolean, "", 14, 0, "", "with_dns_optimistic"},
  };
  k["option.ClashAPIOptions"] = {
      {"external_controller", fk::str},
      {"external_ui", fk::str},
      {"external_ui_download_url", fk::str},
      {"external_ui_download_detour", fk::str},
      {"external_ui_http_client", fk::str, "", 14},
      {"secret", fk::str},
      {"default_mode", fk::str},
      {"access_control_allow_origin", fk::strs, "", 10},
      {"access_control_allow_private_network", fk::boolean, "", 10},
      // Old cache fields: accepted by the decoder, refused when created.
      {"store_mode", fk::boolean},
      {"store_selected", fk::boolean},
      {"store_fakeip", fk::boolean},
      {"cache_file", fk::str},
      {"cache_id", fk::str},
  };
  k["option.InboundUser"] = {{"username", fk::str}, {"password", fk::str}};
  k["option.OutboundTLSOptions"] = {
      {"enabled", fk::boolean},
      {"disable_sni", fk::boolean},
      {"server_name", fk::str},
      {"insecure", fk::boolean},
      {"alpn", fk::strs},
      {"min_version", fk::str},
      {"max_version", fk::str},
      {"cipher_suites", fk::strs},
      {"curve_preferences", fk::strs},
      {"certificate", fk::strs},
      {"certificate_path", fk::str},
      {"certificate_public_key_sha256", fk::strs, "", 13},
      {"client_certificate", fk::strs, "", 13},
      {"client_certificate_path", fk::str, "", 13},
      {"client_key", fk::strs, "", 13},
      {"client_key_path", fk::str, "", 13},
      {"fragment", fk::boolean},
      {"fragment_fallback_delay", fk::dur},
      {"record_fragment", fk::boolean, "", 12},
      {"spoof", fk::str},
      {"spoof_method", fk::str, "", 14},
      {"ech", fk::obj, "option.OutboundECHOptions"},
      {"utls", fk::obj, "option.OutboundUTLSOptions"},
      {"reality", fk::obj, "option.OutboundRealityOptions"},
  };
  k["option.OutboundECHOptions"] = {
      {"enabled", fk::boolean},
      {"config", fk::strs},
      {"config_path", fk::str},
      {"query_server_name", fk::str},
      {"pq_signature_schemes_enabled", fk::boolean, "", 0, 13},
      {"dynamic_record_sizing_disabled", fk::boolean, "", 0, 13},
  };
  k["option.OutboundUTLSOptions"] = {{"enabled", fk::boolean}, {"fingerprint", fk::str}};
  k["option.OutboundRealityOptions"] = {
      {"enabled", fk::boolean}, {"public_key", fk::str}, {"short_id", fk::str}};
  k["option.InboundTLSOptions"] = {
      {"enabled", fk::boolean},
      {"server_name", fk::str},
      {"alpn", fk::strs},
      {"min_version", fk::str},
      {"max_version", fk::str},
      {"cipher_suites", fk::strs},
      {"curve_preferences", fk::strs},
      {"certificate", fk::strs},
      {"certificate_path", fk::str},
      {"key", fk::strs},
      {"key_path", fk::str},
      {"client_authentication", fk::str},
      {"client_certificate", fk::strs},
      {"client_certificate_path", fk::strs},
      {"client_certificate_public_key_sha256", fk::strs},
      {"kernel_tx", fk::boolean},
      {"kernel_rx", fk::boolean},
      {"acme", fk::any, "", 0, 0, "INLINE_ACME_OPTIONS"},
      {"certificate_provider", fk::any, "", 14},
      {"ech", fk::obj, "option.InboundECHOptions"},
      {"reality", fk::obj, "option.InboundRealityOptions"},
  };
  k["option.InboundECHOptions"] = {{"enabled", fk::boolean}, {"key", fk::strs}, {"key_path", fk::str}};
  k["option.InboundRealityOptions"] = {
      {"enabled", fk::boolean},
      {"handshake", fk::obj, "option.InboundRealityHandshakeOptions"},
      {"private_key", fk::str},
      {"short_id", fk::strs},
      {"max_time_difference", fk::dur},
  };
  k["option.InboundRealityHandshakeOptions"] = kServer + kDial;
  k["option.OutboundMultiplexOptions"] = {
      {"enabled", fk::boolean},
      {"protocol", fk::str},
      {"max_connections", fk::integer},
      {"min_streams", fk::integer},
      {"max_streams", fk::integer},
      {"padding", fk::boolean},
      {"brutal", fk::obj, "option.BrutalOptions"},
  };
  k["option.BrutalOptions"] = {{"enabled", fk::boolean}, {"up_mbps", fk::integer}, {"down_mbps", fk::integer}};
  k["option.Hysteria2Obfs"] = {{"type", fk::str}, {"password", fk::str}};
  k["option.WireGuardPeer"] = {
      {"address", fk::str},
      {"port", fk::u16},
      {"public_key", fk::str},
      {"pre_shared_key", fk::str},
      {"allowed_ips", fk::prefixes},
      {"persistent_keepalive_interval", fk::u16},
      {"reserved", fk::any},
  };
  for (const feature_kind &fk_ : build_feature_kinds()) k[fk_.name] = feature_fields(fk_.fields);
  return k;
}

const std::map<std::string, field_list> &kinds() {
  static const std::map<std::string, field_list> k = make_kinds();
  return k;
}

// ---- typed families --------------------------------------------------------

family make_inbounds() {
  family f{"inbound", "option.Inbound", {}};
  field_list users = {{"users", fk::objs, "option.InboundUser"}};
  f.types["tproxy"] = {kListen + field_list{{"network", fk::str}} + kUdpNat};
  f.types["redirect"] = {kListen};
  f.types["mixed"] = {kListen + users + field_list{{"set_system_proxy", fk::boolean}}};
  f.types["socks"] = {kListen + users};
  f.types["http"] = {kListen + users +
                     field_list{{"tls", fk::obj, "option.InboundTLSOptions"}, {"set_system_proxy", fk::boolean}}};
  f.types["direct"] = {kListen + field_list{{"network", fk::str},
                                            {"override_address", fk::str},
                                            {"override_port", fk::u16}}};
  f.types["tun"] = {field_list{
      {"interface_name", fk::str},
      {"address", fk::prefixes, "", 10},
      {"inet4_address", fk::prefixes},
      {"inet6_address", fk::prefixes},
      {"mtu", fk::u32},
      {"gso", fk::boolean},
      {"auto_route", fk::boolean},
      {"iproute2_table_index", fk::integer},
      {"iproute2_rule_index", fk::integer},
      {"auto_redirect", fk::boolean},
      {"auto_redirect_input_mark", fk::mark},
      {"auto_redirect_output_mark", fk::mark},
      {"auto_redirect_reset_mark", fk::mark, "", 13},
      {"auto_redirect_nfqueue", fk::integer, "", 13},
      {"auto_redirect_iproute2_fallback_rule_index", fk::integer, "", 13},
      {"exclude_mptcp", fk::boolean, "", 13},
      {"loopback_address", fk::addrs, "", 12},
      {"strict_route", fk::boolean},
      {"route_address", fk::prefixes},
      {"route_exclude_address", fk::prefixes},
      {"route_address_set", fk::strs},
      {"route_exclude_address_set", fk::strs},
      {"endpoint_independent_nat", fk::boolean},
      {"udp_timeout", fk::dur_secs},
      {"stack", fk::str},
      {"include_interface", fk::strs},
      {"exclude_interface", fk::strs},
      {"include_uid", fk::ints},
      {"include_uid_range", fk::strs},
      {"exclude_uid", fk::ints},
      {"exclude_uid_range", fk::strs},
      {"include_android_user", fk::ints},
      {"include_package", fk::strs},
      {"exclude_package", fk::strs},
      {"platform", fk::any},
      {"include_mac_address", fk::strs, "", 14},
      {"exclude_mac_address", fk::strs, "", 14},
      {"dns_mode", fk::str, "", 14},
      {"dns_address", fk::strs, "", 14},
      {"netns", fk::str, "", 14},
      // Legacy inbound fields, as on listening inbounds.
      {"sniff", fk::boolean, "", 0, 0, "LEGACY_INBOUND_FIELDS"},
      {"sniff_override_destination", fk::boolean, "", 0, 0, "LEGACY_INBOUND_FIELDS"},
      {"sniff_timeout", fk::dur, "", 0, 0, "LEGACY_INBOUND_FIELDS"},
      {"domain_strategy", fk::strategy, "", 0, 0, "LEGACY_INBOUND_FIELDS"},
      {"udp_disable_domain_unmapping", fk::boolean, "", 0, 0, "LEGACY_INBOUND_FIELDS"},
  } + kUdpNat};
  return f;
}

family make_outbounds() {
  family f{"outbound", "option.Outbound", {}};
  field_list tls = {{"tls", fk::obj, "option.OutboundTLSOptions"}};
  field_list transport = {{"transport", fk::obj, "@transport"}};
  field_list mux = {{"multiplex", fk::obj, "option.OutboundMultiplexOptions"}};
  field_list network = {{"network", fk::str}};
  field_list uot = {{"udp_over_tcp", fk::any}};
  f.types["direct"] = {kDial + field_list{{"override_address", fk::str, "", 0, 13},
                                          {"override_port", fk::u16, "", 0, 13}}};
  // Still registered in 1.14 and accepted there (see note_reported).
  f.types["block"] = {{}, 0, 0, "SPECIAL_OUTBOUNDS"};
  f.types["dns"] = {{}, 0, 13, "SPECIAL_OUTBOUNDS",
                    "dns outbound is deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, "
                    "use rule actions instead"};
  f.types["selector"] = {{{"outbounds", fk::strs},
                          {"default", fk::str},
                          {"interrupt_exist_connections", fk::boolean}}};
  f.types["urltest"] = {{{"outbounds", fk::strs},
                         {"url", fk::str},
                         {"interval", fk::dur},
                         {"tolerance", fk::u16},
                         {"idle_timeout", fk::dur},
                         {"interrupt_exist_connections", fk::boolean}}};
  f.types["socks"] = {kDial + kServer +
                      field_list{{"version", fk::str}, {"username", fk::str}, {"password", fk::str}} + network +
                      uot};
  f.types["http"] = {kDial + kServer +
                     field_list{{"username", fk::str},
                                {"password", fk::str},
                                {"path", fk::str},
                                {"headers", fk::headers}} +
                     tls};
  f.types["shadowsocks"] = {kDial + kServer +
                            field_list{{"method", fk::str},
                                       {"password", fk::str},
                                       {"plugin", fk::str},
                                       {"plugin_opts", fk::str}} +
                            network + uot + mux};
  f.types["vmess"] = {kDial + kServer +
                      field_list{{"uuid", fk::str},
                                 {"security", fk::str},
                                 {"alter_id", fk::integer},
                                 {"global_padding", fk::boolean},
                                 {"authenticated_length", fk::boolean},
                                 {"packet_encoding", fk::str}} +
                      network + tls + transport + mux};
  f.types["vless"] = {kDial + kServer + field_list{{"uuid", fk::str}, {"flow", fk::str}, {"packet_encoding", fk::str}} +
                      network + tls + transport + mux};
  f.types["trojan"] = {kDial + kServer + field_list{{"password", fk::str}} + network + tls + transport + mux};
  f.types["hysteria"] = {kDial + kServer +
                         field_list{{"server_ports", fk::strs},
                                    {"hop_interval", fk::dur},
                                    {"up", fk::str},
                                    {"up_mbps", fk::integer},
                                    {"down", fk::str},
                                    {"down_mbps", fk::integer},
                                    {"obfs", fk::str},
                                    {"auth", fk::str},
                                    {"auth_str", fk::str},
                                    {"recv_window_conn", fk::u32, "", 0, 0, "HYSTERIA_QUIC_OPTIONS"},
                                    {"recv_window", fk::u32, "", 0, 0, "HYSTERIA_QUIC_OPTIONS"},
                                    {"disable_mtu_discovery", fk::boolean, "", 0, 0, "HYSTERIA_QUIC_OPTIONS"}} +
                         network + tls};
  f.types["hysteria2"] = {kDial + kServer +
                          field_list{{"server_ports", fk::strs, "", 11},
                                     {"hop_interval", fk::dur, "", 11},
                                     {"up_mbps", fk::integer},
                                     {"down_mbps", fk::integer},
                                     {"obfs", fk::obj, "option.Hysteria2Obfs"},
                                     {"password", fk::str},
                                     {"brutal_debug", fk::boolean}} +
                          network + tls};
  f.types["tuic"] = {kDial + kServer +
                     field_list{{"uuid", fk::str},
                                {"password", fk::str},
                                {"congestion_control", fk::str},
                                {"udp_relay_mode", fk::str},
                                {"udp_over_stream", fk::boolean},
                                {"zero_rtt_handshake", fk::boolean},
                                {"heartbeat", fk::dur}} +
                     network + tls};
  f.types["anytls"] = {kDial + kServer +
                           field_list{{"password", fk::str},
                                      {"idle_session_check_interval", fk::dur},
                                      {"idle_session_timeout", fk::dur},
                                      {"min_idle_session", fk::integer}} +
                           tls,
                       12};
  f.types["naive"] = {kDial + kServer +
                          field_list{{"username", fk::str},
                                     {"password", fk::str},
                                     {"insecure_concurrency", fk::integer},
                                     {"extra_headers", fk::headers},
                                     {"udp_over_tcp", fk::any},
                                     {"quic", fk::boolean},
                                     {"quic_congestion_control", fk::str}} +
                          tls,
                      13};
  f.types["shadowtls"] = {kDial + kServer + field_list{{"version", fk::integer}, {"password", fk::str}} + tls};
  f.types["wireguard"] = {kDial + field_list{{"system_interface", fk::boolean},
                                             {"interface_name", fk::str},
                                             {"local_address", fk::strs},
                                             {"private_key", fk::str},
                                             {"peer_public_key", fk::str},
                                             {"pre_shared_key", fk::str},
                                             {"reserved", fk::any},
                                             {"mtu", fk::u32},
                                             {"peers", fk::any}} +
                              kServer + network,
                          0, 13, "WIREGUARD_OUTBOUND"};
  add_build_features(f, "outbound");
  return f;
}

void add_build_features(family &f, const char *family_name) {
  for (const feature_type &t : build_feature_types()) {
    if (std::string(t.family) != family_name || !build().has_tag(t.tag)) continue;
    typed_entry &e = f.types[t.type];
    if (t.open) e.open = true;
    e.fields = (t.extends ? e.fields : t.dial ? kDial : field_list{}) + feature_fields(t.fields);
  }
}

family make_endpoints() {
  family f{"endpoint", "option.Endpoint", {}};
  f.types["wireguard"] = {kDial + field_list{{"system", fk::boolean},
                                             {"name", fk::str},
                                             {"mtu", fk::u32},
                                             {"address", fk::prefixes},
                                             {"private_key", fk::str},
                                             {"listen_port", fk::u16},
                                             {"peers", fk::objs, "option.WireGuardPeer"},
                                             {"udp_timeout", fk::dur},
                                             {"workers", fk::integer}},
                          11};
  f.types["tailscale"] = {{}, 12, 0, "", "", true};
  return f;
}

family make_dns_servers() {
  family f{"DNS server", "option.DNSServerOptions", {}};
  field_list tls = {{"tls", fk::obj, "option.OutboundTLSOptions"}};
  f.types["local"] = {kDial + field_list{{"prefer_go", fk::boolean, "", 13}}, 12};
  f.types["hosts"] = {{{"path", fk::strs}, {"predefined", fk::headers}}, 12};
  f.types["udp"] = {kDial + kServer, 12};
  f.types["tcp"] = {kDial + kServer, 12};
  f.types["tls"] = {kDial + kServer + tls, 12};
  f.types["quic"] = {kDial + kServer + tls, 12};
  f.types["https"] = {kDial + kServer + field_list{{"path", fk::str}, {"headers", fk::headers}} + tls, 12};
  f.types["h3"] = {kDial + kServer + field_list{{"path", fk::str}, {"headers", fk::headers}} + tls, 12};
  f.types["dhcp"] = {kDial + field_list{{"interface", fk::str}}, 12};
  f.types["fakeip"] = {{{"inet4_range", fk::prefix}, {"inet6_range", fk::prefix}}, 12};
  f.types["tailscale"] = {{{"endpoint", fk::str}, {"accept_default_resolvers", fk::boolean}}, 12};
  f.types["resolved"] = {{{"service", fk::str}, {"accept_default_resolvers", fk::boolean}}, 12};
  // A newer type whose fields the facts do not list (it needs a build tag,
  // checked at create). Upstream 1.14 has no mdns, openconnect or openvpn.
  f.types["fallback"] = {{}, 14, 0, "", "", true};
  return f;
}

// The untyped DNS server of 1.11 and earlier (removed in 1.14).
const field_list kLegacyDnsServer = {
    {"address", fk::str},        {"address_resolver", fk::str}, {"address_strategy", fk::strategy},
    {"strategy", fk::strategy},  {"detour", fk::str},           {"client_subnet", fk::prefixable},
};

family make_services() {
  family f{"service", "option.Service", {}};
  for (const char *t : {"resolved", "ssm-api", "derp", "ccm", "ocm"}) f.types[t] = {{}, 12, 0, "", "", true};
  return f;
}

family make_transports() {
  family f{"transport", "option.V2RayTransportOptions", {}};
  f.types["http"] = {{{"host", fk::strs},
                      {"path", fk::str},
                      {"method", fk::str},
                      {"headers", fk::headers},
                      {"idle_timeout", fk::dur},
                      {"ping_timeout", fk::dur}}};
  f.types["ws"] = {{{"path", fk::str},
                    {"headers", fk::headers},
                    {"max_early_data", fk::u32},
                    {"early_data_header_name", fk::str}}};
  f.types["quic"] = {{}};
  f.types["grpc"] = {{{"service_name", fk::str},
                      {"idle_timeout", fk::dur},
                      {"ping_timeout", fk::dur},
                      {"permit_without_stream", fk::boolean}}};
  f.types["httpupgrade"] = {{{"host", fk::str}, {"path", fk::str}, {"headers", fk::headers}}};
  add_build_features(f, "transport");
  return f;
}

const family &typed(const std::string &name) {
  static const std::map<std::string, family> all = {
      {"@inbound", make_inbounds()},       {"@outbound", make_outbounds()},
      {"@endpoint", make_endpoints()},     {"@dns_server", make_dns_servers()},
      {"@service", make_services()},       {"@transport", make_transports()},
  };
  return all.at(name);
}

// ---- rules -----------------------------------------------------------------

// Matchers a headless rule (rule-set source) may carry.
const field_list kHeadlessMatchers = {
    {"query_type", fk::query_types},
    {"network", fk::strs},
    {"domain", fk::strs},
    {"domain_suffix", fk::strs},
    {"domain_keyword", fk::strs},
    {"domain_regex", fk::strs},
    {"source_ip_cidr", fk::strs},
    {"ip_cidr", fk::strs},
    {"source_port", fk::u16s},
    {"source_port_range", fk::strs},
    {"port", fk::u16s},
    {"port_range", fk::strs},
    {"process_name", fk::strs},
    {"process_path", fk::strs},
    {"process_path_regex", fk::strs},
    {"package_name", fk::strs},
    {"package_name_regex", fk::strs, "", 14},
    {"network_type", fk::strs},
    {"network_is_expensive", fk::boolean},
    {"network_is_constrained", fk::boolean},
    {"network_interface_address", fk::any},
    {"default_interface_address", fk::strs, "", 13},
    {"wifi_ssid", fk::strs},
    {"wifi_bssid", fk::strs},
    {"invert", fk::boolean},
};

// Matchers shared by route and DNS rules.
const field_list kCommonMatchers = {
    {"inbound", fk::strs},
    {"ip_version", fk::integer},
    {"network", fk::strs},
    {"auth_user", fk::strs},
    {"protocol", fk::strs},
    {"domain", fk::strs},
    {"domain_suffix", fk::strs},
    {"domain_keyword", fk::strs},
    {"domain_regex", fk::strs},
    {"geosite", fk::strs, "", 0, 12},
    {"source_geoip", fk::strs, "", 0, 12},
    {"geoip", fk::strs, "", 0, 12},
    {"source_ip_cidr", fk::strs},
    {"source_ip_is_private", fk::boolean},
    {"source_port", fk::u16s},
    {"source_port_range", fk::strs},
    {"port", fk::u16s},
    {"port_range", fk::strs},
    {"process_name", fk::strs},
    {"process_path", fk::strs},
    {"process_path_regex", fk::strs},
    {"package_name", fk::strs},
    {"package_name_regex", fk::strs, "", 14},
    {"user", fk::strs},
    {"user_id", fk::ints},
    {"clash_mode", fk::str},
    {"network_type", fk::strs},
    {"network_is_expensive", fk::boolean},
    {"network_is_constrained", fk::boolean},
    {"interface_address", fk::any},
    {"network_interface_address", fk::any},
    {"default_interface_address", fk::strs},
    {"source_mac_address", fk::strs},
    {"source_hostname", fk::strs, "", 14},
    {"wifi_ssid", fk::strs},
    {"wifi_bssid", fk::strs},
    {"rule_set", fk::strs},
    {"rule_set_ip_cidr_match_source", fk::boolean},
    {"rule_set_ipcidr_match_source", fk::boolean, "", 0, 11},
    {"invert", fk::boolean},
};

const field_list kRouteOnlyMatchers = {
    {"client", fk::strs},
    {"ip_cidr", fk::strs},
    {"ip_is_private", fk::boolean},
    {"preferred_by", fk::strs, "", 13},
};

const field_list kDnsOnlyMatchers = {
    {"query_type", fk::query_types},
    {"match_response", fk::boolean, "", 14},
    {"response_rcode", fk::rcode, "", 14},
    {"response_answer", fk::strs, "", 14},
    {"response_ns", fk::strs, "", 14},
    {"response_extra", fk::strs, "", 14},
    {"ip_cidr", fk::strs},
    {"ip_is_private", fk::boolean},
    {"ip_accept_any", fk::boolean, "", 12},
    {"rule_set_ip_cidr_accept_empty", fk::boolean},
    {"outbound", fk::strs, "", 0, 0, "OUTBOUND_DNS_RULE_ITEM"},
};

const field_list kRouteOptions = {
    {"override_address", fk::str},
    {"override_port", fk::u16},
    {"network_strategy", fk::str},
    {"network_type", fk::strs, "", 0, 0, "", "with_network_type"},
    {"fallback_network_type", fk::strs, "", 0, 0, "", "with_network_type"},
    // A plain integer here, unlike the duration of the dial fields.
    {"fallback_delay", fk::u32},
    {"udp_disable_domain_unmapping", fk::boolean},
    {"udp_connect", fk::boolean},
    {"udp_timeout", fk::dur_secs},
    {"tls_fragment", fk::boolean},
    {"tls_fragment_fallback_delay", fk::dur},
    {"tls_record_fragment", fk::boolean, "", 12},
    {"tls_spoof", fk::str, "", 0, 0, "", "with_tls_spoof"},
    {"tls_spoof_method", fk::str, "", 14, 0, "", "with_tls_spoof"},
};

const std::map<std::string, field_list> &route_actions() {
  static const std::map<std::string, field_list> a = {
      {"route", field_list{{"outbound", fk::str}} + kRouteOptions},
      {"bypass", {{"outbound", fk::str}}},
      {"reject", {{"method", fk::str}, {"no_drop", fk::boolean}}},
      {"hijack-dns", {}},
      {"route-options", kRouteOptions},
      {"sniff", {{"sniffer", fk::strs}, {"timeout", fk::dur}}},
      {"resolve",
       {{"server", fk::str},
        {"strategy", fk::strategy},
        {"disable_cache", fk::boolean},
        {"rewrite_ttl", fk::u32},
        {"client_subnet", fk::prefixable, "", 12},
        {"disable_optimistic_cache", fk::boolean, "", 14, 0, "", "with_dns_optimistic"},
        {"timeout", fk::dur, "", 14, 0, "", "with_dns_optimistic"}}},
  };
  return a;
}

const field_list kDnsRouteOptions = {
    {"disable_cache", fk::boolean},
    {"disable_optimistic_cache", fk::boolean, "", 14, 0, "", "with_dns_optimistic"},
    {"rewrite_ttl", fk::u32},
    {"timeout", fk::dur, "", 14, 0, "", "with_dns_optimistic"},
    {"client_subnet", fk::prefixable},
};

const std::map<std::string, field_list> &dns_actions() {
  static const field_list race = {{"race", fk::any, "", 14}};
  static const field_list route = field_list{{"server", fk::str},
                                             {"strategy", fk::strategy, "", 0, 0, "LEGACY_DNS_RULE_STRATEGY"},
                                             {"speculative", fk::boolean, "", 14}} +
                                  kDnsRouteOptions + race;
  static const std::map<std::string, field_list> a = {
      {"route", route},
      {"evaluate", route + field_list{{"tag", fk::str}}},
      {"respond", race},
      {"route-options", kDnsRouteOptions + race},
      {"reject", field_list{{"method", fk::str}, {"no_drop", fk::boolean}} + race},
      {"predefined",
       field_list{{"rcode", fk::rcode}, {"answer", fk::strs}, {"ns", fk::strs}, {"extra", fk::strs}} + race},
  };
  return a;
}

const std::map<std::string, int> kDnsActionSince = {{"evaluate", 14}, {"respond", 14}, {"predefined", 12}};
const std::map<std::string, int> kRouteActionSince = {{"bypass", 13}};
// Actions only builds with an extra tag know.
const std::map<std::string, const char *> kDnsActionTag = {{"evaluate", "with_dns_evaluate"},
                                                           {"respond", "with_dns_evaluate"}};

// Route actions whose options decode leniently: members they do not know
// are ignored instead of refused.
bool route_action_lenient(const std::string &action) { return action == "route-options" || action == "reject"; }

// Notes a 1.14 build no longer reports: the block outbound is accepted
// again and legacy inbound fields are decoded and ignored.
bool note_reported(const char *note) {
  if (build().minor < 14) return true;
  return strcmp(note, "SPECIAL_OUTBOUNDS") != 0 && strcmp(note, "LEGACY_INBOUND_FIELDS") != 0;
}

// ---- the decoder -------------------------------------------------------------

std::string join(const std::string &path, const std::string &key) {
  return path.empty() ? key : path + "." + key;
}

std::string unmarshal_error(const jvalue &v, const char *go_type) {
  return std::string("json: cannot unmarshal ") + json_kind_name(v) + " into Go value of type " + go_type;
}

bool field_known(const field &f) {
  int m = build().minor;
  return m >= f.since && (f.removed == 0 || m < f.removed) && (!*f.tag || build().has_tag(f.tag));
}

class decoder {
 public:
  explicit decoder(std::vector<note_use> &notes) : notes_(notes) {}

  std::string object(const jvalue &v, const field_list &fields, const std::string &path, const char *go_type,
                     const std::set<std::string> &skip = {}, bool lenient = false) {
    if (v.k == jvalue::kind::null) return {};
    if (!v.is_object()) return prefixed(path, unmarshal_error(v, go_type));
    for (const auto &[key, value] : v.members) {
      if (skip.count(key)) continue;
      const field *f = find(fields, key);
      std::string at = join(path, key);
      if (!f && lenient) continue;
      if (!f) return at + ": json: unknown field \"" + key + "\"";
      std::string err = value_of(*f, value, at);
      if (!err.empty()) return err;
      if (*f->note && value.k != jvalue::kind::null && note_reported(f->note)) notes_.push_back({f->note, at});
    }
    return {};
  }

  std::string typed_item(const jvalue &v, const family &fam, const std::string &path) {
    if (v.k == jvalue::kind::null) return {};
    if (!v.is_object()) return prefixed(path, unmarshal_error(v, fam.go_type));
    const jvalue *type = v.get("type");
    if (type && type->k != jvalue::kind::string && type->k != jvalue::kind::null)
      return join(path, "type") + ": " + unmarshal_error(*type, "string");
    const jvalue *tag = v.get("tag");
    if (tag && tag->k != jvalue::kind::string && tag->k != jvalue::kind::null)
      return join(path, "tag") + ": " + unmarshal_error(*tag, "string");
    std::string name = v.str("type");
    if (fam.go_type == std::string("option.DNSServerOptions") && name.empty()) return legacy_dns_server(v, path);
    int m = build().minor;
    // 1.14 requires an outbound's type through its registry lookup.
    if (name.empty() && !(m >= 14 && fam.go_type == std::string("option.Outbound")))
      return prefixed(path, std::string("missing ") + fam.noun + " type");
    auto it = fam.types.find(name);
    if (it == fam.types.end() || m < it->second.since)
      return prefixed(path, std::string("unknown ") + fam.noun + " type: " + name);
    const typed_entry &e = it->second;
    if (e.removed && m >= e.removed) {
      if (*e.removed_error) return prefixed(path, e.removed_error);
      return prefixed(path, std::string("unknown ") + fam.noun + " type: " + name);
    }
    if (*e.note && note_reported(e.note)) notes_.push_back({e.note, path});
    if (e.open) return {};
    if (m == 13) {
      if (std::string err = legacy_inbound_fields(v, e.fields, path); !err.empty()) return err;
    }
    return object(v, e.fields, path, fam.go_type, {"type", "tag"});
  }

  std::string rule(const jvalue &v, const std::string &path, bool dns) {
    if (v.k == jvalue::kind::null) return {};
    if (!v.is_object()) return prefixed(path, unmarshal_error(v, dns ? "option.DNSRule" : "option.Rule"));
    std::string type = v.str("type");
    if (type != "" && type != "default" && type != "logical") return prefixed(path, "unknown rule type: " + type);
    const jvalue *action_value = v.get("action");
    if (action_value && action_value->k != jvalue::kind::string && action_value->k != jvalue::kind::null)
      return join(path, "action") + ": " + unmarshal_error(*action_value, "string");
    std::string action = v.str("action");
    if (action.empty()) action = "route";
    const auto &actions = dns ? dns_actions() : route_actions();
    const auto &since = dns ? kDnsActionSince : kRouteActionSince;
    auto it = actions.find(action);
    auto s = since.find(action);
    auto t = kDnsActionTag.find(action);
    if (it == actions.end() || (s != since.end() && build().minor < s->second) ||
        (dns && t != kDnsActionTag.end() && !build().has_tag(t->second)))
      return prefixed(path, "unknown rule action: " + action);
    const bool lenient = !dns && route_action_lenient(action);
    field_list fields = it->second;
    if (type == "logical") {
      std::string mode = v.str("mode");
      if (mode != "and" && mode != "or") return prefixed(path, "unknown logical mode: " + mode);
      fields = fields + field_list{{"mode", fk::str}, {"invert", fk::boolean}};
      std::string err = object(v, fields, path, "option.LogicalRule", {"type", "action", "rules"}, lenient);
      if (!err.empty()) return err;
      return rule_list(v.get("rules"), join(path, "rules"), dns);
    }
    fields = fields + kCommonMatchers + (dns ? kDnsOnlyMatchers : kRouteOnlyMatchers);
    return object(v, fields, path, "option.DefaultRule", {"type", "action"}, lenient);
  }

  std::string headless(const jvalue &v, const std::string &path) {
    if (v.k == jvalue::kind::null) return {};
    if (!v.is_object()) return prefixed(path, unmarshal_error(v, "option.HeadlessRule"));
    std::string type = v.str("type");
    if (type == "logical") {
      std::string mode = v.str("mode");
      if (mode != "and" && mode != "or") return prefixed(path, "unknown logical mode: " + mode);
      std::string err =
          object(v, {{"mode", fk::str}, {"invert", fk::boolean}}, path, "option.LogicalHeadlessRule", {"type", "rules"});
      if (!err.empty()) return err;
      const jvalue *rules = v.get("rules");
      if (!rules) return {};
      std::vector<const jvalue *> items = listed(*rules);
      for (size_t i = 0; i < items.size(); ++i)
        if (std::string e = headless(*items[i], join(path, "rules") + "[" + std::to_string(i) + "]"); !e.empty())
          return e;
      return {};
    }
    if (type != "" && type != "default") return prefixed(path, "unknown rule type: " + type);
    return object(v, kHeadlessMatchers, path, "option.DefaultHeadlessRule", {"type"});
  }

 private:
  std::vector<note_use> &notes_;

  static std::string prefixed(const std::string &path, const std::string &err) {
    return path.empty() ? err : path + ": " + err;
  }

  static const field *find(const field_list &fields, const std::string &key) {
    for (const auto &f : fields)
      if (key == f.name && field_known(f)) return &f;
    return nullptr;
  }

  static std::vector<const jvalue *> listed(const jvalue &v) {
    std::vector<const jvalue *> out;
    if (v.is_array()) {
      for (const auto &i : v.items) out.push_back(&i);
    } else if (v.k != jvalue::kind::null) {
      out.push_back(&v);
    }
    return out;
  }

  std::string legacy_inbound_fields(const jvalue &v, const field_list &fields, const std::string &path) {
    for (const auto &f : fields)
      if (!strcmp(f.note, "LEGACY_INBOUND_FIELDS") && v.get(f.name))
        return prefixed(path,
                        "legacy inbound fields are deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, "
                        "checkout migration: "
                        "https://sing-box.sagernet.org/migration/#migrate-legacy-inbound-fields-to-rule-actions");
    return {};
  }

  // Still decoded in 1.14; its deprecation refuses it there unless enabled.
  std::string legacy_dns_server(const jvalue &v, const std::string &path) {
    notes_.push_back({"LEGACY_DNS_SERVERS", path});
    return object(v, kLegacyDnsServer, path, "option.LegacyDNSServerOptions", {"type", "tag"});
  }

  std::string rule_list(const jvalue *v, const std::string &path, bool dns) {
    if (!v) return {};
    std::vector<const jvalue *> items = listed(*v);
    for (size_t i = 0; i < items.size(); ++i)
      if (std::string e = rule(*items[i], path + "[" + std::to_string(i) + "]", dns); !e.empty()) return e;
    return {};
  }

  std::string rule_set(const jvalue &v, const std::string &path) {
    if (v.k == jvalue::kind::null) return {};
    if (!v.is_object()) return prefixed(path, unmarshal_error(v, "option.RuleSet"));
    std::string type = v.str("type");
    if (type.empty() && v.get("rules")) type = "inline";
    field_list fields = {{"tag", fk::str}};
    if (type == "inline") {
      std::string err = object(v, fields, path, "option.RuleSet", {"type", "rules"});
      if (!err.empty()) return err;
      const jvalue *rules = v.get("rules");
      if (!rules) return {};
      std::vector<const jvalue *> items = listed(*rules);
      for (size_t i = 0; i < items.size(); ++i)
        if (std::string e = headless(*items[i], join(path, "rules") + "[" + std::to_string(i) + "]"); !e.empty())
          return e;
      return {};
    }
    if (type == "local") {
      fields = fields + field_list{{"format", fk::str}, {"path", fk::str}};
    } else if (type == "remote") {
      fields = fields + field_list{{"format", fk::str},
                                   {"url", fk::str},
                                   {"http_client", fk::str, "", 14},
                                   {"download_detour", fk::str, "", 0, 0, "LEGACY_RULE_SET_DOWNLOAD_DETOUR"},
                                   {"update_interval", fk::dur}};
    } else {
      return prefixed(path, "unknown rule-set type: " + type);
    }
    std::string format = v.str("format");
    if (format != "" && format != "source" && format != "binary")
      return prefixed(path, "unknown rule-set format: " + format);
    return object(v, fields, path, "option.RuleSet", {"type"});
  }

  std::string each(const jvalue &v, const std::string &path, const field &f) {
    std::vector<const jvalue *> items = listed(v);
    for (size_t i = 0; i < items.size(); ++i) {
      std::string at = path + "[" + std::to_string(i) + "]";
      if (!v.is_array()) at = path;
      std::string err = one(f, *items[i], at);
      if (!err.empty()) return err;
    }
    return {};
  }

  std::string one(const field &f, const jvalue &v, const std::string &at) {
    std::string sub = f.sub;
    if (sub == "@route_rule") return rule(v, at, false);
    if (sub == "@dns_rule") return rule(v, at, true);
    if (sub == "@rule_set") return rule_set(v, at);
    if (!sub.empty() && sub[0] == '@') return typed_item(v, typed(sub), at);
    return object(v, kinds().at(sub), at, f.sub);
  }

  std::string value_of(const field &f, const jvalue &v, const std::string &at) {
    if (v.k == jvalue::kind::null) return {};
    std::string err;
    switch (f.kind) {
      case fk::str: err = check_string(v); break;
      case fk::addr: err = check_addr(v); break;
      case fk::addrs: err = check_listed(v, check_addr); break;
      case fk::prefix: err = check_prefix(v, false); break;
      case fk::prefixes: err = check_listed(v, [](const jvalue &i) { return check_prefix(i, false); }); break;
      case fk::prefixable: err = check_prefix(v, true); break;
      case fk::boolean:
        if (v.k != jvalue::kind::boolean) err = unmarshal_error(v, "bool");
        break;
      case fk::integer: err = check_integer(v, "int", -2147483648LL, 2147483647LL); break;
      case fk::u16: err = check_integer(v, "uint16", 0, 65535); break;
      case fk::u32: err = check_integer(v, "uint32", 0, 4294967295LL); break;
      case fk::dur: err = check_duration(v, false); break;
      case fk::dur_secs: err = check_duration(v, true); break;
      case fk::mark: err = check_mark(v); break;
      case fk::strs: err = check_listed(v, [](const jvalue &i) { return check_string(i); }); break;
      case fk::u16s:
        err = check_listed(v, [](const jvalue &i) { return check_integer(i, "uint16", 0, 65535); });
        break;
      case fk::ints:
        err = check_listed(v, [](const jvalue &i) { return check_integer(i, "int", -2147483648LL, 2147483647LL); });
        break;
      case fk::query_types: err = check_listed(v, check_query_type); break;
      case fk::strategy: err = check_strategy(v); break;
      case fk::rcode: err = check_rcode(v); break;
      case fk::any: break;
      case fk::headers:
        if (!v.is_object()) {
          err = unmarshal_error(v, "map[string]badoption.Listable[string]");
          break;
        }
        for (const auto &[k, value] : v.members) {
          std::string e = check_listed(value, [](const jvalue &i) { return check_string(i); });
          if (!e.empty()) return join(at, k) + ": " + e;
        }
        break;
      case fk::resolver:
        if (v.is_string()) break;
        return object(v, kinds().at("option.DomainResolveOptions"), at, "option.DomainResolveOptions", {}, true);
      case fk::bool_or_obj:
        if (v.k == jvalue::kind::boolean) break;
        return object(v, kinds().at(f.sub), at, f.sub);
      case fk::obj: return one(f, v, at);
      case fk::objs: return each(v, at, f);
    }
    return err.empty() ? err : at + ": " + err;
  }
};

// Tags of a list of items; an untagged item counts by its index.
std::string duplicate_tag(const jvalue *list, std::set<std::string> &seen) {
  if (!list) return {};
  std::vector<const jvalue *> items;
  if (list->is_array())
    for (const auto &i : list->items) items.push_back(&i);
  else if (list->is_object())
    items.push_back(list);
  for (size_t i = 0; i < items.size(); ++i) {
    std::string tag = items[i]->str("tag");
    if (tag.empty()) tag = std::to_string(i);
    if (!seen.insert(tag).second) return tag;
  }
  return {};
}

}  // namespace

std::string config_decode(const jvalue &doc, std::vector<note_use> &notes) {
  decoder d(notes);
  std::string err = d.object(doc, kinds().at("option.Options"), "", "option._Options");
  if (!err.empty()) return err;
  std::set<std::string> inbound_tags;
  if (std::string tag = duplicate_tag(doc.get("inbounds"), inbound_tags); !tag.empty())
    return "duplicate inbound tag: " + tag;
  std::set<std::string> outbound_tags;
  if (std::string tag = duplicate_tag(doc.get("outbounds"), outbound_tags); !tag.empty())
    return "duplicate outbound/endpoint tag: " + tag;
  if (std::string tag = duplicate_tag(doc.get("endpoints"), outbound_tags); !tag.empty())
    return "duplicate outbound/endpoint tag: " + tag;
  return {};
}

std::string headless_rule_decode(const jvalue &rule, const std::string &path, std::vector<note_use> &notes) {
  decoder d(notes);
  return d.headless(rule, path);
}
