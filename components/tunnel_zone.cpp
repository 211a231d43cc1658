#include "components/tunnel_zone.h"

#include "core/logger.h"
#include "core/uci_access.h"

namespace {

constexpr const char *kFirewall = "firewall";

struct zone_option {
  const char *name, *value;
};

// Inbound and forwarded traffic from the tunnel is refused; the router's own
// traffic may leave through it.
constexpr zone_option kZonePolicy[] = {
    {"forward", "REJECT"}, {"output", "ACCEPT"}, {"input", "REJECT"}, {"masq", "1"}, {"mtu_fix", "1"},
};

}  // namespace

std::string tunnel_zone_stage(const char *module, const std::string &zone, const std::string &network,
                              tunnel_zone_network form) {
  logger_log(LOG_LEVEL_INFO, module, "Creating firewall zone: %s", zone.c_str());
  std::string section;
  if (kx_uci_add_section_staged(kFirewall, "zone", section) != 0) return {};
  const char *s = section.c_str();
  kx_uci_set(kFirewall, s, "name", zone.c_str());
  if (form == tunnel_zone_network::list)
    kx_uci_add_list(kFirewall, s, "network", network.c_str());
  else
    kx_uci_set(kFirewall, s, "network", network.c_str());
  for (const zone_option &o : kZonePolicy) kx_uci_set(kFirewall, s, o.name, o.value);
  return section;
}
