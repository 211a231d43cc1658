// The settings snapshot: fingerprints of the UCI configuration that decide
// what a configuration change requires. The reload worker compares a fresh
// snapshot with the one committed by the last successful run; the
// differences are the diff bits.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// Diff bits (`settings_diff`).
constexpr uint32_t SETTINGS_DIFF_SETTINGS = 0x1;
constexpr uint32_t SETTINGS_DIFF_ENGINE = 0x2;
constexpr uint32_t SETTINGS_DIFF_SECTIONS = 0x4;
constexpr uint32_t SETTINGS_DIFF_AUTO_CONFIG = 0x8;
constexpr uint32_t SETTINGS_DIFF_GLOBAL_EXCLUDE_MODE = 0x10;
constexpr uint32_t SETTINGS_DIFF_EXCLUDED_GEOIP = 0x20;
constexpr uint32_t SETTINGS_DIFF_DOWNLOAD_VIA_PROXY = 0x40;
constexpr uint32_t SETTINGS_DIFF_DOWNLOAD_CIDR = 0x80;
constexpr uint32_t SETTINGS_DIFF_AUTO_FALLBACK = 0x100;
constexpr uint32_t SETTINGS_DIFF_LISTS_FAILURE_MODE = 0x200;
constexpr uint32_t SETTINGS_DIFF_API = 0x400;

constexpr uint32_t SETTINGS_HASH_SEED = 5381;

struct settings_snapshot {
  uint32_t settings_crc = 0;
  uint32_t engine_crc = 0;
  uint32_t dns_options = 0;
  uint32_t excluded_geoip = 0;
  uint32_t download_cidr = 0;
  uint32_t download_via_proxy = 0;
  uint32_t auto_fallback = 0;
  uint32_t lists_failure_mode = 0;
  uint32_t sections_crc = 0;
  uint32_t auto_config_crc = 0;
  std::string global_exclude_mode;      // at most 15 characters
  std::string route_summary;            // at most 127
  std::string fallback_summary;         // at most 255
  std::string failure_mode_summary;     // at most 255
  bool bootstrap_policy_active = false;
  bool temporary_dns_recovery = false;
  std::string api;                      // at most 7
  bool global_excludes_present = false;
};

// h = (h * 33) ^ c over the bytes of the text, bytes taken as signed.
uint32_t settings_hash_chain(uint32_t hash, const char *text);
// Chains "<option>=<value>|" of kestrelix.<section>.<option> (read as a list,
// else as a plain option, empty when missing; at most 64 KiB).
uint32_t uci_option_fingerprint(uint32_t hash, const char *section, const char *option);

// One (section, option) of the package kestrelix.
struct settings_option_ref {
  const char *section;
  const char *option;
};
// The options whose values make up the DNS runtime fingerprint
// (`dns_options`), in the order they are chained.
std::span<const settings_option_ref> settings_dns_runtime_options();
// Hash of the option read as a list; 0 when missing or empty.
uint32_t uci_list_hash(const char *section, const char *option);
uint32_t download_via_proxy_fingerprint();
uint32_t auto_fallback_fingerprint();
// 1 when any of the engine's exclusion lists holds a non-blank character.
int global_excludes_present();

// Fills `out` from the configuration as it stands: 0, or -1 when the
// package is there but does not load, before or after its values are read
// (so a file replaced meanwhile by one that does not load is never
// fingerprinted), or went missing or empty after a good load: `out` is
// then left as it was and `error` gets the reason. A package that was never
// there is the empty configuration.
int settings_snapshot_take(settings_snapshot *out, std::string *error = nullptr);
// A configuration file that does not load (or went missing or empty after a
// good load) is no change: whatever would decide by it or write it (a
// reload, the component pass) keeps the runtime and the files as they are.
// This logs ERR "Failed to load UCI package %s: %s; keeping the current
// runtime" with the package and the reason.
void settings_log_unloadable(const char *package, const std::string &error);
// True, with that line logged for the first of them, when the own package
// or one of the platform's the runtime writes (dhcp, network, firewall)
// does not load.
bool settings_refuse_unloadable();
// The diff of two snapshots; the two DNS-return terms come from the caller:
// whether a main or bootstrap DNS return record exists, and
// settings_dns_return_pending().
uint32_t settings_snapshot_compare(const settings_snapshot &stored, const settings_snapshot &now,
                                   bool dns_return_exists, bool dns_return_pending);
// A fresh snapshot against the stored one: 0 with the diff bits in `diff`,
// or -1 as settings_snapshot_take.
int settings_diff(uint32_t *diff, std::string *error = nullptr);
// 1 when a DNS return record exists and temporary DNS recovery is off.
int settings_dns_return_pending();

// The stored (last committed) snapshot; all zero until the first commit.
// Written by the reload worker only.
settings_snapshot settings_snapshot_stored();
void settings_snapshot_commit(const settings_snapshot &snapshot);
void settings_snapshot_commit_dns(uint32_t dns_options);
void settings_snapshot_commit_api(const std::string &api);
void settings_snapshot_reset();
