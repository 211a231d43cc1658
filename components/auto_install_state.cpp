// The auto-install state document (see auto_install_state.h). Log module
// "auto_install".
#include "components/auto_install_state.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"

namespace {

constexpr const char *kModule = "auto_install";
constexpr const char *kStateDir = "/etc/kestrelix";
constexpr const char *kStatePath = "/etc/kestrelix/state.json";
constexpr int kStateVersion = 1;
constexpr mode_t kStateDirMode = 0755;
constexpr mode_t kStateFileMode = 0600;

const char *const kSectionKeys[AUTO_INSTALL_SECTION_COUNT] = {"awg10", "opera", "full_sections"};
const char *const kComponentKeys[AUTO_INSTALL_COMPONENT_COUNT] = {
    "awg", "opera", "zapret2", "xray", "trusttunnel", "naive", "marrowby_bridge", "amnezia_premium_importer",
    "fptn", "openflux"};

const char *repair_text(int repair) {
  if (repair == 1) return "pending";
  if (repair == 2) return "stale";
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

// Adds `value` under `key`; false (and `value` released) when that fails.
bool add(json_object *parent, const char *key, json_object *value) {
  if (!value) return false;
  if (json_object_object_add(parent, key, value) == 0) return true;
  json_object_put(value);
  return false;
}

json_object *section_object(bool seeded) {
  json_object *o = json_object_new_object();
  if (o && !add(o, "seeded", json_object_new_boolean(seeded))) {
    json_object_put(o);
    return nullptr;
  }
  return o;
}

json_object *component_object(const auto_install_component_state &c) {
  json_object *o = json_object_new_object();
  if (!o) return nullptr;
  if (!add(o, "managed", json_object_new_boolean(c.managed)) ||
      !add(o, "repair_state", json_object_new_string(repair_text(c.repair))) ||
      !add(o, "repair_tombstone", json_object_new_boolean(c.stale))) {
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
  if (!doc || !add(doc.get(), "version", json_object_new_int(kStateVersion))) return nullptr;
  json_object *sections = json_object_new_object();
  if (!add(doc.get(), "sections", sections)) return nullptr;
  for (int i = 0; i < AUTO_INSTALL_SECTION_COUNT; ++i)
    if (!add(sections, kSectionKeys[i], section_object(state.section_seeded[i]))) return nullptr;
  json_object *components = json_object_new_object();
  if (!add(doc.get(), "components", components)) return nullptr;
  for (int i = 0; i < AUTO_INSTALL_COMPONENT_COUNT; ++i)
    if (!add(components, kComponentKeys[i], component_object(state.components[i]))) return nullptr;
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
      state.stale = bool_member(c, "repair_tombstone");
      json_object *repair = nullptr;
      state.repair = json_object_object_get_ex(c, "repair_state", &repair)
                         ? auto_install_repair_state_parse(json_object_get_string(repair))
                         : 0;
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

int auto_install_repair_state_parse(const char *text) {
  if (!text) return 0;
  if (strcmp(text, "pending") == 0 || strcmp(text, "1") == 0) return 1;
  if (strcmp(text, "stale") == 0) return 2;
  return 0;
}
