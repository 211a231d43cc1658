// Local rule-set writers and lookups (see ruleset_files.h).
#include "lists/ruleset_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/file_utils.h"
#include "core/logger.h"
#include "lists/list_converter.h"
#include "lists/list_fetch.h"
#include "lists/list_validation.h"
#include "lists/ruleset_reader.h"
#include "lists/work_dirs.h"

namespace {

// An address or range as long as a range can be written.
constexpr size_t kRangeMax = 63;

bool readable(const std::string &path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

local_ruleset_file::local_ruleset_file(std::string path, bool ip)
    : path_(std::move(path)), out_(path_.c_str(), 1), ip_(ip) {
  // The file is created beside its target by the first entry.
  lists_loader_ensure_dirs();
}

void local_ruleset_file::add(std::string_view entry) {
  if (entry.empty()) return;
  ++offered_;
  if (!ip_) {
    std::string_view text;
    if (const char *key = lists_domain_entry_key(entry, text, text_, true)) {
      if (std::strcmp(key, "domain_suffix") == 0)
        out_.add(key, text);
      else
        out_.add_text(key, text);
    }
    return;
  }
  if (entry.size() <= kRangeMax) {
    text_.assign(entry);
    if (entry.find('/') == std::string_view::npos) text_ += entry.find(':') == std::string_view::npos ? "/32" : "/128";
    if (text_.size() <= kRangeMax && lists_is_valid_cidr_line(text_)) {
      out_.add("ip_cidr", text_);
      return;
    }
  }
  logger_log(LOG_LEVEL_WARN, "lists_loader", "Skipping invalid IP/CIDR while materializing ruleset: %.64s",
             std::string(entry.substr(0, kRangeMax + 1)).c_str());
}

int local_ruleset_file::publish() { return out_.entries() == 0 ? -1 : out_.publish(); }

bool lists_converter_extract_json_list(const char *path, const char *group, bool aggregate_ipv4,
                                       lists_entry_fn entry) {
  if (!path) return false;
  auto wanted = [group](std::string_view key) { return !group || key == group; };
  lists_ipv4_24_aggregator aggregator;
  size_t seen = 0;
  size_t kept = 0;
  auto read = [&](const ruleset_entry_fn &fn) {
    ruleset_read_result r = ruleset_read_entries(path, RULESET_TOP_ARRAYS, fn);
    if (!r.ok()) lists_log_unread_file(path, r.error);
    return r.ok();
  };
  // The table of /24 networks is sized for the entries of the file.
  if (aggregate_ipv4 && !read([&](ruleset_entry_scope, std::string_view key, std::string_view) {
        seen += wanted(key);
        return true;
      }))
    return false;
  // Without its table the file's entries go on as written: the list holds
  // what it should, only in more entries.
  const bool reducing = aggregate_ipv4 && aggregator.reserve(seen);
  if (aggregate_ipv4 && !reducing)
    logger_log(LOG_LEVEL_WARN, "lists_converter", "IPv4 /24 aggregation skipped for %s: the memory for its table was refused",
               path);
  std::string_view reduced;
  if (!read([&](ruleset_entry_scope, std::string_view key, std::string_view text) {
        if (!wanted(key)) return true;
        if (!aggregate_ipv4) {
          entry(text);
          return true;
        }
        if (aggregator.take(text, reduced)) {
          entry(reduced);
          ++kept;
        }
        return true;
      }))
    return false;
  if (reducing && seen > 0)
    logger_log(LOG_LEVEL_DEBUG, "lists_converter", "IPv4 /24 aggregation: %d IPs -> %d subnets", static_cast<int>(seen),
               static_cast<int>(kept));
  return true;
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

namespace {

bool older_than(const std::string &path, const std::string &than) {
  struct stat a {}, b {};
  if (stat(path.c_str(), &a) != 0 || stat(than.c_str(), &b) != 0) return false;
  return a.st_mtim.tv_sec < b.st_mtim.tv_sec || (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec < b.st_mtim.tv_nsec);
}

}  // namespace

int lists_find_list_ruleset(const char *reference, const char *tag, std::string &out, int *format) {
  if (!reference || !*reference || !tag || !*tag) return -1;
  *format = LISTS_FORMAT_JSON;
  std::string binary;
  if (lists_is_local_path(reference)) {
    if (!readable(reference)) return -1;
    if (text_ends_with(reference, ".json")) {
      out = reference;
      return 0;
    }
    if (!text_ends_with(reference, ".srs")) return singbox_find_staged_ruleset_json(tag, out);
    binary = reference;
  } else if (lists_find_ruleset_path((std::string(tag) + ".srs").c_str(), binary) != 0) {
    return singbox_find_staged_ruleset_json(tag, out);
  }
  if (singbox_find_staged_ruleset_json(tag, out) == 0 && !older_than(out, binary)) return 0;
  out = binary;
  *format = LISTS_FORMAT_SRS;
  return 0;
}

int lists_convert_local_list_to_ruleset(const char *name, const char *source_path, std::string &out) {
  if (!name || !*name || !source_path || access(source_path, R_OK) != 0) return -1;
  const std::string &staged = disable_fakeip_rulesets_override();
  std::string target = (staged.empty() ? lists_rulesets_dir() : staged) + "/" + name + ".json";
  if (lists_convert_list_file(source_path, target.c_str(), LISTS_LIST_MIXED) != 0) return -1;
  out = target;
  return 0;
}

bool lists_is_wildcard_ruleset_file(const char *file_name) { return file_name && text_ends_with(file_name, "-wildcard.json"); }

int lists_detect_format_checked(const char *content, size_t size) {
  if (!content || size <= 2) return LISTS_FORMAT_UNKNOWN;
  return lists_converter_detect_format(content, size);
}
