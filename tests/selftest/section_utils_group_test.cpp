// The section_utils group passes against the real helper preparation and
// section operations, and leaves no work directory behind.
#include <dirent.h>

#include <gtest/gtest.h>

#include <string>

#include "core/environment.h"
#include "selftest/policy_row_cases.h"
#include "selftest/selftest_groups.h"
#include "tests/selftest/private_root.h"
#include "selftest_capture.h"

namespace {

int work_dirs_left() {
  int found = 0;
  DIR *dir = opendir(env_path("/tmp").c_str());
  if (!dir) return 0;
  while (dirent *e = readdir(dir))
    if (std::string(e->d_name).rfind("kestrelix-helper-soft-test.", 0) == 0) ++found;
  closedir(dir);
  return found;
}

// Under a private root, so a neighbour's run cannot add a directory.
TEST(SectionUtilsGroup, PassesWithItsSilentChecksAndCleansUp) {
  selftest_private_root root;
  ASSERT_TRUE(root.ok());
  const captured_group run = run_captured(selftests_section_utils);
  std::string failed;
  for (const std::string &line : run.failures()) failed += line + "\n";
  EXPECT_EQ(run.result, 0) << failed << run.output;
  EXPECT_EQ(run.count("[OK] TrustTunnel, Naive, and FPTN preparation preserves helper ports on soft failures"), 1);
  EXPECT_EQ(run.count("[OK] bootstrap soft readiness is limited to local helper port pools"), 1);
  EXPECT_EQ(run.skips(), std::vector<std::string>{"helper lifecycle failures preserve Xray fatal and local-helper soft "
                                                  "policy (checking it would restart this router's helpers)"})
      << run.output;
  EXPECT_EQ(run.count("section_utils: 0 failure(s)"), 1);
  EXPECT_EQ(work_dirs_left(), 0);
}

// A planted fault: an xray bridge port expected among the local helper
// pools; the case fails and names the port.
TEST(SectionUtilsGroup, HelperPortPoolCaseSeesAWrongRow) {
  const captured_group run = run_captured([] {
    selftest_cases cases;
    std::vector<helper_port_pool_row> rows = selftest_helper_port_pool_rows();
    rows.push_back({20210, true});
    selftest_helper_port_pool_case(cases, rows);
    return cases.failures();
  });
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.output,
            "[FAIL] bootstrap soft readiness is limited to local helper port pools\n"
            "  port 20210 is outside a local helper pool\n");
}

}  // namespace
