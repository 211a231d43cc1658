// List identifiers, hashed tags and set names, and the scan of live dnsmasq
// set names.
#include "lists/list_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "core/environment.h"
#include "core/file_utils.h"
#include "http_test_env.h"

namespace {

bool is_hex8(const std::string &s) { return s.size() == 8 && s.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(ListNames, IdentifiersOfUrlsAndPaths) {
  struct {
    const char *reference;
    const char *stem;  // the identifier without its hash suffix
    bool hashed;
  } cases[] = {
      {"/etc/kestrelix/lists/my.list.txt", "my_list", false},
      {"https://example.com/ru/domains.lst?x=1", "ru_domains", true},
      {"https://lists.example.org/domains.txt", "domains", true},
      {"https://my-host.example.com/", "my_host_example_com", true},
      {"https://host.example", "host", true},
      // User information is a credential: a name never carries it.
      {"https://user:secret@my-host.example.com/", "my_host_example_com", true},
      {"https://user:secret@host.example", "host", true},
      {"http://user:secret@nodots/list.txt", "nodots_list", true},
      {"https://token@lists.example.org/domains.txt?key=secret", "domains", true},
  };
  for (const auto &c : cases) {
    std::string id = list_name_from_url(c.reference);
    if (!c.hashed) {
      EXPECT_EQ(id, c.stem) << c.reference;
      continue;
    }
    ASSERT_GT(id.size(), 5u) << c.reference;
    EXPECT_EQ(id.substr(0, id.size() - 5), c.stem) << c.reference;
    EXPECT_EQ(id[id.size() - 5], '_') << c.reference;
  }
  std::string long_url = "https://example.com/" + std::string(80, 'a') + ".txt";
  std::string id = list_name_from_url(long_url.c_str());
  EXPECT_EQ(id.size(), 63u);
  EXPECT_EQ(id.substr(0, 58), std::string(58, 'a'));
  // A reference without a usable file name is named after its own hash.
  std::string bare = list_name_from_url("/etc/kestrelix/lists/");
  EXPECT_EQ(bare.substr(0, 5), "list_");
  EXPECT_TRUE(is_hex8(bare.substr(5))) << bare;
  EXPECT_EQ(list_name_from_url("/etc/kestrelix/lists/"), bare);
  EXPECT_NE(list_name_from_url("/etc/kestrelix/other/"), bare);
  char untouched[LIST_NAME_MAX] = "keep";
  list_name_from_url(nullptr, untouched);
  EXPECT_STREQ(untouched, "keep");
}

TEST(ListNames, HashedNamesKeepTheirTailWhenCut) {
  char out[128];
  build_hashed_name(out, sizeof(out), "p_", "", nullptr, "k", "d", "_s", '-');
  std::string s = out;
  EXPECT_EQ(s.substr(0, 15), "p_unknown-item-");
  EXPECT_TRUE(is_hex8(s.substr(15, 8))) << s;
  EXPECT_EQ(s.substr(23), "_s");
  // The same hash when part A is given as "unknown" explicitly.
  char again[128];
  build_hashed_name(again, sizeof(again), "p_", "unknown", "item", "k", "d", "_s", '-');
  EXPECT_STREQ(out, again);

  std::string long_a(300, 'a');
  char small[32];
  build_hashed_name(small, sizeof(small), "pre_", long_a.c_str(), "b", "k", "d", "_suf", '_');
  s = small;
  EXPECT_EQ(s.size(), 31u);
  EXPECT_EQ(s.substr(s.size() - 13), s.substr(s.size() - 13, 1) + s.substr(s.size() - 12));
  EXPECT_EQ(s.substr(s.size() - 4), "_suf");
  EXPECT_TRUE(is_hex8(s.substr(s.size() - 12, 8))) << s;

  char tiny[12];
  build_hashed_name(tiny, sizeof(tiny), "pre_", "a", "b", "k", "d", "_s", '_');
  EXPECT_EQ(std::string(tiny).substr(0, 4), "pre_");
  EXPECT_EQ(std::strlen(tiny), 11u);
}

TEST(ListNames, TagsChangeWithKindSectionAndReference) {
  std::string tag = build_list_tag("remote", "main", "https://example.com/ru/domains.lst");
  std::string id = list_name_from_url("https://example.com/ru/domains.lst");
  EXPECT_EQ(tag.substr(0, 12 + id.size() + 1), "remote-main-" + id + "-");
  EXPECT_TRUE(is_hex8(tag.substr(tag.size() - 8))) << tag;
  EXPECT_NE(tag, build_list_tag("remote-ip", "main", "https://example.com/ru/domains.lst"));
  EXPECT_NE(tag, build_list_tag("remote", "other", "https://example.com/ru/domains.lst"));
  EXPECT_NE(tag, build_list_tag("remote", "main", "https://example.com/ru/domains.lst?v=2"));
  EXPECT_EQ(tag, build_list_tag("remote", "main", "https://example.com/ru/domains.lst"));
}

TEST(ListNames, SetNamesAreSanitised) {
  char out[128];
  pc_dns_set_name_community(out, "kids", "social-media.v2");
  for (const char *p = out; *p; ++p) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(*p)) || *p == '_') << out;
  EXPECT_EQ(std::string(out).rfind("pc_dns_kids_social_media_v2_", 0), 0u) << out;
}

TEST(ListNames, MixedListPath) {
  std::string out;
  pc_mixed_list_json_path("s1", "/etc/lists/own.json", out);
  EXPECT_EQ(out, "/etc/lists/own.json");
  pc_mixed_list_json_path("s1", "https://example.com/a.txt", out);
  EXPECT_EQ(out, env_path("/tmp/kestrelix/rulesets") + "/" + build_list_tag("remote-mixed", "s1", "https://example.com/a.txt") + ".json");
  std::string keep = "x";
  pc_mixed_list_json_path(nullptr, "a", keep);
  EXPECT_EQ(keep, "x");
}

TEST(ListNames, LiveDnsmasqSetsAreCollectedOnce) {
  std::string root = http_test::temp_dir();
  env_fake_scope fake(root);
  std::string dir = root + "/tmp/dnsmasq.d";
  std::vector<std::string> names;
  EXPECT_EQ(dnsmasq_scan_live_nftsets(names), 0);  // no directory yet
  EXPECT_TRUE(names.empty());
  ASSERT_EQ(mkdir_p(dir.c_str(), 0755), 0);
  ASSERT_EQ(file_write_text((dir + "/kestrelix-s1.conf").c_str(),
                            "nftset=/a.example/4#inet#kestrelix#set_a,6#inet#kestrelix#set_a6\n"
                            "nftset=/b.example/4#inet#kestrelix#set_a\n"),
            0);
  ASSERT_EQ(file_write_text((dir + "/pc-kids.conf").c_str(), "nftset=/c.example/4#inet#kestrelix#pc_set\n"), 0);
  ASSERT_EQ(file_write_text((dir + "/other.conf").c_str(), "nftset=/d/4#inet#kestrelix#foreign\n"), 0);
  ASSERT_EQ(dnsmasq_scan_live_nftsets(names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pc_set", "set_a", "set_a6"}));
}

}  // namespace
