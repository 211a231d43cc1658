// The auto-install state document (see auto_install_state.h). Log module
// "auto_install".
#include "components/auto_install_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/uci_access.h"

namespace {

constexpr const char *kModule = "auto_install";
constexpr const char *kStateDir = "/etc/kestrelix";
constexpr const char *kStatePath = "/etc/kestrelix/state.json";
constexpr const char *kCorruptSuffix = ".corrupt";
constexpr int kStateVersion = 1;
constexpr mode_t kStateDirMode = 0755;
constexpr mode_t kStateFileMode = 0600;

const char *const kSectionKeys[AUTO_INSTALL_SECTION_COUNT] = {"awg10", "opera", "full_sections"};
const char *const kComponentKeys[AUTO_INSTALL_COMPONENT_COUNT] = {
    "awg", "opera", "zapret2", "xray", "trusttunnel", "naive", "marrowby_bridge", "amnezia_premium_importer",
    "fptn", "openflux"};

struct marker_file {
  const char *path;
  const char *content;
};
const marker_file kMarkers[] = {
    {"/etc/kestrelix/.daemon_init", "v1\n"},
    {"/etc/kestrelix/.auto_component_ownership_v1", "1\n"},
};

const char *repair_text(int repair) {
  if (repair == AUTO_INSTALL_REPAIR_PENDING) return "pending";
  if (repair == AUTO_INSTALL_REPAIR_STALE) return "stale";
  return "none";
}

// The member when it is an object, else null.
json_object *object_member(json_object *parent, const char *key) {
  json_object *v = nullptr;
  return json_object_object_get_ex(parent, key, &v) && json_object_is_type(v, json_type_object) ? v : nullptr;
}

bool bool_member(json_object *parent, const char *key) {
  json_object *v = nullptr;
  return json_object_object_get_ex(parent, key, &v) && json_object_get_boolean(v);
}

json_object *section_object(bool seeded) {
  json_object *o = json_object_new_object();
  if (o && !json_put(o, "seeded", json_object_new_boolean(seeded))) {
    json_object_put(o);
    return nullptr;
  }
  return o;
}

// Written only when set, so a document without it reads the same in every
// build that never knew of it.
constexpr const char *kFlagFromFirstRun = "flag_from_first_run";

json_object *component_object(const auto_install_component_state &c) {
  json_object *o = json_object_new_object();
  if (!o) return nullptr;
  if (!json_put(o, "managed", json_object_new_boolean(c.managed)) ||
      !json_put(o, "repair_state", json_object_new_string(repair_text(c.repair_state))) ||
      !json_put(o, "repair_tombstone", json_object_new_boolean(c.tombstone)) ||
      (c.flag_from_first_run && !json_put(o, kFlagFromFirstRun, json_object_new_boolean(true)))) {
    json_object_put(o);
    return nullptr;
  }
  return o;
}

}  // namespace

json_ptr auto_install_state_to_json(const auto_install_state &state) {
  // Each part is owned by the document as soon as it is added, so a failure
  // anywhere releases everything with it.
  json_ptr doc(json_object_new_object());
  if (!doc || !json_put(doc.get(), "version", json_object_new_int(kStateVersion))) return nullptr;
  json_object *sections = json_object_new_object();
  if (!json_put(doc.get(), "sections", sections)) return nullptr;
  for (int i = 0; i < AUTO_INSTALL_SECTION_COUNT; ++i)
    if (!json_put(sections, kSectionKeys[i], section_object(state.section_seeded[i]))) return nullptr;
  json_object *components = json_object_new_object();
  if (!json_put(doc.get(), "components", components)) return nullptr;
  for (int i = 0; i < AUTO_INSTALL_COMPONENT_COUNT; ++i)
    if (!json_put(components, kComponentKeys[i], component_object(state.components[i]))) return nullptr;
  return doc;
}

int auto_install_state_from_json(json_object *object, auto_install_state *out) {
  if (!out || !object || !json_object_is_type(object, json_type_object)) return 0;
  if (json_object *sections = object_member(object, "sections")) {
    for (int i = 0; i < AUTO_INSTALL_SECTION_COUNT; ++i)
      if (json_object *s = object_member(sections, kSectionKeys[i])) out->section_seeded[i] = bool_member(s, "seeded");
  }
  if (json_object *components = object_member(object, "components")) {
    for (int i = 0; i < AUTO_INSTALL_COMPONENT_COUNT; ++i) {
      json_object *c = object_member(components, kComponentKeys[i]);
      if (!c) continue;
      auto_install_component_state &state = out->components[i];
      state.managed = bool_member(c, "managed");
      state.tombstone = bool_member(c, "repair_tombstone");
      state.flag_from_first_run = bool_member(c, kFlagFromFirstRun);
      json_object *repair = nullptr;
      state.repair_state = json_object_object_get_ex(c, "repair_state", &repair)
                               ? auto_install_repair_state_parse(json_object_get_string(repair))
                               : AUTO_INSTALL_REPAIR_NONE;
    }
  }
  return 1;
}

int auto_install_state_write(json_object *object) {
  const std::string dir = env_path(kStateDir);
  const std::string path = env_path(kStatePath);
  if (mkdir_p(dir.c_str(), kStateDirMode) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create state dir %s", dir.c_str());
    return -1;
  }
  std::string text = json_object_to_json_string_ext(object, JSON_C_TO_STRING_PRETTY);
  text += '\n';
  if (file_write_atomic(path.c_str(), text, kStateFileMode) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to replace state json %s: %s", path.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

int auto_install_state_save(const auto_install_state &state) {
  json_ptr doc = auto_install_state_to_json(state);
  if (!doc) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to build auto-install state json");
    return 0;
  }
  return auto_install_state_write(doc.get()) == 0 ? 1 : 0;
}

namespace {

// Moves a document that cannot be read as one aside, so the next save does
// not destroy the ownership records a person may still recover from it.
void keep_corrupt_document(const std::string &path) {
  const std::string kept = path + kCorruptSuffix;
  if (rename(path.c_str(), kept.c_str()) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to keep corrupt state json as %s: %s", kept.c_str(), strerror(errno));
    return;
  }
  logger_log(LOG_LEVEL_WARN, kModule, "Kept corrupt auto-install state json as %s", kept.c_str());
}

}  // namespace

int auto_install_state_read(auto_install_state *out) {
  *out = auto_install_state{};
  const std::string path = env_path(kStatePath);
  if (!file_exists(path.c_str())) return AUTO_INSTALL_STATE_MISSING;
  std::optional<std::string> text = file_read_all(path.c_str());
  if (!text) {
    // Unreadable is not corrupt: the file stays where it is.
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to read auto-install state json %s: %s", path.c_str(),
               strerror(errno));
    return AUTO_INSTALL_STATE_MISSING;
  }
  json_ptr doc = json_parse_object_strict(*text);
  if (!doc) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse auto-install state json %s", path.c_str());
    keep_corrupt_document(path);
    return AUTO_INSTALL_STATE_CORRUPT;
  }
  auto_install_state_from_json(doc.get(), out);
  return AUTO_INSTALL_STATE_LOADED;
}

int auto_install_state_load(auto_install_state *out) {
  auto_install_state_read(out);
  return 1;
}

int auto_install_repair_state_parse(const char *text) {
  if (!text) return AUTO_INSTALL_REPAIR_NONE;
  if (strcmp(text, "pending") == 0 || strcmp(text, "1") == 0) return AUTO_INSTALL_REPAIR_PENDING;
  if (strcmp(text, "stale") == 0) return AUTO_INSTALL_REPAIR_STALE;
  return AUTO_INSTALL_REPAIR_NONE;
}

namespace {

bool component_index_valid(int index) { return index >= 0 && index < AUTO_INSTALL_COMPONENT_COUNT; }

auto_install_component_state component_get(int index) {
  if (!component_index_valid(index)) return {};
  auto_install_state state;
  auto_install_state_load(&state);
  return state.components[index];
}

// One load, change and save of a component's record; 1 when saved.
template <typename Change>
int component_update(int index, Change change) {
  if (!component_index_valid(index)) return 0;
  auto_install_state state;
  auto_install_state_load(&state);
  change(state.components[index]);
  return auto_install_state_save(state);
}

}  // namespace

bool auto_install_section_seeded(int index) {
  if (index < 0 || index >= AUTO_INSTALL_SECTION_COUNT) return false;
  auto_install_state state;
  auto_install_state_load(&state);
  return state.section_seeded[index];
}

bool auto_install_component_managed(int index) { return component_get(index).managed; }
int auto_install_repair_state_get(int index) { return component_get(index).repair_state; }
bool auto_install_tombstone_get(int index) { return component_get(index).tombstone; }

bool auto_install_component_owned(const auto_install_component_state &component) {
  return component.managed || (component.repair_state == AUTO_INSTALL_REPAIR_PENDING && !component.tombstone);
}

int auto_install_mark_owned(int index) {
  return component_update(index, [](auto_install_component_state &c) {
    c.managed = true;
    c.repair_state = AUTO_INSTALL_REPAIR_NONE;
    c.tombstone = false;
    c.flag_from_first_run = false;
  });
}

int auto_install_clear_owned(int index) {
  int saved = component_update(index, [](auto_install_component_state &c) { c.managed = false; });
  if (saved != 1) logger_log(LOG_LEVEL_ERR, kModule, "Failed to clear component state for marker %d", index);
  return saved;
}

int auto_install_set_repair_pending(int index) {
  return component_update(index, [](auto_install_component_state &c) { c.repair_state = AUTO_INSTALL_REPAIR_PENDING; });
}

int auto_install_set_repair_stale(int index) {
  return component_update(index, [](auto_install_component_state &c) { c.repair_state = AUTO_INSTALL_REPAIR_STALE; });
}

int auto_install_clear_repair_state(int index) {
  return component_update(index, [](auto_install_component_state &c) { c.repair_state = AUTO_INSTALL_REPAIR_NONE; });
}

int auto_install_set_tombstone(int index) {
  return component_update(index, [](auto_install_component_state &c) { c.tombstone = true; });
}

int auto_install_clear_tombstone(int index) {
  int saved = component_update(index, [](auto_install_component_state &c) { c.tombstone = false; });
  if (saved != 1) logger_log(LOG_LEVEL_ERR, kModule, "Failed to clear component repair tombstone for marker %d", index);
  return saved;
}

bool auto_install_flag_from_first_run(int index) { return component_get(index).flag_from_first_run; }

int auto_install_note_flags_from_first_run(const std::vector<int> &indexes) {
  auto_install_state state;
  auto_install_state_load(&state);
  for (int index : indexes)
    if (component_index_valid(index)) state.components[index].flag_from_first_run = true;
  return auto_install_state_save(state);
}

int auto_install_clear_flag_from_first_run(int index) {
  return component_update(index, [](auto_install_component_state &c) { c.flag_from_first_run = false; });
}

int auto_install_mark_owned_or_repair(auto_install_step *step, int index, const char *display_name) {
  if (auto_install_mark_owned(index) == 1) return 0;
  auto_install_set_repair_pending(index);
  char message[AUTO_INSTALL_ERROR_MAX + 1];
  snprintf(message, sizeof message, "%s installed, but failed to persist Kestrelix ownership marker",
           display_name ? display_name : "component");
  auto_install_step_fail(step, message);
  logger_log(LOG_LEVEL_WARN, kModule, "%s", message);
  return -1;
}

namespace {

bool section_exists(const char *name) { return kx_uci_exists("kestrelix", name, nullptr) == 1; }

}  // namespace

void auto_install_set_sections_seeded(bool awg10, bool opera, bool full) {
  auto_install_state state;
  auto_install_state_load(&state);
  const bool awg10_taken = awg10 && section_exists("awg10");
  if (awg10_taken) state.section_seeded[AUTO_INSTALL_SECTION_AWG10] = true;
  if (opera && section_exists("opera")) {
    state.section_seeded[AUTO_INSTALL_SECTION_OPERA] = true;
    if (full) state.section_seeded[AUTO_INSTALL_SECTION_FULL] = true;
  } else if (full) {
    state.section_seeded[AUTO_INSTALL_SECTION_FULL] = true;
  } else if (!awg10_taken) {
    return;
  }
  if (auto_install_state_save(state) != 1) logger_log(LOG_LEVEL_ERR, kModule, "Failed to persist section presence state");
}

void auto_install_check_sections_seeded(bool awg10_wanted, bool opera_wanted) {
  const bool awg10_done = awg10_wanted && section_exists("awg10");
  const bool opera_done = opera_wanted && section_exists("opera");
  const bool incomplete = awg10_wanted != awg10_done || opera_wanted != opera_done;
  auto_install_set_sections_seeded(awg10_done, opera_done, (awg10_wanted || opera_wanted) && !incomplete);
  if (incomplete)
    logger_log(LOG_LEVEL_WARN, kModule, "Sections auto-load markers incomplete: awg10=%d/%d opera=%d/%d",
               awg10_done ? 1 : 0, awg10_wanted ? 1 : 0, opera_done ? 1 : 0, opera_wanted ? 1 : 0);
}

bool auto_install_marker_exists(auto_install_marker marker) {
  return file_exists(env_path(kMarkers[marker].path).c_str());
}

int auto_install_marker_write(auto_install_marker marker) {
  const std::string dir = env_path(kStateDir);
  const std::string path = env_path(kMarkers[marker].path);
  if (mkdir_p(dir.c_str(), kStateDirMode) != 0 || file_write_all(path.c_str(), kMarkers[marker].content) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot create %s", path.c_str());
    return -1;
  }
  return 0;
}

int auto_install_migrate_ownership(function_ref<bool(int index)> adoptable) {
  if (auto_install_marker_exists(AUTO_INSTALL_MARKER_OWNERSHIP_MIGRATED)) return 0;
  bool failed = false;
  int adopted = 0;
  for (int i = 0; i < AUTO_INSTALL_COMPONENT_COUNT; ++i) {
    if (!adoptable(i)) continue;
    if (auto_install_mark_owned(i) == 1)
      ++adopted;
    else
      failed = true;
  }
  if (failed) {
    logger_log(LOG_LEVEL_INFO, "kestrelix", "Auto-install ownership migration incomplete - will retry on next run");
    return -1;
  }
  if (auto_install_marker_write(AUTO_INSTALL_MARKER_OWNERSHIP_MIGRATED) != 0) {
    logger_log(LOG_LEVEL_INFO, "kestrelix",
               "Auto-install ownership migration marker write failed - will retry on next run");
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, "kestrelix", "Auto-install ownership migration completed%s",
             adopted == 0 ? " (nothing to seed)" : "");
  return 1;
}
