// The WARP AmneziaWG interface (see awg_warp.h). Log modules
// "awg_configurator" and "network_manager" (the ping lines).
#include "components/awg_warp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "components/awg_detector.h"
#include "components/awg_managed_record.h"
#include "components/tunnel_zone.h"
#include "components/warp_fetch.h"
#include "components/wg_import.h"
#include "core/device_identity.h"
#include "core/environment.h"
#include "core/icmp_ping.h"
#include "core/interface_control.h"
#include "core/logger.h"
#include "core/string_utils.h"
#include "core/uci_access.h"
#include "core/validators.h"
#include "core/utf8_text.h"

namespace {

constexpr const char *kModule = "awg_configurator";
constexpr const char *kPingModule = "network_manager";
constexpr const char *kNetwork = "network";
constexpr const char *kFirewall = "firewall";
constexpr const char *kWarpIface = "awg10";
constexpr const char *kWarpPeerType = "amneziawg_awg10";
constexpr const char *kDetectorInstance = "WARP";
constexpr const char *kDefaultEndpointPort = "500";
constexpr const char *kDefaultKeepalive = "25";
constexpr const char *kPeerDescription = "CV";
constexpr size_t kHostMax = 127;
constexpr size_t kPortMax = 15;
constexpr size_t kZoneSectionMax = 63;
constexpr size_t kMacSize = 32;
constexpr int kPingReplyTimeoutS = 5;

int fail_endpoint(const std::string &endpoint) {
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse AWG endpoint: %s", utf8_log_quote(endpoint).c_str());
  return -1;
}

bool is_ipv6(const std::string &text) {
  unsigned char addr[16];
  return inet_pton(AF_INET6, text.c_str(), addr) == 1;
}

bool all_digits(const std::string &text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Options of the interface taken from the record: kept when the record
// leaves them out, always written ("0" by default), or deleted.
enum class awg_write { keep_unset, always, set_or_delete };
struct awg_option {
  const char *option;
  std::string wg_config::*field;
  awg_write how;
};
constexpr awg_option kInterfaceOptions[] = {
    awg_option{"mtu", &wg_config::mtu, awg_write::keep_unset},
    awg_option{"awg_jc", &wg_config::jc, awg_write::keep_unset},
    awg_option{"awg_jmin", &wg_config::jmin, awg_write::keep_unset},
    awg_option{"awg_jmax", &wg_config::jmax, awg_write::keep_unset},
    awg_option{"awg_s1", &wg_config::s1, awg_write::keep_unset},
    awg_option{"awg_s2", &wg_config::s2, awg_write::keep_unset},
    awg_option{"awg_s3", &wg_config::s3, awg_write::always},
    awg_option{"awg_s4", &wg_config::s4, awg_write::always},
    awg_option{"awg_h1", &wg_config::h1, awg_write::keep_unset},
    awg_option{"awg_h2", &wg_config::h2, awg_write::keep_unset},
    awg_option{"awg_h3", &wg_config::h3, awg_write::keep_unset},
    awg_option{"awg_h4", &wg_config::h4, awg_write::keep_unset},
    awg_option{"awg_i1", &wg_config::i1, awg_write::keep_unset},
    awg_option{"awg_i2", &wg_config::i2, awg_write::keep_unset},
    awg_option{"awg_i3", &wg_config::i3, awg_write::keep_unset},
    awg_option{"awg_i4", &wg_config::i4, awg_write::keep_unset},
    awg_option{"awg_i5", &wg_config::i5, awg_write::keep_unset},
    awg_option{"awg_header_protection_key", &wg_config::header_protection_key, awg_write::set_or_delete},
    awg_option{"awg_content_padding_addition", &wg_config::content_padding_addition, awg_write::set_or_delete},
    awg_option{"awg_rekey_after_time", &wg_config::rekey_after_time, awg_write::set_or_delete},
    awg_option{"awg_rekey_timeout", &wg_config::rekey_timeout, awg_write::set_or_delete},
    awg_option{"awg_reject_after_time", &wg_config::reject_after_time, awg_write::set_or_delete},
    awg_option{"awg_keepalive_timeout", &wg_config::keepalive_timeout, awg_write::set_or_delete},
    awg_option{"awg_max_handshake_attempts", &wg_config::max_handshake_attempts, awg_write::set_or_delete},
    awg_option{"awg_random_trailers", &wg_config::random_trailers, awg_write::set_or_delete},
    awg_option{"awg_disable_cookies", &wg_config::disable_cookies, awg_write::set_or_delete},
};

void write_interface(const std::string &iface, const wg_config &c) {
  const char *n = iface.c_str();
  kx_uci_set(kNetwork, n, nullptr, "interface");
  kx_uci_set(kNetwork, n, "proto", "amneziawg");
  kx_uci_set(kNetwork, n, "private_key", c.private_key.c_str());
  kx_uci_delete(kNetwork, n, "addresses");
  kx_uci_delete(kNetwork, n, "dns");
  wg_uci_add_list_values(iface, "addresses", c.address);
  wg_uci_add_list_values(iface, "dns", c.dns);
  for (const awg_option &o : kInterfaceOptions) {
    const std::string &value = c.*o.field;
    switch (o.how) {
      case awg_write::keep_unset:
        if (!value.empty()) kx_uci_set(kNetwork, n, o.option, value.c_str());
        break;
      case awg_write::always:
        kx_uci_set(kNetwork, n, o.option, value.empty() ? "0" : value.c_str());
        break;
      case awg_write::set_or_delete:
        wg_uci_set_or_delete(iface, o.option, value);
        break;
    }
  }
  kx_uci_set(kNetwork, n, "nohostroute", "1");
}

void write_peer(const std::string &peer, const wg_config &c, const std::string &host, const std::string &port) {
  const char *p = peer.c_str();
  kx_uci_set(kNetwork, p, "description", kPeerDescription);
  kx_uci_set(kNetwork, p, "public_key", c.public_key.c_str());
  kx_uci_set(kNetwork, p, "endpoint_host", host.c_str());
  kx_uci_set(kNetwork, p, "endpoint_port", port.c_str());
  kx_uci_set(kNetwork, p, "persistent_keepalive",
             c.persistent_keepalive.empty() ? kDefaultKeepalive : c.persistent_keepalive.c_str());
  wg_uci_set_or_delete(peer, "advanced_security", c.advanced_security);
  kx_uci_delete(kNetwork, p, "allowed_ips");
  if (c.allowed_ips.empty()) {
    kx_uci_add_list(kNetwork, p, "allowed_ips", "0.0.0.0/0");
    kx_uci_add_list(kNetwork, p, "allowed_ips", "::/0");
  } else {
    wg_uci_add_list_values(peer, "allowed_ips", c.allowed_ips);
  }
}

// ------------------------------------------------------------ firewall

struct zone_search {
  std::string name;
  std::string section;
  bool found = false;
};

int match_zone(const char *section, void *user) {
  auto *search = static_cast<zone_search *>(user);
  std::string name;
  if (kx_uci_get(kFirewall, section, "name", name) != 0 || name != search->name) return 0;
  search->found = true;
  search->section = section;
  return 1;
}

struct forwarding_scan {
  std::string zone;
  std::vector<std::string> sections;  // named after the zone, in file order
};

int collect_forwarding(const char *section, void *user) {
  auto *scan = static_cast<forwarding_scan *>(user);
  std::string name;
  if (kx_uci_get(kFirewall, section, "name", name) == 0 && name == scan->zone) scan->sections.push_back(section);
  return 0;
}

bool holds_word(const std::vector<std::string> &values, const std::string &word) {
  for (const std::string &value : values) {
    size_t start = 0;
    while ((start = value.find_first_not_of(" \t", start)) != std::string::npos) {
      size_t end = value.find_first_of(" \t", start);
      if (value.compare(start, end == std::string::npos ? std::string::npos : end - start, word) == 0) return true;
      start = end;
    }
  }
  return false;
}

void join_zone(const zone_search &zone, const std::string &iface) {
  logger_log(LOG_LEVEL_INFO, kModule, "Firewall zone '%s' already exists, finding zone section...", zone.name.c_str());
  if (zone.section.size() > kZoneSectionMax) {
    logger_log(LOG_LEVEL_WARN, kModule, "Zone '%s' exists but could not find zone section", zone.name.c_str());
    return;
  }
  const char *s = zone.section.c_str();
  logger_log(LOG_LEVEL_INFO, kModule, "Found zone section: %s", s);
  std::vector<std::string> networks;
  kx_uci_get_list(kFirewall, s, "network", networks);
  if (holds_word(networks, iface)) {
    logger_log(LOG_LEVEL_INFO, kModule, "Interface %s already in zone %s", iface.c_str(), zone.name.c_str());
  } else {
    logger_log(LOG_LEVEL_INFO, kModule, "Adding interface %s to existing zone %s (section: %s)", iface.c_str(),
               zone.name.c_str(), s);
    kx_uci_add_list(kFirewall, s, "network", iface.c_str());
  }
  kx_uci_delete(kFirewall, s, "family");
}

// Keeps one correct forwarding lan -> zone among those named after the zone;
// the new section when one had to be added.
std::string settle_forwardings(const std::string &zone) {
  logger_log(LOG_LEVEL_INFO, kModule, "Checking forwarding rules for zone %s", zone.c_str());
  forwarding_scan scan{zone, {}};
  kx_uci_foreach_section(kFirewall, "forwarding", collect_forwarding, &scan);
  bool kept = false;
  for (const std::string &section : scan.sections) {
    const char *s = section.c_str();
    std::string src, dest, family;
    kx_uci_get(kFirewall, s, "src", src);
    kx_uci_get(kFirewall, s, "dest", dest);
    if (src != "lan" || dest != zone) {
      logger_log(LOG_LEVEL_INFO, kModule, "Removing incorrect forwarding rule: %s", s);
      kx_uci_delete(kFirewall, s, nullptr);
    } else if (kept) {
      logger_log(LOG_LEVEL_INFO, kModule, "Removing duplicate forwarding rule: %s", s);
      kx_uci_delete(kFirewall, s, nullptr);
    } else {
      kept = true;
      if (kx_uci_get(kFirewall, s, "family", family) == 0 && family == "ipv4") {
        logger_log(LOG_LEVEL_INFO, kModule, "Updating forwarding rule %s to allow dual-stack AWG traffic", s);
        kx_uci_delete(kFirewall, s, "family");
      }
      logger_log(LOG_LEVEL_INFO, kModule, "Forwarding rule already exists and is correct: %s", s);
    }
  }
  if (kept) return {};
  logger_log(LOG_LEVEL_INFO, kModule, "Creating forwarding rule: lan -> %s", zone.c_str());
  std::string section;
  if (kx_uci_add_section_staged(kFirewall, "forwarding", section) != 0) return {};
  kx_uci_set(kFirewall, section.c_str(), "name", zone.c_str());
  kx_uci_set(kFirewall, section.c_str(), "src", "lan");
  kx_uci_set(kFirewall, section.c_str(), "dest", zone.c_str());
  return section;
}

// The zone and its forwarding; what is created here is recorded so the
// removal of the interface takes it away again and leaves the owner's own.
int configure_firewall(const awg_warp_params &p) {
  logger_log(LOG_LEVEL_INFO, kModule, "Configuring firewall for zone %s", p.zone.c_str());
  zone_search zone{p.zone, {}, false};
  kx_uci_foreach_section(kFirewall, "zone", match_zone, &zone);
  std::string new_zone;
  if (zone.found)
    join_zone(zone, p.interface);
  else
    new_zone = tunnel_zone_stage(kModule, p.zone, p.interface, tunnel_zone_network::option);
  std::string new_forwarding = settle_forwardings(p.zone);
  if (kx_uci_commit(kFirewall) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to commit firewall configuration");
    kx_uci_discard(kFirewall);
    return -1;
  }
  if (!new_zone.empty())
    awg_managed_record_add(awg_managed_kind::firewall_zone, new_zone.c_str(), p.interface.c_str());
  if (!new_forwarding.empty())
    awg_managed_record_add(awg_managed_kind::firewall_forwarding, new_forwarding.c_str(), p.interface.c_str());
  logger_log(LOG_LEVEL_INFO, kModule, "Firewall configured successfully");
  return 0;
}

// ------------------------------------------------------------ set-up steps

int network_ping(const std::string &iface, const std::string &target) {
  if (!is_valid_interface_name(iface.c_str())) {
    logger_log(LOG_LEVEL_ERR, kPingModule, "network_ping: Invalid interface name");
    return -1;
  }
  if (!is_valid_ipv4(target.c_str())) {
    logger_log(LOG_LEVEL_ERR, kPingModule, "network_ping: Invalid host (only IPv4 allowed)");
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kPingModule, "Pinging %s through interface %s", target.c_str(), iface.c_str());
  if (icmp_ping(iface.c_str(), target.c_str(), 1, kPingReplyTimeoutS, nullptr, nullptr, nullptr, nullptr) == 1) {
    logger_log(LOG_LEVEL_INFO, kPingModule, "Ping to %s successful", target.c_str());
    return 0;
  }
  logger_log(LOG_LEVEL_WARN, kPingModule, "Ping to %s failed", target.c_str());
  return -1;
}

int finish(awg_warp_result *out, int code, const std::string &message) {
  out->code = code;
  out->message = message;
  return code;
}

int fetch_and_write(const awg_warp_params &p, awg_warp_result *out) {
  logger_log(LOG_LEVEL_INFO, kModule, "Requesting WARP configuration from API...");
  char mac[kMacSize] = {};
  wg_config config;
  int status = device_mac(mac, sizeof mac) ? warp_fetch_config(mac, &config, WARP_FETCH_SETUP_ATTEMPTS) : WARP_FETCH_ERROR;
  if (status != WARP_FETCH_OK) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to get WARP configuration: %s", warp_fetch_status_text(status));
    return finish(out, AWG_WARP_FETCH_FAILED,
                  str_format("Failed to generate WARP config: %s", warp_fetch_status_text(status)));
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Successfully got WARP configuration");
  out->endpoint = config.endpoint;
  int rc = awg_configure_interface(p.interface.c_str(), config);
  if (rc != 0) return finish(out, rc, str_format("Failed to configure interface %s", p.interface.c_str()));
  return AWG_WARP_OK;
}

int bring_up_and_check(const awg_warp_params &p, awg_warp_result *out) {
  logger_log(LOG_LEVEL_INFO, kModule, "Restarting firewall service...");
  network_service_restart(kFirewall);
  logger_log(LOG_LEVEL_INFO, kModule, "Bringing up interface %s...", p.interface.c_str());
  if (network_ifup(p.interface.c_str()) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to bring up interface");
    return finish(out, AWG_WARP_IFUP_FAILED, str_format("Failed to bring up interface %s", p.interface.c_str()));
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Waiting %d seconds for interface to come up...", p.up_wait_seconds);
  env_sleep_ms(int64_t(p.up_wait_seconds) * 1000);
  if (!p.ping_check) return AWG_WARP_OK;
  logger_log(LOG_LEVEL_INFO, kModule, "Testing connectivity...");
  if (network_ping(p.interface, p.ping_target) != 0) return finish(out, AWG_WARP_PING_FAILED, "Connectivity test failed");
  return AWG_WARP_OK;
}

// The interface's own section and its peers.
bool warp_section(const std::string &name, const std::string &type) {
  return name == kWarpIface || type == kWarpPeerType;
}

// The awg10 sections as the file holds them now (the thread's staged
// changes of network dropped first), refused for a file that does not load.
int read_warp_sections(std::vector<uci_section_values> &out) {
  kx_uci_discard(kNetwork);
  std::string error;
  if (kx_uci_package_loads(kNetwork, &error) == -1) {
    logger_log(LOG_LEVEL_ERR, kModule, "UCI network does not load (%s); the awg10 sections are left alone",
               error.c_str());
    return -1;
  }
  const int rc = kx_uci_sections_read(kNetwork, warp_section, out);
  return rc == -2 ? 0 : rc;
}

}  // namespace

int awg_warp_is_configured() {
  std::string proto, endpoint;
  if (kx_uci_get(kNetwork, kWarpIface, "proto", proto) != 0 || proto != "amneziawg") return 0;
  if (kx_uci_get(kNetwork, "@amneziawg_awg10[0]", "endpoint_host", endpoint) != 0) return 0;
  return endpoint.empty() ? 0 : 1;
}

awg_warp_params awg_warp_defaults() { return awg_warp_params{}; }

int awg_endpoint_split(const std::string &endpoint, std::string *host, std::string *port) {
  std::string h, p = kDefaultEndpointPort;
  if (endpoint.empty()) return fail_endpoint(endpoint);
  if (endpoint[0] == '[') {
    size_t close = endpoint.find(']');
    if (close == std::string::npos || close == 1) return fail_endpoint(endpoint);
    h = endpoint.substr(1, close - 1);
    std::string after = endpoint.substr(close + 1);
    if (!after.empty()) {
      if (after.rfind("]:", 0) == 0 || after[0] != ':' || after.size() == 1) return fail_endpoint(endpoint);
      p = after.substr(1);
    }
  } else {
    size_t first = endpoint.find(':'), last = endpoint.rfind(':');
    if (first == std::string::npos) {
      h = endpoint;
    } else if (first == last) {
      h = endpoint.substr(0, first);
      p = endpoint.substr(first + 1);
      if (h.empty() || p.empty()) return fail_endpoint(endpoint);
    } else {
      if (!is_ipv6(endpoint)) return fail_endpoint(endpoint);
      // "2001:db8::1:51820" reads both as an address and as one with a port.
      if (all_digits(endpoint.substr(last + 1)) && is_ipv6(endpoint.substr(0, last))) return fail_endpoint(endpoint);
      h = endpoint;
    }
  }
  if (h.size() > kHostMax || p.size() > kPortMax) return fail_endpoint(endpoint);
  if (host) *host = h;
  if (port) *port = p;
  return 0;
}

int awg_configure_interface(const char *iface, const wg_config &config) {
  if (!iface || !is_safe_name(iface)) return AWG_WARP_BAD_ARGUMENTS;
  logger_log(LOG_LEVEL_INFO, kModule, "Configuring network interface %s", iface);
  std::string host, port;
  if (awg_endpoint_split(config.endpoint, &host, &port) != 0) return AWG_WARP_BAD_ARGUMENTS;
  write_interface(iface, config);
  const std::string peer_type = std::string("amneziawg_") + iface;
  int removed = network_delete_sections_of_type(peer_type.c_str());
  if (removed > 0) logger_log(LOG_LEVEL_INFO, kModule, "Cleaned up %d existing peer sections for %s", removed, iface);
  logger_log(LOG_LEVEL_INFO, kModule, "Creating peer section: %s", peer_type.c_str());
  std::string added;
  int rc = kx_uci_add_section_staged(kNetwork, peer_type.c_str(), added);
  if (rc != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create peer section %s (error=%d)", peer_type.c_str(), rc);
    kx_uci_discard(kNetwork);
    return AWG_WARP_COMMIT_FAILED;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Configuring peer section: %s", ("@" + peer_type + "[-1]").c_str());
  write_peer(added, config, host, port);
  if (kx_uci_commit(kNetwork) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to commit network configuration");
    kx_uci_discard(kNetwork);
    return AWG_WARP_COMMIT_FAILED;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Network interface configured successfully");
  return AWG_WARP_OK;
}

int awg_configure_warp(const awg_warp_params &p, awg_warp_result *out) {
  if (!out) {
    logger_log(LOG_LEVEL_ERR, kModule, "awg_configure_warp: NULL parameters");
    return AWG_WARP_BAD_ARGUMENTS;
  }
  *out = awg_warp_result{};
  logger_log(LOG_LEVEL_INFO, kModule, "Starting AmneziaWG WARP configuration");
  awg_network_saved saved;
  if (awg_network_backup(&saved) != 0) return finish(out, AWG_WARP_COMMIT_FAILED, "Failed to back up interface awg10");
  int rc = fetch_and_write(p, out);
  if (rc == AWG_WARP_OK && configure_firewall(p) != 0)
    rc = finish(out, AWG_WARP_COMMIT_FAILED, "Failed to configure firewall");
  if (rc == AWG_WARP_OK) rc = bring_up_and_check(p, out);
  // A failure before the interface is known to work puts the old sections
  // back; a failed ping keeps the new ones.
  if (rc != AWG_WARP_OK && rc != AWG_WARP_PING_FAILED) awg_network_restore(saved);
  if (rc != AWG_WARP_OK) return rc;
  finish(out, AWG_WARP_OK, str_format("AmneziaWG WARP configured successfully on interface %s", p.interface.c_str()));
  logger_log(LOG_LEVEL_INFO, kModule, "AmneziaWG WARP configuration completed successfully");
  if (!p.internet_detector) {
    logger_log(LOG_LEVEL_INFO, kModule, "Internet-detector configuration deferred");
  } else {
    logger_log(LOG_LEVEL_INFO, kModule, "Configuring internet-detector...");
    if (awg_configure_internet_detector_instance(kDetectorInstance, p.interface.c_str()) != 0)
      logger_log(LOG_LEVEL_WARN, kModule, "Failed to configure internet-detector (non-critical)");
  }
  return AWG_WARP_OK;
}

int awg_network_backup(awg_network_saved *out) {
  *out = awg_network_saved{};
  if (read_warp_sections(out->sections) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot back up the awg10 sections of UCI network");
    return -1;
  }
  out->taken = true;
  logger_log(LOG_LEVEL_INFO, kModule, "AWG config backed up (%zu section(s))", out->sections.size());
  return 0;
}

int awg_network_restore(const awg_network_saved &saved) {
  if (!saved.taken) {
    logger_log(LOG_LEVEL_WARN, kModule, "No backup of the awg10 sections to restore");
    return 0;
  }
  std::vector<uci_section_values> now;
  if (read_warp_sections(now) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot restore the awg10 sections of UCI network");
    return -1;
  }
  if (std::equal(now.begin(), now.end(), saved.sections.begin(), saved.sections.end(), uci_section_values_same))
    return 0;
  if (kx_uci_sections_stage(kNetwork, now, saved.sections) != 0 || kx_uci_commit(kNetwork) != 0) {
    kx_uci_discard(kNetwork);
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to restore the awg10 sections of UCI network");
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "AWG config restored");
  return 0;
}
