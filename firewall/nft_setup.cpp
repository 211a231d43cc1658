// The process-wide lists the generator keeps between rebuilds live here; the
// config apply lock of the apply pipeline serialises every caller.
#include "firewall/nft_setup.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/cron_manager.h"
#include "firewall/endpoint_inventory.h"
#include "firewall/geoip_sets.h"
#include "core/environment.h"
#include "core/logger.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_fw4_compat.h"
#include "firewall/nft_load_window.h"
#include "firewall/nft_manager.h"
#include "firewall/route_localnet.h"
#include "platform/process_wide.h"

namespace {
constexpr const char *kModule = "config_nftables";

struct generator_lists {
  std::vector<std::string> snapshot;
  std::vector<std::string> live_fixed;
  std::vector<nft_deferred_set_action> deferred;
};

generator_lists &lists() { return process_wide<generator_lists>(); }

int release_share(bool took, const char *warning) {
  if (took && route_localnet_release(ROUTE_LOCALNET_DNS_HIJACK) != 0) logger_log(LOG_LEVEL_WARN, kModule, "%s", warning);
  return -1;
}

// The clock times ("%d:%d", at most five characters) at which a
// parental-control section begins to block, each once.
std::vector<std::string> pc_flush_times(const config_record *c, const apply_build &build) {
  std::vector<std::string> times;
  for (auto [s, sb] : sections_with_builds(*c, build)) {
    // An inverted section blocks from its stop time on.
    const config_text &begins = s->pc_invert ? s->stop_time : s->start_time;
    if (!sb.enabled || s->connection_type != SECTION_TYPE_BLOCK || !s->parental_control || !begins || begins->empty()) continue;
    if (s->source_ips.empty() && s->source_macs.empty()) continue;
    std::string t = begins->substr(0, 5);
    bool seen = false;
    for (const auto &x : times) seen |= x == t;
    if (!seen) times.push_back(t);
  }
  return times;
}

// The flush job lines; only real clock times (hour 0-23, minute 0-59) become jobs.
std::vector<std::string> pc_flush_jobs(const std::vector<std::string> &times) {
  std::vector<std::string> jobs;
  for (const auto &t : times) {
    int h = -1, m = -1;
    char extra = 0;
    if (sscanf(t.c_str(), "%d:%d%c", &h, &m, &extra) != 2 || h < 0 || h > 23 || m < 0 || m > 59) continue;
    char job[64];
    snprintf(job, sizeof job, "%d %d * * * kestrelix ct_flush >/dev/null 2>&1", m, h);
    jobs.emplace_back(job);
  }
  return jobs;
}

// The parental-control flush jobs; 0 or -1. Without any job wanted, cron is
// none of this apply's business: stale jobs that cannot be removed only run
// a flush that finds no parental-control section, so that is a warning.
int install_pc_flush_jobs(const config_record *c, const apply_build &build) {
  const std::vector<std::string> jobs = pc_flush_jobs(pc_flush_times(c, build));
  const cron_set_result r = cron_set_pc_flush_jobs(jobs);
  if (r == CRON_SET_RESTORE_FAILED)
    logger_log(LOG_LEVEL_ERR, "cron_manager", "Failed to restore original crontab after PC flush install failure");
  if (r >= 0) {
    if (!jobs.empty())
      logger_log(LOG_LEVEL_INFO, "cron_manager", "Installed %d PC conntrack flush cron job(s)", static_cast<int>(jobs.size()));
    return 0;
  }
  if (!jobs.empty()) return -1;
  logger_log(LOG_LEVEL_WARN, kModule, "Stale PC conntrack flush cron jobs could not be removed; no parental-control section needs them");
  return 0;
}

int populate_geoip(const apply_build &build, const geoip_set_plan &plan) {
  const config_list &cidrs = build.global.excluded_geoip_cidrs;
  if (config_nftables_populate_geoip_set(cidrs, plan.entry[0]) != 0 || config_nftables_populate_geoip_set(cidrs, plan.entry[1]) != 0) {
    if (config_nftables_geoip_state_clear() != 0)
      logger_log(LOG_LEVEL_WARN, kModule, "Failed to invalidate GeoIP nft state after partial population");
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to populate reusable GeoIP nft sets after structural apply");
    return -1;
  }
  if (config_nftables_geoip_state_store(plan) != 0)
    logger_log(LOG_LEVEL_WARN, kModule, "Applied GeoIP nft state could not be persisted; it will be safely rebuilt on the next apply");
  return 0;
}

// The rebuilt table's script and element loads, its side effects and the
// GeoIP sets: 0 or -1. One load window over all of it: the kernel announces
// every rule, set and element of a rebuild to each listener of the nftables
// group, far more than a listener's buffer holds.
int apply_rebuild(const config_record *c, const apply_build &build, nft_batch_ptr batch, const geoip_set_plan &geoip,
                  size_t &refused) {
  nft_load_window window;
  if (nft_batch_apply(std::move(batch), &refused) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to apply NFT batch");
    return -1;
  }
  // The live endpoint sets now hold the pending addresses.
  endpoint_snapshot_copy(endpoint_snapshot_applied(), endpoint_snapshot_pending());
  if (config_nftables_post_apply(c, build) != 0) return -1;
  return populate_geoip(build, geoip);
}

nft_generate_lists process_lists() { return {&lists().snapshot, &lists().live_fixed, &lists().deferred}; }
}  // namespace

void config_nftables_reset_inventories() {
  lists() = {};
  endpoint_snapshot_discard_pending();
  endpoint_snapshot_clear(endpoint_snapshot_applied());
}
void config_nftables_clear_live_sets() { lists().live_fixed.clear(); }
void config_nftables_set_dnsmasq_snapshot(std::vector<std::string> names) { lists().snapshot = std::move(names); }
const std::vector<nft_deferred_set_action> &config_nftables_deferred_actions() { return lists().deferred; }
void config_nftables_finish_deferred_cleanup(std::vector<nft_deferred_set_action> kept) {
  lists().snapshot.clear();
  lists().live_fixed.clear();
  lists().deferred = std::move(kept);
}

int config_has_per_section_tproxy(const config_record *c, const apply_build &build) {
  for (auto [s, sb] : sections_with_builds(*c, build))
    if (sb.enabled && sb.tproxy_port > 0 && !s->dscp_enabled) return 1;
  return 0;
}

int config_nftables_post_apply(const config_record *c, const apply_build &build) {
  bool sections = config_has_per_section_tproxy(c, build) == 1;
  if (nft_fw4_accept_tproxy(c->tproxy_mark, sections) == NFT_FW4_ACCEPT_FAILED) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to install fw4 tproxy accept rule");
    return -1;
  }
  if (c->tproxy_mark == 0 && c->proxy_router_traffic) {
    logger_log(LOG_LEVEL_ERR, "nft_manager", "Invalid TPROXY mark for Tailscale compatibility");
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to reconcile Tailscale TPROXY compatibility");
    return -1;
  }
  nft_tailscale_compat_set(c->tproxy_mark, sections, c->proxy_router_traffic);
  if (nft_reconcile_tailscale_compat() < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to reconcile Tailscale TPROXY compatibility");
    return -1;
  }
  if (install_pc_flush_jobs(c, build) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to install PC conntrack flush cron jobs");
    return -1;
  }
  return 0;
}

int setup_nftables_batch(const config_record *c, apply_build &build, const dnsmasq_export *ex, int rebuild_mode) {
  logger_trace_enter(kModule, "setup_nftables_batch");
  build.nft_table_fingerprint = 0;
  route_localnet_recover_pending();
  config_nftables_clear_live_sets();
  bool held_before = (route_localnet_owners() & ROUTE_LOCALNET_DNS_HIJACK) != 0;
  bool took = false;
  if (c->dns_hijack && !held_before) {
    if (route_localnet_acquire(ROUTE_LOCALNET_DNS_HIJACK) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to enable route_localnet for DNS hijack");
      return logger_trace_exit(kModule, "setup_nftables_batch", -1);
    }
    took = true;
  }
  nft_batch_ptr batch;
  geoip_set_plan geoip;
  if (nft_config_generate(c, build, ex, rebuild_mode, process_lists(), batch, &geoip) != 0) {
    config_nftables_clear_live_sets();
    release_share(took, "route_localnet rollback after nft batch build failure completed with warnings");
    return logger_trace_exit(kModule, "setup_nftables_batch", -1);
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "NFT batch prepared: %d commands", batch->command_count);
  const uint64_t fingerprint = nft_batch_fingerprint(batch.get());
  int rc = 0;
  // Stored hashes go before the sets change and come back only after a
  // complete population, so an interrupted apply never leaves a hash that
  // would make a later rebuild keep a set with the wrong content.
  if (geoip.changes()) {
    if (config_nftables_geoip_state_clear() != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to invalidate applied GeoIP nft state");
      rc = -1;
    }
    for (const auto &e : geoip.entry)
      if (e.action == GEOIP_REPLACE) logger_log(LOG_LEVEL_INFO, kModule, "GeoIP set %s changed; replacing it atomically during nft rebuild", e.name);
  }
  size_t refused = 0;
  if (rc == 0) rc = apply_rebuild(c, build, std::move(batch), geoip, refused);
  if (rc != 0) {
    release_share(took, "route_localnet rollback after failed DNS hijack apply completed with warnings");
    config_nftables_clear_live_sets();
    return logger_trace_exit(kModule, "setup_nftables_batch", -1);
  }
  // A set left empty for its refused elements makes a table other than the
  // one the build describes: none is recorded, so the next reload builds it
  // again instead of taking it for built.
  build.nft_table_fingerprint = refused == 0 ? fingerprint : 0;
  logger_log(LOG_LEVEL_INFO, kModule, "nftables setup completed (batch mode)");
  if (!c->dns_hijack && held_before && route_localnet_release(ROUTE_LOCALNET_DNS_HIJACK) != 0)
    logger_log(LOG_LEVEL_WARN, kModule, "route_localnet restore after DNS hijack removal completed with warnings");
  return logger_trace_exit(kModule, "setup_nftables_batch", 0);
}

uint64_t config_nftables_batch_fingerprint(const config_record *c, apply_build &build) {
  // The fresh form asks the kernel nothing: the text is the generator's
  // alone, the same table whatever the live one holds. Whether the live
  // table is still the one built is a question of its own.
  std::vector<std::string> live;
  std::vector<nft_deferred_set_action> deferred;
  nft_batch_ptr batch;
  if (nft_config_generate(c, build, nullptr, 0, {nullptr, &live, &deferred}, batch) != 0) return 0;
  // A write the stream still buffers may yet fail: the batch must be whole.
  const bool whole = !batch->stream || fflush(batch->stream) == 0;
  const uint64_t fingerprint = whole ? nft_batch_fingerprint(batch.get()) : 0;
  nft_batch_abort(std::move(batch));
  return fingerprint;
}

int config_nftables_render_batch(const config_record *c, apply_build &build, std::string &out) {
  out.clear();
  std::vector<std::string> live;
  std::vector<nft_deferred_set_action> deferred;
  nft_batch_ptr batch;
  if (nft_config_generate(c, build, nullptr, 0, {nullptr, &live, &deferred}, batch) != 0) return -1;
  int rc = nft_batch_render(batch.get(), out);
  nft_batch_abort(std::move(batch));
  return rc;
}

int nft_teardown_tproxy_routing() {
  const char *m = "nft_manager";
  logger_trace_enter(m, "nft_teardown_tproxy_routing");
  logger_log(LOG_LEVEL_INFO, m, "Tearing down TPROXY routing for table %s", NFT_TABLE);
  bool failed = false;
  nft_tailscale_compat_set(0, false, false);
  if (nft_reconcile_tailscale_compat() < 0) failed = true;
  std::string inc = env_path(FW4_INCLUDE_PATH);
  for (const std::string &path : {inc, inc + ".tmp"}) {
    if (unlink(path.c_str()) == 0) logger_log(LOG_LEVEL_DEBUG, m, "fw4 include removed: %s", path.c_str());
    else if (errno != ENOENT) {
      logger_log(LOG_LEVEL_ERR, m, path == inc ? "Failed to remove fw4 kestrelix-tproxy include: %s"
                                               : "Failed to remove temporary fw4 kestrelix-tproxy include: %s",
                 strerror(errno));
      failed = true;
    }
  }
  // A failed delete of an accept rule is reported, not hidden.
  if (nft_fw4_remove_tproxy() != 0) failed = true;
  if (nft_delete_table() != 0) return logger_trace_exit(m, "nft_teardown_tproxy_routing", -1);
  if (route_localnet_release(ROUTE_LOCALNET_DNS_HIJACK) != 0) {
    logger_log(LOG_LEVEL_WARN, m, "route_localnet restore after nft teardown completed with warnings");
    return logger_trace_exit(m, "nft_teardown_tproxy_routing", -1);
  }
  if (failed) return logger_trace_exit(m, "nft_teardown_tproxy_routing", -1);
  logger_log(LOG_LEVEL_INFO, m, "TPROXY routing teardown complete");
  return logger_trace_exit(m, "nft_teardown_tproxy_routing", 0);
}
