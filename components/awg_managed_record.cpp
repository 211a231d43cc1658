// The record of created internet-detector instances and firewall sections
// (see awg_managed_record.h).
#include "components/awg_managed_record.h"

#include <sys/stat.h>

#include <mutex>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"

namespace {

constexpr const char *kModule = "awg_configurator";
constexpr const char *kRecordPath = "/etc/kestrelix/awg_managed.json";
constexpr mode_t kRecordMode = 0600;

// Callers run on the reload worker, the WAN worker and command threads.
std::mutex g_mutex;

const char *kind_key(awg_managed_kind kind) {
  switch (kind) {
    case awg_managed_kind::detector_instance:
      return "detector_instances";
    case awg_managed_kind::firewall_zone:
      return "firewall_zones";
    case awg_managed_kind::firewall_forwarding:
      return "firewall_forwardings";
  }
  return "";
}

// The record as stored, or an empty one when it is missing or unreadable.
json_ptr load() {
  std::optional<std::string> text = file_read_all(awg_managed_record_path().c_str());
  json_ptr doc = text ? json_parse_object_strict(*text) : json_ptr();
  return doc ? std::move(doc) : json_ptr(json_object_new_object());
}

int save(json_object *doc) {
  const std::string path = awg_managed_record_path();
  if (mkdir_parent(path.c_str()) != 0) return -1;
  const char *text = json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PRETTY);
  if (file_write_atomic(path.c_str(), std::string_view(text), kRecordMode) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to save the record of managed interface state at %s", path.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

std::string awg_managed_record_path() { return env_path(kRecordPath); }

int awg_managed_record_add(awg_managed_kind kind, const char *section, const char *iface) {
  if (!section || !*section || !iface || !*iface) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  json_ptr doc = load();
  json_object *group = json_get_or_add_object(doc.get(), kind_key(kind), true);
  const char *known = json_get_string(group, section);
  if (known && std::string_view(known) == iface) return 0;
  json_object_object_add(group, section, json_object_new_string(iface));
  return save(doc.get());
}

int awg_managed_record_holds(awg_managed_kind kind, const char *section, const char *iface) {
  if (!section || !*section) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  json_ptr doc = load();
  const char *known = json_get_string(json_member(doc.get(), kind_key(kind)), section);
  if (!known) return 0;
  return !iface || std::string_view(known) == iface ? 1 : 0;
}

std::string awg_managed_record_owner(awg_managed_kind kind, const char *section) {
  if (!section || !*section) return {};
  std::lock_guard<std::mutex> lock(g_mutex);
  json_ptr doc = load();
  const char *known = json_get_string(json_member(doc.get(), kind_key(kind)), section);
  return known ? known : "";
}

int awg_managed_record_forget(awg_managed_kind kind, const char *section) {
  if (!section || !*section) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  json_ptr doc = load();
  json_object *group = json_get_or_add_object(doc.get(), kind_key(kind), false);
  if (!group || !json_has_key(group, section)) return 0;
  json_object_object_del(group, section);
  return save(doc.get());
}
