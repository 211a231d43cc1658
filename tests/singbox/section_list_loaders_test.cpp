// The section list loaders on a fixture package: rule sets on the route
// rule, DNS rules in both engine styles, one registration per tag, missing
// lists recorded per section.
#include "singbox/section_list_loaders.h"
#include "singbox/section_route_rules.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "alloc_refusal.h"
#include "config/apply_build.h"
#include "config/config_record.h"
#include "config/section_record.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "http_test_env.h"
#include "json_test_util.h"
#include "lists/list_converter.h"
#include "lists/list_names.h"
#include "lists/list_registries.h"
#include "lists/ruleset_writer.h"
#include "log_capture.h"
#include "singbox_build.h"
#include "singbox/local_rulesets.h"
#include "singbox/singbox_config_model.h"

namespace {

const char kPackage[] =
    "config settings 'settings'\n"
    "\toption api 'v2'\n"
    "\tlist download_cidr 'ipv4'\n"
    "config domain_list 'work'\n"
    "\toption section 's1'\n"
    "\toption type 'custom'\n"
    "\toption domains 'corp.example, intra.example'\n"
    "config domain_list 'other'\n"
    "\toption section 's2'\n"
    "\toption type 'custom'\n"
    "\toption domains 'not-mine.example'\n"
    "config domain_list 'off'\n"
    "\toption section 's1'\n"
    "\toption enabled '0'\n"
    "\toption type 'local'\n"
    "\toption path '/etc/kestrelix/off.srs'\n"
    "config subnet_list 'nets'\n"
    "\toption section 's1'\n"
    "\toption type 'custom'\n"
    "\toption subnets '198.51.100.0/24, bogus'\n";

const char kRemote[] = "https://lists.example/ru/domains.lst";
const char kMissing[] = "https://lists.example/gone.lst";

std::string plain(json_object *value) {
  return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

config_list strings(std::initializer_list<const char *> items) { return config_list(items.begin(), items.end()); }

class SectionListLoadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    {
      std::ofstream out("/etc/config/kestrelix");
      out << kPackage;
    }
    kx_uci_free_context();
    fs_remove_tree("/tmp/kestrelix/rulesets");
    ASSERT_EQ(lists_loader_ensure_dirs(), 0);
    std::string dir = lists_rulesets_dir();
    ASSERT_EQ(file_write_text((dir + "/youtube_domains.json").c_str(),
                              R"({"youtube.com":["youtube.com","ytimg.com"],"bad":["no way!"]})"),
              0);
    ASSERT_EQ(file_write_text((dir + "/youtube_ipv4.json").c_str(), R"({"youtube.com":["203.0.113.5","203.0.113.9"]})"), 0);
    std::string remote_tag = build_list_tag("remote", "s1", kRemote);
    ASSERT_EQ(file_write_text(lists_ruleset_file(remote_tag, ".json").c_str(),
                              R"({"version":2,"rules":[{"domain_suffix":["ru.example"]}]})"),
              0);
    ASSERT_EQ(mkdir_p("/etc/kestrelix", 0755), 0);
    ASSERT_EQ(file_write_text("/etc/kestrelix/own-nets.json",
                              R"({"version":1,"rules":[{"ip_cidr":["192.0.2.0/24","host.example"]}]})"),
              0);
    ASSERT_EQ(file_write_text("/etc/kestrelix/mixed.json",
                              R"({"version":2,"rules":[{"domain_suffix":["m.example","bad host"],"ip_cidr":["198.18.0.0/15","x"]}]})"),
              0);
    ASSERT_EQ(file_write_text("/etc/kestrelix/names.txt", "only.example\n"), 0);
    lists_loader_reset_section_stats();
    lists_report_forget();
    log_capture_start();
  }
  void TearDown() override { log_capture_stop(); }

  section_record_ptr section(const char *name) {
    section_record_ptr s(new section_record());
    s->uci_name = name;
    s->community_lists = strings({"youtube", "../etc/passwd"});
    return s;
  }

  // Two sections through the loaders, as the route builder runs them.
  std::string build(bool engine_1_14) {
    config_record_ptr config(new config_record());
    config->singbox_at_least_1_14 = engine_1_14;
    config->sections.push_back(section("s1"));
    config->sections.push_back(section("s2"));
    section_record *s1 = config->sections[0].get();
    s1->user_domains = strings({"full:exact.example", "regexp:^a#b$", "note.example#comment", "bad!"});
    s1->user_domain_lists = strings({kRemote, kMissing});
    s1->user_subnets = strings({"10.0.0.0/8 # office", "10.0.0.0/33"});
    s1->user_subnet_lists = strings({"/etc/kestrelix/own-nets.json"});
    s1->user_lists = strings({"/etc/kestrelix/mixed.json", "/etc/kestrelix/names.txt"});
    s1->list_source_ips = strings({"192.0.2.7", "2001:db8::1", "nonsense"});
    const apply_build started(*config);
    json_ptr doc = sing_box_config_init();
    for (int i = 0; i < 2; ++i) {
      section_record *s = config->sections[i].get();
      sing_box_cm_add_route_rule(doc.get(), json_ptr(json_object_new_object()), (s->uci_name + "-out").c_str());
      const section_build &b = started.sections[i];
      section_load_community_lists_with_dns(doc.get(), s, b, i, nullptr, config.get(), started, false);
      EXPECT_EQ(section_load_domain_lists(doc.get(), s, b, i, nullptr, nullptr, config.get(), started), 0);
      section_load_subnet_lists(doc.get(), s, b, i, nullptr, config.get(), started);
      EXPECT_EQ(section_load_user_lists(doc.get(), s, b, i, nullptr, config.get(), started), 0);
    }
    json_object *route = nullptr, *dns = nullptr;
    json_object_object_get_ex(doc.get(), "route", &route);
    json_object_object_get_ex(doc.get(), "dns", &dns);
    return plain(route) + "\n" + plain(dns);
  }
};

// The route part is the same in both styles.
const char kRoute[] =
    R"({"rules":[{"outbound":"s1-out","rule_set":["community-s1-youtube","community-ip-s1-youtube","custom-work","user-domains-s1","remote-s1-ru_domains_932a-91c7ba08","custom-ip-nets","user-subnets-s1","local-ip-s1-own_nets-d3656b79","local-mixed-s1-mixed-76092625","local-mixed-s1-names-2e742cfa"],"source_ip_cidr":["192.0.2.7/32","2001:db8::1/128"]},{"outbound":"s2-out","rule_set":["community-s2-youtube","community-ip-s2-youtube","custom-other"]}],"rule_set":[{"type":"local","tag":"community-s1-youtube","format":"source","path":"/tmp/kestrelix/rulesets/community-s1-youtube.json"},{"type":"local","tag":"community-ip-s1-youtube","format":"source","path":"/tmp/kestrelix/rulesets/community-ip-s1-youtube.json"},{"type":"local","tag":"custom-work","format":"source","path":"/tmp/kestrelix/rulesets/custom-work.json"},{"type":"inline","tag":"user-domains-s1","rules":[{"domain_suffix":["note.example"],"domain_regex":["^a#b$"],"domain":["exact.example"]}]},{"type":"local","tag":"remote-s1-ru_domains_932a-91c7ba08","format":"source","path":"/tmp/kestrelix/rulesets/remote-s1-ru_domains_932a-91c7ba08.json"},{"type":"local","tag":"custom-ip-nets","format":"source","path":"/tmp/kestrelix/rulesets/custom-ip-nets.json"},{"type":"inline","tag":"user-subnets-s1","rules":[{"ip_cidr":["10.0.0.0/8"]}]},{"type":"local","tag":"local-ip-s1-own_nets-d3656b79","format":"source","path":"/tmp/kestrelix/rulesets/local-ip-s1-own_nets-d3656b79.json"},{"type":"local","tag":"local-mixed-s1-mixed-76092625","format":"source","path":"/tmp/kestrelix/rulesets/local-mixed-s1-mixed-76092625.json"},{"type":"local","tag":"local-mixed-s1-names-2e742cfa","format":"source","path":"/tmp/kestrelix/rulesets/local-mixed-s1-names-2e742cfa.json"},{"type":"local","tag":"community-s2-youtube","format":"source","path":"/tmp/kestrelix/rulesets/community-s2-youtube.json"},{"type":"local","tag":"community-ip-s2-youtube","format":"source","path":"/tmp/kestrelix/rulesets/community-ip-s2-youtube.json"},{"type":"local","tag":"custom-other","format":"source","path":"/tmp/kestrelix/rulesets/custom-other.json"}]})";

TEST_F(SectionListLoadersTest, GoldenDocumentBeforeEngine114) {
  EXPECT_EQ(build(false), std::string(kRoute) + "\n" +
                              R"({"rules":[{"rewrite_ttl":60,"source_ip_cidr":["192.0.2.7/32","2001:db8::1/128"],"query_type":["A","AAAA"],"rule_set":["community-s1-youtube","community-ip-s1-youtube"],"action":"route","server":"dns-fakeip"},{"rewrite_ttl":60,"source_ip_cidr":["192.0.2.7/32","2001:db8::1/128"],"query_type":["A","AAAA"],"rule_set":["custom-work","user-domains-s1","remote-s1-ru_domains_932a-91c7ba08"],"action":"route","server":"dns-fakeip"},{"rewrite_ttl":60,"source_ip_cidr":["192.0.2.7/32","2001:db8::1/128"],"query_type":["A","AAAA"],"rule_set":["local-mixed-s1-mixed-76092625","local-mixed-s1-names-2e742cfa"],"action":"route","server":"dns-fakeip"},{"rewrite_ttl":60,"query_type":["A","AAAA"],"rule_set":["community-s2-youtube","community-ip-s2-youtube"],"action":"route","server":"dns-fakeip"},{"rewrite_ttl":60,"query_type":["A","AAAA"],"rule_set":["custom-other"],"action":"route","server":"dns-fakeip"}]})");
  std::string dir = lists_rulesets_dir();
  EXPECT_EQ(slurp(dir + "/community-s1-youtube.json"),
            R"({"version":1,"rules":[{"domain_suffix":["youtube.com","ytimg.com"]}]})");
  EXPECT_EQ(slurp(dir + "/community-ip-s2-youtube.json"), R"({"version":1,"rules":[{"ip_cidr":["203.0.113.0/24"]}]})");
  EXPECT_TRUE(logged("Skipping invalid domain entry: no way!"));
  EXPECT_TRUE(logged("Skipping invalid domain entry: bad!"));
  EXPECT_TRUE(logged("Section s1: skipping invalid subnet '10.0.0.0/33'"));
  EXPECT_EQ(slurp(lists_rulesets_dir() + "/" + build_list_tag("local-mixed", "s1", "/etc/kestrelix/mixed.json") + ".json"),
            R"({"version":1,"rules":[{"domain_suffix":["m.example"]},{"ip_cidr":["198.18.0.0/15"]}]})");
  EXPECT_TRUE(logged("subnet_list nets: skipping invalid CIDR 'bogus'"));
  EXPECT_TRUE(logged("Section s1: skipping invalid list_source_ips value: nonsense"));
  EXPECT_EQ(slurp(lists_rulesets_dir() + "/" + build_list_tag("local-ip", "s1", "/etc/kestrelix/own-nets.json") + ".json"),
            R"({"version":1,"rules":[{"ip_cidr":["192.0.2.0/24"]}]})");
  EXPECT_EQ(slurp("/etc/kestrelix/own-nets.json"),
            R"({"version":1,"rules":[{"ip_cidr":["192.0.2.0/24","host.example"]}]})");
  json_object *missing = lists_loader_missing_lists("s1");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(plain(missing), "[\"../etc/passwd\",\"" + build_list_tag("remote", "s1", kMissing) + "\"]");
}

// Response matching (evaluate + match_response) is written only for a build
// that decodes the evaluate action; the stand-in carries it with its tag.
TEST_F(SectionListLoadersTest, GoldenDocumentFromEngine114) {
  const singbox_build engine("with_quic,with_dns_evaluate");
  ASSERT_TRUE(engine.ok());
  const std::string built = build(true);
  EXPECT_EQ(built, std::string(kRoute) + "\n" +
                             R"({"rules":[{"rewrite_ttl":60,"source_ip_cidr":["192.0.2.7/32","2001:db8::1/128"],"query_type":["A","AAAA"],"rule_set":["community-s1-youtube"],"action":"route","server":"dns-fakeip"},{"source_ip_cidr":["192.0.2.7/32","2001:db8::1/128"],"query_type":["A","AAAA"],"action":"evaluate","server":"dns-main"},{"rewrite_ttl":60,"source_ip_cidr":["192.0.2.7/32","2001:db8::1/128"],"query_type":["A","AAAA"],"match_response":true,"rule_set":["community-ip-s1-youtube"],"action":"route","server":"dns-fakeip"},{"rewrite_ttl":60,"source_ip_cidr":["192.0.2.7/32","2001:db8::1/128"],"query_type":["A","AAAA"],"rule_set":["custom-work","user-domains-s1","remote-s1-ru_domains_932a-91c7ba08"],"action":"route","server":"dns-fakeip"},{"rewrite_ttl":60,"source_ip_cidr":["192.0.2.7/32","2001:db8::1/128"],"query_type":["A","AAAA"],"rule_set":["local-mixed-s1-mixed-76092625","local-mixed-s1-names-2e742cfa"],"action":"route","server":"dns-fakeip"},{"source_ip_cidr":["192.0.2.7/32","2001:db8::1/128"],"query_type":["A","AAAA"],"action":"evaluate","server":"dns-main"},{"rewrite_ttl":60,"source_ip_cidr":["192.0.2.7/32","2001:db8::1/128"],"query_type":["A","AAAA"],"match_response":true,"rule_set":["local-mixed-s1-mixed-76092625"],"action":"route","server":"dns-fakeip"},{"rewrite_ttl":60,"query_type":["A","AAAA"],"rule_set":["community-s2-youtube"],"action":"route","server":"dns-fakeip"},{"query_type":["A","AAAA"],"action":"evaluate","server":"dns-main"},{"rewrite_ttl":60,"query_type":["A","AAAA"],"match_response":true,"rule_set":["community-ip-s2-youtube"],"action":"route","server":"dns-fakeip"},{"rewrite_ttl":60,"query_type":["A","AAAA"],"rule_set":["custom-other"],"action":"route","server":"dns-fakeip"}]})");
}

// An upstream 1.14 build has no evaluate action: every set stays in one
// route rule per section, as for older engines.
TEST_F(SectionListLoadersTest, UpstreamEngine114GetsNoResponseMatching) {
  const singbox_build upstream;
  ASSERT_TRUE(upstream.ok());
  const std::string built = build(true);
  EXPECT_EQ(built.find("evaluate"), std::string::npos) << built;
  EXPECT_EQ(built.find("match_response"), std::string::npos) << built;
  EXPECT_NE(built.find(R"("rule_set":["community-s1-youtube","community-ip-s1-youtube"])"), std::string::npos) << built;
}

// In a logical rule the sources go to the first plain sub-rule, or with the
// inverted flag to the first inverted one with rule sets; a target that has
// sources already, and a section without FakeIP, are left alone.
TEST_F(SectionListLoadersTest, ListSourceIpsFindTheirSubRule) {
  section_record s;
  s.uci_name = "s1";
  s.list_source_ips = strings({"192.0.2.7", "10.1.0.0/16"});
  section_build b;
  const char *logical =
      R"({"type":"logical","mode":"and","rules":[{"invert":true,"ip_cidr":["1.1.1.1/32"]},{"inbound":["tproxy-in"]},)"
      R"({"invert":true,"rule_set":["x"]}]})";
  struct {
    const char *rule;
    bool to_inverted;
    bool fakeip;
    const char *expected;
  } cases[] = {
      {logical, false, true,
       R"({"type":"logical","mode":"and","rules":[{"invert":true,"ip_cidr":["1.1.1.1/32"]},{"inbound":["tproxy-in"],"source_ip_cidr":["192.0.2.7/32","10.1.0.0/16"]},{"invert":true,"rule_set":["x"]}],"outbound":"o"})"},
      {logical, true, true,
       R"({"type":"logical","mode":"and","rules":[{"invert":true,"ip_cidr":["1.1.1.1/32"]},{"inbound":["tproxy-in"]},{"invert":true,"rule_set":["x"],"source_ip_cidr":["192.0.2.7/32","10.1.0.0/16"]}],"outbound":"o"})"},
      {R"({"source_ip_cidr":["192.0.2.9/32"]})", false, true, R"({"source_ip_cidr":["192.0.2.9/32"],"outbound":"o"})"},
      {R"({"rule_set":["x"]})", false, false, R"({"rule_set":["x"],"outbound":"o"})"},
  };
  for (const auto &c : cases) {
    b.disable_fakeip = !c.fakeip;
    json_ptr doc = sing_box_config_init();
    sing_box_cm_add_route_rule(doc.get(), json_ptr(json_tokener_parse(c.rule)), "o");
    singbox_sections_attach_list_source_ips(doc.get(), 0, &s, b, c.to_inverted);
    EXPECT_EQ(plain(sing_box_cm_get_route_rule(doc.get(), 0)), c.expected)
        << c.rule;
  }
}

// An exact internationalised name in a local JSON mixed file reaches the
// engine's rule set in the ASCII form a query carries (it is copied as
// written, unlike suffixes, so it needs the conversion of its own).
TEST_F(SectionListLoadersTest, AnExactInternationalisedNameOfALocalMixedFileReachesTheEngineInAsciiForm) {
  const char *path = "/etc/kestrelix/idn.json";
  ASSERT_EQ(file_write_text(path, R"({"version":1,"rules":[{"domain":["bücher.example"],"ip_cidr":["192.0.2.0/24"]}]})"), 0);
  config_record_ptr config(new config_record());
  config->sections.push_back(section("s1"));
  section_record *s1 = config->sections[0].get();
  s1->user_lists = strings({path});
  const apply_build started(*config);
  json_ptr doc = sing_box_config_init();
  sing_box_cm_add_route_rule(doc.get(), json_ptr(json_object_new_object()), "s1-out");
  logger_set_level(LOG_LEVEL_DEBUG);
  EXPECT_EQ(section_load_user_lists(doc.get(), s1, started.sections[0], 0, nullptr, config.get(), started), 0);
  const std::string file = lists_ruleset_file(build_list_tag("local-mixed", "s1", path), ".json");
  EXPECT_EQ(slurp(file), R"({"version":1,"rules":[{"domain":["xn--bcher-kva.example"]},{"ip_cidr":["192.0.2.0/24"]}]})");
  EXPECT_TRUE(logged("Converted 1 IDN domains in JSON ruleset: " + file)) << testing::PrintToString(logged_lines());
}

// A list file that cannot be read to its end is no list: its ERR names the
// file, the section records it as missing, the engine never gets it, and
// every other list of the section attaches.
TEST_F(SectionListLoadersTest, ListFilesThatCannotBeReadWholeAreMissingAndTheOthersAttach) {
  const char *cut_remote = "https://lists.example/cut.lst";
  const char *bad_mixed = "https://lists.example/bad-mixed.lst";
  const std::string cut_tag = build_list_tag("remote", "s1", cut_remote);
  const std::string bad_tag = build_list_tag("remote-mixed", "s1", bad_mixed);
  const std::string cut_nets = "/etc/kestrelix/cut-nets.json";
  const std::string cut_file = lists_ruleset_file(cut_tag, ".json");
  const char *cut_text = R"({"version":2,"rules":[{"domain_suffix":["cut.example")";
  ASSERT_EQ(file_write_text(cut_file.c_str(), cut_text), 0);
  ASSERT_EQ(file_write_text(lists_ruleset_file(bad_tag, ".json").c_str(), R"({"version":2,"rules":[}]})"), 0);
  ASSERT_EQ(file_write_text(cut_nets.c_str(), R"({"version":1,"rules":[{"ip_cidr":["192.0.2.0/24")"), 0);
  ASSERT_EQ(file_write_text((lists_rulesets_dir() + "/broken_domains.json").c_str(), R"({"g":["a.example")"), 0);
  config_record_ptr config(new config_record());
  config->sections.push_back(section("s1"));
  section_record *s1 = config->sections[0].get();
  s1->community_lists = strings({"broken", "youtube"});
  s1->user_domain_lists = strings({cut_remote, kRemote});
  s1->user_subnet_lists = strings({cut_nets.c_str(), "/etc/kestrelix/own-nets.json"});
  s1->user_lists = strings({bad_mixed, "/etc/kestrelix/mixed.json"});
  const apply_build started(*config);
  const section_build &b = started.sections[0];
  json_ptr doc = sing_box_config_init();
  sing_box_cm_add_route_rule(doc.get(), json_ptr(json_object_new_object()), "s1-out");
  section_load_community_lists_with_dns(doc.get(), s1, b, 0, nullptr, config.get(), started, false);
  EXPECT_EQ(section_load_domain_lists(doc.get(), s1, b, 0, nullptr, nullptr, config.get(), started), 0);
  section_load_subnet_lists(doc.get(), s1, b, 0, nullptr, config.get(), started);
  EXPECT_EQ(section_load_user_lists(doc.get(), s1, b, 0, nullptr, config.get(), started), 0);

  EXPECT_EQ(plain(json_object_object_get(sing_box_cm_get_route_rule(doc.get(), 0), "rule_set")),
            R"(["community-s1-youtube","community-ip-s1-youtube","custom-work","remote-s1-ru_domains_932a-91c7ba08",)"
            R"("custom-ip-nets","local-ip-s1-own_nets-d3656b79","local-mixed-s1-mixed-76092625"])");
  json_object *missing = lists_loader_missing_lists("s1");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(plain(missing), "[\"community-s1-broken\",\"" + cut_tag + "\",\"" +
                                build_list_tag("local-ip", "s1", cut_nets.c_str()) + "\",\"" + bad_tag + "\"]");
  EXPECT_TRUE(logged("List file " + lists_rulesets_dir() + "/broken_domains.json ends before its document does"));
  EXPECT_TRUE(logged("List file " + cut_file + " ends before its document does"));
  EXPECT_TRUE(logged("Section s1: failed to load materialized remote domain list: https://lists.example"));
  EXPECT_TRUE(logged("Failed to parse local .json subnet file: " + cut_nets));
  EXPECT_TRUE(logged("Failed to parse local .json mixed file: " + lists_ruleset_file(bad_tag, ".json")));
  EXPECT_TRUE(logged("Section s1: failed to load materialized remote mixed list: https://lists.example"));
  EXPECT_FALSE(logged("v2 community list has no data files: broken"));
  EXPECT_EQ(slurp(cut_file), cut_text);
  // One line names each list with its section, its file and what the file
  // does.
  for (const std::string &line :
       {"Section s1: list community-s1-broken not applied: " + lists_rulesets_dir() + "/broken_domains.json cannot be read whole",
        "Section s1: list " + cut_tag + " not applied: " + cut_file + " ends before its document does",
        "Section s1: list " + build_list_tag("local-ip", "s1", cut_nets.c_str()) + " not applied: " + cut_nets +
            " ends before its document does",
        "Section s1: list " + bad_tag + " not applied: " + lists_ruleset_file(bad_tag, ".json") + " is not valid JSON"})
    EXPECT_EQ(logged_count(line), 1) << line << "\n" << testing::PrintToString(logged_lines());
}

// A community list is attached whole or not at all in each of its parts:
// its address files go together (one that cannot be read leaves both
// families out, the domains part stays), and a part whose rule set cannot be
// written is named and counted missing instead of dropped in silence.
TEST_F(SectionListLoadersTest, ACommunityListIsNeverHalfAttached) {
  const std::string dir = lists_rulesets_dir();
  ASSERT_EQ(file_write_text((dir + "/youtube_ipv6.json").c_str(), R"({"youtube.com":["2001:db8::1")"), 0);
  ASSERT_EQ(file_write_text((dir + "/video_domains.json").c_str(), R"({"video.example":["video.example"]})"), 0);
  // The rule set of the part cannot replace a directory.
  ASSERT_EQ(mkdir_p(lists_ruleset_file("community-s1-video", ".json").c_str(), 0755), 0);
  config_record_ptr config(new config_record());
  config->sections.push_back(section("s1"));
  section_record *s1 = config->sections[0].get();
  s1->community_lists = strings({"youtube", "video"});
  s1->force_cidr_community = true;
  s1->ipv6_enabled = true;
  ASSERT_EQ(file_write_text("/etc/config/kestrelix", "config settings 'settings'\n\toption api 'v2'\n\tlist download_cidr 'ipv6'\n"), 0);
  kx_uci_free_context();
  const apply_build started(*config);
  json_ptr doc = sing_box_config_init();
  sing_box_cm_add_route_rule(doc.get(), json_ptr(json_object_new_object()), "s1-out");
  section_load_community_lists_with_dns(doc.get(), s1, started.sections[0], 0, nullptr, config.get(), started, false);
  EXPECT_EQ(plain(json_object_object_get(sing_box_cm_get_route_rule(doc.get(), 0), "rule_set")), R"(["community-s1-youtube"])");
  EXPECT_EQ(logged_count("Section s1: list community-ip6-s1-youtube not applied: " + dir + "/youtube_ipv6.json cannot be read whole"), 1);
  EXPECT_EQ(logged_count("Section s1: list community-s1-video not applied: " + lists_ruleset_file("community-s1-video", ".json") +
                         " cannot be written as a rule set"),
            1);
  EXPECT_EQ(plain(lists_loader_missing_lists("s1")), R"(["community-ip6-s1-youtube","community-s1-video"])");
}

// A rule set the converter published above the 16 MiB a whole-file read
// takes is attached, inspected and counted like any other: read a block at
// a time, used as it is (a set the converter wrote needs no checked copy),
// its every entry counted.
TEST_F(SectionListLoadersTest, ARuleSetAbove16MiBIsAttachedInspectedAndCounted) {
  const char *url = "https://lists.example/huge.lst";
  const std::string mixed_tag = build_list_tag("remote-mixed", "s1", url);
  const std::string domain_tag = build_list_tag("remote", "s1", url);
  const std::string mixed = lists_ruleset_file(mixed_tag, ".json");
  int names = 0;
  {
    ruleset_writer out(mixed.c_str(), 2);
    for (size_t written = 0; written <= FILE_READ_ALL_MAX; ++names) {
      const std::string name = "host" + std::to_string(names) + ".zone.example";
      out.add("domain_suffix", name);
      written += name.size() + 3;
    }
    out.add("ip_cidr", "198.51.100.0/24");
    ASSERT_EQ(out.publish(), 0);
  }
  struct stat before {};
  ASSERT_EQ(stat(mixed.c_str(), &before), 0);
  ASSERT_GT(static_cast<size_t>(before.st_size), FILE_READ_ALL_MAX);
  ASSERT_EQ(link(mixed.c_str(), lists_ruleset_file(domain_tag, ".json").c_str()), 0);

  config_record_ptr config(new config_record());
  config->singbox_at_least_1_14 = true;
  config->sections.push_back(section("s1"));
  section_record *s1 = config->sections[0].get();
  s1->community_lists.clear();
  s1->user_domain_lists = strings({url});
  s1->user_lists = strings({url});
  const apply_build started(*config);
  json_ptr doc = sing_box_config_init();
  sing_box_cm_add_route_rule(doc.get(), json_ptr(json_object_new_object()), "s1-out");
  EXPECT_EQ(section_load_domain_lists(doc.get(), s1, started.sections[0], 0, nullptr, nullptr, config.get(), started), 0);
  EXPECT_EQ(section_load_user_lists(doc.get(), s1, started.sections[0], 0, nullptr, config.get(), started), 0);
  EXPECT_EQ(plain(json_object_object_get(sing_box_cm_get_route_rule(doc.get(), 0), "rule_set")),
            "[\"custom-work\",\"" + domain_tag + "\",\"" + mixed_tag + "\"]");
  EXPECT_EQ(lists_loader_missing_lists("s1"), nullptr);
  EXPECT_FALSE(logged("cannot classify")) << testing::PrintToString(logged_lines());
  struct stat after {};
  ASSERT_EQ(stat(mixed.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // used as published, not copied again

  const std::string count = lists_ruleset_file(mixed_tag, ".count");
  ASSERT_EQ(lists_write_count_from_ruleset(mixed.c_str(), count.c_str()), 0);
  EXPECT_EQ(slurp(count), std::to_string(names) + "\n");
}

TEST_F(SectionListLoadersTest, OneTagNamesOneFile) {
  json_ptr doc = sing_box_config_init();
  EXPECT_EQ(local_rulesets_register(doc.get(), "t", "source", "/tmp/a.json"), 0);
  EXPECT_EQ(local_rulesets_register(doc.get(), "t", "source", "/tmp/a.json"), 0);
  EXPECT_EQ(local_rulesets_register(doc.get(), "t", "source", "/tmp/b.json"), -1);
  json_object *route = nullptr, *sets = nullptr;
  json_object_object_get_ex(doc.get(), "route", &route);
  json_object_object_get_ex(route, "rule_set", &sets);
  EXPECT_EQ(json_object_array_length(sets), 1u);
  EXPECT_TRUE(logged("Rule-set tag t already names another file"));
}

}  // namespace

// Fully routed clients with every kind of exclusion: bad addresses are
// skipped (not passed to the engine), the excluded lists land in the two
// per-section files, an exact name of a list exact, and are named by the
// inverted rule_set sub-rule.
TEST_F(SectionListLoadersTest, FullyRoutedRuleWithExclusionsGolden) {
  const char *downloaded = "https://lists.example/excl.lst";
  ASSERT_EQ(file_write_text(lists_ruleset_file(build_list_tag("excluded-mixed", "s1", downloaded), ".json").c_str(),
                            R"({"version":2,"rules":[{"domain_suffix":["dl.example"],"ip_cidr":["100.64.0.0/10","bad"]},)"
                            R"({"domain":["only-exact.example"]}]})"),
            0);
  config_record_ptr config(new config_record());
  section_record_ptr s = section("s1");
  section_build s_build;
  s->fully_routed_ips = strings({"192.0.2.10", "2001:db8::5", "", "10.0.0.0/33", "lan-host"});
  s_build.fully_routed_ips = s->fully_routed_ips;
  s->enable_exclusions = true;
  s->excluded_domains = strings({"skip.example", "full:exact.skip", "bad host"});
  s->excluded_ips = strings({"198.51.100.7", "203.0.113.0/24", "not-an-ip", "10.0.0.0/40", "2001:db8::/129"});
  s->excluded_lists = strings({"/etc/kestrelix/mixed.json", downloaded, "https://user:secret@lists.example/none.lst"});
  lists_singbox_materialize_excluded_lists(s.get(), s_build);
  EXPECT_TRUE(s_build.excluded_lists_present);
  // Counted as gathered: "bad host" of the raw .json is dropped by the writer.
  EXPECT_EQ(s_build.excluded_lists_entry_count, 6);
  json_ptr doc = sing_box_config_init();
  section_load_fully_routed_ips(doc.get(), s.get(), s_build, "s1-out", config.get(), apply_build(*config));
  json_object *route = nullptr;
  json_object_object_get_ex(doc.get(), "route", &route);
  EXPECT_EQ(plain(route),
            R"({"rule_set":[{"type":"local","tag":"section-excluded-lists-domains-s1","format":"source","path":"/tmp/kestrelix/rulesets/section-excluded-lists-domains-s1.json"},{"type":"local","tag":"section-excluded-lists-ips-s1","format":"source","path":"/tmp/kestrelix/rulesets/section-excluded-lists-ips-s1.json"}],)"
            R"("rules":[{"type":"logical","mode":"and","rules":[{"inbound":"tproxy-in","source_ip_cidr":["192.0.2.10/32","2001:db8::5/128"]},{"domain_suffix":["skip.example"],"domain":["exact.skip"],"invert":true},{"ip_cidr":["198.51.100.7/32","203.0.113.0/24"],"invert":true},{"rule_set":["section-excluded-lists-domains-s1","section-excluded-lists-ips-s1"],"invert":true}],"outbound":"s1-out"}]})");
  EXPECT_EQ(slurp(lists_singbox_excluded_lists_path(s.get(), false)),
            R"({"version":1,"rules":[{"domain_suffix":["m.example","dl.example"]},{"domain":["only-exact.example"]}]})");
  EXPECT_EQ(slurp(lists_singbox_excluded_lists_path(s.get(), true)),
            R"({"version":1,"rules":[{"ip_cidr":["198.18.0.0/15","100.64.0.0/10"]}]})");
  EXPECT_TRUE(logged("Section s1: skipping invalid IP: 10.0.0.0/33"));
  EXPECT_TRUE(logged("Section s1: skipping invalid IP: lan-host"));
  EXPECT_TRUE(logged("Section s1: skipping invalid excluded IP: not-an-ip"));
  EXPECT_TRUE(logged("Section s1: skipping invalid excluded IP: 10.0.0.0/40"));
  EXPECT_TRUE(logged("Section s1: skipping invalid excluded IP: 2001:db8::/129"));
  EXPECT_TRUE(logged("load_ruleset_into_arrays: invalid ip_cidr 'bad' from"));
  EXPECT_TRUE(logged("Section s1: no entries loaded from https://"));
  for (const std::string &line : logged_lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// The materialisation runs once per apply; a section whose lists all failed
// keeps a count of 0 and is tried again. Lists that yield only domains make
// only the domains file, and only its tag is named.
TEST_F(SectionListLoadersTest, ExcludedListsMaterialiseOnceAndRetryFailures) {
  section_record_ptr s = section("s2");
  section_build s_build;
  s->enable_exclusions = true;
  s->excluded_lists = strings({"/etc/kestrelix/later.json"});
  lists_singbox_materialize_excluded_lists(s.get(), s_build);
  EXPECT_EQ(s_build.excluded_lists_entry_count, 0);
  EXPECT_FALSE(s_build.excluded_lists_domain_ruleset || s_build.excluded_lists_ip_ruleset);
  EXPECT_TRUE(logged("Section s2: no entries loaded from /etc/kestrelix/later.json"));
  // A list of exact names excludes exactly those names.
  ASSERT_EQ(file_write_text("/etc/kestrelix/later.json", R"({"version":2,"rules":[{"domain":["exact.example"]}]})"), 0);
  lists_singbox_materialize_excluded_lists(s.get(), s_build);
  EXPECT_EQ(s_build.excluded_lists_entry_count, 1);
  EXPECT_TRUE(s_build.excluded_lists_domain_ruleset);
  EXPECT_FALSE(s_build.excluded_lists_ip_ruleset);
  std::string file = lists_singbox_excluded_lists_path(s.get(), false);
  EXPECT_EQ(slurp(file), R"({"version":1,"rules":[{"domain":["exact.example"]}]})");
  ASSERT_EQ(unlink(file.c_str()), 0);
  lists_singbox_materialize_excluded_lists(s.get(), s_build);
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  json_ptr doc = sing_box_config_init();
  json_ptr sub_rules(json_object_new_array());
  lists_singbox_add_excluded_sub_rule(sub_rules.get(), doc.get(), s.get(), s_build);
  lists_singbox_add_excluded_sub_rule(sub_rules.get(), doc.get(), s.get(), s_build);
  EXPECT_EQ(plain(sub_rules.get()),
            R"([{"rule_set":["section-excluded-lists-domains-s2"],"invert":true},{"rule_set":["section-excluded-lists-domains-s2"],"invert":true}])");
  json_object *route = nullptr, *sets = nullptr;
  json_object_object_get_ex(doc.get(), "route", &route);
  json_object_object_get_ex(route, "rule_set", &sets);
  EXPECT_EQ(json_object_array_length(sets), 1u);
}

// An excluded list joins the section's files only once it was read to its
// end: one that fails part way (cut short, or more than the memory grants)
// gives none of the entries it had given, is named with its section and
// counted missing; the section's other list is written.
TEST_F(SectionListLoadersTest, AnExcludedListReadPartWayGivesNothing) {
  std::string big = R"({"version":2,"rules":[{"domain_suffix":[)";
  for (int i = 0; i < 8000; i++) big += (i ? ",\"" : "\"") + std::string("big") + std::to_string(i) + ".example\"";
  big += "]}]}";
  struct row {
    const char *what;
    std::string text;
    const char *failure;
    size_t granted;  // 0: all the memory asked for
  };
  const row rows[] = {
      {"cut short", R"({"version":2,"rules":[{"domain_suffix":["early.example"],"ip_cidr":["203.0.113.0/24"]},{"domain":["cut.exa)",
       "cannot be read whole", 0},
      {"more than the memory grants", big, "needs more memory than the system grants", 32 * 1024},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    log_capture_clear();
    lists_loader_reset_section_stats();
    lists_report_forget();
    ASSERT_EQ(file_write_text("/etc/kestrelix/whole.json", R"({"version":2,"rules":[{"domain_suffix":["whole.example"]}]})"), 0);
    ASSERT_EQ(file_write_text("/etc/kestrelix/partial.json", r.text.c_str()), 0);
    section_record_ptr s = section("s3");
    section_build s_build;
    s->enable_exclusions = true;
    s->excluded_lists = strings({"/etc/kestrelix/partial.json", "/etc/kestrelix/whole.json"});
    {
      std::optional<alloc_refusal_scope> refused;
      if (r.granted) refused.emplace(r.granted);
      lists_singbox_materialize_excluded_lists(s.get(), s_build);
    }
    EXPECT_EQ(s_build.excluded_lists_entry_count, 1);
    EXPECT_EQ(slurp(lists_singbox_excluded_lists_path(s.get(), false)), R"({"version":1,"rules":[{"domain_suffix":["whole.example"]}]})");
    EXPECT_FALSE(s_build.excluded_lists_ip_ruleset);
    EXPECT_TRUE(logged(std::string("Section s3: list /etc/kestrelix/partial.json not applied: /etc/kestrelix/partial.json ") + r.failure));
    EXPECT_EQ(plain(lists_loader_missing_lists("s3")), R"(["/etc/kestrelix/partial.json"])");
  }
  lists_loader_reset_section_stats();
  lists_report_forget();
}

// Without effective exclusions the rule is plain; the interception inbounds
// follow the IPv6 runtime and the custom inbounds.
TEST_F(SectionListLoadersTest, FullyRoutedPlainRuleAndInbounds) {
  struct {
    bool exclusions;
    bool ipv6;
    bool custom;
    const char *expected;
  } cases[] = {
      {true, false, false, R"([{"inbound":"tproxy-in","source_ip_cidr":["192.0.2.10/32"],"outbound":"o"}])"},
      {false, true, false,
       R"([{"inbound":["tproxy-in","tproxy-in6"],"source_ip_cidr":["192.0.2.10/32"],"ip_version":4,"outbound":"o"}])"},
      {false, false, true, R"([{"inbound":["tproxy-in","my-in"],"source_ip_cidr":["192.0.2.10/32"],"outbound":"o"}])"},
  };
  for (const auto &c : cases) {
    config_record_ptr config(new config_record());
    if (c.custom) config->custom_inbound_tags = strings({"my-in"});
    apply_build build(*config);
    build.global.ipv6_effective = c.ipv6;
    section_record_ptr s = section("s1");
    section_build s_build;
    s->fully_routed_ips = strings({"192.0.2.10"});
    s_build.fully_routed_ips = s->fully_routed_ips;
    s->enable_exclusions = c.exclusions;
    s->excluded_domains = strings({});
    json_ptr doc = sing_box_config_init();
    section_load_fully_routed_ips(doc.get(), s.get(), s_build, "o", config.get(), build);
    json_object *route = nullptr, *rules = nullptr;
    json_object_object_get_ex(doc.get(), "route", &route);
    json_object_object_get_ex(route, "rules", &rules);
    EXPECT_EQ(plain(rules), c.expected);
  }
  json_ptr doc = sing_box_config_init();
  section_record_ptr none = section("s1");
  section_build none_build;
  none->fully_routed_ips = strings({"nonsense"});
  none_build.fully_routed_ips = none->fully_routed_ips;
  section_load_fully_routed_ips(doc.get(), none.get(), none_build, "o", nullptr, apply_build());
  EXPECT_EQ(sing_box_cm_get_route_rule(doc.get(), 0), nullptr);
  section_load_fully_routed_ips(doc.get(), none.get(), none_build, nullptr, nullptr, apply_build());
  EXPECT_TRUE(logged("Invalid arguments"));
}
