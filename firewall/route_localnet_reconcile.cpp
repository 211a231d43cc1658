// After a restart the recorded owners are checked against what is really
// running; shares of features that are gone are dropped.
#include "firewall/route_localnet_reconcile.h"

#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/sysctl.h"
#include "firewall/route_localnet.h"

int route_localnet_reconcile(int dns_hijack_state, int policy_routing_state) {
  const char *module = "interface_monitor";
  if (route_localnet_recover_pending() != 0) return -1;
  int owners = route_localnet_owners();
  if (owners == 0) return 0;
  int drop = 0;
  if (owners & ROUTE_LOCALNET_POLICY) {
    if (policy_routing_state == 0) drop |= ROUTE_LOCALNET_POLICY;
    else if (policy_routing_state < 0)
      logger_log(LOG_LEVEL_ERR, module,
                 "Skipping route_localnet policy ownership reconcile after daemon restart: policy runtime probe failed");
  }
  if (owners & ROUTE_LOCALNET_DNS_HIJACK) {
    if (dns_hijack_state == 0) drop |= ROUTE_LOCALNET_DNS_HIJACK;
    else if (dns_hijack_state < 0)
      logger_log(LOG_LEVEL_ERR, module,
                 "Skipping route_localnet DNS ownership reconcile after daemon restart: dns_hijack runtime probe failed");
  }
  if (drop == 0) return 0;
  logger_log(LOG_LEVEL_WARN, module,
             "Reconciling route_localnet runtime after daemon restart: dropping stale owner bits 0x%x (dns_state=%d "
             "policy_state=%d)",
             static_cast<unsigned>(drop), dns_hijack_state, policy_routing_state);
  // Dropping a share is the release of that owner: it persists the remaining
  // owners, or writes the baseline back after the last one.
  for (int bit : {ROUTE_LOCALNET_POLICY, ROUTE_LOCALNET_DNS_HIJACK}) {
    if (!(drop & bit)) continue;
    std::string baseline;
    bool last = (route_localnet_owners() & ~bit) == 0;
    if (last && !route_localnet_baseline_get(baseline)) {
      logger_log(LOG_LEVEL_WARN, module, "route_localnet reconcile cannot restore baseline: baseline missing");
      return -1;
    }
    if (route_localnet_release(bit) != 0) {
      logger_log(LOG_LEVEL_ERR, module,
                 last ? "Failed to restore route_localnet baseline during startup reconcile"
                      : "Failed to persist reconciled route_localnet ownership");
      return -1;
    }
  }
  return 1;
}
