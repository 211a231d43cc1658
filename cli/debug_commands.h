// Handlers of the debug command table. Each prints its own report on
// standard output; the dispatcher does not see their results.
#pragma once

void debug_cli_cmd_ping_check(int argc, char **argv);
void debug_cli_cmd_dpi_check(int argc, char **argv);
void debug_cli_cmd_opkg(int argc, char **argv);
void debug_cli_cmd_awg(int argc, char **argv);
void debug_cli_cmd_zapret2(int argc, char **argv);
void debug_cli_cmd_opera_proxy(int argc, char **argv);
void debug_cli_cmd_trusttunnel(int argc, char **argv);
void debug_cli_cmd_naive(int argc, char **argv);
void debug_cli_cmd_auto_install(int argc, char **argv);
void debug_cli_cmd_load_sections(int argc, char **argv);
void debug_cli_cmd_check_sing_box(int argc, char **argv);
void debug_cli_cmd_check_dns_available(int argc, char **argv);
void debug_cli_cmd_check_nft_rules(int argc, char **argv);
void debug_cli_cmd_check_routing(int argc, char **argv);
void debug_cli_cmd_check_fakeip(int argc, char **argv);
void debug_cli_cmd_check_outbounds(int argc, char **argv);
void debug_cli_cmd_check_runtime_config(int argc, char **argv);
void debug_cli_cmd_check_geoip(int argc, char **argv);
void debug_cli_cmd_parse_subscription(int argc, char **argv);
void debug_cli_cmd_update_lists(int argc, char **argv);
void debug_cli_cmd_force_update_lists(int argc, char **argv);
void debug_cli_cmd_check_logs(int argc, char **argv);
void debug_cli_cmd_clash_api(int argc, char **argv);
void debug_cli_cmd_bad_interface_check(int argc, char **argv);
void debug_cli_cmd_show_sing_box_config(int argc, char **argv);
void debug_cli_cmd_test(int argc, char **argv);

// The runner of the `test` command, installed from above by the program's
// entry: the argument vector begins with the word "test". It ends the
// process itself for a group and for "all".
using debug_cli_test_handler = void (*)(int argc, char **argv);
void debug_cli_install_test_command(debug_cli_test_handler handler);
