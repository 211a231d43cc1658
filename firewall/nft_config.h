// The nft table generator: the whole table inet kestrelix (sets, fixed
// elements, chains, every rule) as one batch, built fresh or rebuilt in place
// over the live table so the sets dnsmasq fills survive the rebuild.
#pragma once

#include <string>
#include <vector>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "firewall/nft_batch.h"

// A clean-up of a set that only the outgoing dnsmasq configuration fed,
// carried out after dnsmasq is reconfigured: flush (true) or delete.
struct nft_deferred_set_action {
  std::string set;
  bool flush = false;
};

// Where the dnsmasq files of the coming configuration are: a directory read
// in full and a second directory with listed file names. Either may be empty.
struct dnsmasq_export {
  std::string stage_dir;
  std::string live_dir;
  std::vector<std::string> live_files;
};

struct nft_generate_lists {
  const std::vector<std::string> *dnsmasq_snapshot = nullptr;  // read only
  std::vector<std::string> *live_fixed_sets = nullptr;
  std::vector<nft_deferred_set_action> *deferred = nullptr;
};

// 0 and an open batch holding the whole table; -1 and no batch. Rebuild
// mode 1 rebuilds the live table in place, anything else builds it fresh.
struct geoip_set_plan;
// The GeoIP plan (reuse in a live rebuild) goes to `geoip` when given.
int nft_config_generate(const config_record *config, apply_build &build, const dnsmasq_export *exported, int rebuild_mode,
                        const nft_generate_lists &lists, nft_batch_ptr &out, geoip_set_plan *geoip = nullptr);
// Queues (or updates) a deferred action for the set.
void config_nftables_deferred_action_add(std::vector<nft_deferred_set_action> &actions, const std::string &set,
                                         bool flush);
