// The dnsmasq takeover is not part of this build yet: its probes cannot
// tell (-1), and no repair or wait can run.
#include "dns/dnsmasq_takeover.h"

#include "core/unavailable.h"

int dns_dnsmasq_backup_exists() {
  feature_unavailable("dns_manager", "the dnsmasq backup");
  return -1;
}

int dns_dnsmasq_points_to_dead_listener() {
  feature_unavailable("dns_manager", "the dnsmasq listener check");
  return -1;
}

int dns_recover_stale_dnsmasq(const char *) {
  feature_unavailable("dns_manager", "the stale dnsmasq recovery");
  return -1;
}

int dns_wait_dnsmasq_port() {
  feature_unavailable("dns_manager", "the dnsmasq port wait");
  return -1;
}

int dns_restore_dnsmasq_flow() {
  feature_unavailable("dns_manager", "the dnsmasq flow restore");
  return -1;
}
