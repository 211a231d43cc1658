// The relaxed object reader for hand-written xhttp extra settings.
#include "proxy/relaxed_object.h"

#include "proxy/xhttp_extra.h"

#include <gtest/gtest.h>

namespace {

std::string text_of(const char *in) {
  json_ptr v = xhttp_extra_lenient_parse(in);
  return v ? xhttp_json_compact(v.get()) : std::string("(none)");
}

TEST(RelaxedObject, Objects) {
  struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"{mode: 'packet-up', xPaddingBytes: 100-1000}", R"({"mode":"packet-up","xPaddingBytes":"100-1000"})"},
      {R"({"a"=1,})", R"({"a":"1"})"},
      {"{a:16, b:true, c:null, d:false}", R"({"a":"16","b":true,"c":"null","d":false})"},
      {"{a:'x,y', b:{c:[1,2]}, d:[ ]}", R"({"a":"x,y","b":{"c":["1","2"]},"d":[]})"},
      {R"({a:'it\'s', b:"q\"x"})", R"({"a":"it\\'s","b":"q\\\"x"})"},
      {"  { }  ", "{}"},
      {"{a:1, a:2}", R"({"a":"2"})"},
      {"{'k:1':v}", R"({"k:1":"v"})"},
      {"{a:-1e5}", R"({"a":"-1e5"})"},
  };
  for (const auto &c : cases) EXPECT_EQ(text_of(c.in), c.out) << c.in;
  for (const char *bad : {"a:1", "{a 1}", "{:1}", "{a:{b}}", "[1]", "{", "}", "", "{'':1}"})
    EXPECT_EQ(text_of(bad), "(none)") << bad;
}

TEST(RelaxedObject, NestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "{a:";
  deep += "1";
  for (int i = 0; i < 100; ++i) deep += "}";
  EXPECT_EQ(xhttp_extra_lenient_parse(deep), nullptr);
  std::string arrays = "{a:" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_EQ(xhttp_extra_lenient_parse(arrays), nullptr);
  EXPECT_NE(xhttp_lenient_value_parse("[[1]]"), nullptr);
}

}  // namespace
