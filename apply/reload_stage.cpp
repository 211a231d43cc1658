// The reload stage (see reload_stage.h). The live count and the pending-sweep
// flag are only touched by stage owners, which all hold the config apply lock.
#include "apply/reload_stage.h"

#include <dirent.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/status_cache.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "lists/list_registries.h"
#include "platform/json_ptr.h"

namespace {

constexpr const char *kModule = "config_reload";
constexpr const char *kStagePrefix = "reload-stage.";
constexpr size_t kRootMax = FILE_PATH_MAX - 1;
constexpr size_t kDiagReasonMax = 511;

// The stages now in use and whether a sweep of stale ones waits for the
// last of them; only a reload that holds the config apply lock touches
// them.
struct stage_state {
  int live_stages = 0;
  bool sweep_pending = false;
};
constinit stage_state g_stages;

std::string base_dir() { return env_path("/tmp/kestrelix"); }

// Store {path, reason, failed_at} as diagnostics.failed_reload_stage unless an
// equal record is already there.
void record_failed_stage(const std::string &root, const std::string &reason) {
  runtime_state_txn txn;
  json_object *doc = txn.doc();
  if (!txn.ok() || !doc) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to persist failed reload stage diagnostic state");
    return;
  }
  json_object *diag = nullptr;
  if (!json_object_object_get_ex(doc, "diagnostics", &diag) || !json_object_is_type(diag, json_type_object)) {
    diag = json_object_new_object();
    json_object_object_add(doc, "diagnostics", diag);
  }
  json_object *old = nullptr;
  if (json_object_object_get_ex(diag, "failed_reload_stage", &old) && json_object_is_type(old, json_type_object)) {
    json_object *p = nullptr, *r = nullptr;
    if (json_object_object_get_ex(old, "path", &p) && json_object_object_get_ex(old, "reason", &r) &&
        root == json_object_get_string(p) && reason == json_object_get_string(r))
      return;
  }
  json_object *rec = json_object_new_object();
  json_object_object_add(rec, "path", json_object_new_string(root.c_str()));
  json_object_object_add(rec, "reason", json_object_new_string(reason.c_str()));
  json_object_object_add(rec, "failed_at", json_object_new_int64(env_wall_time()));
  json_object_object_add(diag, "failed_reload_stage", rec);
  if (txn.save() != 0) logger_log(LOG_LEVEL_ERR, kModule, "Failed to persist failed reload stage diagnostic state");
}

void clear_failed_stage_record() {
  runtime_state_txn txn;
  json_object *doc = txn.doc();
  if (!txn.ok() || !doc) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to clear failed reload stage diagnostic state");
    return;
  }
  json_object *diag = nullptr;
  if (!json_object_object_get_ex(doc, "diagnostics", &diag)) return;
  bool changed = false;
  if (json_object_is_type(diag, json_type_object) && json_object_object_get_ex(diag, "failed_reload_stage", nullptr)) {
    json_object_object_del(diag, "failed_reload_stage");
    changed = true;
  }
  if (!json_object_is_type(diag, json_type_object) || json_object_object_length(diag) == 0) {
    json_object_object_del(doc, "diagnostics");
    changed = true;
  }
  if (changed && txn.save() != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to clear failed reload stage diagnostic state");
}

void sweep_stale_stages(const std::string &preserved) {
  const std::string dir = base_dir();
  DIR *d = opendir(dir.c_str());
  if (!d) {
    g_stages.sweep_pending = false;
    return;
  }
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    if (strncmp(e->d_name, kStagePrefix, strlen(kStagePrefix)) == 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  unsigned removed = 0;
  for (const std::string &name : names) {
    std::string path = dir + "/" + name;
    if (path.size() > kRootMax || path == preserved) continue;
    if (fs_remove_tree(path.c_str()) != 0)
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to remove stale reload stage: %s", path.c_str());
    else
      ++removed;
  }
  if (removed > 0)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Removed %u stale reload stage(s) after successful runtime start", removed);
  if (preserved.empty()) clear_failed_stage_record();
  g_stages.sweep_pending = false;
}

}  // namespace

std::string status_live_path() { return env_path("/tmp/kestrelix/status.json"); }

int reload_stage_live_count() { return g_stages.live_stages; }

int reload_stage_create(reload_stage &stage) {
  stage = reload_stage{};
  const std::string dir = base_dir();
  if (mkdir_p(dir.c_str(), 0755) != 0) return -1;
  std::string tmpl = dir + "/" + kStagePrefix + "XXXXXX";
  if (tmpl.size() > kRootMax || !mkdtemp(tmpl.data())) return -1;
  // mkdtemp makes the root 0700; the builders stage credentials below it.
  stage.root = tmpl;
  stage.created = true;
  ++g_stages.live_stages;
  stage.singbox_dir = stage.root + "/sing-box.d";
  stage.rulesets_dir = stage.root + "/rulesets";
  stage.xray_dir = stage.root + "/xray.d";
  stage.trusttunnel_dir = stage.root + "/trusttunnel";
  stage.naive_dir = stage.root + "/naive";
  stage.naive_config = stage.naive_dir + "/config.json";
  stage.status = stage.root + "/status.json";
  for (const std::string *sub :
       {&stage.singbox_dir, &stage.rulesets_dir, &stage.xray_dir, &stage.trusttunnel_dir, &stage.naive_dir}) {
    if (mkdir(sub->c_str(), 0700) != 0) {
      reload_stage_cleanup(stage);
      return -1;
    }
  }
  return 0;
}

void reload_report_set_failure(reload_stage &stage, const char *reason) {
  if (stage.root.empty()) return;
  stage.failed = true;
  stage.reason = reason ? std::string(reason).substr(0, RELOAD_STAGE_REASON_MAX) : std::string();
}

void status_live_remove() {
  kx_lock_guard lock(status_document_lock());
  unlink(status_live_path().c_str());
}

namespace {

// The lists found unavailable after the stage's status document was saved
// (the nft sets and the dnsmasq files are built after the engine's
// configuration) join that document before it is published, each once: the
// health worker counts what the published document names.
void add_late_missing_lists(const std::string &status) {
  std::vector<std::pair<std::string, json_ptr>> late = lists_loader_take_missing_lists();
  if (late.empty() || access(status.c_str(), R_OK) != 0) return;
  status_cache_set_path(status.c_str());
  // The stage's document is extended, never replaced by a smaller one.
  if (status_cache_load()) {
    for (const auto &[section, lists] : late) status_cache_add_missing_lists(section.c_str(), lists.get());
    if (status_cache_save() != 0) logger_log(LOG_LEVEL_ERR, kModule, "Failed to record unavailable lists in %s", status.c_str());
  } else {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to record unavailable lists in %s", status.c_str());
  }
  status_cache_set_path(nullptr);
}

}  // namespace

void status_publish_from_stage(const reload_stage &stage) {
  if (!stage.status.empty()) add_late_missing_lists(stage.status);
  const std::string live = status_live_path();
  kx_lock_guard lock(status_document_lock());
  if (stage.status.empty()) {
    unlink(live.c_str());
    return;
  }
  if (file_copy_atomic(stage.status.c_str(), live.c_str(), 0644) != 0) {
    unlink(live.c_str());
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to publish applied runtime status from %s", stage.status.c_str());
  }
}

int reload_stage_publish_status(reload_stage &stage) {
  if (stage.root.empty()) return 0;
  status_publish_from_stage(stage);
  stage.started = true;
  return 1;
}

void reload_stage_cleanup(reload_stage &stage) {
  if (stage.started && !stage.failed) g_stages.sweep_pending = true;
  std::string preserved;
  if (!stage.root.empty()) {
    if (stage.failed) {
      const std::string reason = stage.reason.empty() ? "reload stage failed" : stage.reason;
      if (stage.root.size() <= kRootMax && reason.size() <= kDiagReasonMax) record_failed_stage(stage.root, reason);
      logger_log(LOG_LEVEL_ERR, kModule, "Preserving failed reload stage for diagnostics: %s (%s)",
                 stage.root.c_str(), reason.c_str());
      preserved = stage.root;
    } else if (fs_remove_tree(stage.root.c_str()) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to remove reload staging directory: %s", stage.root.c_str());
    }
  }
  const bool created = stage.created;
  stage = reload_stage{};
  if (created && g_stages.live_stages > 0) --g_stages.live_stages;
  if (g_stages.live_stages > 0) return;
  if (g_stages.sweep_pending) sweep_stale_stages(preserved);
}
