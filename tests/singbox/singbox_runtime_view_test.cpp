// The runtime view of the live split directory and the selector preferences.
#include "singbox/singbox_runtime_view.h"

#include <sys/stat.h>

#include <filesystem>

#include <string>

#include <gtest/gtest.h>

#include "core/environment.h"
#include "json_test_util.h"
#include "platform/uci_test_fixture.h"

namespace {

class RuntimeViewTest : public ::testing::Test {
 protected:
  void put(const std::string &name, const std::string &text) {
    std::string dir = tree_.root + "/tmp/kestrelix/sing-box.d";
    std::filesystem::create_directories(dir);
    uci_temp_tree::write(dir + "/" + name, text);
  }
  uci_temp_tree tree_;
  env_fake_scope env_{tree_.root};
};

TEST_F(RuntimeViewTest, MissingDirectoryGivesAnEmptyView) {
  singbox_runtime_view view;
  ASSERT_EQ(singbox_runtime_config_load(&view), 0);
  EXPECT_EQ(compact(view.root.get()), "{}");
  EXPECT_EQ(singbox_runtime_find_fakeip_server(&view), nullptr);
  EXPECT_FALSE(singbox_runtime_has_section_outbound(&view, nullptr, "s"));
}

TEST_F(RuntimeViewTest, FilesMergeInNameOrderAndBadOnesAreCountedNotFatal) {
  put("30-outbounds.json", R"({"outbounds":[{"type":"direct","tag":"s__section"}],"route":{"final":"a"}})");
  put("10-dns.json", R"({"dns":{"servers":[{"type":"fakeip","tag":"dns-fakeip","inet6_range":"2001:2::/48"},)"
                     R"({"type":"https","tag":"long","server":")" + std::string(300, 'h') +
                         R"(","server_port":443,"path":"/dns-query"}]}})");
  put("50-custom-arr.json", "[1,2]");
  put("50-custom-clash.json", R"({"route":5,"outbounds":[{"type":"direct","tag":"lost"}]})");
  put("50-custom-more.json", R"({"outbounds":[{"type":"direct","tag":"x-0"}],"route":{"final":"b"}})");
  put("notes.txt", "{}");
  singbox_runtime_view view;
  ASSERT_EQ(singbox_runtime_config_load(&view), 0);
  EXPECT_EQ(view.files_seen, 5u);
  EXPECT_EQ(view.files_invalid, 2u);
  EXPECT_EQ(view.first_invalid, "50-custom-arr.json");
  json_object *outbounds = singbox_runtime_get_array(&view, "outbounds");
  EXPECT_EQ(compact(outbounds), R"([{"type":"direct","tag":"s__section"},{"type":"direct","tag":"x-0"}])");
  EXPECT_EQ(compact(singbox_runtime_get_object(&view, "route")), R"({"final":"a"})");  // the earlier file wins
  singbox_dns_server_info info;
  ASSERT_TRUE(singbox_runtime_get_dns_server(&view, "long", &info));
  EXPECT_EQ(info.server.size(), 255u);
  EXPECT_EQ(info.server_port, 443);
  EXPECT_EQ(info.path, "/dns-query");
  EXPECT_TRUE(singbox_runtime_fakeip_has_ipv6(&view));
  EXPECT_FALSE(singbox_runtime_get_dns_server(&view, "none", &info));
  EXPECT_TRUE(singbox_runtime_has_section_outbound(&view, nullptr, "s"));
  EXPECT_TRUE(singbox_runtime_has_section_outbound(&view, nullptr, "x"));
  json_ptr status = parse(R"({"wrapper_tag":"gone","outbound_tags":["nope","x-0"]})");
  EXPECT_TRUE(singbox_runtime_has_section_outbound(&view, status.get(), "q"));
  json_ptr stale = parse(R"({"primary_outbound_tag":"gone"})");
  EXPECT_FALSE(singbox_runtime_has_section_outbound(&view, stale.get(), "s"));
}

TEST(SelectorPreferences, ChangedOnlyWhenDifferentAndLongValuesIgnored) {
  json_ptr state(json_object_new_object());
  bool changed = false;
  EXPECT_EQ(runtime_state_set_selector_preference(state.get(), "sel", "m1", &changed), 0);
  EXPECT_TRUE(changed);
  EXPECT_EQ(runtime_state_set_selector_preference(state.get(), "sel", "m1", &changed), 0);
  EXPECT_FALSE(changed);
  std::string member;
  EXPECT_EQ(runtime_state_get_selector_preference(state.get(), "sel", &member), 1);
  EXPECT_EQ(member, "m1");
  runtime_state_set_selector_preference(state.get(), "sel", std::string(256, 'm').c_str(), &changed);
  EXPECT_EQ(runtime_state_get_selector_preference(state.get(), "sel", &member), 0);
  json_ptr boot = parse(R"({"bootstrap":{"whitelist_preferred_member":"wl-3"}})");
  EXPECT_EQ(runtime_state_get_whitelist_preferred_member(boot.get(), &member), 1);
  EXPECT_EQ(member, "wl-3");
}

}  // namespace
