// Whether a downloaded body is sound for the format it was taken for.
#include "lists/list_body.h"

#include <gtest/gtest.h>

#include <string>

#include "lists/list_converter.h"
#include "platform/work_count.h"
#include "cpu_cost.h"
#include "srs_bodies.h"

namespace {

using srs_bodies::zlib_of;
constexpr size_t kMiB = size_t(1) << 20;

TEST(ListBody, EachFormatRefusesWhatItCannotBe) {
  const std::string rules = zlib_of(std::string("\x01\x02rules", 7));
  const std::string srs = std::string("SRS\x03", 4) + rules;
  const struct {
    std::string body;
    int format;
    const char *reason;  // "" sound, else a part of the reason
  } cases[] = {
      {"a.example\nb.example\n", LISTS_FORMAT_TEXT, ""},
      {"caf\xc3\xa9.example\n", LISTS_FORMAT_TEXT, ""},
      {"\xef\xbb\xbf" "a.example\n", LISTS_FORMAT_TEXT, ""},
      {std::string("a.example\n\0evil.example\n", 24), LISTS_FORMAT_TEXT, "NUL byte at offset 10"},
      {std::string("{\"a\":1}\0", 8), LISTS_FORMAT_JSON, "NUL byte at offset 7"},
      {"||ads.example^\n\xff\n", LISTS_FORMAT_ADGUARD, "invalid byte at offset 15"},
      {"a.example\n\xed\xa0\x80\n", LISTS_FORMAT_TEXT, "not UTF-8"},
      {srs, LISTS_FORMAT_SRS, ""},
      {"\xef\xbb\xbf" + srs, LISTS_FORMAT_SRS, ""},
      {std::string("SRS\x03", 4), LISTS_FORMAT_SRS, "damaged or cut short"},
      {std::string("SRS\x03", 4) + rules.substr(0, rules.size() - 3), LISTS_FORMAT_SRS, "damaged or cut short"},
      {srs + "trailing", LISTS_FORMAT_SRS, "damaged or cut short"},
      {std::string("SRS\x03junk", 8), LISTS_FORMAT_SRS, "damaged or cut short"},
      {std::string("SRS\x00", 4) + rules, LISTS_FORMAT_SRS, "unsupported version 0"},
      {std::string("SRS\x09", 4) + rules, LISTS_FORMAT_SRS, "unsupported version 9"},
      {"SRS", LISTS_FORMAT_SRS, "no SRS header"},
      // A small body may inflate to 1 MiB, to the byte.
      {std::string("SRS\x03", 4) + zlib_of(std::string(kMiB, 'a')), LISTS_FORMAT_SRS, ""},
      {std::string("SRS\x03", 4) + zlib_of(std::string(kMiB + 1, 'a')), LISTS_FORMAT_SRS,
       "binary rule set inflates past 1 MiB"},
      {srs_bodies::bomb(16 << 10, 3), LISTS_FORMAT_SRS, "binary rule set inflates past 1 MiB"},
      // The cap follows the body's size: a body of 1 MiB may inflate to 10 MiB.
      {srs_bodies::bomb(kMiB, 3), LISTS_FORMAT_SRS, "binary rule set inflates past 10 MiB"},
  };
  for (const auto &c : cases) {
    const std::string shown = c.body.size() < 64 ? c.body : std::to_string(c.body.size()) + " bytes";
    std::string reason = lists_body_unsound_reason(c.body, c.format);
    if (!*c.reason)
      EXPECT_EQ(reason, "") << shown;
    else
      EXPECT_NE(reason.find(c.reason), std::string::npos) << shown << " -> " << reason;
  }
  EXPECT_EQ(lists_srs_bytes("\xef\xbb\xbf" + srs), srs);
}

TEST(ListBody, TheInflatedCapFollowsTheSizeInWholeMiBFromOneToThirtyTwo) {
  const struct {
    size_t packed, cap;
  } cases[] = {{0, kMiB},
               {kMiB / 10, kMiB},
               {kMiB / 10 + 1, 2 * kMiB},
               {kMiB, 10 * kMiB},
               {kMiB * 16 / 5, 32 * kMiB},
               {32 * kMiB, 32 * kMiB},
               {SIZE_MAX / 8, 32 * kMiB}};
  for (const auto &c : cases) EXPECT_EQ(lists_srs_inflated_cap(c.packed), c.cap) << c.packed;
}

// A run of the check over `body`.
cpu_work check_of(const std::string &body) {
  return [&body](cpu_clock &) { lists_body_unsound_reason(body, LISTS_FORMAT_SRS); };
}

// A 1 MiB stream of zeros would inflate to hundreds of MiB; the check stops
// at its cap, so it costs about what a real rule set of that size costs:
// counted, at most the cap and the body; timed, a few times the benign
// body's time at most, where inflating the whole stream took 200 times it.
TEST(ListBody, ACompressedRuleSetCostsWhatItsSizeAllows) {
  const std::string crafted = srs_bodies::bomb(kMiB), benign = srs_bodies::names(kMiB);
  ASSERT_EQ(lists_body_unsound_reason(benign, LISTS_FORMAT_SRS), "");
  if (WORK_COUNTED) {
    const work_meter meter(work_reader::inflate);
    lists_body_unsound_reason(crafted, LISTS_FORMAT_SRS);
    EXPECT_LE(meter.units(), crafted.size() + lists_srs_inflated_cap(crafted.size()) + 1);
  }
  EXPECT_LE(cpu_cost_ratio(check_of(crafted), check_of(benign)), CPU_COST_RATIO_MAX);
}

}  // namespace
