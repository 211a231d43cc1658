// Big lists applied by the real daemon in a private router (see
// router_sandbox.h) with real nftables: a range list of hundreds of
// thousands of entries fills its sets completely without one batch line per
// entry; a list whose reader is refused memory, a truncated rule set and a
// rule set just over the whole-file cap are each either applied everywhere
// or named in an ERR, never lost in silence, and the other sections steer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json_helpers.h"
#include "http_test_env.h"
#include "tests/apply/big_lists.h"
#include "tests/apply/router_sandbox.h"
#include "tests/core/net_test_env.h"
#include "tests/daemon/daemon_sandbox.h"

using namespace daemon_sandbox;
using net_test::sh;
using net_test::sh_out;

namespace {

// Downloads and conversions of lists of hundreds of thousands of entries,
// the staged build and the engine's start, under ASan on a busy machine.
constexpr int kApplyWait = 420000;
constexpr int kStopWait = 60000;
constexpr uint64_t kSeed = 20260311;

constexpr const char *kApplied = "[config_reload] Configuration applied successfully";
constexpr const char *kRebuildFailed = "[daemon] Config rebuild failed";
constexpr const char *kBatchLine = "[nft_manager] Applied nft batch: ";
// The whole-file cap of the readers of a rule set.
constexpr size_t kWholeFileCap = 16u << 20;
// The batch of this router with small lists holds under a hundred
// commands; the elements of a list never make a line of it.
constexpr int kBatchCommandsBound = 1000;

// A section of the router: FakeIP is off on VPN sections; the interface
// does not exist (the daemon defers it).
std::string vpn_section(const std::string &name, const std::string &interface, const std::string &option,
                        const std::string &list) {
  return "\nconfig section '" + name + "'\n\toption connection_type 'vpn'\n\toption interface '" + interface +
         "'\n\tlist " + option + " '" + list + "'\n";
}

// The sets of table inet kestrelix whose names begin with `prefix`,
// shortest first (an IPv4 set before its IPv6 twin, named with a "6").
std::vector<std::string> sets_with_prefix(const std::string &prefix) {
  std::vector<std::string> out;
  for (const std::string &name : router_sandbox::kestrelix_set_names())
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  std::sort(out.begin(), out.end(), [](const std::string &a, const std::string &b) { return a.size() < b.size(); });
  return out;
}

bool has_element(const std::string &set, const std::string &address) {
  return sh("nft get element inet kestrelix " + set + " '{ " + address + " }' >/dev/null 2>&1") == 0;
}

// The live set holds exactly the merge of the CIDRs of `cidr_file` (one a
// line), as nft counts merged intervals.
::testing::AssertionResult set_holds_merge(const std::string &set, const std::string &cidr_file) {
  const std::string listing = cidr_file + "." + set + ".json";
  if (sh("nft -j list set inet kestrelix " + set + " > " + listing) != 0)
    return ::testing::AssertionFailure() << "set " << set << " cannot be listed";
  const std::string verdict = sh_out("python3 " KX_SOURCE_DIR "/tests/firewall/nft_set_matches_merge.py 4 " +
                                     cidr_file + " " + listing + " 2>&1");
  unlink(listing.c_str());
  if (verdict == "match\n") return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "set " << set << ": " << verdict;
}

// The command counts of the batches the daemon applied.
std::vector<int> batch_sizes(pid_t pid) {
  std::vector<int> out;
  for (const std::string &line : sandbox::texts(pid))
    if (line.rfind(kBatchLine, 0) == 0) out.push_back(atoi(line.c_str() + strlen(kBatchLine)));
  return out;
}

// ERR lines (or worse) that name the list (by any of `list_names`: its
// file or its list name) and hold `section` when one is given.
int errors_naming(pid_t pid, const std::vector<std::string> &list_names, const std::string &section = "") {
  int n = 0;
  for (const log_line &l : sandbox::log(pid)) {
    if (l.priority != "daemon.err" && l.priority != "daemon.crit") continue;
    bool named = false;
    for (const std::string &w : list_names) named = named || l.text.find(w) != std::string::npos;
    n += named && l.text.find(section) != std::string::npos;
  }
  return n;
}

// The lines of the dnsmasq nftset files that fill sets whose names begin
// with `prefix`.
size_t nftset_lines(const sandbox &sb, const std::string &prefix) {
  const std::string out =
      sh_out("cat " + sb.tmp_dir() + "/dnsmasq.d/* 2>/dev/null | grep -c '#inet#kestrelix#" + prefix + "'");
  return static_cast<size_t>(atol(out.c_str()));
}

// A rule-set JSON of one rule holding these addresses.
std::string ip_ruleset(const std::vector<std::string> &cidrs) {
  std::string out = "{\"version\":1,\"rules\":[{\"ip_cidr\":[";
  for (size_t i = 0; i < cidrs.size(); ++i) out += (i ? ",\"" : "\"") + cidrs[i] + "\"";
  return out + "]}]}";
}

// The router's address of a CIDR (its first).
std::string network_of(const std::string &cidr) { return cidr.substr(0, cidr.find('/')); }

class BigListApply : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(router_sandbox::enter(sb_, "\toption log_level 'debug'\n"));
    fixtures_ = http_test::temp_dir();
    server_ = http_test::start_fixture_server(fixtures_);
    ASSERT_TRUE(server_.ok());
    // The service API on loopback: the daemon finds the direct route
    // working and downloads the lists over it.
    api_ = http_test::start_http();
    ASSERT_TRUE(api_.ok());
    mkdirs(sb_.state_dir() + "/lists");
  }

  std::string url(const std::string &name) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + "/fixture/" + name;
  }
  // A local list as the daemon sees it, written through the sandbox.
  std::string local_list(const std::string &file, const std::string &body) const {
    write_text(sb_.state_dir() + "/lists/" + file, body);
    return "/etc/kestrelix/lists/" + file;
  }
  // The daemon on the router's configuration plus `sections`, up to its
  // applied configuration (the test ends when it does not get there).
  pid_t start_applied(const std::string &sections, const std::vector<std::string> &env = {}) {
    const std::string api = "http://127.0.0.1:" + std::to_string(api_.port());
    // The engine stand-in reads every rule set at its start, as the engine
    // does: a big one takes it longer than the router's usual 5 s.
    sb_.write_config(read_text(sb_.config()) + "\nconfig settings 'settings'\n\toption api 'v1'\n\toption api_base '" + api +
                     "/api'\n\toption api_fallback_base '" + api + "/fb'\n" +
                     "\nconfig engine 'engine'\n\toption singbox_startup_timeout '120'\n" + sections);
    const pid_t pid = sb_.start({"-v", "daemon"}, env);
    EXPECT_GT(pid, 0);
    // The first apply is the one that must succeed: a failed one ends the
    // wait (the daemon's retries come later).
    bool applied = false, failed = false;
    if (pid > 0)
      eventually(
          [&] {
            applied = sandbox::count(pid, kApplied) > 0;
            failed = sandbox::count_prefix(pid, kRebuildFailed) > 0;
            return applied || failed;
          },
          kApplyWait);
    if (pid > 0 && !applied) {
      ADD_FAILURE() << (failed ? "the apply failed\n" : "the apply did not complete\n") << log_of(pid);
      kill(pid, SIGTERM);
      sb_.wait_exit(pid, kStopWait);
      return -1;
    }
    return pid;
  }
  // The daemon stops in order and leaves the router as it found it.
  void stop(pid_t pid) {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(sb_.wait_exit(pid, kStopWait), 0) << log_of(pid);
    EXPECT_EQ(read_text(sb_.err_path(pid)).find("Sanitizer"), std::string::npos) << read_text(sb_.err_path(pid));
    EXPECT_EQ(router_sandbox::runtime_leftovers(sb_), "") << log_of(pid);
  }
  // The router's own VPN section still marks its subnet.
  static void expect_office_steered() {
    EXPECT_NE(sh_out("nft list table inet kestrelix").find("10.20.0.0/16"), std::string::npos);
  }

  sandbox sb_;
  router_sandbox::dnsmasq_reaper reaper_{sb_};
  std::string fixtures_;
  http_test::peer server_, api_;
};

// 300,000 ranges downloaded for a VPN section: its usrl_ set holds exactly
// the merge of the list, the one set that does (the section runs without
// FakeIP, and those rules match the same set), and the text batch stays as
// small as a small list's.
TEST_F(BigListApply, ARangeListOfHundredsOfThousandsFillsItsSetWithoutABatchLinePerRange) {
  const std::vector<std::string> ranges = big_lists::ranges(300000, kSeed);
  ASSERT_TRUE(http_test::write_fixture(fixtures_, "wide-ranges", big_lists::text(ranges)));
  const std::string cidr_file = fixtures_ + "/wide-ranges.cidrs";
  write_text(cidr_file, big_lists::text(ranges));

  const pid_t pid = start_applied(vpn_section("vr", "wg32", "user_subnet_lists", url("wide-ranges")));
  ASSERT_GT(pid, 0);
  const std::vector<std::string> sets = sets_with_prefix("usrl_vr_");
  ASSERT_FALSE(sets.empty()) << log_of(pid);
  const std::string &set = sets.front();
  EXPECT_TRUE(set_holds_merge(set, cidr_file));
  // A lookup through the kernel, beside the listing above.
  for (size_t i : {size_t{0}, ranges.size() / 2, ranges.size() - 1})
    EXPECT_TRUE(has_element(set, network_of(ranges[i]))) << ranges[i];
  // Outside every range of the list (it holds 1.0.0.0 to 223.255.255.255).
  EXPECT_FALSE(has_element(set, "240.0.0.1"));
  EXPECT_EQ(sets_with_prefix("rs_vr_"), std::vector<std::string>{});
  EXPECT_NE(sh_out("nft list chain inet kestrelix mangle").find("ip daddr @" + set + " meta l4proto { tcp, udp }"), std::string::npos);
  const std::vector<int> batches = batch_sizes(pid);
  ASSERT_FALSE(batches.empty()) << log_of(pid);
  for (int commands : batches) EXPECT_LT(commands, kBatchCommandsBound);
  stop(pid);
}

// A reader of the daemon refused memory (a debug build's cap on the heap in
// use): a local list of 900,000 addresses none of which merges with
// another holds 7.2 MB even as bare 32-bit bounds, more than the whole
// 6 MiB cap, while the rest of this router's apply fits in it (its heap in
// use stays near 1 MiB between steps). The list is named with its
// section in an ERR, none of it is steered half-way, the other sections
// steer (a small list of another VPN section too), and the daemon lives on
// to its orderly stop.
TEST_F(BigListApply, AListWhoseReaderIsRefusedMemoryIsNamedAndTheOtherSectionsSteer) {
#ifdef NDEBUG
  GTEST_SKIP() << "the heap cap is a debug build's";
#endif
  std::vector<std::string> spread;
  for (size_t i = 0; i < 900000; ++i) {
    const size_t block = i / 128;
    spread.push_back("11." + std::to_string(block / 256) + "." + std::to_string(block % 256) + "." +
                     std::to_string(i % 128 * 2) + "/32");
  }
  // A 16 MiB whole-file cap is not what refuses it.
  const std::string body = ip_ruleset(spread);
  ASSERT_LT(body.size(), kWholeFileCap);
  const std::string refused = local_list("refused-list.json", body);
  const std::string few = local_list("few-list.json", ip_ruleset({"10.40.0.0/24", "10.41.0.0/24", "10.42.0.1/32"}));

  const char *asan = getenv("ASAN_OPTIONS");
  const std::string saved = asan ? asan : "";
  setenv("ASAN_OPTIONS", (saved + ":allocator_may_return_null=1").c_str(), 1);
  const pid_t pid = start_applied(vpn_section("huge", "wg34", "user_subnet_lists", refused) +
                                      vpn_section("vs", "wg35", "user_subnet_lists", few),
                                  {"KX_TEST_HEAP_LIMIT_MB=6"});
  setenv("ASAN_OPTIONS", saved.c_str(), 1);
  ASSERT_GT(pid, 0);
  EXPECT_GE(errors_naming(pid, {"refused-list", "refused_list"}, "huge"), 1) << log_of(pid);
  for (const std::string &set : sets_with_prefix("usrl_huge_")) {
    EXPECT_FALSE(has_element(set, "11.0.0.0")) << set;
    EXPECT_FALSE(has_element(set, network_of(spread.back()))) << set;
  }
  const std::vector<std::string> small = sets_with_prefix("usrl_vs_");
  ASSERT_FALSE(small.empty()) << log_of(pid);
  EXPECT_TRUE(has_element(small.front(), "10.41.0.7"));
  EXPECT_FALSE(has_element(small.front(), "10.42.0.2"));
  expect_office_steered();
  stop(pid);
}

// A rule set cut in the middle, of each kind of list a section reads as
// it is (a local JSON list): each is named in an ERR and gets no set, and
// the router's other sections apply.
TEST_F(BigListApply, ATruncatedRuleSetIsNamedAndGetsNoSet) {
  std::vector<std::string> names = big_lists::host_names(2000, kSeed);
  std::string domains = "{\"version\":2,\"rules\":[{\"domain_suffix\":[";
  for (size_t i = 0; i < names.size(); ++i) domains += (i ? ",\"" : "\"") + names[i] + "\"";
  domains += "]}]}";
  const std::string ranges = ip_ruleset(big_lists::ranges(2000, kSeed));
  struct cut {
    const char *section;
    const char *option;
    const char *file;
    const char *list_name;
    const std::string &whole;
    std::vector<const char *> set_prefixes;  // sets a list of this kind fills
  } cuts[] = {
      {"cuta", "user_subnet_lists", "cut-ranges.json", "cut_ranges", ranges, {"usrl_cuta_"}},
      {"cutb", "user_domain_lists", "cut-names.json", "cut_names", domains, {"dns_cutb_"}},
      {"cutc", "user_lists", "cut-mixed.json", "cut_mixed", ranges, {"ulst_cutc_"}},
  };
  std::string sections;
  int interface = 36;
  for (const cut &c : cuts)
    sections += vpn_section(c.section, "wg" + std::to_string(interface++), c.option,
                            local_list(c.file, c.whole.substr(0, c.whole.size() / 2)));

  const pid_t pid = start_applied(sections);
  ASSERT_GT(pid, 0);
  for (const cut &c : cuts) {
    SCOPED_TRACE(c.file);
    EXPECT_GE(errors_naming(pid, {c.file, c.list_name}), 1) << log_of(pid);
    for (const char *prefix : c.set_prefixes) {
      // A domain list's set is filled by dnsmasq: no name of the cut file
      // reaches its files.
      if (std::string(prefix).rfind("dns_", 0) == 0) {
        EXPECT_EQ(nftset_lines(sb_, prefix), 0u);
        continue;
      }
      EXPECT_EQ(sets_with_prefix(prefix), std::vector<std::string>{}) << prefix;
    }
  }
  expect_office_steered();
  stop(pid);
}

// A parental-control list and an excluded list that cannot be read whole
// once failed the whole apply: now each is named with its section in an
// ERR and counted missing in the published status document, the apply
// completes, and each section's good list applies.
TEST_F(BigListApply, AParentalControlOrExcludedListThatCannotBeReadIsNamedAndTheApplyGoesOn) {
  const std::string cut = R"({"version":2,"rules":[{"domain_suffix":["cut.example")";
  const std::string cut_excluded = local_list("cut-excl.json", cut);
  const std::string good_excluded = local_list("good-excl.json", R"({"version":2,"rules":[{"domain_suffix":["good.example"]}]})");
  const std::string cut_pc = local_list("cut-pc.json", cut);
  const std::string good_pc = local_list("good-pc.json", R"({"version":2,"rules":[{"domain_suffix":["games.example"]}]})");
  const std::string sections =
      "\nconfig section 'ex'\n\toption connection_type 'vpn'\n\toption interface 'wg40'\n\toption enable_exclusions '1'\n"
      "\tlist excluded_lists '" + cut_excluded + "'\n\tlist excluded_lists '" + good_excluded + "'\n"
      "\tlist user_domains 'cut.example'\n\tlist user_domains 'good.example'\n\tlist user_domains 'keep.example'\n"
      "\nconfig section 'kids'\n\toption connection_type 'block'\n\toption parental_control '1'\n"
      "\toption start_time '08:00'\n\toption stop_time '20:00'\n\tlist source_ips '192.168.1.50'\n"
      "\tlist user_lists '" + cut_pc + "'\n\tlist user_lists '" + good_pc + "'\n";
  const pid_t pid = start_applied(sections);
  ASSERT_GT(pid, 0);
  EXPECT_GE(errors_naming(pid, {"cut-excl", "cut_excl"}, "ex"), 1) << log_of(pid);
  EXPECT_GE(errors_naming(pid, {"cut-pc", "cut_pc"}, "kids"), 1) << log_of(pid);
  const std::string status = read_text(sb_.tmp_dir() + "/kestrelix/status.json");
  json_ptr doc = json_parse_strict(status);
  ASSERT_TRUE(doc) << status;
  for (const auto &[section, list] : {std::pair{"ex", "cut"}, std::pair{"kids", "cut_pc"}}) {
    json_object *missing = json_object_object_get(json_object_object_get(doc.get(), section), "missing_lists");
    std::string names = missing ? json_object_to_json_string(missing) : "";
    EXPECT_NE(names.find(list), std::string::npos) << section << ": " << status;
  }
  const std::string files = sh_out("cat " + sb_.tmp_dir() + "/dnsmasq.d/* 2>/dev/null");
  EXPECT_NE(files.find("nftset=/keep.example/"), std::string::npos) << files;
  EXPECT_NE(files.find("nftset=/cut.example/"), std::string::npos) << files;  // its exclusion is not applied
  EXPECT_EQ(files.find("nftset=/good.example/"), std::string::npos) << files;
  EXPECT_NE(files.find("nftset=/games.example/"), std::string::npos) << files;
  expect_office_steered();
  stop(pid);
}

// A downloaded domain list whose rule set comes out just over 16 MiB, on a
// VPN section: the engine's configuration references the rule set and the
// dnsmasq files fill the section's set with every name of it, or the list
// is refused whole at conversion with one ERR and neither has it.
TEST_F(BigListApply, ARuleSetJustOverTheWholeFileCapIsAppliedEverywhereOrRefusedWhole) {
  // The converter writes {"version":2,"rules":[{"domain_suffix":["a","b"]}]}:
  // 3 bytes a name beyond the name itself, 44 for the frame.
  constexpr size_t kFrame = 44, kPerName = 3, kOver = 64 << 10;
  const std::vector<std::string> pool = big_lists::host_names(760000, kSeed);
  std::vector<std::string> names;
  size_t ruleset = kFrame;
  for (const std::string &n : pool) {
    if (ruleset > kWholeFileCap + kOver) break;
    names.push_back(n);
    ruleset += n.size() + kPerName;
  }
  ASSERT_GT(ruleset, kWholeFileCap + kOver) << "the pool is too small";
  ASSERT_TRUE(http_test::write_fixture(fixtures_, "big-names", big_lists::text(names)));

  const pid_t pid = start_applied(vpn_section("vd", "wg31", "user_domain_lists", url("big-names")));
  ASSERT_GT(pid, 0);
  // The list's rule set, named after its tag: remote-vd-<list name>-<hash>.
  std::string published;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(sb_.tmp_dir() + "/kestrelix/rulesets", ec))
    if (e.path().filename().string().rfind("remote-vd-", 0) == 0 && e.path().extension() == ".json")
      published = e.path().string();
  const std::string engine_dir = sb_.tmp_dir() + "/kestrelix/sing-box.d";
  const std::vector<std::string> list_names = {"big-names", "big_names"};
  if (!published.empty()) {
    SCOPED_TRACE("published: " + published);
    // The fixture still makes what this test is about.
    EXPECT_GT(std::filesystem::file_size(published, ec), kWholeFileCap);
    const std::string tag = std::filesystem::path(published).stem().string();
    EXPECT_EQ(sh("grep -rqs " + tag + " " + engine_dir), 0) << tag;
    EXPECT_FALSE(sets_with_prefix("dns_vd_").empty()) << log_of(pid);
    EXPECT_EQ(nftset_lines(sb_, "dns_vd_"), names.size());
    EXPECT_EQ(errors_naming(pid, list_names), 0) << log_of(pid);
  } else {
    SCOPED_TRACE("refused at conversion");
    EXPECT_EQ(errors_naming(pid, list_names, "vd"), 1) << log_of(pid);
    EXPECT_NE(sh("grep -rqs remote-vd- " + engine_dir), 0);
    EXPECT_EQ(nftset_lines(sb_, "dns_vd_"), 0u);
  }
  expect_office_steered();
  stop(pid);
}

}  // namespace
