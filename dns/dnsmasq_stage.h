// The daemon's dnsmasq files built into a private stage directory before a
// cutover and published into /tmp/dnsmasq.d afterwards, file by file, with
// atomic renames; live families reused unchanged are protected by the
// keep-list instead of being copied.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_utils.h"

// The stage directory (empty when none was created) and the names of live
// files in /tmp/dnsmasq.d that stay as they are. Released by
// scratch_dir_release.
using dnsmasq_stage = scratch_dir;

// 1 when the name is on the keep-list.
int dns_artifacts_keep_contains(const dnsmasq_stage &stage, const char *name);
// 0 (also when already held), -1 for an empty name.
int dns_artifacts_keep_add(dnsmasq_stage &stage, const char *name);
// 1 when "<dir>/<name>" is a regular file.
int dns_artifacts_is_regular_file(const char *dir, const char *name);
// The product files of a dnsmasq directory (dns_artifacts_is_product_conf)
// that are regular files, listed once, in byte order of their names. A
// family's files, the names that begin with its prefix, are one run of
// them found by a binary search: an apply of many families lists each
// directory once, not once per family.
struct dnsmasq_listing {
  std::vector<std::string> names;
};
// No names when the directory cannot be opened.
dnsmasq_listing dnsmasq_listing_read(const std::string &dir);
// The run of names that begin with the prefix; none for an empty prefix.
std::span<const std::string> dnsmasq_listing_run(const dnsmasq_listing &listing, std::string_view prefix);
// A run of the live listing onto the keep-list. The runs of two families
// never share a name (their section ids hold no '-'), so the names go on
// without a look through the list.
void dns_artifacts_keep_run(dnsmasq_stage &stage, std::span<const std::string> run);
// "kestrelix_global_exclude.conf" onto the keep-list when it is a regular
// file of /tmp/dnsmasq.d; 0 or -1.
int dns_artifacts_keep_live_global_exclude(dnsmasq_stage &stage);
// The content fingerprint /tmp/dnsmasq.d will have once the stage is
// published: the staged product files plus the kept live ones, in byte order
// of their names. 0, or -1 without a readable stage.
int dns_artifacts_staged_fingerprint(const dnsmasq_stage &stage, uint32_t *out);
// Copies every staged product file over its live name by rename, then
// deletes the live product files neither staged nor kept. `changed` is set
// when anything was copied or deleted (the caller zeroes it). 0 or -1.
int dns_artifacts_publish_stage(const dnsmasq_stage &stage, bool *changed);
// Deletes every product file of /tmp/dnsmasq.d: their number, 0 without the
// directory, -1 on the first failure.
int dns_artifacts_remove_live();
