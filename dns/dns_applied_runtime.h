// The applied DNS runtime: which DNS servers the running sing-box really
// uses, read from the live split file 10-dns.json and identified by the
// CRC-32 of its text. The record is cached in the process and its hash is
// kept in the runtime state (dns_recovery.applied_runtime.hash), so a
// recovery step can tell whether the engine has loaded the DNS configuration
// the step expects, and a fresh process can confirm the live file.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <string>

// The live engine's DNS fragment, 10-dns.json in SINGBOX_CONFIG_DIR (below
// the environment's root).
std::string dns_live_dns_file();

struct dns_applied_runtime {
  uint32_t hash = 0;
  char main_type[16] = {};
  char main_spec[640] = {};         // "%s|%d|%s" of server, port and path of "dns-main"
  char main_detour[128] = {};       // empty when missing or "direct-out"
  char bootstrap_detour[128] = {};  // only for an encrypted main type
};

// Fills everything but the hash from a parsed sing-box DNS document; 1 when
// the document names a complete "dns-main" (and "bootstrap-dns" for an
// encrypted main type), else 0.
int dns_recovery_parse_dns_runtime(json_object *doc, dns_applied_runtime *out);
// Reads "<dir>/10-dns.json" (the directory as given, not rerooted): the
// record zeroed, the hash of the text set, then parsed. 1 or 0.
int dns_recovery_read_dns_runtime(const char *config_dir, dns_applied_runtime *out);
// Stores the record as the in-process copy, or clears the copy (none).
void dns_recovery_cache_applied_runtime(const dns_applied_runtime *record);
// 1 and a copy while the in-process copy is valid, else 0.
int dns_applied_runtime_cached(dns_applied_runtime *out);
// The in-process hash, else the persisted one ("%08x"), else the in-process
// one once more. 1 when a hash was found.
int dns_applied_runtime_hash(uint32_t *out);
// The live engine's runtime, confirmed: the live file's hash equals the
// known one. 1 or 0.
int dns_runtime_info_read(dns_applied_runtime *out);
int dns_runtime_info_available();
// Kind 1 for an encrypted confirmed main type, 2 for a plain one; the kind
// stays untouched when the runtime cannot be confirmed (0 returned).
int dns_runtime_main_transport_kind(int *kind);
// 0 when the directory's 10-dns.json parses and its hash equals the known
// one; 1 otherwise (a new build would change the engine's DNS).
int dns_recovery_runtime_differs(const char *config_dir);
// Before the engine is stopped or replaced: the in-process copy and the
// persisted hash are gone.
void dns_recovery_forget_applied_runtime();
// Reads the live file and records it: the in-process copy and the persisted
// hash (on a failed read both are forgotten). 1 when it could be read, else
// 0. The engine's start-up records through dns_runtime_record.h.
int dns_applied_runtime_store_live();
