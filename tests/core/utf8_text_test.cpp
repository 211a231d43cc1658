// Cutting and copying text without splitting a UTF-8 character: the cut
// point, the lenient copy of bus texts and the sanitising copy of
// notification texts.
#include "core/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8Text, CutLengthNeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";        // three bytes
  const std::string face = "\xF0\x9F\x98\x80";    // four bytes
  const struct {
    std::string text;
    size_t max;
    size_t want;
  } cases[] = {
      {"abc", 5, 3},
      {"abc", 3, 3},
      {"abcd", 3, 3},
      {"\xC3\xA9\xC3\xA9", 3, 2},
      {"\xC3\xA9\xC3\xA9", 2, 2},
      {"a" + euro, 2, 1},
      {"a" + euro, 3, 1},
      {"a" + euro + "b", 4, 4},
      {"x" + face + face, 8, 5},
      {"x" + face + face, 6, 5},
      {face, 0, 0},
      // Stray continuation bytes have no character to protect: cut at max.
      {"a\x80\x80\x80\x80\x80", 4, 4},
      {std::string(8, '\x80'), 5, 5},
      // A lead byte whose sequence is broken before the cut stays.
      {"\xC3" "A\x80\x80", 3, 3},
  };
  for (const auto &c : cases) EXPECT_EQ(utf8_cut_length(c.text, c.max), c.want) << c.text << " max " << c.max;
}

TEST(Utf8Text, TruncateCopyKeepsBrokenLeadBytesAndBlanksControls) {
  const struct {
    const char *src;
    size_t size;
    const char *want;
  } cases[] = {
      {"abc\xc3\xa9" "d", 6, "abc\xc3\xa9"},
      {"abc\xc3\xa9" "d", 5, "abc"},
      {"a\tb\nc", 16, "a b c"},
      {"\xc3" "A", 16, "\xc3" "A"},
      {"\x7f" "x", 16, " x"},
      {"abc", 1, ""},
      {"abc", 0, ""},
      {nullptr, 16, ""},
  };
  for (const auto &c : cases) {
    std::string out = "junk";
    utf8_truncate_copy(out, c.size, c.src);
    EXPECT_EQ(out, c.want) << (c.src ? c.src : "(null)") << " size " << c.size;
  }
}

TEST(Utf8Text, SanitizedCopyMarksEveryByteOutsideWellFormedUtf8) {
  EXPECT_EQ(utf8_sanitized_copy("eth0\nup\tnow", 96), "eth0 up now");
  // "ж" is two bytes: 49 of them do not fit in 97, and the cut falls between two.
  std::string cyrillic;
  for (int i = 0; i < 49; i++) cyrillic += "ж";
  EXPECT_EQ(utf8_sanitized_copy(cyrillic.c_str(), 96).size(), 96u);
  EXPECT_EQ(utf8_sanitized_copy(cyrillic.c_str(), 95).size(), 94u);
  EXPECT_EQ(utf8_sanitized_copy("a\xff" "b\xe2\x82", 96), "a?b??");
  EXPECT_EQ(utf8_sanitized_copy("\xc0\xaf" "\xed\xa0\x80", 96), "?????");  // overlong "/" and a surrogate
  EXPECT_EQ(utf8_sanitized_copy(nullptr, 8), "");
}

TEST(Utf8Text, LogQuoteEscapesWhatALogLineMustNotCarryAndCutsWholePieces) {
  struct {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"plain.example", 128, "plain.example"},
      {"caf\xc3\xa9", 128, "caf\xc3\xa9"},
      {std::string("a\0b", 3), 128, "a\\x00b"},
      {"line\nforged [kestrelix] ERR", 128, "line\\x0aforged [kestrelix] ERR"},
      {"\x1b[31mred", 128, "\\x1b[31mred"},
      {"bad\xff\xc3", 128, "bad\\xff\\xc3"},
      {"\xed\xa0\x80", 128, "\\xed\\xa0\\x80"},  // a surrogate is not text
      {"back\\x41slash", 128, "back\\\\x41slash"},
      {"abcdefghij", 8, "abcde..."},
      {"abcd\x01zz", 8, "abcd..."},  // the escape is not split
      {"ab\xc3\xa9\xc3\xa9zz", 7, "ab\xc3\xa9..."},
      {"abcdef", 2, ".."},
      {"", 8, ""},
  };
  for (const auto &c : cases) EXPECT_EQ(utf8_log_quote(c.text, c.max), c.want) << c.text << " max " << c.max;
  EXPECT_LE(utf8_log_quote(std::string(4096, '\x01')).size(), UTF8_LOG_QUOTE_MAX);
}

}  // namespace
