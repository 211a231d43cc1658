// The engine's global excludes of whole countries and community lists,
// expanded into plain addresses, ranges and domains from the files the list
// download left on disk (nothing is downloaded here), and what every
// excluded list is read into before it joins the build's excludes.
#pragma once

#include <string_view>

#include "config/config_list.h"
#include "core/text_arena.h"
#include "lists/ruleset_reader.h"
#include "platform/function_ref.h"

struct apply_build;
struct config_record;

// Grows the build's global excludes and country ranges from the files of the
// configuration's excluded countries and community lists (none: nothing).
// A list that cannot be read whole, or whose entries the memory refuses, is
// left out whole with an ERR naming it.
void config_lists_apply_global_excludes(const config_record *config, apply_build &build);
void config_lists_expand_global_excludes(const config_record *config, apply_build &build);

// The entries one excluded list gives (domains and ranges), held end to end
// until the list was read whole, so that they join whatever the list feeds
// all together, or not at all: a read that fails part way gives nothing.
// After a refused entry nothing more is taken.
class held_list_entries {
 public:
  void add(bool range, std::string_view entry);
  bool refused() const { return refused_; }
  const text_arena &domains() const { return domains_; }
  const text_arena &ranges() const { return ranges_; }
  size_t size() const { return domains_.size() + ranges_.size(); }

 private:
  text_arena domains_;
  text_arena ranges_;
  bool refused_ = false;
};

// The entries one excluded list (a country, a community list, a downloaded
// or local list) adds to the global excludes, each checked as it comes
// (WARN "Skipping invalid global exclude entry: %s" for another) and held
// until the list was read whole.
class global_exclude_list {
 public:
  // A host name, or "full:" and an exact one.
  void add_domain(std::string_view entry);
  // An address or range.
  void add_range(std::string_view entry);
  size_t size() const { return held_.size(); }
  // Appends the domains to `domains` and the ranges to `ranges`, both or
  // neither: false (neither changed) after a refusal, or when the memory for
  // them is refused now.
  bool add_to(config_list &domains, config_list &ranges) const;

 private:
  void add(bool range, std::string_view entry, bool valid);
  held_list_entries held_;
};

// The entries an exclusion takes from the rules of a JSON rule set, the
// global excludes and a section's excluded lists alike: every
// "domain_suffix" name as it is, every "domain" name as "full:" and the name
// (an exact name stays exact), every "ip_cidr" range (`range` true) as it
// is. False from `entry` stops the read. A read that cannot hold an exact
// name with its prefix ends with json_pull_error::no_memory.
using exclusion_entry_fn = function_ref<bool(bool range, std::string_view entry)>;
ruleset_read_result lists_read_exclusion_entries(const char *json_path, exclusion_entry_fn entry);
