// The pull reader against a table of documents: the tokens it hands over
// (strings unescaped, numbers and literals as written) or the error that
// ends it, from text in memory and from a file read across block edges.
#include "core/json_pull.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "alloc_refusal.h"
#include "http_test_env.h"
#include "platform/work_count.h"

namespace {

// The tokens as one line: "{ k:a s:b ] }" and so on; an error as "!<text>".
std::string tokens(json_pull_reader &in) {
  std::string out;
  for (;;) {
    json_token t = in.next();
    if (!out.empty()) out += ' ';
    switch (t) {
      case json_token::object_begin: out += '{'; break;
      case json_token::object_end: out += '}'; break;
      case json_token::array_begin: out += '['; break;
      case json_token::array_end: out += ']'; break;
      case json_token::key: out += "k:" + std::string(in.text()); break;
      case json_token::string: out += "s:" + std::string(in.text()); break;
      case json_token::number: out += "n:" + std::string(in.text()); break;
      case json_token::literal: out += "l:" + std::string(in.text()); break;
      case json_token::end: out += '.'; return out;
      case json_token::error: out += std::string("!") + json_pull_error_text(in.error()); return out;
    }
  }
}

std::string tokens_of(const std::string &text) {
  json_pull_reader in{std::string_view(text)};
  return tokens(in);
}

const std::string kMalformed = std::string("!") + json_pull_error_text(json_pull_error::malformed);
const std::string kTruncated = std::string("!") + json_pull_error_text(json_pull_error::truncated);

TEST(JsonPull, TokensAndErrorsOfDocuments) {
  struct row {
    const char *text;
    std::string want;
  } rows[] = {
      {R"({"rules":[{"domain_suffix":["a.example","b"]}],"version":3})",
       "{ k:rules [ { k:domain_suffix [ s:a.example s:b ] } ] k:version n:3 } ."},
      {" [1, -0.5e+3, true, false, null, {}, []] \n", "[ n:1 n:-0.5e+3 l:true l:false l:null { } [ ] ] ."},
      {R"(["a\"b\\c\/d\n", "\u00e9\ud83d\ude00"])", "[ s:a\"b\\c/d\n s:\xc3\xa9\xf0\x9f\x98\x80 ] ."},
      {"\"top\"", "s:top ."},
      // Cut anywhere: the document ends before it is complete.
      {"", kTruncated},
      {R"({"rules":[{"ip_cidr":["10.0.0.0/8")", "{ k:rules [ { k:ip_cidr [ s:10.0.0.0/8 " + kTruncated},
      {R"(["abc)", "[ " + kTruncated},
      {R"({"a")", "{ " + kTruncated},
      // Not JSON at all, or not only JSON.
      {"[1,]", "[ n:1 " + kMalformed},
      {"[01]", "[ " + kMalformed},
      {"[1.]", "[ " + kMalformed},
      {"{'a':1}", "{ " + kMalformed},
      {"[tru]", "[ " + kMalformed},
      {"{\"a\" 1}", "{ " + kMalformed},
      {"{\"a\":1}}", "{ k:a n:1 } " + kMalformed},
      {"[1] [2]", "[ n:1 ] " + kMalformed},
      {"[\"a\tb\"]", "[ " + kMalformed},
      {R"(["\ud800"])", "[ " + kMalformed},
      {R"(["\u0000"])", "[ " + kMalformed},
      {R"(["\x"])", "[ " + kMalformed},
  };
  for (const row &r : rows) EXPECT_EQ(tokens_of(r.text), r.want) << r.text;
}

// Input that stops inside a token ends before its document does, wherever
// it stops: inside a string, an escape, a surrogate pair, a number or a
// literal, as between tokens. A word that no more input could complete is
// not JSON, cut or not.
TEST(JsonPull, InputCutInsideATokenIsTruncated) {
  const std::string doc = R"({"k\u00e9y":["a\"b\ud83d\ude00",-12.5e+3,0,true,false,null,{},[]]})";
  for (size_t cut = 0; cut < doc.size(); ++cut) {
    const std::string tokens = tokens_of(doc.substr(0, cut));
    EXPECT_TRUE(tokens.ends_with(kTruncated)) << doc.substr(0, cut) << " -> " << tokens;
  }
  struct row {
    const char *text;
    std::string want;
  } rows[] = {
      {R"({"a":["\u00)", "{ k:a [ " + kTruncated},
      {R"({"a":[t)", "{ k:a [ " + kTruncated},
      {"-", kTruncated},
      {"1.", kTruncated},
      {"1e+", kTruncated},
      {"nul", kTruncated},
      {"tx", kMalformed},
      {"1.e", kMalformed},
      {"01", kMalformed},
      {R"(["\ud800x)", "[ " + kMalformed},
  };
  for (const row &r : rows) EXPECT_EQ(tokens_of(r.text), r.want) << r.text;
}

TEST(JsonPull, NestingPastTheLimitIsRefused) {
  std::string deep(JSON_PULL_MAX_DEPTH, '[');
  deep += std::string(JSON_PULL_MAX_DEPTH, ']');
  EXPECT_EQ(tokens_of(deep).back(), '.');
  const std::string deeper = "[" + deep + "]";
  json_pull_reader in{std::string_view(deeper)};
  json_token t;
  while ((t = in.next()) != json_token::error && t != json_token::end) {
  }
  EXPECT_EQ(in.error(), json_pull_error::too_deep);
}

TEST(JsonPull, SkipPassesOverOneValue) {
  json_pull_reader in{std::string_view(R"({"skip":{"a":[1,{"b":2}],"c":"}"},"keep":"x"})")};
  ASSERT_EQ(in.next(), json_token::object_begin);
  ASSERT_EQ(in.next(), json_token::key);
  ASSERT_EQ(in.next(), json_token::object_begin);
  ASSERT_TRUE(in.skip());
  EXPECT_EQ(tokens(in), "k:keep s:x } .");

  // What is passed over is checked all the same, though its strings are
  // not kept: one the memory could not hold passes, one that is no JSON
  // does not.
  const struct {
    std::string text;
    bool passes;
  } rows[] = {{R"({"a":[")" + std::string(size_t(64) << 10, 'x') + R"("]})", true},
              {R"({"a":["\x"]})", false},
              {R"({"a":"\ud800"})", false},
              {"{\"a\":\"\x01\"}", false},
              {R"({"a":[tru]})", false},
              {R"({"a":[1})", false}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text.substr(0, 40));
    alloc_refusal_scope memory(1024);
    json_pull_reader passed{std::string_view(row.text)};
    ASSERT_EQ(passed.next(), json_token::object_begin);
    EXPECT_EQ(passed.skip(), row.passes);
  }
}

// A file whose strings and numbers cross the edges of the blocks it is read
// in gives the same tokens as its text in memory; a missing file is
// unreadable; a string larger than the memory granted is refused, not cut.
TEST(JsonPull, FilesReadAcrossBlocksAndRefusals) {
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) text += (i ? ",\"entry-\\u00e9-" : "\"entry-\\u00e9-") + std::to_string(i) + "\"," + std::to_string(i);
  text += "]";
  ASSERT_GT(text.size(), 3 * BLOCK_INPUT_SIZE);
  const std::string path = http_test::temp_dir() + "/doc.json";
  std::ofstream(path) << text;
  json_pull_reader file(path.c_str());
  EXPECT_EQ(tokens(file), tokens_of(text));

  json_pull_reader missing((path + ".none").c_str());
  EXPECT_EQ(missing.next(), json_token::error);
  EXPECT_EQ(missing.error(), json_pull_error::unreadable);

  const std::string huge = "[\"" + std::string(size_t(2) << 20, 'x') + "\"]";
  {
    alloc_refusal_scope refused(size_t(1) << 20);
    json_pull_reader in{std::string_view(huge)};
    EXPECT_EQ(in.next(), json_token::array_begin);
    EXPECT_EQ(in.next(), json_token::error);
    EXPECT_EQ(in.error(), json_pull_error::no_memory);
  }
  json_pull_reader again{std::string_view(huge)};
  EXPECT_EQ(again.next(), json_token::array_begin);
  EXPECT_EQ(again.next(), json_token::string);
  EXPECT_EQ(again.text().size(), size_t(2) << 20);
}

std::string repeated(std::string_view unit, size_t times) {
  std::string text;
  text.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// Whatever a document holds, the reader looks at each byte a few times at
// most (work_reader::json_pull: scanned, copied into its token, a number
// read once more), from a file read across sixteen block edges as from
// text: a token or a run of space that spans blocks is never read again
// from its start.
TEST(JsonPull, EachByteIsLookedAtAFewTimesWhateverTheDocumentHolds) {
  constexpr size_t kBytes = 16 * BLOCK_INPUT_SIZE;
  const struct {
    const char *shape;
    std::string text;
  } rows[] = {
      {"one long string", "[\"" + std::string(kBytes, 'x') + "\"]"},
      {"one long number", "[1" + std::string(kBytes, '0') + "]"},
      {"a string of escapes", "{\"k\":\"" + repeated("\\u00e9\\n", kBytes / 8) + "\"}"},
      {"white space", "[" + std::string(kBytes, ' ') + "true]"},
      {"small values", "[" + repeated("1,\"\",[],{},", kBytes / 12) + "null]"},
  };
  const std::string path = http_test::temp_dir() + "/doc.json";
  for (const auto &r : rows) {
    std::ofstream(path, std::ios::trunc) << r.text;
    for (bool from_file : {true, false}) {
      const work_meter meter(work_reader::json_pull);
      json_pull_reader file(path.c_str());
      json_pull_reader text{std::string_view(r.text)};
      json_pull_reader &in = from_file ? file : text;
      json_token t;
      while ((t = in.next()) != json_token::end && t != json_token::error) {
      }
      EXPECT_EQ(t, json_token::end) << r.shape;
      EXPECT_LE(meter.units(), 4 * r.text.size()) << r.shape << (from_file ? " from a file" : " from text");
    }
  }
}

}  // namespace
