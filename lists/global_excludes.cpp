// Global excludes expansion (see global_excludes.h). Every entry is checked
// before it joins the exclusions: they end up in engine rules and nft sets.
// List files are read an entry or a line at a time.
#include "lists/global_excludes.h"

#include <unistd.h>

#include <string>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/utf8_text.h"
#include "core/validators.h"
#include "lists/community_lists.h"
#include "lists/community_mode.h"
#include "lists/geoip_data.h"
#include "lists/list_converter.h"
#include "lists/list_validation.h"
#include "lists/ruleset_files.h"
#include "lists/ruleset_reader.h"
#include "platform/fallible_alloc.h"
#include "platform/json_ptr.h"

namespace {

constexpr const char *kModule = "config_lists";

// The entries one file or list adds to one of the global excludes, each
// checked before it joins (they end up in engine rules and nft sets). What a
// list adds is taken back whole when the list cannot be read to its end or
// the memory refuses an entry: it never joins half.
struct exclude_sink {
  config_list &target;
  bool domains;
  size_t start = target.size();
  int added = 0;
  bool refused = false;

  void add(std::string_view text) {
    if (text.empty() || refused) return;
    const bool ok = domains ? is_valid_hostname(text) && !has_non_ascii(text) : lists_is_valid_cidr_line(text) == 1;
    if (!ok) {
      logger_log(LOG_LEVEL_WARN, kModule, "Skipping invalid global exclude entry: %s", utf8_log_quote(text, 64).c_str());
      return;
    }
    if (!alloc_grow_for(&target, 1)) {
      refused = true;
      return;
    }
    target.emplace_back(text);
    ++added;
  }
  // Keeps what was added when `read` is true and nothing was refused; the
  // number kept.
  int keep_if(bool read, const char *name) {
    if (read && !refused) return added;
    if (refused)
      logger_log(LOG_LEVEL_ERR, kModule, "global excludes: memory refused for the entries of %s", name);
    target.resize(start);
    added = 0;
    return 0;
  }
};

// The strings of every group of a grouped list file (a missing file adds
// nothing); false when it cannot be read to its end.
bool add_json_file(exclude_sink &sink, const std::string &path) {
  if (access(path.c_str(), R_OK) != 0) return true;
  return lists_converter_extract_json_list(path.c_str(), nullptr, false, [&sink](std::string_view e) { sink.add(e); });
}

bool add_cidr_lines(exclude_sink &sink, const std::string &path) {
  return lists_append_cidr_file_lines(path.c_str(), [&sink](std::string_view e) { sink.add(e); }) >= 0;
}

// The domain and range items of a binary rule set, read through its JSON
// form; false when that form cannot be read to its end.
bool add_srs_items(exclude_sink &domains, exclude_sink &ips, const std::string &srs, const std::string &name) {
  std::string json = env_path("/tmp/kestrelix/cache") + "/global-excluded-" + name + ".json";
  mkdir_p(env_path("/tmp/kestrelix/cache").c_str(), 0755);
  if (lists_publish_json_sidecar(srs.c_str(), json.c_str()) != 0) return true;
  const ruleset_read_result r = ruleset_read_entries(
      json.c_str(), RULESET_RULE_MEMBERS, [&](ruleset_entry_scope, std::string_view key, std::string_view text) {
        if (key == "domain" || key == "domain_suffix") domains.add(text);
        if (key == "ip_cidr") ips.add(text);
        return true;
      });
  if (!r.ok()) lists_log_unread_file(json.c_str(), r.error);
  unlink(json.c_str());
  return r.ok();
}

// The ranges of a country list.
int add_geoip_list(config_list &target, json_object *list, const char *code) {
  exclude_sink sink{target, false};
  const size_t n = json_object_is_type(list, json_type_array) ? json_object_array_length(list) : 0;
  for (size_t i = 0; i < n; ++i) {
    json_object *item = json_object_array_get_idx(list, i);
    if (json_object_is_type(item, json_type_string)) sink.add(json_object_get_string(item));
  }
  return sink.keep_if(true, code);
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
      v4 += add_geoip_list(global.excluded_geoip_cidrs, list.get(), code.c_str());
    }
    if (!ipv6) continue;
    json_ptr list6(geoip_load_list(code.c_str(), true));
    if (list6) v6 += add_geoip_list(global.excluded_geoip_cidrs, list6.get(), code.c_str());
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
    exclude_sink domains{global.excluded_domains, true};
    exclude_sink ips{global.excluded_ips, false};
    const std::string base = dir + "/" + name;
    bool read;
    if (v2) {
      read = add_json_file(domains, base + "_domains.json") && add_json_file(ips, base + "_ipv4.json") &&
             (!ipv6 || add_json_file(ips, base + "_ipv6.json"));
    } else {
      const std::string srs = base + ".srs";
      read = (access(srs.c_str(), R_OK) != 0 || add_srs_items(domains, ips, srs, name)) &&
             add_cidr_lines(ips, base + "_subnets.txt") && (!ipv6 || add_cidr_lines(ips, base + "_subnets6.txt"));
    }
    const bool whole = read && !domains.refused && !ips.refused;
    const int added = ips.keep_if(whole, name.c_str()) + domains.keep_if(whole, name.c_str());
    if (added == 0)
      logger_log(LOG_LEVEL_WARN, kModule, "global_excluded_community_lists: '%s' not loaded (files missing)",
                 name.c_str());
    community += added;
  }
  if (v4 + v6 + community > 0)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Engine globals expansion: +%d geoip-v4 CIDR, +%d geoip-v6 CIDR, +%d community entries",
               v4, v6, community);
}
