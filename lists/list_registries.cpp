// Per-section list registries and the missing-lists hash (see
// list_registries.h).
#include "lists/list_registries.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/json_helpers.h"
#include "core/logger.h"
#include "platform/json_ptr.h"
#include "platform/process_wide.h"

namespace {

struct download_slot {
  std::string section;
  json_ptr failed;
};

struct count_slot {
  std::string section;
  int32_t count = 0;
};

struct missing_slot {
  std::string section;
  json_ptr lists;
};

// The download registry, shared with the health worker: its readers hold the
// lock through lists_download_registry_mutex().
struct download_registry {
  std::mutex lock;
  std::vector<download_slot> slots;
};

// The loaders' registries, touched by the apply thread only.
struct loader_registries {
  std::vector<count_slot> count_slots;
  std::vector<missing_slot> missing_slots;
  std::vector<std::string> reported;  // section 0x1F list, named in this piece of work
};

// The unit's process-wide registries.
struct registries {
  download_registry download;
  loader_registries loader;
};

registries &registry() { return process_wide<registries>(); }

// A slot keeps a section's name cut to this many characters; every lookup
// compares that form, so a longer name finds the slot it took.
constexpr size_t kSlotNameMax = 63;

std::string_view slot_name(const char *section) { return std::string_view(section).substr(0, kSlotNameMax); }

template <typename Slot>
Slot *find_slot(std::vector<Slot> &slots, const char *section) {
  const std::string_view name = slot_name(section);
  for (Slot &slot : slots)
    if (slot.section == name) return &slot;
  return nullptr;
}

uint64_t rotl(uint64_t v, unsigned bits) {
  bits &= 63;
  return bits ? (v << bits) | (v >> (64 - bits)) : v;
}

}  // namespace

std::mutex &lists_download_registry_mutex() { return registry().download.lock; }

void lists_download_reset_section_stats() {
  std::lock_guard<std::mutex> lock(registry().download.lock);
  registry().download.slots.clear();
}

int lists_download_registry_slot(const char *section) {
  if (!section || !*section) return -1;
  std::vector<download_slot> &slots = registry().download.slots;
  if (const download_slot *slot = find_slot(slots, section)) return static_cast<int>(slot - slots.data());
  if (slots.size() >= LISTS_REGISTRY_SLOTS) return -1;
  slots.push_back({std::string(slot_name(section)), nullptr});
  return static_cast<int>(slots.size() - 1);
}

int lists_download_registry_count() { return static_cast<int>(registry().download.slots.size()); }

const char *lists_download_registry_section(int slot) {
  if (slot < 0 || slot >= lists_download_registry_count()) return nullptr;
  return registry().download.slots[slot].section.c_str();
}

json_object *lists_download_registry_failed(int slot) {
  if (slot < 0 || slot >= lists_download_registry_count()) return nullptr;
  return registry().download.slots[slot].failed.get();
}

void lists_download_count_section_list(const char *section) {
  std::lock_guard<std::mutex> lock(registry().download.lock);
  lists_download_registry_slot(section);
}

void lists_download_note_failed_list(const char *section, const char *tag) {
  if (!tag || !*tag) return;
  std::lock_guard<std::mutex> lock(registry().download.lock);
  int slot = lists_download_registry_slot(section);
  if (slot < 0) return;
  json_ptr &failed = registry().download.slots[slot].failed;
  if (!failed) failed.reset(json_object_new_array());
  // A name the memory refused is not recorded.
  if (failed && !json_string_array_contains(failed.get(), tag)) json_push(failed.get(), json_object_new_string(tag));
}

void lists_loader_count_section_list(const char *section) {
  if (!section) return;
  std::vector<count_slot> &slots = registry().loader.count_slots;
  if (count_slot *slot = find_slot(slots, section)) {
    ++slot->count;
    return;
  }
  if (slots.size() < LISTS_REGISTRY_SLOTS) slots.push_back({std::string(slot_name(section)), 1});
}

int lists_loader_section_list_count(const char *section) {
  if (!section) return 0;
  const count_slot *slot = find_slot(registry().loader.count_slots, section);
  return slot ? slot->count : 0;
}

void lists_loader_note_missing_list(const char *section, const char *list) {
  if (!section || !list) return;
  // Said also when the section finds no slot or no memory to be recorded in.
  logger_log(LOG_LEVEL_WARN, "lists_loader", "Section %s: list unavailable: %s", section, list);
  std::vector<missing_slot> &slots = registry().loader.missing_slots;
  missing_slot *target = find_slot(slots, section);
  if (!target) {
    if (slots.size() >= LISTS_REGISTRY_SLOTS) return;
    json_ptr lists(json_object_new_array());
    if (!lists) return;
    slots.push_back({std::string(slot_name(section)), std::move(lists)});
    target = &slots.back();
  }
  json_push(target->lists.get(), json_object_new_string(list));
}

void lists_report_not_applied(const char *module, const std::string &section, const std::string &list, const std::string &path,
                              const char *failure) {
  loader_registries &r = registry().loader;
  std::string key = section + '\x1f' + list;
  if (std::find(r.reported.begin(), r.reported.end(), key) == r.reported.end()) {
    logger_log(LOG_LEVEL_ERR, module, "Section %s: list %s not applied: %s %s", section.c_str(), list.c_str(), path.c_str(),
               failure ? failure : LISTS_FILE_UNREAD);
    r.reported.push_back(std::move(key));
  }
  json_object *noted = lists_loader_missing_lists(section.c_str());
  if (!json_string_array_contains(noted, list.c_str())) lists_loader_note_missing_list(section.c_str(), list.c_str());
}

void lists_report_forget() { registry().loader.reported.clear(); }

json_object *lists_loader_missing_lists(const char *section) {
  if (!section) return nullptr;
  const missing_slot *slot = find_slot(registry().loader.missing_slots, section);
  return slot ? slot->lists.get() : nullptr;
}

std::vector<std::pair<std::string, json_ptr>> lists_loader_take_missing_lists() {
  std::vector<std::pair<std::string, json_ptr>> taken;
  for (auto &slot : registry().loader.missing_slots) taken.emplace_back(std::move(slot.section), std::move(slot.lists));
  registry().loader.missing_slots.clear();
  return taken;
}

void lists_loader_reset_section_stats() {
  registry().loader.missing_slots.clear();
  registry().loader.count_slots.clear();
}

lists_missing_hash::lists_missing_hash() : seen(json_object_new_object()) {}
lists_missing_hash::~lists_missing_hash() { json_object_put(seen); }

int lists_missing_hash_add(lists_missing_hash *hash, const char *section, json_object *array) {
  if (!array) return 0;
  if (!json_object_is_type(array, json_type_array)) return 0;
  int n = static_cast<int>(json_object_array_length(array));
  if (!hash || !hash->seen || !section) return n;
  for (int i = 0; i < n; ++i) {
    const char *text = json_object_get_string(json_object_array_get_idx(array, i));
    if (!text || !*text) continue;
    std::string key = std::string(section) + '\x1f' + text;
    if (json_object_object_get_ex(hash->seen, key.c_str(), nullptr)) continue;
    json_object_object_add(hash->seen, key.c_str(), json_object_new_boolean(1));
    uint64_t h = 0x14650fb0739d0383ULL;
    for (unsigned char c : key) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
    hash->first ^= rotl(h, static_cast<unsigned>(h & 63));
    hash->second += h * 0x9e3779b97f4a7c15ULL;
    ++hash->count;
  }
  return n;
}

void lists_missing_hash_add_status(lists_missing_hash *hash, json_object *status) {
  if (!status || !json_object_is_type(status, json_type_object)) return;
  json_object_object_foreach(status, name, value) {
    if (name[0] == '_' || !json_object_is_type(value, json_type_object)) continue;
    json_object *missing = nullptr;
    if (json_object_object_get_ex(value, "missing_lists", &missing)) lists_missing_hash_add(hash, name, missing);
  }
}

uint64_t lists_missing_hash_value(const lists_missing_hash *hash) {
  if (!hash || hash->count == 0) return 0;
  uint64_t t = hash->first ^ rotl(hash->second, 17);
  uint64_t m = hash->count * 0xd6e8feb86659fd93ULL;
  return t == m ? 1 : (t ^ m);
}
