// The managed component table and the tests that tell whether each
// component is on the router.
#include "components/managed_components.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "components/auto_install_state.h"
#include "components/installed_packages.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "platform/process_wide.h"

namespace {

constexpr managed_component kTable[AUTO_INSTALL_COMPONENT_COUNT] = {
    {0, "awg", "AWG", "awg_auto_config", "AWG"},
    {1, "opera", "Opera", "opera_auto_config", "Opera"},
    {2, "zapret2", "Zapret2", "zapret2_auto_config", "Zapret"},
    {3, "xray", "Xray", "xray_auto_config", "Xray"},
    {4, "trusttunnel", "TrustTunnel", "trusttunnel_auto_config", "TT"},
    {5, "naive", "NaiveProxy", "naive_auto_config", "Naive"},
    {6, "marrowby_bridge", "marrowby-bridge", "marrowby_bridge_auto_config", "Happ"},
    {7, "amnezia_premium_importer", "amnezia-premium-importer", "amnezia_premium_importer_auto_config", "Premium"},
    {8, "fptn", "FPTN", "fptn_auto_config", "FPTN"},
    {9, "openflux", "OpenFlux", "openflux_auto_config", "OpenFlux"},
};

// The process-wide state of the managed components, lock-free.
struct managed_state {
  // Stops a component's helpers; installed by the layer that runs them.
  std::atomic<managed_helper_stop_fn> helper_stop{nullptr};
};

managed_state &managed() { return process_wide<managed_state>(); }

bool exists(const char *fixed_path) { return access(env_path(fixed_path).c_str(), F_OK) == 0; }

bool package_installed(const char *name) { return opkg_is_installed(name) == 1; }

bool awg_installed() {
  std::string proto, endpoint;
  if (kx_uci_get("network", "awg10", "proto", proto) != 0 || proto != "amneziawg") return false;
  return kx_uci_get("network", "@amneziawg_awg10[0]", "endpoint_host", endpoint) == 0 && !endpoint.empty();
}

bool zapret2_ui_installed() {
  constexpr const char *kUi = "luci-app-zapret2";
  const int state = opkg_is_installed(kUi);
  if (state == 1) logger_log(LOG_LEVEL_DEBUG, "zapret2_manager", "%s package is installed", kUi);
  else if (state == 0) logger_log(LOG_LEVEL_DEBUG, "zapret2_manager", "%s package is NOT installed", kUi);
  else logger_log(LOG_LEVEL_WARN, "zapret2_manager", "Failed to check %s package status", kUi);
  return state == 1;
}

}  // namespace

std::span<const managed_component> managed_component_table() { return kTable; }

bool managed_component_detect(int index, bool zapret2_complete) {
  switch (index) {
    case 0: return awg_installed();
    case 1: return package_installed("opera-proxy");
    case 2: return exists("/etc/init.d/zapret2") && (!zapret2_complete || zapret2_ui_installed());
    case 3: return package_installed("xray-core");
    case 4: return exists("/usr/bin/trusttunnel_client");
    case 5: return exists("/usr/bin/naive");
    case 6: return package_installed("marrowby-bridge");
    case 7: return package_installed("amnezia-premium-importer");
    case 8: return package_installed("fptn-client");
    case 9: return package_installed("openflux-server");
    default: return false;
  }
}

void managed_component_set_helper_stop(managed_helper_stop_fn fn) { managed().helper_stop.store(fn); }

void managed_component_stop_helpers(int index) {
  if (managed_helper_stop_fn fn = managed().helper_stop.load()) fn(index);
}
