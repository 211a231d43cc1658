// Section domain and community list loaders (see section_list_loaders.h).
#include "singbox/section_list_loaders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "config/config_record.h"
#include "config/section_utils.h"
#include "core/file_utils.h"
#include "core/http_client.h"
#include "core/http_url_redact.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "core/utf8_text.h"
#include "core/validators.h"
#include "lists/community_lists.h"
#include "lists/community_mode.h"
#include "lists/global_excludes.h"
#include "lists/list_converter.h"
#include "lists/list_fetch.h"
#include "lists/list_names.h"
#include "lists/list_registries.h"
#include "lists/list_validation.h"
#include "lists/ruleset_files.h"
#include "lists/ruleset_reader.h"
#include "lists/ruleset_walk.h"
#include "platform/json_ptr.h"
#include "singbox/list_dns_rules.h"
#include "singbox/local_rulesets.h"
#include "singbox/singbox_dns.h"
#include "singbox/section_route_rules.h"

namespace {

constexpr const char *kModule = "lists_singbox";

bool readable(const std::string &path) { return access(path.c_str(), R_OK) == 0; }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool has_prefix_key(std::string_view s) {
  return starts_with(s, "regexp:") || starts_with(s, "keyword:") || starts_with(s, "full:");
}

std::string_view trim(std::string_view s, const char *chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// The tokens of a custom list option, split at blanks, tabs and commas.
template <class Fn>
void for_each_token(std::string_view rest, Fn fn) {
  while (!rest.empty()) {
    size_t cut = rest.find_first_of(" \t,");
    std::string_view token = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (!token.empty()) fn(token);
  }
}

struct domain_arrays {
  json_object *suffix = json_object_new_array();
  json_object *regex = json_object_new_array();
  json_object *keyword = json_object_new_array();
  json_object *full = json_object_new_array();
  int sorted = 0;
  void sort(std::string_view entry) {
    if (entry.empty()) return;
    std::string e(entry);
    lists_singbox_sort_domain_entry(e.c_str(), suffix, regex, keyword, full);
    ++sorted;
  }
  bool any() const {
    size_t n = 0;
    for (json_object *a : {suffix, regex, keyword, full})
      if (a) n += json_object_array_length(a);
    return n > 0;
  }
  // An inline rule set of one rule; the arrays are consumed either way. A
  // rule the memory refuses adds nothing.
  bool add_inline(singbox_config *doc, const char *tag) {
    bool ok = any();
    json_ptr rule(json_object_new_object());
    lists_singbox_fill_domain_rule(rule.get(), suffix, regex, keyword, full);
    suffix = regex = keyword = full = nullptr;
    json_ptr rules(ok && rule ? json_object_new_array() : nullptr);
    if (!rules || json_object_array_add(rules.get(), rule.get()) != 0) return false;
    rule.release();
    sing_box_cm_add_inline_ruleset(doc, tag, std::move(rules));
    return true;
  }
  ~domain_arrays() {
    for (json_object *a : {suffix, regex, keyword, full})
      if (a) json_object_put(a);
  }
};

struct loader_frame {
  singbox_config *doc;
  const section_record *section;
  const section_build &b;
  json_object *tags;
  const config_record *config = nullptr;
  int count = 0;
  bool ipv6 = false;  // IPv6 in force for the build: the IPv6 files are wanted too
};

void add_tag(json_object *tags, const std::string &tag) {
  json_object *item = tags ? json_object_new_string(tag.c_str()) : nullptr;
  if (item && json_object_array_add(tags, item) != 0) json_object_put(item);
}

size_t array_length(const json_ptr &array) { return array ? json_object_array_length(array.get()) : 0; }

// `value` becomes the member `key` of `object`; false (value released) when
// either is none or the member is refused.
bool put_member(json_object *object, const char *key, json_ptr value) {
  if (!object || !value || json_object_object_add(object, key, value.get()) != 0) return false;
  value.release();
  return true;
}

void note_missing(const section_record *section, const std::string &name) {
  lists_loader_note_missing_list(section->uci_name.c_str(), name.c_str());
}

// The list is left out of the engine's configuration: named with the
// section and its file, and noted missing.
void report_missing(const section_record *section, const std::string &name, const std::string &path, const char *failure) {
  lists_report_not_applied(kModule, section->uci_name, name, path, failure);
}

// The types other than community and text, alike for domain and subnet
// lists: a local rule-set file registered as it is; "remote" is obsolete.
void add_local_or_other_list(loader_frame *frame, const char *kind, const char *name, const std::string &type,
                             const char *tag_prefix, const char *label) {
  if (type == "remote") {
    logger_log(LOG_LEVEL_WARN, kModule, "%s %s: type=remote is obsolete and unsupported", kind, name);
    return;
  }
  if (type != "local") {
    logger_log(LOG_LEVEL_WARN, kModule, "%s %s: unknown type %s", kind, name, type.c_str());
    return;
  }
  std::string path;
  if (kx_uci_get("kestrelix", name, "path", path) != 0 || path.empty()) {
    logger_log(LOG_LEVEL_WARN, kModule, "%s %s: no path specified for local", kind, name);
    return;
  }
  std::string tag = tag_prefix + std::string(name);
  const char *format = path.find(".srs") != std::string::npos ? "binary" : "source";
  if (local_rulesets_register(frame->doc, tag.c_str(), format, path.c_str()) != 0) {
    report_missing(frame->section, tag, path, LISTS_FILE_NOT_ADDED);
    return;
  }
  add_tag(frame->tags, tag);
  ++frame->count;
  logger_log(LOG_LEVEL_INFO, kModule, "Added local %s list: %s (%s)", label, name, path.c_str());
}

// Whether the enabled list entry `name` belongs to the section; its type.
bool list_entry_type(const char *name, const section_record *section, const char *kind, std::string &type) {
  std::string target;
  if (kx_uci_get("kestrelix", name, "section", target) != 0 || target != section->uci_name) return false;
  if (!kx_uci_get_bool("kestrelix", name, "enabled", 1)) return false;
  if (kx_uci_get("kestrelix", name, "type", type) != 0 || type.empty()) {
    logger_log(LOG_LEVEL_WARN, kModule, "%s %s: no type specified", kind, name);
    return false;
  }
  return true;
}

int domain_list_section_cb(const char *name, void *user) {
  auto *frame = static_cast<loader_frame *>(user);
  const section_record *section = frame->section;
  std::string type, value;
  if (!list_entry_type(name, section, "domain_list", type)) return 0;
  const std::string dir = lists_rulesets_dir();
  if (type == "community") {
    if (kx_uci_get("kestrelix", name, "name", value) != 0 || value.empty()) {
      logger_log(LOG_LEVEL_WARN, kModule, "domain_list %s: no name specified for community", name);
      return 0;
    }
    // The section's id is part of the tag, so two sections naming one list
    // register two distinct rule sets instead of one tag twice.
    std::string tag = "community-" + section->uci_name + "-" + value;
    if (!lists_community_name_is_valid(value.c_str())) {
      logger_log(LOG_LEVEL_WARN, kModule, "domain_list %s: invalid community list name", name);
      note_missing(section, tag);
      return 0;
    }
    if (lists_community_mode() == 2) {
      std::string file = dir + "/" + value + "_domains.json";
      local_ruleset_file out(lists_ruleset_file(tag, ".json"), false);
      // A file that cannot be read to its end is no list: the reader says
      // why, and the list is refused whole.
      const bool present = readable(file);
      const bool read = present && lists_converter_extract_json_list(file.c_str(), nullptr, false,
                                                                     [&out](std::string_view e) { out.add(e); });
      if (!present || (read && out.offered() == 0)) {
        logger_log(LOG_LEVEL_WARN, kModule, "domain_list %s: local v2 community artifact missing: %s", name,
                   value.c_str());
        report_missing(section, tag, file, present ? LISTS_FILE_NO_ENTRY : LISTS_FILE_ABSENT);
      } else if (!read || local_rulesets_materialize(frame->doc, frame->tags, tag.c_str(), out) != 0) {
        logger_log(LOG_LEVEL_ERR, kModule, "domain_list %s: failed to materialize local v2 community ruleset: %s", name,
                   value.c_str());
        report_missing(section, tag, read ? out.path() : file, read ? LISTS_FILE_UNWRITTEN : LISTS_FILE_UNREAD);
      } else {
        ++frame->count;
        logger_log(LOG_LEVEL_INFO, kModule, "Added local v2 community domain list: %s (%s)", value.c_str(), tag.c_str());
      }
      return 0;
    }
    std::string file = dir + "/" + value + ".srs";
    const bool present = readable(file);
    if (!present || local_rulesets_register(frame->doc, tag.c_str(), "binary", file.c_str()) != 0) {
      logger_log(LOG_LEVEL_WARN, kModule, "domain_list %s: local community artifact missing: %s", name, value.c_str());
      report_missing(section, tag, file, present ? LISTS_FILE_NOT_ADDED : LISTS_FILE_ABSENT);
      return 0;
    }
    add_tag(frame->tags, tag);
    ++frame->count;
    logger_log(LOG_LEVEL_INFO, kModule, "Added local community domain list: %s (%s)", value.c_str(), tag.c_str());
  } else if (type == "custom") {
    if (kx_uci_get("kestrelix", name, "domains", value) != 0 || value.empty()) {
      logger_log(LOG_LEVEL_WARN, kModule, "domain_list %s: no domains specified for custom", name);
      return 0;
    }
    std::string tag = std::string("custom-") + name;
    // Names are sorted by the writer, internationalised ones in ASCII form.
    local_ruleset_file out(lists_ruleset_file(tag, ".json"), false);
    for_each_token(value, [&out](std::string_view token) { out.add(token); });
    int n = static_cast<int>(out.offered());
    if (n == 0 || local_rulesets_materialize(frame->doc, frame->tags, tag.c_str(), out) != 0) return 0;
    ++frame->count;
    logger_log(LOG_LEVEL_INFO, kModule, "Added local custom domain list: %s (%d domains)", name, n);
  } else {
    add_local_or_other_list(frame, "domain_list", name, type, "local-", "domain");
  }
  return 0;
}

// How a loader attaches a list its section references by path or download.
struct reference_kind {
  const char *local_kind;
  const char *remote_kind;
  // The rule-set file the engine reads; "" with what the file does in
  // `failure` when none can be made.
  std::string (*resolve)(const char *path, const char *tag, const char **failure);
  bool always_decompile;  // else only for sections without FakeIP
  const char *decompile_local_err;
  const char *decompile_remote_err;
  const char *not_materialized;
  const char *failed_to_load;
  const char *added_local;
  const char *added_remote;
};

std::string resolve_local_subnet_file(const char *path, const char *tag, const char **failure);
std::string resolve_local_mixed_file(const char *path, const char *tag, const char **failure);

const reference_kind kDomainReference = {
    "local", "remote", lists_resolve_local_domain_file, false, "Failed to decompile %s to JSON",
    "Failed to decompile %s to JSON", "Section %s: remote domain list was not materialized: %s",
    "Section %s: failed to load materialized remote domain list: %s", "Section %s: added domain list: %s",
    "Section %s: added domain list: %s"};

const reference_kind kSubnetReference = {
    "local-ip", "remote-ip", resolve_local_subnet_file, true, "Failed to decompile local .srs: %s",
    "Failed to decompile %s (nft coverage unavailable)", "Section %s: remote subnet list was not materialized: %s",
    "Section %s: failed to load materialized remote subnet list: %s", "Section %s: added local subnet list: %s",
    "Section %s: loaded materialized subnet list: %s"};

const reference_kind kMixedReference = {
    "local-mixed", "remote-mixed", resolve_local_mixed_file, true, "Failed to decompile %s to JSON",
    "Failed to decompile %s to JSON", "Section %s: remote mixed list was not materialized: %s",
    "Section %s: failed to load materialized remote mixed list: %s", "Section %s: added mixed list: %s",
    "Section %s: added mixed list: %s"};

// An attached list: its tag and the rule-set file the engine reads.
struct attached_list {
  std::string tag;
  std::string resolved;  // "" when the list is unavailable
};

// One referenced list; the rule set is registered and its tag appended.
attached_list attach_reference(loader_frame &frame, const char *reference, const reference_kind &kind) {
  const section_record *section = frame.section;
  const char *id = section->uci_name.c_str();
  lists_loader_count_section_list(id);
  bool local = lists_is_local_path(reference);
  attached_list out{build_list_tag(local ? kind.local_kind : kind.remote_kind, id, reference), {}};
  const std::string &tag = out.tag;
  std::string shown = local ? reference : http_url_redact(reference);
  std::string resolved, source = reference;
  const char *failure = nullptr;
  if (local) {
    resolved = kind.resolve(reference, tag.c_str(), &failure);
  } else {
    if (lists_ruleset_live_path(tag.c_str(), source) != 0) {
      logger_log(LOG_LEVEL_WARN, kModule, kind.not_materialized, id, shown.c_str());
      report_missing(section, tag, shown, LISTS_NOT_DOWNLOADED);
      return out;
    }
    resolved = text_ends_with(source.c_str(), ".srs") ? source : kind.resolve(source.c_str(), tag.c_str(), &failure);
    if (resolved.empty()) logger_log(LOG_LEVEL_ERR, kModule, kind.failed_to_load, id, shown.c_str());
  }
  if (resolved.empty()) {
    report_missing(section, tag, source, failure);
    return out;
  }
  bool binary = text_ends_with(resolved.c_str(), ".srs");
  if (local_rulesets_register(frame.doc, tag.c_str(), binary ? "binary" : "source", resolved.c_str()) != 0) {
    report_missing(section, tag, resolved, LISTS_FILE_NOT_ADDED);
    return out;
  }
  add_tag(frame.tags, tag);
  // The readers after the engine (nft sets, dnsmasq files) take the binary
  // file itself when its JSON copy cannot be made.
  if (binary && (kind.always_decompile || frame.b.disable_fakeip)) {
    std::string json = lists_ruleset_file(tag, ".json");
    if (lists_publish_json_sidecar(resolved.c_str(), json.c_str()) != 0)
      logger_log(LOG_LEVEL_ERR, kModule, local ? kind.decompile_local_err : kind.decompile_remote_err,
                 resolved.c_str());
  }
  ++frame.count;
  logger_log(LOG_LEVEL_INFO, kModule, local ? kind.added_local : kind.added_remote, id, shown.c_str());
  out.resolved = std::move(resolved);
  return out;
}

void attach_references(loader_frame &frame, const config_list &refs, const reference_kind &kind) {
  for (const auto &ref : refs)
    if (!ref.empty()) attach_reference(frame, ref.c_str(), kind);
}

// How a .json subnet or mixed list is checked, and the words it is reported
// with.
struct json_list_kind {
  const char *word;
  lists_list_kind convert;  // for any other text file
  ruleset_keep keep;
  const char *none_valid;  // WARN (path, ranges dropped)
  const char *sanitized;   // INFO (path, copy, ranges kept, ranges dropped)
  int used_level;
  const char *used;  // (path, ranges kept)
};

const json_list_kind kSubnetFile = {"subnet", LISTS_LIST_CIDRS, ruleset_keep::ranges,
                                    "No valid CIDRs in local .json: %s (skipped %d)",
                                    "Sanitized local .json: %s -> %s (%d valid, %d filtered)", LOG_LEVEL_INFO,
                                    "Using local .json subnet file: %s (%d CIDRs)"};

const json_list_kind kMixedFile = {"mixed", LISTS_LIST_MIXED, ruleset_keep::names_and_ranges,
                                   "No valid entries in local .json mixed: %s (skipped %d)",
                                   "Sanitized local .json mixed: %s -> %s (%d valid, %d filtered)", LOG_LEVEL_DEBUG,
                                   "Using local .json mixed file: %s (%d entries)"};

void log_json_list_unread(const char *path, const json_list_kind &kind, json_pull_error error) {
  if (error == json_pull_error::no_memory) return lists_log_unread_file(path, error);
  logger_log(LOG_LEVEL_ERR, kModule,
             error == json_pull_error::unreadable ? "Failed to read local .json %s file: %s"
                                                  : "Failed to parse local .json %s file: %s",
             kind.word, path);
}

// A .json list checked entry by entry into `target`, the copy under the
// tag's name: the user's file is never changed. A downloaded rule set is
// that copy already; it is used as it is when the check changes nothing (a
// set the converter wrote always passes), and rewritten otherwise. A file
// that cannot be read to its end is refused whole.
std::string check_json_list(const char *path, const std::string &target, const json_list_kind &kind, const char **failure) {
  ruleset_check_result c;
  if (target == path) {
    c = ruleset_check_entries(path, kind.keep, nullptr);
    if (c.ok() && c.same && c.names + c.ranges > 0) {
      logger_log(kind.used_level, kModule, kind.used, path, c.ranges);
      return target;
    }
  }
  ruleset_writer out(target.c_str(), 1);
  if (c.ok()) c = ruleset_check_entries(path, kind.keep, &out);
  if (!c.ok()) {
    log_json_list_unread(path, kind, c.error);
    *failure = json_pull_error_text(c.error);
    return {};
  }
  if (c.names + c.ranges == 0) {
    logger_log(LOG_LEVEL_WARN, kModule, kind.none_valid, path, c.filtered);
    *failure = LISTS_FILE_NO_ENTRY;
    return {};
  }
  if (out.publish() != 0) {
    *failure = LISTS_FILE_UNWRITTEN;
    return {};
  }
  if (c.converted > 0)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Converted %d IDN domains in JSON ruleset: %s", c.converted, target.c_str());
  if (c.filtered > 0)
    logger_log(LOG_LEVEL_INFO, kModule, kind.sanitized, path, target.c_str(), c.ranges, c.filtered);
  else
    logger_log(kind.used_level, kModule, kind.used, path, c.ranges);
  return target;
}

// A local or downloaded subnet or mixed list as the rule set the engine
// reads: a .srs as it is, a .json checked, any other file converted a line
// at a time into the tag's file.
std::string resolve_list_file(const char *path, const char *tag, const json_list_kind &kind, const char **failure) {
  *failure = json_pull_error_text(json_pull_error::unreadable);
  const std::optional<std::string> found = lists_local_file_extension(path);
  if (!found) return {};
  const std::string &ext = *found;
  if (ext == ".srs") {
    logger_log(LOG_LEVEL_INFO, kModule, "Using local .srs %s file: %s", kind.word, path);
    return path;
  }
  std::string target = lists_ruleset_file(tag, ".json");
  if (ext == ".json") return check_json_list(path, target, kind, failure);
  const int rc = lists_convert_list_file(path, target.c_str(), kind.convert);
  if (rc != 0) {
    logger_log(LOG_LEVEL_ERR, kModule,
               rc == LISTS_CONVERT_UNREAD ? "Failed to read local %s file: %s" : "Failed to convert local %s file: %s",
               kind.word, path);
    if (rc != LISTS_CONVERT_UNREAD) *failure = LISTS_CONVERSION_FAILED;
    return {};
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Converted local %s file: %s -> %s", kind.word, path, target.c_str());
  return target;
}

std::string resolve_local_subnet_file(const char *path, const char *tag, const char **failure) {
  return resolve_list_file(path, tag, kSubnetFile, failure);
}

std::string resolve_local_mixed_file(const char *path, const char *tag, const char **failure) {
  return resolve_list_file(path, tag, kMixedFile, failure);
}

void add_inline_cidrs(loader_frame &frame, const std::string &tag, json_ptr cidrs) {
  json_ptr rule(json_object_new_object());
  json_ptr rules(json_object_new_array());
  if (!put_member(rule.get(), "ip_cidr", std::move(cidrs)) || !rules ||
      json_object_array_add(rules.get(), rule.get()) != 0)
    return;
  rule.release();
  sing_box_cm_add_inline_ruleset(frame.doc, tag.c_str(), std::move(rules));
  add_tag(frame.tags, tag);
  ++frame.count;
}

// The checked entries as one rule set (none when the memory is refused);
// each skipped entry is said.
json_ptr checked_cidrs(const section_record *section, const section_subnet_entries &entries) {
  for (const std::string &entry : entries.invalid)
    logger_log(LOG_LEVEL_ERR, kModule, "Section %s: %s", section->uci_name.c_str(),
               section_subnet_refusal(entry).c_str());
  json_ptr cidrs(json_object_new_array());
  for (const std::string &entry : entries.valid) {
    json_object *item = cidrs ? json_object_new_string_len(entry.data(), static_cast<int>(entry.size())) : nullptr;
    if (!item || json_object_array_add(cidrs.get(), item) != 0) {
      json_object_put(item);
      return nullptr;
    }
  }
  return cidrs;
}

void add_user_subnets(loader_frame &frame) {
  const config_list &subnets = frame.section->user_subnets;
  if (subnets.empty()) return;
  json_ptr cidrs = checked_cidrs(frame.section, section_user_subnet_entries(frame.section, false));
  if (!cidrs || json_object_array_length(cidrs.get()) == 0) return;
  add_inline_cidrs(frame, "user-subnets-" + frame.section->uci_name, std::move(cidrs));
  logger_log(LOG_LEVEL_INFO, kModule, "Section %s: added %d user subnets", frame.section->uci_name.c_str(),
             static_cast<int>(subnets.size()));
}

void add_user_subnets_text(loader_frame &frame) {
  const section_subnet_entries entries = section_user_subnet_entries(frame.section, true);
  json_ptr cidrs = checked_cidrs(frame.section, entries);
  if (!cidrs || json_object_array_length(cidrs.get()) == 0) return;
  add_inline_cidrs(frame, "user-subnets-text-" + frame.section->uci_name, std::move(cidrs));
  logger_log(LOG_LEVEL_INFO, kModule, "Section %s: added %d user subnets from text", frame.section->uci_name.c_str(),
             static_cast<int>(entries.valid.size() + entries.invalid.size()));
}

// The ranges of a community list's address files (both families: one
// rule set), each file read to its end or the list refused: false when one
// could not be (ERR logged), with that file in `unread`.
bool community_subnets(const std::string &name, bool v2, bool ipv6, local_ruleset_file &out, std::string &unread) {
  const auto add = [&out](std::string_view e) { out.add(e); };
  const std::string base = lists_rulesets_dir() + "/" + name;
  // The IPv4 file first, then the IPv6 one.
  static constexpr const char *kV2Suffixes[] = {"_ipv4.json", "_ipv6.json"};
  static constexpr const char *kV1Suffixes[] = {"_subnets.txt", "_subnets6.txt"};
  const char *const *suffixes = v2 ? kV2Suffixes : kV1Suffixes;
  for (int family = 0; family < 2; ++family) {
    const bool v4 = family == 0;
    unread = base + suffixes[family];
    if (!v4 && !ipv6) continue;
    const bool read = v2 ? !readable(unread) || lists_converter_extract_json_list(unread.c_str(), nullptr, v4, add)
                         : lists_append_cidr_file_lines(unread.c_str(), add) >= 0;
    if (!read) return false;
  }
  return true;
}

int subnet_list_section_cb(const char *name, void *user) {
  auto *frame = static_cast<loader_frame *>(user);
  const section_record *section = frame->section;
  std::string type, value;
  if (!list_entry_type(name, section, "subnet_list", type)) return 0;
  if (type == "community") {
    if (kx_uci_get("kestrelix", name, "name", value) != 0 || value.empty()) {
      logger_log(LOG_LEVEL_WARN, kModule, "subnet_list %s: no name specified for community", name);
      return 0;
    }
    std::string tag = "community-ip-" + section->uci_name + "-" + value;
    if (!lists_community_name_is_valid(value.c_str())) {
      logger_log(LOG_LEVEL_WARN, kModule, "subnet_list %s: invalid community list name", name);
      note_missing(section, tag);
      return 0;
    }
    bool v2 = lists_community_mode() == 2;
    local_ruleset_file out(lists_ruleset_file(tag, ".json"), true);
    std::string unread;
    const bool read = community_subnets(value, v2, frame->ipv6, out, unread);
    const char *mode = v2 ? "v2" : "v1";
    if (read && out.offered() == 0) {
      logger_log(LOG_LEVEL_WARN, kModule, "subnet_list %s: local %s community subnet artifact missing: %s", name, mode,
                 value.c_str());
      report_missing(section, tag, lists_rulesets_dir() + "/" + value + (v2 ? "_ipv4.json" : "_subnets.txt"),
                     LISTS_FILE_NO_ENTRY);
    } else if (!read || local_rulesets_materialize(frame->doc, frame->tags, tag.c_str(), out) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "subnet_list %s: failed to materialize local %s community subnet ruleset: %s",
                 name, mode, value.c_str());
      report_missing(section, tag, read ? out.path() : unread, read ? LISTS_FILE_UNWRITTEN : LISTS_FILE_UNREAD);
    } else {
      ++frame->count;
      logger_log(LOG_LEVEL_INFO, kModule, "Added local community subnet list: %s (%s)", value.c_str(), tag.c_str());
    }
  } else if (type == "custom") {
    if (kx_uci_get("kestrelix", name, "subnets", value) != 0 || value.empty()) {
      logger_log(LOG_LEVEL_WARN, kModule, "subnet_list %s: no subnets specified for custom", name);
      return 0;
    }
    std::string tag = std::string("custom-ip-") + name;
    local_ruleset_file out(lists_ruleset_file(tag, ".json"), true);
    for_each_token(value, [&](std::string_view token) {
      if (lists_is_valid_cidr_line(token)) return out.add(token);
      logger_log(LOG_LEVEL_WARN, kModule, "subnet_list %s: skipping invalid CIDR '%s'", name,
                 utf8_log_quote(token, 64).c_str());
    });
    int n = static_cast<int>(out.offered());
    if (n == 0 || local_rulesets_materialize(frame->doc, frame->tags, tag.c_str(), out) != 0) return 0;
    ++frame->count;
    logger_log(LOG_LEVEL_INFO, kModule, "Added local custom subnet list: %s (%d subnets)", name, n);
  } else {
    add_local_or_other_list(frame, "subnet_list", name, type, "local-ip-", "subnet");
  }
  return 0;
}

void add_user_domains(loader_frame &frame) {
  const config_list &domains = frame.section->user_domains;
  if (domains.empty()) return;
  domain_arrays arrays;
  for (const auto &raw : domains) {
    std::string_view e = trim(raw, " \t");
    if (e.empty() || e[0] == '#') continue;
    if (!has_prefix_key(e)) e = e.substr(0, e.find('#'));
    arrays.sort(trim(e, " \t"));
  }
  std::string tag = "user-domains-" + frame.section->uci_name;
  if (!arrays.add_inline(frame.doc, tag.c_str())) return;
  add_tag(frame.tags, tag);
  ++frame.count;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: added %d user domains", frame.section->uci_name.c_str(),
             static_cast<int>(domains.size()));
}

void add_user_domains_text(loader_frame &frame) {
  const config_text &text = frame.section->user_domains_text;
  if (!text || text->empty()) return;
  domain_arrays arrays;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = trim(line, " \t\r");
    if (line.empty() || line[0] == '#') continue;
    if (has_prefix_key(line)) {
      arrays.sort(line);
      continue;
    }
    line = line.substr(0, line.find('#'));
    while (!line.empty()) {
      size_t cut = line.find_first_of(" \t\r");
      std::string_view token = line.substr(0, cut);
      line = cut == std::string_view::npos ? std::string_view() : line.substr(cut + 1);
      if (!token.empty() && token[0] != '#') arrays.sort(token);
    }
  }
  int sorted = arrays.sorted;
  std::string tag = "user-domains-text-" + frame.section->uci_name;
  if (!arrays.add_inline(frame.doc, tag.c_str())) return;
  add_tag(frame.tags, tag);
  ++frame.count;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: added %d user domain entries from text",
             frame.section->uci_name.c_str(), sorted);
}

bool community_forced(const config_record *config, const section_record *section, const std::string &name) {
  if (name == "messengers" || starts_with(name, "cdn_")) return true;
  if (name == "meta" && (!config || config->meta_force_cidr)) return true;
  if (name == "discord" && config && config->discord_voice) return true;
  return section->force_cidr_community;
}

bool download_cidr_has(const char *family) {
  std::vector<std::string> values;
  kx_uci_get_list("kestrelix", "settings", "download_cidr", values);
  for (const auto &v : values)
    if (v == family) return true;
  return false;
}

struct list_tag_arrays {
  json_ptr all{json_object_new_array()};
  json_ptr domains{json_object_new_array()};
  json_ptr response{json_object_new_array()};
};

void load_community_v2(singbox_config *doc, const section_record *section, const config_record *config,
                       list_tag_arrays &tags, const std::string &name) {
  const char *id = section->uci_name.c_str();
  bool want4 = download_cidr_has("ipv4");
  bool want6 = download_cidr_has("ipv6");
  bool forced = community_forced(config, section, name);
  bool ipv6 = section_ipv6_enabled(config, section) != 0;
  struct part {
    const char *suffix;
    const char *tag_prefix;
    bool ip;
    bool enabled;
    bool asked;
  };
  constexpr size_t kParts = 3;
  const part parts[kParts] = {
      {"_domains.json", "community-", false, true, true},
      {"_ipv4.json", "community-ip-", true, forced || want4, want4},
      {"_ipv6.json", "community-ip6-", true, (forced || want6) && ipv6, want6},
  };
  // A part is read to its end before anything of the list is attached, and
  // the address parts go together: a list whose address files are not all
  // read whole adds ranges in neither family.
  std::optional<local_ruleset_file> read[kParts];
  std::string files[kParts], part_tags[kParts];
  bool present = false, ranges_unread = false;
  int unread = 0;
  for (size_t i = 0; i < kParts; ++i) {
    const part &p = parts[i];
    if (!p.enabled) continue;
    files[i] = lists_rulesets_dir() + "/" + name + p.suffix;
    if (!readable(files[i])) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "v2 community list file not found: %s", files[i].c_str());
      continue;
    }
    present = true;
    const char *group = p.ip && name == "messengers" && !p.asked ? COMMUNITY_MESSENGER_GROUP : nullptr;
    part_tags[i] = std::string(p.tag_prefix) + id + "-" + name;
    local_ruleset_file &out = read[i].emplace(lists_ruleset_file(part_tags[i], ".json"), p.ip);
    if (!lists_converter_extract_json_list(files[i].c_str(), group, p.ip && std::strcmp(p.suffix, "_ipv4.json") == 0,
                                           [&out](std::string_view e) { out.add(e); })) {
      report_missing(section, part_tags[i], files[i], LISTS_FILE_UNREAD);
      read[i].reset();
      ranges_unread = ranges_unread || p.ip;
      ++unread;
    }
  }
  int produced = 0;
  for (size_t i = 0; i < kParts; ++i) {
    if (!read[i] || (parts[i].ip && ranges_unread) || read[i]->offered() == 0) continue;
    const std::string &tag = part_tags[i];
    if (local_rulesets_materialize(doc, tags.all.get(), tag.c_str(), *read[i]) != 0) {
      report_missing(section, tag, read[i]->path(), LISTS_FILE_UNWRITTEN);
      ++unread;
      continue;
    }
    add_tag(parts[i].ip ? tags.response.get() : tags.domains.get(), tag);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: v2 local ruleset %s (%d entries)", id, tag.c_str(),
               static_cast<int>(read[i]->offered()));
    ++produced;
  }
  if (produced == 0 && unread == 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "v2 community list has no data files: %s", name.c_str());
    report_missing(section, name, lists_rulesets_dir() + "/" + name + parts[0].suffix,
                   present ? LISTS_FILE_NO_ENTRY : LISTS_FILE_ABSENT);
  }
}

void load_community_v1(singbox_config *doc, const section_record *section, const section_build &b,
                       const config_record *config, const apply_build &build, list_tag_arrays &tags,
                       const std::string &name) {
  const char *id = section->uci_name.c_str();
  std::string dir = lists_rulesets_dir();
  std::string tag = "community-" + section->uci_name + "-" + name;
  std::string srs = dir + "/" + name + ".srs";
  if (!readable(srs)) {
    logger_log(LOG_LEVEL_WARN, kModule, "Community list not found: %s", srs.c_str());
    report_missing(section, name, srs, LISTS_FILE_ABSENT);
    return;
  }
  if (local_rulesets_register(doc, tag.c_str(), "binary", srs.c_str()) != 0) {
    report_missing(section, name, srs, LISTS_FILE_NOT_ADDED);
    return;
  }
  add_tag(tags.all.get(), tag);
  add_tag(tags.domains.get(), tag);
  if (b.disable_fakeip) {
    std::string wildcard_tag = section->uci_name + "-" + name + "-wildcard";
    std::string wildcard;
    if (lists_find_ruleset_path((wildcard_tag + ".json").c_str(), wildcard) == 0 &&
        local_rulesets_register(doc, wildcard_tag.c_str(), "source", wildcard.c_str()) == 0) {
      add_tag(tags.all.get(), wildcard_tag);
      add_tag(tags.domains.get(), wildcard_tag);
      logger_log(LOG_LEVEL_INFO, kModule, "Section %s: added wildcard ruleset: %s", id, wildcard_tag.c_str());
    } else {
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: wildcard JSON not found: %s", id,
                 (dir + "/" + wildcard_tag + ".json").c_str());
    }
  }
  std::string ip_tag = "community-ip-" + section->uci_name + "-" + name;
  local_ruleset_file cidrs(lists_ruleset_file(ip_tag, ".json"), true);
  std::string unread;
  const bool read = community_subnets(name, false, config && build.global.ipv6_effective, cidrs, unread);
  if (!read) report_missing(section, ip_tag, unread, LISTS_FILE_UNREAD);
  int n = static_cast<int>(cidrs.offered());
  if (read && n > 0) {
    if (local_rulesets_materialize(doc, tags.all.get(), ip_tag.c_str(), cidrs) == 0) {
      add_tag(tags.response.get(), ip_tag);
      logger_log(LOG_LEVEL_INFO, kModule, "Section %s: added local community subnet list: %s (tag=%s, %d CIDRs)", id,
                 name.c_str(), ip_tag.c_str(), n);
    } else {
      report_missing(section, ip_tag, cidrs.path(), LISTS_FILE_UNWRITTEN);
    }
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Section %s: added community list: %s (tag=%s)", id, name.c_str(), tag.c_str());
}

}  // namespace

std::string section_subnet_refusal(const std::string &entry) {
  char text[128];
  snprintf(text, sizeof text, "skipping invalid subnet '%.64s'", entry.c_str());
  return text;
}

section_subnet_entries section_user_subnet_entries(const section_record *section, bool from_text) {
  section_subnet_entries out;
  auto take = [&out](std::string_view entry) {
    std::string e(entry);
    (lists_is_valid_cidr_line(e.c_str()) ? out.valid : out.invalid).push_back(std::move(e));
  };
  if (!section) return out;
  if (!from_text) {
    for (const auto &raw : section->user_subnets) {
      std::string_view e = trim(raw, " \t");
      if (e.empty() || e[0] == '#') continue;
      e = trim(e.substr(0, e.find('#')), " \t");
      if (!e.empty()) take(e);
    }
    return out;
  }
  const config_text &text = section->user_subnets_text;
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl), " \t");
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line[0] == '#') continue;
    line = line.substr(0, line.find('#'));
    while (!line.empty()) {
      size_t cut = line.find_first_of(" \t\r");
      std::string_view token = line.substr(0, cut);
      line = cut == std::string_view::npos ? std::string_view() : line.substr(cut + 1);
      if (!token.empty() && token[0] != '#') take(token);
    }
  }
  return out;
}

int section_load_domain_lists(singbox_config *doc, const section_record *section, const section_build &b, int rule_index,
                              const char *resolver, const char *, const config_record *config,
                              const apply_build &build) {
  if (!doc || !section) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments");
    return -1;
  }
  json_ptr tags(json_object_new_array());
  loader_frame frame{doc, section, b, tags.get(), config};
  kx_uci_foreach_section("kestrelix", "domain_list", domain_list_section_cb, &frame);
  add_user_domains(frame);
  add_user_domains_text(frame);
  attach_references(frame, section->user_domain_lists, kDomainReference);
  if (frame.count < 1) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "No domain lists found for section %s", section->uci_name.c_str());
    return 0;
  }
  sing_box_cm_append_to_route_rule_array(doc, rule_index, tags.get(), false);
  singbox_sections_attach_list_source_ips(doc, rule_index, section, b, false);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Appended %d domain rulesets to rule idx=%d", frame.count, rule_index);
  if (b.disable_fakeip) {
    list_dns_rules_add_nofakeip(doc, section, b, config, build, resolver, tags.get(), tags.get(), nullptr,
                                false, "domain list");
  } else {
    list_dns_rules_add_fakeip(doc, config, build, section, b, tags.get(), tags.get(), nullptr,
                              singbox_dns_main_server_tag(config));
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: created FakeIP DNS rule for user domains (rewrite_ttl=%d)",
               section->uci_name.c_str(), section->dns.dns_rewrite_ttl);
  }
  return 0;
}

void section_load_community_lists_with_dns(singbox_config *doc, const section_record *section, const section_build &b,
                                           int rule_index, const char *resolver, const config_record *config,
                                           const apply_build &build, bool inverted) {
  if (!doc || !section) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments");
    return;
  }
  if (section->community_lists.empty()) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: no community lists", section->uci_name.c_str());
    return;
  }
  const char *id = section->uci_name.c_str();
  bool v2 = lists_community_mode() == 2;
  list_tag_arrays tags;
  for (const auto &name : section->community_lists) {
    const char *raw = name.c_str();
    if (!*raw) continue;
    lists_loader_count_section_list(id);
    // A name forms file names and tags: anything but a plain name is refused.
    if (!lists_community_name_is_valid(raw)) {
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: invalid community list name refused: %.64s", id, raw);
      note_missing(section, raw);
      continue;
    }
    if (v2)
      load_community_v2(doc, section, config, tags, raw);
    else
      load_community_v1(doc, section, b, config, build, tags, raw);
  }
  int attached = static_cast<int>(array_length(tags.all));
  if (attached == 0) return;
  sing_box_cm_append_to_route_rule_array(doc, rule_index, tags.all.get(), inverted);
  singbox_sections_attach_list_source_ips(doc, rule_index, section, b, inverted);
  logger_log(v2 ? LOG_LEVEL_DEBUG : LOG_LEVEL_INFO, kModule,
             v2 ? "Section %s: attached %d v2 community rulesets to rule idx=%d"
                : "Section %s: attached %d community lists to rule idx=%d",
             id, attached, rule_index);
  if (b.disable_fakeip) {
    list_dns_rules_add_nofakeip(doc, section, b, config, build, resolver, tags.all.get(), tags.domains.get(),
                                tags.response.get(), v2, v2 ? "v2 community" : "community");
    return;
  }
  list_dns_rules_add_fakeip(doc, config, build, section, b, tags.all.get(), tags.domains.get(), tags.response.get(),
                            resolver && *resolver ? resolver : singbox_dns_main_server_tag(config));
  if (v2)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: v2 DNS rule -> dns-fakeip (rewrite_ttl=%d)", id,
               section->dns.dns_rewrite_ttl);
  else
    logger_log(LOG_LEVEL_INFO, kModule, "Section %s: created DNS rule with dns-fakeip (rewrite_ttl=%d)", id,
               section->dns.dns_rewrite_ttl);
}

void section_load_subnet_lists(singbox_config *doc, const section_record *section, const section_build &b, int rule_index,
                               const char *, const config_record *config, const apply_build &build) {
  if (!doc || !section) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments");
    return;
  }
  json_ptr tags(json_object_new_array());
  loader_frame frame{doc, section, b, tags.get(), config};
  frame.ipv6 = config && build.global.ipv6_effective;
  kx_uci_foreach_section("kestrelix", "subnet_list", subnet_list_section_cb, &frame);
  add_user_subnets(frame);
  add_user_subnets_text(frame);
  attach_references(frame, section->user_subnet_lists, kSubnetReference);
  if (frame.count < 1) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "No subnet lists found for section %s", section->uci_name.c_str());
    return;
  }
  sing_box_cm_append_to_route_rule_array(doc, rule_index, tags.get(), false);
  singbox_sections_attach_list_source_ips(doc, rule_index, section, b, false);
  logger_log(LOG_LEVEL_INFO, kModule, "Appended %d subnet rulesets to rule idx=%d", frame.count, rule_index);
}

int section_load_user_lists(singbox_config *doc, const section_record *section, const section_build &b, int rule_index,
                            const char *resolver, const config_record *config, const apply_build &build) {
  if (!doc || !section) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments");
    return -1;
  }
  if (section->user_lists.empty()) return 0;
  const char *id = section->uci_name.c_str();
  list_tag_arrays tags;
  loader_frame frame{doc, section, b, tags.all.get(), config};
  for (const auto &listed : section->user_lists) {
    const char *ref = listed.c_str();
    if (!*ref) continue;
    const attached_list list = attach_reference(frame, ref, kMixedReference);
    if (list.resolved.empty() || !config || !config->singbox_at_least_1_14) continue;
    const std::string &tag = list.tag;
    // A binary set is read through the JSON copy published beside it (made
    // again by the reader when that copy is missing).
    std::string json_path =
        text_ends_with(list.resolved.c_str(), ".srs") ? lists_ruleset_file(tag, ".json") : list.resolved;
    const std::string read_path = lists_singbox_ruleset_json_path(json_path.c_str());
    const ruleset_kinds kinds = read_path.empty() ? ruleset_kinds{json_pull_error::unreadable}
                                                  : ruleset_classify(read_path.c_str());
    if (!kinds.ok()) {
      if (!read_path.empty()) lists_log_unread_file(read_path.c_str(), kinds.error);
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: cannot classify mixed ruleset %s for DNS; using response matching",
                 id, tag.c_str());
      add_tag(tags.response.get(), tag);
      continue;
    }
    if (kinds.has_domain || !kinds.has_ip) add_tag(tags.domains.get(), tag);
    if (kinds.has_ip) add_tag(tags.response.get(), tag);
  }
  if (frame.count < 1) return 0;
  sing_box_cm_append_to_route_rule_array(doc, rule_index, tags.all.get(), false);
  singbox_sections_attach_list_source_ips(doc, rule_index, section, b, false);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Appended %d mixed rulesets to rule idx=%d", frame.count, rule_index);
  if (b.disable_fakeip) {
    list_dns_rules_add_nofakeip(doc, section, b, config, build, resolver, tags.all.get(), tags.domains.get(),
                                tags.response.get(), false, "mixed list");
    return 0;
  }
  list_dns_rules_add_fakeip(doc, config, build, section, b, tags.all.get(), tags.domains.get(), tags.response.get(),
                            resolver && *resolver ? resolver : singbox_dns_main_server_tag(config));
  return 0;
}

// ---- fully routed clients and section exclusions ------------------------------

namespace {

// The valid entries of an address option as CIDRs; the rest are logged with
// the caller's line (section id, entry) and skipped.
json_ptr collect_checked_cidrs(const section_record *section, const config_list &entries, int level,
                               const char *skipped) {
  json_ptr out(json_object_new_array());
  for (const auto &listed : entries) {
    const char *entry = listed.c_str();
    if (!*entry) continue;
    std::string cidr = list_dns_rules_checked_cidr(entry);
    if (cidr.empty()) {
      logger_log(level, kModule, skipped, section->uci_name.c_str(), entry);
      continue;
    }
    json_object *item = out ? json_object_new_string(cidr.c_str()) : nullptr;
    if (item && json_object_array_add(out.get(), item) != 0) json_object_put(item);
  }
  return out;
}

// `rule` inverted and appended to the sub-rules; false (the rule released)
// when the memory is refused.
bool append_inverted(json_object *sub_rules, json_ptr rule) {
  if (!put_member(rule.get(), "invert", json_ptr(json_object_new_boolean(1))) ||
      json_object_array_add(sub_rules, rule.get()) != 0)
    return false;
  rule.release();
  return true;
}

bool section_has_exclusions(const section_record *section, const section_build &b) {
  return section->enable_exclusions &&
         (!section->excluded_domains.empty() || !section->excluded_ips.empty() ||
          b.excluded_lists_domain_ruleset || b.excluded_lists_ip_ruleset);
}

const char *section_id(const section_record *section) {
  return section->uci_name.empty() ? "unknown" : section->uci_name.c_str();
}

}  // namespace

std::string lists_singbox_ruleset_json_path(const char *path) {
  if (!path) return {};
  if (text_ends_with(path, ".srs")) {
    if (lists_loader_ensure_dirs() != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to build local .srs sidecar path: %s", path);
      return {};
    }
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08lx", static_cast<unsigned long>(lists_url_hash(path) & 0xffffffffu));
    std::string sidecar = lists_ruleset_file("local-srs-" + list_name_from_url(path) + "_" + hash, ".json");
    struct stat srs {}, json {};
    bool fresh = stat(path, &srs) == 0 && stat(sidecar.c_str(), &json) == 0 && json.st_mtime >= srs.st_mtime;
    if (!fresh) {
      if (lists_publish_json_sidecar(path, sidecar.c_str()) != 0) {
        logger_log(LOG_LEVEL_ERR, kModule, "Failed to decompile local .srs ruleset: %s", path);
        return {};
      }
      logger_log(LOG_LEVEL_INFO, kModule, "Decompiled local .srs ruleset: %s -> %s", path, sidecar.c_str());
    }
    return sidecar;
  }
  if (text_ends_with(path, ".json")) {
    if (access(path, R_OK) != 0) {
      std::string srs = std::string(path, std::strlen(path) - 5) + ".srs";
      if (access(srs.c_str(), R_OK) != 0) return {};
      if (lists_publish_json_sidecar(srs.c_str(), path) != 0) {
        logger_log(LOG_LEVEL_ERR, kModule, "Failed to decompile SRS: %s", srs.c_str());
        return {};
      }
    }
    return path;
  }
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx", static_cast<unsigned long>(lists_url_hash(path) & 0xffffffffu));
  std::string tag = ("local-mixed-" + list_name_from_url(path) + "_" + hash).substr(0, 191);
  const char *failure = nullptr;
  return resolve_local_mixed_file(path, tag.c_str(), &failure);
}

namespace {

// The exclusion entries (lists_read_exclusion_entries) of a JSON rule set,
// the ranges checked (ERR for each refused one), handed to the sinks given:
// their number, or -1 when the file cannot be read to its end (ERR logged).
int read_ruleset_exclusions(const char *json_path, lists_entry_fn domains, lists_entry_fn cidrs) {
  int added = 0;
  const ruleset_read_result r = lists_read_exclusion_entries(json_path, [&](bool range, std::string_view entry) {
    const lists_entry_fn to = range ? cidrs : domains;
    if (!to) return true;
    if (range && !lists_is_valid_cidr_line(entry)) {
      logger_log(LOG_LEVEL_ERR, kModule, "load_ruleset_into_arrays: invalid ip_cidr '%s' from %s",
                 utf8_log_quote(entry, 64).c_str(), json_path);
      return true;
    }
    to(entry);
    ++added;
    return true;
  });
  if (r.ok()) return added;
  lists_log_unread_file(json_path, r.error);
  return -1;
}

}  // namespace

int load_ruleset_into_arrays(const char *path, lists_entry_fn domains, lists_entry_fn cidrs) {
  const std::string json = lists_singbox_ruleset_json_path(path);
  return json.empty() ? -1 : read_ruleset_exclusions(json.c_str(), domains, cidrs);
}

std::string lists_singbox_excluded_lists_path(const section_record *section, bool ips) {
  return lists_ruleset_file(lists_singbox_excluded_lists_tag(section, ips), ".json");
}

std::string lists_singbox_excluded_lists_tag(const section_record *section, bool ips) {
  const char *id = section && !section->uci_name.empty() ? section->uci_name.c_str() : "unknown";
  char tag[128];
  std::snprintf(tag, sizeof tag, ips ? "section-excluded-lists-ips-%s" : "section-excluded-lists-domains-%s", id);
  return tag;
}

void lists_singbox_materialize_excluded_lists(const section_record *section, section_build &b) {
  if (!section) return;
  const config_list &refs = section->excluded_lists;
  if (b.excluded_lists_present && b.excluded_lists_entry_count >= 1) return;
  const char *id = section_id(section);
  b.excluded_lists_present = !refs.empty();
  b.excluded_lists_entry_count = 0;
  b.excluded_lists_domain_ruleset = b.excluded_lists_ip_ruleset = false;
  local_ruleset_file domains(lists_singbox_excluded_lists_path(section, false), false);
  local_ruleset_file cidrs(lists_singbox_excluded_lists_path(section, true), true);
  int loaded = 0;
  for (const auto &listed : refs) {
    const char *ref = listed.c_str();
    if (!*ref) continue;
    bool local = lists_is_local_path(ref);
    std::string tag = local ? "" : build_list_tag("excluded-mixed", id, ref);
    const std::string source = local ? ref : lists_ruleset_file(tag, ".json");
    std::string json = lists_singbox_ruleset_json_path(source.c_str());
    // Every list is held until it was read to its end: one that cannot be
    // is left out whole, never half.
    held_list_entries held;
    int added = json.empty() ? 0
                             : read_ruleset_exclusions(json.c_str(), [&held](std::string_view e) { held.add(false, e); },
                                                       [&held](std::string_view e) { held.add(true, e); });
    const std::string named = local ? ref : tag;
    if (added >= 0 && held.refused()) {
      report_missing(section, named, json, LISTS_FILE_NO_MEMORY);
      added = -1;
    } else if (added < 0) {
      report_missing(section, named, json, LISTS_FILE_UNREAD);
    } else if (json.empty()) {
      // Not downloaded yet, or no rule set could be made of it.
      const bool there = readable(source) || (!local && readable(lists_ruleset_file(tag, ".srs")));
      report_missing(section, named, source, there ? LISTS_CONVERSION_FAILED : LISTS_FILE_ABSENT);
    }
    if (added <= 0)
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: no entries loaded from %s", id,
                 local ? ref : http_url_redact(ref).c_str());
    if (added < 0) continue;
    for (text_ref domain : held.domains()) domains.add(domain);
    for (text_ref range : held.ranges()) cidrs.add(range);
    loaded += added;
  }
  int total = 0;
  if (domains.offered() > 0) {
    if (domains.publish() == 0) {
      b.excluded_lists_domain_ruleset = true;
      total += static_cast<int>(domains.offered());
    } else {
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s: failed to materialize excluded_lists domain ruleset", id);
    }
  }
  if (cidrs.offered() > 0) {
    if (cidrs.publish() == 0) {
      b.excluded_lists_ip_ruleset = true;
      total += static_cast<int>(cidrs.offered());
    } else {
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s: failed to materialize excluded_lists IP ruleset", id);
    }
  }
  if (b.excluded_lists_domain_ruleset || b.excluded_lists_ip_ruleset) {
    logger_log(LOG_LEVEL_INFO, kModule, "Section %s: materialized %d excluded_lists entries into local rulesets", id,
               total);
    b.excluded_lists_entry_count = total;
  } else if (loaded > 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Section %s: excluded_lists loaded but no local rulesets were created", id);
  }
}

int lists_singbox_add_excluded_list_rule_sets(singbox_config *doc, json_object *tags, const section_record *section, const section_build &b) {
  if (!doc || !json_object_is_type(tags, json_type_array) || !section || !section->enable_exclusions) return 0;
  const bool present[2] = {b.excluded_lists_domain_ruleset, b.excluded_lists_ip_ruleset};
  for (int ips = 0; ips < 2; ++ips) {
    if (!present[ips]) continue;
    std::string tag = lists_singbox_excluded_lists_tag(section, ips);
    if (!singbox_sections_has_rule_set(doc, tag.c_str()))
      sing_box_cm_add_local_ruleset(doc, tag.c_str(), "source", lists_singbox_excluded_lists_path(section, ips).c_str());
  }
  int appended = 0;
  for (int ips = 0; ips < 2; ++ips) {
    std::string tag = lists_singbox_excluded_lists_tag(section, ips);
    if (!present[ips] || !singbox_sections_has_rule_set(doc, tag.c_str())) continue;
    add_tag(tags, tag);
    ++appended;
  }
  return appended;
}

void lists_singbox_add_excluded_sub_rule(json_object *sub_rules, singbox_config *doc, const section_record *section, const section_build &b) {
  if (!json_object_is_type(sub_rules, json_type_array) || !section || !section->enable_exclusions) return;
  const char *id = section_id(section);
  {
    domain_arrays sorted;
    for (const auto &entry : section->excluded_domains) sorted.sort(entry);
    if (sorted.sorted > 0 && sorted.any()) {
      json_ptr rule(json_object_new_object());
      lists_singbox_fill_domain_rule(rule.get(), sorted.suffix, sorted.regex, sorted.keyword, sorted.full);
      sorted.suffix = sorted.regex = sorted.keyword = sorted.full = nullptr;
      if (append_inverted(sub_rules, std::move(rule)))
        logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: added %d excluded domains as inverted sub-rule", id,
                 sorted.sorted);
    }
  }
  // Unchecked text here would make the engine refuse the whole configuration.
  json_ptr ips = collect_checked_cidrs(section, section->excluded_ips, LOG_LEVEL_WARN,
                                       "Section %s: skipping invalid excluded IP: %s");
  int n_ips = static_cast<int>(array_length(ips));
  json_ptr ip_rule(n_ips > 0 ? json_object_new_object() : nullptr);
  if (put_member(ip_rule.get(), "ip_cidr", std::move(ips)) && append_inverted(sub_rules, std::move(ip_rule)))
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: added %d excluded IPs as inverted sub-rule", id, n_ips);
  if (!b.excluded_lists_domain_ruleset && !b.excluded_lists_ip_ruleset) return;
  json_ptr tags(json_object_new_array());
  int n_tags = lists_singbox_add_excluded_list_rule_sets(doc, tags.get(), section, b);
  if (n_tags < 1) return;
  json_ptr rule(json_object_new_object());
  if (put_member(rule.get(), "rule_set", std::move(tags)) && append_inverted(sub_rules, std::move(rule)))
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: added %d excluded_lists ruleset tags as inverted sub-rule", id,
             n_tags);
}

void section_load_fully_routed_ips(singbox_config *doc, const section_record *section, section_build &b, const char *outbound_tag,
                                   const config_record *config, const apply_build &build) {
  if (!doc || !section || !outbound_tag || !*outbound_tag) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments");
    return;
  }
  const char *id = section_id(section);
  const config_list &entries = b.fully_routed_ips;
  if (entries.empty()) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: no fully_routed_ips configured", id);
    return;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: processing %d fully routed IPs", id,
             static_cast<int>(entries.size()));
  json_ptr cidrs = collect_checked_cidrs(section, entries, LOG_LEVEL_ERR, "Section %s: skipping invalid IP: %s");
  int count = static_cast<int>(array_length(cidrs));
  for (int i = 0; i < count; ++i)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: added fully routed IP: %s", id,
               json_object_get_string(json_object_array_get_idx(cidrs.get(), i)));
  if (count == 0) return;
  json_ptr rule(json_object_new_object());
  json_object *match = rule.get();
  if (rule && section_has_exclusions(section, b)) {
    json_ptr sub_rules(json_object_new_array());
    json_ptr first(json_object_new_object());
    match = first.get();
    if (!sub_rules || !first || json_object_array_add(sub_rules.get(), first.get()) != 0) return;
    first.release();
    if (!put_member(rule.get(), "type", json_ptr(json_object_new_string("logical"))) ||
        !put_member(rule.get(), "mode", json_ptr(json_object_new_string("and"))) ||
        !put_member(rule.get(), "rules", std::move(sub_rules)))
      return;
  }
  if (!rule) return;
  singbox_sections_set_intercept_inbounds(match, config, build);
  if (!put_member(match, "source_ip_cidr", std::move(cidrs))) return;
  if (match != rule.get()) {
    lists_singbox_add_excluded_sub_rule(json_object_object_get(rule.get(), "rules"), doc, section, b);
    logger_log(LOG_LEVEL_INFO, kModule, "Section %s: fully routed rule with destination exclusions (logical AND)", id);
  }
  section_add_ipv4_rule_version(rule.get(), config, build, section);
  section_add_tls_spoof_options(rule.get(), config, section, b);
  int index = sing_box_cm_add_route_rule(doc, std::move(rule), outbound_tag);
  logger_log(LOG_LEVEL_INFO, kModule, "Section %s: created fully routed rule (idx=%d) for %d IPs -> %s", id, index,
             count, outbound_tag);
}
