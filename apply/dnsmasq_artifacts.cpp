// Staging of the daemon's dnsmasq files for an apply (see
// dnsmasq_artifacts.h). A family is reused only while its input fingerprint
// is unchanged and its live files still match what its last generation
// produced (count and CRC), so a hand edit forces a regeneration.
#include "apply/dnsmasq_artifacts.h"

#include <json-c/json.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "config/section_utils.h"
#include "core/environment.h"
#include "core/validators.h"
#include "dns/dns_artifacts_crc.h"
#include "firewall/dnsmasq_nftset_files.h"
#include "firewall/nft_setup.h"
#include "lists/community_index.h"
#include "lists/list_fetch.h"
#include "lists/list_names.h"
#include "lists/list_registries.h"
#include "lists/ruleset_files.h"
#include "lists/work_dirs.h"
#include "core/json_helpers.h"
#include "platform/process_wide.h"
#include "platform/unique_texts.h"

namespace {

// Process-wide, no eviction; only the apply that holds the config apply
// lock reads and writes it. Never destroyed: an apply worker abandoned at
// shutdown may still look in while the process exits. Entries are found by
// key, so an apply of many families costs one lookup per family.
struct artifacts_cache_data {
  unique_texts keys;
  std::vector<std::optional<dns_artifacts_cache_entry>> entries;  // by key; none once dropped
};
struct artifacts_cache_tag {};
artifacts_cache_data &artifacts_cache() { return process_wide<artifacts_cache_data, artifacts_cache_tag>(); }

constexpr const char *kGlobalExclude = "kestrelix_global_exclude.conf";

std::string live_dir() { return env_path("/tmp/dnsmasq.d"); }
std::string rulesets(const std::string &file) { return env_path("/tmp/kestrelix/rulesets/" + file); }

uint64_t hash_head(const config_record *c, const apply_build &build, const section_record *s) {
  uint64_t h = DNS_ARTIFACTS_HASH_SEED;
  h = dns_artifacts_hash_str(h, s ? s->uci_name.c_str() : "");
  h = dns_artifacts_hash_u32(h, c && build.global.ipv6_effective ? 1 : 0);
  return dns_artifacts_hash_u32(h, lists_community_mode_is_v2() ? 2 : 1);
}

// A list hashes as the JSON array text it had in the artifacts' inputs.
uint64_t hash_list(uint64_t h, const config_list &list) {
  return dns_artifacts_hash_json(h, config_list_to_json(list).get());
}

uint64_t hash_community(uint64_t h, const section_record *s) {
  for (const auto &l : s->community_lists)
    h = dns_artifacts_hash_file(h, rulesets(lists_community_mode_is_v2() ? l + "_domains.json" : l + ".srs").c_str());
  return h;
}

uint64_t hash_local_list(uint64_t h, const std::string &ref) {
  return lists_is_local_path(ref.c_str()) == 1 ? dns_artifacts_hash_file(h, ref.c_str()) : h;
}

uint64_t hash_mixed_lists(uint64_t h, const section_record *s) {
  for (const auto &e : s->user_lists) {
    h = hash_local_list(h, e);
    std::string path;
    pc_mixed_list_json_path(s->uci_name.c_str(), e.c_str(), path);
    h = dns_artifacts_hash_file(h, path.c_str());
  }
  return h;
}

// Whether the global-exclude file would hold at least one line.
bool global_exclude_has_entries(const config_record *c, const apply_build &build) {
  if (!c->global_exclude_mode || *c->global_exclude_mode != "nftset") return false;
  for (const auto &e : build.global.excluded_domains) {
    if (e.rfind("regexp:", 0) == 0 || e.rfind("keyword:", 0) == 0) continue;
    std::string name = e.rfind("full:", 0) == 0 ? e.substr(5) : e;
    if (name.empty()) continue;
    bool high = std::any_of(name.begin(), name.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
    std::string ascii;
    if (high && idna_to_ascii(name, ascii) != 0) continue;
    if (is_valid_hostname(high ? ascii : name)) return true;
  }
  return false;
}

int fail_stage(dnsmasq_stage &stage) {
  scratch_dir_release(stage);
  return -1;
}

int stage_global_exclude(const config_record *c, const apply_build &build, dnsmasq_stage &stage, bool reuse) {
  uint64_t fp = DNS_ARTIFACTS_HASH_SEED;
  fp = dns_artifacts_hash_str(fp, c->global_exclude_mode ? c->global_exclude_mode->c_str() : "");
  fp = dns_artifacts_hash_u32(fp, build.global.ipv6_effective ? 1 : 0);
  fp = hash_list(fp, build.global.excluded_domains);
  const std::string ldir = live_dir();
  bool live_exists = dns_artifacts_is_regular_file(ldir.c_str(), kGlobalExclude) == 1;
  uint32_t live_crc = dns_artifacts_global_exclude_crc32(ldir.c_str());
  const dns_artifacts_cache_entry *e = reuse ? dns_artifacts_cache_find("global_exclude") : nullptr;
  if (e && e->fingerprint == fp) {
    if (e->has_files && live_exists && e->file_count == 1 && e->files_crc == live_crc) return dns_artifacts_keep_live_global_exclude(stage);
    if (!e->has_files && !global_exclude_has_entries(c, build)) return 0;
  }
  if (dnsmasq_write_global_exclude(c, build, stage.path) < 0) return -1;
  bool has = dns_artifacts_is_regular_file(stage.path.c_str(), kGlobalExclude) == 1;
  return dns_artifacts_cache_store("global_exclude", fp, has, has ? 1 : 0, dns_artifacts_global_exclude_crc32(stage.path.c_str()));
}

// The lists of the section noted unavailable so far.
size_t missing_lists_of(const section_record *s) {
  json_object *missing = lists_loader_missing_lists(s->uci_name.c_str());
  return missing && json_object_is_type(missing, json_type_array) ? json_object_array_length(missing) : 0;
}

// What one staging reads once and leaves to do: the live files, and the
// families it generated, stored with their staged files' count and CRC
// once every family is in the stage and the stage is listed.
struct generated_family {
  std::string key, prefix;
  uint64_t fingerprint;
};
struct staging {
  dnsmasq_listing live;
  std::vector<generated_family> generated;
};

// The common reuse-or-generate step of a section's family. A generation
// that left a list out (it could not be read whole) is not kept for reuse:
// the next apply tries that list again, and names and counts it missing as
// long as it stays unreadable.
template <typename Generate>
int prepare_family(const section_record *s, std::string key, std::string prefix, uint64_t fp, dnsmasq_stage &stage, bool reuse,
                   staging &run, Generate generate) {
  const std::span<const std::string> live = dnsmasq_listing_run(run.live, prefix);
  const dns_artifacts_cache_entry *e = reuse ? dns_artifacts_cache_find(key.c_str()) : nullptr;
  if (e && e->fingerprint == fp &&
      (!e->has_files || (e->file_count == static_cast<int>(live.size()) &&
                         e->files_crc == dns_artifacts_names_crc32(0, live_dir().c_str(), live)))) {
    if (e->has_files) dns_artifacts_keep_run(stage, live);
    return 0;
  }
  const size_t missing_before = missing_lists_of(s);
  if (generate() < 0) return -1;
  if (missing_lists_of(s) != missing_before) {
    const uint32_t at = artifacts_cache().keys.find(key);
    if (at != unique_texts::NOT_FOUND) artifacts_cache().entries[at].reset();
    return 0;
  }
  run.generated.push_back({std::move(key), std::move(prefix), fp});
  return 0;
}

// The generated families from one listing of the stage.
int store_generated(const dnsmasq_stage &stage, const staging &run) {
  const dnsmasq_listing staged = dnsmasq_listing_read(stage.path);
  for (const generated_family &g : run.generated) {
    const std::span<const std::string> files = dnsmasq_listing_run(staged, g.prefix);
    const int count = static_cast<int>(files.size());
    if (dns_artifacts_cache_store(g.key.c_str(), g.fingerprint, count > 0, count,
                                  dns_artifacts_names_crc32(0, stage.path.c_str(), files)) != 0)
      return -1;
  }
  return 0;
}

// Clears both directory overrides however the generation ends.
struct override_scope {
  ~override_scope() {
    disable_fakeip_set_output_dir(nullptr);
    disable_fakeip_set_rulesets_dir(nullptr);
  }
};

}  // namespace

const dns_artifacts_cache_entry *dns_artifacts_cache_find(const char *key) {
  const uint32_t at = key ? artifacts_cache().keys.find(key) : unique_texts::NOT_FOUND;
  if (at == unique_texts::NOT_FOUND || !artifacts_cache().entries[at]) return nullptr;
  return &*artifacts_cache().entries[at];
}

int dns_artifacts_cache_store(const char *key, uint64_t fp, bool has_files, int count, uint32_t crc) {
  if (!key || !*key) return -1;
  artifacts_cache_data &cache = artifacts_cache();
  const uint32_t at = cache.keys.add(key);
  if (at == unique_texts::NOT_FOUND) return -1;
  if (at == cache.entries.size()) cache.entries.emplace_back();
  cache.entries[at] = dns_artifacts_cache_entry{fp, has_files, count, crc};
  return 0;
}

void dns_artifacts_cache_clear() { artifacts_cache() = {}; }

uint64_t dns_artifacts_section_fingerprint(const config_record *c, const apply_build &build, const section_record *s,
                                           const section_build &b) {
  uint64_t h = hash_head(c, build, s);
  if (!s || !b.enabled || !b.disable_fakeip || s->connection_type == SECTION_TYPE_BLOCK ||
      (s->connection_type == SECTION_TYPE_VPN && s->interface && !s->interface->empty() && !is_valid_interface_name(s->interface->c_str())))
    return dns_artifacts_hash_u32(h, 0);
  h = dns_artifacts_hash_u32(h, 1);
  h = dns_artifacts_hash_str(h, s->interface ? s->interface->c_str() : "");
  h = dns_artifacts_hash_u32(h, s->community_lists_invert);
  h = dns_artifacts_hash_u32(h, s->enable_exclusions);
  h = hash_list(h, s->community_lists);
  h = hash_list(h, s->user_domains);
  h = dns_artifacts_hash_str(h, s->user_domains_text ? s->user_domains_text->c_str() : "");
  h = hash_list(h, s->user_domain_lists);
  h = hash_list(h, s->user_lists);
  h = hash_list(h, s->excluded_domains);
  h = dns_artifacts_hash_str(h, s->excluded_domains_text ? s->excluded_domains_text->c_str() : "");
  h = hash_list(h, s->excluded_lists);
  h = hash_community(h, s);
  for (const auto &e : s->user_domain_lists) {
    h = hash_local_list(h, e);
    // The rule set the section's file is written from.
    const std::string tag = build_list_tag(e[0] == '/' ? "local" : "remote", s->uci_name.c_str(), e.c_str());
    std::string path;
    int format = 0;
    if (lists_find_list_ruleset(e.c_str(), tag.c_str(), path, &format) != 0) path = rulesets(tag + ".json");
    h = dns_artifacts_hash_file(h, path.c_str());
  }
  h = hash_mixed_lists(h, s);
  if (s->enable_exclusions)
    for (const auto &e : s->excluded_lists) {
      std::string path = lists_is_local_path(e.c_str()) == 1
                             ? e
                             : rulesets(build_list_tag("excluded-mixed", s->uci_name.c_str(), e.c_str()) + ".json");
      h = dns_artifacts_hash_file(h, path.c_str());
    }
  return h;
}

uint64_t dns_artifacts_pc_fingerprint(const config_record *c, const apply_build &build, const section_record *s,
                                      const section_build &b) {
  uint64_t h = hash_head(c, build, s);
  if (!c || !s || !b.enabled || s->connection_type != SECTION_TYPE_BLOCK || !s->parental_control) return dns_artifacts_hash_u32(h, 0);
  h = dns_artifacts_hash_u32(h, 1);
  // The files follow the section's own IPv6 switch, as its sets do.
  h = dns_artifacts_hash_u32(h, section_ipv6_enabled(c, s) ? 1 : 0);
  h = hash_list(h, s->community_lists);
  h = hash_list(h, s->user_domains);
  h = hash_list(h, s->user_lists);
  h = hash_community(h, s);
  return hash_mixed_lists(h, s);
}

namespace {

int prepare_section(const config_record *c, const apply_build &build, const section_record *s, const section_build &b,
                    dnsmasq_stage &stage, bool reuse, staging &run) {
  return prepare_family(s, "df:" + s->uci_name, "kestrelix-" + s->uci_name + "-", dns_artifacts_section_fingerprint(c, build, s, b), stage, reuse,
                        run, [&] {
    override_scope clear;
    disable_fakeip_set_output_dir(stage.path.c_str());
    disable_fakeip_set_rulesets_dir(stage.path.c_str());
    return disable_fakeip_prepare_section(c, s, b, DISABLE_FAKEIP_DNSMASQ);
  });
}

int prepare_parental_control(const config_record *c, const apply_build &build, const section_record *s, const section_build &b,
                             dnsmasq_stage &stage, bool reuse, staging &run) {
  return prepare_family(s, "pc:" + s->uci_name, "pc-" + s->uci_name + "-", dns_artifacts_pc_fingerprint(c, build, s, b), stage, reuse, run,
                        [&] {
    override_scope clear;
    disable_fakeip_set_rulesets_dir(stage.path.c_str());
    return s->parental_control ? dnsmasq_write_parental_control(c, s, stage.path) : 0;
  });
}

}  // namespace

int dns_artifacts_stage_all(const config_record *c, const apply_build &build, dnsmasq_stage &stage, bool reuse) {
  scratch_dir_release(stage);
  const std::string base = env_path("/tmp/kestrelix");
  if (!c || mkdir_p(base.c_str(), 0755) != 0) return -1;
  std::string tmpl = base + "/dnsmasq-stage.XXXXXX";
  if (!mkdtemp(tmpl.data())) return -1;
  stage.path = tmpl;
  staging run{dnsmasq_listing_read(live_dir()), {}};
  for (auto [s, b] : sections_with_builds(*c, build)) {
    if (!s || !b.enabled) continue;
    int r = 0;
    if (b.disable_fakeip && s->connection_type != SECTION_TYPE_BLOCK) r = prepare_section(c, build, s, b, stage, reuse, run);
    else if (s->connection_type == SECTION_TYPE_BLOCK && s->parental_control) r = prepare_parental_control(c, build, s, b, stage, reuse, run);
    if (r < 0) return fail_stage(stage);
  }
  if (store_generated(stage, run) != 0 || stage_global_exclude(c, build, stage, reuse) != 0) return fail_stage(stage);
  return 0;
}

void dnsmasq_artifact_list_to_array(const dnsmasq_stage &stage, std::vector<std::string> &out) {
  out.assign(stage.keep.rbegin(), stage.keep.rend());
}

void networking_prep_clear(networking_prep &prep) {
  if (prep.staged) scratch_dir_release(prep.stage);
  prep.stage = {};
  prep.staged = false;
  prep.exported = {};
  prep.dnsmasq_fingerprint = 0;
  prep.dnsmasq_changed = false;
  prep.nft_hash = 0;
  prep.ready = false;
}

int config_apply_prepare_networking_prep(const config_record *c, apply_build &build, bool clean_rebuild, uint32_t before,
                                         networking_prep &prep) {
  networking_prep_clear(prep);
  if (dns_artifacts_stage_all(c, build, prep.stage, !clean_rebuild) != 0) return -1;
  prep.staged = true;
  prep.exported.stage_dir = prep.stage.path;
  prep.exported.live_dir = live_dir();
  dnsmasq_artifact_list_to_array(prep.stage, prep.exported.live_files);
  if (dns_artifacts_staged_fingerprint(prep.stage, &prep.dnsmasq_fingerprint) != 0) {
    networking_prep_clear(prep);
    return -1;
  }
  prep.dnsmasq_changed = before != prep.dnsmasq_fingerprint;
  prep.nft_hash = config_nftables_batch_fingerprint(c, build);
  if (prep.nft_hash == 0) {
    networking_prep_clear(prep);
    return -1;
  }
  prep.ready = true;
  return 0;
}
