// dnsmasq nftset files (see dnsmasq_nftset_files.h). A file is written in
// one pass into the output directory (the apply's stage, published later by
// rename); a file that ends without lines or fails is removed, so a
// published directory never holds an empty or half-written file.
#include "firewall/dnsmasq_nftset_files.h"

#include <dirent.h>
#include <json-c/json.h>
#include <net/if.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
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
#include "lists/list_fetch.h"
#include "lists/list_names.h"
#include "lists/ruleset_files.h"
#include "lists/work_dirs.h"
#include "platform/unique_dir.h"
#include "core/json_helpers.h"

namespace {
constexpr const char *kModule = "disable_fakeip";

const char *sname(const section_record *s) { return (s && !s->uci_name.empty()) ? s->uci_name.c_str() : "(unknown)"; }

std::string drop_leading_dots(const std::string &d) {
  size_t at = d.find_first_not_of('.');
  return at == std::string::npos ? std::string() : d.substr(at);
}

bool has_high_bytes(const std::string &s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

std::string rulesets_path(const std::string &file) { return env_path("/tmp/kestrelix/rulesets/" + file); }

bool readable(const std::string &path) { return access(path.c_str(), R_OK) == 0; }

// The community list's domains: its v2 domains file or its binary rule set.
// false (ERR logged with `prefix`) when the list cannot be read.
bool load_community(const std::string &list, ruleset_items &items, const char *prefix, bool pc) {
  if (lists_community_mode_is_v2()) {
    std::string path = rulesets_path(list + "_domains.json");
    if (!readable(path)) {
      if (pc) logger_log(LOG_LEVEL_ERR, kModule, "%sv2 domains JSON not found: %s", prefix, path.c_str());
      else logger_log(LOG_LEVEL_ERR, kModule, "v2 domains JSON not found or invalid: %s", list.c_str());
      return false;
    }
    if (ruleset_items_load_cached(path.c_str(), RULESET_KIND_V2_JSON, items) != 0) {
      if (pc) logger_log(LOG_LEVEL_ERR, kModule, "%sFailed to parse v2 domains JSON: %s", prefix, path.c_str());
      else logger_log(LOG_LEVEL_ERR, kModule, "v2 domains JSON not found or invalid: %s", list.c_str());
      return false;
    }
    return true;
  }
  std::string path = rulesets_path(list + ".srs");
  if (!readable(path)) {
    logger_log(LOG_LEVEL_ERR, kModule, "%sSRS not found: %s", prefix, path.c_str());
    return false;
  }
  if (ruleset_items_load_cached(path.c_str(), RULESET_KIND_SRS, items) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "%sFailed to decompile: %s", prefix, path.c_str());
    return false;
  }
  return true;
}

// One file being written: its stream, path and counts.
struct conf_file {
  FILE *f = nullptr;
  std::string path;
  int written = 0, skipped = 0;
  bool open(const std::string &dir, const std::string &name) {
    path = dir + "/" + name;
    f = fopen(path.c_str(), "w");
    return f != nullptr;
  }
  void header(const char *kind, const std::string &set) { fprintf(f, "%s\n# nftset: %s\n\n", kind, set.c_str()); }
  // Closes; without lines the file is removed. 0, or -1.
  int finish(const char *empty_label) {
    FILE *file = f;
    f = nullptr;
    if (disable_fakeip_close_conf(file, path.c_str()) != 0) return -1;
    if (written == 0 && disable_fakeip_remove_conf(path.c_str(), empty_label) != 0) return -1;
    return 0;
  }
  ~conf_file() {
    if (f) fclose(f);
  }
};

// Writes `domains` through the duplicate and exclusion checks, adding each
// written name to `written`.
void write_checked(conf_file &cf, const std::vector<std::string> &domains, const domain_set *excluded, domain_set *written,
                   const std::string &set, bool v6, bool log_skips) {
  for (const auto &raw : domains) {
    std::string d = drop_leading_dots(raw);
    if (d.empty()) continue;
    if (written && written->contains(d)) {
      if (log_skips) logger_log(LOG_LEVEL_DEBUG, kModule, "  Skipping duplicate: %s", d.c_str());
      cf.skipped++;
      continue;
    }
    if (excluded && excluded->contains(d)) {
      if (log_skips) logger_log(LOG_LEVEL_DEBUG, kModule, "  Skipping excluded: %s", d.c_str());
      cf.skipped++;
      continue;
    }
    if (disable_fakeip_write_nftset_line(cf.f, d.c_str(), set.c_str(), v6) == 1) {
      cf.written++;
      if (written) written->add(d);
    }
  }
}

std::string sanitised(std::string name) {
  char buf[128];
  snprintf(buf, sizeof buf, "%s", name.c_str());
  return nft_set_name_sanitize(buf);
}

// The rule-set file of a user domain list; false (ERR logged) when none.
bool find_domain_list(const section_record *s, const std::string &entry, std::string &path) {
  std::string tag = build_list_tag(entry[0] == '/' ? "local" : "remote", s->uci_name.c_str(), entry.c_str());
  if (singbox_find_staged_ruleset_json(tag.c_str(), path) == 0) return true;
  bool local = entry[0] == '/' && readable(entry);
  if (local && entry.size() > 5 && entry.compare(entry.size() - 5, 5, ".json") == 0) {
    path = entry;
    return true;
  }
  logger_log(LOG_LEVEL_ERR, kModule, local ? "Local domain list JSON not found: %s" : "Domain list not found: %s", entry.c_str());
  return false;
}

int write_wildcard(const section_record *s, const std::string &list, const ruleset_items &items) {
  if (disable_fakeip_prepare_dirs() != 0) return -1;
  json_object *root = json_object_new_object();
  if (!root) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to allocate wildcard JSON root");
    return -1;
  }
  json_ptr owner(root);
  json_object *rules = json_object_new_array();
  json_object_object_add(root, "version", json_object_new_int(3));
  json_object_object_add(root, "rules", rules);
  int nd = 0, nr = 0;
  json_object *domains = json_object_new_array(), *ranges = json_object_new_array();
  for (const auto &d : items.domains) {
    std::string n = drop_leading_dots(d);
    if (is_valid_hostname(n)) json_object_array_add(domains, json_object_new_string(n.c_str())), nd++;
  }
  for (const auto &r : items.ranges)
    if (is_ip_or_cidr_chars(r)) json_object_array_add(ranges, json_object_new_string(r.c_str())), nr++;
  auto add_rule = [&](const char *key, json_object *arr, int n) {
    if (n == 0) return json_object_put(arr), void();
    json_object *rule = json_object_new_object();
    json_object_object_add(rule, key, arr);
    json_object_array_add(rules, rule);
  };
  add_rule("domain_suffix", domains, nd);
  add_rule("ip_cidr", ranges, nr);
  std::string path = disable_fakeip_rulesets_dir() + "/" + s->uci_name + "-" + list + "-wildcard.json";
  std::string tmp = path + ".tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  if (!f) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to write wildcard JSON: %s", tmp.c_str());
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to generate wildcard JSON: %s", path.c_str());
    return -1;
  }
  fputs(json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY), f);
  fputc('\n', f);
  bool ok = fflush(f) == 0 && !ferror(f);
  ok = (fclose(f) == 0) && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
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

}  // namespace

std::string domain_set::normalise(const std::string &name) {
  std::string n = drop_leading_dots(name);
  for (char &c : n) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return n;
}

int domain_set::add(const std::string &name) {
  std::string n = normalise(name);
  if (n.empty()) return 0;
  return names_.insert(std::move(n)).second ? 1 : 0;
}

int domain_set::contains(const std::string &name) const {
  std::string n = normalise(name);
  return (!n.empty() && names_.count(n)) ? 1 : 0;
}

int json_array_is_nonempty(json_object *v) {
  return (v && json_object_is_type(v, json_type_array) && json_object_array_length(v) > 0) ? 1 : 0;
}

namespace {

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

}  // namespace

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
  int before = static_cast<int>(set.size());
  for (const auto &d : s->excluded_domains) set.add(d);
  if (s->excluded_domains_text) {
    const std::string &t = *s->excluded_domains_text;
    size_t pos = 0;
    while (pos <= t.size()) {
      size_t nl = t.find('\n', pos);
      if (nl == std::string::npos) nl = t.size();
      std::string line = t.substr(pos, nl - pos);
      pos = nl + 1;
      size_t at = line.find_first_not_of(" \t");
      if (at == std::string::npos || line[at] == '#') continue;
      line = line.substr(at, line.find('#', at) == std::string::npos ? std::string::npos : line.find('#', at) - at);
      size_t end = line.find_last_not_of(" \t\r");
      if (end == std::string::npos) continue;
      line.resize(end + 1);
      std::string ascii;
      if (has_high_bytes(line) && idna_to_ascii(line, ascii) == 0) line = ascii;
      set.add(line);
    }
  }
  if (s->enable_exclusions)
    for (const auto &e : s->excluded_lists) {
      ruleset_items items;
      std::string path;
      int kind = RULESET_KIND_JSON;
      bool local = lists_is_local_path(e.c_str()) == 1;
      auto ends = [&](const char *suf) { return e.size() > strlen(suf) && e.compare(e.size() - strlen(suf), strlen(suf), suf) == 0; };
      if (!local) {
        int format = 0;
        if (lists_find_ruleset_file(build_list_tag("excluded-mixed", s->uci_name.c_str(), e.c_str()).c_str(), path, &format) != 0) return -1;
        kind = format == 1 ? RULESET_KIND_SRS : RULESET_KIND_JSON;
      } else if (ends(".srs")) {
        path = e, kind = RULESET_KIND_SRS;
      } else if (ends(".json")) {
        path = e;
      } else {
        std::string tag = build_list_tag("excluded-mixed-local", s->uci_name.empty() ? "unknown" : s->uci_name.c_str(), e.c_str(), 512);
        if (lists_convert_local_list_to_ruleset(tag.c_str(), e.c_str(), path) != 0) return -1;
      }
      if (ruleset_items_load_cached(path.c_str(), kind, items) != 0) return -1;
      for (const auto &d : items.domains) set.add(d);
    }
  return static_cast<int>(set.size()) - before;
}

int disable_fakeip_write_community_configs(const section_record *s, const config_record *c, const domain_set *excluded,
                                           domain_set *written, int flags) {
  bool v6 = section_ipv6_enabled(c, s);
  int handled = 0;
  for (const auto &list : s->community_lists) {
    if (!lists_community_name_is_valid(list.c_str())) {
      logger_log(LOG_LEVEL_WARN, kModule, "Skipping invalid community list name: %.64s", list.c_str());
      continue;
    }
    ruleset_items items;
    if (!load_community(list, items, "", false)) continue;
    if (excluded && excluded->size() > 0 && !items.domains.empty()) {
      size_t before = items.domains.size();
      std::erase_if(items.domains, [&](const std::string &d) { return excluded->contains(d) == 1; });
      if (items.domains.size() != before)
        logger_log(LOG_LEVEL_INFO, kModule, "Filtered %d excluded domains", static_cast<int>(before - items.domains.size()));
    }
    if (written)
      for (const auto &d : items.domains) written->add(d);
    if (flags & DISABLE_FAKEIP_DNSMASQ) {
      char set[128], file[256];
      build_hashed_name(set, sizeof set, "dns_", s->uci_name.c_str(), list.c_str(), "community_list", list.c_str(), "", '_');
      nft_set_name_sanitize(set);
      build_hashed_name(file, sizeof file, "kestrelix-", s->uci_name.c_str(), list.c_str(), "community_list", list.c_str(), ".conf", '-');
      conf_file cf;
      if (!cf.open(disable_fakeip_output_dir(), file)) {
        logger_log(LOG_LEVEL_ERR, kModule, "Failed to open dnsmasq config: %s", cf.path.c_str());
        return -1;
      }
      cf.header("# Kestrelix nftset config - auto-generated", set);
      for (const auto &d : items.domains)
        if (disable_fakeip_write_nftset_line(cf.f, drop_leading_dots(d).c_str(), set, v6) == 1) cf.written++;
      if (cf.finish("empty") != 0) return -1;
      if (cf.written == 0) {
        logger_log(LOG_LEVEL_DEBUG, kModule, "Removed empty dnsmasq nftset config: %s", cf.path.c_str());
      } else {
        logger_log(LOG_LEVEL_DEBUG, kModule, "Generated dnsmasq nftset config: %s (%d domains)", cf.path.c_str(), cf.written);
        handled++;
      }
    } else {
      handled++;
    }
    if ((flags & DISABLE_FAKEIP_WILDCARD) && !lists_community_mode_is_v2() && write_wildcard(s, list, items) != 0) return -1;
  }
  return handled;
}

int disable_fakeip_write_user_domains(const section_record *s, const config_record *c, const domain_set *excluded, domain_set *written) {
  std::vector<std::string> domains = s->user_domains;
  if (domains.empty()) return 0;
  std::string set = sanitised("dns_" + s->uci_name + "_user");
  conf_file cf;
  if (!cf.open(disable_fakeip_output_dir(), "kestrelix-" + s->uci_name + "-user.conf")) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create user domains dnsmasq config: %s", cf.path.c_str());
    return -1;
  }
  cf.header("# Kestrelix user domains nftset - auto-generated", set);
  write_checked(cf, domains, excluded, written, set, section_ipv6_enabled(c, s), true);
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
  std::vector<std::string> tokens;
  const std::string &t = *s->user_domains_text;
  size_t pos = 0;
  while (pos <= t.size()) {
    size_t nl = t.find('\n', pos);
    if (nl == std::string::npos) nl = t.size();
    std::string line = t.substr(pos, nl - pos);
    pos = nl + 1;
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] == '#') continue;
    line.resize(std::min(line.size(), line.find('#')));
    while ((at = line.find_first_not_of(" \t\r", at)) != std::string::npos) {
      size_t end = line.find_first_of(" \t\r", at);
      std::string tok = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? line.size() : end;
      tok = drop_leading_dots(tok);
      std::string ascii;
      if (has_high_bytes(tok) && idna_to_ascii(tok, ascii) == 0) tok = ascii;
      tokens.push_back(tok);
    }
  }
  std::string set = sanitised("dns_" + s->uci_name + "_user_text");
  conf_file cf;
  if (!cf.open(disable_fakeip_output_dir(), "kestrelix-" + s->uci_name + "-user-text.conf")) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create user domains text dnsmasq config: %s", cf.path.c_str());
    return -1;
  }
  cf.header("# Kestrelix user domains text nftset - auto-generated", set);
  write_checked(cf, tokens, excluded, written, set, section_ipv6_enabled(c, s), true);
  if (cf.finish("empty user domains text") != 0) return -1;
  if (cf.written > 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Generated user domains text config: %s (%d written, %d skipped)", cf.path.c_str(), cf.written,
               cf.skipped);
    return 1;
  }
  if (cf.skipped > 0) logger_log(LOG_LEVEL_DEBUG, kModule, "All user_domains_text are duplicates, skipped file creation");
  return 0;
}

namespace {

// One hashed list file of a section: domain lists and mixed lists.
int write_list_file(const section_record *s, const config_record *c, const domain_set *excluded, domain_set *written, const std::string &entry,
                    const ruleset_items &items, const char *key, const char *kind_header, const char *open_err, const char *empty_label,
                    const char *done_fmt, int done_level) {
  std::string lname = list_name_from_url(entry.c_str());
  char set[128], file[256];
  build_hashed_name(set, sizeof set, "dns_", s->uci_name.c_str(), lname.c_str(), key, entry.c_str(), "", '_');
  nft_set_name_sanitize(set);
  build_hashed_name(file, sizeof file, "kestrelix-", s->uci_name.c_str(), lname.c_str(), key, entry.c_str(), ".conf", '-');
  conf_file cf;
  if (!cf.open(disable_fakeip_output_dir(), file)) {
    logger_log(LOG_LEVEL_ERR, kModule, open_err, cf.path.c_str());
    return -1;
  }
  cf.header(kind_header, set);
  write_checked(cf, items.domains, excluded, written, set, section_ipv6_enabled(c, s), false);
  if (cf.finish(empty_label) != 0) return -1;
  if (cf.written == 0) return 0;
  logger_log(static_cast<log_level_t>(done_level), kModule, done_fmt, cf.path.c_str(), cf.written, cf.skipped);
  return 1;
}

}  // namespace

int disable_fakeip_write_user_domain_lists(const section_record *s, const config_record *c, const domain_set *excluded,
                                           domain_set *written) {
  int n = 0;
  for (const auto &entry : s->user_domain_lists) {
    std::string path;
    if (!find_domain_list(s, entry, path)) continue;
    ruleset_items items;
    if (ruleset_items_load_cached(path.c_str(), RULESET_KIND_JSON, items) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse user list JSON: %s", path.c_str());
      continue;
    }
    int r = write_list_file(s, c, excluded, written, entry, items, "user_domain_list", "# Kestrelix remote domains nftset - auto-generated",
                            "Failed to create user domain list dnsmasq config: %s", "empty user domain list",
                            "Generated remote domains config: %s (%d written, %d skipped)", LOG_LEVEL_INFO);
    if (r < 0) return -1;
    n += r;
  }
  return n;
}

int disable_fakeip_write_mixed_lists(const section_record *s, const config_record *c, const domain_set *excluded, domain_set *written) {
  int n = 0;
  for (const auto &entry : s->user_lists) {
    std::string tag = build_list_tag(entry[0] == '/' ? "local-mixed" : "remote-mixed", s->uci_name.c_str(), entry.c_str());
    ruleset_items items;
    if (disable_fakeip_resolve_list_ruleset(s->uci_name.c_str(), entry.c_str(), tag.c_str(), items) != 0) continue;
    int r = write_list_file(s, c, excluded, written, entry, items, "user_list_mixed", "# Kestrelix mixed list domains nftset - auto-generated",
                            "Failed to create mixed user list dnsmasq config: %s", "empty mixed user list",
                            "Generated mixed list domains config: %s (%d written, %d skipped)", LOG_LEVEL_DEBUG);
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
  bool have_excluded = false;
  if (s->enable_exclusions) {
    int n = disable_fakeip_collect_excluded_domains(excluded, s);
    if (n < 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s: failed to collect excluded domains", sn);
      return -1;
    }
    have_excluded = true;
    logger_log(LOG_LEVEL_INFO, kModule, "Section %s: loaded %d excluded domains", sn, n);
  }
  const domain_set *ex = have_excluded ? &excluded : nullptr;
  int result = 0;
  {
    if (s->community_lists_invert) {
      int n = disable_fakeip_write_community_configs(s, c, ex, &written, 0);
      if (n < 0) return -1;
      if (n > 0)
        logger_log(LOG_LEVEL_INFO, kModule, "Section %s: collected %d inverted community lists for exclusion-only disable_fakeip handling", sn, n);
    } else {
      int n = disable_fakeip_write_community_configs(s, c, ex, &written, flags);
      if (n < 0) return -1;
      result = n;
    }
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
  std::vector<std::string> entries = build.global.excluded_domains;
  bool nftset = c->global_exclude_mode && *c->global_exclude_mode == "nftset";
  if (!nftset || entries.empty()) {
    if (!existed) return 0;
    if (disable_fakeip_remove_conf(path.c_str(), "stale global exclude") != 0) return -1;
    logger_log(LOG_LEVEL_INFO, kModule, "Removed stale global exclude dnsmasq config");
    return 1;
  }
  conf_file cf;
  if (!cf.open(dir, "kestrelix_global_exclude.conf")) {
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
    if (disable_fakeip_write_nftset_line(cf.f, name.c_str(), "global_exclude", build.global.ipv6_effective) == 1) cf.written++;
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
  bool v6 = section_ipv6_enabled(c, s);
  const char *sn = s->uci_name.c_str();
  int total = 0;
  // Writes one file of the section; the number of lines, or -1.
  auto write_file = [&](const std::string &file, const std::string &set, const std::vector<std::string> &domains) -> int {
    conf_file cf;
    if (!cf.open(dir, file)) {
      logger_log(LOG_LEVEL_ERR, kModule, "PC: Failed to create: %s", cf.path.c_str());
      return -1;
    }
    for (const auto &d : domains)
      if (disable_fakeip_write_nftset_line(cf.f, d.c_str(), set.c_str(), v6) == 1) cf.written++;
    if (cf.finish("empty parental-control") != 0) return -1;
    return cf.written;
  };
  char set[128], file[256];
  for (const auto &list : s->community_lists) {
    if (!lists_community_name_is_valid(list.c_str())) {
      logger_log(LOG_LEVEL_WARN, kModule, "Skipping invalid community list name: %.64s", list.c_str());
      continue;
    }
    ruleset_items items;
    if (!load_community(list, items, "PC: ", true)) return -1;
    pc_dns_set_name_community(set, sn, list.c_str());
    build_hashed_name(file, sizeof file, "pc-", sn, list.c_str(), "pc_community_list", list.c_str(), ".conf", '-');
    int n = write_file(file, set, items.domains);
    if (n < 0) return -1;
    if (n > 0) logger_log(LOG_LEVEL_INFO, kModule, "PC: Generated %s with %d domains", (dir + "/" + file).c_str(), n);
    else logger_log(LOG_LEVEL_INFO, kModule, "PC: Removed empty dnsmasq config: %s", (dir + "/" + file).c_str());
    total += n;
  }
  std::vector<std::string> user = s->user_domains;
  if (!user.empty()) {
    std::string f = "pc-" + s->uci_name + "-user.conf";
    int n = write_file(f, sanitised("pc_dns_" + s->uci_name + "_user"), user);
    if (n < 0) return -1;
    if (n > 0) logger_log(LOG_LEVEL_INFO, kModule, "PC: Generated %s with %d domains", (dir + "/" + f).c_str(), n);
    else logger_log(LOG_LEVEL_INFO, kModule, "PC: Removed empty dnsmasq config: %s", (dir + "/" + f).c_str());
    total += n;
  }
  for (const auto &entry : s->user_lists) {
    std::string lname = list_name_from_url(entry.c_str());
    std::string tag = build_list_tag(lists_is_local_path(entry.c_str()) == 1 ? "local-mixed" : "remote-mixed", sn, entry.c_str());
    ruleset_items items;
    if (disable_fakeip_resolve_list_ruleset(sn, entry.c_str(), tag.c_str(), items) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "PC: Failed to load mixed ruleset: %s", entry.c_str());
      return -1;
    }
    pc_dns_set_name_user_mixed(set, sn, entry.c_str(), lname.c_str());
    build_hashed_name(file, sizeof file, "pc-", sn, lname.c_str(), "pc_user_list_mixed", entry.c_str(), ".conf", '-');
    int n = write_file(file, set, items.domains);
    if (n < 0) return -1;
    if (n > 0) logger_log(LOG_LEVEL_INFO, kModule, "PC: Generated mixed list %s with %d domains", (dir + "/" + file).c_str(), n);
    else logger_log(LOG_LEVEL_INFO, kModule, "PC: Removed empty mixed-list dnsmasq config: %s", (dir + "/" + file).c_str());
    total += n;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "PC: Section %s: generated dnsmasq configs for %d total domains", sn, total);
  return 0;
}
