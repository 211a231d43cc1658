// Whether a downloaded body is sound for the format it was taken for.
#include "lists/list_body.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "lists/list_converter.h"

namespace {

std::string zlib_of(const std::string &plain) {
  uLongf size = compressBound(plain.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef *>(packed.data()), &size, reinterpret_cast<const Bytef *>(plain.data()),
           plain.size());
  packed.resize(size);
  return packed;
}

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
  };
  for (const auto &c : cases) {
    std::string reason = lists_body_unsound_reason(c.body, c.format);
    if (!*c.reason)
      EXPECT_EQ(reason, "") << c.body;
    else
      EXPECT_NE(reason.find(c.reason), std::string::npos) << c.body << " -> " << reason;
  }
  EXPECT_EQ(lists_srs_bytes("\xef\xbb\xbf" + srs), srs);
}

}  // namespace
