// The runner of the `test` command: one self-test group by name, `all` in
// its fixed order with the inline checks between the groups, a diagnostic
// primitive, or the usage text. Results go to standard output; the code
// under test logs to standard error only (the command line arranges that).
#include "selftest/test_command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/debug_commands.h"
#include "selftest/diagnostic_primitives.h"
#include "selftest/inline_checks.h"
#include "selftest/selftest_groups.h"

namespace {

// How a group's result is reported when it is run alone.
enum class alone_report {
  status,   // the group prints its own summary (or nothing); exit status 0/1
  ok_line,  // the runner prints "<word>: ok" or "<word>: failed"
};

struct group_entry {
  const char *word;
  int (*run)();
  alone_report report;
};

// Lookup order: every group word ahead of the primitives.
constexpr group_entry kGroups[] = {
    {"core_helpers", selftests_core_helpers, alone_report::status},
    {"list_helpers", selftests_list_helpers, alone_report::status},
    {"section_utils", selftests_section_utils, alone_report::status},
    {"section_ipv6_integration", selftests_section_ipv6_integration, alone_report::status},
    {"section_ipv6_1_14", selftests_section_ipv6_1_14, alone_report::status},
    {"section_tls_spoof", selftests_section_tls_spoof, alone_report::status},
    {"singbox_dns_1_14_lists", selftests_singbox_dns_1_14_lists, alone_report::status},
    {"json_helpers", selftests_json_helpers, alone_report::status},
    {"http_transport_plan", selftests_http_transport_plan, alone_report::status},
    {"dns_response_parser", selftests_dns_response_parser, alone_report::status},
    {"outbound_diagnostics", selftests_outbound_diagnostics, alone_report::status},
    {"section_failover", selftests_section_failover, alone_report::status},
    {"singbox_dns_servers", selftests_singbox_dns_servers, alone_report::status},
    {"section_status", selftests_section_status, alone_report::status},
    {"section_mixed_inbound", selftests_section_mixed_inbound, alone_report::status},
    {"parental_control_nft", selftests_parental_control_nft, alone_report::status},
    {"block_dot_doq_nft", selftests_block_dot_doq_nft, alone_report::ok_line},
    {"dns_health_probe", selftests_dns_health_probe, alone_report::status},
    {"dns_candidate_catalog", selftests_dns_candidate_catalog, alone_report::status},
    {"dns_recovery_patch", selftests_dns_recovery_patch, alone_report::status},
    {"proxy_capabilities", selftests_proxy_capabilities, alone_report::status},
    {"nft_cutover_guard", selftests_nft_cutover_guard, alone_report::ok_line},
    {"nft_tailscale_tproxy", selftests_nft_tailscale_tproxy, alone_report::ok_line},
    {"proxy_matrix", selftests_proxy_matrix, alone_report::status},
    {"proxy_importers", selftests_proxy_importers, alone_report::status},
    {"proxy_orchestrator", selftests_proxy_orchestrator, alone_report::status},
};

// The sequence of `test all`: groups and inline checks, each counted once
// when it fails. proxy_matrix, proxy_importers and proxy_orchestrator run
// inside proxy_capabilities.
constexpr int (*kAllSequence[])() = {
    selftests_core_helpers,
    selftests_list_helpers,
    selftests_section_utils,
    selftests_section_ipv6_integration,
    selftests_section_ipv6_1_14,
    selftests_section_tls_spoof,
    selftests_singbox_dns_1_14_lists,
    selftests_json_helpers,
    selftests_http_transport_plan,
    selftest_inline_component_ownership_json,
    selftests_dns_response_parser,
    selftests_outbound_diagnostics,
    selftests_section_failover,
    selftests_singbox_dns_servers,
    selftests_section_status,
    selftests_section_mixed_inbound,
    selftests_parental_control_nft,
    selftest_inline_endpoint_address_pick,
    selftest_inline_endpoint_inventory,
    selftests_block_dot_doq_nft,
    selftest_inline_endpoint_snapshot_merge,
    selftest_inline_geoip_sets,
    selftests_dns_health_probe,
    selftest_inline_dns_startup_probe,
    selftests_dns_candidate_catalog,
    selftests_dns_recovery_patch,
    selftests_proxy_capabilities,
    selftests_nft_cutover_guard,
    selftests_nft_tailscale_tproxy,
};

// One line of the usage text: the description starts at `column` (counted
// from 0), with at least one blank after the entry.
struct usage_row {
  const char *entry;
  const char *description;
  int column;
};

constexpr int kGroupColumn = 40;
constexpr int kLateGroupColumn = 39;
constexpr int kNftGroupColumn = 38;
constexpr int kPrimitiveColumn = 41;
constexpr int kZapretColumn = 42;

constexpr usage_row kUsage[] = {
    {"core_helpers", "Run validator, URL and IDN self-tests", kGroupColumn},
    {"list_helpers", "Run list parser and cache-policy self-tests", kGroupColumn},
    {"section_utils", "Run section policy self-tests", kGroupColumn},
    {"section_ipv6_integration", "Run selective IPv6 integration self-test", kGroupColumn},
    {"section_ipv6_1_14", "Run sing-box 1.14 selective IPv6 self-test", kGroupColumn},
    {"section_tls_spoof", "Run section TLS spoof self-test", kGroupColumn},
    {"singbox_dns_1_14_lists", "Run sing-box 1.14 list DNS self-test", kGroupColumn},
    {"json_helpers", "Run JSON helper self-tests", kGroupColumn},
    {"http_transport_plan", "Run HTTP bootstrap transport self-tests", kGroupColumn},
    {"dns_response_parser", "Run DNS response parser self-tests", kGroupColumn},
    {"outbound_diagnostics", "Run outbound chain diagnostics self-tests", kGroupColumn},
    {"section_failover", "Run runtime failover self-tests", kGroupColumn},
    {"singbox_dns_servers", "Run sing-box DNS server self-tests", kGroupColumn},
    {"section_status", "Run applied section status self-tests", kGroupColumn},
    {"section_mixed_inbound", "Run section mixed listener self-tests", kGroupColumn},
    {"parental_control_nft", "Run parental-control nft naming self-test", kGroupColumn},
    {"block_dot_doq_nft", "Run DoT/DoQ nft placement self-test", kGroupColumn},
    {"dns_health_probe", "Run runtime DNS probe self-tests", kLateGroupColumn},
    {"dns_candidate_catalog", "Run DNS Recovery catalog self-tests", kLateGroupColumn},
    {"dns_recovery_patch", "Run DNS-only patch self-tests", kLateGroupColumn},
    {"proxy_matrix", "Run proxy matrix self-tests", kLateGroupColumn},
    {"proxy_importers", "Run proxy importer/emitter self-tests", kLateGroupColumn},
    {"proxy_orchestrator", "Run proxy integration self-tests", kLateGroupColumn},
    {"proxy_capabilities", "Run all proxy self-tests", kLateGroupColumn},
    {"nft_cutover_guard", "Run NFT cutover guard self-test", kNftGroupColumn},
    {"nft_tailscale_tproxy", "Run Tailscale TPROXY rule-order self-test", kNftGroupColumn},
    {"all", "Run every deterministic self-test", kLateGroupColumn},
    {"mkdir_p <path>", "Create directory recursively", kPrimitiveColumn},
    {"rm_rf <path>", "Remove directory recursively", kPrimitiveColumn},
    {"which <program>", "Find program in PATH", kPrimitiveColumn},
    {"sysctl_set <name> <value>", "Set sysctl value", kPrimitiveColumn},
    {"file_exists <path>", "Check if file exists", kPrimitiveColumn},
    {"nftw_table_exists <family> <table>", "Check if nft table exists", kPrimitiveColumn},
    {"nftw_count_chains <family> <table>", "Count chains in table", kPrimitiveColumn},
    {"nftw_list_table <family> <table>", "List table content", kPrimitiveColumn},
    {"nftw_run <cmd>", "Run nft command", kPrimitiveColumn},
    {"nftw_add_element <f> <t> <s> <e>", "Add element to set", kPrimitiveColumn},
    // The one entry too long for the column: a single blank follows it.
    {"nftw_flush_set <family> <table> <set>", "Flush set", 0},
    {"nftw_check_syntax <rules>", "Check rules syntax", kPrimitiveColumn},
    {"icmp_ping <host> [timeout]", "ICMP ping host", kPrimitiveColumn},
    {"icmp_ping_iface <iface> <host> [to]", "ICMP ping via interface", kPrimitiveColumn},
    {"icmp_ping_full <host> [count] [to]", "ICMP ping with stats", kPrimitiveColumn},
    {"get_interface_ip <iface>", "Get interface IPv4 address", kPrimitiveColumn},
    {"dns_lookup <host> [server]", "Resolve hostname to IP", kPrimitiveColumn},
    {"dns_check <host> [server]", "Check DNS resolution", kPrimitiveColumn},
    {"dns_check_fakeip <host> [server]", "Check if resolves to FakeIP", kPrimitiveColumn},
    {"check_port_listening <ip> <port>", "Check if port is listening", kPrimitiveColumn},
    {"check_port_listening_any <port>", "Check if port listening on any", kPrimitiveColumn},
    {"nl_get_default_interfaces", "Get WAN interfaces via netlink", kPrimitiveColumn},
    {"nl_get_all_interfaces", "Get all interfaces via netlink", kPrimitiveColumn},
    {"nl_is_interface_up <iface>", "Check if interface is UP", kPrimitiveColumn},
    {"clash_api_get_proxies", "Get proxies from Clash API", kPrimitiveColumn},
    {"http_check_url <url> [timeout]", "Check URL accessibility", kPrimitiveColumn},
    {"dpi_check_single_url <url> [timeout]", "Check URL for DPI blocking", kPrimitiveColumn},
    {"zapret2_check_autostart", "Check zapret2 autostart (readdir)", kZapretColumn},
    {"zapret2_test_url [url]", "Test zapret2 with URL (http_get)", kZapretColumn},
};

constexpr int kUsageIndent = 2;

void print_usage() {
  printf("Usage: test <function> [args...]\n");
  printf("Functions:\n");
  for (const usage_row &row : kUsage) {
    const int used = kUsageIndent + static_cast<int>(strlen(row.entry));
    const int blanks = row.column > used ? row.column - used : 1;
    printf("%*s%s%*s%s\n", kUsageIndent, "", row.entry, blanks, "", row.description);
  }
}

const group_entry *find_group(const char *word) {
  for (const group_entry &g : kGroups)
    if (strcmp(g.word, word) == 0) return &g;
  return nullptr;
}

int exit_status_of(int result) { return result != 0 ? 1 : 0; }

[[noreturn]] void end_process(int status) {
  fflush(stdout);
  fflush(stderr);
  exit(status);
}

int run_group_alone(const group_entry &group) {
  const int result = group.run();
  if (group.report == alone_report::ok_line) printf("%s: %s\n", group.word, result == 0 ? "ok" : "failed");
  return exit_status_of(result);
}

}  // namespace

int selftest_run_all() {
  int failed_suites = 0;
  for (int (*step)() : kAllSequence)
    if (step() != 0) ++failed_suites;
  printf("selftests_total: %d failed suite(s)\n", failed_suites);
  return exit_status_of(failed_suites);
}

void selftest_test_command(int argc, char **argv) {
  if (argc < 2 || !argv[1]) {
    print_usage();
    return;
  }
  const char *word = argv[1];
  if (strcmp(word, "parse_subscription") == 0) {
    debug_cli_cmd_parse_subscription(argc - 1, argv + 1);
    return;
  }
  if (const group_entry *group = find_group(word)) end_process(run_group_alone(*group));
  if (strcmp(word, "all") == 0) end_process(selftest_run_all());
  if (selftest_run_primitive(word, argc - 2, argv + 2)) return;
  // An unknown word is a failed command, not a silent success.
  printf("Unknown test function: %s\n", word);
  end_process(1);
}
