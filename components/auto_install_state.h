// The auto-install state document /etc/kestrelix/state.json: which managed
// components the system owns, which auto-template sections it has seeded
// and which ownership records are in repair; and the two marker files of the
// maintenance pass's one-time steps. The document is always read whole,
// changed in memory and written back whole; every accessor is one load,
// change and save and keeps nothing between calls.
#pragma once

#include <json-c/json.h>

#include <vector>

#include "components/auto_install_result.h"
#include "platform/function_ref.h"
#include "platform/json_ptr.h"

constexpr int AUTO_INSTALL_SECTION_COUNT = 3;    // awg10, opera, full sections
// awg, opera, zapret2, xray, trusttunnel, naive, marrowby_bridge,
// amnezia_premium_importer, fptn, openflux; older installations kept marker
// files for the first eight.
constexpr int AUTO_INSTALL_COMPONENT_COUNT = 10;
constexpr int AUTO_INSTALL_LEGACY_COMPONENTS = 8;

// Section index: 0 awg10, 1 opera, 2 full sections.
constexpr int AUTO_INSTALL_SECTION_AWG10 = 0;
constexpr int AUTO_INSTALL_SECTION_OPERA = 1;
constexpr int AUTO_INSTALL_SECTION_FULL = 2;

// Component indexes that units outside the maintenance pass name.
constexpr int AUTO_INSTALL_COMPONENT_AWG = 0;
constexpr int AUTO_INSTALL_COMPONENT_OPERA = 1;
constexpr int AUTO_INSTALL_COMPONENT_ZAPRET2 = 2;
constexpr int AUTO_INSTALL_COMPONENT_XRAY = 3;
constexpr int AUTO_INSTALL_COMPONENT_TRUSTTUNNEL = 4;
constexpr int AUTO_INSTALL_COMPONENT_NAIVE = 5;
constexpr int AUTO_INSTALL_COMPONENT_MARROWBY_BRIDGE = 6;
constexpr int AUTO_INSTALL_COMPONENT_FPTN = 8;
constexpr int AUTO_INSTALL_COMPONENT_OPENFLUX = 9;

enum auto_install_repair_state : int {
  AUTO_INSTALL_REPAIR_NONE = 0,
  AUTO_INSTALL_REPAIR_PENDING = 1,
  AUTO_INSTALL_REPAIR_STALE = 2,
};

struct auto_install_component_state {
  bool managed = false;
  int repair_state = AUTO_INSTALL_REPAIR_NONE;
  bool tombstone = false;  // a pending repair does not count as ownership
  // The first-run sync turned the component's flag on: the flag keeps the
  // owner's component, it does not hand it to the system. Forgotten once
  // the flag is seen off (the next "on" is the owner's) or the system owns
  // the component.
  bool flag_from_first_run = false;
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

// Results of auto_install_state_read.
constexpr int AUTO_INSTALL_STATE_LOADED = 1;
constexpr int AUTO_INSTALL_STATE_MISSING = 0;
constexpr int AUTO_INSTALL_STATE_CORRUPT = -1;
// Zero-fills the record and fills it from the document. A document that
// does not parse (or whose root is not an object) is moved aside to
// "state.json.corrupt" before anything can overwrite it, so the ownership
// records it held can still be recovered by hand; it then reads as defaults.
int auto_install_state_read(auto_install_state *out);
// The same, always 1.
int auto_install_state_load(auto_install_state *out);

// 0 for none, an empty text, "0" or "none"; 1 for "pending" or "1"; 2 for
// "stale"; 0 otherwise.
int auto_install_repair_state_parse(const char *text);

// Readers of one entry (index out of range: false / none).
bool auto_install_section_seeded(int index);
bool auto_install_component_managed(int index);
int auto_install_repair_state_get(int index);
bool auto_install_tombstone_get(int index);
// Managed, or a pending repair without a tombstone.
bool auto_install_component_owned(const auto_install_component_state &component);

// Writers of one entry; 1 when saved, 0 otherwise.
int auto_install_mark_owned(int index);  // managed; no repair, tombstone or first-run flag
int auto_install_clear_owned(int index);
int auto_install_set_repair_pending(int index);
int auto_install_set_repair_stale(int index);
int auto_install_clear_repair_state(int index);
int auto_install_set_tombstone(int index);
int auto_install_clear_tombstone(int index);
bool auto_install_flag_from_first_run(int index);
// Records that the first-run sync turns on the flags of `indexes`.
int auto_install_note_flags_from_first_run(const std::vector<int> &indexes);
int auto_install_clear_flag_from_first_run(int index);
// After a successful install: 0 once ownership is saved; otherwise the
// repair state becomes pending, the step (may be null) gets the reason
// unless it has one, and -1.
int auto_install_mark_owned_or_repair(auto_install_step *step, int index, const char *display_name);

// Persists the seeded flags of the sections that exist in UCI.
void auto_install_set_sections_seeded(bool awg10, bool opera, bool full);
// Records the seeded flags from what a sections auto-load wanted and what
// now exists in UCI.
void auto_install_check_sections_seeded(bool awg10_wanted, bool opera_wanted);

// The marker files beside the document; only their existence is tested.
enum auto_install_marker : int {
  AUTO_INSTALL_MARKER_DAEMON_INIT = 0,        // the first-run sync has run
  AUTO_INSTALL_MARKER_OWNERSHIP_MIGRATED = 1,  // the ownership migration has run
};
bool auto_install_marker_exists(auto_install_marker marker);
// Creates /etc/kestrelix (0755) and writes the marker; 0 or -1.
int auto_install_marker_write(auto_install_marker marker);

// The one-time ownership migration of installations from before ownership
// was tracked. A component is adopted only when `adoptable` says so for its
// index (installed and handed to the system by its auto_config flag): a
// component the owner installed by hand stays the owner's. Skipped once the
// marker exists; the marker is written only when every adoption was saved.
// 1 ran and completed, 0 skipped, -1 incomplete (retried on the next run).
int auto_install_migrate_ownership(function_ref<bool(int index)> adoptable);
