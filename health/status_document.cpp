// The live status document (see status_document.h).
#include "health/status_document.h"

#include <json-c/json.h>

#include <optional>
#include <string>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "health/failover_state.h"

namespace {

constexpr const char *kStatusDocument = "/tmp/kestrelix/status.json";

// Each section's live failover members join its status entry (replacing
// equal keys); a section without an object entry gets the failover object.
void merge_failover_state(json_object *doc, json_object *failover) {
  json_object_object_foreach(failover, name, live) {
    json_object *entry = json_member(doc, name);
    if (json_object_is_type(live, json_type_object) && json_object_is_type(entry, json_type_object)) {
      json_object_object_foreach(live, key, value) json_object_object_add(entry, key, json_object_get(value));
    } else {
      json_object_object_add(doc, name, json_object_get(live));
    }
  }
}

}  // namespace

json_ptr status_read_with_failover_state() {
  std::optional<std::string> text = file_read_all(env_path(kStatusDocument).c_str());
  json_ptr doc = text ? json_parse_object_strict(*text) : json_ptr();
  if (!doc) doc.reset(json_object_new_object());
  json_ptr failover = failover_state_to_json();
  if (doc && failover) merge_failover_state(doc.get(), failover.get());
  return doc;
}
