// The DNS availability report (see dns_available_check.h).
#include "cli/dns_available_check.h"

#include "core/unavailable.h"

void cli_diagnostics_check_dns_available() { feature_unavailable("cli_diagnostics", "check_dns_available"); }
int cli_diagnostics_dns_server_matches(const char *, const char *, const char *, const singbox_dns_server_info &,
                                       bool) {
  return 0;
}
int dns_server_info_has_proxy_detour(const singbox_dns_server_info &) { return 0; }
std::string cli_diagnostics_expected_detour(bool, const char *) { return "direct-out"; }
int cli_diagnostics_find_dns_health_inbound(const singbox_runtime_view *, const char *, const char *, int *) {
  return 0;
}
