// The sections loader against a local HTTPS service API serving UCI text.
#include "config/sections_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/http_client.h"
#include "core/http_transport_state.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "cpu_cost.h"
#include "http_test_env.h"
#include "log_capture.h"
#include "platform/work_count.h"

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

// A list option of `count` distinct community lists of one length, each
// line as a reply or a package writes it: "\tlist community_lists 'c0000001'".
std::string list_lines(const char *option, const std::string &prefix, size_t first, size_t count) {
  std::string text;
  for (size_t i = first; i < first + count; ++i) {
    std::string n = std::to_string(i);
    text += "\tlist " + std::string(option) + " '" + prefix + std::string(7 - n.size(), '0') + n + "'\n";
  }
  return text;
}

// Entries of the 8-character names list_lines writes: a joined list of
// `count` of them takes 9 * count - 1 bytes read back.
constexpr size_t kEntriesAtTheBound = 65536 / 9;  // 7281 entries, 65528 bytes

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What one load commits has a bound: no option longer than a section reads
// back (64 KiB, a list's values joined by newlines). A reply past it is
// refused whole, the section and the option named, and nothing of it is
// committed, the server's other sections included; at the bound it loads.
TEST_F(SectionsLoaderTest, AReplyPastWhatASectionReadsBackIsRefusedWhole) {
  const std::string other = "config section 'first'\n\toption connection_type 'proxy'\n";
  // The user's section as a load left it, with two lists of the user's own.
  const std::string loaded = "config section 'srv1'\n\toption connection_type 'proxy'\n" +
                             list_lines("community_lists", "u", 0, 2) +
                             list_lines("server_community_lists", "x", 0, 1);
  const std::string over = "Server section srv1: list community_lists is longer than the 65535 bytes a section reads back";
  std::string four_mib = other + "config section 'srv1'\n";
  four_mib += list_lines("community_lists", "c", 0, (4 << 20) / 32);
  struct row {
    const char *what;
    std::string reply;
    std::string user;
    const char *refusal;  // nullptr: the reply loads
  } rows[] = {
      {"a list at the bound", other + "config section 'srv1'\n" + list_lines("community_lists", "c", 0, kEntriesAtTheBound),
       "", nullptr},
      {"4 MiB of one list", four_mib, "", over.c_str()},
      {"one entry past the bound",
       other + "config section 'srv1'\n" + list_lines("community_lists", "c", 0, kEntriesAtTheBound + 1), "",
       over.c_str()},
      {"the user's own lists would take it past",
       other + "config section 'srv1'\n" + list_lines("community_lists", "c", 0, kEntriesAtTheBound), loaded,
       over.c_str()},
      {"a plain option past the bound",
       other + "config section 'srv1'\n\toption outbound_json '" + std::string(65536, 'j') + "'\n", "",
       "Server section srv1: option outbound_json is longer than the 65535 bytes a section reads back"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(http_test::write_fixture(fixtures, "sections", r.reply));
    package(r.user);
    const std::string before = read_file("/etc/config/kestrelix");
    log_capture_clear();
    sections_load_result_t result;
    testing::internal::CaptureStdout();
    const int rc = sections_loader_load_from_server(result, nullptr);
    testing::internal::GetCapturedStdout();
    if (!r.refusal) {
      EXPECT_EQ(rc, 0) << result.message;
      EXPECT_EQ(committed("srv1", "community_lists").size(), kEntriesAtTheBound);
      EXPECT_EQ(committed("first", "connection_type"), list{"proxy"});
      continue;
    }
    EXPECT_EQ(rc, -3);
    EXPECT_EQ(result.message, r.refusal);
    EXPECT_TRUE(logged(std::string("[sections_loader] ") + r.refusal)) << all_log().substr(0, 2000);
    EXPECT_EQ(read_file("/etc/config/kestrelix"), before);
    EXPECT_EQ(kx_uci_exists("kestrelix", "first", nullptr), 0);
  }
}

// The de-duplication compares a list's first 2,048 bytes and 128 entries
// and a text's first 4,096 bytes and 512 tokens: a claimed entry among them
// goes, and what lies past them stays where it was when the option is
// written again, a claimed entry there too.
TEST_F(SectionsLoaderTest, WhatTheDeduplicationDoesNotReadStaysInTheOption) {
  auto names = [](const std::string &prefix, size_t count, size_t claimed_at, size_t claimed_again) {
    list out;
    for (size_t i = 0; i < count; ++i)
      out.push_back(i == claimed_at || i == claimed_again ? std::string("claimed") : prefix + std::to_string(i));
    return out;
  };
  auto lines_of = [](const char *option, const list &entries) {
    std::string text;
    for (const std::string &entry : entries) text += "\tlist " + std::string(option) + " '" + entry + "'\n";
    return text;
  };
  auto without_first = [](list entries) {
    entries.erase(std::find(entries.begin(), entries.end(), "claimed"));
    return entries;
  };
  const list many = names("l", 200, 3, 150);                         // past 128 entries
  const list wide = names(std::string(99, 'w') + "-", 40, 10, 25);  // past 2,048 bytes
  std::string text = "claimed, ";
  for (int i = 0; text.size() < 4200; ++i) text += "t" + std::to_string(i) + ".example ";
  text += "claimed tail";
  package("config section 'mine'\n\tlist community_lists 'claimed'\n\tlist user_domains 'claimed'\n"
          "\tlist user_lists 'claimed'\n"
          "config section 'srv1'\n\toption connection_type 'proxy'\n" +
          lines_of("user_lists", many) + lines_of("user_domains", wide) + "\toption user_domains_text '" + text + "'\n");
  sections_load_result_t result;
  testing::internal::CaptureStdout();
  ASSERT_EQ(sections_loader_apply_reply(result, "config section 'srv1'\n\toption connection_type 'vpn'\n"
                                                "\toption interface 'lo'\n\tlist community_lists 'claimed'\n",
                                        nullptr),
            0)
      << result.message;
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(committed("srv1", "community_lists").empty());
  EXPECT_EQ(committed("srv1", "user_lists"), without_first(many));
  EXPECT_EQ(committed("srv1", "user_domains"), without_first(wide));
  const list rewritten = committed("srv1", "user_domains_text");
  ASSERT_EQ(rewritten.size(), 1u);
  EXPECT_EQ(rewritten[0].find("claimed"), rewritten[0].find("claimed tail")) << rewritten[0].substr(0, 80);
  EXPECT_EQ(rewritten[0].rfind("t0.example\nt1.example\n", 0), 0u) << rewritten[0].substr(0, 80);
  EXPECT_NE(rewritten[0].find(" claimed tail"), std::string::npos);
}

// A reply is taken up to its 32nd section header, a repeated name counting
// each time it stands: the sections past it are left out, with a warning
// that counts them.
TEST_F(SectionsLoaderTest, AReplyIsTakenUpToIts32ndSection) {
  auto sections = [](std::vector<int> numbers) {
    std::string reply;
    for (int n : numbers) reply += "config section 's" + std::to_string(n) + "'\n\toption connection_type 'proxy'\n";
    return reply;
  };
  auto from_one = [](int count) {
    std::vector<int> numbers;
    for (int n = 1; n <= count; ++n) numbers.push_back(n);
    return numbers;
  };
  std::vector<int> repeated = from_one(32);
  repeated.insert(repeated.begin(), 1);
  struct row {
    const char *what;
    std::vector<int> headers;
    int taken;            // s1 .. s<taken> are created
    int changed;          // as listed: a repeated name counts each time
    const char *warning;  // nullptr: none
  } rows[] = {
      {"32 sections", from_one(32), 32, 32, nullptr},
      {"33 sections", from_one(33), 32, 32, "Skipped 1 server section(s) past the first 32 of the reply"},
      {"34 sections", from_one(34), 32, 32, "Skipped 2 server section(s) past the first 32 of the reply"},
      {"a repeated header counts", repeated, 31, 32, "Skipped 1 server section(s) past the first 32 of the reply"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    package("");
    log_capture_clear();
    sections_load_result_t result;
    testing::internal::CaptureStdout();
    ASSERT_EQ(sections_loader_apply_reply(result, sections(r.headers), nullptr), 0) << result.message;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.changed, r.changed);
    for (int n = 1; n <= 34; ++n)
      EXPECT_EQ(committed(("s" + std::to_string(n)).c_str(), "connection_type"), n <= r.taken ? list{"proxy"} : list{})
          << "s" << n;
    EXPECT_EQ(logged("Skipped "), r.warning != nullptr) << all_log().substr(0, 2000);
    if (r.warning) {
      EXPECT_TRUE(logged(std::string("[sections_loader] ") + r.warning));
    }
  }
}

// A load carries over up to 64 community lists the user added to a server
// section, each of up to 63 characters. A section whose user added more,
// or a longer one, is left as it is, with an error: taking the server's
// lists would lose the user's past the 64th.
TEST_F(SectionsLoaderTest, AUsersCommunityListsComeBackUpTo64) {
  const std::string reply =
      "config section 'srv1'\n\toption connection_type 'vpn'\n\toption interface 'lo'\n"
      "\tlist community_lists 'base'\n\tlist community_lists 'news'\n";
  const std::string refused =
      "[sections_loader] Section srv1: more than 64 user-added community lists, or one longer than 63 characters: "
      "left as it is";
  auto loaded = [](const std::string &user_lists) {
    return "config section 'srv1'\n\toption connection_type 'proxy'\n\tlist community_lists 'base'\n" + user_lists +
           "\tlist server_community_lists 'base'\n";
  };
  auto names = [](size_t count) {
    list out;
    for (size_t i = 0; i < count; ++i)
      out.push_back("u" + std::string(7 - std::to_string(i).size(), '0') + std::to_string(i));
    return out;
  };
  auto with = [](list head, const list &tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::string long_name(64, 'n');
  struct row {
    const char *what;
    std::string user_lists;
    list before;  // the section's community lists as the user left them
    bool taken;
  } rows[] = {
      {"64 lists", list_lines("community_lists", "u", 0, 64), with({"base"}, names(64)), true},
      {"65 lists", list_lines("community_lists", "u", 0, 65), with({"base"}, names(65)), false},
      {"a name of 63 characters", "\tlist community_lists '" + long_name.substr(1) + "'\n",
       list{"base", long_name.substr(1)}, true},
      {"a name of 64 characters", "\tlist community_lists '" + long_name + "'\n", list{"base", long_name}, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    package(loaded(r.user_lists));
    log_capture_clear();
    sections_load_result_t result;
    testing::internal::CaptureStdout();
    ASSERT_EQ(sections_loader_apply_reply(result, reply, nullptr), 0) << result.message;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(logged(refused), !r.taken);
    if (r.taken) {
      EXPECT_EQ(result.changed, 1);
      EXPECT_EQ(committed("srv1", "connection_type"), list{"vpn"});
      EXPECT_EQ(committed("srv1", "community_lists"), with({"base", "news"}, list(r.before.begin() + 1, r.before.end())));
      EXPECT_EQ(committed("srv1", "server_community_lists"), (list{"base", "news"}));
    } else {
      EXPECT_EQ(result.changed, 0);
      EXPECT_EQ(committed("srv1", "connection_type"), list{"proxy"});
      EXPECT_EQ(committed("srv1", "community_lists"), r.before);
      EXPECT_EQ(committed("srv1", "server_community_lists"), list{"base"});
    }
  }
}

// The user's names the de-duplication holds, per kind of target: the first
// 128, of up to 255 characters each. A server entry that only a name past
// them claims stays.
TEST_F(SectionsLoaderTest, TheDeduplicationHoldsTheUsersFirst128NamesOf255Characters) {
  const std::string n255(255, 'n'), n256(256, 'n');
  struct row {
    const char *what;
    std::string user;
    std::string server;  // srv1's community lists
    list kept;
  } rows[] = {
      {"128 names over two sections",
       "config section 'mine1'\n" + list_lines("community_lists", "c", 0, 64) + "config section 'mine2'\n" +
           list_lines("community_lists", "c", 64, 64),
       list_lines("community_lists", "c", 0, 1) + list_lines("community_lists", "c", 127, 1), list{}},
      {"130 names over two sections",
       "config section 'mine1'\n" + list_lines("community_lists", "c", 0, 65) + "config section 'mine2'\n" +
           list_lines("community_lists", "c", 65, 65),
       list_lines("community_lists", "c", 127, 3), list{"c0000128", "c0000129"}},
      {"names of 255 and 256 characters",
       "config section 'mine1'\n\tlist community_lists '" + n255 + "'\n\tlist community_lists '" + n256 + "'\n",
       "\tlist community_lists '" + n255 + "'\n\tlist community_lists '" + n256 + "'\n", list{n256}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    package(r.user);
    sections_load_result_t result;
    testing::internal::CaptureStdout();
    ASSERT_EQ(sections_loader_apply_reply(result,
                                          "config section 'srv1'\n\toption connection_type 'vpn'\n"
                                          "\toption interface 'lo'\n" + r.server,
                                          nullptr),
              0)
        << result.message;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(committed("srv1", "community_lists"), r.kept);
    EXPECT_EQ(committed("srv1", "server_community_lists"), r.kept);
  }
}

// A multi-line value keeps its first 4,095 bytes; the lines after them are
// read to the value's end, not taken for options.
TEST_F(SectionsLoaderTest, AMultiLineValueKeepsItsFirst4095Bytes) {
  std::string reply = "config section 'srv1'\n\toption outbound_json '{\n";
  for (int i = 0; i < 500; ++i) reply += "\"key" + std::to_string(i) + "\": \"value\",\n";
  reply += "\toption connection_type 'vpn'\n}'\n\toption interface 'lo'\n";
  ASSERT_TRUE(http_test::write_fixture(fixtures, "sections", reply));
  package("");
  sections_load_result_t result;
  testing::internal::CaptureStdout();
  ASSERT_EQ(sections_loader_load_from_server(result, nullptr), 0) << result.message;
  testing::internal::GetCapturedStdout();
  const list json = committed("srv1", "outbound_json");
  ASSERT_EQ(json.size(), 1u);
  EXPECT_LE(json[0].size(), 4095u);
  EXPECT_GT(json[0].size(), 4000u);
  EXPECT_EQ(json[0].rfind("{\n\"key0\": \"value\",\n", 0), 0u);
  EXPECT_TRUE(committed("srv1", "connection_type").empty());
  EXPECT_EQ(committed("srv1", "interface"), list{"lo"});
}

// A reply over what a load without a bound left behind: a section whose
// community lists and their baseline hold tens of thousands of distinct
// names, a few of them the user's own. Each name is looked up in keyed sets
// a few times, so the load costs about what it costs over lists of the same
// size that name a few lists again and again. Compared name by name, the
// user's lists against the baseline, it cost minutes, and every later load
// paid it again.
TEST_F(SectionsLoaderTest, AReplyOverLongListsIsMergedInLinearWork) {
  static_assert(WORK_COUNTED, "the tests are built with the work counters");
  constexpr size_t kEntries = 30000;
  // Distinct names from `first`, or names of the same length from four.
  auto names = [](const char *option, bool few, size_t first) {
    if (!few) return list_lines(option, "c", first, kEntries);
    std::string text;
    for (size_t i = 0; i < kEntries; ++i) text += list_lines(option, "c", first + i % 4, 1);
    return text;
  };
  auto loaded_of = [&](bool few) {
    return "config section 'awg10'\n\toption connection_type 'proxy'\n" + names("community_lists", few, 1) +
           list_lines("community_lists", "user", 0, 3) + names("server_community_lists", few, 1);
  };
  const std::string reply = "config section 'awg10'\n\toption connection_type 'proxy'\n" +
                            list_lines("community_lists", "c", 0, 8);
  const std::string crafted = loaded_of(false), benign = loaded_of(true);
  ASSERT_EQ(crafted.size(), benign.size());
  auto load = [&](const std::string &loaded, cpu_clock *clock) {
    package(loaded);
    if (clock) clock->restart();
    sections_load_result_t result;
    testing::internal::CaptureStdout();
    EXPECT_EQ(sections_loader_apply_reply(result, reply, nullptr), 0) << result.message;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.changed, 1);
  };
  logger_set_level(LOG_LEVEL_INFO);
  const work_meter lookups(work_reader::text_lookup), steps(work_reader::uci_delta);
  load(crafted, nullptr);
  EXPECT_LE(lookups.units(), 8 * 2 * kEntries);
  EXPECT_LE(steps.units(), 8 * 2 * kEntries);
  EXPECT_EQ(committed("awg10", "community_lists"),
            (list{"c0000000", "c0000001", "c0000002", "c0000003", "c0000004", "c0000005", "c0000006", "c0000007",
                  "user0000000", "user0000001", "user0000002"}));
  EXPECT_EQ(committed("awg10", "server_community_lists").size(), 8u);
  const double ratio = cpu_cost_ratio([&](cpu_clock &clock) { load(crafted, &clock); },
                                      [&](cpu_clock &clock) { load(benign, &clock); });
  EXPECT_LE(ratio, CPU_COST_RATIO_MAX);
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
