// parse_subscription: arguments, the summary of a subscription file, the
// error document, the --url export's name normalisation; force_update_lists
// without a daemon; update_lists giving up when DNS never answers.
#include "cli/subscription_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "alloc_refusal.h"
#include "http_test_env.h"
#include "cli/debug_commands.h"
#include "cli_capture.h"
#include "core/environment.h"

namespace {

std::string file_with(const std::string &name, const std::string &content) {
  std::string path = http_test::temp_dir() + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

TEST(ParseSubscriptionCommand, ArgumentErrorsPrintTheUsage) {
  for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
           {"parse_subscription"},
           {"parse_subscription", "--url"},
           {"parse_subscription", "-x"},
           {"parse_subscription", "a", "b", "c"},
           {"parse_subscription", "a", "--url", "b"},
       }) {
    std::string out = run_cli_command(debug_cli_cmd_parse_subscription, words);
    EXPECT_NE(out.find("\"success\": 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Usage: parse_subscription <url_or_file>"), std::string::npos) << out;
  }
}

TEST(ParseSubscriptionCommand, SummaryOfAFile) {
  std::string path = file_with("subscription.txt",
                               "vless://b831381d-6324-4d53-ad4f-8cda48b30811@a.example:443?security=tls#one\n"
                               "tuic://b831381d-6324-4d53-ad4f-8cda48b30811:pw@t.example:443\n"
                               "garbage\n");
  std::string out = run_cli_command(debug_cli_cmd_parse_subscription, {"parse_subscription", path});
  EXPECT_EQ(out.rfind("{\n  \"success\": 1,\n  \"proxy_count\": 2,\n  \"total_lines\": 3,\n  \"failed_count\": 1,", 0),
            0u)
      << out;
  EXPECT_NE(out.find("\"protocol\": \"unknown\""), std::string::npos);
  EXPECT_NE(out.find("\"name\": \"proxy_2\""), std::string::npos);
  EXPECT_EQ(out.find("subscription_upload_bytes"), std::string::npos);

  std::string empty = file_with("empty.txt", "");
  out = run_cli_command(debug_cli_cmd_parse_subscription, {"parse_subscription", empty});
  EXPECT_NE(out.find("\"error\": \"Invalid file size: 0\""), std::string::npos) << out;
  out = run_cli_command(debug_cli_cmd_parse_subscription, {"parse_subscription", "/nonexistent/file"});
  EXPECT_NE(out.find("Failed to open file: /nonexistent/file"), std::string::npos) << out;
}

TEST(ParseSubscriptionCommand, UrlExportNormalisesNames) {
  const struct {
    const char *text, *expected;
  } rows[] = {
      {"vless://u@h:1?x=%41#My%20Node%0D\n", "vless://u@h:1?x=%41#My Node\n"},
      {"vless://u@h:1#\n", "vless://u@h:1#\n"},
      {"wireguard://h#A%20B", "wireguard://h#A%20B"},
      {"trojan://p@h:1#100%", "trojan://p@h:1#100%"},
      {"ss://a@h:1#%20%20%09Name%20\ntrojan://p@h:2#%41\n", "ss://a@h:1#Name\ntrojan://p@h:2#A\n"},
  };
  for (const auto &row : rows) {
    std::string out;
    ASSERT_TRUE(debug_cli_normalize_link_names(row.text, &out)) << row.text;
    EXPECT_EQ(out, row.expected);
  }
}

// The normalised copy is as large as the body: refused, the export prints
// the body as it is rather than end the command.
TEST(ParseSubscriptionCommand, UrlExportNormalisationAsksForItsMemory) {
  const std::string text = "vless://u@h:1#My%20Node\n";
  std::string out = "previous";
  {
    alloc_refusal_scope refused(text.size() - 1);
    EXPECT_FALSE(debug_cli_normalize_link_names(text, &out));
  }
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(debug_cli_normalize_link_names(text, &out));
  EXPECT_EQ(out, "vless://u@h:1#My Node\n");
}

TEST(ForceUpdateListsCommand, NoDaemonRunning) {
  EXPECT_EQ(run_cli_command(debug_cli_cmd_force_update_lists, {"force_update_lists"}),
            "{\"success\":false,\"error\":\"daemon not running\"}\n");
}

// Nothing answers on 127.0.0.42 in the sandbox: thirty tries, a progress
// line every tenth, then the error, and no GitHub check.
TEST(UpdateListsCommand, GivesUpWhenDnsNeverAnswers) {
  env_fake_scope env("", env_time::instant_sleep);
  testing::internal::CaptureStdout();
  debug_cli_update_lists_run();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{\"status\":\"updating\",\"message\":\"Starting lists update...\"}\n"
            "{\"status\":\"updating\",\"message\":\"Checking DNS availability...\"}\n"
            "{\"status\":\"updating\",\"message\":\"DNS unavailable [10/30]...\"}\n"
            "{\"status\":\"updating\",\"message\":\"DNS unavailable [20/30]...\"}\n"
            "{\"status\":\"updating\",\"message\":\"DNS unavailable [30/30]...\"}\n"
            "{\"status\":\"error\",\"message\":\"DNS check failed after 30 attempts\"}\n");
}

}  // namespace
