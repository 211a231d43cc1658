// The cutover (see config_cutover.h).
#include "apply/config_cutover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "apply/config_teardown.h"
#include "apply/singbox_process.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "core/redact.h"
#include "dns/dns_applied_runtime.h"
#include "dns/dnsmasq_control.h"
#include "firewall/nft_cutover_guard.h"
#include "firewall/policy_routing.h"
#include "lists/ruleset_files.h"

namespace {

constexpr const char *kModule = "config_reload";
constexpr int kForeignStopRounds = 3;

bool wildcard(const char *name) { return lists_is_wildcard_ruleset_file(name); }

// A copy of the live sing-box files taken before they are replaced.
struct artifact_snapshot {
  bool valid = false;
  bool had_config = false;
  bool had_rulesets = false;
  std::string root;
  std::string config_copy;
  std::string ruleset_copy;
};

std::string live_config_dir() { return env_path(SINGBOX_CONFIG_DIR); }
std::string live_ruleset_dir() { return env_path("/tmp/kestrelix/rulesets"); }

void snapshot_release(artifact_snapshot &snap) {
  if (!snap.root.empty()) fs_remove_tree(snap.root.c_str());
  snap = artifact_snapshot{};
}

int snapshot_create(artifact_snapshot &snap) {
  snap = artifact_snapshot{};
  const std::string base = env_path("/tmp/kestrelix");
  if (mkdir_p(base.c_str(), 0755) != 0) return -1;
  std::string tmpl = base + "/singbox-artifacts.XXXXXX";
  if (!mkdtemp(tmpl.data())) return -1;
  snap.root = tmpl;
  snap.config_copy = snap.root + "/singbox.d";
  snap.ruleset_copy = snap.root + "/rulesets";
  int copied = 0;
  if (dir_copy_files_ex(live_config_dir().c_str(), snap.config_copy.c_str(), ".json", nullptr, true, &copied) != 0) {
    snapshot_release(snap);
    return -1;
  }
  snap.had_config = copied > 0;
  copied = 0;
  if (dir_copy_files_ex(live_ruleset_dir().c_str(), snap.ruleset_copy.c_str(), nullptr, wildcard, true, &copied) !=
      0) {
    snapshot_release(snap);
    return -1;
  }
  snap.had_rulesets = copied > 0;
  snap.valid = true;
  return 0;
}

int snapshot_restore(const artifact_snapshot &snap) {
  if (!snap.valid) return -1;
  const int config_ok = dir_replace_or_remove_files(snap.config_copy.c_str(), live_config_dir().c_str(), ".json",
                                                    nullptr, snap.had_config);
  const int rules_ok = dir_replace_or_remove_files(snap.ruleset_copy.c_str(), live_ruleset_dir().c_str(), nullptr,
                                                   wildcard, snap.had_rulesets);
  return config_ok == 0 && rules_ok == 0 ? 0 : -1;
}

// Moves the staged files into place; the snapshot is taken and released here.
int move_stage_files(const reload_stage &stage, bool *restore_failed) {
  *restore_failed = false;
  artifact_snapshot snap;
  if (snapshot_create(snap) != 0) return -1;
  int rules_changed = 0, config_changed = 0;
  int result = 0;
  if (dir_replace_files(stage.rulesets_dir.c_str(), live_ruleset_dir().c_str(), nullptr, wildcard, true,
                        &rules_changed) != 0 ||
      dir_replace_files(stage.singbox_dir.c_str(), live_config_dir().c_str(), ".json", nullptr, false,
                        &config_changed) != 0) {
    result = -1;
    if ((rules_changed || config_changed) && snapshot_restore(snap) != 0) *restore_failed = true;
  }
  snapshot_release(snap);
  return result;
}

}  // namespace

int config_stop_runtime_chain_for_cutover(const char *label, bool cold_start, bool *dnsmasq_stopped,
                                          bool *guard_armed, bool *chain_touched) {
  if (!label || !*label) label = "Cutover";
  *dnsmasq_stopped = false;
  logger_log(LOG_LEVEL_DEBUG, kModule, "%s: arming transit fail-closed nft guard before process cutover", label);
  int armed = 0;
  if (nft_arm_tproxy_cutover_guard("kestrelix", &armed) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: failed to arm transit fail-closed nft guard", label);
    return -1;
  }
  *guard_armed = armed != 0;
  *chain_touched = true;
  if (routing_teardown_policy(0, ROUTING_TABLE_ID) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: failed to tear down policy routing before cutover", label);
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "%s: stopping sing-box", label);
  if (singbox_is_running() == 1) singbox_stop(singbox_kill_timeout_ms());
  dns_recovery_forget_applied_runtime();
  if (!cold_start) return 0;
  logger_log(LOG_LEVEL_DEBUG, kModule, "%s: stopping dnsmasq", label);
  if (dns_stop_dnsmasq() == 0) {
    *dnsmasq_stopped = true;
    return 0;
  }
  if (process_is_running("dnsmasq") <= 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s: dnsmasq is already stopped", label);
    *dnsmasq_stopped = true;
    return 0;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "%s: failed to stop dnsmasq", label);
  return -1;
}

int materialize_singbox_stage_artifacts(const reload_stage &stage, bool *restore_failed) {
  bool failed_restore = false;
  const int result = move_stage_files(stage, &failed_restore);
  if (restore_failed) *restore_failed = failed_restore;
  return result;
}

int materialize_manual_stop_stage_artifacts(const reload_stage &stage, bool caller_rolls_back, bool *torn_down,
                                            bool *live_changed, void (*on_success)()) {
  *torn_down = false;
  *live_changed = false;
  bool restore_failed = false;
  if (move_stage_files(stage, &restore_failed) != 0) {
    if (restore_failed) {
      // Neither the new nor the old files are in place: remove them all.
      if (dir_remove_files(live_config_dir().c_str(), ".json", nullptr, nullptr) == 0 &&
          config_remove_wildcard_rulesets() == 0)
        restore_failed = false;
    }
    if (restore_failed) {
      *torn_down = true;
      if (caller_rolls_back)
        *live_changed = true;
      else
        config_teardown_for_manual_stop(false);
    } else if (!caller_rolls_back) {
      config_teardown_for_manual_stop(false);
    }
    return 1;
  }
  *live_changed = true;
  if (on_success) on_success();
  return config_teardown_for_manual_stop(true) != 0 ? 2 : 0;
}

int stop_foreign_singbox(const char *label, int timeout_ms) {
  if (!label || !*label) label = "Config rebuild";
  for (int round = 0; round < kForeignStopRounds; ++round) {
    if (singbox_recover_ownership() < 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "%s: cannot establish ownership of the live main sing-box runtime", label);
      return -1;
    }
    const int foreign = singbox_find_foreign_instance();
    if (foreign <= 0) return 0;
    const std::string init = env_path("/etc/init.d/sing-box");
    if (access(init.c_str(), X_OK) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "%s: /etc/init.d/sing-box is unavailable", label);
      return -1;
    }
    logger_log(LOG_LEVEL_WARN, kModule,
               "%s: detected foreign sing-box pid=%d alongside our_pid=%d, stopping init-managed sing-box before "
               "rebuild",
               label, foreign, singbox_get_pid());
    std::string output;
    const std::string command = "'" + init + "' stop 2>&1";
    if (file_run_command(command.c_str(), output, 512) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "%s: failed to stop foreign sing-box: %s", label,
                 output.empty() ? "unknown error" : kx_redact_text(output).c_str());
      return -1;
    }
    if (process_wait_exit(foreign, timeout_ms) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "%s: foreign sing-box pid=%d is still alive after %d ms", label, foreign,
                 timeout_ms);
      return -1;
    }
    logger_log(LOG_LEVEL_INFO, kModule, "%s: foreign sing-box pid=%d stopped successfully", label, foreign);
  }
  logger_log(LOG_LEVEL_ERR, kModule, "%s: foreign sing-box is still present after repeated stop attempts", label);
  return -1;
}
