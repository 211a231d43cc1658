// Importing WireGuard and AmneziaWG configuration texts as interfaces (see
// wg_import.h). Everything is parsed and checked before the router is
// touched: a refused text leaves the running interface up and its
// configuration as it was, and an existing interface is replaced only when
// it is itself a WireGuard or AmneziaWG tunnel.
#include "components/wg_import.h"

#include <arpa/inet.h>
#include <strings.h>

#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "components/awg_detector.h"
#include "components/awg_managed_record.h"
#include "components/tunnel_zone.h"
#include "components/wg_config.h"
#include "core/interface_control.h"
#include "core/logger.h"
#include "core/string_utils.h"
#include "core/uci_access.h"
#include "core/validators.h"

namespace {

constexpr const char *kModule = "wg_importer";
constexpr const char *kNetwork = "network";
constexpr const char *kFirewall = "firewall";
constexpr const char *kAmneziaWg = "amneziawg";
constexpr const char *kWireGuard = "wireguard";

constexpr size_t kIfaceNameMax = 15;      // kernel interface names
constexpr size_t kListTextMax = 1023;     // comma-separated list values read
constexpr size_t kEndpointHostMax = 255;  // with brackets
constexpr size_t kHostNameMax = 253;
constexpr size_t kPortTextMax = 15;
constexpr size_t kColonPartMax = 127;
constexpr size_t kRangeLowMax = 31;
constexpr unsigned long long kPortMax = 65535;
constexpr unsigned long long kAwgNumberMax = 65535;
constexpr unsigned long long kAwgHeaderMax = 4294967295ULL;
constexpr int kUpWaitSeconds = 10;

// The interface's MTU: the text's own MTU is not used, since tunnels over
// the router's WAN need the conservative value.
constexpr const char *kTunnelMtu = "1280";
constexpr const char *kDefaultKeepalive = "25";

// AmneziaWG options of the interface and the field each one comes from.
struct awg_option {
  const char *option;
  std::string wg_config::*field;
  bool always_set;  // written as "0" when the text leaves it out
};
constexpr awg_option kAwgOptions[] = {
    awg_option{"awg_jc", &wg_config::jc, false},
    awg_option{"awg_jmin", &wg_config::jmin, false},
    awg_option{"awg_jmax", &wg_config::jmax, false},
    awg_option{"awg_s1", &wg_config::s1, false},
    awg_option{"awg_s2", &wg_config::s2, false},
    awg_option{"awg_s3", &wg_config::s3, true},
    awg_option{"awg_s4", &wg_config::s4, true},
    awg_option{"awg_h1", &wg_config::h1, false},
    awg_option{"awg_h2", &wg_config::h2, false},
    awg_option{"awg_h3", &wg_config::h3, false},
    awg_option{"awg_h4", &wg_config::h4, false},
    awg_option{"awg_i1", &wg_config::i1, false},
    awg_option{"awg_i2", &wg_config::i2, false},
    awg_option{"awg_i3", &wg_config::i3, false},
    awg_option{"awg_i4", &wg_config::i4, false},
    awg_option{"awg_i5", &wg_config::i5, false},
    awg_option{"awg_header_protection_key", &wg_config::header_protection_key, false},
    awg_option{"awg_content_padding_addition", &wg_config::content_padding_addition, false},
    awg_option{"awg_rekey_after_time", &wg_config::rekey_after_time, false},
    awg_option{"awg_rekey_timeout", &wg_config::rekey_timeout, false},
    awg_option{"awg_reject_after_time", &wg_config::reject_after_time, false},
    awg_option{"awg_keepalive_timeout", &wg_config::keepalive_timeout, false},
    awg_option{"awg_max_handshake_attempts", &wg_config::max_handshake_attempts, false},
    awg_option{"awg_random_trailers", &wg_config::random_trailers, false},
    awg_option{"awg_disable_cookies", &wg_config::disable_cookies, false},
};

// The AmneziaWG numbers, checked in this order.
struct awg_check {
  const char *key;
  std::string wg_config::*field;
};
constexpr awg_check kAwgNumbers[] = {
    awg_check{"Jc", &wg_config::jc}, awg_check{"Jmin", &wg_config::jmin}, awg_check{"Jmax", &wg_config::jmax},
    awg_check{"S1", &wg_config::s1}, awg_check{"S2", &wg_config::s2},     awg_check{"S3", &wg_config::s3},
    awg_check{"S4", &wg_config::s4},
};
constexpr awg_check kAwgHeaders[] = {awg_check{"H1", &wg_config::h1}, awg_check{"H2", &wg_config::h2},
                                     awg_check{"H3", &wg_config::h3}, awg_check{"H4", &wg_config::h4}};
constexpr awg_check kAwgIFields[] = {awg_check{"I1", &wg_config::i1}, awg_check{"I2", &wg_config::i2},
                                     awg_check{"I3", &wg_config::i3}, awg_check{"I4", &wg_config::i4},
                                     awg_check{"I5", &wg_config::i5}};

int fail(std::string *error, int code, const std::string &message) {
  if (error) *error = message;
  return code;
}

std::string peer_section(const std::string &name) { return name + "_peer"; }

// "Failed to parse config: <reason>", or the bare words without a reason.
std::string parse_failure(const std::string &reason) {
  return "Failed to parse config" + (reason.empty() ? std::string() : ": " + reason);
}

std::string config_check_failure(const wg_config &c, bool amneziawg) {
  if (c.private_key.empty() || c.public_key.empty() || c.endpoint.empty())
    return "Missing required fields (PrivateKey/PublicKey/Endpoint)";
  if (!wg_key_valid(c.private_key)) return "Invalid PrivateKey (expected 44-char base64)";
  if (!wg_key_valid(c.public_key)) return "Invalid PublicKey (expected 44-char base64)";
  if (!wg_address_list_valid(c.address)) return "Invalid Address (expected CIDR list)";
  if (!wg_address_list_valid(c.allowed_ips)) return "Invalid AllowedIPs (expected CIDR list)";
  if (!c.preshared_key.empty() && !wg_key_valid(c.preshared_key))
    return "Invalid PresharedKey (expected 44-char base64)";
  if (!c.persistent_keepalive.empty() && !wg_number_or_range_valid(c.persistent_keepalive, kPortMax))
    return "Invalid PersistentKeepalive (expected 0-65535 or an ordered range)";
  if (!amneziawg) return {};
  for (const awg_check &n : kAwgNumbers)
    if (!(c.*n.field).empty() && !wg_uint_in_range(c.*n.field, 0, kAwgNumberMax))
      return str_format("Invalid AmneziaWG field %s (out of range)", n.key);
  for (const awg_check &h : kAwgHeaders)
    if (!(c.*h.field).empty() && !wg_number_or_range_valid(c.*h.field, kAwgHeaderMax))
      return str_format("Invalid AmneziaWG field %s (expected N or N-N)", h.key);
  for (const awg_check &i : kAwgIFields)
    if (!(c.*i.field).empty() && !wg_ifield_valid(c.*i.field)) return str_format("Invalid AmneziaWG field %s", i.key);
  return {};
}

// Parses and checks the text; the split endpoint comes back with it.
int read_config(const std::string &text, bool amneziawg, wg_config *c, std::string *host, std::string *port,
                std::string *error) {
  std::string reason;
  if (warp_config_parse(text.c_str(), c, &reason) != 0) return fail(error, WG_IMPORT_BAD_CONFIG, parse_failure(reason));
  std::string problem = config_check_failure(*c, amneziawg);
  if (!problem.empty()) return fail(error, WG_IMPORT_BAD_CONFIG, problem);
  if (wg_endpoint_split(c->endpoint, host, port, error) != 0) return WG_IMPORT_BAD_CONFIG;
  return WG_IMPORT_OK;
}

// An existing section of that name may be replaced only when it is a
// WireGuard or AmneziaWG interface: `lan` or `wan` never is.
int check_replaceable(const std::string &name, bool *exists, std::string *error) {
  std::string type, proto;
  *exists = kx_uci_get(kNetwork, name.c_str(), nullptr, type) == 0;
  if (!*exists) return WG_IMPORT_OK;
  kx_uci_get(kNetwork, name.c_str(), "proto", proto);
  if (type == "interface" && (proto == kAmneziaWg || proto == kWireGuard)) return WG_IMPORT_OK;
  return fail(error, WG_IMPORT_BAD_NAME,
              str_format("Interface %s exists and is not a WireGuard or AmneziaWG interface", name.c_str()));
}

void stage_interface(const std::string &name, const std::string &proto, const wg_config &c) {
  const char *n = name.c_str();
  kx_uci_set(kNetwork, n, nullptr, "interface");
  kx_uci_set(kNetwork, n, "proto", proto.c_str());
  kx_uci_set(kNetwork, n, "private_key", c.private_key.c_str());
  kx_uci_delete(kNetwork, n, "addresses");
  kx_uci_delete(kNetwork, n, "dns");
  wg_uci_add_list_values(name, "addresses", c.address);
  wg_uci_add_list_values(name, "dns", c.dns);
  kx_uci_set(kNetwork, n, "mtu", kTunnelMtu);
  kx_uci_set(kNetwork, n, "nohostroute", "1");
  bool amneziawg = proto == kAmneziaWg;
  for (const awg_option &o : kAwgOptions) {
    const std::string &value = c.*o.field;
    if (!amneziawg)
      kx_uci_delete(kNetwork, n, o.option);
    else
      wg_uci_set_or_delete(name, o.option, value.empty() && o.always_set ? "0" : value);
  }
}

// WireGuard takes no keepalive range; AmneziaWG does.
std::string peer_keepalive(const wg_config &c, bool amneziawg) {
  if (c.persistent_keepalive.empty()) return kDefaultKeepalive;
  if (!amneziawg && c.persistent_keepalive.find('-') != std::string::npos) return kDefaultKeepalive;
  return c.persistent_keepalive;
}

void stage_peer(const std::string &name, const std::string &proto, const wg_config &c, const std::string &host,
                const std::string &port) {
  network_delete_sections_of_type((std::string(kAmneziaWg) + "_" + name).c_str());
  network_delete_sections_of_type((std::string(kWireGuard) + "_" + name).c_str());
  std::string peer = peer_section(name);
  const char *p = peer.c_str();
  bool amneziawg = proto == kAmneziaWg;
  kx_uci_set(kNetwork, p, nullptr, (proto + "_" + name).c_str());
  kx_uci_set(kNetwork, p, "public_key", c.public_key.c_str());
  wg_uci_set_or_delete(peer, "preshared_key", c.preshared_key);
  kx_uci_set(kNetwork, p, "endpoint_host", host.c_str());
  kx_uci_set(kNetwork, p, "endpoint_port", port.c_str());
  kx_uci_set(kNetwork, p, "persistent_keepalive", peer_keepalive(c, amneziawg).c_str());
  if (amneziawg)
    wg_uci_set_or_delete(peer, "advanced_security", c.advanced_security);
  else
    kx_uci_delete(kNetwork, p, "advanced_security");
  kx_uci_delete(kNetwork, p, "allowed_ips");
  if (c.allowed_ips.empty()) {
    kx_uci_add_list(kNetwork, p, "allowed_ips", "0.0.0.0/0");
    kx_uci_add_list(kNetwork, p, "allowed_ips", "::/0");
  } else {
    wg_uci_add_list_values(peer, "allowed_ips", c.allowed_ips);
  }
}

int commit_network(const std::string &name, std::string *error) {
  if (kx_uci_commit(kNetwork) == 0) return WG_IMPORT_OK;
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to commit network, rolling back");
  kx_uci_delete(kNetwork, peer_section(name).c_str(), nullptr);
  kx_uci_delete(kNetwork, name.c_str(), nullptr);
  kx_uci_revert(kNetwork);
  return fail(error, WG_IMPORT_COMMIT_FAILED, "Failed to commit network");
}

// The values of a zone's network option: list values, or the words of a
// plain option.
std::vector<std::string> zone_networks(const char *zone) {
  std::vector<std::string> values, words;
  kx_uci_get_list(kFirewall, zone, "network", values);
  for (const std::string &value : values) {
    size_t start = 0;
    while ((start = value.find_first_not_of(" \t", start)) != std::string::npos) {
      size_t end = value.find_first_of(" \t", start);
      words.push_back(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
      start = end;
    }
  }
  return words;
}

struct section_search {
  const std::string *name;
  std::string found;
};

int match_zone(const char *section, void *user) {
  auto *search = static_cast<section_search *>(user);
  std::string zone_name;
  if (kx_uci_get(kFirewall, section, "name", zone_name) != 0 || zone_name != *search->name) return 0;
  search->found = section;
  return 1;
}

int match_forwarding(const char *section, void *user) {
  auto *search = static_cast<section_search *>(user);
  std::string src, dest;
  kx_uci_get(kFirewall, section, "src", src);
  kx_uci_get(kFirewall, section, "dest", dest);
  if (src != "lan" || dest != *search->name) return 0;
  search->found = section;
  return 1;
}

std::string find_section(const char *type, kx_uci_section_cb match, const std::string &name) {
  section_search search{&name, {}};
  kx_uci_foreach_section(kFirewall, type, match, &search);
  return search.found;
}

void join_existing_zone(const std::string &zone, const std::string &name) {
  std::vector<std::string> networks = zone_networks(zone.c_str());
  bool present = false;
  for (const std::string &n : networks) present = present || n == name;
  if (present) {
    logger_log(LOG_LEVEL_INFO, kModule, "Interface %s already in firewall zone %s", name.c_str(), zone.c_str());
  } else {
    logger_log(LOG_LEVEL_INFO, kModule, "Adding %s to existing firewall zone %s", name.c_str(), zone.c_str());
    kx_uci_add_list(kFirewall, zone.c_str(), "network", name.c_str());
  }
  kx_uci_delete(kFirewall, zone.c_str(), "family");
}

std::string stage_new_forwarding(const std::string &name) {
  logger_log(LOG_LEVEL_INFO, kModule, "Creating forwarding lan -> %s", name.c_str());
  std::string forwarding;
  if (kx_uci_add_section_staged(kFirewall, "forwarding", forwarding) != 0) return {};
  kx_uci_set(kFirewall, forwarding.c_str(), "src", "lan");
  kx_uci_set(kFirewall, forwarding.c_str(), "dest", name.c_str());
  return forwarding;
}

// A zone named after the interface with a forwarding from lan. What is
// created here is recorded, so clean-up after the interface is deleted can
// tell it from the owner's own zones. Failures only log: the tunnel works
// without them, the owner can add them by hand.
void configure_firewall(const std::string &name) {
  std::string zone = find_section("zone", match_zone, name), new_zone, new_forwarding;
  if (!zone.empty())
    join_existing_zone(zone, name);
  else
    new_zone = tunnel_zone_stage(kModule, name, name, tunnel_zone_network::list);
  if (find_section("forwarding", match_forwarding, name).empty()) new_forwarding = stage_new_forwarding(name);
  if (kx_uci_commit(kFirewall) != 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to commit firewall (non-critical)");
    return;
  }
  if (!new_zone.empty()) awg_managed_record_add(awg_managed_kind::firewall_zone, new_zone.c_str(), name.c_str());
  if (!new_forwarding.empty())
    awg_managed_record_add(awg_managed_kind::firewall_forwarding, new_forwarding.c_str(), name.c_str());
}

int bring_up(const std::string &name, std::string *error) {
  logger_log(LOG_LEVEL_INFO, kModule, "UCI committed, bringing up %s", name.c_str());
  if (network_ifup(name.c_str()) != 0)
    return fail(error, WG_IMPORT_IFUP_FAILED, str_format("ifup failed for %s", name.c_str()));
  if (network_wait_for_interface(name.c_str(), kUpWaitSeconds) != 0)
    logger_log(LOG_LEVEL_WARN, kModule, "Interface %s did not come up within 10s (not fatal)", name.c_str());
  return WG_IMPORT_OK;
}

bool all_decimal(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Host names and addresses: letters, digits, ":", "." and "-".
bool host_chars_valid(std::string_view host) {
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

bool same_host(const std::string &a, const std::string &b) {
  unsigned char a4[4], b4[4], a6[16], b6[16];
  if (inet_pton(AF_INET, a.c_str(), a4) == 1 && inet_pton(AF_INET, b.c_str(), b4) == 1)
    return memcmp(a4, b4, sizeof a4) == 0;
  if (inet_pton(AF_INET6, a.c_str(), a6) == 1 && inet_pton(AF_INET6, b.c_str(), b6) == 1)
    return memcmp(a6, b6, sizeof a6) == 0;
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// A port already checked as 1 to 65535 in decimal digits.
unsigned long port_number(const std::string &text) {
  unsigned long port = 0;
  std::from_chars(text.data(), text.data() + text.size(), port);
  return port;
}

}  // namespace

int wg_import_interface(const std::string &name, const std::string &proto, const std::string &text,
                        std::string *error) {
  if (error) error->clear();
  if (!wg_import_iface_name_valid(name)) return fail(error, WG_IMPORT_BAD_NAME, "Invalid interface name");
  if (proto != kAmneziaWg && proto != kWireGuard)
    return fail(error, WG_IMPORT_BAD_ARGUMENTS, str_format("Invalid proto: %s", proto.c_str()));
  bool amneziawg = proto == kAmneziaWg;
  wg_config c;
  std::string host, port;
  int rc = read_config(text, amneziawg, &c, &host, &port, error);
  if (rc != WG_IMPORT_OK) return rc;
  bool exists = false;
  if ((rc = check_replaceable(name, &exists, error)) != WG_IMPORT_OK) return rc;
  if (exists) {
    logger_log(LOG_LEVEL_INFO, kModule, "Interface %s exists - will replace config (ifdown first)", name.c_str());
    network_ifdown(name.c_str());
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Importing interface %s (proto=%s)", name.c_str(), proto.c_str());
  stage_interface(name, proto, c);
  stage_peer(name, proto, c, host, port);
  if ((rc = commit_network(name, error)) != WG_IMPORT_OK) return rc;
  configure_firewall(name);
  if ((rc = bring_up(name, error)) != WG_IMPORT_OK) return rc;
  if (awg_configure_internet_detector_instance(name.c_str(), name.c_str()) != 0)
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to configure internet-detector for imported interface %s (non-critical)",
               name.c_str());
  logger_log(LOG_LEVEL_INFO, kModule, "Interface %s imported successfully", name.c_str());
  return WG_IMPORT_OK;
}

int wg_import_iface_name_valid(const std::string &name) {
  if (name.empty() || name.size() > kIfaceNameMax) return 0;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0])) return 0;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return 0;
  return is_safe_name(name) ? 1 : 0;
}

int wg_uint_in_range(const std::string &text, unsigned long long low, unsigned long long high) {
  if (!all_decimal(text)) return 0;
  unsigned long long value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned long long>(c - '0');
    if (value > high) return 0;
  }
  return value >= low ? 1 : 0;
}

int wg_number_or_range_valid(const std::string &text, unsigned long long high) {
  size_t dash = text.find('-');
  if (dash == std::string::npos) return wg_uint_in_range(text, 0, high);
  if (dash == 0 || dash > kRangeLowMax) return 0;
  return wg_uint_in_range(text.substr(0, dash), 0, high) && wg_uint_in_range(text.substr(dash + 1), 0, high) ? 1 : 0;
}

int wg_endpoint_split(const std::string &endpoint, std::string *host, std::string *port, std::string *error) {
  if (endpoint.empty()) return fail(error, -1, "Invalid endpoint");
  std::string host_part, port_part;
  if (endpoint[0] == '[') {
    size_t close = endpoint.find(']');
    if (close == std::string::npos || close + 1 >= endpoint.size() || endpoint[close + 1] != ':')
      return fail(error, -1, "Invalid endpoint: " + endpoint);
    host_part = endpoint.substr(0, close + 1);
    port_part = endpoint.substr(close + 2);
  } else {
    size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos) return fail(error, -1, "Invalid endpoint: " + endpoint);
    if (endpoint.find(':') != colon) {
      std::string before = endpoint.substr(0, std::min(colon, kColonPartMax));
      unsigned char addr[16];
      if (inet_pton(AF_INET6, before.c_str(), addr) == 1)
        return fail(error, -1, "IPv6 endpoint must be bracketed: [" + before + "]:port");
      return fail(error, -1, "Malformed endpoint (unexpected colons): " + endpoint);
    }
    host_part = endpoint.substr(0, colon);
    port_part = endpoint.substr(colon + 1);
  }
  if (host_part.empty() || host_part.size() > kEndpointHostMax) return fail(error, -1, "Invalid endpoint host");
  if (host_part.size() >= 2 && host_part.front() == '[' && host_part.back() == ']')
    host_part = host_part.substr(1, host_part.size() - 2);
  if (host_part.empty() || host_part.size() > kHostNameMax || !host_chars_valid(host_part))
    return fail(error, -1, "Invalid endpoint host: " + host_part);
  if (port_part.size() > kPortTextMax || !wg_uint_in_range(port_part, 1, kPortMax))
    return fail(error, -1, "Invalid endpoint port: " + port_part);
  if (host) *host = host_part;
  if (port) *port = port_part;
  return 0;
}

int wg_endpoint_compare(const std::string &name, const std::string &text, bool *same, std::string *error) {
  if (same) *same = false;
  if (!wg_import_iface_name_valid(name) || text.empty())
    return fail(error, -1, "Invalid endpoint comparison arguments");
  wg_config c;
  std::string reason, host, port;
  if (warp_config_parse(text.c_str(), &c, &reason) != 0) return fail(error, -1, parse_failure(reason));
  if (wg_endpoint_split(c.endpoint, &host, &port, error) != 0) return -1;
  std::string peer = peer_section(name), current_host, current_port;
  if (kx_uci_get(kNetwork, peer.c_str(), "endpoint_host", current_host) != 0 ||
      kx_uci_get(kNetwork, peer.c_str(), "endpoint_port", current_port) != 0 || current_host.empty() ||
      current_host.size() > kEndpointHostMax || !wg_uint_in_range(current_port, 1, kPortMax))
    return fail(error, -1, "Current endpoint is unavailable");
  if (same) *same = same_host(host, current_host) && port_number(port) == port_number(current_port);
  return 0;
}

int wg_uci_set_or_delete(const std::string &section, const char *option, const std::string &value) {
  if (value.empty()) return kx_uci_delete(kNetwork, section.c_str(), option);
  return kx_uci_set(kNetwork, section.c_str(), option, value.c_str());
}

int wg_uci_add_list_values(const std::string &section, const char *option, const std::string &text) {
  std::string list = text.substr(0, kListTextMax);
  size_t start = 0;
  int rc = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string element = list.substr(start, comma - start);
    size_t b = element.find_first_not_of(" \t"), e = element.find_last_not_of(" \t");
    if (b != std::string::npos && kx_uci_add_list(kNetwork, section.c_str(), option, element.substr(b, e - b + 1).c_str()) != 0)
      rc = -1;
    start = comma + 1;
  }
  return rc;
}
