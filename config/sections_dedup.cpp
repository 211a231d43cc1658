// The de-duplication of a sections load (see sections_dedup.h).
#include "config/sections_dedup.h"

#include <array>
#include <iterator>
#include <string_view>

#include "config/sections_options.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "platform/unique_texts.h"

namespace {

constexpr const char *kModule = "sections_loader";
constexpr const char *kPackage = "kestrelix";
constexpr size_t kListReadBytes = 2048;
constexpr size_t kListReadEntries = 128;
constexpr size_t kTextReadBytes = 4096;
constexpr size_t kTextReadTokens = 512;
constexpr size_t kNameSetEntries = 128;
constexpr size_t kNameSetLongest = 255;

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r") == std::string_view::npos; }

// Target options, grouped: an entry of any option of a group conflicts with
// every option of the same group.
struct target_option {
  const char *name;
  int group;
  bool text;  // free text: lines, then commas, blanks and tabs
};
constexpr target_option kTargets[] = {
    {"community_lists", 0, false}, {"user_domains", 1, false},     {"user_domains_text", 1, true},
    {"user_subnets", 2, false},    {"user_subnets_text", 2, true}, {"user_domain_lists", 3, false},
    {"user_subnet_lists", 4, false}, {"user_lists", 5, false}};
constexpr size_t kGroups = 6;

// The entries of a target option a pass compares, in order, and what it
// leaves unread, kept as it is when the option is written again: the list
// entries after them, or the text after the last token read.
struct target_entries {
  std::vector<std::string> read;
  std::vector<std::string> unread;
  std::string rest;
  bool empty() const { return read.empty() && unread.empty() && rest.empty(); }
};

// The first entries of a list, as many as fit its read.
target_entries list_entries(std::vector<std::string> values) {
  target_entries out;
  size_t bytes = 0, i = 0;
  for (; i < values.size() && out.read.size() < kListReadEntries; ++i) {
    const size_t need = bytes + (out.read.empty() ? 0 : 1) + values[i].size();
    if (need > kListReadBytes) break;
    bytes = need;
    out.read.push_back(std::move(values[i]));
  }
  out.unread.assign(std::make_move_iterator(values.begin() + static_cast<ptrdiff_t>(i)),
                    std::make_move_iterator(values.end()));
  return out;
}

// Calls take(token) for each token of a text option: its lines, trimmed,
// split on commas, blanks and tabs, a `regexp:` line one token whatever it
// holds. Each token is a view into `text`; take returns false to stop.
template <typename Take>
void for_each_text_token(std::string_view text, Take take) {
  constexpr std::string_view kTrim = " \t\r", kSeparators = ", \t";
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    const size_t first = line.find_first_not_of(kTrim);
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(kTrim) - first + 1);
    if (line.starts_with("regexp:")) {
      if (!take(line)) return;
      continue;
    }
    for (size_t at = 0; at < line.size();) {
      size_t end = line.find_first_of(kSeparators, at);
      if (end == std::string_view::npos) end = line.size();
      if (end > at && !take(line.substr(at, end - at))) return;
      at = end + 1;
    }
  }
}

// The first tokens of a text option (its values joined by newlines, as the
// section reads it), as many as fit its read, and the text after them.
target_entries text_entries(const std::vector<std::string> &values) {
  std::string text;
  for (const std::string &value : values) text.append(text.empty() ? "" : "\n").append(value);
  target_entries out;
  size_t rest_at = text.size();
  for_each_text_token(text, [&](std::string_view token) {
    const size_t at = static_cast<size_t>(token.data() - text.data());
    if (out.read.size() == kTextReadTokens || at + token.size() > kTextReadBytes) {
      rest_at = at;
      return false;
    }
    out.read.emplace_back(token);
    return true;
  });
  out.rest = text.substr(rest_at);
  return out;
}

target_entries read_targets(const char *section, const target_option &option) {
  std::vector<std::string> values = sections_read_values(section, option.name);
  return option.text ? text_entries(values) : list_entries(std::move(values));
}

// The names a pass has seen, per group: at most kNameSetEntries names of at
// most kNameSetLongest characters each; a name past either is not held.
class target_sets {
 public:
  // False when the memory for a name was refused.
  bool add(int group, std::string_view name) {
    unique_texts &set = sets_[static_cast<size_t>(group)];
    if (name.size() > kNameSetLongest || set.size() >= kNameSetEntries) return true;
    return set.add(name) != unique_texts::NOT_FOUND;
  }
  bool holds(int group, std::string_view name) const { return sets_[static_cast<size_t>(group)].contains(name); }

 private:
  std::array<unique_texts, kGroups> sets_;
};

bool opt_is(const char *section, const char *option, const char *value) {
  std::string got;
  return kx_uci_get(kPackage, section, option, got) == 0 && got == value;
}

bool is_block(const char *section) {
  std::string type;
  sections_loader_get_connection_type(section, type);
  return type == "block";
}

bool has_list_source_ips(const char *section) {
  for (const std::string &value : sections_read_values(section, "list_source_ips"))
    if (!blank(value)) return true;
  return false;
}

bool section_active(const char *section) {
  if (kx_uci_get_bool(kPackage, section, "enabled", 1) != 1) return false;
  if (!opt_is(section, "dscp_enabled", "1")) return true;
  return !is_block(section) && kx_uci_get_int(section, "dscp_value", 0, 1, 63) != 0;
}

// False when the memory for a name was refused.
bool add_targets(const char *section, target_sets &sets) {
  for (const target_option &option : kTargets)
    for (const std::string &entry : read_targets(section, option).read)
      if (!sets.add(option.group, entry)) return false;
  return true;
}

// Writes a target option again without the entries a pass removed.
void write_targets(const char *section, const target_option &option, const std::vector<std::string> &keep,
                   const target_entries &entries) {
  if (!option.text) {
    std::vector<std::string> all = keep;
    all.insert(all.end(), entries.unread.begin(), entries.unread.end());
    sections_replace_list(section, option.name, all);
    return;
  }
  std::string text;
  for (const std::string &entry : keep) text.append(text.empty() ? "" : "\n").append(entry);
  if (!entries.rest.empty()) text.append(text.empty() ? "" : "\n").append(entries.rest);
  kx_uci_delete(kPackage, section, option.name);
  if (!text.empty()) kx_uci_set(kPackage, section, option.name, text.c_str());
}

// Removes from a server section the entries the sets hold; the number removed.
int remove_conflicts(const char *section, const target_sets &sets) {
  int removed_total = 0;
  unique_texts removed_lists;
  for (const target_option &option : kTargets) {
    target_entries entries = read_targets(section, option);
    std::vector<std::string> keep;
    int removed = 0;
    for (std::string &entry : entries.read) {
      if (!sets.holds(option.group, entry)) {
        keep.push_back(std::move(entry));
        continue;
      }
      logger_log(LOG_LEVEL_WARN, kModule, "Dedup: removed '%s' from server section '%s'.%s \xe2\x80\x94 already in user section",
                 entry.c_str(), section, option.name);
      // A name the memory could not hold stays in the baseline: a later load
      // then takes it for the server's, as it was.
      if (option.group == 0) removed_lists.add(entry);
      removed++;
    }
    if (removed == 0) continue;
    removed_total += removed;
    write_targets(section, option, keep, entries);
  }
  if (!removed_lists.empty()) {
    std::vector<std::string> baseline = sections_read_values(section, "server_community_lists");
    std::erase_if(baseline, [&](const std::string &entry) { return removed_lists.contains(entry); });
    sections_replace_list(section, "server_community_lists", baseline);
  }
  return removed_total;
}

void collect_section_names(const char *type, unique_texts &names) {
  kx_uci_foreach_section(
      kPackage, type,
      [](const char *name, void *user) {
        static_cast<unique_texts *>(user)->add(name);
        return 0;
      },
      &names);
}

// The routing sections in UCI order (a list: names may repeat).
std::vector<std::string> routing_sections() {
  std::vector<std::string> names;
  kx_uci_foreach_section(
      kPackage, "section",
      [](const char *name, void *user) {
        static_cast<std::vector<std::string> *>(user)->push_back(name);
        return 0;
      },
      &names);
  return names;
}

// The routing sections a `domain_list` section names.
unique_texts domain_list_owners() {
  unique_texts lists, owners;
  collect_section_names("domain_list", lists);
  for (const std::string &list : lists.texts()) owners.add(sections_read_value(list.c_str(), "section"));
  return owners;
}

bool has_targets(const char *section, const unique_texts &list_owners) {
  for (const target_option &option : kTargets)
    if (!read_targets(section, option).empty()) return true;
  return !sections_read_values(section, "fully_routed_ips").empty() || list_owners.contains(section);
}

// The user's targets, from the sections before the first user catch-all.
// False when the memory for them was refused.
bool collect_user_targets(const unique_texts &server, target_sets &user) {
  for (const std::string &name : routing_sections()) {
    const char *n = name.c_str();
    if (server.contains(name) || !section_active(n)) continue;
    bool block = is_block(n);
    if (opt_is(n, "catch_all", "1") && !opt_is(n, "dscp_enabled", "1")) {
      std::string type;
      sections_loader_get_connection_type(n, type);
      if (type == "proxy" || type == "vpn" || type == "urltest" || (block && !opt_is(n, "parental_control", "1")))
        break;
    }
    if (block || has_list_source_ips(n)) continue;
    if (!add_targets(n, user)) return false;
  }
  return true;
}

}  // namespace

void sections_dedup_against_user_sections(const unique_texts &listed, const std::vector<std::string> &server) {
  target_sets user;
  if (!collect_user_targets(listed, user)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to allocate user_targets_ctx_t");
    return;
  }
  int removed = 0, forced = 0, fakeip = 0;
  for (const std::string &name : server) {
    const char *n = name.c_str();
    if (kx_uci_exists(kPackage, n, nullptr) != 1) continue;
    if (!has_list_source_ips(n)) removed += remove_conflicts(n, user);
  }
  const unique_texts owners = domain_list_owners();
  for (const std::string &name : server) {
    const char *n = name.c_str();
    if (kx_uci_exists(kPackage, n, nullptr) != 1) continue;
    if (opt_is(n, "force_enabled", "1") && opt_is(n, "enabled", "0") && has_targets(n, owners)) {
      kx_uci_set(kPackage, n, "enabled", "1");
      logger_log(LOG_LEVEL_DEBUG, kModule, "force_enabled: re-enabled non-empty section '%s'", n);
      forced++;
    }
    std::string force;
    if (kx_uci_get(kPackage, n, "force_disable_fakeip", force) == 0) {
      const char *value = force == "1" ? "1" : "0";
      kx_uci_set(kPackage, n, "disable_fakeip", value);
      logger_log(LOG_LEVEL_DEBUG, kModule, "force_disable_fakeip: set disable_fakeip=%s for section '%s'", value, n);
      fakeip++;
    }
  }
  if (removed + forced + fakeip > 0)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Dedup: removed %d conflict(s), force-enabled %d, force-disable-fakeip %d section(s)",
               removed, forced, fakeip);
  if (removed > 0) logger_log(LOG_LEVEL_DEBUG, kModule, "Resolved %d user-vs-server conflict(s)", removed);
}

void sections_dedup_between_server_sections(const std::vector<std::string> &server) {
  if (server.size() < 2) return;
  target_sets seen;
  int removed = 0;
  bool first = true;
  for (const std::string &name : server) {
    const char *n = name.c_str();
    if (kx_uci_exists(kPackage, n, nullptr) != 1 || !section_active(n)) continue;
    if (is_block(n) || has_list_source_ips(n)) continue;
    if (!first) removed += remove_conflicts(n, seen);
    first = false;
    if (!add_targets(n, seen)) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to allocate seen_targets_t");
      return;
    }
  }
  if (removed > 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Inter-server dedup: removed %d conflict(s)", removed);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Resolved %d inter-server conflict(s)", removed);
  }
}
