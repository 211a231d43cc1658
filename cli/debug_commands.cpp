// Debug command handlers whose work is not part of this build yet: each
// reports that its command is unavailable, which makes the command fail.
#include "cli/debug_commands.h"

#include "core/unavailable.h"

namespace {
void unavailable(char **argv) { feature_unavailable("debug_cli", argv && argv[0] ? argv[0] : "debug command"); }
}  // namespace

void debug_cli_cmd_dpi_check(int, char **argv) { unavailable(argv); }
void debug_cli_cmd_awg(int, char **argv) { unavailable(argv); }
void debug_cli_cmd_zapret2(int, char **argv) { unavailable(argv); }
void debug_cli_cmd_opera_proxy(int, char **argv) { unavailable(argv); }
void debug_cli_cmd_trusttunnel(int, char **argv) { unavailable(argv); }
void debug_cli_cmd_naive(int, char **argv) { unavailable(argv); }
void cli_diagnostics_global_check(int, char **argv) { unavailable(argv); }
void debug_cli_cmd_auto_install(int, char **argv) { unavailable(argv); }
void debug_cli_cmd_load_sections(int, char **argv) { unavailable(argv); }
void debug_cli_cmd_check_sing_box(int, char **argv) { unavailable(argv); }
void debug_cli_cmd_check_dns_available(int, char **argv) { unavailable(argv); }
void debug_cli_cmd_check_nft_rules(int, char **argv) { unavailable(argv); }
void cli_diagnostics_check_desync_mark(int, char **argv) { unavailable(argv); }
void debug_cli_cmd_check_routing(int, char **argv) { unavailable(argv); }
void debug_cli_cmd_check_fakeip(int, char **argv) { unavailable(argv); }
void debug_cli_cmd_check_runtime_config(int, char **argv) { unavailable(argv); }
void debug_cli_cmd_check_geoip(int, char **argv) { unavailable(argv); }
void debug_cli_cmd_check_logs(int, char **argv) { unavailable(argv); }
void debug_cli_cmd_show_sing_box_config(int, char **argv) { unavailable(argv); }
void debug_cli_cmd_test(int, char **argv) { unavailable(argv); }
