// The GeoIP exclusion sets: traffic to excluded countries is never steered.
// The structural batch only creates, deletes or keeps the two sets; their
// elements go in afterwards, and a content hash per family kept in the
// runtime state lets a live rebuild keep an unchanged set untouched.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/apply_build.h"
#include "config/config_record.h"

struct nft_batch;

enum geoip_set_action : int { GEOIP_NONE = 0, GEOIP_CREATE = 1, GEOIP_REUSE = 2, GEOIP_REPLACE = 3, GEOIP_DELETE = 4 };

struct geoip_set_entry {
  const char *name = "";
  const char *spec = "";
  bool ipv6 = false;
  bool wanted = false;
  uint64_t count = 0;
  uint64_t hash = 0;
  int action = GEOIP_NONE;
};

struct geoip_set_plan {
  geoip_set_entry entry[2];  // IPv4, IPv6
  bool changes() const;      // any create, replace or delete
};

// Count and hash of the valid CIDRs of one family (0 and 0 when disabled or
// none); an invalid entry is skipped with a WARN.
int config_nftables_cidr_list_hash(const config_list &cidrs, bool ipv6, bool enabled, uint64_t *count,
                                   uint64_t *hash);
// The sets for the build's ranges of excluded countries: 0, or -1 when the
// applied state or a live set cannot be read.
int config_nftables_plan_geoip_sets(const apply_build &build, bool reuse, geoip_set_plan &plan);
// The entry's delete and add commands in the structural batch.
void config_nftables_geoip_set_declare(nft_batch *batch, const geoip_set_entry &entry);
// The "return" rules of the wanted sets in a chain (none without a plan).
void config_nftables_geoip_return_rules(nft_batch *batch, const geoip_set_plan *plan, const char *chain);
// Adds the entry's elements after the structural apply, all of them or none;
// 0 or -1.
int config_nftables_populate_geoip_set(const config_list &cidrs, const geoip_set_entry &entry);

// The applied hashes in the runtime state: cleared before a structural change
// of the sets, stored after a complete population. 0 or -1.
int config_nftables_geoip_state_clear();
int config_nftables_geoip_state_store(const geoip_set_plan &plan);
