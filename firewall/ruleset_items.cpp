// Rule-set item reader and caches (see ruleset_items.h). Only checked host
// names and ranges leave this reader: they go into dnsmasq files and nft sets.
#include "firewall/ruleset_items.h"

#include <mbedtls/md5.h>
#include <mbedtls/version.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <utility>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/string_utils.h"
#include "core/thread_annotations.h"
#include "core/validators.h"
#include "lists/list_converter.h"
#include "lists/list_fetch.h"
#include "lists/list_validation.h"
#include "lists/ruleset_files.h"
#include "lists/work_dirs.h"
#include "platform/json_ptr.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "disable_fakeip";

struct cache_entry {
  std::string md5;
  ruleset_items items;
};
// Parsed rule sets by path and kind, reused while the file's MD5 holds.
struct items_cache {
  kx_mutex lock;
  std::map<std::pair<std::string, int>, cache_entry> entries GUARDED_BY(lock);
};

items_cache &parsed_cache() { return process_wide<items_cache>(); }

json_ptr parse_file(const char *path) {
  auto text = file_read_all(path);
  return json_ptr(text ? json_tokener_parse(text->c_str()) : nullptr);
}

// A host name as dnsmasq matches it: queries carry internationalised names
// in their ASCII form, so a name kept in Unicode would never match one. A
// name that has no ASCII form is dropped.
void take_host(const char *text, std::vector<std::string> &out) {
  if (!is_valid_hostname(text)) return;
  if (!has_non_ascii(text)) {
    out.emplace_back(text);
    return;
  }
  std::string ascii;
  if (idna_to_ascii(text, ascii) == 0) out.push_back(std::move(ascii));
}

void take_strings(json_object *array, std::vector<std::string> &out, bool hosts) {
  if (!array || !json_object_is_type(array, json_type_array)) return;
  for (size_t i = 0; i < json_object_array_length(array); ++i) {
    json_object *item = json_object_array_get_idx(array, i);
    const char *text = json_object_is_type(item, json_type_string) ? json_object_get_string(item) : nullptr;
    if (!text || !*text) continue;
    if (hosts)
      take_host(text, out);
    else if (lists_is_valid_cidr_line(text) == 1)
      out.emplace_back(text);
  }
}

std::string cache_path_of(const char *srs) {
  const char *slash = std::strrchr(srs, '/');
  return env_path("/tmp/kestrelix/cache") + "/" + (slash ? slash + 1 : srs) + ".cache";
}

bool read_srs_cache(const std::string &cache, const std::string &md5, ruleset_items &out) {
  auto text = file_read_all(cache.c_str());
  if (!text || text->rfind("md5:" + md5 + "\n", 0) != 0) return false;
  ruleset_items items;
  int section = 0;
  bool seen_domains = false, seen_ranges = false;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    std::string line = text->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text->size() : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line == "[domains]") {
      section = 1;
      seen_domains = true;
    } else if (line == "[ip_cidr]") {
      section = 2;
      seen_ranges = true;
    } else if (section == 1) {
      take_host(line.c_str(), items.domains);  // a cache an older build wrote may hold Unicode names
    } else if (section == 2) {
      items.ranges.push_back(line);
    }
  }
  if (!seen_domains || !seen_ranges) return false;
  out = std::move(items);
  return true;
}

}  // namespace

int ruleset_file_md5_hex(const char *path, std::string &out) {
  out.clear();
  auto data = path ? file_read_all(path) : std::nullopt;
  if (!data) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to open file for MD5: %s", path ? path : "(none)");
    return -1;
  }
  unsigned char digest[16];
  const auto *bytes = reinterpret_cast<const unsigned char *>(data->data());
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  int rc = mbedtls_md5(bytes, data->size(), digest);
#else
  int rc = mbedtls_md5_ret(bytes, data->size(), digest);
#endif
  if (rc != 0) return -1;
  for (unsigned char b : digest) out += str_format("%02x", b);
  return 0;
}

int ruleset_items_parse_json(const char *path, ruleset_items &out) {
  out = {};
  json_ptr doc = parse_file(path);
  if (!doc) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse JSON: %s", path ? path : "(none)");
    return -1;
  }
  json_object *rules = nullptr;
  if (!json_object_object_get_ex(doc.get(), "rules", &rules) || !json_object_is_type(rules, json_type_array)) {
    logger_log(LOG_LEVEL_WARN, kModule, "No rules array in JSON: %s", path);
    return 0;
  }
  for (size_t i = 0; i < json_object_array_length(rules); ++i) {
    json_object *rule = json_object_array_get_idx(rules, i), *list = nullptr;
    for (const char *key : {"domain", "domain_suffix"})
      if (json_object_object_get_ex(rule, key, &list)) take_strings(list, out.domains, true);
    if (json_object_object_get_ex(rule, "ip_cidr", &list)) take_strings(list, out.ranges, false);
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Parsed %d domains, %d IP CIDRs from %s", static_cast<int>(out.domains.size()),
             static_cast<int>(out.ranges.size()), path);
  return 0;
}

int ruleset_items_parse_v2_json(const char *path, ruleset_items &out, bool address_mode, const char *member) {
  out = {};
  json_ptr doc = parse_file(path);
  if (!doc || !json_object_is_type(doc.get(), json_type_object)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse v2 JSON: %s", path ? path : "(none)");
    return -1;
  }
  std::vector<std::string> collected;
  json_object_object_foreach(doc.get(), name, value) {
    if (member && std::strcmp(member, name) != 0) continue;
    take_strings(value, collected, !address_mode);
  }
  if (address_mode) {
    json_ptr array(json_object_new_array());
    for (const auto &c : collected) json_object_array_add(array.get(), json_object_new_string(c.c_str()));
    // IPv6 entries keep their place; IPv4 ones are reduced to /24 networks.
    json_ptr v4(json_object_new_array());
    for (const auto &c : collected)
      if (c.find(':') == std::string::npos) json_object_array_add(v4.get(), json_object_new_string(c.c_str()));
    json_ptr reduced(lists_converter_aggregate_ipv4_24(v4.release()));
    for (size_t i = 0; i < json_object_array_length(reduced.get()); ++i)
      out.ranges.emplace_back(json_object_get_string(json_object_array_get_idx(reduced.get(), i)));
    for (const auto &c : collected)
      if (c.find(':') != std::string::npos) out.ranges.push_back(c);
  } else {
    out.domains = std::move(collected);
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "v2: parsed %d entries from %s",
             static_cast<int>(out.domains.size() + out.ranges.size()), path);
  return 0;
}

int ruleset_items_from_srs_cached(const char *path, ruleset_items &out) {
  out = {};
  if (!path || access(path, R_OK) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "SRS file not found: %s", path ? path : "(none)");
    return -1;
  }
  if (disable_fakeip_prepare_dirs() != 0) return -1;
  std::string md5;
  if (ruleset_file_md5_hex(path, md5) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to compute MD5 for: %s", path);
    return -1;
  }
  std::string cache = cache_path_of(path);
  if (read_srs_cache(cache, md5, out)) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Loaded from cache: %d domains, %d IP CIDRs", static_cast<int>(out.domains.size()),
               static_cast<int>(out.ranges.size()));
    logger_log(LOG_LEVEL_DEBUG, kModule, "Using cached data for: %s", path);
    return 0;
  }
  std::string json = std::string(path) + ".json";
  if (lists_publish_json_sidecar(path, json.c_str()) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Decompile failed for %s: %s", path, "decompiler unavailable or refused");
    return -1;
  }
  int rc = ruleset_items_parse_json(json.c_str(), out);
  unlink(json.c_str());
  if (rc != 0) return -1;
  std::string text = "md5:" + md5 + "\n[domains]\n";
  for (const auto &d : out.domains) text += d + "\n";
  text += "[ip_cidr]\n";
  for (const auto &r : out.ranges) text += r + "\n";
  if (file_write_atomic(cache.c_str(), text, 0644) != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to write cache: %s", cache.c_str());
  return 0;
}

int ruleset_items_load_cached(const char *path, int kind, ruleset_items &out) {
  out = {};
  std::string md5;
  if (!path || ruleset_file_md5_hex(path, md5) != 0) return -1;
  auto key = std::make_pair(std::string(path), kind);
  items_cache &cache = parsed_cache();
  {
    kx_lock_guard lock(cache.lock);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && it->second.md5 == md5) {
      out = it->second.items;
      return 0;
    }
  }
  ruleset_items parsed;
  int rc = kind == RULESET_KIND_V2_JSON ? ruleset_items_parse_v2_json(path, parsed, false, nullptr)
           : kind == RULESET_KIND_SRS   ? ruleset_items_from_srs_cached(path, parsed)
           : kind == RULESET_KIND_JSON  ? ruleset_items_parse_json(path, parsed)
                                        : -1;
  if (rc != 0) return -1;
  {
    kx_lock_guard lock(cache.lock);
    cache.entries[key] = {md5, parsed};
  }
  out = std::move(parsed);
  return 0;
}

void ruleset_items_cache_clear() {
  items_cache &cache = parsed_cache();
  kx_lock_guard lock(cache.lock);
  cache.entries.clear();
}

int ruleset_json_has_domain_rules(const char *path) {
  json_ptr doc = path ? parse_file(path) : json_ptr();
  json_object *rules = nullptr;
  if (!doc || !json_object_is_type(doc.get(), json_type_object) || !json_object_object_get_ex(doc.get(), "rules", &rules) ||
      !json_object_is_type(rules, json_type_array))
    return 0;
  for (size_t i = 0; i < json_object_array_length(rules); ++i) {
    json_object *rule = json_object_array_get_idx(rules, i), *list = nullptr;
    if (!json_object_is_type(rule, json_type_object)) continue;
    for (const char *key : {"domain", "domain_suffix", "domain_keyword", "domain_regex"})
      if (json_object_object_get_ex(rule, key, &list) && json_object_is_type(list, json_type_array) &&
          json_object_array_length(list) > 0)
        return 1;
  }
  return 0;
}

int disable_fakeip_resolve_list_ruleset(const char *section, const char *reference, const char *tag,
                                        ruleset_items &out) {
  out = {};
  if (!section || !*section || !reference || !*reference || !tag || !*tag) return -1;
  std::string path;
  int kind;
  if (lists_is_local_path(reference)) {
    if (text_ends_with(reference, ".json")) {
      path = reference;
      kind = RULESET_KIND_JSON;
    } else if (text_ends_with(reference, ".srs")) {
      path = reference;
      kind = RULESET_KIND_SRS;
    } else {
      if (lists_convert_local_list_to_ruleset(tag, reference, path) != 0) return -1;
      kind = RULESET_KIND_JSON;
    }
  } else {
    int format = 0;
    if (lists_find_ruleset_file(tag, path, &format) != 0) return -1;
    kind = format == LISTS_FORMAT_SRS ? RULESET_KIND_SRS : RULESET_KIND_JSON;
  }
  return ruleset_items_load_cached(path.c_str(), kind, out);
}
