// Global excludes expansion (see global_excludes.h). Every entry is checked
// before it joins the exclusions: they end up in engine rules and nft sets.
#include "lists/global_excludes.h"

#include <unistd.h>

#include <string>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/validators.h"
#include "lists/community_lists.h"
#include "lists/community_mode.h"
#include "lists/geoip_data.h"
#include "lists/list_converter.h"
#include "lists/list_validation.h"
#include "platform/json_ptr.h"

namespace {

constexpr const char *kModule = "config_lists";

// Appends the checked entries of source; the number appended.
int append_checked(config_list &target, json_object *source, bool domains) {
  if (!source || !json_object_is_type(source, json_type_array)) return 0;
  int n = 0;
  for (size_t i = 0; i < json_object_array_length(source); ++i) {
    json_object *item = json_object_array_get_idx(source, i);
    const char *text = json_object_is_type(item, json_type_string) ? json_object_get_string(item) : nullptr;
    if (!text || !*text) continue;
    bool ok = domains ? (is_valid_hostname(text) && !has_non_ascii(text)) : lists_is_valid_cidr_line(text) == 1;
    if (!ok) {
      logger_log(LOG_LEVEL_WARN, kModule, "Skipping invalid global exclude entry: %.64s", text);
      continue;
    }
    target.emplace_back(text);
    ++n;
  }
  return n;
}

int append_json_file(config_list &target, const std::string &path, bool domains) {
  auto text = file_read_all(path.c_str());
  if (!text) return 0;
  json_ptr strings(lists_converter_collect_json_strings(text->c_str(), nullptr));
  return append_checked(target, strings.get(), domains);
}

// The domain and range items of a binary rule set, read through its JSON form.
int append_srs_items(config_results &global, const std::string &srs, const std::string &name) {
  std::string json = env_path("/tmp/kestrelix/cache") + "/global-excluded-" + name + ".json";
  mkdir_p(env_path("/tmp/kestrelix/cache").c_str(), 0755);
  if (lists_publish_json_sidecar(srs.c_str(), json.c_str()) != 0) return 0;
  auto text = file_read_all(json.c_str());
  unlink(json.c_str());
  json_ptr doc(text && json_parse_fits(*text) ? json_tokener_parse(text->c_str()) : nullptr);
  json_object *rules = nullptr;
  if (!doc || !json_object_object_get_ex(doc.get(), "rules", &rules) || !json_object_is_type(rules, json_type_array))
    return 0;
  int n = 0;
  for (size_t i = 0; i < json_object_array_length(rules); ++i) {
    json_object *rule = json_object_array_get_idx(rules, i), *list = nullptr;
    for (const char *key : {"domain", "domain_suffix"})
      if (json_object_object_get_ex(rule, key, &list)) n += append_checked(global.excluded_domains, list, true);
    if (json_object_object_get_ex(rule, "ip_cidr", &list)) n += append_checked(global.excluded_ips, list, false);
  }
  return n;
}

int cidr_file_lines(config_list &target, const std::string &path) {
  json_ptr lines(json_object_new_array());
  const int n = lists_append_cidr_file_lines(lines.get(), path.c_str());
  config_list read = config_list_from_json(lines.get());
  target.insert(target.end(), read.begin(), read.end());
  return n;
}

}  // namespace

void config_lists_apply_global_excludes(const config_record *config, apply_build &build) {
  if (!config) return;
  config_lists_expand_global_excludes(config, build);
}

void config_lists_expand_global_excludes(const config_record *config, apply_build &build) {
  if (!config) return;
  config_results &global = build.global;
  bool ipv6 = global.ipv6_effective;
  int v4 = 0, v6 = 0, community = 0;
  for (const std::string &code : geoip_collect_active_codes(config)) {
    json_ptr list(geoip_load_list(code.c_str(), false));
    if (!list) {
      logger_log(LOG_LEVEL_WARN, kModule, "global_excluded_geoip: file not loaded for cc=%s", code.c_str());
    } else {
      v4 += append_checked(global.excluded_geoip_cidrs, list.get(), false);
    }
    if (!ipv6) continue;
    json_ptr list6(geoip_load_list(code.c_str(), true));
    if (list6) v6 += append_checked(global.excluded_geoip_cidrs, list6.get(), false);
  }
  bool v2 = lists_community_mode() == 2;
  std::string dir = lists_rulesets_dir();
  for (const auto &listed : config->excluded_community_lists) {
    const char *raw = listed.c_str();
    if (!*raw) continue;
    if (!lists_community_name_is_valid(raw)) {
      logger_log(LOG_LEVEL_WARN, kModule, "global_excluded_community_lists: invalid name refused: %.64s", raw);
      continue;
    }
    std::string name = raw;
    int added = 0;
    if (v2) {
      added += append_json_file(global.excluded_domains, dir + "/" + name + "_domains.json", true);
      added += append_json_file(global.excluded_ips, dir + "/" + name + "_ipv4.json", false);
      if (ipv6) added += append_json_file(global.excluded_ips, dir + "/" + name + "_ipv6.json", false);
    } else {
      std::string srs = dir + "/" + name + ".srs";
      if (access(srs.c_str(), R_OK) == 0) added += append_srs_items(global, srs, name);
      added += cidr_file_lines(global.excluded_ips, dir + "/" + name + "_subnets.txt");
      if (ipv6) added += cidr_file_lines(global.excluded_ips, dir + "/" + name + "_subnets6.txt");
    }
    if (added == 0)
      logger_log(LOG_LEVEL_WARN, kModule, "global_excluded_community_lists: '%s' not loaded (files missing)",
                 name.c_str());
    community += added;
  }
  if (v4 + v6 + community > 0)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Engine globals expansion: +%d geoip-v4 CIDR, +%d geoip-v6 CIDR, +%d community entries",
               v4, v6, community);
}
