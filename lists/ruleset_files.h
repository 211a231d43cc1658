// The small rule sets the section loaders write entry by entry, the grouped
// list files they read entry by entry, and the lookups that find a list's
// rule-set file again (the stage an apply is building first, then the live
// directory).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lists/ruleset_writer.h"
#include "platform/function_ref.h"

// Receives one entry of a list as it is read.
using lists_entry_fn = function_ref<void(std::string_view entry)>;

// A local rule set written entry by entry, {"version":1,"rules":[...]}:
// domains sorted into their keys (lists_domain_entry_key, WARN for a refused
// one), or ranges checked, a bare address made /32 or /128 (WARN "Skipping
// invalid IP/CIDR while materializing ruleset: %s"). Nothing is written
// before the first accepted entry, and the target only changes on publish.
class local_ruleset_file {
 public:
  local_ruleset_file(std::string path, bool ip);
  void add(std::string_view entry);
  const std::string &path() const { return path_; }
  // Entries handed over, refused ones included; entries accepted.
  size_t offered() const { return offered_; }
  size_t entries() const { return out_.entries(); }
  // 0 once a file with at least one entry replaced the target; -1 for none,
  // or when the write failed.
  int publish();

 private:
  std::string path_;
  ruleset_writer out_;
  bool ip_;
  size_t offered_ = 0;
  std::string text_;  // the entry as it is written: a range made whole, a name in ASCII
};

// The strings of a grouped list file (every group, or only the one named)
// handed to `entry` as the file is read; with aggregate_ipv4 IPv4 entries
// are reduced to /24 networks (lists_ipv4_24_aggregator). False when the
// file cannot be read to its end (ERR logged): a failed read is never a
// shorter list, so the caller drops what it was given.
bool lists_converter_extract_json_list(const char *path, const char *group, bool aggregate_ipv4,
                                       lists_entry_fn entry);
// <tag>.srs, else <tag>.json in the live directory. 0 / -1.
int lists_ruleset_live_path(const char *tag, std::string &out);
// A file in the staged directory (when set), else in the live one. 0 / -1.
int lists_find_ruleset_path(const char *file_name, std::string &out);
int singbox_find_staged_ruleset_json(const char *name, std::string &out);
// <name>.json (format 2) or <name>.srs (format 1). 0 / -1.
int lists_find_ruleset_file(const char *name, std::string &out, int *format);
// The rule set a section's list reference has, as the engine's attachment
// left it, for the readers after it (nft sets, dnsmasq files): a local
// JSON list itself; a local binary list, or a downloaded one, through its
// JSON copy <tag>.json while that copy is not older than the binary file,
// else the binary file itself (the copy could not be made); any other list
// through the rule set written under its tag. The staged directory first.
// 0 with format 2 (JSON) or 1 (binary); -1 when the list has none (a local
// file that cannot be read included: the attachment named the list then).
int lists_find_list_ruleset(const char *reference, const char *tag, std::string &out, int *format);
// A local list converted (mixed converter) into <name>.json of the staged or
// live directory. 0 / -1.
int lists_convert_local_list_to_ruleset(const char *name, const char *source_path, std::string &out);
bool lists_is_wildcard_ruleset_file(const char *file_name);
int lists_detect_format_checked(const char *content, size_t size);
