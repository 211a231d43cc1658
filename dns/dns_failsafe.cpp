// dns-failsafe-proxy handling is not part of this build yet: its probes
// cannot tell (-1).
#include "dns/dns_failsafe.h"

#include "core/unavailable.h"

int dns_failsafe_backup_exists() {
  feature_unavailable("dns_manager", "the dns-failsafe-proxy backup");
  return -1;
}

int dns_failsafe_running() {
  feature_unavailable("dns_manager", "the dns-failsafe-proxy probe");
  return -1;
}

int dns_failsafe_installed() {
  feature_unavailable("dns_manager", "the dns-failsafe-proxy probe");
  return -1;
}

int dns_failsafe_point_dnsmasq_to_listener_internal(bool) {
  feature_unavailable("dns_manager", "pointing dnsmasq at dns-failsafe-proxy");
  return -1;
}
