// Staging of the daemon's dnsmasq files: reuse across unchanged applies,
// regeneration after a hand edit or a changed input, publishing by rename,
// and the fingerprints the apply compares to decide on a dnsmasq restart.
#include "apply/dnsmasq_artifacts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "config/apply_build.h"
#include "core/environment.h"
#include "dns/dns_artifacts_crc.h"
#include "firewall/nft_setup.h"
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
