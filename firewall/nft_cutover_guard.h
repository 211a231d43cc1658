// The TPROXY cutover guard: rules inserted at the head of the live table's
// chains while the engine is replaced, so LAN transit is dropped (fail-closed)
// and the router's own traffic goes out directly. Found again by the comment
// tag, never by remembered handles.
#pragma once

#include <string>

struct nft_batch;

constexpr const char *NFT_CUTOVER_GUARD_TAG = "kestrelix-cutover-guard";

// 0 armed (armed = 1) or nothing to guard (table absent, armed = 0); -1.
int nft_arm_tproxy_cutover_guard(const char *table, int *armed);
// 0 when no guard rule is left; -1 otherwise.
int nft_disarm_tproxy_cutover_guard();
// 1 a guard rule is listed, 0 none (or the table is absent), -1 cannot tell.
int nft_cutover_guard_present();
// Queues the guard's inserts; 0 or -1.
int nft_cutover_guard_add_rules(nft_batch *batch, const char *table, bool localv4, bool localv6);
// Reads the chain's rules (their comments and handles, never the sets'
// elements) and queues deletes of its guard rules; a failed read
// leaves `listed` false and is no error. 0, or -1 for a malformed guard line.
int nft_cutover_guard_scan_chain(nft_batch *batch, const char *table, const char *chain, bool *listed, int *deletes);
// Queues "delete rule inet T C handle N" for every tagged line of the listing.
int nft_cutover_guard_queue_deletes(nft_batch *batch, const char *table, const char *chain, const std::string &listing,
                                    int *deletes);
