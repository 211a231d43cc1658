// zapret2 monitor and auto-configuration (see zapret2_monitor.h). Log module
// "zapret2_manager".
#include "components/zapret2_monitor.h"

#include <cstdio>
#include <string>
#include <vector>

#include "components/dpi_checker.h"
#include "components/service_api.h"
#include "components/zapret2_manager.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "core/uci_access.h"
#include "firewall/nft_manager.h"

namespace {

constexpr const char *kModule = "zapret2_manager";
constexpr int kChainWaitTries = 15;
constexpr int kChainWaitStepMs = 1000;
constexpr int kRule = 72;

void wait_for_chains() {
  for (int attempt = 1; attempt <= kChainWaitTries; ++attempt) {
    if (nft_count_chains("inet", "zapret2") > 0) return;
    logger_log(LOG_LEVEL_INFO, kModule, "Waiting for zapret2 nft chains... (%d/15)", attempt);
    env_sleep_ms(kChainWaitStepMs);
  }
}

void commit_zapret2() {
  if (kx_uci_commit(ZAPRET2_PACKAGE) != 0) logger_log(LOG_LEVEL_ERR, kModule, "Failed to commit zapret2 config: %d", -1);
}

// Every strategy but the blackhole switched off (staged).
void disable_all(const std::vector<zapret2_saved_strategy> &saved) {
  for (const zapret2_saved_strategy &s : saved) {
    if (s.name == ZAPRET2_BLACKHOLE) continue;
    zapret2_set_strategy_enabled(s.name, 0);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Disabled strategy '%s'", s.name.c_str());
  }
}

// The owner's strategies back as they were, the service's off but the
// blackhole (staged).
void restore_saved(const std::vector<zapret2_saved_strategy> &saved, const char *why) {
  for (const zapret2_saved_strategy &s : saved) {
    if (!zapret2_is_cv_strategy(s.name.c_str())) {
      zapret2_set_strategy_enabled(s.name, s.enabled);
      logger_log(LOG_LEVEL_INFO, kModule, "Restored user strategy '%s' enabled=%d", s.name.c_str(), s.enabled);
    } else if (s.name != ZAPRET2_BLACKHOLE) {
      zapret2_set_strategy_enabled(s.name, 0);
      logger_log(LOG_LEVEL_INFO, kModule, "API strategy '%s' disabled (%s)", s.name.c_str(), why);
    }
  }
}

// Service strategies that arrived in this run and were not remembered: off
// (staged).
void disable_new(const zapret2_api_config &config, const std::vector<zapret2_saved_strategy> &saved) {
  for (const zapret2_strategy &s : config.strategies) {
    bool known = false;
    for (const zapret2_saved_strategy &old : saved) known = known || old.name == s.name;
    if (!known && s.name != ZAPRET2_BLACKHOLE) zapret2_set_strategy_enabled(s.name, 0);
  }
}

int restore_without_api(const std::vector<zapret2_saved_strategy> &saved) {
  restore_saved(saved, "no API available");
  commit_zapret2();
  zapret2_restart();
  logger_log(LOG_LEVEL_WARN, kModule, "YouTube recovery failed: API strategies unavailable");
  return 0;
}

void apply_api_config(const zapret2_api_config &config) {
  if (config.has_main) zapret2_apply_main(config);
  zapret2_download_and_extract(SERVICE_API_ZAPRET2_BLOB, ZAPRET2_BLOB_DIR, "blob");
  zapret2_download_and_extract(SERVICE_API_ZAPRET2_LUA, ZAPRET2_LUA_DIR, "lua");
  if (!config.blobs.empty()) zapret2_apply_blobs(config);
  for (const zapret2_strategy &s : config.strategies) zapret2_apply_strategy(s, true);
  commit_zapret2();
}

int youtube_check_logged(youtube_check_result *result) {
  wait_for_chains();
  youtube_cdn_check(result);
  logger_log(LOG_LEVEL_INFO, kModule, "YouTube check: %s (bytes=%zu, time_ms=%d, http=%d)",
             youtube_status_name(result->status), size_t(result->bytes), result->elapsed_ms, result->http_code);
  return result->status;
}

void rule_line() { printf("%s\n", std::string(kRule, '=').c_str()); }

void say(const char *text) {
  printf("%s\n", text);
  fflush(stdout);
}

}  // namespace

int zapret2_monitor_check_and_recover(int *out_ran, int *out_youtube_ok, youtube_check_result *out_result) {
  logger_log(LOG_LEVEL_INFO, kModule, "Starting zapret2 monitor check with auto-recovery...");
  if (process_is_running(ZAPRET2_PROCESS) != 1) {
    logger_log(LOG_LEVEL_WARN, kModule, "nfqws is not running, starting zapret2...");
    zapret2_restart();
  }
  youtube_check_result result;
  youtube_check_logged(&result);
  if (out_ran) *out_ran = 1;
  auto publish = [&](bool ok) {
    if (out_youtube_ok) *out_youtube_ok = ok ? 1 : 0;
    if (out_result) *out_result = result;
  };
  if (result.status != YOUTUBE_STREAM_BLOCKED) {
    publish(true);
    logger_log(LOG_LEVEL_INFO, kModule, "YouTube check passed, no recovery needed");
    return 1;
  }
  publish(false);
  logger_log(LOG_LEVEL_WARN, kModule, "YouTube check failed, recovery needed");
  const std::vector<zapret2_saved_strategy> saved = zapret2_remember_strategies();
  int cv = 0;
  for (const zapret2_saved_strategy &s : saved) cv += zapret2_is_cv_strategy(s.name.c_str());
  logger_log(LOG_LEVEL_INFO, kModule, "Saved %d strategies (%d user, %d API)", int(saved.size()),
             int(saved.size()) - cv, cv);
  disable_all(saved);
  commit_zapret2();
  zapret2_api_config config;
  if (zapret2_get_config_from_api(&config) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to get config from API, restoring user strategies");
    return restore_without_api(saved);
  }
  apply_api_config(config);
  if (zapret2_restart() != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to restart zapret2 after API config, restoring");
    disable_new(config, saved);
    return restore_without_api(saved);
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Re-testing YouTube after recovery...");
  youtube_check_logged(&result);
  const bool passed = result.status == YOUTUBE_STREAM_OK || result.status == YOUTUBE_STREAM_SLOW;
  publish(passed);
  logger_log(LOG_LEVEL_INFO, kModule, "YouTube re-test: %s", youtube_status_name(result.status));
  for (const zapret2_strategy &s : config.strategies) {
    if (s.name == ZAPRET2_BLACKHOLE) continue;
    if (passed) {
      logger_log(LOG_LEVEL_INFO, kModule, "API strategy '%s' kept enabled (re-test passed)", s.name.c_str());
    } else {
      zapret2_set_strategy_enabled(s.name, 0);
      logger_log(LOG_LEVEL_INFO, kModule, "API strategy '%s' disabled (re-test failed)", s.name.c_str());
    }
  }
  for (const zapret2_saved_strategy &s : saved) {
    if (!zapret2_is_cv_strategy(s.name.c_str())) {
      zapret2_set_strategy_enabled(s.name, s.enabled);
      logger_log(LOG_LEVEL_INFO, kModule, "Restored user strategy '%s' enabled=%d", s.name.c_str(), s.enabled);
    } else if (!passed && s.name != ZAPRET2_BLACKHOLE) {
      zapret2_set_strategy_enabled(s.name, 0);
      logger_log(LOG_LEVEL_INFO, kModule, "API strategy '%s' disabled (re-test failed)", s.name.c_str());
    }
  }
  commit_zapret2();
  zapret2_restart();
  logger_log(LOG_LEVEL_INFO, kModule, "YouTube recovery %s", passed ? "completed successfully" : "failed");
  return passed ? 1 : 0;
}

bool zapret2_monitor_passes(int tasks, int accessible) {
  return tasks > 0 && accessible * 100 / tasks >= ZAPRET2_MONITOR_PASS_PERCENT;
}

int zapret2_monitor_check() {
  logger_log(LOG_LEVEL_INFO, kModule, "Running DPI checker for zapret2 monitoring...");
  int tasks = 0, accessible = 0;
  dpi_checker_run(&tasks, &accessible);
  const int percent = tasks > 0 ? accessible * 100 / tasks : 0;
  if (zapret2_monitor_passes(tasks, accessible)) {
    logger_log(LOG_LEVEL_INFO, kModule, "zapret2 monitor check PASSED: %d/%d (%d%%)", accessible, tasks, percent);
    return 1;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "zapret2 monitor check FAILED: %d/%d (%d%%, need >= %d%%)", accessible, tasks,
             percent, ZAPRET2_MONITOR_PASS_PERCENT);
  return 0;
}

namespace {

// Steps 1 to 7: the package, autostart, the service's configuration and its
// files. False when the flow cannot go on.
bool prepare(zapret2_api_config *config) {
  say("[ 1/10] Checking zapret2 installation...");
  if (zapret2_install_or_update() != 0) {
    say("❌ Failed to install/update zapret2");
    return false;
  }
  say("✅ zapret2 is installed\n");
  say("[ 2/10] Checking zapret2 autostart...");
  if (zapret2_check_autostart() == 1) {
    say("✅ zapret2 autostart is already enabled\n");
  } else {
    say("⚠️  zapret2 is NOT in autostart, enabling...");
    say(zapret2_enable_autostart() == 0 ? "✅ zapret2 autostart enabled\n"
                                        : "❌ Failed to enable autostart (continuing anyway)\n");
  }
  say("[ 3/10] Fetching config from API...");
  if (zapret2_get_config_from_api(config) != 0) {
    say("❌ Failed to get config from API");
    return false;
  }
  printf("✅ Received %d strategies, %d blobs\n\n\n", int(config->strategies.size()), int(config->blobs.size()));
  if (config->has_main) {
    say("[ 4/10] Applying main settings...");
    zapret2_apply_main(*config);
    say("✅ Main settings applied\n");
  } else {
    say("[ 4/10] No main settings in config, skipping...\n");
  }
  say("[ 5/10] Downloading blob files...");
  say(zapret2_download_and_extract(SERVICE_API_ZAPRET2_BLOB, ZAPRET2_BLOB_DIR, "blob") == 0
          ? "✅ Blob files downloaded\n"
          : "⚠️  Failed to download blob files (continuing anyway)\n");
  say("[ 6/10] Downloading lua scripts...");
  say(zapret2_download_and_extract(SERVICE_API_ZAPRET2_LUA, ZAPRET2_LUA_DIR, "lua") == 0
          ? "✅ Lua scripts downloaded\n"
          : "⚠️  Failed to download lua scripts (continuing anyway)\n");
  if (!config->blobs.empty()) {
    printf("[ 7/10] Applying blobs UCI config (%d)...\n\n", int(config->blobs.size()));
    say(zapret2_apply_blobs(*config) == 0 ? "✅ Blobs applied\n" : "❌ Failed to apply blobs\n");
  } else {
    say("[ 7/10] No blobs in config, skipping...\n");
  }
  return true;
}

int apply_strategies(const zapret2_api_config &config, const std::vector<zapret2_saved_strategy> &saved) {
  say("[ 8/10] Applying strategies...");
  disable_all(saved);
  int applied = 0;
  for (const zapret2_strategy &s : config.strategies) {
    printf("  → Applying strategy: %s (priority %d)...\n\n", s.name.c_str(), s.priority);
    const bool ok = zapret2_apply_strategy(s, true) == 0;
    say(ok ? "    ✅ OK" : "    ❌ Failed");
    applied += ok ? 1 : 0;
  }
  commit_zapret2();
  return applied;
}

// The strategies as they were before this run; zapret2 restarted on them.
void roll_back(const zapret2_api_config &config, const std::vector<zapret2_saved_strategy> &saved) {
  logger_log(LOG_LEVEL_ERR, kModule, "DPI check failed, restoring the previous strategies");
  say("⚠️  DPI check failed, restoring the previous strategies...");
  disable_new(config, saved);
  restore_saved(saved, "DPI check failed");
  commit_zapret2();
  say("  → Restarting zapret2 with the previous strategies...");
  zapret2_restart();
  say("✅ Previous strategies restored");
}

void closing_banner(bool success, int applied) {
  printf("\n%s\n", std::string(kRule, '=').c_str());
  if (success)
    printf("  SUCCESS! Applied %d strategies                    \n\n", applied);
  else
    printf("  FAILED! The DPI check did not pass; previous strategies restored\n\n");
  rule_line();
  fflush(stdout);
}

}  // namespace

void zapret2_auto_configure() {
  printf("\n");
  rule_line();
  printf("           ZAPRET AUTO CONFIGURATION                           \n");
  rule_line();
  printf("\n");
  fflush(stdout);
  zapret2_api_config config;
  if (!prepare(&config)) return;
  const std::vector<zapret2_saved_strategy> saved = zapret2_remember_strategies();
  const int applied = apply_strategies(config, saved);
  say("\n[ 9/10] Restarting zapret2...");
  if (zapret2_restart() != 0) {
    say("❌ Failed to restart zapret2");
    roll_back(config, saved);
    closing_banner(false, applied);
    return;
  }
  say("✅ zapret2 restarted");
  say("\n[10/10] Testing configuration...");
  const bool passed = zapret2_monitor_check() == 1;
  if (passed)
    say("✅ DPI check passed");
  else
    roll_back(config, saved);
  closing_banner(passed, applied);
}
