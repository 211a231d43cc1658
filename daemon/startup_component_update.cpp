// The start-up managed component update check (see startup_component_update.h).
// Module "daemon".
#include "daemon/startup_component_update.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "components/installed_packages.h"
#include "components/release_helper_updates.h"
#include "components/release_install.h"
#include "core/environment.h"
#include "core/daemon_state.h"
#include "core/logger.h"
#include "daemon/reload_queue.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "daemon";

// Whether this process's one check has run.
struct check_done_tag {};
std::atomic<bool> &check_done() { return process_wide<std::atomic<bool>, check_done_tag>(); }

bool executable(const char *fixed_path) { return access(env_path(fixed_path).c_str(), X_OK) == 0; }

}  // namespace

const startup_component_update_ops &startup_component_update_production_ops() {
  static const startup_component_update_ops ops = {
      auto_install_first_run_sync,     auto_install_component_enabled, opkg_is_installed,
      auto_install_release_components, auto_install_fptn_release_only, auto_install_managed_package,
  };
  return ops;
}

void startup_component_update_check(const startup_component_update_ops &ops) {
  // A stopping daemon updates nothing: the package work would only hold the
  // teardown up.
  if (daemon_shutdown_requested.load()) return;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Startup managed component update check started");
  ops.first_run_sync(nullptr);
  const auto allowed = [&ops](const char *option, int index) { return ops.component_enabled(option, index) == 1; };
  const bool trusttunnel = executable("/usr/bin/trusttunnel_client") &&
                           allowed("trusttunnel_auto_config", AUTO_INSTALL_COMPONENT_TRUSTTUNNEL);
  const bool naive = executable("/usr/bin/naive") && allowed("naive_auto_config", AUTO_INSTALL_COMPONENT_NAIVE);
  const bool bridge_installed = ops.is_installed("marrowby-bridge") == 1;
  const bool bridge = bridge_installed && allowed("marrowby_bridge_auto_config", AUTO_INSTALL_COMPONENT_MARROWBY_BRIDGE);
  const bool fptn = ops.is_installed("fptn-client") == 1 && allowed("fptn_auto_config", AUTO_INSTALL_COMPONENT_FPTN);
  const bool openflux_installed = ops.is_installed("openflux-server") == 1;
  const bool openflux = openflux_installed && allowed("openflux_auto_config", AUTO_INSTALL_COMPONENT_OPENFLUX);

  auto_install_result result;
  ops.release_components(trusttunnel, naive, &result);
  ops.fptn_release_only(true, fptn, &result);
  auto_install_managed_request request;
  request.package = "openflux-server";
  request.display_name = "OpenFlux";
  request.index = AUTO_INSTALL_COMPONENT_OPENFLUX;
  request.installed = openflux_installed;
  request.want_update = openflux;
  ops.managed_package(request, &result);
  request.package = "marrowby-bridge";
  request.display_name = "marrowby-bridge";
  request.index = AUTO_INSTALL_COMPONENT_MARROWBY_BRIDGE;
  request.installed = bridge_installed;
  request.want_update = bridge;
  request.fallback = auto_install_marrowby_bridge_release_only;
  ops.managed_package(request, &result);

  if (result.failed > 0)
    logger_log(LOG_LEVEL_WARN, kModule, "Startup managed component update check completed with %d failure(s)%s%s",
               result.failed, result.first_error.empty() ? "" : ": ", result.first_error.c_str());
  else if (result.changed > 0)
    logger_log(LOG_LEVEL_INFO, kModule,
               "Startup managed component update check completed; updated component(s) will be used by the initial "
               "runtime");
  else
    logger_log(LOG_LEVEL_DEBUG, kModule, "Startup managed component update check completed; no updates installed");
}

bool startup_component_update_once(uint32_t kind, bool initial_apply_done) {
  if (initial_apply_done || (kind != RELOAD_REASON_FULL && kind != RELOAD_REASON_FORCED_FULL)) return false;
  if (check_done().exchange(true)) return false;
  startup_component_update_check(startup_component_update_production_ops());
  return true;
}

void startup_component_update_reset_for_tests() { check_done().store(false); }
