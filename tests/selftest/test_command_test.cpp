// The `test` command through the real program: the usage text, a group run
// alone, `test all` with its total and exit status, a planted fault, and the
// diagnostic primitives' raw results. Runs that change the machine run in a
// private sandbox of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_binary.h"

namespace {

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

// A shell script's output cut at its "@@@ <name>" marker lines.
std::map<std::string, std::string> sections_of(const std::string &out) {
  std::map<std::string, std::string> sections;
  std::string *current = nullptr;
  for (const std::string &line : lines_of(out)) {
    if (starts_with(line, "@@@ ")) {
      current = &sections[line.substr(4)];
      continue;
    }
    if (current) *current += line + "\n";
  }
  return sections;
}

// Runs the script in a private sandbox with $K the program.
std::map<std::string, std::string> run_script(const std::string &script, run_result *raw = nullptr) {
  run_result r = run_in_sandbox({"sh", "-c", "K=\"$1\"\n" + script, "sh", KX_BINARY});
  if (raw) *raw = r;
  return sections_of(r.out);
}

TEST(TestCommand, AloneItPrintsTheUsageInItsColumnsAndSucceeds) {
  const run_result r = run_kestrelix({"test"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 58u) << r.out;
  EXPECT_EQ(lines[0], "Usage: test <function> [args...]");
  EXPECT_EQ(lines[1], "Functions:");
  // Where the description of an entry begins, counted from 0.
  const struct {
    const char *entry, *description;
    size_t column;
  } rows[] = {
      {"core_helpers", "Run validator, URL and IDN self-tests", 40},
      {"block_dot_doq_nft", "Run DoT/DoQ nft placement self-test", 40},
      {"dns_health_probe", "Run runtime DNS probe self-tests", 39},
      {"proxy_capabilities", "Run all proxy self-tests", 39},
      {"nft_tailscale_tproxy", "Run Tailscale TPROXY rule-order self-test", 38},
      {"all", "Run every deterministic self-test", 39},
      {"mkdir_p <path>", "Create directory recursively", 41},
      {"nftw_flush_set <family> <table> <set>", "Flush set", 40},
      {"dpi_check_single_url <url> [timeout]", "Check URL for DPI blocking", 41},
      {"zapret2_test_url [url]", "Test zapret2 with URL (http_get)", 42},
  };
  for (const auto &row : rows) {
    const std::string head = std::string("  ") + row.entry + " ";
    bool found = false;
    for (const std::string &l : lines) {
      if (!starts_with(l, head)) continue;
      found = true;
      EXPECT_EQ(l, std::string("  ") + row.entry + std::string(row.column - 2 - strlen(row.entry), ' ') +
                       row.description);
    }
    EXPECT_TRUE(found) << row.entry;
  }
}

TEST(TestCommand, AnUnknownWordFails) {
  const run_result r = run_kestrelix({"test", "no_such_group"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unknown test function: no_such_group\n");
}

TEST(TestCommand, ParseSubscriptionIsPassedOn) {
  const run_result r = run_kestrelix({"test", "parse_subscription"});
  // The subscription command's own JSON answer and status (its usage error
  // fails), not the runner's texts.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\"error\": \"Usage: parse_subscription <url_or_file>"), std::string::npos) << r.out << r.err;
}

// Results alone on standard output; the code under test logs on standard
// error, and only at ERR and worse.
TEST(TestCommand, LogLinesGoToStandardErrorOnly) {
  const run_result r = run_kestrelix({"test", "dns_recovery_patch"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("[ERR] [dns_recovery] DNS-only patch rejected"), std::string::npos) << r.err;
  for (const char *level : {"[WARN]", "[INFO]", "[DEBUG]"}) EXPECT_EQ(r.err.find(level), std::string::npos) << r.err;
}

TEST(TestCommand, AGroupAloneGivesItsExitStatusAndLine) {
  const struct {
    const char *word;
    const char *output;  // whole standard output; nullptr: only the last line is checked
    const char *last_line;
  } rows[] = {
      {"nft_cutover_guard", "nft_cutover_guard: ok\n", nullptr},
      {"nft_tailscale_tproxy", "nft_tailscale_tproxy: ok\n", nullptr},
      {"block_dot_doq_nft", "block_dot_doq_nft: ok\n", nullptr},
      {"parental_control_nft", "parental_control_nft: ok\n", nullptr},
      {"dns_candidate_catalog", "", nullptr},
      {"dns_recovery_patch", "", nullptr},
      {"section_tls_spoof", nullptr, "section_tls_spoof: 0 failure(s)"},
  };
  std::string script;
  for (const auto &row : rows)
    script += std::string("echo '@@@ ") + row.word + "'; \"$K\" test " + row.word + " 2>/dev/null; echo \"rc=$?\"\n";
  run_result raw;
  const auto sections = run_script(script, &raw);
  for (const auto &row : rows) {
    auto it = sections.find(row.word);
    ASSERT_NE(it, sections.end()) << row.word << "\n" << raw.out << raw.err;
    const std::vector<std::string> lines = lines_of(it->second);
    ASSERT_FALSE(lines.empty()) << row.word;
    EXPECT_EQ(lines.back(), "rc=0") << row.word << "\n" << it->second;
    const std::string output = it->second.substr(0, it->second.size() - lines.back().size() - 1);
    if (row.output) {
      EXPECT_EQ(output, row.output) << row.word;
    }
    if (row.last_line) {
      EXPECT_EQ(lines.size() >= 2 ? lines[lines.size() - 2] : "", row.last_line) << row.word;
    }
  }
}

// The summary lines `test all` prints for its groups, in order (the rest
// print case lines only, or nothing).
const char *const kSummaries[] = {
    "core_helpers: ",     "list_helpers: ",         "section_utils: ",        "section_ipv6_integration: ",
    "section_ipv6_1_14_integration: ", "section_tls_spoof: ", "singbox_dns_1_14_lists: ", "json_helpers: ",
    "section_failover: ", "singbox_dns_servers: ",  "section_status: ",       "section_mixed_inbound: ",
    "parental_control_nft: ", "dns_health_probe: ", "proxy_capabilities_total: ",
};

std::vector<std::string> summary_lines(const std::string &out) {
  std::vector<std::string> found;
  for (const std::string &line : lines_of(out))
    for (const char *prefix : kSummaries)
      if (starts_with(line, prefix)) found.push_back(line);
  return found;
}

std::vector<std::string> summary_prefixes(const std::string &out) {
  std::vector<std::string> prefixes;
  for (const std::string &line : summary_lines(out)) prefixes.push_back(line.substr(0, line.find(": ") + 2));
  return prefixes;
}

int total_of(const std::string &out, bool *found) {
  const std::vector<std::string> lines = lines_of(out);
  int count = -1;
  *found = !lines.empty() && sscanf(lines.back().c_str(), "selftests_total: %d failed suite(s)", &count) == 1;
  return count;
}

// What the machine holds that a self-test could leave behind: nft tables,
// rules, routes and files of the writable trees (the product's runtime
// folders, which the daemon makes on every router, may appear empty). /etc
// is seen through this sandbox's own layer of it, which holds every file
// written, changed or removed there from inside: the /etc beneath is the
// one of the sandbox the tests run in, which tests running beside this one
// change.
constexpr const char *kSnapshot = R"(snapshot() {
  "$K" test nftw_run list ruleset
  ip rule; ip -6 rule; ip route show table all; ip -6 route show table all
  find /tmp /var/run /run/.sandbox/etc/upper -path /tmp/st -prune -o ! -type d -print | sort
}
)";

constexpr const char *kCleanRun = R"(mkdir -p /tmp/st
snapshot > /tmp/st/before
"$K" test all > /tmp/st/clean 2> /tmp/st/clean.err; echo $? > /tmp/st/clean.rc
snapshot > /tmp/st/after
echo '@@@ clean'; cat /tmp/st/clean
echo '@@@ clean.rc'; cat /tmp/st/clean.rc
echo '@@@ clean.err'; cat /tmp/st/clean.err
echo '@@@ left'; diff /tmp/st/before /tmp/st/after
)";

constexpr const char *kPlantedRun = R"(printf '{"schema": 1, "servers": [' > /usr/share/kestrelix/defaults/dns-main.json
echo '@@@ planted'; "$K" test all 2>/dev/null; echo "rc=$?"
echo '@@@ planted.catalog'; "$K" test dns_candidate_catalog 2>/dev/null; echo "rc=$?"
echo '@@@ planted.patch'; "$K" test dns_recovery_patch 2>/dev/null; echo "rc=$?"
)";

// `test all` is long: each test program runs it only as often as its test
// needs (ctest gives every test a process of its own).
class TestAll : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete sections_;
    sections_ = nullptr;
  }
  // The clean run, and the planted one after it when asked for.
  static const std::string &section(const char *name, bool planted = false) {
    if (!sections_ || (planted && !with_planted_)) {
      delete sections_;
      sections_ = new std::map<std::string, std::string>(
          run_script(std::string(kSnapshot) + kCleanRun + (planted ? kPlantedRun : "")));
      with_planted_ = planted;
    }
    return (*sections_)[name];
  }
  static std::map<std::string, std::string> *sections_;
  static bool with_planted_;
};
std::map<std::string, std::string> *TestAll::sections_ = nullptr;
bool TestAll::with_planted_ = false;

TEST_F(TestAll, PrintsEverySummaryExitsByTheTotalAndLeavesNothingBehind) {
  const std::string &out = section("clean");
  bool found = false;
  const int total = total_of(out, &found);
  ASSERT_TRUE(found) << out;
  // Summaries come in the order of the walk (a group this build lacks
  // prints none).
  const std::vector<std::string> prefixes = summary_prefixes(out);
  const std::vector<std::string> all(std::begin(kSummaries), std::end(kSummaries));
  auto at = all.begin();
  for (const std::string &p : prefixes) {
    at = std::find(at, all.end(), p);
    EXPECT_NE(at, all.end()) << p << " out of order\n" << out;
  }
  EXPECT_EQ(section("clean.rc"), total != 0 ? "1\n" : "0\n");
  // Only a group run alone gets the runner's ok/failed line.
  for (const char *alone : {"block_dot_doq_nft: ", "nft_cutover_guard: ", "nft_tailscale_tproxy: "})
    EXPECT_EQ(out.find(std::string("\n") + alone), std::string::npos) << alone;
  // The groups of this unit pass here already.
  for (const char *line : {"section_tls_spoof: 0 failure(s)", "parental_control_nft: ok",
                           "[OK] OpenFlux ownership state survives JSON serialization"})
    EXPECT_NE(out.find(std::string(line) + "\n"), std::string::npos) << line;
  // No nft table, rule, route or file that was not there before.
  EXPECT_EQ(section("left"), "");
}

TEST_F(TestAll, EveryGroupPasses) {
  const std::string &out = section("clean");
  EXPECT_EQ(summary_prefixes(out), std::vector<std::string>(std::begin(kSummaries), std::end(kSummaries))) << out;
  for (const std::string &line : summary_lines(out))
    EXPECT_TRUE(line.find(": 0 failure(s)") != std::string::npos || line == "parental_control_nft: ok") << line;
  EXPECT_EQ(lines_of(out).back(), "selftests_total: 0 failed suite(s)");
  EXPECT_EQ(section("clean.rc"), "0\n");
}

TEST_F(TestAll, APlantedFaultFailsOnlyItsOwnGroup) {
  std::string planted = section("planted", true);
  const std::string &clean = section("clean");
  const std::vector<std::string> planted_lines = lines_of(planted);
  ASSERT_FALSE(planted_lines.empty());
  EXPECT_EQ(planted_lines.back(), "rc=1");
  planted.resize(planted.size() - planted_lines.back().size() - 1);
  bool found_clean = false, found_planted = false;
  const int clean_total = total_of(clean, &found_clean), planted_total = total_of(planted, &found_planted);
  ASSERT_TRUE(found_clean && found_planted) << planted;
  EXPECT_EQ(planted_total, clean_total + 1);
  EXPECT_EQ(summary_lines(planted), summary_lines(clean));
  EXPECT_EQ(section("planted.catalog", true), "rc=1\n");
  EXPECT_EQ(section("planted.patch", true), "rc=0\n");
}

// Runs each "p <name> <primitive> [args...]" line of the script; the output
// and exit status of each by name.
class TestPrimitives : public ::testing::Test {
 protected:
  void run(const std::string &lines) {
    const std::string script =
        "p() { name=$1; shift; echo \"@@@ $name\"; \"$K\" test \"$@\" 2>/dev/null; echo \"rc=$?\"; }\n" + lines;
    sections_ = run_script(script, &raw_);
  }
  std::string out(const std::string &name) const {
    auto it = sections_.find(name);
    return it == sections_.end() ? std::string("(missing)") : it->second;
  }
  run_result raw_;
  std::map<std::string, std::string> sections_;
};

TEST_F(TestPrimitives, FilesDirectoriesAndPrograms) {
  run(R"(
p exists.yes file_exists /etc/passwd
p exists.no file_exists /nonexistent/kx
p which.yes which sh
p which.no which kx-no-such-program
p which.usage which
p mkdir mkdir_p /tmp/kx-prim/a/b
p mkdir.made file_exists /tmp/kx-prim/a/b
p rm rm_rf /tmp/kx-prim
p rm.gone file_exists /tmp/kx-prim
ln -s /etc /tmp/etc-link
for path in / /etc /etc/config /etc/../etc//config/ /usr /tmp/etc-link /proc/sys; do p "refuse $path" rm_rf "$path"; done
p refuse.kept file_exists /etc/passwd
)");
  EXPECT_EQ(out("exists.yes"), "1\nrc=0\n") << raw_.err;
  EXPECT_EQ(out("exists.no"), "0\nrc=0\n");
  EXPECT_TRUE(starts_with(out("which.yes"), "/")) << out("which.yes");
  EXPECT_NE(out("which.yes").find("/sh\nrc=0\n"), std::string::npos) << out("which.yes");
  EXPECT_EQ(out("which.no"), "rc=0\n");
  EXPECT_EQ(out("which.usage"), "Usage: test which <program>\nrc=0\n");
  EXPECT_EQ(out("mkdir"), "OK\nrc=0\n");
  EXPECT_EQ(out("mkdir.made"), "1\nrc=0\n");
  EXPECT_EQ(out("rm"), "OK\nrc=0\n");
  EXPECT_EQ(out("rm.gone"), "0\nrc=0\n");
  for (const char *path : {"/", "/etc", "/etc/config", "/etc/../etc//config/", "/usr", "/tmp/etc-link", "/proc/sys"})
    EXPECT_EQ(out(std::string("refuse ") + path), "FAIL\nrc=0\n") << path;
  EXPECT_EQ(out("refuse.kept"), "1\nrc=0\n");
}

TEST_F(TestPrimitives, NftOnAScratchTable) {
  run(R"(
T=kx_selftest_scratch
p nft.add nftw_run add table inet $T
p nft.set nftw_run add set inet $T s '{' type ipv4_addr ';' '}'
p nft.chain nftw_run add chain inet $T c
p nft.exists nftw_table_exists inet $T
p nft.chains nftw_count_chains inet $T
p nft.element nftw_add_element inet $T s 192.0.2.1
p nft.element.semicolon nftw_add_element inet $T s '192.0.2.2; delete table inet kx_selftest_scratch'
p nft.element.brace nftw_add_element inet $T s '192.0.2.3 }'
p nft.element.digit nftw_add_element inet 1bad s 192.0.2.4
p nft.listed nftw_list_table inet $T
p nft.flush nftw_flush_set inet $T s
p nft.flushed nftw_list_table inet $T
p nft.dry nftw_check_syntax add table inet kx_selftest_dry
p nft.dry.absent nftw_table_exists inet kx_selftest_dry
p nft.dry.bad nftw_check_syntax add rule inet kx_selftest_dry nochain bogus
p nft.delete nftw_run delete table inet $T
p nft.gone nftw_table_exists inet $T
)");
  EXPECT_EQ(out("nft.add"), "OK\nrc=0\n") << raw_.err;
  EXPECT_EQ(out("nft.set"), "OK\nrc=0\n");
  EXPECT_EQ(out("nft.exists"), "1\nrc=0\n");
  EXPECT_EQ(out("nft.chains"), "1\nrc=0\n");
  EXPECT_EQ(out("nft.element"), "OK\nrc=0\n");
  for (const char *refused : {"nft.element.semicolon", "nft.element.brace", "nft.element.digit"})
    EXPECT_EQ(out(refused), "FAIL\nrc=0\n") << refused;
  EXPECT_NE(out("nft.listed").find("192.0.2.1"), std::string::npos) << out("nft.listed");
  EXPECT_EQ(out("nft.listed").find("192.0.2.2"), std::string::npos) << out("nft.listed");
  EXPECT_EQ(out("nft.flush"), "OK\nrc=0\n");
  EXPECT_EQ(out("nft.flushed").find("192.0.2.1"), std::string::npos) << out("nft.flushed");
  EXPECT_EQ(out("nft.dry"), "OK\nrc=0\n");
  EXPECT_EQ(out("nft.dry.absent"), "0\nrc=0\n");
  EXPECT_TRUE(starts_with(out("nft.dry.bad"), "FAIL\nError: ")) << out("nft.dry.bad");
  EXPECT_EQ(out("nft.delete"), "OK\nrc=0\n");
  EXPECT_EQ(out("nft.gone"), "0\nrc=0\n");
}

}  // namespace
