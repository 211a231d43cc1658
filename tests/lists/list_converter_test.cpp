// Format detection, the converters, atomic publishing and the readers, on
// small fixtures under a private root.
#include "lists/list_converter.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "http_test_env.h"
#include "log_capture.h"
#include "lists/ruleset_files.h"
#include "platform/work_count.h"

namespace {

class ListConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = http_test::temp_dir();
    fake = std::make_unique<env_fake_scope>(root);
    ASSERT_EQ(lists_loader_ensure_dirs(), 0);
    dir = lists_rulesets_dir();
    log_capture_start();
  }
  void TearDown() override { log_capture_stop(); }

  // Names in the rule-set directory that are not finished files.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
      std::string n = e->d_name;
      if (n.find(".tmp") != std::string::npos || n.find(".json.") != std::string::npos ||
          n.find(".srs.") != std::string::npos)
        out.push_back(n);
    }
    if (d) closedir(d);
    return out;
  }

  std::string root, dir;
  std::unique_ptr<env_fake_scope> fake;
};

TEST_F(ListConverterTest, DetectsFormats) {
  struct {
    std::string content;
    int format;
  } cases[] = {
      {"SRS\x01rest", LISTS_FORMAT_SRS},
      {"\xEF\xBB\xBFSRS\x01", LISTS_FORMAT_SRS},
      {"\xEFSRS", LISTS_FORMAT_TEXT},
      {"||ads.example^\nexample.com\n", LISTS_FORMAT_TEXT},
      {"||ads.example^\n||b.example^\n", LISTS_FORMAT_ADGUARD},
      {"0.0.0.0 a.example\n0.0.0.0 b.example\n", LISTS_FORMAT_TEXT},
      {"0.0.0.0 a.example\n0.0.0.0 b.example\n127.0.0.1 c.example\n", LISTS_FORMAT_ADGUARD},
      {"  \n\t{\"a\":[]}", LISTS_FORMAT_JSON},
      {"\xEF\xBB\xBF{\"rules\":[]}", LISTS_FORMAT_JSON},
      {"[1]", LISTS_FORMAT_JSON},
      {"example.com\n", LISTS_FORMAT_TEXT},
      {"   \n", LISTS_FORMAT_TEXT},
      {"[Adblock Plus 2.0]\n! c\nexample.com##.ad\n", LISTS_FORMAT_ADGUARD},
  };
  for (const auto &c : cases)
    EXPECT_EQ(lists_converter_detect_format(c.content.data(), c.content.size()), c.format) << c.content;
}

TEST_F(ListConverterTest, ConvertersWriteGoldenRuleSets) {
  struct {
    lists_converter_fn fn;
    const char *text;
    const char *golden;
  } cases[] = {
      {lists_converter_domains_to_ruleset,
       "# c\n  ..example.com  \r\n10.0.0.0/8\n0.0.0.0 hosts.example\nпример.рф\nsub.example.org\n",
       R"({"version":2,"rules":[{"domain_suffix":["example.com","xn--e1afmkfd.xn--p1ai","sub.example.org"]}]})"},
      {lists_converter_cidrs_to_ruleset, "10.0.0.0/8\n# x\n ;1.1.1.1\n2001:db8::/32\nnot-an-ip\n1.2.3.4\n",
       R"({"version":1,"rules":[{"ip_cidr":["10.0.0.0/8","2001:db8::/32","1.2.3.4"]}]})"},
      {lists_converter_mixed_to_ruleset,
       "! c\n||ads.example^\n*.wild.example\na.example$third\n.lead.example\n192.168.0.0/16\nbad entry!\nok.example\n",
       R"({"version":2,"rules":[{"domain_suffix":["lead.example","ok.example"]},{"ip_cidr":["192.168.0.0/16"]}]})"},
  };
  std::string path = dir + "/out.json";
  for (const auto &c : cases) {
    ASSERT_EQ(lists_convert_and_publish(path.c_str(), c.text, c.fn), 0) << c.text;
    EXPECT_EQ(slurp(path), c.golden);
  }
  EXPECT_EQ(logged_count("Skipping raw IP/CIDR from domain list: 10.0.0.0/8"), 1);
  EXPECT_EQ(logged_count("Unknown entry type in mixed list, skipped: bad entry!"), 1);
  EXPECT_TRUE(leftovers().empty());
}

// Lists as published lists look (comments, blank and CRLF lines, leading
// dots, duplicates, internationalised names, filter syntax, ranges in a
// mixed list) give the rule sets the converters have always written, byte
// for byte: the files are written entry by entry now, never held whole.
TEST_F(ListConverterTest, RepresentativeListsKeepTheirRuleSetsByteForByte) {
  struct {
    const char *what;
    lists_converter_fn fn;
    std::string text;
    const char *golden;
  } cases[] = {
      {"domains", lists_converter_domains_to_ruleset,
       "# comment line\nexample.com\n  .leading.example  \n..two-dots.example\r\n\r\n\nsub.example.org\n"
       "example.com\n\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84\n10.0.0.0/8\n"
       "0.0.0.0 hosts.example\n*.wild.example\n\t\tindented.example\t\nbad_name.example\nxn--p1ai\nlast.example",
       R"({"version":2,"rules":[{"domain_suffix":["example.com","leading.example","two-dots.example",)"
       R"("sub.example.org","example.com","xn--e1afmkfd.xn--p1ai","indented.example","xn--p1ai","last.example"]}]})"},
      {"mixed", lists_converter_mixed_to_ruleset,
       "! comment\n# comment\n[Adblock Plus]\n/regex/\n||ads.example^\n@@||allow.example^\nexample.com##.banner\n"
       "a.example$third-party\n*.wild.example\n.lead.example\n192.168.0.0/16\n2001:db8::/32\r\n"
       "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84\nbad entry!\ndup.example\ndup.example\n"
       "\n10.0.0.1\n  ok.example  \n;semicolon\n",
       R"({"version":2,"rules":[{"domain_suffix":["lead.example","xn--e1afmkfd.xn--p1ai","dup.example",)"
       R"("dup.example","ok.example"]},{"ip_cidr":["192.168.0.0/16","2001:db8::/32","10.0.0.1"]}]})"},
      {"mixed, ranges only", lists_converter_mixed_to_ruleset, "# only ranges\n10.0.0.0/8\n\n2001:db8::1\n",
       R"({"version":2,"rules":[{"ip_cidr":["10.0.0.0/8","2001:db8::1"]}]})"},
      {"ranges", lists_converter_cidrs_to_ruleset, "# c\n10.0.0.0/8 \r\n\n  1.1.1.1\n10.0.0.0/8\nfe80::/10\n",
       R"({"version":1,"rules":[{"ip_cidr":["10.0.0.0/8","1.1.1.1","10.0.0.0/8","fe80::/10"]}]})"},
  };
  std::string path = dir + "/rep.json";
  const int level = logger_get_level();
  logger_set_level(LOG_LEVEL_DEBUG);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(lists_convert_and_publish(path.c_str(), c.text.c_str(), c.fn), 0);
    EXPECT_EQ(slurp(path), c.golden);
  }
  EXPECT_EQ(logged_count("Skipping raw IP/CIDR from domain list: 10.0.0.0/8"), 1);
  EXPECT_EQ(logged_count("Unknown entry type in mixed list, skipped: "), 2);
  EXPECT_EQ(logged_count("Unknown entry type in mixed list, skipped: ;semicolon"), 1);
  EXPECT_TRUE(logged("Converted mixed list to: " + path + " (5 domains, 3 CIDRs)"));
  logger_set_level(level);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ListConverterTest, NothingUsableKeepsThePreviousFile) {
  std::string path = dir + "/keep.json";
  ASSERT_EQ(lists_converter_domains_to_ruleset("good.example\n", path.c_str()), 0);
  std::string before = slurp(path);
  EXPECT_EQ(lists_converter_domains_to_ruleset("# only comments\n10.0.0.1\n", path.c_str()), -1);
  EXPECT_EQ(lists_converter_cidrs_to_ruleset("words only\n", path.c_str()), -1);
  EXPECT_EQ(lists_converter_mixed_to_ruleset("||x^\n", path.c_str()), -1);
  EXPECT_EQ(slurp(path), before);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ListConverterTest, GroupedJsonIsNormalised) {
  std::string path = dir + "/g.json";
  const char grouped[] =
      R"({"video.example":{"domains":["cdn.example","пример.рф"],"ip4":["1.2.3.4","5.6.7.0/24","junk"]},)"
      R"("10.1.0.0/16":[],"count.example":7,"arr":["x.example","9.9.9.9"]})";
  ASSERT_EQ(lists_normalize_json_list(path.c_str(), grouped, sizeof(grouped) - 1, "https://h/x.json", "mixed"), 0);
  EXPECT_EQ(slurp(path),
            R"({"version":2,"rules":[{"domain_suffix":["video.example","cdn.example","xn--e1afmkfd.xn--p1ai",)"
            R"("count.example","arr","x.example"]},{"ip_cidr":["1.2.3.4","5.6.7.0/24","10.1.0.0/16","9.9.9.9"]}]})");
  // A rule set stays as sent.
  const char ruleset[] = R"({"version":3, "rules":[{"domain":["a.example"]}]})";
  ASSERT_EQ(lists_normalize_json_list(path.c_str(), ruleset, sizeof(ruleset) - 1, nullptr, nullptr), 0);
  EXPECT_EQ(slurp(path), ruleset);
  // Arrays at the top and broken text fail without touching the file.
  for (const char *bad : {"[\"a.example\"]", "{\"a\":", "{}"}) {
    EXPECT_EQ(lists_normalize_json_list(path.c_str(), bad, std::strlen(bad), "https://user:pw@h/secret?k=1", "remote"),
              -1);
    EXPECT_EQ(slurp(path), ruleset);
  }
  EXPECT_EQ(logged_count("Failed to normalize remote JSON list"), 3);
  for (const auto &line : logged_lines()) EXPECT_EQ(line.find("pw"), std::string::npos) << line;
  EXPECT_TRUE(leftovers().empty());
}

// Names of a grouped list that are not host names reach the rule set
// escaped exactly as the JSON library writes them.
TEST_F(ListConverterTest, GroupedJsonEntriesAreEscapedAsTheLibraryWritesThem) {
  std::string path = dir + "/esc.json";
  const char grouped[] =
      R"({"we\"ird\\name/x":["a\tb","\u0001c",""],"ok.example":{"domains":["\u043f\u0440\u0438\u043c\u0435\u0440.)"
      R"(\u0440\u0444"],"ip6":["2001:db8::1","::1/128","no-address"]}})";
  ASSERT_EQ(lists_normalize_json_list(path.c_str(), grouped, sizeof(grouped) - 1, nullptr, "mixed"), 0);
  EXPECT_EQ(slurp(path), R"({"version":2,"rules":[{"domain_suffix":["we\"ird\\name/x","a\tb","\u0001c",)"
                         R"("ok.example","xn--e1afmkfd.xn--p1ai"]},{"ip_cidr":["2001:db8::1","::1/128"]}]})");
  EXPECT_EQ(logged_count("Skipping invalid IP/CIDR in grouped JSON list: no-address"), 1);
}

// Every way a JSON rule set reaches the engine gives its internationalised
// names, exact ones ("domain") as well as suffixes, in the ASCII form a
// query carries, and says how many it converted in which file.
TEST_F(ListConverterTest, InternationalisedNamesOfEveryJsonRuleSetPathTakeTheirAsciiForm) {
  const std::string given =
      R"({"version":1,"rules":[{"domain":["bücher.example"],"domain_suffix":["пример.рф","plain.example"]}]})";
  const std::string ascii =
      R"({"version":1,"rules":[{"domain":["xn--bcher-kva.example"],"domain_suffix":["xn--e1afmkfd.xn--p1ai","plain.example"]}]})";
  const std::string downloaded = dir + "/remote-s1-idn.json", attached = dir + "/remote-s1-attached.json",
                    own = root + "/own-idn.json";
  const struct {
    const char *path;
    std::function<std::string()> publish;  // the rule set written
  } rows[] = {
      {"downloaded rule set",
       [&] {
         EXPECT_EQ(lists_normalize_json_list(downloaded.c_str(), given.data(), given.size(), nullptr, nullptr), 0);
         return downloaded;
       }},
      {"downloaded domain list attached",
       [&] {
         EXPECT_EQ(file_write_text(attached.c_str(), given.c_str()), 0);
         return lists_resolve_local_domain_file(attached.c_str(), "remote-s1-attached");
       }},
      {"local domain file",
       [&] {
         EXPECT_EQ(file_write_text(own.c_str(), given.c_str()), 0);
         return lists_resolve_local_domain_file(own.c_str(), "local-s1-idn");
       }},
  };
  logger_set_level(LOG_LEVEL_DEBUG);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.path);
    log_capture_clear();
    const std::string written = r.publish();
    EXPECT_EQ(slurp(written), ascii);
    EXPECT_TRUE(logged("Converted 2 IDN domains in JSON ruleset: " + written)) << testing::PrintToString(logged_lines());
  }
  EXPECT_EQ(slurp(own), given);  // the owner's file stays as written
  EXPECT_TRUE(leftovers().empty());
}

// A downloaded list of names whose labels cannot fit 63 characters once
// encoded (200 distinct letters past ASCII each) is converted in about two
// reads of its bytes, its look and its copy, where encoding each label
// whole took a pass over it per letter: the long names stay as written, the
// short one takes its ASCII form.
TEST_F(ListConverterTest, ADownloadedListOfNamesTooLongForALabelIsConvertedInAFewReads) {
  std::string label;
  for (unsigned cp = 0x100; cp < 0x100 + 200; ++cp) {
    label += static_cast<char>(0xC0 | cp >> 6);
    label += static_cast<char>(0x80 | (cp & 0x3F));
  }
  std::string names;
  for (int i = 0; i < 500; ++i) names += ",\"" + label + std::to_string(i) + ".example\"";
  const std::string head = R"({"version":1,"rules":[{"domain_suffix":[)", tail = "]}]}";
  const std::string given = head + R"("пример.рф")" + names + tail;
  const std::string target = dir + "/remote-s1-long.json";
  const work_meter idna(work_reader::idna);
  ASSERT_EQ(lists_normalize_json_list(target.c_str(), given.data(), given.size(), nullptr, nullptr), 0);
  EXPECT_LE(idna.units(), 4 * given.size());
  EXPECT_EQ(slurp(target), head + R"("xn--e1afmkfd.xn--p1ai")" + names + tail);
}

// Prefixes up to /24 are kept as written, every other IPv4 entry becomes its
// /24 once, IPv6 is dropped; without the table the entries pass as they are.
TEST_F(ListConverterTest, AggregatesIpv4To24) {
  const char *const input[] = {"10.0.0.0/8", "1.2.3.4", "1.2.3.9/32", "2001:db8::1", "1.2.4.1", "7.7.7.0/28", "1.2"};
  auto run = [&](bool table) {
    lists_ipv4_24_aggregator aggregator;
    if (table) {
      EXPECT_TRUE(aggregator.reserve(std::size(input)));
    }
    std::vector<std::string> kept;
    std::string_view out;
    for (const char *entry : input)
      if (aggregator.take(entry, out)) kept.emplace_back(out);
    return kept;
  };
  EXPECT_EQ(run(true), (std::vector<std::string>{"10.0.0.0/8", "1.2.3.0/24", "1.2.4.0/24", "7.7.7.0/24"}));
  EXPECT_EQ(run(false), (std::vector<std::string>(std::begin(input), std::end(input))));
}

// Networks ordered so that every one's slot by number alone (the network
// modulo the table's size) lies in one short run: the table still looks at
// about one slot and a half per network, and keeps the order first seen.
TEST_F(ListConverterTest, Aggregation24LooksAtFewSlotsWhateverTheOrder) {
  constexpr size_t kEntries = 30000;
  constexpr size_t kSlots = 2 * kEntries;
  std::vector<std::string> input, expected;
  for (size_t home = 0; input.size() < kEntries; ++home) {
    for (size_t key = home; key < (1u << 24) && input.size() < kEntries; key += kSlots) {
      const std::string network =
          std::to_string(key >> 16) + "." + std::to_string((key >> 8) & 255) + "." + std::to_string(key & 255);
      input.push_back(network + ".7");
      expected.push_back(network + ".0/24");
    }
  }
  lists_ipv4_24_aggregator aggregator;
  ASSERT_TRUE(aggregator.reserve(kEntries));
  std::vector<std::string> kept;
  std::string_view out;
  for (const std::string &entry : input)
    if (aggregator.take(entry, out)) kept.emplace_back(out);
  EXPECT_EQ(kept, expected);
  EXPECT_LE(aggregator.probes(), 3 * kEntries);
}

TEST_F(ListConverterTest, CountsAndSidecars) {
  std::string json = dir + "/t.json", count = dir + "/t.count";
  ASSERT_EQ(file_write_text(json.c_str(), R"({"version":2,"rules":[{"domain_suffix":["a","b"],"domain":["c"]},{"ip_cidr":["1.1.1.1"]}]})"), 0);
  ASSERT_EQ(lists_write_count_from_ruleset(json.c_str(), count.c_str()), 0);
  EXPECT_EQ(slurp(count), "3\n");
  EXPECT_EQ(lists_count_adguard_rules("! h\n||a^\n0.0.0.0 b\n127.0.0.1 c\n@@d\n"), 3);
  // Without an installed decompiler a sidecar cannot be made.
  EXPECT_EQ(lists_publish_json_sidecar((dir + "/t.srs").c_str(), (dir + "/side.json").c_str()), -1);
  lists_install_decompiler([](const char *, const char *out) { return file_write_text(out, "{}"); });
  EXPECT_EQ(lists_publish_json_sidecar((dir + "/t.srs").c_str(), (dir + "/side.json").c_str()), 0);
  EXPECT_EQ(slurp(dir + "/side.json"), "{}");
  lists_install_decompiler(nullptr);
  EXPECT_TRUE(leftovers().empty());
}

// The readers hand entries over as the file is read: the valid range lines
// of a text list, and the strings of a grouped file (one group, or all; IPv4
// reduced to /24 networks on request).
TEST_F(ListConverterTest, ReadersTakeEntriesBackOut) {
  std::vector<std::string> got;
  const auto collect = [&got](std::string_view e) { got.emplace_back(e); };
  std::string cidr = root + "/c.txt";
  ASSERT_EQ(file_write_text(cidr.c_str(), " 10.0.0.0/8 # office\n#x\n;1.1.1.1\nbad\n2001:db8::/32\r\n"), 0);
  EXPECT_EQ(lists_append_cidr_file_lines(cidr.c_str(), collect), 2);
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32"}));
  EXPECT_EQ(lists_append_cidr_file_lines((root + "/none.txt").c_str(), collect), 0);

  std::string grouped = root + "/g.json";
  ASSERT_EQ(file_write_text(grouped.c_str(), R"({"a":["x",null,3],"b":"s","c":["y"]})"), 0);
  got.clear();
  EXPECT_TRUE(lists_converter_extract_json_list(grouped.c_str(), "a", false, collect));
  EXPECT_EQ(got, (std::vector<std::string>{"x"}));
  ASSERT_EQ(file_write_text(grouped.c_str(), R"({"a":["1.2.3.4","10.0.0.0/8"],"b":["1.2.3.9/32","2001:db8::1","1.2.4.1"]})"),
            0);
  got.clear();
  EXPECT_TRUE(lists_converter_extract_json_list(grouped.c_str(), nullptr, true, collect));
  EXPECT_EQ(got, (std::vector<std::string>{"1.2.3.0/24", "10.0.0.0/8", "1.2.4.0/24"}));
}

TEST_F(ListConverterTest, LocalDomainFilesAreNeverRewritten) {
  std::string own = root + "/own.json";
  const char text[] = R"({"version":2,"rules":[{"domain_suffix":["пример.рф"]}]})";
  ASSERT_EQ(file_write_text(own.c_str(), text), 0);
  std::string used = lists_resolve_local_domain_file(own.c_str(), "local-s1-own");
  EXPECT_EQ(used, dir + "/local-s1-own.json");
  EXPECT_EQ(slurp(own), text);
  EXPECT_EQ(slurp(used), R"({"version":2,"rules":[{"domain_suffix":["xn--e1afmkfd.xn--p1ai"]}]})");
  // Once the file needs no copy, the old copy goes: no reader takes it for
  // the list. A download, which is its own copy, stays.
  const char ascii[] = R"({"version":2,"rules":[{"domain_suffix":["plain.example"]}]})";
  ASSERT_EQ(file_write_text(own.c_str(), ascii), 0);
  EXPECT_EQ(lists_resolve_local_domain_file(own.c_str(), "local-s1-own"), own);
  EXPECT_NE(access(used.c_str(), F_OK), 0);
  const std::string downloaded = dir + "/remote-s1-plain.json";
  ASSERT_EQ(file_write_text(downloaded.c_str(), ascii), 0);
  EXPECT_EQ(lists_resolve_local_domain_file(downloaded.c_str(), "remote-s1-plain"), downloaded);
  EXPECT_EQ(slurp(downloaded), ascii);

  std::string plain = root + "/own.txt";
  ASSERT_EQ(file_write_text(plain.c_str(), "a.example\n"), 0);
  EXPECT_EQ(lists_resolve_local_domain_file(plain.c_str(), "local-s1-txt"), dir + "/local-s1-txt.json");
  EXPECT_EQ(lists_resolve_local_domain_file((root + "/missing").c_str(), "x"), "");
}

}  // namespace

namespace {

int one_second() { return 1; }

TEST_F(ListConverterTest, AdGuardConversionThroughTheEngine) {
  std::string srs = dir + "/ads.srs";
  const char text[] = "||ads.example^\n||track.example^\n";
  ASSERT_EQ(convert_adguard(srs.c_str(), text, sizeof(text) - 1, "https://h/ads.txt", "mixed"), 0);
  std::string first = slurp(srs);
  EXPECT_EQ(first.substr(0, 3), "SRS");
  // A converter that does not finish in time leaves the previous set.
  lists_install_adguard_timeout(one_second);
  setenv("KX_SINGBOX_SLEEP_MS", "4000", 1);
  EXPECT_EQ(convert_adguard(srs.c_str(), "||other.example^\n", 17, "https://h/ads.txt", "mixed"), -1);
  unsetenv("KX_SINGBOX_SLEEP_MS");
  lists_install_adguard_timeout(nullptr);
  EXPECT_EQ(slurp(srs), first);
  EXPECT_TRUE(logged("AdGuard convert failed for mixed list: https://[redacted] (timed out"));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
