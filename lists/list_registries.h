// What happened to each routing section's lists during one apply: the tags
// the download run could not obtain, how many lists each section uses and
// which lists the loaders found unavailable; and the order-independent hash
// of a set of missing lists that tells the health worker something changed.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_ptr.h"

constexpr int LISTS_REGISTRY_SLOTS = 25;

// List-download registry (shared with the health worker: hold the mutex).
std::mutex &lists_download_registry_mutex();
void lists_download_reset_section_stats();
void lists_download_count_section_list(const char *section);
void lists_download_note_failed_list(const char *section, const char *tag);
// The caller holds the mutex. Slot index, or -1.
int lists_download_registry_slot(const char *section);
int lists_download_registry_count();  // caller holds the mutex
const char *lists_download_registry_section(int slot);
json_object *lists_download_registry_failed(int slot);  // borrowed, may be none

// List-count registry and unavailable-lists registry (apply thread only).
void lists_loader_count_section_list(const char *section);
int lists_loader_section_list_count(const char *section);  // 0 when unknown
void lists_loader_note_missing_list(const char *section, const char *list);
json_object *lists_loader_missing_lists(const char *section);  // borrowed, may be none

// What a list's file does instead of being applied, in the line that names
// it (after the file's path).
constexpr const char *LISTS_FILE_ABSENT = "is not there";
constexpr const char *LISTS_NOT_DOWNLOADED = "is not downloaded";
constexpr const char *LISTS_FILE_UNREAD = "cannot be read whole";
constexpr const char *LISTS_FILE_NO_ENTRY = "holds no usable entry";
constexpr const char *LISTS_FILE_UNWRITTEN = "cannot be written as a rule set";
constexpr const char *LISTS_FILE_NOT_ADDED = "cannot be added to the engine's configuration";
constexpr const char *LISTS_SET_LOAD_REFUSED = "cannot be loaded into its nft set";
constexpr const char *LISTS_FILE_NO_MEMORY = "needs more memory than the system grants";
// A section's list that cannot be applied (every reader: the engine's
// configuration, the nft sets, the dnsmasq files): ERR under `module`
// "Section %s: list %s not applied: %s %s" with the file and what it does,
// once per section and list in a piece of work, and the list noted
// unavailable (lists_loader_note_missing_list) unless the registry holds it
// already, so the health worker counts it. The caller leaves the list out
// whole and goes on with the others.
void lists_report_not_applied(const char *module, const std::string &section, const std::string &list, const std::string &path,
                              const char *failure);
// The next piece of work names its lists afresh.
void lists_report_forget();
// Hands over every section's unavailable lists noted since the registry was
// last cleared (section order, each array as noted) and forgets them.
std::vector<std::pair<std::string, json_ptr>> lists_loader_take_missing_lists();
void lists_loader_reset_section_stats();

struct lists_missing_hash {
  uint64_t first = 0;
  uint64_t second = 0;
  uint64_t count = 0;
  json_object *seen = nullptr;  // owned
  lists_missing_hash();
  ~lists_missing_hash();
  lists_missing_hash(const lists_missing_hash &) = delete;
  lists_missing_hash &operator=(const lists_missing_hash &) = delete;
};

// Adds (section, element) for every element; the array's length, 0 for a
// value that is not an array.
int lists_missing_hash_add(lists_missing_hash *hash, const char *section, json_object *array);
void lists_missing_hash_add_status(lists_missing_hash *hash, json_object *status);
uint64_t lists_missing_hash_value(const lists_missing_hash *hash);
