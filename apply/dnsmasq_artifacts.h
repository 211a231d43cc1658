// Preparation of the daemon's dnsmasq files for an apply: every family
// (a section's nftset files, its parental-control files, the global-exclude
// file) regenerated into a stage directory or reused from /tmp/dnsmasq.d
// while its inputs and live files are unchanged, plus the fingerprints the
// apply compares to decide on a dnsmasq restart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "dns/dnsmasq_stage.h"
#include "firewall/nft_config.h"

struct networking_prep {
  dnsmasq_stage stage;
  bool staged = false;             // the stage directory exists and must be released
  dnsmasq_export exported;         // stage dir, /tmp/dnsmasq.d and the kept names
  uint32_t dnsmasq_fingerprint = 0;  // of /tmp/dnsmasq.d once the stage is published
  bool dnsmasq_changed = false;    // differs from the live fingerprint taken before
  uint64_t nft_hash = 0;           // of the nft batch built with this export
  bool ready = false;
};

// Stages every family (reuse unless a clean rebuild), fingerprints the
// result and the nft batch. 0 with the record ready, -1 with it cleared.
int config_apply_prepare_networking_prep(const config_record *config, apply_build &build, bool clean_rebuild,
                                         uint32_t live_fingerprint_before, networking_prep &prep);
// Releases the stage and zeroes the record.
void networking_prep_clear(networking_prep &prep);

// Creates a stage under /tmp/kestrelix and fills it; 0, or -1 with the
// stage released.
int dns_artifacts_stage_all(const config_record *config, const apply_build &build, dnsmasq_stage &stage, bool reuse);
// The kept names, newest first.
void dnsmasq_artifact_list_to_array(const dnsmasq_stage &stage, std::vector<std::string> &out);

// Input fingerprints of a section's nftset files and of its
// parental-control files, with what the apply settled for the section.
uint64_t dns_artifacts_section_fingerprint(const config_record *config, const apply_build &build,
                                           const section_record *section, const section_build &b);
uint64_t dns_artifacts_pc_fingerprint(const config_record *config, const apply_build &build,
                                      const section_record *section, const section_build &b);

// The process-wide reuse cache of generated families, by key ("df:<id>",
// "pc:<id>", "global_exclude").
struct dns_artifacts_cache_entry {
  uint64_t fingerprint = 0;
  bool has_files = false;
  int file_count = 0;
  uint32_t files_crc = 0;
};
const dns_artifacts_cache_entry *dns_artifacts_cache_find(const char *key);
int dns_artifacts_cache_store(const char *key, uint64_t fingerprint, bool has_files, int count, uint32_t crc);
void dns_artifacts_cache_clear();
