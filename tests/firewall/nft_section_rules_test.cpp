// The address sets of a section's subnet lists, mixed lists and community
// lists, and the rules of a section without FakeIP that match the same
// lists: golden texts of their declarations, elements and rules, the same
// batch applied in the test's own network namespace, what each option of
// the section changes, and a list file that cannot be read whole.
#include "config/apply_build.h"
#include "firewall/nft_section_rules.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "core/logger.h"
#include "alloc_refusal.h"
#include "core/file_utils.h"
#include "core/uci_access.h"
#include "firewall/nft_list_ranges.h"
#include "lists/list_converter.h"
#include "lists/list_names.h"
#include "lists/list_registries.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"
#include "tests/firewall/nft_config_fixture.h"
#include "tests/firewall/shaped_cidrs.h"

namespace {

using net_test::sh;
using net_test::sh_out;

config_list arr(const char *json) { return config_list_from_json(json_ptr(json_tokener_parse(json)).get()); }

// The lines of a batch that name one of the section's list sets.
std::string list_set_lines(const std::string &text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    for (const char *prefix : {"@usrl_", " usrl_", "@ulst_", " ulst_", "@cs_", " cs_", "@rs_", " rs_"})
      if (line.find(prefix) != std::string::npos) {
        out += line + "\n";
        break;
      }
  return out;
}

constexpr const char *kNets = "https://lists.example/nets.json";
constexpr const char *kMixed = "https://lists.example/mixed.lst";

struct list_sets : nft_config_fixture {
  config_record_ptr c{new config_record()};
  section_record *s = nullptr;

  void SetUp() override {
    nft_config_fixture::SetUp();
    logger_set_level(LOG_LEVEL_DEBUG);
    ASSERT_EQ(sh("mkdir -p '" + rulesets() + "' '" + root.path + "/etc/config'"), 0);
    c->source_network_interfaces = arr(R"(["br-lan"])");
    c->global_excluded_src_ips = arr("[]");
    c->configured_excluded_ips = arr("[]");
    c->configured_excluded_domains = arr("[]");
    c->global_exclude_mode = std::string("route");
    ipv6_in_force = true;
    section_record_ptr sec(new section_record());
    sec->uci_name = "main";
    sec->ipv6_enabled = true;
    sec->proxy_string = std::string("vless://x@example.org:443");
    sec->user_subnet_lists = arr(R"(["https://lists.example/nets.json", "https://lists.example/absent.json"])");
    sec->user_lists = arr(R"(["https://lists.example/mixed.lst"])");
    sec->community_lists = arr(R"(["messengers", "discord", "unknown"])");
    s = sec.get();
    c->sections.push_back(std::move(sec));
    // Downloaded rule sets, with what a list from elsewhere may carry: junk,
    // an injection attempt, an address of the other family.
    write(tagged("remote-ip", kNets), R"({"version":1,"rules":[{"ip_cidr":["198.51.100.0/24","2001:db8:10::/48",
      "198.51.100.0/24 } ; flush ruleset","not-an-address"]}]})");
    write(tagged("remote-mixed", kMixed),
          R"({"version":1,"rules":[{"domain_suffix":["mixed.example"]},{"ip_cidr":["192.0.2.128/25"]}]})");
    write(rulesets() + "/messengers_ipv4.json", R"({"telegram.org":["91.108.4.0/22","2001:db8:99::/48"],"other.example":["203.0.113.0/24"]})");
    write(rulesets() + "/messengers_ipv6.json", R"({"telegram.org":["2001:b28:f23d::/48"]})");
    write(rulesets() + "/discord_ipv4.json", R"({"discord.gg":["162.159.128.0/24"]})");
  }
  void TearDown() override {
    kx_uci_free_context();
    nft_config_fixture::TearDown();
  }
  std::string rulesets() const { return root.path + "/tmp/kestrelix/rulesets"; }
  std::string tagged(const char *kind, const char *ref) const {
    return rulesets() + "/" + build_list_tag(kind, "main", ref) + ".json";
  }
  static void write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }
  // The own sets of the nets list and of the mixed list, and the rs_ set
  // the nets list has when its file has no rules, as the fixture's section
  // names them.
  static std::string usrl_nets() { return "usrl_main_nets_962a_" + hash_of("usrl_", kNets, "user_subnet_list"); }
  static std::string ulst_mixed() { return "ulst_main_mixed_5a20_" + hash_of("ulst_", kMixed, "user_list_mixed_ip"); }
  static std::string rs_nets() { return "rs_main_nets_962a_" + hash_of("rs_", kNets, "user_subnet_list_rs"); }
  static std::string hash_of(const char *prefix, const char *ref, const char *key) {
    char name[128];
    build_hashed_name(name, sizeof name, prefix, "main", list_name_from_url(ref).c_str(), key, ref, "", '_');
    std::string n = name;
    return n.substr(n.size() - 8);
  }
  // The batch the generator builds for a fresh table (not applied).
  nft_batch_ptr generated() {
    std::vector<std::string> live;
    std::vector<nft_deferred_set_action> deferred;
    nft_batch_ptr batch;
    apply_build build = started(c.get());
    EXPECT_EQ(nft_config_generate(c.get(), build, nullptr, 0, {nullptr, &live, &deferred}, batch), 0);
    return batch;
  }
  void community_mode(const char *api) {
    write(root.path + "/etc/config/kestrelix", std::string("config settings 'settings'\n\toption api '") + api + "'\n");
    kx_uci_free_context();
  }
};

// The section runs without FakeIP: the rules it has for that match its
// subnet and mixed lists through the lists' own sets.
TEST_F(list_sets, GoldenTextsApplyInTheNamespace) {
  s->disable_fakeip = true;
  std::string text = render(c.get());
  EXPECT_EQ(list_set_lines(text), slurp(std::string(KX_SOURCE_DIR) + "/tests/firewall/golden_section_lists.nft"));
  EXPECT_TRUE(logged("No local JSON for user_subnet_list nft: " + tagged("remote-ip", "https://lists.example/absent.json")));

  ASSERT_TRUE(net_test::enter_private_netns());
  ASSERT_EQ(apply(text), 0);
  std::string messengers = sh_out("nft list set inet kestrelix cs_main_messengers");
  EXPECT_NE(messengers.find("91.108.4.0/22"), std::string::npos) << messengers;
  EXPECT_EQ(messengers.find("203.0.113.0"), std::string::npos) << messengers;  // not the messenger's group
  EXPECT_NE(sh_out("nft list set inet kestrelix cs_main_messengers6").find("2001:b28:f23d::/48"), std::string::npos);
  EXPECT_NE(sh_out("nft list set inet kestrelix " + usrl_nets() + "6").find("2001:db8:10::/48"), std::string::npos);
  std::istringstream mangle(sh_out("nft list chain inet kestrelix mangle"));
  std::string line, discord_udp;
  while (std::getline(mangle, line))
    if (line.find("daddr @cs_main_discord") != std::string::npos && line.find("udp") != std::string::npos) discord_udp += line;
  EXPECT_NE(discord_udp.find("udp dport != { 19294-19344, 50000-65535 }"), std::string::npos) << discord_udp;
}

// What the section's options change, each against the fixture's section.
TEST_F(list_sets, SectionOptionsShapeTheSetsAndRules) {
  struct change {
    const char *name;
    std::function<void(list_sets &)> apply;
    std::vector<std::string> present, absent;
  };
  const std::vector<change> changes = {
      {"inverted community lists drop only discord",
       [](list_sets &f) { f.s->community_lists_invert = true; },
       {"add set inet kestrelix cs_main_messengers "},
       {"cs_main_discord"}},
      {"the catch-all section has no community sets",
       [](list_sets &f) { f.s->catch_all = true; },
       {"usrl_main_nets"},
       {"cs_main_"}},
      {"IPv6 off: no IPv6 sets",
       [](list_sets &f) {
         f.s->ipv6_enabled = false;
         f.ipv6_in_force = false;
       },
       {"add set inet kestrelix cs_main_messengers "},
       {"cs_main_messengers6", "2001:db8:10::/48"}},
      {"sources restricted to IPv4 clients: no IPv6 rules",
       [](list_sets &f) { f.s->list_source_ips = arr(R"(["192.168.1.50"])"); },
       {"iifname @interfaces ip saddr { 192.168.1.50 } ip daddr @cs_main_messengers meta l4proto tcp",
        "add set inet kestrelix cs_main_messengers6 "},
       {"daddr @cs_main_messengers6"}},
      {"an outbound without UDP gets no UDP rules",
       [](list_sets &f) { f.s->proxy_string = std::string("socks://user@proxy.example:1080"); },
       {"ip daddr @cs_main_messengers meta l4proto tcp"},
       {"@cs_main_messengers meta l4proto udp", "@cs_main_discord meta l4proto udp", "@ulst_main_mixed_5a20_ec91ad17 meta l4proto udp"}},
      {"discord voice on: UDP to every port",
       [](list_sets &f) { f.c->discord_voice = true; },
       {"ip daddr @cs_main_discord meta l4proto udp meta mark"},
       {"19294-19344"}},
      {"IPv4 downloaded in full: every group of messengers",
       [](list_sets &f) { f.c->download_cidr_ipv4 = true; },
       {"add element inet kestrelix cs_main_messengers { 91.108.4.0/22, 203.0.113.0/24 }"},
       {}},
  };
  for (const auto &ch : changes) {
    SCOPED_TRACE(ch.name);
    TearDown();
    c.reset(new config_record());
    SetUp();
    ch.apply(*this);
    std::string text = render(c.get());
    for (const auto &p : ch.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << list_set_lines(text);
    for (const auto &a : ch.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << list_set_lines(text);
  }
}

// The text files of the older community lists: comments, blanks and entries
// that are no address of the file's family are skipped, the rest apply.
TEST_F(list_sets, TextCommunityFilesSkipBadEntries) {
  community_mode("v1");
  s->community_lists = arr(R"(["video"])");
  write(rulesets() + "/video_subnets.txt", "# video\n  203.0.113.0/24  # edge\n\n2001:db8::/32\n203.0.113.7; flush ruleset\n");
  write(rulesets() + "/video_subnets6.txt", "2001:db8:77::/48\r\n");
  std::string text = render(c.get());
  EXPECT_NE(text.find("add element inet kestrelix cs_main_video { 203.0.113.0/24 }"), std::string::npos);
  EXPECT_NE(text.find("add element inet kestrelix cs_main_video6 { 2001:db8:77::/48 }"), std::string::npos);
  EXPECT_TRUE(logged("Invalid entry in " + rulesets() + "/video_subnets.txt: 2001:db8::/32, skipping"));
  EXPECT_TRUE(logged("Invalid entry in " + rulesets() + "/video_subnets.txt: 203.0.113.7; flush ruleset, skipping"));
  ASSERT_TRUE(net_test::enter_private_netns());
  ASSERT_EQ(apply(text), 0);
  EXPECT_NE(sh_out("nft list set inet kestrelix cs_main_video").find("203.0.113.0/24"), std::string::npos);
}

// A user's own JSON file is read where it is, in either of its forms.
TEST_F(list_sets, LocalJsonListsAreReadInPlace) {
  std::string own = root.path + "/own-nets.json";
  write(own, R"({"office":["10.20.0.0/16"],"lab":["10.30.0.0/16"]})");
  s->user_subnet_lists.clear();
  s->user_subnet_lists.emplace_back(own.c_str());
  s->user_lists.clear();
  s->user_lists.emplace_back(own.c_str());
  std::string text = render(c.get());
  std::string lines = list_set_lines(text);
  EXPECT_NE(lines.find("usrl_main_own_nets_"), std::string::npos) << lines;
  EXPECT_NE(lines.find("{ 10.20.0.0/16, 10.30.0.0/16 }"), std::string::npos) << lines;
  // A mixed list reads only the rule-set form: this file gives it an empty
  // set and no rules.
  EXPECT_NE(lines.find("add set inet kestrelix ulst_main_own_nets_"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("daddr @ulst_main_own_nets_"), std::string::npos) << lines;
}

// A section without FakeIP: every list's elements ride beside the script as
// loads (the script holds no element of any list), and the kernel holds
// each list once. The section's rules for running without FakeIP, on the
// LAN and for the router's own traffic, match its subnet and mixed lists
// through the lists' own sets, which hold the same read. A subnet list
// file without rules fills the own set from its top-level arrays, which
// those rules never matched: they keep an rs_ set of their own, empty.
TEST_F(list_sets, EachListLoadsIntoOneSetOnly) {
  s->disable_fakeip = true;
  c->proxy_router_traffic = true;
  nft_list_ranges_cache_clear();
  nft_batch_ptr batch = generated();
  std::string script;
  ASSERT_EQ(nft_batch_read_text(batch.get(), script), 0);
  EXPECT_EQ(script.find("198.51.100.0"), std::string::npos) << "list elements in the script";
  std::map<std::string, const nft_interval_list *> loads;
  std::map<const nft_interval_list *, std::string> loaded_into;
  for (const nft_element_load &l : batch->loads) {
    loads[l.set] = l.intervals.get();
    EXPECT_TRUE(loaded_into.emplace(l.intervals.get(), l.set).second) << l.set << " and " << loaded_into[l.intervals.get()];
  }
  for (const std::string &set : {usrl_nets(), usrl_nets() + "6", ulst_mixed()}) EXPECT_TRUE(loads.count(set)) << set;
  EXPECT_EQ(script.find("rs_main_nets"), std::string::npos) << list_set_lines(script);
  EXPECT_EQ(script.find("rs_main_mixed"), std::string::npos) << list_set_lines(script);
  for (const std::string &own : {usrl_nets(), ulst_mixed()})
    for (const char *family : {"ip daddr @", "ip6 daddr @"}) {
      const std::string set = own + (family[2] == '6' ? "6" : "");
      EXPECT_NE(script.find("iifname @interfaces " + std::string(family) + set + " meta l4proto { tcp, udp } meta mark"),
                std::string::npos)
          << set << "\n" << list_set_lines(script);
      EXPECT_NE(script.find("mangle_output " + std::string(family) + set + " meta l4proto { tcp, udp } meta mark"),
                std::string::npos)
          << set << "\n" << list_set_lines(script);
    }
  // The fingerprint's build of the same work reads nothing again.
  nft_batch_ptr again = generated();
  for (const nft_element_load &l : again->loads)
    EXPECT_TRUE(!loads.count(l.set) || l.intervals.get() == loads[l.set]) << l.set;

  write(tagged("remote-ip", kNets), R"({"office":["198.51.100.0/24"]})");
  nft_list_ranges_cache_clear();
  const std::string lines = list_set_lines(render(c.get()));
  EXPECT_NE(lines.find("add element inet kestrelix " + usrl_nets() + " { 198.51.100.0/24 }"), std::string::npos) << lines;
  EXPECT_NE(lines.find("add set inet kestrelix " + rs_nets() + " "), std::string::npos) << lines;
  EXPECT_NE(lines.find("ip daddr @" + rs_nets() + " meta l4proto { tcp, udp }"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("add element inet kestrelix " + rs_nets()), std::string::npos) << lines;
  EXPECT_EQ(lines.find("@" + usrl_nets() + " meta l4proto { tcp, udp }"), std::string::npos) << lines;
}

// What a list gives that is no address stays out of its sets; a section
// without FakeIP names each such entry (its first 48 bytes) at DEBUG as it
// builds its rules for the list, the section's own set of the same read
// does not.
TEST_F(list_sets, EntriesLeftOutOfAListAreNamedWithoutFakeip) {
  const std::string junk(60, 'x');
  write(tagged("remote-ip", kNets), R"({"version":1,"rules":[{"ip_cidr":["198.51.100.0/24","not-an-address",")" + junk + R"("]}]})");
  for (bool fakeip_off : {false, true}) {
    SCOPED_TRACE(fakeip_off ? "without FakeIP" : "with FakeIP");
    s->disable_fakeip = fakeip_off;
    nft_list_ranges_cache_clear();
    log_capture_clear();
    render(c.get());
    EXPECT_EQ(logged_count("Skipping invalid CIDR: not-an-address"), fakeip_off ? 1 : 0);
    EXPECT_EQ(logged_count("Skipping invalid CIDR: " + junk.substr(0, 48)), fakeip_off ? 1 : 0);
    EXPECT_EQ(logged_count(junk.substr(0, 49)), 0);
  }
}

// A list file that is there but cannot be read whole (cut short, not JSON,
// more than the memory grants) gives no set of that list and no rule that
// would match it, for running with FakeIP or without, and says which list
// of which section, once: the health worker counts it missing. The other
// lists apply, and so does the table.
TEST_F(list_sets, AListThatCannotBeReadWholeGetsNoSetAndIsNamed) {
  std::string big = R"({"version":1,"rules":[{"ip_cidr":[)";
  for (int i = 0; i < 20000; i++) big += (i ? ",\"10." : "\"10.") + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1\"";
  big += "]}]}";
  struct row {
    const char *what;
    std::string content;
    const char *failure;
    size_t granted;  // 0: all the memory asked for
  };
  const row rows[] = {
      {"cut short", R"({"version":1,"rules":[{"ip_cidr":["198.51.100.0/24","203.0.113.)", "ends before its document does", 0},
      {"not JSON", R"({"version":1,"rules":[{"ip_cidr":["198.51.100.0/24"]}]} trailing)", "is not valid JSON", 0},
      {"memory refused", big, NFT_LIST_NO_MEMORY, 64 * 1024},
  };
  ASSERT_TRUE(net_test::enter_private_netns());
  s->disable_fakeip = true;
  c->proxy_router_traffic = true;
  const std::string tag = build_list_tag("remote-ip", "main", kNets);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    nft_list_ranges_cache_clear();
    lists_loader_reset_section_stats();
    log_capture_clear();
    write(tagged("remote-ip", kNets), r.content);
    std::string text;
    {
      std::optional<alloc_refusal_scope> refused;
      if (r.granted) refused.emplace(r.granted);
      text = render(c.get());
      render(c.get());  // the fingerprint's build of the same work
    }
    EXPECT_EQ(text.find("usrl_main_nets_"), std::string::npos);
    EXPECT_EQ(text.find("rs_main_nets_"), std::string::npos);
    EXPECT_NE(text.find("add element inet kestrelix " + ulst_mixed()), std::string::npos);
    EXPECT_NE(text.find("ip daddr @" + ulst_mixed() + " meta l4proto { tcp, udp }"), std::string::npos);
    const std::string line = "Section main: list " + tag + " not applied: " + tagged("remote-ip", kNets) + " " + r.failure;
    EXPECT_EQ(logged_count(line), 1) << [] {
      std::string all;
      for (const std::string &l : logged_lines()) all += l + "\n";
      return all;
    }();
    json_object *missing = lists_loader_missing_lists("main");
    ASSERT_TRUE(missing);
    ASSERT_EQ(json_object_array_length(missing), 1u);
    EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(missing, 0)), tag.c_str());
    EXPECT_EQ(apply(text), 0);
  }
}

// A list whose JSON copy is missing is read from its binary rule set, or,
// when that cannot be read either, named with its section and counted
// missing; a community list one of whose family files cannot be read gets
// no set in either family. Each row also keeps the section's other list.
TEST_F(list_sets, AListIsReadFromItsBinaryOrNamedAndNeverHalfApplied) {
  const std::string tag = build_list_tag("remote-ip", "main", kNets);
  const std::string srs = rulesets() + "/" + tag + ".srs";
  struct row {
    const char *what;
    std::function<void(list_sets &)> arrange;
    const char *failure;  // none: the list applies
    std::string list, file;
    std::vector<std::string> present, absent;
  };
  const row rows[] = {
      {"a downloaded binary list without its JSON copy",
       [&](list_sets &f) {
         unlink(f.tagged("remote-ip", kNets).c_str());
         write(srs, "binary");
       },
       nullptr, tag, srs, {"usrl_main_nets_", "198.51.100.0/24"}, {}},
      {"its binary cannot be decompiled either",
       [&](list_sets &f) {
         unlink(f.tagged("remote-ip", kNets).c_str());
         write(srs, "broken");
       },
       "cannot be decompiled", tag, srs, {"ulst_main_mixed_"}, {"usrl_main_nets_"}},
      {"a JSON copy older than its binary",
       [&](list_sets &f) {
         write(f.tagged("remote-ip", kNets), R"({"version":1,"rules":[{"ip_cidr":["192.0.2.0/24"]}]})");
         ASSERT_EQ(sh("touch -d '2000-01-01' '" + f.tagged("remote-ip", kNets) + "'"), 0);
         write(srs, "binary");
       },
       nullptr, tag, srs, {"198.51.100.0/24"}, {"192.0.2.0/24"}},
      {"a community list whose IPv6 file is cut short",
       [](list_sets &f) { write(f.rulesets() + "/messengers_ipv6.json", R"({"telegram.org":["2001:b28:f23d::/48")"); },
       "ends before its document does", "messengers", rulesets() + "/messengers_ipv6.json", {"cs_main_discord "},
       {"cs_main_messengers"}},
      {"an older community list whose IPv6 file cannot be read",
       [](list_sets &f) {
         f.community_mode("v1");
         f.s->community_lists = arr(R"(["video", "edge"])");
         write(f.rulesets() + "/video_subnets.txt", "203.0.113.0/24\n");
         ASSERT_EQ(mkdir((f.rulesets() + "/video_subnets6.txt").c_str(), 0755), 0);
         write(f.rulesets() + "/edge_subnets.txt", "198.18.0.0/15\n");
       },
       "cannot be read", "video", rulesets() + "/video_subnets6.txt", {"cs_main_edge "}, {"cs_main_video"}},
  };
  lists_install_decompiler([](const char *from, const char *json) {
    if (slurp(from) != "binary") return -1;
    return file_write_text(json, R"({"version":1,"rules":[{"ip_cidr":["198.51.100.0/24"]}]})");
  });
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    c.reset(new config_record());
    SetUp();
    nft_list_ranges_cache_clear();
    lists_loader_reset_section_stats();
    log_capture_clear();
    r.arrange(*this);
    const std::string text = render(c.get());
    const std::string lines = list_set_lines(text);
    for (const auto &p : r.present) EXPECT_NE(lines.find(p), std::string::npos) << p << "\n" << lines;
    for (const auto &a : r.absent) EXPECT_EQ(lines.find(a), std::string::npos) << a << "\n" << lines;
    json_object *missing = lists_loader_missing_lists("main");
    if (!r.failure) {
      EXPECT_EQ(logged_count(" not applied: "), 0);
      EXPECT_EQ(missing, nullptr);
      continue;
    }
    EXPECT_EQ(logged_count("Section main: list " + r.list + " not applied: " + r.file + " " + r.failure), 1);
    ASSERT_NE(missing, nullptr);
    ASSERT_EQ(json_object_array_length(missing), 1u);
    EXPECT_EQ(json_object_get_string(json_object_array_get_idx(missing, 0)), r.list);
  }
  lists_install_decompiler(nullptr);
}

// The generator's own batch applied as the daemon applies it: the script,
// then each set's elements over the bulk path. Every set must hold exactly
// an independent merge of its section's entries (Python's ipaddress).
TEST_F(list_sets, SubnetSetsLoadedInBulkHoldTheMergedEntries) {
  struct row {
    const char *section;
    std::vector<std::string> entries;
  };
  std::vector<std::string> big = shaped::cidrs(40000, false, 31);  // several transactions' worth
  std::vector<std::string> big6 = shaped::cidrs(3000, true, 32);
  big.insert(big.end(), big6.begin(), big6.end());
  const row rows[] = {
      {"overlap", {"10.0.0.0/8", "10.1.2.0/24", "10.200.0.0/16", "11.0.0.0/9"}},
      {"adjacent", {"192.0.2.0/25", "192.0.2.128/25", "198.51.100.7", "198.51.100.8/29"}},
      {"six", {"2001:db8::/48", "2001:db8:0:1::/64", "2001:db8:1::/48", "fe80::1"}},
      {"host", {"203.0.113.9"}},
      {"empty", {"# nothing but a comment"}},
      {"big", big},
  };
  c->sections.clear();
  for (const auto &r : rows) {
    section_record_ptr sec(new section_record());
    sec->uci_name = r.section;
    sec->ipv6_enabled = true;
    sec->proxy_string = std::string("vless://x@example.org:443");
    sec->user_subnets.clear();
    for (const auto &e : r.entries) sec->user_subnets.emplace_back(e.c_str());
    c->sections.push_back(std::move(sec));
  }
  ASSERT_TRUE(net_test::enter_private_netns());
  std::vector<std::string> live;
  std::vector<nft_deferred_set_action> deferred;
  nft_batch_ptr batch;
  apply_build build = started(c.get());
  ASSERT_EQ(nft_config_generate(c.get(), build, nullptr, 0, {nullptr, &live, &deferred}, batch), 0);
  std::string script;
  ASSERT_EQ(nft_batch_read_text(batch.get(), script), 0);
  EXPECT_EQ(script.find("add element inet kestrelix usr_"), std::string::npos) << "elements went into the script";
  ASSERT_EQ(nft_batch_apply(std::move(batch)), 0);

  std::string checks;
  for (const auto &r : rows)
    for (int family : {4, 6}) {
      std::string set = std::string("usr_") + r.section + "_subnets" + (family == 6 ? "6" : "");
      std::string base = root.path + "/" + set;
      std::string lines;
      for (const auto &e : r.entries) lines += e + "\n";
      write(base + ".cidrs", lines);
      ASSERT_EQ(sh("nft -j list set inet kestrelix " + set + " > " + base + ".json"), 0) << set;
      checks += (family == 6 ? " 6 " : " 4 ") + base + ".cidrs " + base + ".json";
    }
  std::string verdicts = sh_out("python3 " KX_SOURCE_DIR "/tests/firewall/nft_set_matches_merge.py" + checks);
  std::istringstream in(verdicts);
  std::string line;
  for (const auto &r : rows)
    for (const char *family : {"IPv4", "IPv6"}) {
      ASSERT_TRUE(std::getline(in, line)) << verdicts;
      EXPECT_EQ(line, "match") << r.section << " " << family;
    }
}

}  // namespace
