// What the running runtime was built from, remembered between reloads so the
// next one can tell what changed: the applied nft batch (and which live table
// it built), the list inputs and their label. Not persisted; every teardown
// forgets them.
#pragma once

#include <cstdint>
#include <string>

#include "config/apply_build.h"
#include "config/config_record.h"

// Fingerprints of the list-affecting inputs and of the list artifacts on
// disk; 0 means "unknown" and never matches an applied value. The build
// tells whether IPv6 is in force.
uint64_t lists_input_fingerprint(const config_record *config, const apply_build &build);
uint64_t lists_artifacts_fingerprint();
// A short readable label of the lists state (at most 255 characters).
std::string lists_runtime_state_label(const config_record *config, const apply_build &build);
// One download pass (`config_lists_download`, same result) that notes the
// fingerprint of the artifacts it left: the build rewrites some of them
// (a downloaded mixed list becomes its checked copy), so the live files
// after an apply never equal what the next pass writes from the same
// downloads. What an update compares is what the downloads gave.
int config_lists_download_noted(const config_record *config, apply_build &build, bool force);
// Remember the list inputs and label of the configuration as applied, with
// the artifacts of the last download pass it was built from (none forgets
// them).
void config_record_applied_lists_state(const config_record *config, const apply_build &build);
uint64_t config_applied_lists_fingerprint();
// The noted artifacts of the download pass the runtime was built from; 0
// when unknown.
uint64_t config_applied_lists_artifacts();
std::string config_applied_lists_label();

// Whether a batch with the fingerprint `prepared` would build the table in
// force: it equals the applied batch's and the live table is still the one
// that batch went into (not removed, made again, or given or robbed of a
// chain or set by anyone since). False whenever that is unknown.
bool config_applied_nft_unchanged(uint64_t prepared);
// Remembers the batch just applied, with the identity of the live table it
// built (asked now); 0 forgets.
void config_set_applied_nft_fingerprint(uint64_t fingerprint);

// The proxies every enabled section runs with (and the bootstrap runtime's
// section), every field of every proxy record: what a subscription reload
// compares to tell whether the fetched proxies changed. 0 without a record.
uint64_t subscription_proxies_fingerprint(const config_record *config, const apply_build &build);
// The fingerprint of the proxies the runtime was last built with by a
// subscription reload; 0 when unknown (never equal to a new one).
uint64_t config_applied_subscriptions_fingerprint();
void config_set_applied_subscriptions_fingerprint(uint64_t fingerprint);

// Forget the applied nft batch, list inputs and label, and the applied
// subscriptions.
void config_forget_applied_fingerprints();

// Sections the apply keeps enabled (0 without a record).
int config_count_enabled_sections(const config_record *config, const apply_build &build);

