// The DNS start-up probe's transaction over its operations: which probe runs,
// when the resolver probe is asked (and for which pair), and whether the
// change is kept or the owner's DNS restored.
#include "daemon/dns_startup_probe.h"

#include <gtest/gtest.h>

namespace {

// Operations that answer from the row and record how they were called.
struct recording_ops {
  int probe_result = 0;
  int resolver_answer = 0;
  int restore_answer = 0;
  const char *probed = "";   // "cold" or "warm"
  int resolver_asked = -99;  // the probe result it was asked for
  int restore_ok = -99;
};

dns_startup_probe_ops ops_for(recording_ops &rec) {
  dns_startup_probe_ops ops;
  ops.probe_cold = [](void *u) {
    auto *r = static_cast<recording_ops *>(u);
    r->probed = "cold";
    return r->probe_result;
  };
  ops.probe_warm = [](void *u) {
    auto *r = static_cast<recording_ops *>(u);
    r->probed = "warm";
    return r->probe_result;
  };
  ops.resolver_probe = [](void *u, int result) {
    auto *r = static_cast<recording_ops *>(u);
    r->resolver_asked = result;
    return r->resolver_answer;
  };
  ops.restore = [](void *u, int, int ok) {
    auto *r = static_cast<recording_ops *>(u);
    r->restore_ok = ok;
    return r->restore_answer;
  };
  ops.user = &rec;
  return ops;
}

TEST(DnsStartupProbe, TransactionKeepsWorkingChangesAndRestoresFailedOnes) {
  struct row {
    const char *name;
    bool cold;
    int probe_result;
    int resolver_answer;
    int restore_answer;
    int resolver_asked;  // -99: not asked
    bool ok;
    int restore_ok;  // -99: restore not called
    bool done;
  };
  const row rows[] = {
      // The cold check verified the configured pair: kept without a resolver probe.
      {"cold verified", true, 2, 0, 0, -99, true, 1, true},
      {"cold candidate", true, 1, 0, 0, -99, true, 1, true},
      // A warm run that changed nothing still proves the effective DNS.
      {"warm unchanged, resolver fails", false, 0, 0, 0, 0, false, 0, true},
      {"warm candidate, resolver fails", false, 1, 0, 1, 1, false, 0, true},
      {"warm candidate, resolver answers", false, 1, 1, 0, 1, true, 1, true},
      // A failed persist is judged by the owner's own pair.
      {"persist failed", true, -1, 1, 0, -1, true, 1, true},
      // No working pair, or a failed roll-back: nothing more is touched.
      {"no start-up pair", true, -3, 1, 1, -99, false, -99, false},
      {"roll-back failed", false, -2, 1, 1, -99, false, -99, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    recording_ops rec;
    rec.probe_result = r.probe_result;
    rec.resolver_answer = r.resolver_answer;
    rec.restore_answer = r.restore_answer;
    dns_startup_probe_outcome out;
    out.ok = true;
    out.restore_result = 42;
    dns_startup_probe_run(r.cold, ops_for(rec), &out);
    EXPECT_STREQ(rec.probed, r.cold ? "cold" : "warm");
    EXPECT_EQ(rec.resolver_asked, r.resolver_asked);
    EXPECT_EQ(rec.restore_ok, r.restore_ok);
    EXPECT_EQ(out.ok, r.ok);
    EXPECT_EQ(out.done, r.done);
    EXPECT_EQ(out.probe_result, r.probe_result);
    EXPECT_EQ(out.restore_result, r.done ? r.restore_answer : 0);
  }
}

}  // namespace
