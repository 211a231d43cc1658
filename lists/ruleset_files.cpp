// Local rule-set writers and lookups (see ruleset_files.h).
#include "lists/ruleset_files.h"

#include <unistd.h>

#include <cstring>

#include "core/file_utils.h"
#include "core/logger.h"
#include "lists/list_converter.h"
#include "lists/list_validation.h"
#include "lists/work_dirs.h"
#include "platform/json_ptr.h"

namespace {

constexpr int kJsonFlags = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;

int write_single_rule(const char *path, json_object *rule) {
  json_ptr doc(json_object_new_object());
  json_object_object_add(doc.get(), "version", json_object_new_int(1));
  json_object *rules = json_object_new_array();
  json_object_array_add(rules, rule);
  json_object_object_add(doc.get(), "rules", rules);
  return lists_loader_write_file(path, json_object_to_json_string_ext(doc.get(), kJsonFlags));
}

bool readable(const std::string &path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

int lists_loader_write_domain_ruleset(const char *path, json_object *entries) {
  if (!path || !entries || !json_object_is_type(entries, json_type_array)) return -1;
  if (lists_loader_ensure_dirs() != 0) return -1;
  json_object *suffix = json_object_new_array(), *regex = json_object_new_array(),
              *keyword = json_object_new_array(), *full = json_object_new_array();
  for (size_t i = 0; i < json_object_array_length(entries); ++i) {
    json_object *item = json_object_array_get_idx(entries, i);
    if (json_object_is_type(item, json_type_string))
      lists_singbox_sort_domain_entry(json_object_get_string(item), suffix, regex, keyword, full);
  }
  size_t total = json_object_array_length(suffix) + json_object_array_length(regex) +
                 json_object_array_length(keyword) + json_object_array_length(full);
  json_object *rule = json_object_new_object();
  lists_singbox_fill_domain_rule(rule, suffix, regex, keyword, full);
  if (total == 0) {
    json_object_put(rule);
    return -1;
  }
  return write_single_rule(path, rule);
}

int lists_loader_write_ip_ruleset(const char *path, json_object *entries) {
  if (!path || !entries || !json_object_is_type(entries, json_type_array)) return -1;
  if (lists_loader_ensure_dirs() != 0) return -1;
  json_object *cidrs = json_object_new_array();
  for (size_t i = 0; i < json_object_array_length(entries); ++i) {
    json_object *item = json_object_array_get_idx(entries, i);
    const char *text = json_object_is_type(item, json_type_string) ? json_object_get_string(item) : nullptr;
    if (!text || !*text) continue;
    std::string entry = text;
    if (!std::strchr(text, '/')) entry += std::strchr(text, ':') ? "/128" : "/32";
    if (entry.size() > 63 || !lists_is_valid_cidr_line(entry.c_str())) {
      logger_log(LOG_LEVEL_WARN, "lists_loader", "Skipping invalid IP/CIDR while materializing ruleset: %.64s", text);
      continue;
    }
    json_object_array_add(cidrs, json_object_new_string(entry.c_str()));
  }
  if (json_object_array_length(cidrs) == 0) {
    json_object_put(cidrs);
    return -1;
  }
  json_object *rule = json_object_new_object();
  json_object_object_add(rule, "ip_cidr", cidrs);
  return write_single_rule(path, rule);
}

json_object *lists_converter_extract_json_list(const char *path, const char *group, bool aggregate_ipv4) {
  if (!path) return nullptr;
  auto text = file_read_all(path);
  if (!text) return nullptr;
  json_object *list = lists_converter_collect_json_strings(text->c_str(), group);
  if (!list) return nullptr;
  if (json_object_array_length(list) == 0) {
    json_object_put(list);
    return nullptr;
  }
  return aggregate_ipv4 ? lists_converter_aggregate_ipv4_24(list) : list;
}

int lists_ruleset_live_path(const char *tag, std::string &out) {
  if (!tag || !*tag) return -1;
  for (const char *ext : {".srs", ".json"}) {
    std::string path = lists_ruleset_file(tag, ext);
    if (readable(path)) {
      out = path;
      return 0;
    }
  }
  return -1;
}

int lists_find_ruleset_path(const char *file_name, std::string &out) {
  if (!file_name || !*file_name) return -1;
  const std::string &staged = disable_fakeip_rulesets_override();
  if (!staged.empty() && readable(staged + "/" + file_name)) {
    out = staged + "/" + file_name;
    return 0;
  }
  std::string live = lists_rulesets_dir() + "/" + file_name;
  if (!readable(live)) return -1;
  out = live;
  return 0;
}

int singbox_find_staged_ruleset_json(const char *name, std::string &out) {
  if (!name || !*name) return -1;
  return lists_find_ruleset_path((std::string(name) + ".json").c_str(), out);
}

int lists_find_ruleset_file(const char *name, std::string &out, int *format) {
  if (!name || !*name) return -1;
  if (lists_find_ruleset_path((std::string(name) + ".json").c_str(), out) == 0) {
    if (format) *format = LISTS_FORMAT_JSON;
    return 0;
  }
  if (lists_find_ruleset_path((std::string(name) + ".srs").c_str(), out) == 0) {
    if (format) *format = LISTS_FORMAT_SRS;
    return 0;
  }
  return -1;
}

int lists_convert_local_list_to_ruleset(const char *name, const char *source_path, std::string &out) {
  if (!name || !*name || !source_path || access(source_path, R_OK) != 0) return -1;
  const std::string &staged = disable_fakeip_rulesets_override();
  std::string target = (staged.empty() ? lists_rulesets_dir() : staged) + "/" + name + ".json";
  auto text = file_read_all(source_path);
  if (!text || lists_converter_mixed_to_ruleset(text->c_str(), target.c_str()) != 0) return -1;
  out = target;
  return 0;
}

bool lists_is_wildcard_ruleset_file(const char *file_name) { return file_name && text_ends_with(file_name, "-wildcard.json"); }

int lists_detect_format_checked(const char *content, size_t size) {
  if (!content || size <= 2) return LISTS_FORMAT_UNKNOWN;
  return lists_converter_detect_format(content, size);
}
