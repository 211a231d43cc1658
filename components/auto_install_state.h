// The auto-install state document /etc/kestrelix/state.json as the start-up
// migration fills it from the legacy marker files.
#pragma once

#include <json-c/json.h>

#include <cstdint>

constexpr int AUTO_INSTALL_SECTION_COUNT = 3;    // awg10, opera, full sections
constexpr int AUTO_INSTALL_LEGACY_COMPONENTS = 8;  // awg .. amnezia_premium_importer

struct auto_install_component_state {
  bool managed = false;
  int repair = 0;  // 0 none, 1 pending, 2 stale
  bool stale = false;
};

struct auto_install_state {
  bool section_seeded[AUTO_INSTALL_SECTION_COUNT] = {};
  auto_install_component_state components[AUTO_INSTALL_LEGACY_COMPONENTS];
};

// 1 when the document object was loaded into the record.
int auto_install_state_from_json(json_object *object, auto_install_state *out);
// Writes the document atomically; 1 on success, 0 on failure.
int auto_install_state_save(const auto_install_state &state);
// 0 for an empty text, "0" or "none"; 1 for "pending" or "1"; 2 for "stale";
// 0 otherwise.
int auto_install_repair_state_parse(const char *text);
