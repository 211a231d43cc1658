// A community list of the service in mode v2, applied by the real daemon in
// a private router (see router_sandbox.h) with real nftables: downloaded from
// the service peer, it reaches the section's address set in the kernel, the
// dnsmasq files that fill its domain set, and the rule sets the engine is
// given.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json_helpers.h"
#include "http_test_env.h"
#include "tests/apply/router_sandbox.h"
#include "tests/core/net_test_env.h"
#include "tests/daemon/daemon_sandbox.h"

using namespace daemon_sandbox;
using net_test::sh;
using net_test::sh_out;

namespace {

// The download, the staged build and the engine's start under ASan on a
// busy machine.
constexpr int kApplyWait = 240000;
constexpr int kStopWait = 60000;

constexpr const char *kApplied = "[config_reload] Configuration applied successfully";
constexpr const char *kRebuildFailed = "[daemon] Config rebuild failed";

// A string member's text; empty when there is none.
std::string member_text(json_object *object, const char *key) {
  const char *text = json_object_get_string(json_object_object_get(object, key));
  return text ? text : "";
}

// The strings of a JSON array, sorted; empty for anything else.
std::vector<std::string> sorted_strings(json_object *array) {
  std::vector<std::string> out;
  if (!json_object_is_type(array, json_type_array)) return out;
  for (size_t i = 0; i < json_object_array_length(array); ++i)
    out.push_back(json_object_get_string(json_object_array_get_idx(array, i)));
  std::sort(out.begin(), out.end());
  return out;
}

class CommunityListApply : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(router_sandbox::enter(sb_, "\toption log_level 'debug'\n"));
    // The service's requests carry the device identifier: the LAN link's
    // address.
    ASSERT_EQ(sh("ip link add br-lan type veth peer name kxpeer0 && ip link set br-lan address 02:00:00:aa:bb:cc"), 0);
    api_ = http_test::start_http();
    ASSERT_TRUE(api_.ok());
  }

  // The rules of the rule set the engine's configuration gives under `tag`
  // (a local file); none when it gives none.
  json_ptr engine_rule_set(const std::string &tag) const {
    std::error_code ec;
    for (const auto &file : std::filesystem::directory_iterator(sb_.tmp_dir() + "/kestrelix/sing-box.d", ec)) {
      json_ptr doc = json_parse_strict(read_text(file.path().string()));
      json_object *route = nullptr, *sets = nullptr;
      if (!doc || !json_object_object_get_ex(doc.get(), "route", &route) ||
          !json_object_object_get_ex(route, "rule_set", &sets))
        continue;
      for (size_t i = 0; i < json_object_array_length(sets); ++i) {
        json_object *entry = json_object_array_get_idx(sets, i);
        if (member_text(entry, "tag") != tag) continue;
        const std::string path = member_text(entry, "path");
        if (path.rfind("/tmp/", 0) != 0) return nullptr;
        json_ptr rules = json_parse_strict(read_text(sb_.tmp_dir() + path.substr(4)));
        json_object *list = nullptr;
        if (!rules || !json_object_object_get_ex(rules.get(), "rules", &list)) return nullptr;
        return json_ptr(json_object_get(list));
      }
    }
    return nullptr;
  }

  sandbox sb_;
  router_sandbox::dnsmasq_reaper reaper_{sb_};
  http_test::peer api_;
};

// "messengers" (its addresses always taken) on the router's proxy section
// without FakeIP: the section's address set holds Telegram's group of the
// IPv4 file as /24 networks, the other group and the entry that is no
// address left out; dnsmasq fills the domain set with the names of every
// group; the engine gets both rule sets with the same entries.
TEST_F(CommunityListApply, AV2ListReachesTheNftSetsAndTheEngineRuleSets) {
  const std::string api = "http://127.0.0.1:" + std::to_string(api_.port()) + "/maker";
  sb_.write_config(read_text(sb_.config()) + "\nconfig settings 'settings'\n\toption api 'v2'\n\toption api_base '" + api +
                   "'\n\toption api_fallback_base '" + api + "'\n" +
                   "\nconfig section 'example'\n\tlist community_lists 'messengers'\n");
  const pid_t pid = sb_.start({"-v", "daemon"});
  ASSERT_GT(pid, 0);
  bool applied = false, failed = false;
  eventually(
      [&] {
        applied = sandbox::count(pid, kApplied) > 0;
        failed = sandbox::count_prefix(pid, kRebuildFailed) > 0;
        return applied || failed;
      },
      kApplyWait);
  ASSERT_TRUE(applied) << (failed ? "the apply failed\n" : "the apply did not complete\n") << log_of(pid);
  EXPECT_GE(api_.count("path", "/maker/v2/community-lists/messengers?"), 2);  // the domains and the IPv4 file

  for (const std::string &line : sandbox::texts(pid))
    EXPECT_EQ(line.find("list messengers not applied"), std::string::npos) << line;
  const std::string set = sh_out("nft list set inet kestrelix rs_example_messengers 2>&1");
  EXPECT_NE(set.find("elements = { 10.10.0.0/24, 10.10.100.0/24 }"), std::string::npos) << set << log_of(pid);
  const std::string dnsmasq = sh_out("cat " + sb_.tmp_dir() + "/dnsmasq.d/* 2>/dev/null");
  for (const char *name : {"telegram.org", "messengers.example"})
    EXPECT_NE(dnsmasq.find(std::string("nftset=/") + name + "/"), std::string::npos) << name << "\n" << dnsmasq;

  json_ptr domains = engine_rule_set("community-example-messengers");
  ASSERT_TRUE(domains) << sh_out("cat " + sb_.tmp_dir() + "/kestrelix/sing-box.d/*.json");
  ASSERT_EQ(json_object_array_length(domains.get()), 1u);
  EXPECT_EQ(sorted_strings(json_object_object_get(json_object_array_get_idx(domains.get(), 0), "domain_suffix")),
            (std::vector<std::string>{"messengers.example", "telegram.org"}))
      << json_object_to_json_string(domains.get());
  json_ptr ranges = engine_rule_set("community-ip-example-messengers");
  ASSERT_TRUE(ranges) << sh_out("cat " + sb_.tmp_dir() + "/kestrelix/sing-box.d/*.json");
  ASSERT_EQ(json_object_array_length(ranges.get()), 1u);
  EXPECT_EQ(sorted_strings(json_object_object_get(json_object_array_get_idx(ranges.get(), 0), "ip_cidr")),
            (std::vector<std::string>{"10.10.0.0/24", "10.10.100.0/24"}))
      << json_object_to_json_string(ranges.get());

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(sb_.wait_exit(pid, kStopWait), 0) << log_of(pid);
  EXPECT_EQ(router_sandbox::runtime_leftovers(sb_), "") << log_of(pid);
}

}  // namespace
