// The steps that prepare a router before anything can be applied: the
// sing-box runtime package (nothing works without the engine), the one-time
// sync of the owner's installed components into their auto_config flags,
// and the seed-only start-up pass that creates the auto-template sections.
#include "components/singbox_runtime.h"

#include <atomic>
#include <string>
#include <vector>

#include "components/auto_install.h"
#include "components/auto_install_state.h"
#include "components/component_versions.h"
#include "components/installed_packages.h"
#include "components/managed_components.h"
#include "components/package_manager.h"
#include "config/sections_loader.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/singbox_binary.h"
#include "core/uci_access.h"

namespace {

constexpr const char *kModule = "kestrelix";
constexpr const char *kPkg = "kestrelix";
constexpr const char *kAutoConfig = "auto_config";
constexpr int kLockWaitStepSeconds = 10;
constexpr int kLockWaitAttempts = 3;
constexpr const char *kFallbackPackage = "sing-box-tiny";

// One attempt a minute at most: a router whose feeds cannot offer sing-box
// must not run the package manager on every pass. The seconds left of the
// minute since the last attempt, 0 when an attempt may run now. An attempt
// stamped later than now means the clock went back: waiting for it could
// take any time, so it does not hold the next one back.
int64_t retry_interval_left() {
  const int64_t last = runtime_state_get_singbox_reconcile_at();
  if (last < 0) return 0;
  const int64_t now = env_wall_time();
  if (now < 0) return AUTO_INSTALL_RETRY_DELAY_SECONDS;
  if (now < last || now - last >= AUTO_INSTALL_RETRY_DELAY_SECONDS) return 0;
  return AUTO_INSTALL_RETRY_DELAY_SECONDS - (now - last);
}

void mark() {
  if (auto_install_reconcile_mark() != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to persist sing-box reconcile attempt time");
}

void failed(auto_install_result *out, const std::string &output, const char *fallback) {
  mark();
  auto_install_result_singbox_failed(out, output.empty() ? fallback : output.c_str());
}

// 1 available, 0 none of the packages, -1 a query failed (handled).
int choose_package(const char **chosen, auto_install_result *out) {
  for (int i = 0; i < SINGBOX_PACKAGE_COUNT; ++i) {
    const int available = opkg_package_available(SINGBOX_PACKAGES[i]);
    if (available < 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to verify availability of %s", SINGBOX_PACKAGES[i]);
      failed(out, "", "Failed to query sing-box package availability");
      return -1;
    }
    if (available == 0) continue;
    if (i == 0)
      logger_log(LOG_LEVEL_INFO, kModule, "sing-box is missing, selecting preferred package %s", SINGBOX_PACKAGES[i]);
    else
      logger_log(LOG_LEVEL_WARN, kModule, "%s is unavailable, selecting compatible package %s", SINGBOX_PACKAGES[0],
                 SINGBOX_PACKAGES[i]);
    *chosen = SINGBOX_PACKAGES[i];
    return 1;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "No supported sing-box package is available in repositories (%s -> %s -> %s -> %s)",
             SINGBOX_PACKAGES[0], SINGBOX_PACKAGES[1], SINGBOX_PACKAGES[2], SINGBOX_PACKAGES[3]);
  failed(out, "", "No supported sing-box package is available");
  return 0;
}

void installed(auto_install_result *out, const char *format, const char *package) {
  mark();
  logger_log(LOG_LEVEL_INFO, kModule, format, package);
  auto_install_result_add_safe(out, true, true, nullptr);
}

bool no_space(const opkg_result &r) { return r.code == OPKG_NO_SPACE || opkg_classify_error(r.output) == OPKG_NO_SPACE; }

// The smaller build when the preferred one did not fit: true when this
// handled the outcome, false when the ordinary failure must be reported.
bool try_fallback(const char *chosen, auto_install_result *out) {
  const int available = opkg_package_available(kFallbackPackage);
  if (available < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to verify availability of %s after %s no-space failure",
               kFallbackPackage, chosen);
    failed(out, "", "Failed to query fallback sing-box package availability");
    return true;
  }
  if (available == 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s failed due to insufficient space and %s is unavailable", chosen,
               kFallbackPackage);
    return false;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "%s failed due to insufficient space, trying fallback package %s", chosen,
             kFallbackPackage);
  opkg_result result;
  if (auto_install_singbox_package(kFallbackPackage, &result)) {
    installed(out, "sing-box runtime is now available via fallback package %s", kFallbackPackage);
    return true;
  }
  const std::string shown = opkg_output_shown(result);
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to install fallback sing-box package %s: %s", kFallbackPackage,
             shown.c_str());
  failed(out, shown, "Failed to install fallback sing-box package");
  return true;
}

}  // namespace

int auto_install_reconcile_mark() { return runtime_state_set_singbox_reconcile_at(env_wall_time()); }

bool auto_install_singbox_package(const char *package, opkg_result *result) {
  return opkg_install(package, result) == OPKG_SUCCESS && opkg_is_installed(package) == 1;
}

void auto_install_ensure_singbox(auto_install_result *out) {
  if (singbox_package_installed(nullptr) == 1) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "sing-box package is installed, leaving runtime untouched");
    return;
  }
  // An engine the owner put in place without a package runs just as well;
  // a package installed over it would replace his binary.
  std::string binary;
  if (singbox_binary_path(binary) == 1) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "sing-box binary %s is present without a package, leaving runtime untouched",
               binary.c_str());
    return;
  }
  if (const int64_t left = retry_interval_left(); left > 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Skipping sing-box package install due to retry interval");
    // Nothing was tried, but the engine is still missing: the caller must
    // not apply a configuration that nothing can run, and must come back
    // when the interval is over (no other attempt may be scheduled).
    if (out) {
      out->singbox_unavailable = 1;
      if (out->retry_delay < left) out->retry_delay = static_cast<int32_t>(left);
    }
    return;
  }
  if (opkg_detect_manager() != OPKG_BACKEND_UNKNOWN && opkg_wait_lock(kLockWaitStepSeconds) != 0) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "sing-box package reconcile deferred: %s lock stayed busy after %d attempts, retrying in %d sec",
               opkg_manager_name(), kLockWaitAttempts, AUTO_INSTALL_RETRY_DELAY_SECONDS);
    if (out && out->retry_delay < AUTO_INSTALL_RETRY_DELAY_SECONDS) {
      out->retry_delay = AUTO_INSTALL_RETRY_DELAY_SECONDS;
      out->deferred_retry = 1;
    }
    return;
  }
  opkg_result update;
  if (opkg_update(&update) != OPKG_SUCCESS) {
    const std::string shown = opkg_output_shown(update);
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to update package lists before sing-box install: %s", shown.c_str());
    failed(out, shown, "Failed to update package lists for sing-box");
    return;
  }
  const char *chosen = nullptr;
  if (choose_package(&chosen, out) != 1) return;
  opkg_result result;
  if (auto_install_singbox_package(chosen, &result)) {
    installed(out, "sing-box runtime is now available via %s", chosen);
    return;
  }
  if (std::string(chosen) != kFallbackPackage && no_space(result) && try_fallback(chosen, out)) return;
  const std::string shown = opkg_output_shown(result);
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to install sing-box package %s: %s", chosen, shown.c_str());
  failed(out, shown, "Failed to install sing-box package");
}

// ------------------------------------------------------------ legacy API

bool auto_install_legacy_api_step() {
  char api[8] = "v2";
  if (kx_uci_get(kPkg, "settings", "api", api, sizeof api) != 0) snprintf(api, sizeof api, "v2");
  if (std::string(api) == "v2") return false;
  bool changed = false;
  for (const char *option : {"sections_auto_load", "zapret2_auto_strategies"}) {
    if (kx_uci_get_bool(kPkg, kAutoConfig, option, 0) != 1) continue;
    if (kx_uci_set(kPkg, kAutoConfig, option, "0") == 0) changed = true;
  }
  return changed && kx_uci_commit(kPkg) == 0;
}

// ------------------------------------------------------------ first-run sync

namespace {
std::atomic<bool> g_first_run_synced{false};
}  // namespace

int auto_install_first_run_sync(auto_install_result *out) {
  if (g_first_run_synced.load() || auto_install_marker_exists(AUTO_INSTALL_MARKER_DAEMON_INIT)) return 0;
  struct staged {
    const char *option;
    std::string previous;
  };
  std::vector<staged> changes;
  std::vector<int> flagged;
  for (const managed_component &c : managed_component_table()) {
    if (!managed_component_detect(c.index, /*zapret2_complete=*/false)) continue;
    char value[16] = "0";
    if (kx_uci_get(kPkg, kAutoConfig, c.option, value, sizeof value) != 0) snprintf(value, sizeof value, "0");
    if (std::string(value) == "1") continue;
    if (kx_uci_set(kPkg, kAutoConfig, c.option, "1") != 0) continue;
    changes.push_back({c.option, value});
    flagged.push_back(c.index);
  }
  if (changes.empty()) {
    g_first_run_synced.store(true);
    return 0;
  }
  auto roll_back = [&changes] {
    for (const staged &s : changes) kx_uci_set(kPkg, kAutoConfig, s.option, s.previous.c_str());
  };
  // The owner's components are now kept, but they stay the owner's: the
  // record that the sync set these flags comes first, so that no later pass
  // (after a restart too) reads them as the owner handing them over.
  if (auto_install_note_flags_from_first_run(flagged) != 1) {
    roll_back();
    logger_log(LOG_LEVEL_ERR, kModule,
               "First daemon run: failed to record the synced auto_config flags - will retry");
    auto_install_result_add_safe(out, false, false, "Failed to record first-run auto_config flags");
    return -1;
  }
  if (kx_uci_commit(kPkg) == 0) {
    g_first_run_synced.store(true);
    logger_log(LOG_LEVEL_INFO, kModule,
               "First daemon run: synced auto_config=1 desired-state flags for installed components");
    auto_install_result_add_safe(out, true, true, nullptr);
    return 1;
  }
  roll_back();
  logger_log(LOG_LEVEL_ERR, kModule, "First daemon run: failed to commit auto_config=1 sync for installed components");
  auto_install_result_add_safe(out, false, false, "Failed to commit auto_config migration flags");
  return -1;
}

void auto_install_first_run_sync_reset() { g_first_run_synced.store(false); }

// ------------------------------------------------------------ seed-only pass

namespace {

bool flag_on(const char *option) { return kx_uci_get_bool(kPkg, kAutoConfig, option, 0) == 1; }

bool section_exists(const char *name) { return kx_uci_exists(kPkg, name, nullptr) == 1; }

}  // namespace

int auto_install_seed_sections() {
  auto_install_legacy_api_step();
  auto_install_first_run_sync(nullptr);
  const bool autoload = flag_on("sections_auto_load");
  const bool awg = flag_on("awg_auto_config") && !flag_on("awg10_suppressed");
  const bool opera = flag_on("opera_auto_config") && !flag_on("opera_suppressed");
  const bool awg10_template = !autoload && awg && !section_exists("awg10");
  const bool opera_template = !autoload && opera && !section_exists("opera");
  const bool templates = awg10_template || opera_template;
  const bool sections = autoload && (!auto_install_section_seeded(AUTO_INSTALL_SECTION_FULL) ||
                                     (awg && !auto_install_section_seeded(AUTO_INSTALL_SECTION_AWG10)) ||
                                     (opera && !auto_install_section_seeded(AUTO_INSTALL_SECTION_OPERA)));
  if (!templates && !sections) return 0;
  logger_log(LOG_LEVEL_INFO, kModule, "Running startup auto-config seed-only path: templates=%d sections=%d",
             templates ? 1 : 0, sections ? 1 : 0);
  if (templates) {
    sections_load_result_t loaded;
    if (sections_loader_add_missing_templates(loaded, awg10_template, opera_template) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Startup auto-template seed failed: %s", loaded.message.c_str());
    } else {
      auto_install_set_sections_seeded(awg10_template, opera_template, false);
      logger_log(LOG_LEVEL_INFO, kModule, "Startup auto-template seed completed (%d section(s) changed)",
                 loaded.changed);
    }
  }
  if (!sections) return 0;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Running startup sections auto-load seed...");
  sections_load_result_t loaded;
  if (sections_loader_autoload_sections(loaded) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Startup sections auto-load seed failed: %s", loaded.message.c_str());
    return 0;
  }
  auto_install_check_sections_seeded(loaded.awg10_wanted, loaded.opera_wanted);
  logger_log(LOG_LEVEL_INFO, kModule, "Startup sections auto-load seed completed (%d section(s) loaded)",
             loaded.changed);
  return 0;
}
