// GeoIP exclusion sets (see geoip_sets.h). Only valid CIDRs count: the plan,
// the hash and the population all read the same filtered list, so one bad
// entry never fails an apply. A set's elements reach the kernel as sorted,
// merged intervals in one netlink load (tens of thousands of CIDRs would
// cost seconds and hundreds of megabytes as nft text).
#include "firewall/geoip_sets.h"

#include <json-c/json.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/validators.h"
#include "firewall/nft_backend.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_intervals.h"
#include "firewall/nft_manager.h"
#include "firewall/nft_rule_values.h"
#include "firewall/nft_sets.h"

namespace {
constexpr const char *kModule = "config_nftables";
constexpr uint64_t kEmptyHash[2] = {0x44bd5fd473cd4ff1ull, 0x44bd5dd473cd4c8bull};
constexpr uint64_t kSeed[2] = {0x44bd2fd473ccfe65ull, 0x44bd2dd473ccfaffull};

// Calls `take(text, interval)` for each valid entry of one family, in list
// order. Plan, hash and population all read the entries through here, so
// they agree on what counts.
template <class Take>
void for_each_family_entry(const config_list &cidrs, bool six, bool warn, Take take) {
  for (const auto &entry : cidrs) {
    const char *e = entry.c_str();
    if (!*e || (strchr(e, ':') != nullptr) != six) continue;
    nft_interval interval;
    if (!is_ip_or_cidr_chars(e) || nft_entry_family(e) == 0 || !nft_interval_parse(e, six, interval)) {
      if (warn) logger_log(LOG_LEVEL_WARN, kModule, "Invalid GeoIP CIDR skipped: %.64s", e);
      continue;
    }
    take(std::string_view(e), interval);
  }
}

json_object *applied_object(bool create) {
  json_object *doc = runtime_state_doc();
  if (!doc) return nullptr;
  json_object *nft = nullptr;
  if (!json_object_object_get_ex(doc, "nft", &nft) || !json_object_is_type(nft, json_type_object)) {
    if (!create) return nullptr;
    nft = json_object_new_object();
    json_object_object_add(doc, "nft", nft);
  }
  return nft;
}

bool read_hex(json_object *obj, const char *key, uint64_t *out) {
  json_object *v = nullptr;
  if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string)) return false;
  const char *s = json_object_get_string(v);
  char *end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(s, &end, 16);
  if (errno || end == s || *end) return false;
  *out = n;
  return true;
}

}  // namespace

bool geoip_set_plan::changes() const {
  for (const auto &e : entry)
    if (e.action == GEOIP_CREATE || e.action == GEOIP_REPLACE || e.action == GEOIP_DELETE) return true;
  return false;
}

int config_nftables_cidr_list_hash(const config_list &cidrs, bool six, bool enabled, uint64_t *count, uint64_t *hash) {
  *count = 0;
  *hash = 0;
  if (!enabled) return 0;
  std::vector<std::string_view> v;
  for_each_family_entry(cidrs, six, false, [&](std::string_view e, const nft_interval &) { v.push_back(e); });
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  uint64_t h = kSeed[six ? 1 : 0];
  for (const auto &s : v) {
    for (unsigned char ch : s) h = (h ^ ch) * 0x100000001b3ull;
    h = (h ^ 0xffu) * 0x100000001b3ull;
  }
  *count = v.size();
  *hash = h == 0 ? 1 : h;
  return 0;
}

int config_nftables_plan_geoip_sets(const apply_build &build, bool reuse, geoip_set_plan &plan) {
  plan = {};
  plan.entry[0] = {"global_exclude_geoip", "type ipv4_addr; flags interval; auto-merge;", false};
  plan.entry[1] = {"global_exclude_geoip6", "type ipv6_addr; flags interval; auto-merge;", true};
  const config_list &cidrs = build.global.excluded_geoip_cidrs;
  const bool ipv6 = build.global.ipv6_effective;
  // Warn once per bad entry, here; later reads skip them silently.
  auto ignore = [](std::string_view, const nft_interval &) {};
  for_each_family_entry(cidrs, false, true, ignore);
  if (ipv6) for_each_family_entry(cidrs, true, true, ignore);
  config_nftables_cidr_list_hash(cidrs, false, true, &plan.entry[0].count, &plan.entry[0].hash);
  config_nftables_cidr_list_hash(cidrs, true, ipv6, &plan.entry[1].count, &plan.entry[1].hash);
  plan.entry[0].wanted = plan.entry[0].count + plan.entry[1].count > 0;
  plan.entry[1].wanted = plan.entry[0].wanted && ipv6;
  for (int i = 0; i < 2; i++)
    if (plan.entry[i].wanted && plan.entry[i].count == 0) plan.entry[i].hash = kEmptyHash[i];
  uint64_t stored[2] = {0, 0};
  bool have[2] = {false, false};
  if (reuse) {
    runtime_state_lock();
    {
      runtime_state_txn txn;
      bool bad = !txn.ok();
      json_object *nft = bad ? nullptr : applied_object(false);
      json_object *g = nullptr;
      if (nft && json_object_object_get_ex(nft, "global_exclude_geoip", &g)) {
        if (!json_object_is_type(g, json_type_object)) bad = true;
        else {
          have[0] = read_hex(g, "ipv4_hash", &stored[0]);
          have[1] = read_hex(g, "ipv6_hash", &stored[1]);
        }
      }
      if (bad) {
        runtime_state_unlock();
        logger_log(LOG_LEVEL_ERR, kModule, "Failed to read applied GeoIP nft state");
        return -1;
      }
    }
    runtime_state_unlock();
  }
  for (int i = 0; i < 2; i++) {
    geoip_set_entry &e = plan.entry[i];
    if (!reuse) {
      e.action = e.wanted ? GEOIP_CREATE : GEOIP_NONE;
      continue;
    }
    int exists = nft_set_exists(NFT_TABLE, e.name);
    if (exists < 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to query reusable GeoIP set %s", e.name);
      return -1;
    }
    if (!e.wanted) e.action = exists ? GEOIP_DELETE : GEOIP_NONE;
    else if (!exists) e.action = GEOIP_CREATE;
    else e.action = (have[i] && stored[i] == e.hash) ? GEOIP_REUSE : GEOIP_REPLACE;
  }
  return 0;
}

void config_nftables_geoip_set_declare(nft_batch *b, const geoip_set_entry &e) {
  if (e.action == GEOIP_REPLACE || e.action == GEOIP_DELETE) nft_batch_add(b, "delete set inet %s %s", NFT_TABLE, e.name);
  if (e.action == GEOIP_CREATE || e.action == GEOIP_REPLACE) nft_batch_add(b, "add set inet %s %s { %s }", NFT_TABLE, e.name, e.spec);
}

void config_nftables_geoip_return_rules(nft_batch *b, const geoip_set_plan *plan, const char *chain) {
  if (!plan || !plan->entry[0].wanted) return;
  nft_batch_add(b, "add rule inet %s %s ip daddr @%s counter return", NFT_TABLE, chain, plan->entry[0].name);
  if (plan->entry[1].wanted) nft_batch_add(b, "add rule inet %s %s ip6 daddr @%s counter return", NFT_TABLE, chain, plan->entry[1].name);
}

int config_nftables_populate_geoip_set(const config_list &cidrs, const geoip_set_entry &e) {
  if (e.count == 0 || (e.action != GEOIP_CREATE && e.action != GEOIP_REPLACE)) return 0;
  // The set is new and empty here: its elements go in as one load of the
  // merged intervals, so the set is either complete or left empty.
  nft_interval_collector collected(e.ipv6);
  collected.reserve(static_cast<size_t>(e.count));
  size_t entries = 0;
  for_each_family_entry(cidrs, e.ipv6, false, [&](std::string_view, const nft_interval &i) { entries += collected.add(i); });
  nft_interval_list_ptr v = collected.take_merged();
  std::string err = "memory for the intervals refused";
  if (!v || nft_backend_current().load_intervals(NFT_TABLE, e.name, *v, &err) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "GeoIP set %s load refused: %s", e.name, err.c_str());
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to populate GeoIP set %s at element %zu", e.name, static_cast<size_t>(0));
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "GeoIP set %s: populated %zu/%zu entries", e.name, entries, static_cast<size_t>(e.count));
  if (entries != e.count) {
    logger_log(LOG_LEVEL_ERR, kModule, "GeoIP set %s population count mismatch: expected %zu, applied %zu", e.name, static_cast<size_t>(e.count),
               entries);
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "GeoIP set %s populated with %zu entries in %zu transaction(s)", e.name, entries, static_cast<size_t>(1));
  return 0;
}

int config_nftables_geoip_state_clear() {
  runtime_state_lock();
  int rc = 0;
  {
    runtime_state_txn txn;
    json_object *nft = txn.ok() ? applied_object(false) : nullptr;
    if (!txn.ok()) rc = -1;
    else if (nft && json_object_object_get_ex(nft, "global_exclude_geoip", nullptr)) {
      json_object_object_del(nft, "global_exclude_geoip");
      if (json_object_object_length(nft) == 0) json_object_object_del(txn.doc(), "nft");
      rc = txn.save();
    }
  }
  runtime_state_unlock();
  return rc;
}

int config_nftables_geoip_state_store(const geoip_set_plan &plan) {
  if (!plan.entry[0].wanted && !plan.entry[1].wanted) return config_nftables_geoip_state_clear();
  json_ptr want(json_object_new_object());
  for (const auto &e : plan.entry)
    if (e.wanted) {
      char hex[17];
      snprintf(hex, sizeof hex, "%016" PRIx64, e.hash);
      json_object_object_add(want.get(), e.ipv6 ? "ipv6_hash" : "ipv4_hash", json_object_new_string(hex));
    }
  runtime_state_lock();
  int rc = -1;
  {
    runtime_state_txn txn;
    json_object *nft = txn.ok() ? applied_object(true) : nullptr;
    if (nft) {
      json_object *old = nullptr;
      if (json_object_object_get_ex(nft, "global_exclude_geoip", &old) && json_object_equal(old, want.get())) {
        rc = 0;
      } else {
        json_object_object_add(nft, "global_exclude_geoip", json_object_get(want.get()));
        rc = txn.save();
      }
    }
  }
  runtime_state_unlock();
  return rc;
}
