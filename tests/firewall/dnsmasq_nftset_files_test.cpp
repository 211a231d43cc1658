// dnsmasq nftset files: names and lines of section, global-exclude and
// parental-control files, user lists written as their rule sets are read
// (one that cannot be read whole is named and leaves no file), community
// files and wildcard rule sets, memory refused, and a real dnsmasq filling a
// set of the table from a forwarded answer.
#include "config/apply_build.h"
#include "firewall/dnsmasq_nftset_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

#include "alloc_refusal.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "firewall/ruleset_items.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_setup.h"
#include "http_test_env.h"
#include "lists/list_converter.h"
#include "lists/list_names.h"
#include "lists/list_registries.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/ubus_test_util.h"

namespace {

using net_test::sh;
using net_test::sh_out;

config_list arr(const char *json) { return config_list_from_json(json_ptr(json_tokener_parse(json)).get()); }

struct files_fixture : ::testing::Test {
  ubus_test_tmpdir root;
  std::optional<env_fake_scope> env;
  config_record_ptr c{new config_record()};
  section_record *s = nullptr;
  section_build b;
  void SetUp() override {
    ASSERT_EQ(sh("mkdir -p '" + root.path + "/tmp'"), 0);
    env.emplace(root.path);
    log_capture_start();
    lists_loader_reset_section_stats();
    lists_report_forget();
    ruleset_items_cache_clear();
    section_record_ptr sec(new section_record());
    sec->uci_name = "main";
    sec->disable_fakeip = true;
    s = sec.get();
    section_build_start(b, *s);
    c->sections.push_back(std::move(sec));
  }
  void TearDown() override {
    lists_install_decompiler(nullptr);
    ruleset_items_cache_clear();
    log_capture_stop();
  }
  std::string dir() const { return root.path + "/tmp/dnsmasq.d"; }
  // A local list file under the test's root; its path.
  std::string list_file(const std::string &name, const std::string &text) const {
    std::string path = root.path + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  // The file and the set a section's list gets (key: its kind's name key).
  static std::string list_conf(const char *key, const std::string &entry) {
    char file[256];
    build_hashed_name(file, sizeof file, "kestrelix-", "main", list_name_from_url(entry.c_str()).c_str(), key, entry.c_str(), ".conf", '-');
    return file;
  }
  static std::string list_set(const char *key, const std::string &entry) {
    char set[128];
    build_hashed_name(set, sizeof set, "dns_", "main", list_name_from_url(entry.c_str()).c_str(), key, entry.c_str(), "", '_');
    return nft_set_name_sanitize(set);
  }
  std::vector<std::string> missing_lists() const {
    std::vector<std::string> out;
    json_object *names = lists_loader_missing_lists("main");
    for (size_t i = 0; names && i < json_object_array_length(names); i++) out.emplace_back(json_object_get_string(json_object_array_get_idx(names, i)));
    return out;
  }
  std::string read(const std::string &name) const { return slurp(dir() + "/" + name); }
  bool exists(const std::string &name) const { return access((dir() + "/" + name).c_str(), F_OK) == 0; }
};

TEST_F(files_fixture, SectionFilesCheckDeduplicateAndExclude) {
  s->user_domains = arr(R"(["..Video.example", "video.example", "bad_name!.example", "a.example/4#inet#kestrelix#x",
                           "skip.example", "keep.example"])");
  s->user_domains_text = std::string("  one.example two.example # three.example\n# four.example\nVIDEO.example\r\n");
  s->enable_exclusions = true;
  s->excluded_domains = arr(R"(["SKIP.example"])");
  ASSERT_EQ(disable_fakeip_prepare_section(c.get(), s, b, DISABLE_FAKEIP_DNSMASQ), 2);
  EXPECT_EQ(read("kestrelix-main-user.conf"),
            "# Kestrelix user domains nftset - auto-generated\n# nftset: dns_main_user\n\n"
            "nftset=/Video.example/4#inet#kestrelix#dns_main_user\n"
            "nftset=/keep.example/4#inet#kestrelix#dns_main_user\n");
  EXPECT_EQ(read("kestrelix-main-user-text.conf"),
            "# Kestrelix user domains text nftset - auto-generated\n# nftset: dns_main_user_text\n\n"
            "nftset=/one.example/4#inet#kestrelix#dns_main_user_text\n"
            "nftset=/two.example/4#inet#kestrelix#dns_main_user_text\n");

  // With the section's IPv6 on, every line names both sets; a section whose
  // domains are all taken elsewhere leaves no file behind.
  s->ipv6_enabled = true;
  s->user_domains_text.reset();
  s->enable_exclusions = false;
  ASSERT_EQ(disable_fakeip_prepare_section(c.get(), s, b, DISABLE_FAKEIP_DNSMASQ), 1);
  EXPECT_NE(read("kestrelix-main-user.conf").find("nftset=/skip.example/4#inet#kestrelix#dns_main_user,6#inet#kestrelix#dns_main_user6\n"),
            std::string::npos);
  s->user_domains = arr(R"(["dup.example"])");
  s->user_domains_text = std::string("dup.example");
  ASSERT_EQ(disable_fakeip_prepare_section(c.get(), s, b, DISABLE_FAKEIP_DNSMASQ), 1);
  EXPECT_FALSE(exists("kestrelix-main-user-text.conf"));

  // A VPN section with an unusable interface name gets nothing.
  s->connection_type = SECTION_TYPE_VPN;
  s->interface = std::string("bad name");
  EXPECT_EQ(disable_fakeip_prepare_section(c.get(), s, b, DISABLE_FAKEIP_DNSMASQ), 0);
  EXPECT_TRUE(logged("Skipping disable_fakeip configs for main: interface 'bad name' is invalid"));
}

// The apply's build decides, not the loaded record: FakeIP forced off for
// this apply gets the files, a section a stage switched off gets none.
TEST_F(files_fixture, TheApplysBuildDecidesWhetherASectionGetsFiles) {
  s->user_domains = arr(R"(["video.example"])");
  s->disable_fakeip = false;
  section_build forced;
  forced.disable_fakeip = true;
  EXPECT_EQ(disable_fakeip_prepare_section(c.get(), s, forced, DISABLE_FAKEIP_DNSMASQ), 1);
  EXPECT_TRUE(exists("kestrelix-main-user.conf"));
  section_build switched_off;
  switched_off.disable_fakeip = true;
  switched_off.enabled = false;
  EXPECT_EQ(disable_fakeip_prepare_section(c.get(), s, switched_off, DISABLE_FAKEIP_DNSMASQ), 0);
}

TEST_F(files_fixture, GlobalExcludeAndParentalControlLines) {
  c->global_exclude_mode = std::string("nftset");
  apply_build applied(*c);
  applied.global.excluded_domains = arr(R"(["regexp:.*", "keyword:ads", "full:", "full:exact.example", "café.example"])");
  EXPECT_EQ(dnsmasq_write_global_exclude(c.get(), applied, ""), 2);
  EXPECT_EQ(read("kestrelix_global_exclude.conf"),
            "nftset=/exact.example/4#inet#kestrelix#global_exclude\n"
            "nftset=/xn--caf-dma.example/4#inet#kestrelix#global_exclude\n");
  applied.global.excluded_domains = arr(R"(["regexp:.*", "keyword:ads"])");
  EXPECT_EQ(dnsmasq_write_global_exclude(c.get(), applied, ""), 1);  // the old file goes
  EXPECT_FALSE(exists("kestrelix_global_exclude.conf"));
  EXPECT_EQ(dnsmasq_write_global_exclude(c.get(), applied, ""), 0);

  s->connection_type = SECTION_TYPE_BLOCK;
  s->uci_name = "kids";
  s->parental_control = true;
  s->ipv6_enabled = true;  // the same switch as the section's sets and rules
  s->user_domains = arr(R"([".games.example", "..bad.example", "ok.example"])");
  ASSERT_EQ(dnsmasq_write_parental_control(c.get(), s, dir()), 0);
  EXPECT_EQ(read("pc-kids-user.conf"),
            "nftset=/.games.example/4#inet#kestrelix#pc_dns_kids_user,6#inet#kestrelix#pc_dns_kids_user6\n"
            "nftset=/ok.example/4#inet#kestrelix#pc_dns_kids_user,6#inet#kestrelix#pc_dns_kids_user6\n");

  // A missing community rule set is named and left out; the section's other
  // files stand.
  s->community_lists = arr(R"(["youtube"])");
  EXPECT_EQ(dnsmasq_write_parental_control(c.get(), s, dir()), 0);
  const std::string youtube = root.path + "/tmp/kestrelix/rulesets/youtube_domains.json";
  EXPECT_TRUE(logged("PC: v2 domains JSON not found: " + youtube));
  EXPECT_TRUE(logged("Section kids: list youtube not applied: " + youtube + " is not there"));
  EXPECT_TRUE(exists("pc-kids-user.conf"));

  // The cleanup takes the product's files only.
  ASSERT_EQ(sh("touch '" + dir() + "/kestrelix.conf' '" + dir() + "/other.conf' '" + dir() + "/pc-x.conf.bak'"), 0);
  disable_fakeip_cleanup_files();
  EXPECT_FALSE(exists("pc-kids-user.conf"));
  EXPECT_TRUE(exists("kestrelix.conf"));
  EXPECT_TRUE(exists("other.conf"));
  EXPECT_TRUE(exists("pc-x.conf.bak"));
}

std::string names_rule_set(const std::vector<std::string> &names) {
  std::string text = R"({"version":2,"rules":[{"domain_suffix":[)";
  for (size_t i = 0; i < names.size(); i++) text += (i ? ",\"" : "\"") + names[i] + "\"";
  return text + "]}]}";
}

std::string lines(const std::string &set, const std::vector<std::string> &names) {
  std::string text;
  for (const auto &n : names) text += "nftset=/" + n + "/4#inet#kestrelix#" + set + "\n";
  return text;
}

// A user list's rule set that ends early or is not JSON leaves no file and
// none of its names behind, is named with its section and counts as
// missing; the section's other lists are written.
TEST_F(files_fixture, AListThatCannotBeReadWholeIsNamedAndSkipped) {
  const std::string whole = names_rule_set({"shared.example", "gone.example"});
  const std::string cut = list_file("cut.json", whole.substr(0, whole.find("gone")));
  const std::string bad = list_file("bad.json", whole + "]");
  const std::string good = list_file("good.json", names_rule_set({".Good.example", "good.example", "other.example"}));
  const std::string mixed = list_file("mixed.json", names_rule_set({"shared.example", "other.example"}));
  s->user_domain_lists = {cut, bad, good};
  s->user_lists = {mixed};
  ASSERT_EQ(disable_fakeip_prepare_section(c.get(), s, b, DISABLE_FAKEIP_DNSMASQ), 2);

  const std::string good_set = list_set("user_domain_list", good);
  EXPECT_EQ(read(list_conf("user_domain_list", good)),
            "# Kestrelix remote domains nftset - auto-generated\n# nftset: " + good_set + "\n\n" +
                lines(good_set, {"Good.example", "other.example"}));
  // The cut list's names were never written: the mixed list takes them.
  EXPECT_EQ(read(list_conf("user_list_mixed", mixed)),
            "# Kestrelix mixed list domains nftset - auto-generated\n# nftset: " + list_set("user_list_mixed", mixed) + "\n\n" +
                lines(list_set("user_list_mixed", mixed), {"shared.example"}));
  std::vector<std::string> tags;
  for (const auto &[path, reason] : {std::pair{cut, " ends before its document does"}, std::pair{bad, " is not valid JSON"}}) {
    std::string tag = build_list_tag("local", "main", path.c_str());
    tags.push_back(tag);
    EXPECT_FALSE(exists(list_conf("user_domain_list", path)));
    // The reader's line names the file; the reason is the section's line's.
    EXPECT_TRUE(logged("Failed to parse JSON: " + path));
    EXPECT_EQ(logged_count("Failed to parse JSON: " + path + reason), 0);
    EXPECT_TRUE(logged("Failed to parse user list JSON: " + path));
    EXPECT_TRUE(logged("Section main: list " + tag + " not applied: " + path + reason));
  }
  EXPECT_EQ(missing_lists(), tags);
  EXPECT_EQ(net_test::sh_out("ls -A '" + dir() + "' | wc -l"), "2\n");  // nothing half-written is left
}

// A user list is read from the rule set the engine's attachment left: a
// download whose JSON copy could not be made from its binary rule set, a
// user's JSON file (never an older copy of it). A list none of whose files
// can be read is named with its section and counted missing; the section's
// other list is written either way.
TEST_F(files_fixture, UserListsAreReadAsTheEngineLeftThemOrNamed) {
  const std::string rulesets = root.path + "/tmp/kestrelix/rulesets";
  ASSERT_EQ(sh("mkdir -p '" + rulesets + "'"), 0);
  const std::string remote = "https://lists.example/video.lst";
  const std::string remote_tag = build_list_tag("remote", "main", remote.c_str());
  const std::string mixed_tag = build_list_tag("remote-mixed", "main", remote.c_str());
  const std::string other = list_file("other.json", names_rule_set({"other.example"}));
  const std::string own = list_file("own.json", names_rule_set({"fresh.example"}));
  lists_install_decompiler([](const char *srs, const char *json) {
    if (slurp(srs) != "binary") return -1;
    return file_write_text(json, names_rule_set({"video.example"}));
  });
  struct row {
    const char *what;
    std::function<void()> arrange;
    std::string list, file, failure;  // failure empty: the list is written
    std::string written;              // a name its file holds
  };
  const row rows[] = {
      {"a downloaded binary list without its JSON copy",
       [&] {
         s->user_domain_lists = {remote, other};
         list_file("tmp/kestrelix/rulesets/" + remote_tag + ".srs", "binary");
       },
       remote_tag, "", "", "video.example"},
      {"a binary list the decompiler cannot read",
       [&] {
         s->user_domain_lists = {remote, other};
         list_file("tmp/kestrelix/rulesets/" + remote_tag + ".srs", "broken");
       },
       remote_tag, rulesets + "/" + remote_tag + ".srs", "cannot be decompiled", ""},
      {"a mixed list not downloaded", [&] { s->user_lists = {remote}; s->user_domain_lists = {other}; }, mixed_tag,
       rulesets + "/" + mixed_tag + ".json", "is not there", ""},
      {"a user's JSON list beside an older copy of it",
       [&] {
         s->user_domain_lists = {own, other};
         list_file("tmp/kestrelix/rulesets/" + build_list_tag("local", "main", own.c_str()) + ".json",
                   names_rule_set({"stale.example"}));
       },
       build_list_tag("local", "main", own.c_str()), "", "", "fresh.example"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    lists_loader_reset_section_stats();
    lists_report_forget();
    ruleset_items_cache_clear();
    log_capture_clear();
    s->user_domain_lists.clear();
    s->user_lists.clear();
    r.arrange();
    ASSERT_GE(disable_fakeip_prepare_section(c.get(), s, b, DISABLE_FAKEIP_DNSMASQ), 1);
    EXPECT_NE(read(list_conf("user_domain_list", other)).find("nftset=/other.example/"), std::string::npos);
    const std::string all = sh_out("cat '" + dir() + "'/*");
    EXPECT_EQ(all.find("stale.example"), std::string::npos);
    if (r.failure.empty()) {
      EXPECT_NE(all.find("nftset=/" + r.written + "/"), std::string::npos) << all;
      EXPECT_EQ(logged_count(" not applied: "), 0);
      EXPECT_TRUE(missing_lists().empty());
      continue;
    }
    EXPECT_EQ(logged_count("Section main: list " + r.list + " not applied: " + r.file + " " + r.failure), 1);
    EXPECT_EQ(missing_lists(), std::vector<std::string>{r.list});
    ASSERT_EQ(sh("rm -f '" + dir() + "'/*"), 0);
  }
}

// Every rule set the converter publishes is read whole, however large.
TEST_F(files_fixture, ARuleSetOverSixteenMiBIsWrittenWhole) {
  constexpr int kNames = 800000;
  std::string path = root.path + "/big.json";
  {
    std::ofstream out(path, std::ios::binary);
    out << R"({"version":2,"rules":[{"domain_suffix":[)";
    for (int i = 0; i < kNames; i++) out << (i ? ",\"" : "\"") << "host" << i << ".example.org\"";
    out << "]}]}";
  }
  ASSERT_GT(static_cast<size_t>(std::ifstream(path, std::ios::ate).tellg()), size_t(16) << 20);
  s->user_domain_lists = {path};
  ASSERT_EQ(disable_fakeip_prepare_section(c.get(), s, b, DISABLE_FAKEIP_DNSMASQ), 1);
  const std::string conf = dir() + "/" + list_conf("user_domain_list", path);
  EXPECT_EQ(net_test::sh_out("grep -c '^nftset=/' '" + conf + "'"), std::to_string(kNames) + "\n");
  EXPECT_EQ(net_test::sh_out("tail -n 1 '" + conf + "' | cut -d/ -f2"), "host" + std::to_string(kNames - 1) + ".example.org\n");
}

// The memory for the written names refused: the section's run fails with
// its ERR and leaves no file; the process goes on, and so does the next run.
TEST_F(files_fixture, RefusedMemoryFailsTheRunAndTheProcessGoesOn) {
  std::vector<std::string> names;
  for (int i = 0; i < 5000; i++) names.push_back("host" + std::to_string(i) + ".example");
  const std::string path = list_file("list.json", names_rule_set(names));
  s->user_domain_lists = {path};
  {
    alloc_refusal_scope refused(16384);
    EXPECT_EQ(disable_fakeip_prepare_section(c.get(), s, b, DISABLE_FAKEIP_DNSMASQ), -1);
  }
  EXPECT_TRUE(logged("Section main: no memory for the domain set while writing " + build_list_tag("local", "main", path.c_str())));
  EXPECT_FALSE(exists(list_conf("user_domain_list", path)));
  EXPECT_EQ(disable_fakeip_prepare_section(c.get(), s, b, DISABLE_FAKEIP_DNSMASQ), 1);
}

// Community lists in the list repository mode: each list's file and
// wildcard rule set from one decompiled read, shared by both runs; a list
// without entries still answers with an empty rule set; one whose rule set
// cannot be read is named and missing.
TEST_F(files_fixture, CommunityFilesAndWildcardRuleSets) {
  ASSERT_EQ(sh("mkdir -p '" + root.path + "/etc/config' '" + root.path + "/tmp/kestrelix/rulesets'"), 0);
  list_file("etc/config/kestrelix", "config settings 'settings'\n\toption api 'v1'\n");
  const std::string rulesets = root.path + "/tmp/kestrelix/rulesets";
  for (const char *name : {"video", "empty", "broken"}) list_file(std::string("tmp/kestrelix/rulesets/") + name + ".srs", name);
  int decompiled = 0;
  lists_install_decompiler([&](const char *srs, const char *json) {
    decompiled++;
    std::string text = R"({"version":2,"rules":[{"domain_suffix":[".video.example","skip.example"],"ip_cidr":["192.0.2.0/24"]}]})";
    if (strstr(srs, "empty")) text = R"({"version":2,"rules":[]})";
    if (strstr(srs, "broken")) text.resize(20);
    return file_write_text(json, text);
  });
  s->community_lists = {"video", "empty", "broken"};
  s->user_domains = {"video.example", "own.example"};
  s->enable_exclusions = true;
  s->excluded_domains = {"skip.example"};

  ASSERT_EQ(disable_fakeip_prepare_section(c.get(), s, b, DISABLE_FAKEIP_WILDCARD), 2);
  EXPECT_EQ(slurp(rulesets + "/main-video-wildcard.json"),
            R"({"version":3,"rules":[{"domain_suffix":["video.example"]},{"ip_cidr":["192.0.2.0/24"]}]})");
  EXPECT_EQ(slurp(rulesets + "/main-empty-wildcard.json"), R"({"version":3,"rules":[]})");
  EXPECT_TRUE(logged("Generated wildcard JSON: " + rulesets + "/main-empty-wildcard.json (0 domains, 0 IP CIDRs)"));
  EXPECT_TRUE(missing_lists().empty());  // the wildcard run leaves the count to the files' run

  ASSERT_EQ(disable_fakeip_prepare_section(c.get(), s, b, DISABLE_FAKEIP_DNSMASQ), 2);
  char file[256];
  build_hashed_name(file, sizeof file, "kestrelix-", "main", "video", "community_list", "video", ".conf", '-');
  EXPECT_NE(read(file).find("nftset=/video.example/4#inet#kestrelix#dns_main_video_"), std::string::npos);
  EXPECT_EQ(read(file).find("skip.example"), std::string::npos);
  EXPECT_EQ(read("kestrelix-main-user.conf"), "# Kestrelix user domains nftset - auto-generated\n# nftset: dns_main_user\n\n" +
                                                  lines("dns_main_user", {"own.example"}));
  EXPECT_TRUE(logged("Failed to decompile: " + rulesets + "/broken.srs"));
  EXPECT_EQ(logged_count(" (section "), 0) << "the section is named by the line that says the list is not applied";
  EXPECT_EQ(missing_lists(), std::vector<std::string>{"broken"});
  EXPECT_EQ(decompiled, 4);  // one read of each good list serves both runs; the broken one is tried each time
}

TEST(dnsmasq_nftset, RealDnsmasqFillsTheSetFromAForwardedAnswer) {
  ASSERT_TRUE(net_test::enter_private_netns());
  ubus_test_tmpdir root;
  ASSERT_EQ(sh("mkdir -p '" + root.path + "/tmp'"), 0);
  env_fake_scope env(root.path);
  config_record_ptr c(new config_record());
  section_record_ptr s(new section_record());
  s->uci_name = "main";
  s->disable_fakeip = true;
  s->user_domains = arr(R"(["example.test"])");
  section_build b;
  section_build_start(b, *s);
  ASSERT_EQ(disable_fakeip_prepare_section(c.get(), s.get(), b, DISABLE_FAKEIP_DNSMASQ), 1);
  EXPECT_NE(slurp(root.path + "/tmp/dnsmasq.d/kestrelix-main-user.conf").find("nftset=/example.test/4#inet#kestrelix#dns_main_user\n"),
            std::string::npos);
  // The table the generator builds for this section holds the set.
  c->source_network_interfaces = arr(R"(["br-lan"])");
  c->configured_excluded_ips = arr("[]");
  c->configured_excluded_domains = arr("[]");
  c->global_exclude_mode = std::string("route");
  c->sections.push_back(std::move(s));
  ASSERT_EQ(sh("mkdir -p '" + root.path + "/var/run'"), 0);
  std::string table;
  apply_build build(*c);
  ASSERT_EQ(config_nftables_render_batch(c.get(), build, table), 0);
  nft_batch_ptr batch = nft_batch_begin();
  nft_batch_add(batch.get(), "%s", table.c_str());
  ASSERT_EQ(nft_batch_apply(std::move(batch)), 0);
  http_test::peer upstream = http_test::start_dns("127.0.0.1", 0, {{"example.test", "192.0.2.7"}});
  ASSERT_TRUE(upstream.ok());
  const std::string conf_dir = root.path + "/tmp/dnsmasq.d";
  pid_t pid = fork();
  if (pid == 0) {
    std::string server = "--server=127.0.0.1#" + std::to_string(upstream.port());
    std::string cd = "--conf-dir=" + conf_dir;
    execlp("dnsmasq", "dnsmasq", "-k", "-C", "/dev/null", "--port=5353", "--listen-address=127.0.0.1", "--bind-interfaces",
           "--no-resolv", "--cache-size=0", "--user=root", "--pid-file=", server.c_str(), cd.c_str(), (char *)nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::string answer;
  for (int i = 0; i < 50 && answer.find("192.0.2.7") == std::string::npos; i++) {
    answer = sh_out("dig +short +time=1 +tries=1 -p 5353 @127.0.0.1 example.test A 2>/dev/null");
    if (answer.find("192.0.2.7") == std::string::npos) usleep(100000);
  }
  EXPECT_NE(answer.find("192.0.2.7"), std::string::npos);
  EXPECT_NE(sh_out("nft list set inet kestrelix dns_main_user").find("192.0.2.7"), std::string::npos);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace
