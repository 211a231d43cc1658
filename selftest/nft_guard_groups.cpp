// The cutover guard and Tailscale TPROXY groups: not in this build yet.
#include "selftest/case_report.h"
#include "selftest/selftest_groups.h"

int selftests_nft_cutover_guard() { return selftest_group_unavailable("nft_cutover_guard"); }
int selftests_nft_tailscale_tproxy() { return selftest_group_unavailable("nft_tailscale_tproxy"); }
