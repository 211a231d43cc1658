// The remote endpoints the router itself talks to (proxy servers, WireGuard
// and AmneziaWG peers, TrustTunnel endpoints): collected once per
// configuration record, host names resolved in parallel, turned into address
// snapshots that fill the endpoint sets of table inet kestrelix, so this
// traffic is never steered back into the engine.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "platform/text_index.h"

struct nft_batch;
struct addrinfo;

enum endpoint_category : unsigned {
  ENDPOINT_BYPASS = 1,           // the engine's own bypass rules
  ENDPOINT_WG = 2,               // kx_wg_endpoints4/6
  ENDPOINT_UNMARKED_PROXY = 4,   // kx_unmarked_proxy_endpoints4/6
  ENDPOINT_TT = 8,               // kx_tt_endpoints4/6
  ENDPOINT_NAIVE = 16,           // kx_naive_endpoints4/6
  ENDPOINT_SET_MASK = 30,
};

struct endpoint_inventory_entry {
  std::string endpoint;  // canonical IP text, or a lower-case host name
  std::string section;   // first section that added a host name
  unsigned categories = 0;
  bool is_host = false, resolved = false, has_ipv4 = false, has_ipv6 = false;
  std::string ipv4, ipv6;
};

struct endpoint_inventory {
  std::vector<endpoint_inventory_entry> entries;
  text_index by_endpoint;  // of entries: thousands of proxies may share a few servers
  size_t sources = 0;
};

// The section the bootstrap runtime carries (prepared by an apply, else
// active), none without one. The apply layer installs it; nothing
// installed: no bootstrap section.
using endpoint_bootstrap_section_fn = std::function<std::shared_ptr<const standalone_section>()>;
void endpoint_inventory_install_bootstrap_section(endpoint_bootstrap_section_fn fn);

// Builds the apply's inventory of the configuration unless the build holds
// one; 0 or -1.
int endpoint_inventory_build(const config_record *config, apply_build &build);
// 0, or -1 (nothing added) for an endpoint that is no address or host name
// and when the memory for its entry was refused.
int endpoint_inventory_add(endpoint_inventory *inventory, const char *endpoint, const char *section, unsigned bits);
int endpoint_inventory_resolve_all(endpoint_inventory *inventory);
// Takes the first IPv4 and the first IPv6 address of a resolver answer into
// the entry (later ones of a family are ignored); 0, or -1 without a list or
// an entry.
int endpoint_inventory_pick_addresses(const addrinfo *list, endpoint_inventory_entry *entry);
// Resolves the host into the entry; 0 when an address came, -1 for no or an
// empty host, no entry, or no answer.
int endpoint_inventory_resolve_host(const char *host, endpoint_inventory_entry *entry);
// The distinct addresses of the entries with any bit of the mask (IPv4
// before IPv6 per entry) appended to `out`.
void endpoint_inventory_collect_addresses(const endpoint_inventory *inventory, unsigned mask, std::vector<std::string> &out);
size_t endpoint_inventory_count(const endpoint_inventory *inventory, unsigned mask);
size_t endpoint_inventory_resolved_count(const endpoint_inventory *inventory);
void endpoint_inventory_vpn_hostnames(const endpoint_inventory *inventory, std::vector<std::string> &out);
void endpoint_inventory_free(endpoint_inventory *inventory);
// The comma-separated exclusion list (engine.exclude_nft_endpoint) names the
// candidate.
bool csv_list_contains(const char *list, const char *candidate);

struct endpoint_snapshot {
  std::vector<std::string> wg, unmarked_proxy, tt, naive;
  bool complete = false, valid = false;
};
// The process-wide snapshots: prepared before a cutover, and live.
endpoint_snapshot &endpoint_snapshot_pending();
endpoint_snapshot &endpoint_snapshot_applied();
int endpoint_snapshot_copy(endpoint_snapshot &dst, const endpoint_snapshot &src);
int endpoint_snapshot_merge(endpoint_snapshot &dst, const endpoint_snapshot &pending, const endpoint_snapshot &applied);
void endpoint_snapshot_clear(endpoint_snapshot &snapshot);
void endpoint_snapshot_discard_pending();

// Prepares the pending snapshot from the apply's inventory; 0 or -1.
int config_nftables_prepare_endpoint_resolution_cache(const config_record *config, apply_build &build);
// The element commands of the eight sets: the pending snapshot, plus the
// applied one when given. 0, or -1 without a valid pending snapshot.
int nft_endpoint_sets_populate(nft_batch *batch, const endpoint_snapshot *applied);
// Refills the eight live sets in one transaction; 0 or -1.
int config_nftables_refresh_endpoint_sets(bool refresh_only);
