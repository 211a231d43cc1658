// Rule-set item reader and caches (see ruleset_items.h). Only checked host
// names and ranges leave this reader: they go into dnsmasq files and nft sets.
#include "firewall/ruleset_items.h"

#include <unistd.h>

#include <cstring>
#include <map>
#include <utility>

#include "core/environment.h"
#include "core/file_digest.h"
#include "core/file_lines.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/thread_annotations.h"
#include "core/validators.h"
#include "lists/list_converter.h"
#include "lists/list_fetch.h"
#include "lists/list_registries.h"
#include "lists/list_validation.h"
#include "lists/ruleset_files.h"
#include "lists/ruleset_reader.h"
#include "lists/work_dirs.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "disable_fakeip";
// What a log line says after the file's name when its items outgrow the
// memory the system grants.
constexpr const char *kNoRoom = "holds more entries than the memory available";
constexpr unsigned kAllItems = RULESET_ITEM_DOMAIN | RULESET_ITEM_RANGE;
constexpr const char *kNotAnObject = "is not a JSON object";

// Parsed rule sets by path and kind, shared while the file's MD5 holds.
struct cache_entry {
  std::string md5;
  ruleset_items_ptr items;
};
struct items_cache {
  kx_mutex lock;
  std::map<std::pair<std::string, int>, cache_entry> entries GUARDED_BY(lock);
};

items_cache &parsed_cache() { return process_wide<items_cache>(); }

// The entries of a file checked and handed over. A host name goes out in
// its ASCII form, which is what dnsmasq matches: queries carry
// internationalised names that way, and a name without one is dropped.
class item_checker {
 public:
  item_checker(unsigned wanted, ruleset_item_fn item) : wanted_(wanted), item_(item) {}
  bool host(std::string_view text) {
    if (!(wanted_ & RULESET_ITEM_DOMAIN) || !is_valid_hostname(text)) return true;
    if (!has_non_ascii(text)) buffer_.assign(text);
    else if (idna_to_ascii(text, buffer_) != 0) return true;
    ++domains;
    return item_(RULESET_ITEM_DOMAIN, text_ref(buffer_.c_str()));
  }
  bool range(std::string_view text) {
    if (!(wanted_ & RULESET_ITEM_RANGE) || lists_is_valid_cidr_line(text) != 1) return true;
    buffer_.assign(text);
    ++ranges;
    return item_(RULESET_ITEM_RANGE, text_ref(buffer_.c_str()));
  }
  int domains = 0, ranges = 0;

 private:
  unsigned wanted_;
  ruleset_item_fn item_;
  std::string buffer_;  // one checked host name or range: short
};

ruleset_read_result json_pass(const char *path, item_checker &check) {
  return ruleset_read_entries(path, RULESET_RULE_MEMBERS, [&](ruleset_entry_scope, std::string_view key, std::string_view text) {
    if (key == "domain" || key == "domain_suffix") return check.host(text);
    if (key == "ip_cidr") return check.range(text);
    return true;
  });
}

int json_for_each(const char *path, unsigned wanted, ruleset_item_fn item, const char **failure) {
  item_checker check(wanted, item);
  ruleset_read_result r = json_pass(path, check);
  if (r.stopped) return RULESET_ITEMS_STOPPED;
  if (!r.ok()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse JSON: %s", path);
    *failure = ruleset_read_error_text(r);
    return -1;
  }
  if (!r.rules_seen) {
    logger_log(LOG_LEVEL_WARN, kModule, "No rules array in JSON: %s", path);
    return 0;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Parsed %d domains, %d IP CIDRs from %s", check.domains, check.ranges, path);
  return 0;
}

// A binary rule set's items come domains first: the JSON read once per kind.
int json_in_order(const char *path, unsigned wanted, ruleset_item_fn item, const char **failure) {
  for (unsigned kind : {RULESET_ITEM_DOMAIN, RULESET_ITEM_RANGE}) {
    int rc = (wanted & kind) ? json_for_each(path, kind, item, failure) : 0;
    if (rc != 0) return rc;
  }
  return 0;
}

// The strings of a grouped file's arrays (of `member` only when given):
// host names in domain mode, ranges otherwise.
int v2_for_each(const char *path, const char *member, bool hosts, item_checker &check, const char **failure) {
  ruleset_read_result r = ruleset_read_entries(path, RULESET_TOP_ARRAYS, [&](ruleset_entry_scope, std::string_view key, std::string_view text) {
    if (member && key != member) return true;
    return hosts ? check.host(text) : check.range(text);
  });
  if (r.stopped) return RULESET_ITEMS_STOPPED;
  if (!r.ok() || !r.top_object) {
    *failure = r.ok() ? kNotAnObject : ruleset_read_error_text(r);
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse v2 JSON: %s", path);
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "v2: parsed %d entries from %s", check.domains + check.ranges, path);
  return 0;
}

std::string own_name(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

std::string cache_dir() { return env_path("/tmp/kestrelix/cache"); }

// The cache holds the binary file of this digest: its digest line and both
// section lines are there.
bool srs_cache_valid(const std::string &cache, const std::string &md5) {
  const std::string head = "md5:" + md5;
  bool first = true, digest = false, domains = false, ranges = false;
  file_lines_status st = file_for_each_line(cache.c_str(), [&](std::string_view line) {
    if (first) {
      first = false;
      return digest = line == head;
    }
    domains = domains || line == "[domains]";
    ranges = ranges || line == "[ip_cidr]";
    return true;
  });
  return st == file_lines_status::ok && digest && domains && ranges;
}

// Empty lines, comments and what comes before the first section are passed
// over; a cache an older build wrote may hold Unicode names.
int srs_cache_for_each(const std::string &cache, item_checker &check, const char **failure) {
  enum { none, domains, ranges } section = none;
  file_lines_status st = file_for_each_line(cache.c_str(), [&](std::string_view line) {
    if (line.empty() || line[0] == '#') return true;
    if (line == "[domains]") section = domains;
    else if (line == "[ip_cidr]") section = ranges;
    else if (section == domains) return check.host(line);
    else if (section == ranges) return check.range(line);
    return true;
  });
  if (st == file_lines_status::stopped) return RULESET_ITEMS_STOPPED;
  if (st == file_lines_status::ok) return 0;
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to read cache: %s", cache.c_str());
  *failure = json_pull_error_text(json_pull_error::unreadable);
  return -1;
}

// The cache written from the decompiled rule set, entry by entry: its
// digest line, its domains, then its ranges. False when it was not written
// (an unreadable JSON is left to the caller's read to report).
bool srs_cache_write(const std::string &cache, const std::string &md5, const std::string &json) {
  file_atomic_writer out(cache);
  bool written = out.create(0644) && out.append("md5:" + md5 + "\n[domains]\n");
  const auto line = [&](ruleset_item_kind, text_ref text) {
    written = written && out.append(text) && out.append("\n");
    return true;
  };
  item_checker domains(RULESET_ITEM_DOMAIN, line), ranges(RULESET_ITEM_RANGE, line);
  if (!json_pass(json.c_str(), domains).ok()) return false;
  written = written && out.append("[ip_cidr]\n");
  if (!json_pass(json.c_str(), ranges).ok()) return false;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Parsed %d domains, %d IP CIDRs from %s", domains.domains, ranges.ranges, json.c_str());
  if (written && out.commit()) return true;
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to write cache: %s", cache.c_str());
  return false;
}

int srs_for_each(const char *path, unsigned wanted, ruleset_item_fn item, const char **failure) {
  *failure = json_pull_error_text(json_pull_error::unreadable);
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
  const std::string cache = cache_dir() + "/" + own_name(path) + ".cache";
  const bool cached = srs_cache_valid(cache, md5);
  if (!cached) {
    const std::string json = cache_dir() + "/" + own_name(path) + ".json";
    if (lists_publish_json_sidecar(path, json.c_str()) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Decompile failed for %s: %s", path, "decompiler unavailable or refused");
      *failure = RULESET_NOT_DECOMPILED;
      return -1;
    }
    // Without a cache the items come from the JSON itself.
    const bool written = srs_cache_write(cache, md5, json);
    int rc = written ? 0 : json_in_order(json.c_str(), wanted, item, failure);
    unlink(json.c_str());
    if (!written) return rc;
  }
  item_checker check(wanted, item);
  int rc = srs_cache_for_each(cache, check, failure);
  if (rc == 0 && cached) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Loaded from cache: %d domains, %d IP CIDRs", check.domains, check.ranges);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Using cached data for: %s", path);
  }
  return rc;
}

const char *failure_format(int kind) {
  return kind == RULESET_KIND_V2_JSON ? "Failed to parse v2 JSON: %s" : "Failed to parse JSON: %s";
}

// Every item of the file held: 0, or -1 with `out` empty (ERR logged).
int collect(const char *path, int kind, ruleset_items &out, const char **failure = nullptr) {
  out = {};
  bool refused = false;
  int rc = ruleset_items_for_each(
      path, kind, kAllItems,
      [&](ruleset_item_kind k, text_ref text) {
        refused = (k == RULESET_ITEM_DOMAIN ? out.domains : out.ranges).add(text) == text_arena::REFUSED;
        return !refused;
      },
      failure);
  if (rc == 0) return 0;
  if (refused) {
    logger_log(LOG_LEVEL_ERR, kModule, failure_format(kind), path);
    if (failure) *failure = kNoRoom;
  }
  out = {};
  return -1;
}

// IPv4 entries reduced to their /24 networks, each once, and /1 to /24
// networks kept as written, in their order; IPv6 entries after them.
bool aggregate_ipv4_24(const text_arena &in, text_arena &out) {
  lists_ipv4_24_aggregator aggregator;
  if (!aggregator.reserve(in.size())) return false;
  int v4 = 0;
  std::string_view kept;
  for (text_ref entry : in) {
    if (std::strchr(entry.c_str(), ':')) continue;
    ++v4;
    if (aggregator.take(entry, kept) && out.add(kept) == text_arena::REFUSED) return false;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "v2: IPv4 /24 aggregation: %d IPs -> %d subnets", v4, static_cast<int>(out.size()));
  for (text_ref entry : in)
    if (std::strchr(entry.c_str(), ':') && out.add(entry) == text_arena::REFUSED) return false;
  return true;
}

}  // namespace

int ruleset_items_for_each(const char *path, int kind, unsigned wanted, ruleset_item_fn item, const char **failure) {
  const char *unused = nullptr;
  const char **why = failure ? failure : &unused;
  *why = json_pull_error_text(json_pull_error::unreadable);
  if (!path) return -1;
  if (kind == RULESET_KIND_JSON) return json_for_each(path, wanted, item, why);
  if (kind == RULESET_KIND_SRS) return srs_for_each(path, wanted, item, why);
  if (kind != RULESET_KIND_V2_JSON) return -1;
  item_checker check(wanted, item);
  return v2_for_each(path, nullptr, true, check, why);
}

int ruleset_file_md5_hex(const char *path, std::string &out) {
  switch (file_md5_hex(path, &out)) {
    case file_digest_status::ok: return 0;
    case file_digest_status::unopenable:
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to open file for MD5: %s", path ? path : "(none)");
      return -1;
    case file_digest_status::unreadable: break;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to read file for MD5: %s", path);
  return -1;
}

int ruleset_items_parse_json(const char *path, ruleset_items &out) { return collect(path, RULESET_KIND_JSON, out); }

int ruleset_items_from_srs_cached(const char *path, ruleset_items &out) { return collect(path, RULESET_KIND_SRS, out); }

int ruleset_items_parse_v2_json(const char *path, ruleset_items &out, bool address_mode, const char *member) {
  out = {};
  if (!path) return -1;
  text_arena collected;
  text_arena &into = address_mode ? collected : out.domains;
  bool refused = false;
  const auto keep = [&](ruleset_item_kind, text_ref text) { return !(refused = into.add(text) == text_arena::REFUSED); };
  item_checker check(address_mode ? RULESET_ITEM_RANGE : RULESET_ITEM_DOMAIN, keep);
  const char *failure = nullptr;
  int rc = v2_for_each(path, member, !address_mode, check, &failure);
  if (rc == 0 && address_mode && !aggregate_ipv4_24(collected, out.ranges)) refused = true, rc = -1;
  if (rc == 0) return 0;
  if (refused) logger_log(LOG_LEVEL_ERR, kModule, failure_format(RULESET_KIND_V2_JSON), path);
  out = {};
  return -1;
}

int ruleset_items_load_cached(const char *path, int kind, ruleset_items_ptr &out, const char **failure) {
  out.reset();
  if (failure) *failure = json_pull_error_text(json_pull_error::unreadable);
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
  auto parsed = std::make_shared<ruleset_items>();
  if (collect(path, kind, *parsed, failure) != 0) return -1;
  kx_lock_guard lock(cache.lock);
  cache.entries[key] = {md5, parsed};
  out = std::move(parsed);
  return 0;
}

void ruleset_items_cache_clear() {
  items_cache &cache = parsed_cache();
  kx_lock_guard lock(cache.lock);
  cache.entries.clear();
}

int ruleset_json_has_domain_rules(const char *path) {
  if (!path) return 0;
  ruleset_read_result r = ruleset_read_entries(path, RULESET_RULE_MEMBERS, [](ruleset_entry_scope, std::string_view key, std::string_view) {
    return !(key == "domain" || key == "domain_suffix" || key == "domain_keyword" || key == "domain_regex");
  });
  return r.stopped ? 1 : 0;
}

int disable_fakeip_resolve_list_ruleset(const char *section, const char *reference, const char *tag, ruleset_source &out) {
  out = {};
  if (!section || !*section || !reference || !*reference || !tag || !*tag) return -1;
  if (!lists_is_local_path(reference)) {
    int format = 0;
    if (lists_find_ruleset_file(tag, out.path, &format) != 0) {
      // The rule set the download publishes under the tag is not there yet.
      out.path = lists_ruleset_file(tag, ".json");
      out.failure = LISTS_FILE_ABSENT;
      return -1;
    }
    out.kind = format == LISTS_FORMAT_SRS ? RULESET_KIND_SRS : RULESET_KIND_JSON;
    return 0;
  }
  if (text_ends_with(reference, ".json") || text_ends_with(reference, ".srs")) {
    out.path = reference;
    out.kind = text_ends_with(reference, ".srs") ? RULESET_KIND_SRS : RULESET_KIND_JSON;
    return 0;
  }
  if (lists_convert_local_list_to_ruleset(tag, reference, out.path) == 0) return 0;
  out.path = reference;
  out.failure = access(reference, F_OK) != 0 ? LISTS_FILE_ABSENT
                : access(reference, R_OK) != 0 ? json_pull_error_text(json_pull_error::unreadable)
                                                : LISTS_CONVERSION_FAILED;
  return -1;
}
