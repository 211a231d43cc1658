// The reload stage: the private directory under /tmp/kestrelix into which one
// apply builds everything before the cutover. Removed after a successful
// start; kept after a failure, with the reason recorded in the runtime state
// (diagnostics.failed_reload_stage) until a later good start sweeps it.
// Every owner of a stage holds the config apply lock.
#pragma once

#include <string>

constexpr size_t RELOAD_STAGE_REASON_MAX = 255;

struct reload_stage {
  std::string root;          // /tmp/kestrelix/reload-stage.XXXXXX, empty when none
  std::string singbox_dir;   // <root>/sing-box.d
  std::string rulesets_dir;  // <root>/rulesets
  std::string xray_dir;      // <root>/xray.d
  std::string trusttunnel_dir;
  std::string naive_dir;
  std::string naive_config;  // <root>/naive/config.json
  std::string status;        // <root>/status.json
  bool created = false;      // this record made the directory and counts as live
  bool failed = false;       // keep the directory for diagnostics
  bool started = false;      // the runtime built from it runs and its status is live
  std::string reason;
};

// 0, or -1 with nothing created (the record is zeroed).
int reload_stage_create(reload_stage &stage);
// Mark failed and keep the reason (empty for none); nothing without a root.
void reload_report_set_failure(reload_stage &stage, const char *reason);
// Publish the stage's status document and mark the stage started: 1, or 0
// without a root.
int reload_stage_publish_status(reload_stage &stage);
// Publish the stage's status document without marking the stage (the
// runtime stays stopped); without a status path the live document is removed.
void status_publish_from_stage(const reload_stage &stage);
// Remove (or, when failed, preserve and record) the stage, sweep stale
// stages once a good start released the last live stage, zero the record.
void reload_stage_cleanup(reload_stage &stage);

// The live status document.
std::string status_live_path();
// Removes the live status document (under its lock).
void status_live_remove();
// The number of live stages (for tests and the benchmark's sanity checks).
int reload_stage_live_count();
