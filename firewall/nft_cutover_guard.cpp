// Arming replaces any guard already present in the same transaction (old
// rules deleted by handle, new ones inserted), so a second arm never stacks.
#include "firewall/nft_cutover_guard.h"

#include <cerrno>
#include <cstdlib>

#include "core/logger.h"
#include "core/validators.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_manager.h"
#include "firewall/nft_sets.h"

namespace {
constexpr const char *kModule = "nft_manager";

// The handle after "# handle ": non-zero, no overflow, ending the line or
// followed by a blank or tab. 0 when malformed.
unsigned long long parse_handle(std::string_view line) {
  size_t at = line.find("# handle ");
  if (at == std::string_view::npos) return 0;
  std::string digits(line.substr(at + 9));
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return 0;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(digits.c_str(), &end, 10);
  if (errno == ERANGE || v == 0) return 0;
  if (*end != '\0' && *end != ' ' && *end != '\t') return 0;
  return v;
}

int probe_absent_after_failure(const char *table, const char *probe_fail, const char *present_fail) {
  int t = nft_table_exists(table);
  if (t == 0) return 0;
  logger_log(LOG_LEVEL_ERR, kModule, t < 0 ? probe_fail : present_fail, table);
  return -1;
}

// Both guarded chains listed into a batch holding a delete for every guard
// rule found; or, when `done`, what the caller returns.
struct guard_scan {
  nft_batch_ptr batch;
  int deletes = 0;
  bool done = false;
  int result = 0;
};

// When listing fails: -1 with `inspect_fail` logged. When a chain is missing:
// 0 if the table is gone meanwhile, else -1 with the probe's message.

guard_scan scan_guard_chains(const char *table, const char *inspect_fail, const char *probe_fail,
                             const char *present_fail) {
  guard_scan scan;
  scan.batch = nft_batch_begin();
  bool mangle_listed = false, output_listed = false;
  if (!scan.batch ||
      nft_cutover_guard_scan_chain(scan.batch.get(), table, "mangle", &mangle_listed, &scan.deletes) != 0 ||
      nft_cutover_guard_scan_chain(scan.batch.get(), table, "mangle_output", &output_listed, &scan.deletes) != 0) {
    if (scan.batch) nft_batch_abort(std::move(scan.batch));
    logger_log(LOG_LEVEL_ERR, kModule, "%s", inspect_fail);
    scan.done = true;
    scan.result = -1;
    return scan;
  }
  if (!mangle_listed || !output_listed) {
    nft_batch_abort(std::move(scan.batch));
    scan.done = true;
    scan.result = probe_absent_after_failure(table, probe_fail, present_fail);
  }
  return scan;
}
}  // namespace

int nft_cutover_guard_queue_deletes(nft_batch *batch, const char *table, const char *chain, const std::string &listing,
                                    int *deletes) {
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    if (nl == std::string::npos) nl = listing.size();
    std::string_view line(listing.data() + pos, nl - pos);
    pos = nl + 1;
    if (line.find(NFT_CUTOVER_GUARD_TAG) == std::string_view::npos) continue;
    unsigned long long handle = parse_handle(line);
    if (handle == 0) return -1;
    if (nft_batch_add(batch, "delete rule inet %s %s handle %llu", table, chain, handle) != 0) return -1;
    if (deletes) (*deletes)++;
  }
  return 0;
}

int nft_cutover_guard_scan_chain(nft_batch *batch, const char *table, const char *chain, bool *listed, int *deletes) {
  *listed = false;
  // The rules alone: a listing of the chain would fetch every element of
  // every set of the table first.
  std::string out;
  if (nft_chain_rules_of("inet", table, chain, out) != 1) return 0;
  *listed = true;
  return nft_cutover_guard_queue_deletes(batch, table, chain, out, deletes);
}

int nft_cutover_guard_add_rules(nft_batch *batch, const char *table, bool localv4, bool localv6) {
  const char *tag = NFT_CUTOVER_GUARD_TAG;
  if (nft_batch_add(batch,
                    "insert rule inet %s mangle iifname @interfaces meta l4proto { tcp, udp } counter drop comment "
                    "\"%s-transit\"",
                    table, tag) != 0)
    return -1;
  if (localv6 &&
      nft_batch_add(batch, "insert rule inet %s mangle ip6 daddr @localv6 counter return comment \"%s-local6\"", table,
                    tag) != 0)
    return -1;
  if (localv4 &&
      nft_batch_add(batch, "insert rule inet %s mangle ip daddr @localv4 counter return comment \"%s-local4\"", table,
                    tag) != 0)
    return -1;
  if (nft_batch_add(batch, "insert rule inet %s mangle fib daddr type local counter return comment \"%s-local\"", table,
                    tag) != 0)
    return -1;
  if (nft_batch_add(batch, "insert rule inet %s mangle ct status dnat counter accept comment \"%s-dnat\"", table, tag) !=
      0)
    return -1;
  if (nft_batch_add(batch, "insert rule inet %s mangle_output counter return comment \"%s-output\"", table, tag) != 0)
    return -1;
  return 0;
}

int nft_arm_tproxy_cutover_guard(const char *table, int *armed) {
  if (armed) *armed = 0;
  if (!armed || !table || !is_safe_name(table)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid cutover guard arguments");
    return -1;
  }
  int t = nft_table_exists(table);
  if (t < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot determine whether live table %s exists", table);
    return -1;
  }
  if (t == 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Cutover guard skipped: live table %s is absent", table);
    return 0;
  }
  guard_scan scan = scan_guard_chains(table, "Failed to inspect existing cutover guard rules",
                                      "Cannot verify live table %s after chain query failure",
                                      "Cannot arm cutover guard: live table %s has incomplete dataplane chains");
  if (scan.done) return scan.result;
  nft_batch_ptr batch = std::move(scan.batch);
  int ifaces = nft_set_exists(table, "interfaces");
  int v4 = nft_set_exists(table, "localv4");
  int v6 = nft_set_exists(table, "localv6");
  if (ifaces != 1 || v4 < 0 || v6 < 0) {
    nft_batch_abort(std::move(batch));
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot arm cutover guard on incomplete live table %s", table);
    return -1;
  }
  if (nft_cutover_guard_add_rules(batch.get(), table, v4 == 1, v6 == 1) != 0) {
    nft_batch_abort(std::move(batch));
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to build TPROXY cutover guard");
    return -1;
  }
  if (nft_batch_apply(std::move(batch)) != 0) return -1;
  *armed = 1;
  logger_log(LOG_LEVEL_INFO, kModule, "TPROXY dataplane paused (transit fail-closed, router output direct)");
  return 0;
}

int nft_disarm_tproxy_cutover_guard() {
  const char *table = NFT_TABLE;
  int t = nft_table_exists(table);
  if (t < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot determine whether live table %s exists during guard removal", table);
    return -1;
  }
  if (t == 0) return 0;
  guard_scan scan = scan_guard_chains(table, "Failed to inspect cutover guard rules for removal",
                                      "Cannot verify live table %s after guard removal query failure",
                                      "Cannot remove cutover guard: live table %s has incomplete dataplane chains");
  if (scan.done) return scan.result;
  nft_batch_ptr batch = std::move(scan.batch);
  const int deletes = scan.deletes;
  if (deletes == 0) {
    nft_batch_abort(std::move(batch));
    return 0;
  }
  if (nft_batch_apply(std::move(batch)) != 0 && nft_cutover_guard_present() != 0) return -1;
  logger_log(LOG_LEVEL_DEBUG, kModule, "TPROXY cutover guard removed (%d rules)", deletes);
  return 0;
}

int nft_cutover_guard_present() {
  bool failed = false;
  for (const char *chain : {"mangle", "mangle_output"}) {
    std::string out;
    if (nft_chain_rules_of("inet", NFT_TABLE, chain, out) != 1) {
      failed = true;
      continue;
    }
    if (out.find(NFT_CUTOVER_GUARD_TAG) != std::string::npos) return 1;
  }
  if (!failed) return 0;
  return nft_table_exists(NFT_TABLE) == 0 ? 0 : -1;
}
