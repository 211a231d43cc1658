// The real kestrelix binary: options, usage, version and the exit statuses of
// the command dispatch.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli/debug_cli.h"
#include "run_binary.h"

namespace {

const std::string kProgram = KX_BINARY;

std::string usage_text() {
  return "Kestrelix v0.8.5-r44 - OpenWrt VPN/DPI bypass solution\n\nUsage: " + kProgram +
         " <command> [options]\n\nCommands:\n";
}

TEST(CommandLine, VersionPrintsBannerAndExitsZero) {
  run_result r = run_kestrelix({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Kestrelix v0.8.5-r44\n");
}

TEST(CommandLine, UsageWithoutCommandExitsOne) {
  for (const auto &args : {std::vector<std::string>{}, std::vector<std::string>{"-q"}}) {
    run_result r = run_kestrelix(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind(usage_text(), 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nSing-box config: /tmp/kestrelix/sing-box.d/\n"), std::string::npos);
  }
}

TEST(CommandLine, HelpAnywhereWinsOverTheCommand) {
  for (const auto &args : {std::vector<std::string>{"daemon", "--help"}, std::vector<std::string>{"-h", "foo"},
                           std::vector<std::string>{"check", "-h"}}) {
    run_result r = run_kestrelix(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(usage_text(), 0), 0u);
  }
}

TEST(CommandLine, UsageListsEveryCommandAndOption) {
  run_result r = run_kestrelix({"--help"});
  const char *expected_tail =
      "Commands:\n"
      "  daemon         Run as daemon (main mode)\n"
      "  check          Validate configuration without applying\n"
      "  ct_flush       Flush PC conntrack for sections starting now\n"
      "  dns_restore    Restore DNS configuration from backup\n"
      "  restore_to_default  Stop runtime and replace /etc/config/kestrelix with the packaged defaults\n"
      "  import-interface  Import or refresh a WireGuard/AmneziaWG interface\n"
      "  premium-interface-list  List Premium-managed interface names\n"
      "  premium-interface-source  Print saved Premium source for one interface\n"
      "  premium-interface-state  Print saved Premium source and country metadata\n"
      "  premium-country-list  Resolve a Premium link and print country metadata\n"
      "  parse_subscription  Parse subscription URL/file and print JSON\n"
      "  decode-vpn     Decode and print the complete contents of a vpn:// link\n"
      "  test           Run internal CLI tests and self-tests\n"
      "  force_update_lists  Ask the running daemon to update every list now\n"
      "  opera_proxy    Install, check, start or stop Opera Proxy\n"
      "  zapret2        Install, configure, test or check zapret2\n"
      "\n"
      "Options:\n"
      "  -v          Verbose output\n"
      "  -q          Quiet mode (errors only)\n"
      "  -h, --help  Show this help message\n"
      "  --version   Show version\n"
      "\n"
      "Configuration: /etc/config/kestrelix\n"
      "Sing-box config: /tmp/kestrelix/sing-box.d/\n";
  ASSERT_GE(r.out.size(), strlen(expected_tail));
  EXPECT_EQ(r.out.substr(r.out.size() - strlen(expected_tail)), expected_tail);
}

TEST(CommandLine, UnknownCommandNamesTheFirstWord) {
  run_result r = run_kestrelix({"-v", "foo", "bar"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Unknown command: foo\nUse '" + kProgram + " --help' for usage information\n");
}

// The Premium commands on a router without Premium interfaces: an empty
// list, and a named interface that is not one of them.
TEST(CommandLine, PremiumCommandsWithoutPremiumInterfaces) {
  run_result list = run_kestrelix({"premium-interface-list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "");
  for (const char *command : {"premium-interface-source", "premium-interface-state"}) {
    run_result r = run_kestrelix({command, "awg1"});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_EQ(r.err, "Interface is not managed by Amnezia Premium\n") << command;
  }
}

TEST(CommandLine, ConntrackFlushWithoutParentalControlSectionsSucceeds) {
  run_result r = run_kestrelix({"ct_flush"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// Without the packaged defaults nothing is stopped and the error is named.
TEST(CommandLine, RestoreWithoutDefaultSnapshotNamesTheError) {
  for (const char *command : {"restore_to_default", "reset_defaults"}) {
    run_result r = run_kestrelix({command});
    EXPECT_EQ(r.status, 255) << command;
    EXPECT_EQ(r.out, "{\"success\":false,\"error\":\"default_config_missing\"}\n") << command;
  }
}

TEST(CommandLine, SubscriptionCommandsAnswerInJson) {
  run_result parsed = run_kestrelix({"parse_subscription", "/nonexistent/subscription"});
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  EXPECT_EQ(parsed.out, "{\n  \"success\": 0,\n  \"error\": \"Failed to open file: /nonexistent/subscription\"\n}\n");
  run_result forced = run_kestrelix({"force_update_lists"});
  EXPECT_EQ(forced.out, "{\"success\":false,\"error\":\"daemon not running\"}\n");
}

struct usage_case {
  std::vector<std::string> args;
  std::string err;
};

TEST(CommandLine, OneShotCommandsCheckTheirArguments) {
  const usage_case cases[] = {
      {{"decode-vpn"}, "Usage: " + kProgram + " decode-vpn <vpn://link|->\n"},
      {{"-q", "decode-vpn"}, "Usage: " + kProgram + " decode-vpn <vpn://link|->\n"},
      {{"premium-interface-source"}, "Usage: " + kProgram + " premium-interface-source <name>\n"},
      {{"premium-interface-state", "-x"}, "Usage: " + kProgram + " premium-interface-state <name>\n"},
      {{"premium-country-list", "-x", "file"},
       "Usage: " + kProgram + " premium-country-list [--via-bootstrap] [--server-country-code code] <file|->\n"},
      {{"premium-country-list", "a", "b"},
       "Usage: " + kProgram + " premium-country-list [--via-bootstrap] [--server-country-code code] <file|->\n"},
      {{"premium-country-list", "--server-country-code"},
       "Usage: " + kProgram + " premium-country-list [--via-bootstrap] [--server-country-code code] <file|->\n"},
      {{"import-interface", "wg0", "wireguard"},
       "Usage: " + kProgram +
           " import-interface [--via-bootstrap] [--server-country-code code] <name> <amneziawg|wireguard> <file|->\n"},
      {{"import-interface", "wg0", "wireguard", "-", "--server-country-code"},
       "Usage: " + kProgram +
           " import-interface [--via-bootstrap] [--server-country-code code] <name> <amneziawg|wireguard> <file|->\n"},
  };
  for (const auto &c : cases) {
    run_result r = run_kestrelix(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CommandLine, ImportInputIsBoundedAt128KiB) {
  const std::string at_limit(131072, 'x');
  run_result ok = run_kestrelix({"import-interface", "wg0", "wireguard", "-"}, at_limit);
  EXPECT_EQ(ok.err.find("Import input is too large"), std::string::npos) << ok.err;

  run_result over = run_kestrelix({"import-interface", "wg0", "wireguard", "-"}, at_limit + "x");
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.err, "Import input is too large\n");

  run_result missing = run_kestrelix({"import-interface", "wg0", "wireguard", "/nonexistent/kx-input"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Cannot open: /nonexistent/kx-input\n");
}

// A bad interface name or country code is refused before the input is
// imported, a vpn:// link included.
TEST(CommandLine, ImportRefusesBadNamesAndCountryCodes) {
  const std::vector<std::string> cases[] = {
      {"import-interface", "wg 0", "wireguard", "-"},
      {"import-interface", "0wg", "amneziawg", "-"},
      {"import-interface", "--server-country-code", "d/e", "wg0", "amneziawg", "-"},
  };
  for (const std::vector<std::string> &args : cases)
    for (const char *input : {"[Interface]\nPrivateKey = x\n", "vpn://abc*def"}) {
      run_result r = run_kestrelix(args, input);
      EXPECT_EQ(r.status, 1) << args[1] << " " << input;
      EXPECT_EQ(r.err, "Invalid import arguments\n") << args[1] << " " << input;
      EXPECT_EQ(r.out, "");
    }
}

TEST(CommandLine, DecodeVpnStdinIsBoundedAt65535Bytes) {
  run_result over = run_kestrelix({"decode-vpn", "-"}, std::string(65536, 'a'));
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.err, "Failed to read vpn:// link from stdin\n");

  run_result at_limit = run_kestrelix({"decode-vpn", "-"}, std::string(65535, 'a'));
  EXPECT_EQ(at_limit.status, 1);
  EXPECT_EQ(at_limit.err.find("Failed to read vpn:// link from stdin"), std::string::npos);
}

// The command line hands five words to the debug dispatcher; every other
// word of the dispatcher's own table (its help, the network, package and
// diagnostic commands) and its words for leaving are no command of the
// command line.
TEST(CommandLine, OnlyTheForwardedDebugWordsAreCommands) {
  const std::set<std::string> forwarded = {"force_update_lists", "parse_subscription", "test", "opera_proxy", "zapret2"};
  std::vector<std::string> others = {"exit", "quit"};
  size_t tabled = 0;
  for (const debug_cli_command *entry = debug_cli_commands; entry->command; ++entry) {
    if (forwarded.count(entry->command)) ++tabled;
    else others.push_back(entry->command);
  }
  EXPECT_EQ(tabled, forwarded.size()) << "a forwarded word the dispatcher does not have";
  for (const std::string &word : others) {
    run_result r = run_kestrelix({word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, "Unknown command: " + word + "\nUse '" + kProgram + " --help' for usage information\n");
  }
}

// Each forwarded word runs (an option may stand before it: the dispatcher
// gets the vector from the command word on); a usage error of one fails the
// command, as `test` fails for a word it does not know.
TEST(CommandLine, ForwardedWordsRunAndTheirUsageErrorsFail) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char *first_line;
  } cases[] = {
      {{"-q", "parse_subscription", "/nonexistent/subscription"}, 0, "{"},
      {{"force_update_lists"}, 0, R"({"success":false,"error":"daemon not running"})"},
      {{"opera_proxy", "status"}, 0, "[OPERA-PROXY] Checking Opera Proxy status..."},
      {{"zapret2", "status"}, 0, "[ZAPRET] Checking autostart status..."},
      {{"test", "file_exists", "/"}, 0, "1"},
      {{"parse_subscription"}, 1, "{"},
      {{"opera_proxy"}, 1, "Usage: opera_proxy <install|check|monitor|enable|start|stop|restart|status>"},
      {{"opera_proxy", "restore"}, 1, "Unknown subcommand: restore"},
      {{"zapret2"}, 1, "Usage: zapret2 <install|configure|test|check|monitor|enable|status>"},
      {{"zapret2", "restore"}, 1, "Unknown subcommand: restore"},
      {{"test", "restore"}, 1, "Unknown test function: restore"},
  };
  for (const auto &c : cases) {
    run_result r = run_kestrelix(c.args);
    const std::string words = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << words << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line) << words;
    EXPECT_EQ(r.out.find("Unknown command"), std::string::npos) << words;
  }
  EXPECT_NE(run_kestrelix({"parse_subscription"}).out.find("\"error\": \"Usage: parse_subscription <url_or_file>"),
            std::string::npos);
}

}  // namespace
