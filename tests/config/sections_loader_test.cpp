// The sections loader against a local HTTPS service API serving UCI text.
#include "config/sections_loader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/http_client.h"
#include "core/http_transport_state.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "http_test_env.h"
#include "log_capture.h"

namespace {

std::string all_log() {
  std::string text;
  for (const std::string &line : logged_lines()) text += line + "\n";
  return text;
}

class SectionsLoaderTest : public ::testing::Test {
 protected:
  std::string fixtures;
  http_test::peer server;

  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    // The device identifier is the LAN link's address.
    ASSERT_EQ(std::system("ip link show br-lan >/dev/null 2>&1 || "
                          "(ip link add br-lan type veth peer name kxpeer0 && "
                          "ip link set br-lan address 02:00:00:aa:bb:cc)"),
              0);
    http_global_init();
    http_test::test_pki pki = http_test::make_pki_and_trust();
    ASSERT_TRUE(pki.ok);
    fixtures = http_test::temp_dir();
    server = http_test::start_fixture_server(fixtures, pki.server_cert, pki.server_key);
    ASSERT_TRUE(server.ok());
    http_transport_set_state_detail(HTTP_TRANSPORT_DIRECT_PRIMARY, nullptr);
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
  }
  void TearDown() override {
    log_capture_stop();
    kx_uci_free_context();
  }

  // The package: the service API at the fixture server, then the given sections.
  void package(const std::string &sections, const std::string &scheme = "https") {
    std::string base = scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/fixture";
    ASSERT_TRUE(http_test::write_settings({{"api", "v1"}, {"api_base", base}, {"api_fallback_base", base}}));
    std::ofstream out("/etc/config/kestrelix", std::ios::app);
    out << "\nconfig engine 'engine'\n\toption xray_path '/nonexistent/xray'\n\n" << sections;
    out.close();
    kx_uci_free_context();
  }

  // A committed value, read through a fresh context.
  static std::vector<std::string> committed(const char *section, const char *option) {
    kx_uci_free_context();
    std::vector<std::string> values;
    if (kx_uci_get_list("kestrelix", section, option, values) != 0) values.clear();
    return values;
  }
  using list = std::vector<std::string>;
};

const char *kReply =
    "# routing sections\n"
    "config section 'srv1'\n"
    "\toption connection_type 'vpn'\n"
    "\toption interface 'lo'\n"
    "\toption subscription_url 'https://user:secret@provider.example/sub?token=abc'\n"
    "\toption outbound_json '{\n"
    "\t\t\"type\": \"direct\",\n"
    "\t\t\"tag\": \"x\"\n"
    "\t}'\n"
    "\tlist community_lists 'youtube'\n"
    "\n"
    "config section \"srv2\"\n"
    "\toption connection_type 'vpn'\n"
    "\toption interface 'lo'\n"
    "\toption enabled '1'\n"
    "\toption user_domains 'server.example'\n"
    "\tlist community_lists 'A'\n"
    "\tlist community_lists 'B'\n"
    "\tlist community_lists 'D'\n"
    "\n"
    "config section 'xr'\n"
    "\toption proxy_config_type 'xray'\n"
    "\n"
    "config section 'a_name_longer_than_thirty_two_chars_x'\n"
    "\toption connection_type 'vpn'\n";

const char *kUserSections =
    "config section 'srv2'\n"
    "\toption connection_type 'proxy'\n"
    "\toption enabled '0'\n"
    "\toption user_domains 'mine.example'\n"
    "\tlist community_lists 'A'\n"
    "\tlist community_lists 'B'\n"
    "\tlist community_lists 'C'\n"
    "\tlist server_community_lists 'A'\n"
    "\tlist server_community_lists 'B'\n";

TEST_F(SectionsLoaderTest, MergesServerSectionsKeepingUserChoicesThenChangesNothingTheSecondTime) {
  ASSERT_TRUE(http_test::write_fixture(fixtures, "sections", kReply));
  package(kUserSections);

  sections_load_result_t result;
  testing::internal::CaptureStdout();
  ASSERT_EQ(sections_loader_load_from_server(result, nullptr), 0) << result.message;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Successfully loaded 2 changed routing section(s)"), std::string::npos) << out;
  EXPECT_EQ(result.changed, 2);

  // The new section, with its multi-line value joined by newlines of trimmed lines.
  EXPECT_EQ(committed("srv1", "connection_type"), list{"vpn"});
  EXPECT_EQ(committed("srv1", "outbound_json"), list{"{\n\"type\": \"direct\",\n\"tag\": \"x\"\n}"});
  EXPECT_EQ(committed("srv1", "community_lists"), list{"youtube"});
  // The user's section: server fields replaced, user choices kept.
  EXPECT_EQ(committed("srv2", "connection_type"), list{"vpn"});
  EXPECT_EQ(committed("srv2", "enabled"), list{"0"});
  EXPECT_EQ(committed("srv2", "user_domains"), list{"mine.example"});
  EXPECT_EQ(committed("srv2", "community_lists"), (list{"A", "B", "D", "C"}));
  EXPECT_EQ(committed("srv2", "server_community_lists"), (list{"A", "B", "D"}));
  // A missing helper and a name UCI cannot hold: nothing is created.
  EXPECT_TRUE(committed("xr", "proxy_config_type").empty());
  EXPECT_TRUE(logged("Section xr: skipped - xray not installed at /nonexistent/xray"));
  EXPECT_EQ(kx_uci_exists("kestrelix", "a_name_longer_than_thirty_two_chars_x", nullptr), 0);
  // No secret of the subscription URL reaches the log.
  EXPECT_TRUE(logged("Set option srv1.subscription_url = "));
  EXPECT_EQ(all_log().find("secret"), std::string::npos);
  EXPECT_EQ(all_log().find("token=abc"), std::string::npos);
  // Identified and signed request.
  EXPECT_EQ(server.count("path", "/fixture/sections?mac=02:00:00:aa:bb:cc&gen="), 1);

  log_capture_clear();
  testing::internal::CaptureStdout();
  ASSERT_EQ(sections_loader_load_from_server(result, nullptr), 0) << result.message;
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Successfully loaded"), std::string::npos) << out;
  EXPECT_EQ(result.changed, 0);
  EXPECT_EQ(result.message, "Server sections processed, UCI unchanged");
  EXPECT_EQ(committed("srv2", "community_lists"), (list{"A", "B", "D", "C"}));
  EXPECT_EQ(committed("srv2", "enabled"), list{"0"});
}

TEST_F(SectionsLoaderTest, NameFilterTakesOnlyTheNamedSections) {
  ASSERT_TRUE(http_test::write_fixture(fixtures, "sections", kReply));
  package("");
  std::vector<std::string> filter{"srv1"};
  sections_load_result_t result;
  testing::internal::CaptureStdout();
  ASSERT_EQ(sections_loader_load_from_server(result, &filter), 0) << result.message;
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.changed, 1);
  EXPECT_EQ(committed("srv1", "connection_type"), list{"vpn"});
  EXPECT_EQ(kx_uci_exists("kestrelix", "srv2", nullptr), 0);
}

TEST_F(SectionsLoaderTest, FailuresReturnTheirCodesAndStageNothing) {
  env_fake_scope fake("", env_time::instant_sleep);
  struct row {
    const char *what;
    const char *body;
    int status;
    const char *scheme;
    int code;
  } rows[] = {
      {"empty reply", "", 200, "https", 253},
      {"HTTP error", "config section 'srv1'\n", 500, "https", 254},
      {"plain HTTP refused", "config section 'srv1'\n\toption enabled '1'\n", 200, "http", 254},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    http_test::fixture_answer answer;
    answer.status = r.status;
    ASSERT_TRUE(http_test::write_fixture(fixtures, "sections", r.body, answer));
    package("", r.scheme);
    sections_load_result_t result;
    testing::internal::CaptureStdout();
    EXPECT_EQ(sections_loader_load_from_server(result, nullptr), r.code);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(result.message.empty());
    EXPECT_EQ(kx_uci_exists("kestrelix", "srv1", nullptr), 0);
  }
}

TEST_F(SectionsLoaderTest, TargetsClaimedEarlierAreRemovedFromServerSections) {
  const char *reply =
      "config section 'srv1'\n\tlist community_lists 'youtube'\n\tlist community_lists 'news'\n"
      "config section 'srv2'\n\tlist community_lists 'news'\n\tlist community_lists 'games'\n";
  ASSERT_TRUE(http_test::write_fixture(fixtures, "sections", reply));
  struct row {
    const char *what;
    const char *user;
    list srv1, srv2;
  } rows[] = {
      {"user section claims youtube", "config section 'mine'\n\tlist community_lists 'youtube'\n",
       list{"news"}, list{"games"}},
      {"a source-limited user section claims nothing",
       "config section 'mine'\n\tlist community_lists 'youtube'\n\tlist list_source_ips '192.168.1.5'\n",
       list{"youtube", "news"}, list{"games"}},
      {"a disabled user section claims nothing",
       "config section 'mine'\n\toption enabled '0'\n\tlist community_lists 'youtube'\n",
       list{"youtube", "news"}, list{"games"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    package(r.user);
    sections_load_result_t result;
    testing::internal::CaptureStdout();
    ASSERT_EQ(sections_loader_load_from_server(result, nullptr), 0) << result.message;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(committed("srv1", "community_lists"), r.srv1);
    EXPECT_EQ(committed("srv1", "server_community_lists"), r.srv1);
    EXPECT_EQ(committed("srv2", "community_lists"), r.srv2);
    EXPECT_EQ(committed("mine", "community_lists"), list{"youtube"});
  }
}

// What the components layer answers, set per case.
int g_warp_configured = 0;
int g_opera_installed = 0;
int warp_probe() { return g_warp_configured; }
int package_probe(const char *package) { return std::string(package) == "opera-proxy" ? g_opera_installed : 0; }

const char *kTemplates =
    "config section 'awg10'\n\toption connection_type 'vpn'\n\toption interface 'lo'\n"
    "\toption no_such_option 'x'\n"
    "config section 'opera'\n\toption connection_type 'proxy'\n\toption subscription_ua 'ua'\n"
    "config section 'other'\n\toption connection_type 'vpn'\n\toption interface 'lo'\n";

TEST_F(SectionsLoaderTest, TemplatesLoadOnlyForComponentsPresentAndMissing) {
  ASSERT_TRUE(http_test::write_fixture(fixtures, "sections", kTemplates));
  sections_loader_set_warp_probe(warp_probe);
  sections_loader_set_package_probe(package_probe);
  struct row {
    const char *what;
    int warp, opera;
    bool missing_only;  // add_missing_templates (both wanted), else the auto-load
    const char *user;
    int requests;
    const char *message;
    list awg10, opera_type;  // connection_type after the load
  } rows[] = {
      {"nothing installed", 0, 0, false, "", 0, "No installed routing components for sections auto-load", list{},
       list{}},
      {"WARP only", 1, 0, false, "", 1, "", list{"vpn"}, list{}},
      {"both", 1, 1, false, "", 1, "", list{"vpn"}, list{"proxy"}},
      {"awg10 already there", 1, 1, true, "config section 'awg10'\n\toption connection_type 'proxy'\n", 1, "",
       list{"proxy"}, list{"proxy"}},
      {"both already there", 1, 1, true,
       "config section 'awg10'\n\toption connection_type 'block'\nconfig section 'opera'\n", 0,
       "No missing auto-template sections to add", list{"block"}, list{}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    g_warp_configured = r.warp;
    g_opera_installed = r.opera;
    package(r.user);
    int before = server.count("path", "/fixture/sections?");
    sections_load_result_t result;
    testing::internal::CaptureStdout();
    int rc = r.missing_only ? sections_loader_add_missing_templates(result, true, true)
                            : sections_loader_autoload_sections(result);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0) << result.message;
    EXPECT_EQ(server.count("path", "/fixture/sections?") - before, r.requests);
    if (*r.message) {
      EXPECT_EQ(result.message, r.message);
    }
    if (!r.missing_only) {
      EXPECT_EQ(result.awg10_wanted, r.warp == 1);
      EXPECT_EQ(result.opera_wanted, r.opera == 1);
    }
    EXPECT_EQ(committed("awg10", "connection_type"), r.awg10);
    EXPECT_EQ(committed("opera", "connection_type"), r.opera_type);
    EXPECT_EQ(kx_uci_exists("kestrelix", "other", nullptr), 0);
    // Only options a routing section can hold are taken.
    EXPECT_TRUE(committed("awg10", "no_such_option").empty());
    if (r.opera && !r.missing_only) {
      EXPECT_EQ(committed("opera", "subscription_ua"), list{"ua"});
    }
  }
  sections_loader_set_warp_probe(nullptr);
  sections_loader_set_package_probe(nullptr);
}

}  // namespace
