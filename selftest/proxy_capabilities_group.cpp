// The aggregate proxy group: the matrix, importer and orchestrator groups,
// then its own cases on the shared xray bridge port pool and the two caches
// that keep engine probes from rerunning (the sing-box capability probes and
// the xray version).
#include <cstdio>
#include <string>
#include <vector>

#include "engine/runtime_probes.h"
#include "selftest/case_report.h"
#include "selftest/selftest_groups.h"
#include "selftest/xray_bridge_port_pool_cases.h"
#include "xray/xray_failover.h"

namespace {

// One lookup of a cached probe answer: the entry as stored, the binary as
// found now, and what the cache must say.
struct support_cache_row {
  const char *what;
  int32_t result;
  int64_t reuse_until;
  int64_t now;
  int64_t binary_size;
  int expect_valid;
  int expect_answer;  // read only when valid
};

constexpr int64_t kBinarySize = 20;

constexpr support_cache_row kSupportCacheRows[] = {
    {"unsupported answer reused", 0, 0, 100, kBinarySize, 1, 0},
    {"supported answer reused", 1, 0, 100, kBinarySize, 1, 1},
    {"undecided answer before its reuse time", -1, 110, 100, kBinarySize, 1, 0},
    {"undecided answer at its reuse time", -1, 110, 110, kBinarySize, 0, 0},
    {"answer of a binary whose size changed", 1, 0, 100, kBinarySize + 1, 0, 0},
};

BinaryIdentity probed_binary(int64_t size) {
  BinaryIdentity id;
  id.device = 0;
  id.inode = 10;
  id.size = size;
  id.mtime_sec = 30;
  id.mtime_nsec = 31;
  id.ctime_sec = 40;
  id.ctime_nsec = 41;
  return id;
}

void runtime_support_cache_case(selftest_cases &cases) {
  std::vector<std::string> wrong;
  for (const support_cache_row &row : kSupportCacheRows) {
    RuntimeProbeEntry entry;
    entry.result = row.result;
    entry.identity = probed_binary(kBinarySize);
    entry.expiry = row.reuse_until;
    int answer = -7;
    const int valid = proxy_runtime_support_cached(&entry, probed_binary(row.binary_size), row.now, &answer);
    if (valid != row.expect_valid || (valid && answer != row.expect_answer))
      wrong.push_back(std::string(row.what) + ": valid=" + std::to_string(valid) + " answer=" + std::to_string(answer));
  }
  if (!cases.check(wrong.empty(), "proxy runtime support cache"))
    for (const std::string &line : wrong) cases.detail("%s", line.c_str());
}

void xray_version_cache_case(selftest_cases &cases) {
  cases.check(selftests_xray_version_cache() == 0, "xray runtime version cache");
}

}  // namespace

int selftests_proxy_capabilities() {
  int total = selftests_proxy_matrix();
  total += selftests_proxy_importers();
  total += selftests_proxy_orchestrator();
  total += selftests_xray_bridge_port_pool();
  selftest_cases own;
  runtime_support_cache_case(own);
  xray_version_cache_case(own);
  total += own.failures();
  std::printf("proxy_capabilities_total: %d failure(s)\n", total);
  return total == 0 ? 0 : 1;
}
