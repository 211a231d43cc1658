// The table generator: batch texts against the recording backend, and the
// same batches applied to the kernel in the test's own network namespace.
#include "config/apply_build.h"
#include "firewall/nft_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/environment.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_load_window.h"
#include "firewall/nft_manager.h"
#include "firewall/nft_setup.h"
#include "firewall/route_localnet.h"
#include "lists/list_names.h"
#include "lists/list_registries.h"
#include "log_capture.h"
#include "tests/firewall/nft_config_fixture.h"
#include "tests/core/net_test_env.h"
#include "tests/firewall/shaped_cidrs.h"
#include "tests/platform/ubus_test_util.h"
#include "tests/support/nft_recording_backend.h"

namespace {

using net_test::sh;
using net_test::sh_out;

config_list arr(const char *json) { return config_list_from_json(json_ptr(json_tokener_parse(json)).get()); }

// The defaults of a loaded configuration, one proxy section with its own
// subnets; the engine's listener on 2154.
config_record_ptr base_config() {
  config_record_ptr c(new config_record());
  c->source_network_interfaces = arr(R"(["br-lan"])");
  c->global_excluded_src_ips = arr("[]");
  c->configured_excluded_ips = arr("[]");
  c->configured_excluded_domains = arr("[]");
  c->desync_mark = std::string("0x40000000");
  c->global_exclude_mode = std::string("route");
  section_record_ptr s(new section_record());
  s->uci_name = "main";
  s->disable_fakeip = true;
  s->user_subnets = arr(R"(["203.0.113.0/24"])");
  s->proxy_string = std::string("vless://x@example.org:443");
  c->sections.push_back(std::move(s));
  return c;
}

using config_fixture = nft_config_fixture;

TEST_F(config_fixture, FreshBatchMatchesTheGoldenTextAndApplies) {
  config_record_ptr c = base_config();
  std::string text = render(c.get());
  std::string golden = slurp(std::string(KX_SOURCE_DIR) + "/tests/firewall/golden_fresh.nft");
  EXPECT_EQ(text, golden);
  ASSERT_TRUE(net_test::enter_private_netns());
  ASSERT_EQ(apply(text), 0);
  std::string listing = sh_out("nft list table inet kestrelix");
  for (const char *want : {"type filter hook prerouting priority mangle; policy accept;",
                           "type route hook output priority mangle; policy accept;",
                           "chain proxy {\n\t\ttype filter hook prerouting priority dstnat; policy accept;",
                           "type nat hook prerouting priority dstnat; policy accept;",
                           "meta mark & 0x00010000 == 0x00010000 meta l4proto tcp tproxy ip to 127.0.0.1:2154"})
    EXPECT_NE(listing.find(want), std::string::npos) << want << "\n" << listing;
  c->block_dot_doq = true;
  ASSERT_EQ(apply(render(c.get())), 0);  // a second fresh build replaces the first
  EXPECT_NE(sh_out("nft list chain inet kestrelix dns_853_block").find("priority mangle - 1"), std::string::npos);
}

TEST_F(config_fixture, HostileValuesAreSkippedAndTheBatchStillApplies) {
  config_record_ptr c = base_config();
  c->source_network_interfaces = arr(R"(["br-lan", "0wan", "bad name\"; flush ruleset"])");
  c->global_excluded_src_ips = arr(R"(["10.0.0.0/8; flush ruleset", "192.0.2.0/24"])");
  c->desync_mark = std::string("0x1ffffffff");  // beyond 32 bits
  c->sections[0]->user_subnets = arr(R"(["198.51.100.0/24 } ; flush ruleset", "198.51.100.0/24"])");
  c->sections[0]->community_lists = arr(R"(["ru{evil}"])");
  c->sections[0]->uci_name = "main";
  std::string text = render(c.get());
  EXPECT_EQ(text.find("flush ruleset"), std::string::npos);
  EXPECT_EQ(text.find("{evil}"), std::string::npos);
  EXPECT_NE(text.find("add element inet kestrelix interfaces { \"0wan\" }"), std::string::npos);
  EXPECT_EQ(text.find("0x1ffffffff"), std::string::npos);
  EXPECT_TRUE(logged("Invalid IP in global_excluded_src_ips: 10.0.0.0/8; flush ruleset, skipping"));
  EXPECT_TRUE(logged("Invalid subnet in user_subnets: 198.51.100.0/24 } ; flush ruleset, skipping"));
  ASSERT_TRUE(net_test::enter_private_netns());
  ASSERT_EQ(sh("nft add table inet witness"), 0);
  ASSERT_EQ(apply(text), 0);
  EXPECT_EQ(sh("nft list table inet witness >/dev/null"), 0);
  EXPECT_NE(sh_out("nft list set inet kestrelix interfaces").find("\"0wan\""), std::string::npos);
}

// The fingerprint is the generator's text: the table it would build, never
// what the kernel holds, so computing it asks the kernel nothing.
TEST_F(config_fixture, FingerprintsFollowTheGeneratorTextAlone) {
  nft_recording_backend rec;
  config_record_ptr c = base_config();
  apply_build build = started(c.get());
  uint64_t a = config_nftables_batch_fingerprint(c.get(), build);
  EXPECT_NE(a, 0u);
  EXPECT_EQ(config_nftables_batch_fingerprint(c.get(), build), a);
  EXPECT_TRUE(rec.texts().empty()) << rec.texts().front();
  std::vector<std::string> live;
  std::vector<nft_deferred_set_action> deferred;
  nft_batch_ptr batch;
  ASSERT_EQ(nft_config_generate(c.get(), build, nullptr, 0, {nullptr, &live, &deferred}, batch), 0);
  std::string text;
  ASSERT_EQ(nft_batch_read_text(batch.get(), text), 0);
  nft_batch_abort(std::move(batch));
  EXPECT_EQ(a, nft_batch_text_fingerprint(text));
  c->sections[0]->user_subnets = arr(R"(["203.0.113.0/25"])");
  EXPECT_NE(config_nftables_batch_fingerprint(c.get(), build), a);
  EXPECT_EQ(nft_batch_text_fingerprint(""), (5381ull * 33) ^ 0x1f);
}

// dnsmasq fills sets between rebuilds; a live rebuild keeps those the new
// dnsmasq files still feed and never deletes the table.
TEST_F(config_fixture, LiveRebuildKeepsTheSetsDnsmasqStillFeeds) {
  ASSERT_TRUE(net_test::enter_private_netns());
  config_record_ptr c = base_config();
  c->sections[0]->user_domains = arr(R"(["example.org"])");
  ASSERT_EQ(apply(render(c.get())), 0);
  ASSERT_EQ(sh("nft 'add element inet kestrelix dns_main_user { 192.0.2.7 }; "
               "add set inet kestrelix old_fed { type ipv4_addr; }; add set inet kestrelix stray { type ipv4_addr; }'"),
            0);
  std::string stage = root.path + "/stage";
  ASSERT_EQ(sh("mkdir -p '" + stage + "'"), 0);
  std::ofstream(stage + "/kestrelix-main.conf") << "nftset=/example.org/4#inet#kestrelix#dns_main_user\n";
  dnsmasq_export ex{stage, "", {}};
  config_nftables_set_dnsmasq_snapshot({"dns_main_user", "old_fed"});
  // fw4 without its input chain: the post-apply step fails after the apply.
  ASSERT_EQ(sh("nft add table inet fw4"), 0);
  apply_build build = started(c.get());
  ASSERT_EQ(setup_nftables_batch(c.get(), build, &ex, 1), -1);
  std::string listing = sh_out("nft list table inet kestrelix");
  EXPECT_NE(sh_out("nft list set inet kestrelix dns_main_user").find("192.0.2.7"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("set stray"), std::string::npos);
  EXPECT_NE(listing.find("set old_fed"), std::string::npos);  // left for the deferred clean-up
  ASSERT_EQ(config_nftables_deferred_actions().size(), 1u);
  EXPECT_EQ(config_nftables_deferred_actions()[0].set, "old_fed");
  EXPECT_FALSE(config_nftables_deferred_actions()[0].flush);
  EXPECT_TRUE(logged("Failed to install fw4 tproxy accept rule"));
  // the DNS-hijack share this call took is given back after the failure
  EXPECT_EQ(slurp(root.path + "/proc/sys/net/ipv4/conf/all/route_localnet").substr(0, 1), "0");
  EXPECT_EQ(route_localnet_owners(), 0);
}

TEST_F(config_fixture, RejectedBatchLeavesTheOldTable) {
  ASSERT_TRUE(net_test::enter_private_netns());
  config_record_ptr c = base_config();
  ASSERT_EQ(apply(render(c.get())), 0);
  EXPECT_EQ(apply("add table inet kestrelix\nadd rule inet kestrelix missing counter\n"), -1);
  EXPECT_TRUE(logged("nft apply error: "));
  EXPECT_TRUE(logged("Failed nft batch apply saved in /tmp/kestrelix/nft_failed/last_batch.nft"));
  EXPECT_EQ(nft_count_chains("inet", "kestrelix"), 4);
}

int g_windows_opened = 0;

// The global exclusion list goes over the bulk element path: after a fresh
// build and after a live rebuild with a shorter list, each family's set
// holds exactly an independent merge of the list (Python's ipaddress), and
// the script carries no element of it. Both families' loads of an apply
// share one load window.
TEST_F(config_fixture, GlobalExclusionSetHoldsExactlyTheMergedList) {
  ASSERT_TRUE(net_test::enter_private_netns());
  g_windows_opened = 0;
  nft_load_window_install({[] { g_windows_opened++; }, nullptr});
  std::vector<std::string> big = shaped::cidrs(20000, false, 7);  // two transactions' worth
  std::vector<std::string> big6 = shaped::cidrs(2000, true, 8);
  big.insert(big.end(), big6.begin(), big6.end());
  big.insert(big.end(), {"10.0.0.0/8", "10.1.0.0/16", "192.0.2.0/25", "192.0.2.128/25", "not-an-address",
                         "198.51.100.0/24 } ; flush ruleset", "2001:db8::/48", "2001:db8:0:1::/64"});
  std::vector<std::string> small = {"192.0.2.7", "2001:db8::1", "203.0.113.0/24"};
  config_record_ptr c = base_config();
  ipv6_in_force = true;
  c->global_exclude_mode = std::string("nftset");
  for (const auto *list : {&big, &small}) {
    c->nft_excluded_ips.clear();
    for (const auto &e : *list) c->nft_excluded_ips.emplace_back(e.c_str());
    const bool live = list == &small;
    std::vector<std::string> live_sets;
    std::vector<nft_deferred_set_action> deferred;
    nft_batch_ptr batch;
    apply_build build = started(c.get());
    ASSERT_EQ(nft_config_generate(c.get(), build, nullptr, live ? 1 : 0, {nullptr, &live_sets, &deferred}, batch), 0);
    std::string script;
    ASSERT_EQ(nft_batch_read_text(batch.get(), script), 0);
    EXPECT_EQ(script.find("add element inet kestrelix global_exclude_ip"), std::string::npos) << "elements in the script";
    const int windows = g_windows_opened;
    ASSERT_EQ(nft_batch_apply(std::move(batch)), 0);
    EXPECT_EQ(g_windows_opened, windows + 1);

    std::string lines, checks;
    for (const auto &e : *list) lines += e + "\n";
    std::ofstream(root.path + "/excluded.cidrs") << lines;
    for (int family : {4, 6}) {
      std::string json = root.path + "/excluded" + std::to_string(family) + ".json";
      ASSERT_EQ(sh(std::string("nft -j list set inet kestrelix global_exclude_ip") + (family == 6 ? "6" : "") + " > " + json), 0);
      checks += " " + std::to_string(family) + " " + root.path + "/excluded.cidrs " + json;
    }
    std::istringstream verdicts(sh_out("python3 " KX_SOURCE_DIR "/tests/firewall/nft_set_matches_merge.py" + checks));
    std::string line;
    for (const char *family : {"IPv4", "IPv6"}) {
      ASSERT_TRUE(std::getline(verdicts, line));
      EXPECT_EQ(line, "match") << family << (live ? " after the live rebuild" : " after the fresh build");
    }
  }
  EXPECT_TRUE(logged("Invalid IP in global excluded IPs: not-an-address, skipping"));
  nft_load_window_install({});
}

// A section with its own subnet list file of `cidrs`; the file is written
// under the test's root.
config_record_ptr subnet_list_config(const std::string &root, const std::vector<std::string> &cidrs) {
  std::string json = R"({"nets":[)";
  for (size_t i = 0; i < cidrs.size(); i++) json += (i ? ",\"" : "\"") + cidrs[i] + "\"";
  json += "]}";
  std::string path = root + "/own-nets.json";
  std::ofstream(path) << json;
  config_record_ptr c = base_config();
  c->sections[0]->user_subnet_lists.clear();
  c->sections[0]->user_subnet_lists.emplace_back(path.c_str());
  return c;
}

// What a live rebuild and the fingerprints after it ask nftables: the
// table's names and single objects, never a listing that would carry the
// elements of its sets (a 200,000-CIDR list made each such listing cost
// seconds). The list's elements go over the bulk path, not into the script.
TEST_F(config_fixture, ALoadAndItsFingerprintNeverListSetContents) {
  nft_recording_backend rec;
  rec.respond([](const std::string &text, std::string &out, std::string &err) {
    if (text == "get table inet kestrelix") out = "handle 7 use 12";
    if (text == "list names inet kestrelix") out = "chain mangle\nchain proxy\nset usr_main_subnets\nset localv4\n";
    if (text.rfind("get set inet kestrelix global_exclude_geoip", 0) == 0 || text == "list chain ip filter INPUT") {
      err = "Error: No such file or directory";
      return -1;
    }
    return 0;
  });
  config_record_ptr c = subnet_list_config(root.path, {"10.20.0.0/16", "10.30.0.0/16", "10.30.1.0/24"});
  apply_build build = started(c.get());
  ASSERT_EQ(setup_nftables_batch(c.get(), build, nullptr, 1), 0);
  EXPECT_NE(config_nftables_batch_fingerprint(c.get(), build), 0u);
  // Listings of fw4's input chain and of the Tailscale chain read other
  // tables' rules; nothing may list this table or any set.
  bool loaded = false;
  for (const std::string &t : rec.texts()) {
    const bool foreign_chain = t == "list chain inet fw4 input" || t == "list chain ip filter INPUT";
    if (t.rfind("list ", 0) == 0 && !foreign_chain) {
      EXPECT_EQ(t, "list names inet kestrelix");
    }
    if (t.rfind("add element inet kestrelix usrl_main_own_nets_", 0) == 0) {
      loaded = true;
      EXPECT_NE(t.find("{ 10.20.0.0/16, 10.30.0.0/16 }"), std::string::npos) << t;
    } else {
      EXPECT_EQ(t.find("10.30.0.0/16"), std::string::npos) << "list elements in a script: " << t;
    }
  }
  EXPECT_TRUE(loaded);
  EXPECT_NE(std::find(rec.texts().begin(), rec.texts().end(), "get table inet fw4"), rec.texts().end());
}

// The kernel refuses the elements of one list's set: the table goes in with
// that set emptied and every other set loaded, the list is named with its
// section and noted missing, and no fingerprint is kept, so the next reload
// builds the table again rather than take it for built.
TEST_F(config_fixture, ARefusedListLoadLeavesTheRestAppliedAndNoFingerprint) {
  lists_loader_reset_section_stats();
  lists_report_forget();
  nft_recording_backend rec;
  rec.respond([](const std::string &text, std::string &, std::string &err) {
    if (text.rfind("add element inet kestrelix usrl_main_own_nets_", 0) == 0) {
      err = "Error: Could not process rule: Cannot allocate memory";
      return -1;
    }
    if (text.rfind("get ", 0) == 0 || text == "list chain ip filter INPUT") {
      err = "Error: No such file or directory";
      return -1;
    }
    return 0;
  });
  config_record_ptr c = subnet_list_config(root.path, {"10.20.0.0/16"});
  apply_build build = started(c.get());
  ASSERT_EQ(setup_nftables_batch(c.get(), build, nullptr, 0), 0);
  EXPECT_EQ(build.nft_table_fingerprint, 0u);
  bool flushed = false, own_loaded = false;
  for (const std::string &t : rec.texts()) {
    flushed = flushed || t.rfind("flush set inet kestrelix usrl_main_own_nets_", 0) == 0;
    own_loaded = own_loaded || t.rfind("add element inet kestrelix usr_main_subnets { 203.0.113.0/24 }", 0) == 0;
  }
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(own_loaded);
  const std::string path = root.path + "/own-nets.json";
  const std::string tag = build_list_tag("local-ip", "main", path.c_str());
  EXPECT_TRUE(logged("Section main: list " + tag + " not applied: " + path + " cannot be loaded into its nft set"));
  json_object *missing = lists_loader_missing_lists("main");
  ASSERT_NE(missing, nullptr);
  EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(missing, 0)), tag.c_str());
  lists_loader_reset_section_stats();
  lists_report_forget();
}

// A file subnet list on a real table: a live rebuild over the table with
// the list's elements loaded over the bulk path inside the apply's one load
// window; the live set answers for an address inside and not for one
// outside, and holds exactly an independent merge of the file.
TEST_F(config_fixture, FileSubnetListLoadsInBulkInOneWindow) {
  ASSERT_TRUE(net_test::enter_private_netns());
  std::vector<std::string> cidrs = shaped::cidrs(20000, false, 53);  // two transactions' worth
  std::vector<std::string> own = cidrs;
  own.insert(own.end(), {"203.0.113.0/24", "not-an-address"});
  config_record_ptr c = subnet_list_config(root.path, own);
  apply_build build = started(c.get());
  ASSERT_EQ(setup_nftables_batch(c.get(), build, nullptr, 0), 0);
  g_windows_opened = 0;
  nft_load_window_install({[] { g_windows_opened++; }, nullptr});
  ASSERT_EQ(setup_nftables_batch(c.get(), build, nullptr, 1), 0);
  nft_load_window_install({});
  EXPECT_EQ(g_windows_opened, 1);
  nft_table_names names;
  ASSERT_EQ(nft_table_names_of("inet", "kestrelix", names), 1);
  std::string set, all_sets;
  for (const auto &n : names.sets) {
    // The IPv6 set is the IPv4 set's name with "6" added; the name's hash
    // may itself end in a 6, so the IPv4 set is the shorter of the two.
    if (n.rfind("usrl_main_own_nets_", 0) == 0 && (set.empty() || n.size() < set.size())) set = n;
    all_sets += n + " ";
  }
  ASSERT_FALSE(set.empty()) << "sets: " << all_sets << "\n" << sh_out("nft -t list sets 2>&1 | head -50");
  EXPECT_EQ(sh("nft get element inet kestrelix " + set + " '{ 203.0.113.77 }' >/dev/null"), 0);
  bool outside_found = false;
  for (const char *probe : {"192.0.2.1", "198.51.100.1", "100.64.0.1"}) {
    bool inside = false;
    nft_interval a;
    ASSERT_TRUE(nft_interval_parse(probe, false, a));
    for (const auto &e : own) {
      nft_interval i;
      if (nft_interval_parse(e, false, i) && i.first <= a.first && a.first <= i.last) inside = true;
    }
    if (inside) continue;
    outside_found = true;
    EXPECT_NE(sh(std::string("nft get element inet kestrelix ") + set + " '{ " + probe + " }' >/dev/null 2>&1"), 0) << probe;
  }
  EXPECT_TRUE(outside_found);
  std::string lines;
  for (const auto &e : own) lines += e + "\n";
  std::ofstream(root.path + "/own.cidrs") << lines;
  std::string json = root.path + "/own.json";
  ASSERT_EQ(sh("nft -j list set inet kestrelix " + set + " > " + json), 0);
  EXPECT_EQ(sh_out("python3 " KX_SOURCE_DIR "/tests/firewall/nft_set_matches_merge.py 4 " + root.path + "/own.cidrs " + json), "match\n");
}

// The fingerprint setup records is the one of the batch the kernel got, the
// same a render of the same inputs gives however the table was built: live
// with no table there yet, fresh, live over its own fixed, dnsmasq-fed and
// reused GeoIP sets. A list file that changes after the prepared
// fingerprint shows in the recorded one; a failed setup records none.
TEST_F(config_fixture, SetupRecordsTheFingerprintOfTheTableItBuilt) {
  ASSERT_TRUE(net_test::enter_private_netns());
  config_record_ptr c = subnet_list_config(root.path, {"10.20.0.0/16", "10.30.1.0/24"});
  c->sections[0]->user_domains = arr(R"(["example.org"])");
  c->global_exclude_mode = std::string("nftset");
  c->nft_excluded_ips = arr(R"(["192.0.2.0/24"])");
  c->exclude_local_subnets = true;
  apply_build build = started(c.get());
  build.global.excluded_geoip_cidrs = arr(R"(["198.18.0.0/15"])");
  for (int mode : {1, 0, 1}) {
    const uint64_t prepared = config_nftables_batch_fingerprint(c.get(), build);
    ASSERT_NE(prepared, 0u);
    ASSERT_EQ(setup_nftables_batch(c.get(), build, nullptr, mode), 0) << mode;
    EXPECT_EQ(build.nft_table_fingerprint, prepared) << mode;
  }
  const uint64_t before_change = config_nftables_batch_fingerprint(c.get(), build);
  subnet_list_config(root.path, {"10.40.0.0/16"});
  ASSERT_EQ(setup_nftables_batch(c.get(), build, nullptr, 1), 0);
  EXPECT_NE(build.nft_table_fingerprint, before_change);
  EXPECT_EQ(build.nft_table_fingerprint, config_nftables_batch_fingerprint(c.get(), build));
  nft_table_names names;
  ASSERT_EQ(nft_table_names_of("inet", "kestrelix", names), 1);
  std::string set;
  for (const auto &n : names.sets)
    if (n.rfind("usrl_main_own_nets_", 0) == 0 && (set.empty() || n.size() < set.size())) set = n;
  EXPECT_EQ(sh("nft get element inet kestrelix " + set + " '{ 10.40.1.1 }' >/dev/null"), 0);
  // fw4 without its input chain: the post-apply step fails.
  ASSERT_EQ(sh("nft add table inet fw4"), 0);
  ASSERT_EQ(setup_nftables_batch(c.get(), build, nullptr, 1), -1);
  EXPECT_EQ(build.nft_table_fingerprint, 0u);
}

}  // namespace
