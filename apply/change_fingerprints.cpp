// Applied-state memory and the list fingerprints (see change_fingerprints.h).
#include "apply/change_fingerprints.h"

#include <json-c/json.h>


#include "apply/bootstrap_runtime.h"
#include "core/environment.h"
#include "core/thread_annotations.h"
#include "dns/dns_artifacts_crc.h"
#include "firewall/nft_manager.h"
#include "lists/community_mode.h"
#include "lists/download_run.h"
#include "lists/list_converter.h"
#include "platform/process_wide.h"
#include "proxy/proxy_fields.h"

namespace {

// djb2 with exclusive or over signed characters; texts end with their NUL,
// a separator is a bare 0x1f. Change detection only, not a security measure.
struct input_hash {
  uint64_t h = 5381;
  void byte(signed char c) { h = (h * 33) ^ static_cast<uint64_t>(static_cast<int64_t>(c)); }
  void text(const char *t) {
    for (const char *p = t ? t : ""; *p; ++p) byte(*p);
    byte(0);
  }
  void text(const config_text &t) { text(t ? t->c_str() : nullptr); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) byte(static_cast<signed char>((v >> (8 * i)) & 0xff));
  }
  void flag(bool v) { u32(v ? 1 : 0); }
  void json(json_object *v) { text(v ? json_object_to_json_string_ext(v, 0) : nullptr); }
  void list(const config_list &l) { json(config_list_to_json(l).get()); }
  void separator() { h ^= 0x1f; }
};

bool download_cidr_ipv6_in_force(const config_record *config, const apply_build &build) {
  return config->download_cidr_ipv6 && build.global.ipv6_effective;
}

struct applied_values {
  uint64_t nft = 0;
  uint64_t nft_table = 0;  // the live table's identity right after that batch went in
  uint64_t lists = 0;
  uint64_t subscriptions = 0;
  uint64_t lists_artifacts = 0;
  std::string lists_label;
};

// What the last apply put in force, and the artifacts of the last download
// pass, applied or not, under their lock. Never destroyed: a worker
// abandoned at shutdown may still ask while the process exits.
struct fingerprint_state {
  kx_mutex lock;
  applied_values applied GUARDED_BY(lock);
  uint64_t downloaded_artifacts GUARDED_BY(lock) = 0;
};

fingerprint_state &fingerprints() { return process_wide<fingerprint_state>(); }

}  // namespace

uint64_t lists_input_fingerprint(const config_record *config, const apply_build &build) {
  if (!config) return 0;
  input_hash h;
  h.u32(static_cast<uint32_t>(lists_community_mode()));
  h.text(config->lists_failure_mode);
  h.separator();
  h.flag(config->download_cidr_ipv4);
  h.flag(download_cidr_ipv6_in_force(config, build));
  h.list(config->excluded_lists);
  h.separator();
  h.list(config->excluded_geoip);
  h.separator();
  h.list(config->excluded_community_lists);
  h.separator();
  h.u32(static_cast<uint32_t>(config->sections.size()));
  for (auto [section, b] : sections_with_builds(*config, build)) {
    if (!section) {
      h.text("<null>");
      h.separator();
      continue;
    }
    h.text(section->uci_name.c_str());
    h.separator();
    h.flag(b.enabled);
    if (!b.enabled) continue;
    h.flag(section->force_cidr_community);
    h.flag(section->ipv6_enabled);
    h.flag(section->enable_exclusions);
    for (const config_list *lists : {&section->community_lists, &section->user_domain_lists,
                                     &section->user_subnet_lists, &section->user_lists, &section->excluded_lists}) {
      h.list(*lists);
      h.separator();
    }
  }
  return h.h;
}

uint64_t lists_artifacts_fingerprint() {
  input_hash h;
  h.u32(dns_artifacts_dir_crc32(lists_rulesets_dir().c_str()));
  h.u32(dns_artifacts_dir_crc32(env_path("/tmp/kestrelix/geoip").c_str()));
  h.u32(dns_artifacts_dir_crc32(env_path("/tmp/kestrelix/cache/local_mtime").c_str()));
  return h.h;
}

std::string lists_runtime_state_label(const config_record *config, const apply_build &build) {
  if (!config) return {};
  const std::string mode =
      config->lists_failure_mode && !config->lists_failure_mode->empty() ? *config->lists_failure_mode : "continue";
  char label[256];
  snprintf(label, sizeof label, "failure_mode=%s, cidr4=%s, cidr6=%s, enabled_sections=%d/%d", mode.c_str(),
           config->download_cidr_ipv4 ? "on" : "off", download_cidr_ipv6_in_force(config, build) ? "on" : "off",
           config_count_enabled_sections(config, build), static_cast<int>(config->sections.size()));
  return label;
}

int config_lists_download_noted(const config_record *config, apply_build &build, bool force) {
  const int result = config_lists_download(config, build, force);
  const uint64_t artifacts = lists_artifacts_fingerprint();
  kx_lock_guard lock(fingerprints().lock);
  fingerprints().downloaded_artifacts = artifacts;
  return result;
}

void config_record_applied_lists_state(const config_record *config, const apply_build &build) {
  const uint64_t fingerprint = config ? lists_input_fingerprint(config, build) : 0;
  const std::string label = config ? lists_runtime_state_label(config, build) : std::string("baseline");
  kx_lock_guard lock(fingerprints().lock);
  fingerprints().applied.lists = fingerprint;
  fingerprints().applied.lists_label = label;
  fingerprints().applied.lists_artifacts = config ? fingerprints().downloaded_artifacts : 0;
}

uint64_t config_applied_lists_artifacts() {
  kx_lock_guard lock(fingerprints().lock);
  return fingerprints().applied.lists_artifacts;
}

uint64_t config_applied_lists_fingerprint() {
  kx_lock_guard lock(fingerprints().lock);
  return fingerprints().applied.lists;
}

std::string config_applied_lists_label() {
  kx_lock_guard lock(fingerprints().lock);
  return fingerprints().applied.lists_label;
}

bool config_applied_nft_unchanged(uint64_t prepared) {
  uint64_t nft, table;
  {
    kx_lock_guard lock(fingerprints().lock);
    nft = fingerprints().applied.nft;
    table = fingerprints().applied.nft_table;
  }
  if (nft == 0 || prepared != nft || table == 0) return false;
  // The batch would build the same table; whether that table is still the
  // live one is the kernel's to say.
  return nft_table_identity(NFT_TABLE) == table;
}

void config_set_applied_nft_fingerprint(uint64_t fingerprint) {
  const uint64_t table = fingerprint != 0 ? nft_table_identity(NFT_TABLE) : 0;
  kx_lock_guard lock(fingerprints().lock);
  fingerprints().applied.nft = fingerprint;
  fingerprints().applied.nft_table = table;
}

void config_forget_applied_fingerprints() {
  kx_lock_guard lock(fingerprints().lock);
  fingerprints().applied = {};
}

int config_count_enabled_sections(const config_record *config, const apply_build &build) {
  if (!config) return 0;
  int count = 0;
  for (auto [section, b] : sections_with_builds(*config, build))
    if (section && b.enabled) ++count;
  return count;
}

namespace {

// Every field of the record, texts closed by a separator.
struct proxy_field_hasher {
  input_hash &h;
  void operator()(const char *, const std::string &v) {
    h.text(v.c_str());
    h.separator();
  }
  void operator()(const char *, bool v) { h.flag(v); }
  void operator()(const char *, int32_t v) { h.u32(static_cast<uint32_t>(v)); }
  void operator()(const char *, uint32_t v) { h.u32(v); }
};

void hash_proxy(input_hash &h, const ProxyConfig *p) {
  if (!p) {
    h.text("<null>");
    return;
  }
  // The identifying fields first, then the whole record.
  h.u32(p->type);
  h.flag(p->force_xray);
  h.flag(p->force_singbox);
  h.text(p->name.c_str());
  h.text(p->server.c_str());
  h.u32(static_cast<uint32_t>(p->port));
  proxy_field_hasher fields{h};
  proxy_fields_walk(*p, fields);
  h.separator();
}

void hash_section(input_hash &h, const section_record &s, const section_build &b) {
  h.text(s.uci_name.c_str());
  h.u32(static_cast<uint32_t>(b.parsed_proxies.size()));
  h.flag(s.subscription_extra_vpn_interfaces_enabled);
  const config_list &ifaces = s.subscription_extra_vpn_interfaces;
  if (s.subscription_extra_vpn_interfaces_enabled) {
    h.u32(static_cast<uint32_t>(ifaces.size()));
    for (const auto &name : ifaces) {
      h.text(name.c_str());
      h.separator();
    }
  } else {
    h.u32(static_cast<uint32_t>(-1));
  }
  for (const ProxyConfigPtr &p : b.parsed_proxies) hash_proxy(h, p.get());
  if (b.failover_proxy_record) {
    h.text("<failover>");
    hash_proxy(h, b.failover_proxy_record.get());
  }
  // The failover pool by every field too, not only by where it came from: a
  // changed server or credential of a failover member must reach the engine.
  h.u32(static_cast<uint32_t>(b.failover_proxy_records.size()));
  for (const ProxyConfigPtr &p : b.failover_proxy_records) {
    h.text(p ? "<failover-subscription>" : "<failover-null>");
    if (p) hash_proxy(h, p.get());
    h.separator();
  }
  if (b.chain_proxy_record) {
    h.text("<chain>");
    hash_proxy(h, b.chain_proxy_record.get());
  }
}

}  // namespace

uint64_t subscription_proxies_fingerprint(const config_record *config, const apply_build &build) {
  if (!config) return 0;
  input_hash h;
  for (auto [s, b] : sections_with_builds(*config, build))
    if (s && b.enabled) hash_section(h, *s, b);
  if (standalone_section_ptr bootstrap = bootstrap_runtime_section()) hash_section(h, *bootstrap->section, bootstrap->build);
  return h.h;
}

uint64_t config_applied_subscriptions_fingerprint() {
  kx_lock_guard lock(fingerprints().lock);
  return fingerprints().applied.subscriptions;
}

void config_set_applied_subscriptions_fingerprint(uint64_t fingerprint) {
  kx_lock_guard lock(fingerprints().lock);
  fingerprints().applied.subscriptions = fingerprint;
}
