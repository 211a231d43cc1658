// The one seam between the daemon and nftables: every command text, every
// batch script, every bulk element load and every question about a single
// object goes through the installed backend. The default backend is
// libnftables (a fresh context per call, handle output on) with element loads
// and object questions over netlink; tests install a recording backend and
// compare what would have been sent as text.
#pragma once

#include <string>
#include <vector>

#include "firewall/nft_intervals.h"
#include "firewall/nft_netlink_objects.h"

struct nft_backend {
  virtual ~nft_backend() = default;
  // Runs one command or a whole script as a single transaction. `out` and
  // `err` (either may be null) receive nftables' output and error text
  // (redacted as every text another program wrote, core/redact.h).
  // 0 when nftables accepted it, -1 otherwise.
  virtual int run(const std::string &text, std::string *out, std::string *err) = 0;
  // Runs a listing without the elements of named sets (nft's terse output):
  // the kernel is not asked for them, so a listing beside a set of 200,000
  // addresses costs what one beside an empty set does. As `run`.
  virtual int list_terse(const std::string &text, std::string *out, std::string *err) = 0;
  // Adds the intervals (of their family) to the existing interval set `set`
  // of "inet <table>": all of them or none. 0, or -1 with `err` (may be
  // null) saying why.
  virtual int load_intervals(const char *table, const char *set, const nft_interval_list &intervals, std::string *err) = 0;
  // Asks for one object alone, never through a listing (which would fetch
  // every set element of the table): 1 present (`info`, when given, gets
  // its handle and use count), 0 absent, -1 cannot tell with `err` (may be
  // null) saying why.
  virtual int get(const nft_object &object, nft_object_info *info, std::string *err) = 0;
  // The names of the chains and sets of a table, without set contents: 1,
  // 0 when the table is absent, -1 with `err` (may be null).
  virtual int table_names(const char *family, const char *table, nft_table_names &out, std::string *err) = 0;
  // The comments and handles of a chain's rules, never through a listing
  // (see nft_netlink_chain_rules for the form): 1, 0 when the chain is
  // absent, -1 with `err` (may be null).
  virtual int chain_rules(const char *family, const char *table, const char *chain, std::string &out, std::string *err) = 0;
  // Parses and checks the text without changing the ruleset (nft's dry
  // run). 0 when it would be accepted, -1 otherwise with `err` (may be null)
  // saying why. A backend that cannot check refuses.
  virtual int check(const std::string &text, std::string *err) {
    (void)text;
    if (err) *err = "this nft backend cannot check syntax";
    return -1;
  }
};

// The backend in force (libnftables unless one is installed).
nft_backend &nft_backend_current();
// Installs a backend for the process; nullptr restores libnftables. The
// caller keeps ownership and uninstalls before destroying it.
void nft_backend_install(nft_backend *backend);
