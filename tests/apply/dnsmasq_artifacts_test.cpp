// Staging of the daemon's dnsmasq files: reuse across unchanged applies,
// regeneration after a hand edit or a changed input, publishing by rename,
// and the fingerprints the apply compares to decide on a dnsmasq restart.
#include "apply/dnsmasq_artifacts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "config/apply_build.h"
#include "cpu_cost.h"
#include "core/environment.h"
#include "dns/dns_artifacts_crc.h"
#include "firewall/nft_setup.h"
#include "lists/list_names.h"
#include "lists/list_registries.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/ubus_test_util.h"

namespace {

using net_test::sh;
using net_test::sh_out;

config_list arr(const char *json) { return config_list_from_json(json_ptr(json_tokener_parse(json)).get()); }

struct stage_fixture : ::testing::Test {
  ubus_test_tmpdir root;
  std::optional<env_fake_scope> env;
  config_record_ptr c{new config_record()};
  void SetUp() override {
    ASSERT_EQ(sh("mkdir -p '" + root.path + "/tmp/dnsmasq.d' '" + root.path + "/tmp/kestrelix'"), 0);
    env.emplace(root.path);
    dns_artifacts_cache_clear();
    c->global_exclude_mode = std::string("nftset");
    c->configured_excluded_domains = arr(R"(["excluded.example"])");
    section_record_ptr a(new section_record());
    a->uci_name = "main";
    a->disable_fakeip = true;
    a->user_domains = arr(R"(["one.example"])");
    section_record_ptr k(new section_record());
    k->uci_name = "kids";
    k->connection_type = SECTION_TYPE_BLOCK;
    k->parental_control = true;
    k->user_domains = arr(R"(["games.example"])");
    c->sections.push_back(std::move(a));
    c->sections.push_back(std::move(k));
  }
  void TearDown() override { dns_artifacts_cache_clear(); }
  std::string live(const char *name) const { return root.path + "/tmp/dnsmasq.d/" + name; }
  // One apply's dnsmasq share: stage, publish, release; whether anything
  // changed on disk.
  bool apply(bool reuse, dnsmasq_stage *keep_stage = nullptr) {
    dnsmasq_stage stage;
    EXPECT_EQ(dns_artifacts_stage_all(c.get(), apply_build(*c), stage, reuse), 0);
    uint32_t staged = 0;
    EXPECT_EQ(dns_artifacts_staged_fingerprint(stage, &staged), 0);
    bool changed = false;
    EXPECT_EQ(dns_artifacts_publish_stage(stage, &changed), 0);
    EXPECT_EQ(staged, dns_artifacts_live_fingerprint());
    if (keep_stage) *keep_stage = stage;
    else scratch_dir_release(stage);
    return changed;
  }
};

TEST_F(stage_fixture, UnchangedAppliesReuseEverythingAndHandEditsRegenerate) {
  EXPECT_TRUE(apply(true));
  for (const char *f : {"kestrelix-main-user.conf", "pc-kids-user.conf", "kestrelix_global_exclude.conf"})
    EXPECT_EQ(access(live(f).c_str(), F_OK), 0) << f;
  const uint32_t first = dns_artifacts_live_fingerprint();

  // The second apply regenerates nothing: an empty stage, every family kept.
  dnsmasq_stage stage;
  EXPECT_FALSE(apply(true, &stage));
  EXPECT_EQ(sh_out("ls -A '" + stage.path + "'"), "");
  std::vector<std::string> kept;
  dnsmasq_artifact_list_to_array(stage, kept);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"kestrelix-main-user.conf", "kestrelix_global_exclude.conf", "pc-kids-user.conf"}));
  scratch_dir_release(stage);
  EXPECT_EQ(dns_artifacts_live_fingerprint(), first);

  // A hand edit of a live file brings its family back; a stray product file
  // is deleted; a foreign one stays.
  ASSERT_EQ(sh("echo 'nftset=/evil.example/4#inet#kestrelix#dns_main_user' >> '" + live("kestrelix-main-user.conf") + "'"), 0);
  ASSERT_EQ(sh("touch '" + live("kestrelix-main-stray.conf") + "' '" + live("foreign.conf") + "' '" + live("kestrelix.conf") + "'"), 0);
  EXPECT_TRUE(apply(true));
  EXPECT_EQ(sh_out("grep -c evil '" + live("kestrelix-main-user.conf") + "'"), "0\n");
  EXPECT_NE(access(live("kestrelix-main-stray.conf").c_str(), F_OK), 0);
  EXPECT_EQ(access(live("foreign.conf").c_str(), F_OK), 0);
  EXPECT_EQ(dns_artifacts_live_fingerprint(), first);

  // Another global-exclude mode: nothing staged, the live file goes.
  c->global_exclude_mode = std::string("route");
  EXPECT_TRUE(apply(true));
  EXPECT_NE(access(live("kestrelix_global_exclude.conf").c_str(), F_OK), 0);

  // A clean rebuild regenerates every family even when nothing changed.
  dnsmasq_stage clean;
  EXPECT_EQ(dns_artifacts_stage_all(c.get(), apply_build(*c), clean, false), 0);
  EXPECT_TRUE(clean.keep.empty());
  EXPECT_EQ(access((clean.path + "/kestrelix-main-user.conf").c_str(), F_OK), 0);
  scratch_dir_release(clean);

  // The manual stop removes the product's files only.
  EXPECT_EQ(dns_artifacts_remove_live(), 2);
  EXPECT_EQ(access(live("kestrelix.conf").c_str(), F_OK), 0);
  EXPECT_EQ(access(live("foreign.conf").c_str(), F_OK), 0);
}

// A list the section's files could not take (its rule set is cut short) is
// named and counted missing at every apply while it stays so: the family
// that left it out is generated again instead of reused.
TEST_F(stage_fixture, AFamilyThatLeftAListOutIsNotReused) {
  const std::string cut = root.path + "/cut.json";
  ASSERT_EQ(sh("printf '%s' '{\"version\":2,\"rules\":[{\"domain_suffix\":[\"a.example\"' > '" + cut + "'"), 0);
  c->sections[0]->user_domain_lists = arr(("[\"" + cut + "\"]").c_str());
  log_capture_start();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    lists_loader_reset_section_stats();
    apply(true);
    json_object *missing = lists_loader_missing_lists("main");
    EXPECT_EQ(missing ? json_object_array_length(missing) : 0u, 1u);
    EXPECT_EQ(access(live("kestrelix-main-user.conf").c_str(), F_OK), 0);
  }
  log_capture_stop();
  lists_loader_reset_section_stats();
}

// One list the staging cannot take, of a parental-control section or among
// a section's excluded lists: the staging (and so the apply) goes on, one
// ERR names the section and the list, the list is noted missing, and the
// same section's good list still applies.
TEST_F(stage_fixture, AListTheStagingCannotTakeIsNamedAndTheApplyGoesOn) {
  const std::string rulesets = root.path + "/tmp/kestrelix/rulesets";
  ASSERT_EQ(sh("mkdir -p '" + rulesets + "'"), 0);
  auto write = [](const std::string &path, const std::string &text) {
    ASSERT_EQ(sh("printf '%s' '" + text + "' > '" + path + "'"), 0);
  };
  const std::string good_names = R"({"version":2,"rules":[{"domain_suffix":["good.example"]}]})";
  const std::string cut = R"({"version":2,"rules":[{"domain_suffix":["cut.example")";
  const std::string not_json = R"({"version":2,"rules":[]} trailing)";
  const std::string good_list = root.path + "/good.json";
  write(good_list, good_names);
  write(rulesets + "/good_domains.json", R"({"good.example":["good.example"]})");
  const std::string remote = "https://lists.example/excluded.lst";
  struct row {
    const char *what;
    const char *section;
    std::string list;  // the name it is reported under
    std::string failure;
    std::function<void(section_record &main, section_record &kids)> configure;
  };
  const std::string cut_file = root.path + "/cut.json", bad_file = root.path + "/bad.json";
  const row rows[] = {
      {"parental control: a community list not downloaded", "kids", "absent", rulesets + "/absent_domains.json is not there",
       [](section_record &, section_record &k) { k.community_lists = arr(R"(["absent", "good"])"); }},
      {"parental control: a community list cut short", "kids", "cutlist",
       rulesets + "/cutlist_domains.json ends before its document does",
       [&](section_record &, section_record &k) {
         write(rulesets + "/cutlist_domains.json", R"({"cut.example":["cut.example")");
         k.community_lists = arr(R"(["cutlist", "good"])");
       }},
      {"parental control: a user list not JSON", "kids", build_list_tag("local-mixed", "kids", bad_file.c_str()),
       bad_file + " is not valid JSON",
       [&](section_record &, section_record &k) {
         write(bad_file, not_json);
         k.user_lists = {bad_file, good_list};
       }},
      {"an excluded list cut short", "main", cut_file, cut_file + " ends before its document does",
       [&](section_record &m, section_record &) {
         write(cut_file, cut);
         m.excluded_lists = {cut_file, good_list};
       }},
      {"an excluded list not downloaded", "main", build_list_tag("excluded-mixed", "main", remote.c_str()),
       rulesets + "/" + build_list_tag("excluded-mixed", "main", remote.c_str()) + ".json is not there",
       [&](section_record &m, section_record &) { m.excluded_lists = {remote, good_list}; }},
  };
  log_capture_start();
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    lists_loader_reset_section_stats();
    lists_report_forget();
    log_capture_clear();
    section_record &main = *c->sections[0], &kids = *c->sections[1];
    main.user_domains = arr(R"(["one.example", "good.example", "cut.example"])");
    main.enable_exclusions = true;
    main.excluded_lists.clear();
    kids.community_lists.clear();
    kids.user_lists.clear();
    r.configure(main, kids);
    dnsmasq_stage stage;
    ASSERT_EQ(dns_artifacts_stage_all(c.get(), apply_build(*c), stage, false), 0);
    EXPECT_EQ(logged_count("Section " + std::string(r.section) + ": list " + r.list + " not applied: " + r.failure), 1);
    json_object *missing = lists_loader_missing_lists(r.section);
    ASSERT_NE(missing, nullptr);
    ASSERT_EQ(json_object_array_length(missing), 1u);
    EXPECT_EQ(json_object_get_string(json_object_array_get_idx(missing, 0)), r.list);
    const std::string files = sh_out("cat '" + stage.path + "'/" + r.section + "* '" + stage.path + "'/*-" + r.section + "-* 2>/dev/null");
    if (std::string(r.section) == "kids") {
      // The good list's file is written, nothing of the other one.
      EXPECT_NE(files.find("nftset=/good.example/"), std::string::npos) << files;
      EXPECT_EQ(files.find("cut.example"), std::string::npos) << files;
    } else {
      // The good excluded list still excludes; the other excludes nothing.
      EXPECT_EQ(files.find("nftset=/good.example/"), std::string::npos) << files;
      EXPECT_NE(files.find("nftset=/cut.example/"), std::string::npos) << files;
      EXPECT_NE(files.find("nftset=/one.example/"), std::string::npos) << files;
    }
    scratch_dir_release(stage);
  }
  log_capture_stop();
  lists_loader_reset_section_stats();
}

TEST_F(stage_fixture, FingerprintsFollowTheirInputs) {
  // Each fingerprint as an apply of the fixture's configuration starts.
  auto section_fp = [&] {
    const apply_build build(*c);
    return dns_artifacts_section_fingerprint(c.get(), build, c->sections[0].get(), build.sections[0]);
  };
  auto pc_fp = [&] {
    const apply_build build(*c);
    return dns_artifacts_pc_fingerprint(c.get(), build, c->sections[1].get(), build.sections[1]);
  };
  section_record *s = c->sections[0].get();
  const uint64_t base = section_fp();
  EXPECT_EQ(section_fp(), base);
  s->user_domains = arr(R"(["two.example"])");
  EXPECT_NE(section_fp(), base);
  // A section the apply switched off and a missing one differ only through
  // the id.
  apply_build build(*c);
  section_build &off = build.sections[0];
  off.enabled = false;
  section_record missing;
  missing.uci_name = "main";
  section_build missing_build;
  missing_build.enabled = false;
  const uint64_t disabled = dns_artifacts_section_fingerprint(c.get(), build, s, off);
  EXPECT_EQ(disabled, dns_artifacts_section_fingerprint(c.get(), build, &missing, missing_build));
  EXPECT_NE(disabled, dns_artifacts_section_fingerprint(c.get(), build, nullptr, missing_build));
  const uint64_t pc = pc_fp();
  c->sections[1]->ipv6_enabled = true;  // the files carry the section's IPv6 part
  EXPECT_NE(pc_fp(), pc);
}

// Many families of a file each, against few families of many files, the
// same lists and files in all, beside the files of other programs: two
// applies (every family generated, then every family reused) list the live
// directory and the stage once each, find a family's files in that listing
// and its entry by key, so they cost about what the twin costs. A family's
// entry holds the count and CRC of its files as a walk of the directory
// gives them. Listed per family (twice the stage, twice the live
// directory, once more to keep a reused family) and its entry sought
// through every entry, n families read n times the directory.
TEST_F(stage_fixture, ManyFamiliesCostWhatFewFamiliesOfAsManyFilesCost) {
  constexpr int kLists = 600, kFewSections = 6, kForeign = 6000;
  const std::string ldir = root.path + "/tmp/dnsmasq.d", lists = root.path + "/lists";
  std::filesystem::create_directories(lists);
  for (int i = 0; i < kLists; ++i)
    std::ofstream(lists + "/l" + std::to_string(i) + ".json")
        << R"({"version":2,"rules":[{"domain_suffix":["d)" << i << R"(.example"]}]})";
  for (int i = 0; i < kForeign; ++i) std::ofstream(ldir + "/other" + std::to_string(i) + ".conf") << "# x\n";
  auto applies = [&](int sections, cpu_clock *clock) {
    c->sections.clear();
    for (int i = 0; i < sections; ++i) {
      section_record_ptr s(new section_record());
      s->uci_name = "s" + std::to_string(100000 + i);
      s->disable_fakeip = true;
      for (int l = i; l < kLists; l += sections) s->user_domain_lists.push_back(lists + "/l" + std::to_string(l) + ".json");
      c->sections.push_back(std::move(s));
    }
    dns_artifacts_cache_clear();
    dns_artifacts_remove_live();
    if (clock) clock->restart();
    apply(true);
    return apply(true);
  };
  for (int sections : {kLists, kFewSections}) {
    EXPECT_FALSE(applies(sections, nullptr));
    const std::string family = "kestrelix-s100003-";
    const dns_artifacts_cache_entry *e = dns_artifacts_cache_find("df:s100003");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->file_count, kLists / sections);
    EXPECT_EQ(e->files_crc, dns_artifacts_dir_crc32_select(0, ldir.c_str(), [&](const char *n) {
                return std::string_view(n).starts_with(family);
              }));
    EXPECT_EQ(dns_artifacts_remove_live(), kLists + 1);
  }
  const double ratio = cpu_cost_ratio([&](cpu_clock &clock) { applies(kLists, &clock); },
                                      [&](cpu_clock &clock) { applies(kFewSections, &clock); });
  EXPECT_LE(ratio, CPU_COST_RATIO_MAX);
}

TEST_F(stage_fixture, NetworkingPrepExportsTheStageAndHashesTheBatch) {
  ASSERT_TRUE(net_test::enter_private_netns());
  ASSERT_EQ(sh("mkdir -p '" + root.path + "/var/run'"), 0);
  networking_prep prep;
  apply_build build(*c);
  ASSERT_EQ(config_apply_prepare_networking_prep(c.get(), build, false, dns_artifacts_live_fingerprint(), prep), 0);
  EXPECT_TRUE(prep.ready);
  EXPECT_TRUE(prep.dnsmasq_changed);
  EXPECT_NE(prep.nft_hash, 0u);
  EXPECT_EQ(prep.exported.stage_dir, prep.stage.path);
  const std::string dir = prep.stage.path;
  networking_prep_clear(prep);
  EXPECT_NE(access(dir.c_str(), F_OK), 0);
  EXPECT_FALSE(prep.ready);
}

}  // namespace
