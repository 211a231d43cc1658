// The auto-install state document /etc/kestrelix/state.json: which managed
// components the system owns, which auto-template sections it has seeded
// and which ownership records are in repair. Always read and written whole.
#pragma once

#include <json-c/json.h>

#include <cstdint>

#include "platform/json_ptr.h"

constexpr int AUTO_INSTALL_SECTION_COUNT = 3;    // awg10, opera, full sections
// awg, opera, zapret2, xray, trusttunnel, naive, marrowby_bridge,
// amnezia_premium_importer, fptn, openflux; older installations kept marker
// files for the first eight.
constexpr int AUTO_INSTALL_COMPONENT_COUNT = 10;
constexpr int AUTO_INSTALL_LEGACY_COMPONENTS = 8;

struct auto_install_component_state {
  bool managed = false;
  int repair = 0;      // 0 none, 1 pending, 2 stale
  bool stale = false;  // the repair tombstone: a pending repair does not count as ownership
};

struct auto_install_state {
  bool section_seeded[AUTO_INSTALL_SECTION_COUNT] = {};
  auto_install_component_state components[AUTO_INSTALL_COMPONENT_COUNT];
};

// The document of the record (version 1, sections, components), or null
// when memory runs out.
json_ptr auto_install_state_to_json(const auto_install_state &state);
// Fills what the object holds into the record and leaves the rest; 1 when
// `object` is a JSON object, else 0.
int auto_install_state_from_json(json_object *object, auto_install_state *out);
// Replaces the document atomically (owner-only file in a 0755 directory);
// 0 or -1.
int auto_install_state_write(json_object *object);
// Writes the record's document; 1 on success, 0 on failure.
int auto_install_state_save(const auto_install_state &state);
// 0 for an empty text, "0" or "none"; 1 for "pending" or "1"; 2 for "stale";
// 0 otherwise.
int auto_install_repair_state_parse(const char *text);
