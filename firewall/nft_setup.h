// The one entry through which the apply installs table inet kestrelix: the
// DNS-hijack share of route_localnet, the generated batch applied as one
// transaction, and the post-apply integrations; plus the batch fingerprint,
// a plain render and the teardown of everything the daemon placed in
// nftables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "firewall/nft_config.h"

// 0 when the table and its post-apply integrations are in place, else -1.
// On success the build's nft_table_fingerprint is the fingerprint of the
// batch applied (as config_nftables_batch_fingerprint would give for the
// same inputs); on failure it is 0, and 0 too when a set's elements were
// refused (the set is empty, its list named missing, the rest in place).
int setup_nftables_batch(const config_record *config, apply_build &build, const dnsmasq_export *exported, int rebuild_mode);
// The fingerprint of the table the generator would build now, from its text
// alone (never from the live table), or 0.
uint64_t config_nftables_batch_fingerprint(const config_record *config, apply_build &build);
// The text of a fresh build without live table, export or inventories; 0/-1.
int config_nftables_render_batch(const config_record *config, apply_build &build, std::string &out);
void config_nftables_reset_inventories();
void config_nftables_clear_live_sets();
// The set names the live dnsmasq configuration references (before a warm apply).
void config_nftables_set_dnsmasq_snapshot(std::vector<std::string> names);
const std::vector<nft_deferred_set_action> &config_nftables_deferred_actions();
// After a deferred clean-up: the actions that failed stay for the next one;
// the dnsmasq snapshot and the live-set list are released.
void config_nftables_finish_deferred_cleanup(std::vector<nft_deferred_set_action> kept);
int config_nftables_post_apply(const config_record *config, const apply_build &build);
int config_has_per_section_tproxy(const config_record *config, const apply_build &build);
// Removes the Tailscale rules, the fw4 include and accept rules, the table,
// and the DNS-hijack share of route_localnet; 0 or -1.
int nft_teardown_tproxy_routing();
