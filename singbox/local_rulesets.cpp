// Local rule sets of the document (see local_rulesets.h).
#include "singbox/local_rulesets.h"

#include <cstring>
#include <string>

#include "core/logger.h"
#include "lists/list_converter.h"
#include "lists/ruleset_files.h"

namespace {

constexpr const char *kModule = "lists_singbox";

}  // namespace

int local_rulesets_register(singbox_config *doc, const char *tag, const char *format, const char *path) {
  if (!doc || !tag || !*tag || !path) return -1;
  json_object *route = nullptr, *sets = nullptr;
  if (json_object_object_get_ex(doc, "route", &route) && json_object_object_get_ex(route, "rule_set", &sets) &&
      json_object_is_type(sets, json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(sets); ++i) {
      json_object *entry = json_object_array_get_idx(sets, i), *t = nullptr, *p = nullptr;
      if (!json_object_object_get_ex(entry, "tag", &t) || std::strcmp(json_object_get_string(t), tag) != 0) continue;
      if (json_object_object_get_ex(entry, "path", &p) && std::strcmp(json_object_get_string(p), path) == 0) return 0;
      logger_log(LOG_LEVEL_ERR, kModule, "Rule-set tag %s already names another file; refusing %s", tag, path);
      return -1;
    }
  }
  return sing_box_cm_add_local_ruleset(doc, tag, format, path);
}

int local_rulesets_materialize(singbox_config *doc, json_object *tags, const char *tag, local_ruleset_file &file) {
  if (!doc || !tag || !*tag || file.publish() != 0) return -1;
  if (local_rulesets_register(doc, tag, "source", file.path().c_str()) != 0) return -1;
  json_object *item = tags ? json_object_new_string(tag) : nullptr;
  if (item && json_object_array_add(tags, item) != 0) json_object_put(item);
  return 0;
}
