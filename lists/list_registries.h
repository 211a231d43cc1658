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
