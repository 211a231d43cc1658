// Global excludes expansion (see global_excludes.h). Every entry is checked
// before it joins the exclusions: they end up in engine rules and nft sets.
// List files are read an entry or a line at a time, and a list joins whole
// or not at all.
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
#include "platform/fallible_alloc.h"

namespace {

constexpr const char *kModule = "config_lists";
constexpr std::string_view kExactPrefix = "full:";
constexpr const char *kMemoryRefused = "the memory for its entries was refused";

bool domain_is_valid(std::string_view entry) {
  if (entry.substr(0, kExactPrefix.size()) == kExactPrefix) entry.remove_prefix(kExactPrefix.size());
  return is_valid_hostname(entry) && !has_non_ascii(entry);
}

// The bytes the strings made from `texts` take beside their vector: a text
// longer than a string holds in itself gets a block of its own.
size_t string_blocks_for(const text_arena &texts) {
  const size_t held_inline = std::string().capacity();
  size_t bytes = 0;
  for (text_ref text : texts)
    if (text.size() > held_inline) bytes += text.size() + 1;
  return bytes;
}

bool room_for(config_list &to, const text_arena &texts) { return texts.empty() || alloc_grow_for(&to, texts.size()); }

void append(config_list &to, const text_arena &texts) {
  for (text_ref text : texts) to.emplace_back(text);
}

// The strings of every group of a grouped list file (a missing file adds
// nothing); false when it cannot be read to its end (ERR logged).
bool add_json_file(const std::string &path, lists_entry_fn to) {
  if (access(path.c_str(), R_OK) != 0) return true;
  return lists_converter_extract_json_list(path.c_str(), nullptr, false, to);
}

bool add_cidr_lines(const std::string &path, lists_entry_fn to) {
  return lists_append_cidr_file_lines(path.c_str(), to) >= 0;
}

// The domain and range items of a binary rule set, read through its JSON
// form; why the list cannot be applied, or "" once they were read whole.
std::string add_srs_items(global_exclude_list &list, const std::string &srs, const std::string &name) {
  const std::string dir = env_path("/tmp/kestrelix/cache");
  const std::string json = dir + "/global-excluded-" + name + ".json";
  if (mkdir_p(dir.c_str(), 0755) != 0 || lists_publish_json_sidecar(srs.c_str(), json.c_str()) != 0)
    return "its rule set " + srs + " cannot be decompiled";
  const ruleset_read_result r = lists_read_exclusion_entries(json.c_str(), [&list](bool range, std::string_view e) {
    range ? list.add_range(e) : list.add_domain(e);
    return true;
  });
  if (!r.ok()) lists_log_unread_file(json.c_str(), r.error);
  unlink(json.c_str());
  return r.ok() ? "" : srs + " " + ruleset_read_error_text(r);
}

// Reads one community list, in the community list mode in force, into
// `list`; why it cannot be applied, or "" once every file of it was read
// whole (a missing file adds nothing).
std::string read_community_list(const std::string &base, const std::string &name, bool v2, bool ipv6,
                                global_exclude_list &list) {
  const auto domains = [&list](std::string_view e) { list.add_domain(e); };
  const auto ranges = [&list](std::string_view e) { list.add_range(e); };
  struct part {
    std::string path;
    lists_entry_fn to;
    bool wanted;
  };
  if (v2) {
    const part parts[] = {{base + "_domains.json", domains, true},
                          {base + "_ipv4.json", ranges, true},
                          {base + "_ipv6.json", ranges, ipv6}};
    for (const part &p : parts)
      if (p.wanted && !add_json_file(p.path, p.to)) return p.path + " cannot be read to its end";
    return {};
  }
  const std::string srs = base + ".srs";
  if (access(srs.c_str(), R_OK) == 0)
    if (std::string why = add_srs_items(list, srs, name); !why.empty()) return why;
  const part parts[] = {{base + "_subnets.txt", ranges, true}, {base + "_subnets6.txt", ranges, ipv6}};
  for (const part &p : parts)
    if (p.wanted && !add_cidr_lines(p.path, p.to)) return p.path + " cannot be read to its end";
  return {};
}

// The ranges of one family of a country; the number added.
int add_country(config_results &global, const std::string &code, bool ipv6) {
  global_exclude_list list;
  const geoip_list_status status =
      geoip_load_list(code.c_str(), ipv6, [&list](std::string_view e) { list.add_range(e); });
  if (status == geoip_list_status::missing) {
    if (!ipv6) logger_log(LOG_LEVEL_WARN, kModule, "global_excluded_geoip: file not loaded for cc=%s", code.c_str());
    return 0;
  }
  const char *why = nullptr;
  if (status != geoip_list_status::read)
    why = geoip_list_status_text(status);
  else if (!list.add_to(global.excluded_domains, global.excluded_geoip_cidrs))  // ranges only: no domain joins
    why = kMemoryRefused;
  if (why) {
    logger_log(LOG_LEVEL_ERR, kModule, "global_excluded_geoip: cc=%s IPv%d left out: %s", code.c_str(), ipv6 ? 6 : 4,
               why);
    return 0;
  }
  return static_cast<int>(list.size());
}

// The entries of one excluded community list; the number added.
int add_community_list(config_results &global, const std::string &dir, const std::string &name, bool v2) {
  global_exclude_list list;
  std::string why = read_community_list(dir + "/" + name, name, v2, global.ipv6_effective, list);
  if (why.empty() && !list.add_to(global.excluded_domains, global.excluded_ips)) why = kMemoryRefused;
  if (!why.empty()) {
    logger_log(LOG_LEVEL_ERR, kModule, "global_excluded_community_lists: '%s' left out: %s", name.c_str(), why.c_str());
    return 0;
  }
  if (list.size() == 0)
    logger_log(LOG_LEVEL_WARN, kModule, "global_excluded_community_lists: '%s' not loaded (files missing)",
               name.c_str());
  return static_cast<int>(list.size());
}

}  // namespace

void held_list_entries::add(bool range, std::string_view entry) {
  if (entry.empty() || refused_) return;
  refused_ = (range ? ranges_ : domains_).add(entry) == text_arena::REFUSED;
}

void global_exclude_list::add(bool range, std::string_view entry, bool valid) {
  if (entry.empty() || held_.refused()) return;
  if (!valid) {
    logger_log(LOG_LEVEL_WARN, kModule, "Skipping invalid global exclude entry: %s", utf8_log_quote(entry, 64).c_str());
    return;
  }
  held_.add(range, entry);
}

void global_exclude_list::add_domain(std::string_view entry) { add(false, entry, domain_is_valid(entry)); }

void global_exclude_list::add_range(std::string_view entry) { add(true, entry, lists_is_valid_cidr_line(entry) == 1); }

bool global_exclude_list::add_to(config_list &domains, config_list &ranges) const {
  if (held_.refused()) return false;
  const text_arena &held_domains = held_.domains(), &held_ranges = held_.ranges();
  // Each string's own block is small, but together they are as large as the
  // list: the memory is asked for them as one before the first is made.
  const size_t blocks = string_blocks_for(held_domains) + string_blocks_for(held_ranges);
  if (!room_for(domains, held_domains) || !room_for(ranges, held_ranges) || (blocks > 0 && !alloc_can_hold(blocks)))
    return false;
  append(domains, held_domains);
  append(ranges, held_ranges);
  return true;
}

ruleset_read_result lists_read_exclusion_entries(const char *json_path, exclusion_entry_fn entry) {
  std::string exact;
  bool refused = false;
  ruleset_read_result r = ruleset_read_entries(
      json_path, RULESET_RULE_MEMBERS, [&](ruleset_entry_scope, std::string_view key, std::string_view text) {
        if (key == "domain_suffix") return entry(false, text);
        if (key == "ip_cidr") return entry(true, text);
        if (key != "domain") return true;
        exact.clear();
        refused = !alloc_try_reserve(&exact, kExactPrefix.size() + text.size());
        if (refused) return false;
        exact.append(kExactPrefix).append(text);
        return entry(false, exact);
      });
  if (refused) r.error = json_pull_error::no_memory;
  return r;
}

void config_lists_apply_global_excludes(const config_record *config, apply_build &build) {
  if (!config) return;
  config_lists_expand_global_excludes(config, build);
}

void config_lists_expand_global_excludes(const config_record *config, apply_build &build) {
  if (!config) return;
  config_results &global = build.global;
  int v4 = 0, v6 = 0, community = 0;
  for (const std::string &code : geoip_collect_active_codes(config)) {
    v4 += add_country(global, code, false);
    if (global.ipv6_effective) v6 += add_country(global, code, true);
  }
  const bool v2 = lists_community_mode() == 2;
  const std::string dir = lists_rulesets_dir();
  for (const auto &listed : config->excluded_community_lists) {
    const char *raw = listed.c_str();
    if (!*raw) continue;
    if (!lists_community_name_is_valid(raw)) {
      logger_log(LOG_LEVEL_WARN, kModule, "global_excluded_community_lists: invalid name refused: %.64s", raw);
      continue;
    }
    community += add_community_list(global, dir, raw, v2);
  }
  if (v4 + v6 + community > 0)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Engine globals expansion: +%d geoip-v4 CIDR, +%d geoip-v6 CIDR, +%d community entries",
               v4, v6, community);
}
