// The hooks of the lower layers, filled by the layers that answer them (see
// layer_hooks.h).
#include "daemon/layer_hooks.h"

#include <signal.h>

#include "apply/bootstrap_runtime.h"
#include "apply/config_apply_lock.h"
#include "apply/helper_launch.h"
#include "apply/post_apply.h"
#include "apply/singbox_process.h"
#include "apply/section_lists_check.h"
#include "cli/diagnostics.h"
#include "components/amnezia_premium.h"
#include "components/awg_warp.h"
#include "components/fptn_manager.h"
#include "components/auto_install_state.h"
#include "components/component_versions.h"
#include "components/managed_components.h"
#include "components/openflux_profile.h"
#include "components/release_install.h"
#include "components/installed_packages.h"
#include "components/premium_refresh.h"
#include "config/config_loader.h"
#include "config/failover_validation.h"
#include "config/section_pools.h"
#include "config/sections_loader.h"
#include "config/status_cache.h"
#include "core/http_transport.h"
#include "core/main_loop_wakeup.h"
#include "core/route_localnet_baseline.h"
#include "daemon/daemon_clock.h"
#include "daemon/daemon_timers.h"
#include "daemon/dns_benchmark_methods.h"
#include "daemon/health_timer.h"
#include "daemon/loop_wakeup.h"
#include "daemon/notification_broker.h"
#include "daemon/periodic_jobs.h"
#include "daemon/reload_queue.h"
#include "daemon/worker_slot.h"
#include "config/singbox_version.h"
#include "dns/dns_catalog.h"
#include "dns/dns_effective.h"
#include "dns/dns_probe_pool.h"
#include "dns/dns_recovery_hooks.h"
#include "dns/dnsmasq_takeover.h"
#include "engine/runtime_probes.h"
#include "daemon/network_monitors.h"
#include "firewall/endpoint_inventory.h"
#include "firewall/nft_load_window.h"
#include "firewall/route_localnet.h"
#include "health/dns_recovery_gate.h"
#include "health/dns_runtime_probe.h"
#include "lists/download_run.h"
#include "lists/list_converter.h"
#include "lists/list_registries.h"
#include "singbox/bootstrap_outbounds.h"
#include "singbox/ruleset_convert.h"
#include "singbox/singbox_check.h"

namespace {

// Other lifecycle work a Premium refresh gives way to: a queued reload or
// DNS recovery, a running or abandoned lifecycle worker, a DNS benchmark.
bool premium_refresh_daemon_busy() {
  if (dns_benchmark_is_running() == 1 || reload_reason_mask().load() != 0 || reload_dns_recovery_pending()) return true;
  for (int kind : {WORKER_RELOAD, WORKER_HEALTH, WORKER_AUTO_INSTALL, WORKER_ZAPRET, WORKER_STOP_SINGBOX})
    if (worker_slot_active(kind) || worker_slot_abandoned(kind)) return true;
  return false;
}

void install_premium_refresh_hooks() {
  premium_refresh_hooks hooks;
  hooks.daemon_busy = premium_refresh_daemon_busy;
  hooks.apply_trylock = config_apply_trylock;
  hooks.apply_unlock = config_apply_unlock;
  hooks.bootstrap_proxy_url = bootstrap_runtime_proxy_url;
  hooks.request_reload = daemon_request_reload;
  hooks.arm_poll = [](int ms) { daemon_timer_set(&daemon_timers().premium_refresh_poll, ms); };
  hooks.arm_scan = [](int ms) { daemon_timer_set(&daemon_timers().premium_refresh_scan, ms); };
  premium_refresh_install_hooks(std::move(hooks));
}

// A helper component is about to be removed: its running clients go first,
// each stopped through its tracked, identity-checked pid.
void managed_helper_stop(int index) {
  switch (index) {
    case AUTO_INSTALL_COMPONENT_TRUSTTUNNEL:
      trusttunnel_stop_all();
      break;
    case AUTO_INSTALL_COMPONENT_NAIVE:
      naive_stop();
      naive_runtime_cleanup();
      break;
    case AUTO_INSTALL_COMPONENT_FPTN:
      fptn_stop_all();
      break;
    case AUTO_INSTALL_COMPONENT_OPENFLUX:
      openflux_kill_all_tracked(helper_openflux_path(nullptr).c_str());
      break;
    default:
      break;
  }
}

// A released helper binary was replaced: forget how the old one was
// launched (and, for NaiveProxy, the digest of its configuration), so the
// next reconcile starts the new one.
void release_helper_reset(release_helper helper) {
  switch (helper) {
    case RELEASE_HELPER_TRUSTTUNNEL:
      helper_runtime_state_clear(HELPER_TRUSTTUNNEL);
      break;
    case RELEASE_HELPER_NAIVE:
      helper_runtime_state_clear(HELPER_NAIVE);
      naive_config_hash_invalidate();
      break;
    case RELEASE_HELPER_FPTN:
      helper_runtime_state_clear(HELPER_FPTN);
      break;
  }
}

}  // namespace

void daemon_install_layer_hooks() {
  install_premium_refresh_hooks();
  main_loop_wakeup_install(reload_wakeup_notify);
  nft_load_window_install({nft_monitor_own_load_begins, nft_monitor_own_load_ends});
  health_install_daemon_hooks();
  dns_benchmark_install_probe(dns_benchmark_job_running);
  failover_monitor_install_daemon_hooks();
  bootstrap_runtime_install_route();
  bootstrap_runtime_set_incident_reporter(notification_report_incident);
  http_bootstrap_set_dns_query(cli_diagnostics_dns_query);
  route_localnet_baseline_install(route_localnet_baseline_get);
  failover_install_openflux_check(openflux_profile_check_section);
  release_install_set_helper_reset(release_helper_reset);
  managed_component_set_helper_stop(managed_helper_stop);
  config_proxies_set_availability_reporter(notification_report_incident);
  config_apply_install_incident_reporter(notification_report_incident);
  dns_install_engine_running_probe(singbox_is_running);
  dns_probe_set_query_hook(cli_diagnostics_dns_query_cb);
  config_install_dns_sources(dns_config_effective, dns_catalog_server_default);
  sing_box_install_tls_spoof_probe([] { return singbox_runtime_accepts(SINGBOX_MEMBER_ROUTE_TLS_SPOOF) == 1; });
  // A binary's version is asked once; the answer is kept with its probes.
  component_versions_install_singbox_version_reader([](const std::string &path, std::string &out) {
    return singbox_runtime_version(path, out, singbox_binary_read_version);
  });
  dns_recovery_hooks dns_hooks;
  dns_hooks.report_incident = notification_report_incident;
  dns_hooks.queue_event = notification_queue_event;
  dns_hooks.request_dns_recovery = daemon_request_dns_recovery;
  dns_hooks.request_reload = daemon_request_reload;
  dns_hooks.apply_lock = config_apply_lock;
  dns_hooks.apply_unlock = config_apply_unlock;
  dns_hooks.engine_running = singbox_is_running;
  dns_hooks.check_config = singbox_gen_check_config_cached;
  dns_hooks.stop_engine = [] { return singbox_stop(singbox_kill_timeout_ms()); };
  dns_hooks.start_engine = [](const config_record *config, int readiness_port) {
    int pid = launch_singbox(config);
    if (pid <= 0) return -1;
    return wait_for_process_and_port(pid, readiness_port,
                                     static_cast<int>(config->singbox_startup_timeout));
  };
  dns_hooks.reload_engine = [](const config_record *config, int readiness_port) {
    const int pid = singbox_get_pid();
    if (pid <= 0 || kill(pid, SIGHUP) != 0) return -1;
    return wait_for_process_and_port(pid, readiness_port,
                                     static_cast<int>(config->singbox_sighup_wait_timeout));
  };
  dns_hooks.runtime_probe = health_dns_runtime_probe;
  dns_hooks.classify = [](const dns_runtime_probe_result *result) { return health_dns_probe_classify(result).level; };
  dns_recovery_install_hooks(dns_hooks);
  endpoint_inventory_install_bootstrap_section(
      []() -> std::shared_ptr<const standalone_section> { return bootstrap_runtime_section(); });
  // The bootstrap runtime in force: its own proxy, or the bootstrap inbound
  // the main engine serves once the runtime is merged into it.
  health_install_bootstrap_proxy([]() -> std::optional<std::string> {
    if (std::optional<std::string> url = bootstrap_runtime_proxy_url()) return url;
    if (bootstrap_runtime_live_merged()) return std::string("socks5://127.0.0.2:19999");
    return std::nullopt;
  });
  lists_install_sections_without_lists_check(config_proxies_disable_sections_without_lists);
  lists_install_decompiler(
      [](const char *srs, const char *json) { return decompile_ruleset(srs, json, nullptr, false); });
  lists_install_adguard_timeout(lists_adblock_convert_timeout);
  sections_loader_set_package_probe(opkg_is_installed);
  sections_loader_set_warp_probe(awg_warp_is_configured);
  status_cache_hooks status_hooks;
  status_hooks.fptn_status_api_enabled = fptn_status_api_enabled;
  status_hooks.fptn_status_port = [](int port) {
    fptn_instance layout;
    return fptn_instance_layout(port, &layout) == 1 ? layout.status_port : 0;
  };
  status_hooks.premium_expiry = [](const char *iface, int64_t *expire_at) {
    return amnezia_premium_get_expiry(iface, expire_at);
  };
  status_hooks.bootstrap_snapshot = [](status_bootstrap_snapshot *out) {
    std::optional<bootstrap_runtime> r = bootstrap_runtime_current();
    if (!r || !r->active) return false;
    out->mode = r->mode;
    out->proxy_url = r->source;  // the whitelist's proxy, the carrier's target otherwise
    out->selected_section = r->section;
    out->section = r->section_snapshot;
    return true;
  };
  status_hooks.openflux_profile_transport = [](const openflux_profile *profile) {
    return profile ? profile->transport : std::string();
  };
  status_hooks.clear_list_loader_stats = lists_loader_reset_section_stats;
  status_hooks.clear_list_download_stats = lists_download_reset_section_stats;
  status_cache_install_hooks(status_hooks);
  singbox_bootstrap_snapshot_install([]() {
    singbox_bootstrap_snapshot out;
    if (std::optional<bootstrap_runtime> r = bootstrap_runtime_active()) {
      out.active = r->active;
      out.mode = r->mode;
      out.section = r->section;
      out.whitelist_section = r->section_snapshot;
    }
    return out;
  });
}
