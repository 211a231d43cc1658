// The list_helpers group: list-line classification, format detection, CIDR
// validation and /24 aggregation, the list download cache policy, the
// missing-list incident fingerprint and parental-control list degradation.
#include <json-c/json.h>

#include <string>
#include <string_view>
#include <vector>

#include "apply/section_lists_check.h"
#include "config/apply_build.h"
#include "config/config_record.h"
#include "config/section_record.h"
#include "core/json_helpers.h"
#include "lists/list_converter.h"
#include "lists/list_fetch.h"
#include "lists/list_registries.h"
#include "lists/list_validation.h"
#include "lists/ruleset_files.h"
#include "lists/ruleset_reader.h"
#include "selftest/case_report.h"
#include "selftest/selftest_groups.h"

namespace {

constexpr const char *k_fixture_host = "www.example.com";

section_record_ptr parental_block_section(const char *name) {
  section_record_ptr section(new section_record());
  section->uci_name = name;
  section->enabled = true;
  section->connection_type = SECTION_TYPE_BLOCK;
  section->parental_control = true;
  return section;
}

bool section_enabled(const config_record &config, const apply_build &build, const char *name) {
  for (auto [section, b] : sections_with_builds(config, build))
    if (section && section->uci_name == name) return b.enabled;
  return false;
}

void check_parental_degradation(selftest_cases &cases) {
  config_record_ptr config(new config_record());
  section_record_ptr remote_only = parental_block_section("__pc_remote_only__");
  remote_only->community_lists = config_list{"__missing_pc_list__"};
  section_record_ptr local = parental_block_section("__pc_local_targets__");
  local->user_domains = config_list{k_fixture_host};
  config->sections.push_back(parental_block_section("__pc_block_all__"));
  config->sections.push_back(std::move(remote_only));
  config->sections.push_back(std::move(local));
  apply_build build(*config);
  config_proxies_disable_sections_without_lists(config.get(), build);
  const bool kept = section_enabled(*config, build, "__pc_block_all__") &&
                    section_enabled(*config, build, "__pc_local_targets__") &&
                    !section_enabled(*config, build, "__pc_remote_only__");
  if (kept)
    cases.check(true, "parental-control list degradation preserves block-all and local targets");
  else
    cases.fail("parental-control list degradation policy");
}

struct line_kind_row {
  const char *text;
  int kind;  // 0 not usable, 1 domain, 2 address or range
};

constexpr line_kind_row k_line_kind_rows[] = {
    {"1.2.3.4", 2},        {"1.2.3.0/24", 2},           {"2001:db8::1/64", 2},
    {"www.example.com", 1}, {".dev", 1},                {"1.2.3.4/", 0},
    {"1.2.3.4/not-a-prefix", 0}, {"::::/64", 0},        {"bad_domain", 0},
};

void check_line_classification(selftest_cases &cases) {
  size_t row = 0;
  for (const auto &r : k_line_kind_rows) {
    cases.expect(lists_line_kind(r.text) == r.kind, "list classification case %zu: %s", row, r.text);
    ++row;
  }
}

void check_strict_cidr(selftest_cases &cases) {
  bool ok = true;
  for (const char *valid : {"192.0.2.1", "192.0.2.0/24", "2001:db8::1", "2001:db8::/32"})
    ok = ok && lists_is_valid_ip_or_cidr(valid);
  for (const char *invalid : {"192.0.2.1/", "192.0.2.1/33", "2001:db8::1/129", k_fixture_host})
    ok = ok && !lists_is_valid_ip_or_cidr(invalid);
  cases.expect(ok, "strict IP/CIDR validation");
}

struct format_row {
  std::string_view content;
  bool absent;  // no content at all
  int format;
};

// The downloads sniff through the size-checked entry, so the self-test does too.
constexpr format_row kFormatRows[] = {
    {"", true, LISTS_FORMAT_UNKNOWN},
    {"{}", false, LISTS_FORMAT_UNKNOWN},
    {"SRS", false, LISTS_FORMAT_SRS},
    {" \n{\"rules\":[]}", false, LISTS_FORMAT_JSON},
    {"\xEF\xBB\xBF{\"rules\":[]}", false, LISTS_FORMAT_JSON},
    {"[Adblock Plus 2.0]\n||ads.example.com^\n@@||good.example.com^\n", false, LISTS_FORMAT_ADGUARD},
    {"example.com\n", false, LISTS_FORMAT_TEXT},
    {"   ", false, LISTS_FORMAT_TEXT},
    {" {}", false, LISTS_FORMAT_JSON},
};

void check_format_detection(selftest_cases &cases) {
  size_t row = 0;
  for (const format_row &r : kFormatRows) {
    const int got = lists_detect_format_checked(r.absent ? nullptr : r.content.data(), r.content.size());
    cases.expect(got == r.format, "list format case %zu: got=%d expected=%d", row, got, r.format);
    ++row;
  }
}

// The strings of a grouped list (every group, or one), as the readers of
// community list files take them.
std::vector<std::string> grouped_strings(const char *text, const char *group) {
  std::vector<std::string> out;
  ruleset_read_result r = ruleset_read_entries_text(text, RULESET_TOP_ARRAYS,
                                                    [&](ruleset_entry_scope, std::string_view key, std::string_view e) {
                                                      if (!group || key == group) out.emplace_back(e);
                                                      return true;
                                                    });
  if (!r.ok()) out.clear();
  return out;
}

void check_grouped_flattening(selftest_cases &cases) {
  const char *grouped = R"({"a":["one","two"],"b":["three"],"skip":1})";
  const bool ok = grouped_strings(grouped, nullptr) == std::vector<std::string>{"one", "two", "three"} &&
                  grouped_strings(grouped, "b") == std::vector<std::string>{"three"} &&
                  grouped_strings("[]", nullptr).empty();
  cases.expect(ok, "grouped JSON flattening");
}

void check_ipv4_aggregation(selftest_cases &cases) {
  lists_ipv4_24_aggregator aggregator;
  std::vector<std::string> kept;
  std::string_view out;
  const char *const input[] = {"1.2.3.4", "1.2.3.200", "1.2.4.128/25", "10.0.0.0/8", "invalid"};
  const bool reserved = aggregator.reserve(std::size(input));
  for (const char *entry : input)
    if (aggregator.take(entry, out)) kept.emplace_back(out);
  cases.expect(reserved && kept == std::vector<std::string>{"1.2.3.0/24", "1.2.4.0/24", "10.0.0.0/8"},
               "IPv4 /24 aggregation");
}

void check_cache_policy(selftest_cases &cases) {
  lists_download_context ctx;
  ctx.forced = true;
  cases.expect(lists_download_is_forced(&ctx), "forced list refresh cache policy");
  ctx.cache_only = true;
  cases.expect(!lists_download_is_forced(&ctx) && !lists_download_is_forced(nullptr), "stale-only list cache policy");
}

constexpr const char *k_fingerprint_label = "missing-list incident fingerprint is stable and order independent";

void check_missing_list_fingerprint(selftest_cases &cases) {
  json_ptr forward = json_parse_object_strict(
      R"({"section-a":{"missing_lists":["list-1"]},"section-b":{"missing_lists":["list-2"]}})");
  json_ptr backward = json_parse_object_strict(
      R"({"section-b":{"missing_lists":["list-2"]},"section-a":{"missing_lists":["list-1"]}})");
  if (!forward || !backward) {
    cases.fail("%s", k_fingerprint_label);
    return;
  }
  lists_missing_hash first;
  lists_missing_hash second;
  lists_missing_hash_add_status(&first, forward.get());
  lists_missing_hash_add_status(&second, backward.get());
  const uint64_t a = lists_missing_hash_value(&first);
  const uint64_t b = lists_missing_hash_value(&second);
  cases.check(a == b && a != 0, "%s", k_fingerprint_label);
}

}  // namespace

int selftests_list_helpers() {
  selftest_cases cases;
  check_parental_degradation(cases);
  check_line_classification(cases);
  check_strict_cidr(cases);
  check_format_detection(cases);
  check_grouped_flattening(cases);
  check_ipv4_aggregation(cases);
  check_cache_policy(cases);
  check_missing_list_fingerprint(cases);
  return cases.summary("list_helpers");
}
