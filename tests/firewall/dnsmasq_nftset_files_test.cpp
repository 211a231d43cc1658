// dnsmasq nftset files: names and lines of section, global-exclude and
// parental-control files, and a real dnsmasq filling a set of the table from
// a forwarded answer.
#include "config/apply_build.h"
#include "firewall/dnsmasq_nftset_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "core/environment.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_setup.h"
#include "http_test_env.h"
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
    section_record_ptr sec(new section_record());
    sec->uci_name = "main";
    sec->disable_fakeip = true;
    s = sec.get();
    section_build_start(b, *s);
    c->sections.push_back(std::move(sec));
  }
  void TearDown() override { log_capture_stop(); }
  std::string dir() const { return root.path + "/tmp/dnsmasq.d"; }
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

  // A missing community rule set fails the parental-control run.
  s->community_lists = arr(R"(["youtube"])");
  EXPECT_EQ(dnsmasq_write_parental_control(c.get(), s, dir()), -1);

  // The cleanup takes the product's files only.
  ASSERT_EQ(sh("touch '" + dir() + "/kestrelix.conf' '" + dir() + "/other.conf' '" + dir() + "/pc-x.conf.bak'"), 0);
  disable_fakeip_cleanup_files();
  EXPECT_FALSE(exists("pc-kids-user.conf"));
  EXPECT_TRUE(exists("kestrelix.conf"));
  EXPECT_TRUE(exists("other.conf"));
  EXPECT_TRUE(exists("pc-x.conf.bak"));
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
