// The usage text of the command line (see usage.h).
#include "cli/usage.h"

#include <cstdio>

#include "core/version.h"

void cli_usage(const char *program) {
  printf("Kestrelix v%s - %s\n", KX_VERSION, KX_PRODUCT_SUMMARY);
  printf("\n");
  printf("Usage: %s <command> [options]\n", program);
  printf("\n");
  static const char *const kLines[] = {
      "Commands:",
      "  daemon         Run as daemon (main mode)",
      "  check          Validate configuration without applying",
      "  ct_flush       Flush PC conntrack for sections starting now",
      "  dns_restore    Restore DNS configuration from backup",
      "  restore_to_default  Stop runtime and replace /etc/config/kestrelix with the packaged defaults",
      "  import-interface  Import or refresh a WireGuard/AmneziaWG interface",
      "  premium-interface-list  List Premium-managed interface names",
      "  premium-interface-source  Print saved Premium source for one interface",
      "  premium-interface-state  Print saved Premium source and country metadata",
      "  premium-country-list  Resolve a Premium link and print country metadata",
      "  parse_subscription  Parse subscription URL/file and print JSON",
      "  decode-vpn     Decode and print the complete contents of a vpn:// link",
      "  test           Run internal CLI tests and self-tests",
      "  force_update_lists  Ask the running daemon to update every list now",
      "  opera_proxy    Install, check, start or stop Opera Proxy",
      "  zapret2        Install, configure, test or check zapret2",
      "",
      "Options:",
      "  -v          Verbose output",
      "  -q          Quiet mode (errors only)",
      "  -h, --help  Show this help message",
      "  --version   Show version",
      "",
      "Configuration: /etc/config/kestrelix",
      "Sing-box config: /tmp/kestrelix/sing-box.d/",
  };
  for (const char *line : kLines) printf("%s\n", line);
}
