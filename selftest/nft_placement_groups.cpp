// The parental-control naming and DoT/DoQ placement groups: not in this build yet.
#include "selftest/case_report.h"
#include "selftest/selftest_groups.h"

int selftests_parental_control_nft() { return selftest_group_unavailable("parental_control_nft"); }
int selftests_block_dot_doq_nft() { return selftest_group_unavailable("block_dot_doq_nft"); }
