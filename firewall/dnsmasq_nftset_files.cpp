// dnsmasq nftset files (see dnsmasq_nftset_files.h). A file is written in
// one pass into the output directory (the apply's stage, published later by
// rename); a file that ends without lines or fails is removed, so a
// published directory never holds an empty or half-written file. A user
// list's file is written entry by entry as its rule set is read; a list
// whose rule set cannot be read whole gets no file, an ERR naming it and its
// section, and counts as missing, while the other lists go on.
#include "firewall/dnsmasq_nftset_files.h"

#include <dirent.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "config/section_utils.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/validators.h"
#include "firewall/dnsmasq_managed_files.h"
#include "firewall/nft_rule_values.h"
#include "firewall/ruleset_items.h"
#include "lists/community_index.h"
#include "lists/community_lists.h"
#include "lists/list_converter.h"
#include "lists/list_fetch.h"
#include "lists/list_names.h"
#include "lists/list_registries.h"
#include "lists/ruleset_files.h"
#include "lists/ruleset_writer.h"
#include "lists/work_dirs.h"
#include "platform/function_ref.h"
#include "platform/unique_dir.h"

namespace {
constexpr const char *kModule = "disable_fakeip";
constexpr int kWildcardVersion = 3;

const char *sname(const section_record *s) { return (s && !s->uci_name.empty()) ? s->uci_name.c_str() : "(unknown)"; }

// The name without its leading dots; still a C string.
const char *drop_leading_dots(const char *d) { return d + strspn(d, "."); }

bool has_high_bytes(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

std::string rulesets_path(const std::string &file) { return env_path("/tmp/kestrelix/rulesets/" + file); }

bool readable(const std::string &path) { return access(path.c_str(), R_OK) == 0; }

bool excluded_name(const domain_set *excluded, std::string_view d) { return excluded && excluded->size() > 0 && excluded->contains(d) == 1; }

// The set that tracks a section's domains was refused memory: the writer
// that needed it fails.
int set_refused(const section_record *s, const char *source) {
  logger_log(LOG_LEVEL_ERR, kModule, "Section %s: no memory for the domain set while writing %s", sname(s), source);
  return -1;
}

enum class community_read { ok, missing, unreadable };

// The community list's items, shared through the parsed-file cache: its v2
// domains file or its binary rule set; what the file does when it is not
// read in `failure`.
community_read load_community(const std::string &list, ruleset_items_ptr &items, std::string &path, const char *&failure) {
  const bool v2 = lists_community_mode_is_v2();
  path = rulesets_path(list + (v2 ? "_domains.json" : ".srs"));
  failure = LISTS_FILE_ABSENT;
  if (!readable(path)) return community_read::missing;
  return ruleset_items_load_cached(path.c_str(), v2 ? RULESET_KIND_V2_JSON : RULESET_KIND_SRS, items, &failure) == 0
             ? community_read::ok
             : community_read::unreadable;
}

// One file being written: its stream, path, set and counts.
struct conf_file {
  FILE *f = nullptr;
  std::string path, set;
  bool v6 = false;
  int written = 0, skipped = 0;
  bool open(const std::string &dir, const std::string &name, const std::string &set_name, bool ipv6) {
    path = dir + "/" + name;
    set = set_name;
    v6 = ipv6;
    f = fopen(path.c_str(), "w");
    return f != nullptr;
  }
  void header(const char *kind) { fprintf(f, "%s\n# nftset: %s\n\n", kind, set.c_str()); }
  bool line(const char *domain) {
    if (disable_fakeip_write_nftset_line(f, domain, set.c_str(), v6) != 1) return false;
    ++written;
    return true;
  }
  // Closes; without lines the file is removed. 0, or -1.
  int finish(const char *empty_label) {
    FILE *file = std::exchange(f, nullptr);
    if (disable_fakeip_close_conf(file, path.c_str()) != 0) return -1;
    if (written == 0 && disable_fakeip_remove_conf(path.c_str(), empty_label) != 0) return -1;
    return 0;
  }
  int abort(const char *label) { return disable_fakeip_abort_conf(std::exchange(f, nullptr), path.c_str(), label); }
  ~conf_file() {
    if (f) abort("unfinished");
  }
};

// One domain of a user source through the duplicate and exclusion checks
// into the file, recorded as written; false when the written set refused
// the memory.
bool write_checked(conf_file &cf, const char *raw, const domain_set *excluded, domain_set *written, bool log_skips) {
  const char *d = drop_leading_dots(raw);
  if (!*d) return true;
  if (written && written->contains(d)) {
    if (log_skips) logger_log(LOG_LEVEL_DEBUG, kModule, "  Skipping duplicate: %s", d);
    cf.skipped++;
    return true;
  }
  if (excluded && excluded->contains(d)) {
    if (log_skips) logger_log(LOG_LEVEL_DEBUG, kModule, "  Skipping excluded: %s", d);
    cf.skipped++;
    return true;
  }
  return !cf.line(d) || !written || written->add(d) >= 0;
}

std::string sanitised(std::string name) {
  char buf[128];
  snprintf(buf, sizeof buf, "%s", name.c_str());
  return nft_set_name_sanitize(buf);
}

// The rule set of a user domain list as the engine's attachment left it;
// false (the list named) when it has none.
bool find_domain_list(const section_record *s, const std::string &tag, const std::string &entry, ruleset_source &source) {
  int format = 0;
  if (lists_find_list_ruleset(entry.c_str(), tag.c_str(), source.path, &format) == 0) {
    source.kind = format == LISTS_FORMAT_SRS ? RULESET_KIND_SRS : RULESET_KIND_JSON;
    return true;
  }
  // A local file that is there is a text list no rule set was made of.
  const bool local = entry[0] == '/', there = local && readable(entry);
  logger_log(LOG_LEVEL_ERR, kModule, there ? "Local domain list JSON not found: %s" : "Domain list not found: %s", entry.c_str());
  lists_report_not_applied(kModule, s->uci_name, tag, local ? entry : rulesets_path(tag + ".json"),
                           there ? LISTS_CONVERSION_FAILED : LISTS_FILE_ABSENT);
  return false;
}

// The community list's wildcard rule set for the staged engine
// configuration: its domains without their leading dots, then its ranges.
int write_wildcard(const section_record *s, const std::string &list, const ruleset_items &items, const domain_set *excluded) {
  if (disable_fakeip_prepare_dirs() != 0) return -1;
  std::string path = disable_fakeip_rulesets_dir() + "/" + s->uci_name + "-" + list + "-wildcard.json";
  ruleset_writer out(path.c_str(), kWildcardVersion);
  int nd = 0, nr = 0;
  for (text_ref d : items.domains) {
    std::string_view name = drop_leading_dots(d.c_str());
    if (!excluded_name(excluded, d) && is_valid_hostname(name)) out.add("domain_suffix", name), nd++;
  }
  for (text_ref r : items.ranges)
    if (is_ip_or_cidr_chars(r)) out.add("ip_cidr", r), nr++;
  if (out.publish(true) != 0) {
    if (out.create_failed()) logger_log(LOG_LEVEL_ERR, kModule, "Failed to write wildcard JSON: %s", path.c_str());
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to generate wildcard JSON: %s", path.c_str());
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Generated wildcard JSON: %s (%d domains, %d IP CIDRs)", path.c_str(), nd, nr);
  return 0;
}

// Removes from `dir` every entry `match` accepts; the number removed.
template <typename F>
int remove_matching(const std::string &dir, F match) {
  unique_dir d(opendir(dir.c_str()));
  if (!d) return 0;
  std::vector<std::string> doomed;
  while (dirent *e = readdir(d.get()))
    if (match(e->d_name)) doomed.emplace_back(e->d_name);
  int n = 0;
  for (const auto &name : doomed)
    if (unlink((dir + "/" + name).c_str()) == 0) n++;
  return n;
}

int section_interface_ok(const section_record *s, const char *label) {
  if (!s || s->connection_type != SECTION_TYPE_VPN || !s->interface || s->interface->empty()) return 1;
  const char *ifn = s->interface->c_str();
  if (!is_valid_interface_name(ifn)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Skipping %s for %s: interface '%s' is invalid", label, sname(s), ifn);
    return 0;
  }
  if (if_nametoindex(ifn) == 0)
    logger_log(LOG_LEVEL_INFO, kModule, "Section %s: interface '%s' is not present at build time, continuing with deferred VPN interface",
               sname(s), ifn);
  return 1;
}

// The lines of a free text of names that hold something: leading blanks
// and comment lines passed over, each cut at its first '#'. False when
// `line` stopped.
bool for_each_text_line(const std::string &text, function_ref<bool(std::string_view)> line) {
  for (size_t pos = 0; pos <= text.size();) {
    size_t nl = std::min(text.find('\n', pos), text.size());
    std::string_view l = std::string_view(text).substr(pos, nl - pos);
    pos = nl + 1;
    size_t at = l.find_first_not_of(" \t");
    if (at == std::string_view::npos || l[at] == '#') continue;
    l = l.substr(at, l.find('#', at) == std::string_view::npos ? std::string_view::npos : l.find('#', at) - at);
    if (!line(l)) return false;
  }
  return true;
}

// A name in its ASCII form when it has one, else as written.
std::string ascii_form(std::string_view name) {
  std::string ascii;
  if (has_high_bytes(name) && idna_to_ascii(name, ascii) == 0) return ascii;
  return std::string(name);
}

// The tokens of a free text of names: the names of its lines, apart at
// blanks, leading dots dropped. False when `token` stopped.
bool for_each_text_token(const std::string &text, function_ref<bool(const char *)> token) {
  return for_each_text_line(text, [&](std::string_view line) {
    for (size_t at = 0; (at = line.find_first_not_of(" \t\r", at)) != std::string_view::npos;) {
      size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
      std::string_view tok = line.substr(at, end - at);
      at = end;
      tok.remove_prefix(std::min(tok.find_first_not_of('.'), tok.size()));
      if (!token(ascii_form(tok).c_str())) return false;
    }
    return true;
  });
}

// What differs between the two kinds of user list files.
struct list_file_kind {
  const char *name_key;  // of the hashed set and file names
  const char *header;
  const char *open_error;
  const char *read_error;  // path
  const char *abort_label;
  const char *empty_label;
  const char *done_format;
  log_level_t done_level;
};

constexpr list_file_kind kDomainListFile{"user_domain_list",
                                         "# Kestrelix remote domains nftset - auto-generated",
                                         "Failed to create user domain list dnsmasq config: %s",
                                         "Failed to parse user list JSON: %s",
                                         "incomplete user domain list",
                                         "empty user domain list",
                                         "Generated remote domains config: %s (%d written, %d skipped)",
                                         LOG_LEVEL_INFO};
constexpr list_file_kind kMixedListFile{"user_list_mixed",
                                        "# Kestrelix mixed list domains nftset - auto-generated",
                                        "Failed to create mixed user list dnsmasq config: %s",
                                        "Failed to parse mixed list ruleset: %s",
                                        "incomplete mixed user list",
                                        "empty mixed user list",
                                        "Generated mixed list domains config: %s (%d written, %d skipped)",
                                        LOG_LEVEL_DEBUG};

// One hashed list file of a section, written as the list's rule set is
// read: 1 written, 0 nothing to write or the list skipped, -1 the section's
// run fails. A rule set that cannot be read whole leaves no file and none
// of its names in `written`.
int write_list_file(const section_record *s, const config_record *c, const domain_set *excluded, domain_set *written,
                    const std::string &entry, const std::string &tag, const ruleset_source &source, const list_file_kind &kind) {
  std::string lname = list_name_from_url(entry.c_str());
  char set[128], file[256];
  build_hashed_name(set, sizeof set, "dns_", s->uci_name.c_str(), lname.c_str(), kind.name_key, entry.c_str(), "", '_');
  nft_set_name_sanitize(set);
  build_hashed_name(file, sizeof file, "kestrelix-", s->uci_name.c_str(), lname.c_str(), kind.name_key, entry.c_str(), ".conf", '-');
  conf_file cf;
  if (!cf.open(disable_fakeip_output_dir(), file, set, section_ipv6_enabled(c, s))) {
    logger_log(LOG_LEVEL_ERR, kModule, kind.open_error, cf.path.c_str());
    return -1;
  }
  cf.header(kind.header);
  const text_arena::place mark = written ? written->mark() : 0;
  bool refused = false;
  const char *failure = nullptr;
  int rc = ruleset_items_for_each(
      source.path.c_str(), source.kind, RULESET_ITEM_DOMAIN,
      [&](ruleset_item_kind, text_ref d) {
        refused = !write_checked(cf, d.c_str(), excluded, written, false);
        return !refused;
      },
      &failure);
  if (rc != 0) {
    cf.abort(kind.abort_label);
    if (refused || (written && !written->forget_from(mark))) return set_refused(s, tag.c_str());
    logger_log(LOG_LEVEL_ERR, kModule, kind.read_error, source.path.c_str());
    lists_report_not_applied(kModule, s->uci_name, tag, source.path, failure);
    return 0;
  }
  if (cf.finish(kind.empty_label) != 0) return -1;
  if (cf.written == 0) return 0;
  logger_log(kind.done_level, kModule, kind.done_format, cf.path.c_str(), cf.written, cf.skipped);
  return 1;
}

// The community list for a section's files; false (ERR logged) when it is
// skipped. A rule set that is there but cannot be read counts as missing
// when the run writes the section's dnsmasq files (the wildcard run reads
// the same file again).
bool load_section_community(const section_record *s, const std::string &list, ruleset_items_ptr &items, int flags) {
  std::string path;
  const char *failure = nullptr;
  community_read r = load_community(list, items, path, failure);
  if (r == community_read::ok) return true;
  if (lists_community_mode_is_v2())
    logger_log(LOG_LEVEL_ERR, kModule, "v2 domains JSON not found or invalid: %s", list.c_str());
  else if (r == community_read::missing)
    logger_log(LOG_LEVEL_ERR, kModule, "SRS not found: %s", path.c_str());
  else
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to decompile: %s", path.c_str());
  if (r == community_read::unreadable && (flags & DISABLE_FAKEIP_DNSMASQ)) lists_report_not_applied(kModule, s->uci_name, list, path, failure);
  return false;
}

// The community list's own file: 1 with lines, 0 without, -1 on failure.
int write_community_file(const section_record *s, const std::string &list, const ruleset_items &items, const domain_set *excluded, bool v6) {
  char set[128], file[256];
  build_hashed_name(set, sizeof set, "dns_", s->uci_name.c_str(), list.c_str(), "community_list", list.c_str(), "", '_');
  nft_set_name_sanitize(set);
  build_hashed_name(file, sizeof file, "kestrelix-", s->uci_name.c_str(), list.c_str(), "community_list", list.c_str(), ".conf", '-');
  conf_file cf;
  if (!cf.open(disable_fakeip_output_dir(), file, set, v6)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to open dnsmasq config: %s", cf.path.c_str());
    return -1;
  }
  cf.header("# Kestrelix nftset config - auto-generated");
  for (text_ref d : items.domains)
    if (!excluded_name(excluded, d)) cf.line(drop_leading_dots(d.c_str()));
  if (cf.finish("empty") != 0) return -1;
  if (cf.written == 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Removed empty dnsmasq nftset config: %s", cf.path.c_str());
    return 0;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Generated dnsmasq nftset config: %s (%d domains)", cf.path.c_str(), cf.written);
  return 1;
}

// The domains of one excluded list into the set, the whole list or none
// of it: a list that is not downloaded yet or cannot be read whole is named
// (as the engine names it: its path, or its tag) and left out, and the
// section's other exclusions apply. False only when the set refused the
// memory.
bool add_excluded_list(domain_set &set, const section_record *s, const std::string &e) {
  const bool local = lists_is_local_path(e.c_str()) == 1;
  const char *section = s->uci_name.empty() ? "unknown" : s->uci_name.c_str();
  std::string tag = local ? build_list_tag("excluded-mixed-local", section, e.c_str(), 512)
                          : build_list_tag("excluded-mixed", s->uci_name.c_str(), e.c_str());
  const std::string &named = local ? e : tag;
  ruleset_source source;
  if (disable_fakeip_resolve_list_ruleset(section, e.c_str(), tag.c_str(), source) != 0) {
    lists_report_not_applied(kModule, section, named, source.path, source.failure);
    return true;
  }
  const text_arena::place mark = set.mark();
  bool refused = false;
  const char *failure = nullptr;
  int rc = ruleset_items_for_each(
      source.path.c_str(), source.kind, RULESET_ITEM_DOMAIN,
      [&](ruleset_item_kind, text_ref d) {
        refused = set.add(d) < 0;
        return !refused;
      },
      &failure);
  if (refused) return false;
  if (rc == 0) return true;
  if (!set.forget_from(mark)) return false;
  lists_report_not_applied(kModule, section, named, source.path, failure);
  return true;
}

}  // namespace

int json_array_is_nonempty(json_object *v) {
  return (v && json_object_is_type(v, json_type_array) && json_object_array_length(v) > 0) ? 1 : 0;
}

int disable_fakeip_section_qualifies(const section_record *s, const section_build &b, const char *label) {
  if (!s || !b.enabled || !b.disable_fakeip || s->connection_type == SECTION_TYPE_BLOCK) return 0;
  return section_interface_ok(s, label);
}

int disable_fakeip_write_nftset_line(FILE *f, const char *domain, const char *set, bool v6) {
  if (!domain || !is_valid_hostname(domain)) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Skipping invalid domain: %.64s", domain ? domain : "(null)");
    return 0;
  }
  if (v6) fprintf(f, "nftset=/%s/4#inet#kestrelix#%s,6#inet#kestrelix#%s6\n", domain, set, set);
  else fprintf(f, "nftset=/%s/4#inet#kestrelix#%s\n", domain, set);
  return 1;
}

int disable_fakeip_close_conf(FILE *f, const char *path) {
  if (!f) return -1;
  bool stream_err = ferror(f) != 0;
  errno = 0;
  bool close_err = fclose(f) != 0;
  if (!stream_err && !close_err) return 0;
  int e = (close_err && errno != 0) ? errno : EIO;
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to finalize dnsmasq config %s: %s", path, strerror(e));
  unlink(path);
  return -1;
}

int disable_fakeip_remove_conf(const char *path, const char *label) {
  if (unlink(path) == 0 || errno == ENOENT) return 0;
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to remove %s dnsmasq config %s: %s", label, path, strerror(errno));
  return -1;
}

int disable_fakeip_abort_conf(FILE *f, const char *path, const char *label) {
  if (f && fclose(f) != 0) logger_log(LOG_LEVEL_ERR, kModule, "Failed to abort dnsmasq config %s: %s", path, strerror(errno));
  disable_fakeip_remove_conf(path, label);
  return -1;
}

int disable_fakeip_collect_excluded_domains(domain_set &set, const section_record *s) {
  const int before = static_cast<int>(set.size());
  auto add = [&](std::string_view name) { return set.add(name) >= 0; };
  for (const auto &d : s->excluded_domains)
    if (!add(d)) return set_refused(s, "excluded_domains");
  // A line of the text is one name, blanks inside included.
  if (s->excluded_domains_text && !for_each_text_line(*s->excluded_domains_text, [&](std::string_view line) {
        line = line.substr(0, line.find_last_not_of(" \t\r") + 1);
        return line.empty() || add(ascii_form(line));
      }))
    return set_refused(s, "excluded_domains_text");
  if (s->enable_exclusions)
    for (const auto &e : s->excluded_lists)
      if (!e.empty() && !add_excluded_list(set, s, e)) return set_refused(s, e.c_str());
  return static_cast<int>(set.size()) - before;
}

int disable_fakeip_write_community_configs(const section_record *s, const config_record *c, const domain_set *excluded,
                                           domain_set *written, int flags) {
  const bool v6 = section_ipv6_enabled(c, s);
  int handled = 0;
  for (const auto &list : s->community_lists) {
    if (!lists_community_name_is_valid(list.c_str())) {
      logger_log(LOG_LEVEL_WARN, kModule, "Skipping invalid community list name: %.64s", list.c_str());
      continue;
    }
    ruleset_items_ptr items;
    if (!load_section_community(s, list, items, flags)) continue;
    int dropped = 0;
    for (text_ref d : items->domains) {
      if (excluded_name(excluded, d)) dropped++;
      else if (written && written->add(d) < 0) return set_refused(s, list.c_str());
    }
    if (dropped > 0) logger_log(LOG_LEVEL_INFO, kModule, "Filtered %d excluded domains", dropped);
    int r = (flags & DISABLE_FAKEIP_DNSMASQ) ? write_community_file(s, list, *items, excluded, v6) : 1;
    if (r < 0) return -1;
    handled += r;
    if ((flags & DISABLE_FAKEIP_WILDCARD) && !lists_community_mode_is_v2() && write_wildcard(s, list, *items, excluded) != 0) return -1;
  }
  return handled;
}

int disable_fakeip_write_user_domains(const section_record *s, const config_record *c, const domain_set *excluded, domain_set *written) {
  if (s->user_domains.empty()) return 0;
  conf_file cf;
  if (!cf.open(disable_fakeip_output_dir(), "kestrelix-" + s->uci_name + "-user.conf", sanitised("dns_" + s->uci_name + "_user"),
               section_ipv6_enabled(c, s))) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create user domains dnsmasq config: %s", cf.path.c_str());
    return -1;
  }
  cf.header("# Kestrelix user domains nftset - auto-generated");
  for (const auto &d : s->user_domains)
    if (!write_checked(cf, d.c_str(), excluded, written, true)) return cf.abort("incomplete user domains"), set_refused(s, "user_domains");
  if (cf.finish("empty user domains") != 0) return -1;
  if (cf.written > 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Generated user domains config: %s (%d written, %d skipped)", cf.path.c_str(), cf.written, cf.skipped);
    return 1;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "All user_domains are duplicates, skipped file creation");
  return 0;
}

int disable_fakeip_write_user_domains_text(const section_record *s, const config_record *c, const domain_set *excluded,
                                           domain_set *written) {
  if (!s->user_domains_text || s->user_domains_text->empty()) return 0;
  conf_file cf;
  if (!cf.open(disable_fakeip_output_dir(), "kestrelix-" + s->uci_name + "-user-text.conf", sanitised("dns_" + s->uci_name + "_user_text"),
               section_ipv6_enabled(c, s))) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create user domains text dnsmasq config: %s", cf.path.c_str());
    return -1;
  }
  cf.header("# Kestrelix user domains text nftset - auto-generated");
  if (!for_each_text_token(*s->user_domains_text, [&](const char *tok) { return write_checked(cf, tok, excluded, written, true); }))
    return cf.abort("incomplete user domains text"), set_refused(s, "user_domains_text");
  if (cf.finish("empty user domains text") != 0) return -1;
  if (cf.written > 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Generated user domains text config: %s (%d written, %d skipped)", cf.path.c_str(), cf.written,
               cf.skipped);
    return 1;
  }
  if (cf.skipped > 0) logger_log(LOG_LEVEL_DEBUG, kModule, "All user_domains_text are duplicates, skipped file creation");
  return 0;
}

int disable_fakeip_write_user_domain_lists(const section_record *s, const config_record *c, const domain_set *excluded,
                                           domain_set *written) {
  int n = 0;
  for (const auto &entry : s->user_domain_lists) {
    if (entry.empty()) continue;
    std::string tag = build_list_tag(entry[0] == '/' ? "local" : "remote", s->uci_name.c_str(), entry.c_str());
    ruleset_source source;
    if (!find_domain_list(s, tag, entry, source)) continue;
    int r = write_list_file(s, c, excluded, written, entry, tag, source, kDomainListFile);
    if (r < 0) return -1;
    n += r;
  }
  return n;
}

int disable_fakeip_write_mixed_lists(const section_record *s, const config_record *c, const domain_set *excluded, domain_set *written) {
  int n = 0;
  for (const auto &entry : s->user_lists) {
    if (entry.empty()) continue;
    std::string tag = build_list_tag(entry[0] == '/' ? "local-mixed" : "remote-mixed", s->uci_name.c_str(), entry.c_str());
    ruleset_source source;
    if (disable_fakeip_resolve_list_ruleset(s->uci_name.c_str(), entry.c_str(), tag.c_str(), source) != 0) {
      lists_report_not_applied(kModule, s->uci_name, tag, source.path, source.failure);
      continue;
    }
    int r = write_list_file(s, c, excluded, written, entry, tag, source, kMixedListFile);
    if (r < 0) return -1;
    n += r;
  }
  return n;
}

int disable_fakeip_prepare_section(const config_record *c, const section_record *s, const section_build &b, int flags) {
  if (!c || !s || !disable_fakeip_section_qualifies(s, b, "disable_fakeip configs")) return 0;
  if (disable_fakeip_prepare_dirs() != 0) return -1;
  const char *sn = sname(s);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Preparing configs for disable_fakeip section: %s", sn);
  domain_set excluded, written;
  if (s->enable_exclusions) {
    int n = disable_fakeip_collect_excluded_domains(excluded, s);
    if (n < 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s: failed to collect excluded domains", sn);
      return -1;
    }
    logger_log(LOG_LEVEL_INFO, kModule, "Section %s: loaded %d excluded domains", sn, n);
  }
  const domain_set *ex = s->enable_exclusions ? &excluded : nullptr;
  int result = 0;
  if (s->community_lists_invert) {
    int n = disable_fakeip_write_community_configs(s, c, ex, &written, 0);
    if (n < 0) return -1;
    if (n > 0)
      logger_log(LOG_LEVEL_INFO, kModule, "Section %s: collected %d inverted community lists for exclusion-only disable_fakeip handling", sn, n);
  } else {
    result = disable_fakeip_write_community_configs(s, c, ex, &written, flags);
    if (result < 0) return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Collected %d domains from community_lists for dedup check", static_cast<int>(written.size()));
  if (flags & DISABLE_FAKEIP_DNSMASQ) {
    for (auto writer : {disable_fakeip_write_user_domains, disable_fakeip_write_user_domains_text, disable_fakeip_write_user_domain_lists,
                        disable_fakeip_write_mixed_lists}) {
      int n = writer(s, c, ex, &written);
      if (n < 0) return -1;
      result += n;
    }
  }
  return result;
}

void disable_fakeip_cleanup_files() {
  int n = remove_matching(env_path("/tmp/dnsmasq.d"), [](const char *name) { return dnsmasq_conf_is_managed(name) == 1; });
  n += remove_matching(env_path("/tmp/kestrelix/rulesets"), [](const char *name) { return strstr(name, "-wildcard.json") != nullptr; });
  logger_log(LOG_LEVEL_INFO, kModule, "Cleaned up %d disable_fakeip files", n);
}

int dnsmasq_write_global_exclude(const config_record *c, const apply_build &build, const std::string &dir_arg) {
  const std::string dir = dir_arg.empty() ? disable_fakeip_output_dir() : dir_arg;
  const std::string path = dir + "/kestrelix_global_exclude.conf";
  bool existed = access(path.c_str(), F_OK) == 0;
  if (disable_fakeip_mkdir(dir.c_str()) != 0) return -1;
  const config_list &entries = build.global.excluded_domains;
  bool nftset = c->global_exclude_mode && *c->global_exclude_mode == "nftset";
  if (!nftset || entries.empty()) {
    if (!existed) return 0;
    if (disable_fakeip_remove_conf(path.c_str(), "stale global exclude") != 0) return -1;
    logger_log(LOG_LEVEL_INFO, kModule, "Removed stale global exclude dnsmasq config");
    return 1;
  }
  conf_file cf;
  if (!cf.open(dir, "kestrelix_global_exclude.conf", "global_exclude", build.global.ipv6_effective)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create global exclude dnsmasq config");
    return -1;
  }
  for (const auto &e : entries) {
    if (e.rfind("regexp:", 0) == 0 || e.rfind("keyword:", 0) == 0) {
      logger_log(LOG_LEVEL_WARN, kModule, "Global exclude nftset: '%s' skipped (not supported in dnsmasq nftset)", e.c_str());
      continue;
    }
    std::string name = e.rfind("full:", 0) == 0 ? e.substr(5) : e;
    if (has_high_bytes(name)) {
      std::string ascii;
      if (idna_to_ascii(name, ascii) != 0) {
        logger_log(LOG_LEVEL_WARN, kModule, "Global exclude nftset: IDN convert failed for '%s', skipping", e.c_str());
        continue;
      }
      name = ascii;
    }
    cf.line(name.c_str());
  }
  if (cf.finish("empty global exclude") != 0) return -1;
  if (cf.written > 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "Global exclude nftset: generated dnsmasq config for %d domains", cf.written);
    return cf.written;
  }
  if (!existed) return 0;
  logger_log(LOG_LEVEL_INFO, kModule, "Removed empty global exclude dnsmasq config");
  return 1;
}

int dnsmasq_write_parental_control(const config_record *c, const section_record *s, const std::string &dir) {
  if (disable_fakeip_mkdir(dir.c_str()) != 0) return -1;
  // The same IPv6 switch as the sets' declarations and rules.
  const bool v6 = section_ipv6_enabled(c, s);
  const char *sn = s->uci_name.c_str();
  int total = 0;
  // Writes one file of the section, every domain as the source gives it;
  // the number of lines, or -1.
  auto write_file = [&](const std::string &file, const std::string &set, function_ref<bool(conf_file &)> fill) -> int {
    conf_file cf;
    if (!cf.open(dir, file, set, v6)) {
      logger_log(LOG_LEVEL_ERR, kModule, "PC: Failed to create: %s", cf.path.c_str());
      return -1;
    }
    if (!fill(cf)) return cf.abort("incomplete parental-control");
    if (cf.finish("empty parental-control") != 0) return -1;
    return cf.written;
  };
  char set[128], file[256];
  for (const auto &list : s->community_lists) {
    if (!lists_community_name_is_valid(list.c_str())) {
      logger_log(LOG_LEVEL_WARN, kModule, "Skipping invalid community list name: %.64s", list.c_str());
      continue;
    }
    ruleset_items_ptr items;
    std::string path;
    const char *failure = nullptr;
    community_read r = load_community(list, items, path, failure);
    if (r != community_read::ok) {
      const bool v2 = lists_community_mode_is_v2();
      if (r == community_read::missing) logger_log(LOG_LEVEL_ERR, kModule, v2 ? "PC: v2 domains JSON not found: %s" : "PC: SRS not found: %s", path.c_str());
      else logger_log(LOG_LEVEL_ERR, kModule, v2 ? "PC: Failed to parse v2 domains JSON: %s" : "PC: Failed to decompile: %s", path.c_str());
      lists_report_not_applied(kModule, s->uci_name, list, path, failure);
      continue;
    }
    pc_dns_set_name_community(set, sn, list.c_str());
    build_hashed_name(file, sizeof file, "pc-", sn, list.c_str(), "pc_community_list", list.c_str(), ".conf", '-');
    int n = write_file(file, set, [&](conf_file &cf) {
      for (text_ref d : items->domains) cf.line(d.c_str());
      return true;
    });
    if (n < 0) return -1;
    if (n > 0) logger_log(LOG_LEVEL_INFO, kModule, "PC: Generated %s with %d domains", (dir + "/" + file).c_str(), n);
    else logger_log(LOG_LEVEL_INFO, kModule, "PC: Removed empty dnsmasq config: %s", (dir + "/" + file).c_str());
    total += n;
  }
  if (!s->user_domains.empty()) {
    std::string f = "pc-" + s->uci_name + "-user.conf";
    int n = write_file(f, sanitised("pc_dns_" + s->uci_name + "_user"), [&](conf_file &cf) {
      for (const auto &d : s->user_domains)
        if (!d.empty()) cf.line(d.c_str());
      return true;
    });
    if (n < 0) return -1;
    if (n > 0) logger_log(LOG_LEVEL_INFO, kModule, "PC: Generated %s with %d domains", (dir + "/" + f).c_str(), n);
    else logger_log(LOG_LEVEL_INFO, kModule, "PC: Removed empty dnsmasq config: %s", (dir + "/" + f).c_str());
    total += n;
  }
  for (const auto &entry : s->user_lists) {
    if (entry.empty()) continue;
    std::string lname = list_name_from_url(entry.c_str());
    std::string tag = build_list_tag(lists_is_local_path(entry.c_str()) == 1 ? "local-mixed" : "remote-mixed", sn, entry.c_str());
    pc_dns_set_name_user_mixed(set, sn, entry.c_str(), lname.c_str());
    build_hashed_name(file, sizeof file, "pc-", sn, lname.c_str(), "pc_user_list_mixed", entry.c_str(), ".conf", '-');
    // A rule set that is not there or cannot be read whole leaves no file
    // (aborted) and the list named; the section's other files stand.
    ruleset_source source;
    bool loaded = disable_fakeip_resolve_list_ruleset(sn, entry.c_str(), tag.c_str(), source) == 0;
    const char *failure = source.failure;
    int n = !loaded ? 0 : write_file(file, set, [&](conf_file &cf) {
      loaded = ruleset_items_for_each(
                   source.path.c_str(), source.kind, RULESET_ITEM_DOMAIN,
                   [&](ruleset_item_kind, text_ref d) {
                     cf.line(d.c_str());
                     return true;
                   },
                   &failure) == 0;
      return loaded;
    });
    if (!loaded) {
      logger_log(LOG_LEVEL_ERR, kModule, "PC: Failed to load mixed ruleset: %s", entry.c_str());
      lists_report_not_applied(kModule, s->uci_name, tag, source.path, failure);
      continue;
    }
    if (n < 0) return -1;
    if (n > 0) logger_log(LOG_LEVEL_INFO, kModule, "PC: Generated mixed list %s with %d domains", (dir + "/" + file).c_str(), n);
    else logger_log(LOG_LEVEL_INFO, kModule, "PC: Removed empty mixed-list dnsmasq config: %s", (dir + "/" + file).c_str());
    total += n;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "PC: Section %s: generated dnsmasq configs for %d total domains", sn, total);
  return 0;
}
