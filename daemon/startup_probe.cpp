// The start-up runtime probe (see startup_probe.h).
#include "daemon/startup_probe.h"

#include <sys/socket.h>

#include <string>

#include "apply/singbox_process.h"
#include "components/fptn_manager.h"
#include "core/logger.h"
#include "core/netlink_utils.h"
#include "core/process_identity.h"
#include "dns/dns_failsafe.h"
#include "dns/dnsmasq_takeover.h"
#include "firewall/nft_manager.h"
#include "firewall/route_localnet_reconcile.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr uint32_t kPolicyTable = 100;

// The chain asked for alone: a listing of the table puts every element of
// its sets before its chains, so a cut one misses the chain behind a long
// list and an uncut one costs as much as the lists.
int dns_hijack_chain_state() {
  const int state = nft_chain_exists("inet", "kestrelix", "dns_hijack");
  if (state < 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to probe kestrelix nft chains during route_localnet startup reconcile");
  return state;
}

int policy_routing_state() {
  const int probes[] = {nl_rule4_exists(0, kPolicyTable), nl_table_has_routes(kPolicyTable),
                        nl_rule_exists(AF_INET6, 0, kPolicyTable, 0, false), nl_route6_count_table100()};
  bool failed = false;
  for (int p : probes) {
    if (p > 0) return 1;
    if (p < 0) failed = true;
  }
  if (failed) {
    logger_log(LOG_LEVEL_ERR, kModule,
               "Failed to fully probe policy routing runtime during route_localnet startup reconcile");
    return -1;
  }
  return 0;
}

// 1 when either probe says yes, else -1 when either cannot tell, else 0.
int either(int a, int b) {
  if (a > 0 || b > 0) return 1;
  return a < 0 || b < 0 ? -1 : 0;
}

// A probe's answer as 1, 0 or -1.
int tri_state(int answer) { return answer > 0 ? 1 : answer < 0 ? -1 : 0; }

}  // namespace

startup_probe_record startup_probe_runtime() {
  startup_probe_record r;
  r.singbox = tri_state(singbox_is_running());
  r.xray = process_is_running("xray") > 0;
  r.trusttunnel = process_is_running("trusttunnel_client") > 0;
  r.naive = process_is_running("naive") > 0;
  r.fptn = tri_state(fptn_any_instance_running());
  r.nft_table = tri_state(nft_table_exists("kestrelix"));
  r.dns_hijack_state = dns_hijack_chain_state();
  r.policy_routing_state = policy_routing_state();
  r.dns_backup = either(dns_dnsmasq_backup_exists(), dns_failsafe_backup_exists());
  r.dns_dead_listener = tri_state(dns_dnsmasq_points_to_dead_listener());
  r.dns_dirty = either(r.dns_backup, r.dns_dead_listener);
  r.dnsmasq = process_is_running("dnsmasq") > 0;
  return r;
}

void startup_probe_reconcile_and_log(const startup_probe_record &r) {
  int rc = route_localnet_reconcile(r.dns_hijack_state, r.policy_routing_state);
  if (rc > 0)
    logger_log(LOG_LEVEL_WARN, kModule, "Recovered stale route_localnet ownership after daemon restart");
  else if (rc < 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to reconcile route_localnet ownership during startup recovery");
  logger_log(LOG_LEVEL_INFO, kModule, "Startup state: sb=%d xray=%d tt=%d naive=%d fptn=%d nft=%d dns_dirty=%d dnsmasq=%d",
             r.singbox, r.xray, r.trusttunnel, r.naive, r.fptn, r.nft_table, r.dns_dirty, r.dnsmasq);
}
