// The maintenance pass: keeps the managed components in the state the owner
// asked for in kestrelix.auto_config. It installs what is wanted and
// missing, updates and removes only what the system itself installed, and
// takes over a component the owner installed by hand only when the owner
// hands it over by turning its flag on.
#include <unistd.h>

#include <cerrno>

#include <array>
#include <string>
#include <vector>

#include "components/auto_install.h"
#include "components/auto_install_state.h"
#include "components/awg_detector.h"
#include "components/managed_components.h"
#include "components/naive_manager.h"
#include "components/package_manager.h"
#include "components/release_helper_updates.h"
#include "components/release_install.h"
#include "components/singbox_runtime.h"
#include "components/trusttunnel_manager.h"
#include "config/sections_loader.h"
#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/interface_control.h"
#include "core/logger.h"
#include "core/uci_access.h"

namespace {

constexpr const char *kModule = "kestrelix";
constexpr const char *kPkg = "kestrelix";
constexpr const char *kAutoConfig = "auto_config";
constexpr int N = AUTO_INSTALL_COMPONENT_COUNT;
constexpr int kUpgradableMax = 1000;
constexpr int kNetworkReloadTimeoutMs = 30000;
constexpr size_t kCommandOutputMax = 511;

enum : int { AWG = 0, OPERA, ZAPRET2, XRAY, TT, NAIVE, BRIDGE, PREMIUM, FPTN, OPENFLUX };

// What one pass knows about every component.
struct pass_view {
  std::array<bool, N> flag{}, option_exists{}, installed{}, owned{};
  bool zapret2_complete = false;
  auto_install_state state;
};

const managed_component &component(int i) { return managed_component_table()[i]; }

bool flag_on(const char *option) {
  char value[16] = "0";
  if (kx_uci_get(kPkg, kAutoConfig, option, value, sizeof value) != 0) return false;
  return std::string(value) == "1";
}

void read_flags(pass_view &v) {
  for (int i = 0; i < N; ++i) {
    v.option_exists[i] = kx_uci_exists(kPkg, kAutoConfig, component(i).option) == 1;
    v.flag[i] = flag_on(component(i).option);
  }
}

void detect(pass_view &v) {
  for (int i = 0; i < N; ++i) v.installed[i] = managed_component_detect(i, false);
  v.zapret2_complete = v.installed[ZAPRET2] && managed_component_detect(ZAPRET2, true);
}

// Step 7: only while the migration marker is missing. A component is taken
// over only when the owner had already handed it to the system through its
// flag; a flag the first-run sync set keeps the owner's component his.
void migrate_ownership(const pass_view &v) {
  auto_install_migrate_ownership([&v](int i) {
    return v.installed[i] && v.flag[i] && !auto_install_flag_from_first_run(i);
  });
}

// A flag seen off is the owner's to turn on again: from then on it is no
// longer the first-run sync's.
void forget_first_run_flags(pass_view &v) {
  for (int i = 0; i < N; ++i) {
    auto_install_component_state &c = v.state.components[i];
    if (!v.flag[i] && c.flag_from_first_run && auto_install_clear_flag_from_first_run(i) == 1)
      c.flag_from_first_run = false;
  }
}

// Steps 10 and 11: the ownership records of absent components and the
// tombstones of installed ones.
void settle_records(pass_view &v) {
  for (int i = 0; i < N; ++i) {
    auto_install_component_state &c = v.state.components[i];
    if (!v.installed[i]) {
      if (c.managed && !v.flag[i] && auto_install_clear_owned(i) == 1) c.managed = false;
      if (c.repair_state == AUTO_INSTALL_REPAIR_PENDING) {
        c.tombstone = auto_install_set_repair_stale(i) == 1 ? !(auto_install_clear_tombstone(i) == 1)
                                                              : auto_install_set_tombstone(i) == 1;
        c.repair_state = AUTO_INSTALL_REPAIR_STALE;
      } else if (c.repair_state == AUTO_INSTALL_REPAIR_STALE) {
        if (auto_install_clear_repair_state(i) == 1 && auto_install_clear_tombstone(i) == 1) {
          c.repair_state = AUTO_INSTALL_REPAIR_NONE;
          c.tombstone = false;
        }
      } else if (c.tombstone && auto_install_clear_tombstone(i) == 1) {
        c.tombstone = false;
      }
    } else if (c.tombstone) {
      if (c.repair_state == AUTO_INSTALL_REPAIR_NONE) {
        if (auto_install_clear_tombstone(i) == 1) c.tombstone = false;
      } else if (auto_install_clear_repair_state(i) == 1) {
        c.repair_state = AUTO_INSTALL_REPAIR_NONE;
        if (auto_install_clear_tombstone(i) == 1) c.tombstone = false;
      } else {
        c.repair_state = AUTO_INSTALL_REPAIR_STALE;
      }
    }
  }
}

// Step 12: a record the system's own install failed to save is repaired.
void repair_records(pass_view &v) {
  for (int i = 0; i < N; ++i) {
    auto_install_component_state &c = v.state.components[i];
    if (!v.installed[i] || c.managed || c.repair_state != AUTO_INSTALL_REPAIR_PENDING) continue;
    if (auto_install_mark_owned(i) == 1) {
      logger_log(LOG_LEVEL_INFO, kModule, "Repaired Kestrelix ownership marker for %s", component(i).message_name);
      c.managed = true;
      c.repair_state = AUTO_INSTALL_REPAIR_NONE;
      c.tombstone = false;
    } else {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to repair Kestrelix ownership marker for %s - will retry",
                 component(i).message_name);
    }
  }
}

// Step 13: an installed component the system has no record of is adopted
// when the owner turned its flag on, handing it over; one whose flag only
// the first-run sync turned on stays the owner's.
void adopt_flagged(pass_view &v) {
  for (int i = 0; i < N; ++i) {
    auto_install_component_state &c = v.state.components[i];
    if (!v.flag[i] || !v.installed[i] || c.managed || c.repair_state != AUTO_INSTALL_REPAIR_NONE || c.tombstone ||
        c.flag_from_first_run)
      continue;
    if (auto_install_mark_owned(i) != 1) continue;
    logger_log(LOG_LEVEL_INFO, kModule, "Restored missing Kestrelix ownership marker for %s", component(i).message_name);
    c.managed = true;
  }
}

void write_daemon_init_marker(int first_run) {
  if (auto_install_marker_exists(AUTO_INSTALL_MARKER_DAEMON_INIT)) return;
  if (first_run == -1) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "Skipping %s marker creation to retry luci-app-zapret2 install on next daemon start",
               "/etc/kestrelix/.daemon_init");
    return;
  }
  if (auto_install_marker_write(AUTO_INSTALL_MARKER_DAEMON_INIT) != 0)
    logger_log(LOG_LEVEL_INFO, kModule, "Cannot create %s - sync will re-run next time", "/etc/kestrelix/.daemon_init");
}

// ------------------------------------------------------------ the work

struct pass_work {
  bool install = false, removal = false, foreign = false, detector_missing = false;
  bool awg10_missing = false, opera_missing = false, autoload = false;
  std::array<int, 3> updates{};  // AWG, Opera, Zapret2 packages with an update
  bool lists_refreshed = false;
};

bool installed_for_work(const pass_view &v, int i) { return i == ZAPRET2 ? v.zapret2_complete : v.installed[i]; }

pass_work decide(const pass_view &v) {
  pass_work w;
  const bool autoload_on = flag_on("sections_auto_load");
  const bool awg10_suppressed = kx_uci_get_bool(kPkg, kAutoConfig, "awg10_suppressed", 0) == 1;
  const bool opera_suppressed = kx_uci_get_bool(kPkg, kAutoConfig, "opera_suppressed", 0) == 1;
  for (int i = 0; i < N; ++i) {
    if (v.flag[i] && !installed_for_work(v, i)) w.install = true;
    if (!v.flag[i] && v.installed[i] && v.owned[i]) w.removal = true;
    if (!v.flag[i] && v.installed[i] && !v.owned[i]) w.foreign = true;
  }
  w.detector_missing = v.flag[AWG] && v.installed[AWG] && awg_warp_detector_is_configured() != 1;
  w.awg10_missing = v.flag[AWG] && !autoload_on && !awg10_suppressed && kx_uci_exists(kPkg, "awg10", nullptr) != 1;
  w.opera_missing = v.flag[OPERA] && !autoload_on && !opera_suppressed && kx_uci_exists(kPkg, "opera", nullptr) != 1;
  w.autoload = autoload_on && (!auto_install_section_seeded(AUTO_INSTALL_SECTION_FULL) ||
                               (v.flag[AWG] && !awg10_suppressed && !auto_install_section_seeded(AUTO_INSTALL_SECTION_AWG10)) ||
                               (v.flag[OPERA] && !opera_suppressed && !auto_install_section_seeded(AUTO_INSTALL_SECTION_OPERA)));
  return w;
}

struct update_check {
  int index;
  const char *name;     // "AWG" in "Managed AWG update check failed"
  const char *failure;  // the tallied failure
  std::vector<std::string> packages;
};

const update_check kUpdateChecks[3] = {
    {AWG, "AWG", "Failed to check AmneziaWG updates", {"kmod-amneziawg", "amneziawg-tools", "luci-app-amneziawg"}},
    {OPERA, "Opera", "Failed to check Opera Proxy updates", {"opera-proxy"}},
    {ZAPRET2, "Zapret2", "Failed to check Zapret2 updates", {"zapret2", "luci-app-zapret2"}},
};

// Step 17: which of the owned AWG, Opera and Zapret2 have updates waiting.
void managed_update_check(const pass_view &v, pass_work &w, auto_install_result *out) {
  std::array<bool, 3> wanted{};
  for (int k = 0; k < 3; ++k) {
    const int i = kUpdateChecks[k].index;
    wanted[k] = v.flag[i] && v.owned[i] && installed_for_work(v, i);
  }
  if (!wanted[0] && !wanted[1] && !wanted[2]) return;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Auto-config managed package check: AWG=%d Opera=%d Zapret2=%d", wanted[0],
             wanted[1], wanted[2]);
  opkg_result update;
  const bool updated = opkg_update(&update) == OPKG_SUCCESS;
  auto fail_all = [&](const char *format) {
    for (int k = 0; k < 3; ++k) {
      if (!wanted[k]) continue;
      logger_log(LOG_LEVEL_ERR, kModule, format, kUpdateChecks[k].name);
      auto_install_result_add_safe(out, false, false, kUpdateChecks[k].failure);
    }
  };
  if (!updated) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Managed update check: opkg update failed, using current metadata");
    if (!update.output.empty())
      logger_log(LOG_LEVEL_WARN, kModule, "%s: %.512s", "Managed update check package-manager output",
                 opkg_output_shown(update).c_str());
    if (opkg_detect_manager() == OPKG_BACKEND_APK) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Managed update check: skipping APK upgradable snapshot after failed update");
      fail_all("Managed %s update check skipped after failed APK update");
      return;
    }
  }
  std::vector<opkg_package_info> upgradable;
  if (opkg_list_upgradable(&upgradable, kUpgradableMax) < 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Managed update check: failed to load upgradable package snapshot");
    fail_all("Managed %s update check failed");
    return;
  }
  w.lists_refreshed = updated;
  for (int k = 0; k < 3; ++k) {
    if (!wanted[k]) continue;
    w.updates[k] = auto_install_count_upgradable(upgradable, kUpdateChecks[k].packages);
    if (w.updates[k] > 0)
      logger_log(LOG_LEVEL_DEBUG, kModule, "Managed %s update available: %d package(s)", kUpdateChecks[k].name,
                 w.updates[k]);
    else
      logger_log(LOG_LEVEL_DEBUG, kModule, "Managed %s is already up to date", kUpdateChecks[k].name);
  }
}

// Step 18: the released and packaged helpers.
void released_and_packaged(const pass_view &v, const pass_work &w, bool update_released, bool update_packaged,
                           auto_install_result *out) {
  auto_install_release_components(update_released && v.flag[TT] && v.installed[TT] && v.owned[TT],
                                  update_released && v.flag[NAIVE] && v.owned[NAIVE] && v.installed[NAIVE], out);
  auto_install_fptn_release_only(v.installed[FPTN],
                                 v.flag[FPTN] && (!v.installed[FPTN] || (update_released && v.owned[FPTN])), out);
  struct packaged {
    int index;
    const char *package;
    bool updates;
    auto_install_release_fallback fallback;
  };
  const packaged rows[] = {
      {OPENFLUX, "openflux-server", true, nullptr},
      {BRIDGE, "marrowby-bridge", true, auto_install_marrowby_bridge_release_only},
      {PREMIUM, "amnezia-premium-importer", false, nullptr},
  };
  for (const packaged &row : rows) {
    const int i = row.index;
    const bool update = row.updates && update_packaged && v.owned[i];
    if (!v.flag[i] || (v.installed[i] && !update)) continue;
    auto_install_managed_request request;
    request.package = row.package;
    request.display_name = i == OPENFLUX ? "OpenFlux" : component(i).message_name;
    request.index = i;
    request.installed = v.installed[i];
    request.want_install = !v.installed[i];
    request.want_update = update;
    request.lists_refreshed = w.lists_refreshed;
    request.fallback = row.fallback;
    request.banner = true;
    auto_install_managed_package(request, out);
  }
}

// ------------------------------------------------------------ removals

int run_argv(const std::vector<std::string> &argv, int timeout_ms) {
  std::string output;
  return command_run_argv_timeout(argv, timeout_ms, &output, kCommandOutputMax);
}

int remove_awg() {
  awg_detector_instance_list detectors;
  const int collected = awg_detector_instance_collect(detectors, "WARP", "awg10");
  if (collected == -3) {
    logger_log(LOG_LEVEL_ERR, "awg_configurator", "Failed to check internet-detector instance WARP");
    return -1;
  }
  if (collected != 0 || awg_detector_instances_remove(detectors) != 0) return -1;
  int rc = network_ifdown("awg10") == 0 ? 0 : -1;
  if (kx_uci_delete("network", "awg10", nullptr) != 0) rc = -1;
  // In the same store as the interface, so one commit writes both.
  if (kx_uci_delete("network", "@amneziawg_awg10[0]", nullptr) != 0) rc = -1;
  if (kx_uci_commit("network") != 0) rc = -1;
  if (run_argv({env_path("/etc/init.d/network"), "reload"}, kNetworkReloadTimeoutMs) != 0) rc = -1;
  return rc;
}

// A binary that is gone counts as removed.
int remove_binary(const char *fixed_path, const char *runtime_dir) {
  const std::string path = env_path(fixed_path);
  int rc = unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
  fs_remove_tree(env_path(runtime_dir).c_str());
  return rc;
}

int remove_component(int i) {
  switch (i) {
    case AWG: return remove_awg();
    case OPERA: return opkg_remove("opera-proxy") == OPKG_SUCCESS ? 0 : -1;
    case ZAPRET2: {
      int rc = auto_install_remove_package("luci-app-zapret2") == 0 ? 0 : -1;
      if (auto_install_remove_package("zapret2") != 0) rc = -1;
      if (kx_uci_set(kPkg, kAutoConfig, "zapret2_auto_strategies", "0") != 0 || kx_uci_commit(kPkg) != 0) rc = -1;
      return rc;
    }
    case XRAY: return auto_install_remove_package("xray-core");
    case TT:
      managed_component_stop_helpers(TT);
      return remove_binary("/usr/bin/trusttunnel_client", "/tmp/kestrelix/trusttunnel");
    case NAIVE:
      managed_component_stop_helpers(NAIVE);
      return remove_binary("/usr/bin/naive", "/tmp/kestrelix/naive");
    case BRIDGE: return auto_install_remove_package("marrowby-bridge");
    case PREMIUM: return auto_install_remove_package("amnezia-premium-importer");
    case FPTN:
      managed_component_stop_helpers(FPTN);
      return auto_install_remove_package("fptn-client");
    case OPENFLUX:
      managed_component_stop_helpers(OPENFLUX);
      return auto_install_remove_package("openflux-server");
    default: return -1;
  }
}

constexpr const char *kRemovalFailures[N] = {
    "Failed to remove AWG interface", "Failed to remove opera-proxy",        "Failed to remove zapret2",
    "Failed to remove Xray package",  "Failed to remove TrustTunnel",        "Failed to remove NaiveProxy",
    "Failed to remove marrowby-bridge", "Failed to remove amnezia-premium-importer", "Failed to remove FPTN",
    "Failed to remove OpenFlux",
};

// Step 21: only the system's own components go; the owner's stay.
void removals(const pass_view &v, auto_install_result *out) {
  for (int i = 0; i < N; ++i) {
    if (v.flag[i] || !v.installed[i]) continue;
    const char *name = component(i).message_name;
    if (!v.owned[i]) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "%s auto-config disabled, but component is not Kestrelix-owned; skipping removal",
                 name);
      continue;
    }
    if (i == AWG) logger_log(LOG_LEVEL_DEBUG, kModule, "AWG flag disabled, removing interface...");
    else logger_log(LOG_LEVEL_DEBUG, kModule, "%s flag disabled, removing...", name);
    if (remove_component(i) != 0) {
      auto_install_result_add_safe(out, false, false, kRemovalFailures[i]);
      continue;
    }
    auto_install_clear_owned(i);
    auto_install_clear_repair_state(i);
    auto_install_result_add_safe(out, true, true, nullptr);
  }
}

// ------------------------------------------------------------ installs

void tally_installer(auto_install_result *out, const char *label, const char *verb, int rc,
                     const auto_install_step &step, const char *fallback) {
  if (rc == 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "%s auto-%s completed successfully", label, verb);
    auto_install_result_add_safe(out, true, true, nullptr);
    return;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "%s auto-%s failed: %s", label, verb, auto_install_status_name(rc));
  auto_install_result_add_safe(out, false, false, step.message.empty() ? fallback : step.message.c_str());
}

void install_released(int i, int (*install)(), auto_install_result *out) {
  const char *name = component(i).message_name;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Running %s auto-install...", name);
  auto_install_banner(name, "AUTO-INSTALLATION");
  const int rc = install();
  if (rc != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s auto-install failed: %d", name, rc);
    auto_install_result_add_safe(out, false, false, (std::string(name) + " auto-install failed").c_str());
    return;
  }
  if (auto_install_mark_owned(i) != 1) {
    auto_install_set_repair_pending(i);
    logger_log(LOG_LEVEL_ERR, kModule, "%s installed, but failed to persist Kestrelix ownership marker", name);
    auto_install_result_add_safe(out, false, false,
                                 (std::string(name) + " installed, but failed to persist ownership marker").c_str());
    return;
  }
  logger_log(LOG_LEVEL_WARN, kModule, "%s auto-install completed successfully", name);
  auto_install_result_add_safe(out, true, true, nullptr);
}

void add_sections(auto_install_result *out, int changed) {
  if (!out) return;
  out->sections_total += changed;
  if (changed > 0) out->changed = 1;
}

void installs(const pass_view &v, const pass_work &w, bool defer_detector, auto_install_result *out) {
  if (v.flag[OPERA] && (w.updates[1] > 0 || !v.installed[OPERA])) {
    const char *verb = v.installed[OPERA] ? "update" : "install";
    logger_log(LOG_LEVEL_DEBUG, kModule, "Running Opera Proxy auto-%s...", verb);
    auto_install_step step;
    tally_installer(out, "Opera Proxy", verb, auto_install_opera_only(&step), step, "Opera Proxy auto-update failed");
  }
  if (v.flag[AWG] && (w.updates[0] > 0 || !v.installed[AWG])) {
    const char *verb = v.installed[AWG] ? "update" : "install";
    logger_log(LOG_LEVEL_DEBUG, kModule, "Running AWG auto-%s...", verb);
    auto_install_step step;
    auto_install_awg_input input;
    input.defer_detector = defer_detector;
    input.package_only_update = w.updates[0] > 0 && v.installed[AWG];
    tally_installer(out, "AWG", verb, auto_install_awg_only(&step, input), step, "AWG auto-update failed");
  }
  if (w.detector_missing) {
    if (defer_detector) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "AWG is configured but internet-detector.WARP is missing, deferring configuration");
    } else if (const int rc = awg_configure_internet_detector_instance("WARP", "awg10"); rc == 0) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Configured missing internet-detector.WARP for AWG");
      auto_install_result_add_safe(out, true, false, nullptr);
    } else {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to configure missing internet-detector.WARP for AWG: %d", rc);
      auto_install_result_add_safe(out, false, false, "Failed to configure internet-detector.WARP");
    }
  }
  if (v.flag[ZAPRET2] && (w.updates[2] > 0 || !v.zapret2_complete)) {
    const char *verb = v.zapret2_complete ? "update" : "install";
    logger_log(LOG_LEVEL_DEBUG, kModule, "Running Zapret auto-%s...", verb);
    auto_install_step step;
    tally_installer(out, "Zapret", verb, auto_install_zapret2_only(&step), step, "Zapret auto-update failed");
  }
  if (v.flag[XRAY] && !v.installed[XRAY]) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Running Xray auto-install...");
    auto_install_step step;
    tally_installer(out, "Xray", "install", auto_install_xray_only(&step), step, "Xray auto-install failed");
  }
  if (v.flag[TT] && !v.installed[TT]) install_released(TT, trusttunnel_install_release, out);
  if (v.flag[NAIVE] && !v.installed[NAIVE]) install_released(NAIVE, naive_install_release, out);
  if (w.awg10_missing || w.opera_missing) {
    sections_load_result_t loaded;
    if (sections_loader_add_missing_templates(loaded, w.awg10_missing, w.opera_missing) == 0) {
      auto_install_set_sections_seeded(w.awg10_missing, w.opera_missing, false);
      logger_log(LOG_LEVEL_DEBUG, kModule, "Missing auto-template sections check completed (%d section(s) changed)",
                 loaded.changed);
      add_sections(out, loaded.changed);
      auto_install_result_add_safe(out, true, loaded.changed > 0, nullptr);
    } else {
      logger_log(LOG_LEVEL_ERR, kModule, "Missing auto-template sections check failed: %s", loaded.message.c_str());
      auto_install_result_add_safe(out, false, false,
                                   loaded.message.empty() ? "Missing auto-template sections check failed"
                                                          : loaded.message.c_str());
    }
  }
  if (w.autoload) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Running sections auto-load...");
    sections_load_result_t loaded;
    if (sections_loader_autoload_sections(loaded) == 0) {
      auto_install_check_sections_seeded(loaded.awg10_wanted, loaded.opera_wanted);
      logger_log(LOG_LEVEL_DEBUG, kModule, "Sections auto-load completed successfully (%d section(s) loaded)",
                 loaded.changed);
      add_sections(out, loaded.changed);
      auto_install_result_add_safe(out, true, loaded.changed > 0, nullptr);
    } else {
      logger_log(LOG_LEVEL_ERR, kModule, "Sections auto-load failed: %s", loaded.message.c_str());
      auto_install_result_add_safe(out, false, false,
                                   loaded.message.empty() ? "Sections auto-load failed" : loaded.message.c_str());
    }
  }
}

void log_states(const pass_view &v) {
  auto b = [](bool x) { return x ? 1 : 0; };
  const auto &f = v.flag;
  logger_log(LOG_LEVEL_DEBUG, kModule,
             "Auto-config flags: AWG=%d, Opera=%d, Zapret=%d, Sections=%d, Xray=%d, TT=%d, Naive=%d, Happ=%d, "
             "Premium=%d, FPTN=%d, OpenFlux=%d",
             b(f[0]), b(f[1]), b(f[2]), b(flag_on("sections_auto_load")), b(f[3]), b(f[4]), b(f[5]), b(f[6]), b(f[7]),
             b(f[8]), b(f[9]));
  const char *format = "%s state: AWG=%d, Opera=%d, Zapret=%d, Xray=%d, TT=%d, Naive=%d, Happ=%d, Premium=%d, "
                       "FPTN=%d, OpenFlux=%d";
  for (const auto *row : {&v.installed, &v.owned}) {
    const auto &s = *row;
    logger_log(row == &v.installed ? LOG_LEVEL_INFO : LOG_LEVEL_DEBUG, kModule, format,
               row == &v.installed ? "Installed" : "Owned", b(s[0]), b(s[1]), b(s[2]), b(s[3]), b(s[4]), b(s[5]),
               b(s[6]), b(s[7]), b(s[8]), b(s[9]));
  }
}

}  // namespace

void auto_install_reconcile_components(bool defer_detector, bool update_released, bool update_packaged,
                                       auto_install_result *out) {
  if (out) *out = auto_install_result{};
  auto_install_ensure_singbox(out);
  if (auto_install_legacy_api_step()) auto_install_result_add_safe(out, true, true, nullptr);
  const int first_run = auto_install_first_run_sync(out);
  pass_view v;
  read_flags(v);
  detect(v);
  migrate_ownership(v);
  auto_install_state_load(&v.state);
  for (int i = 0; i < N; ++i) {
    const auto_install_component_state &c = v.state.components[i];
    bool flag = v.flag[i];
    auto_install_restore_flag(component(i).option, component(i).message_name, v.option_exists[i], c.managed, &flag);
    v.flag[i] = flag;
  }
  forget_first_run_flags(v);
  settle_records(v);
  repair_records(v);
  adopt_flagged(v);
  for (int i = 0; i < N; ++i) v.owned[i] = auto_install_component_owned(v.state.components[i]);
  write_daemon_init_marker(first_run);
  pass_work w = decide(v);
  managed_update_check(v, w, out);
  released_and_packaged(v, w, update_released, update_packaged, out);
  const bool updates = w.updates[0] > 0 || w.updates[1] > 0 || w.updates[2] > 0;
  if (!w.autoload && !w.install && !w.removal && !w.foreign && !w.detector_missing && !w.awg10_missing &&
      !w.opera_missing && !updates)
    return;
  log_states(v);
  removals(v, out);
  installs(v, w, defer_detector, out);
}
