#include "core/json_helpers.h"

#include <gtest/gtest.h>
#include <json-c/printbuf.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "alloc_refusal.h"
#include "core/file_utils.h"
#include "heap_peak.h"
#include "json_test_util.h"
#include "log_capture.h"

TEST(JsonHelpers, StrictParseAcceptsExactlyOneValue) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{\"a\":1}  \n", true}, {"{\"a\":1}x", false}, {"{} {}", false}, {"", false},    {"   ", false},
      {"42", true},            {"[1,2", false},       {"\"s\"", true},  {"nul", false}, {"\t[]\r\n", true},
      {std::string("{}\0{}", 5), false},               {std::string(100, '[') + std::string(100, ']'), false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(static_cast<bool>(json_parse_strict(c.text)), c.ok) << c.text;
  }
  EXPECT_FALSE(json_parse_strict(static_cast<const char *>(nullptr)));
  json_ptr n = json_parse_strict("42");
  ASSERT_TRUE(n);
  EXPECT_EQ(json_object_get_int(n.get()), 42);
  EXPECT_TRUE(json_parse_object_strict("{\"a\":[1]}"));
  EXPECT_FALSE(json_parse_object_strict("[1,2]"));
}

// A text whose document the memory cannot hold is refused before json-c
// sees it, with a line naming what was refused; a strict parse refuses it
// on its own. The same text parses once the memory is there.
TEST(JsonHelpers, ADocumentThatDoesNotFitIsRefusedBeforeTheParse) {
  std::string text = "[1";
  while (text.size() < 4096) text += ",1";
  text += "]";
  log_capture_start();
  {
    alloc_refusal_scope refused(text.size());  // the text itself would fit, its document does not
    EXPECT_FALSE(json_parse_share(text, "lists_geoip", "GeoIP index"));
    EXPECT_TRUE(logged("[lists_geoip] Cannot allocate memory to parse GeoIP index (" + std::to_string(text.size()) +
                       " bytes)"));
    EXPECT_FALSE(json_parse_strict(text));
    EXPECT_TRUE(logged("[json_helper] Cannot allocate memory to parse JSON text ("));
    EXPECT_FALSE(json_parse_object_strict(("{\"a\":[" + text + "]}").c_str(), "status", "/tmp/status.json"));
    EXPECT_TRUE(logged("[status] Cannot allocate memory to parse /tmp/status.json ("));
    EXPECT_TRUE(json_parse_strict("[1,2]"));  // small documents go on
  }
  log_capture_stop();
  EXPECT_TRUE(json_parse_share(text, "lists_geoip", "GeoIP index"));
  json_ptr parsed = json_parse_strict(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(json_object_array_length(parsed.get()), (text.size() - 1) / 2);
}

namespace {

// Entries of documents of one size, each as a source sends them or shaped
// to cost the most memory a byte can: a Clash API proxies reply, a
// subscription's SIP008 servers, a GeoIP index.
std::string clash_proxy(size_t i) {
  const std::string n = std::to_string(i);
  return "\"node-" + n + R"(":{"type":"Shadowsocks","name":"node-)" + n +
         R"(","udp":true,"history":[{"time":"2026-01-01T00:00:00.000Z","delay":120}]})";
}
std::string sip008_server(size_t) {
  return R"({"server":"s.example","server_port":8388,"method":"aes-256-gcm","password":"p","remarks":"s"})";
}
std::string geoip_code(size_t) { return R"({"code":"zz","label":"Z"})"; }
std::string empty_object(size_t) { return "{}"; }
std::string empty_member(size_t i) { return "\"" + std::to_string(i) + "\":{}"; }

std::string document_of(size_t bytes, const std::string &open, std::string (*entry)(size_t), const std::string &close) {
  std::string text = open + entry(0);
  for (size_t i = 1; text.size() + close.size() < bytes; ++i) text += "," + entry(i);
  return text + close;
}

constexpr size_t kMiB = size_t(1) << 20;

}  // namespace

// The estimate counts what json-c makes of the text: a separator inside a
// string is text, however the string escapes its quotes; where the text is
// JSON only as json-c's lenient parse reads it (a single-quoted string, a
// comment) a double quote starts no string and every separator counts.
TEST(JsonDocumentBytes, StringsAreTextAndLenientTextCountsEverySeparator) {
  const std::string braces(1000, '{'), letters(1000, 'a');
  EXPECT_EQ(json_document_bytes("[\"" + braces + "\"]"), json_document_bytes("[\"" + letters + "\"]"));
  EXPECT_EQ(json_document_bytes("[\"\\\"" + braces + "\"]"), json_document_bytes("[\"\\\"" + letters + "\"]"));
  EXPECT_EQ(json_document_bytes("[\"\\\\\"," + braces + "]"),
            json_document_bytes("[\"\\\\\",{" + braces.substr(1) + "]"));
  EXPECT_GT(json_document_bytes("[\"\\\\\"," + braces + "]"), json_document_bytes("[\"\\\\\"," + letters + "]"));
  EXPECT_GT(json_document_bytes("['" + braces + "']"), json_document_bytes("['" + letters + "']"));
  const std::string objects = document_of(4096, "[", empty_object, "]");
  EXPECT_GE(json_document_bytes("[/*\"*/" + objects.substr(1)), json_document_bytes(objects));
  EXPECT_GE(json_document_bytes("[\"'\"," + objects.substr(1)), json_document_bytes(objects));
}

// What a parse holds at its peak is within its estimate, whatever the
// document is made of: the budget a parse reserves is what it takes.
TEST(JsonDocumentBytes, TheEstimateHoldsWhatTheParseTakes) {
  if (!heap_peak_measured()) GTEST_SKIP() << "the heap is watched through the sanitizer's allocator";
  const struct {
    const char *name;
    std::string text;
  } rows[] = {
      {"Clash proxies", document_of(kMiB, "{\"proxies\":{", clash_proxy, "}}")},
      {"SIP008 servers", document_of(kMiB, "{\"servers\":[", sip008_server, "]}")},
      {"GeoIP index", document_of(kMiB, "{\"codes\":[", geoip_code, "]}")},
      {"empty members", document_of(kMiB, "{", empty_member, "}")},
  };
  for (const auto &row : rows) {
    json_ptr doc;
    const size_t peak = heap_peak_of([&] { doc = json_parse_strict(row.text); });
    EXPECT_TRUE(doc) << row.name;
    EXPECT_LE(peak, json_document_bytes(row.text)) << row.name;
  }
}

// A megabyte of empty objects would hold 264 bytes per byte of text parsed,
// twenty times a real document of its size: it is refused before the parse,
// by the bound its own length sets, with a line naming it and the bound, and
// costs no more than a real one of the same size does.
TEST(JsonParseShare, ADocumentPastItsOwnBoundIsRefusedAndCostsNoMoreThanARealOne) {
  const struct {
    const char *name;
    std::string crafted, real;
  } rows[] = {
      {"Clash API response", document_of(kMiB, "[", empty_object, "]"),
       document_of(kMiB, "{\"proxies\":{", clash_proxy, "}}")},
      {"SIP008 JSON subscription", document_of(kMiB, "{\"servers\":[", empty_object, "]}"),
       document_of(kMiB, "{\"servers\":[", sip008_server, "]}")},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture_start();
    EXPECT_FALSE(json_parse_share(row.crafted, "clash_api", row.name));
    const size_t bound = row.crafted.size() * JSON_PARSE_BYTES_PER_BYTE + JSON_PARSE_FLOOR;
    EXPECT_EQ(logged_count("[clash_api] Refusing to parse " + std::string(row.name) + " (" +
                           std::to_string(row.crafted.size()) + " bytes): its document would hold " +
                           std::to_string(json_document_bytes(row.crafted)) + " bytes, past its bound (" +
                           std::to_string(bound) + ")"),
              1)
        << testing::PrintToString(logged_lines());
    log_capture_stop();
    EXPECT_TRUE(json_parse_share(row.real, "clash_api", row.name));
    if (!heap_peak_measured()) continue;
    json_ptr crafted, real;
    const size_t crafted_peak = heap_peak_of([&] { crafted = json_parse_strict(row.crafted); });
    const size_t real_peak = heap_peak_of([&] { real = json_parse_strict(row.real); });
    EXPECT_FALSE(crafted);
    EXPECT_TRUE(real);
    EXPECT_LE(crafted_peak, 3 * real_peak) << crafted_peak << " against " << real_peak;
  }
}

// The parses under way share one budget: while a share holds most of it a
// parse that needs more than is left is refused as busy, naming what it
// parses; once the share is given back the same parse goes on.
TEST(JsonParseShare, AParsePastWhatTheBudgetHasLeftIsRefusedAsBusy) {
  const std::string text = document_of(kMiB, "{\"lists\":[", [](size_t) { return std::string("1"); }, "]}");
  const size_t needed = json_document_bytes(text);
  // A text the share is counted for, never parsed: its estimate leaves less
  // than the parse needs.
  std::string holder = "[";
  holder.append((JSON_PARSE_BUDGET - needed / 2) / (11 * sizeof(void *) + 1), ',');
  ASSERT_GT(json_document_bytes(holder), JSON_PARSE_BUDGET - needed);
  ASSERT_LE(json_document_bytes(holder), JSON_PARSE_BUDGET);
  log_capture_start();
  {
    const json_parse_share held(holder, "test", "the holder");
    ASSERT_TRUE(held);
    EXPECT_FALSE(json_parse_object_strict(text.c_str(), "community", "community lists JSON"));
    EXPECT_TRUE(logged("[community] Refusing to parse community lists JSON (" + std::to_string(text.size()) +
                       " bytes) now, busy: its document would hold " + std::to_string(needed) +
                       " bytes, past the budget the JSON parses under way hold ("))
        << testing::PrintToString(logged_lines());
  }
  log_capture_stop();
  EXPECT_TRUE(json_parse_object_strict(text.c_str(), "community", "community lists JSON"));
}

// Eight parses at once, each of a document that takes more than a third of
// the budget: every one is answered, parsed or refused as busy, and what
// they hold together never passes the budget.
TEST(JsonParseShare, ConcurrentParsesShareOneBudget) {
  const std::string text = document_of(2 * kMiB, "[", [](size_t) { return std::string("1"); }, "]");
  ASSERT_GT(json_document_bytes(text), JSON_PARSE_BUDGET / 3);
  constexpr int kParses = 8;
  std::atomic<int> parsed{0}, refused{0}, waiting{kParses};
  log_capture_start();
  const size_t peak = heap_peak_of([&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kParses; ++i)
      threads.emplace_back([&] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        json_ptr doc = json_parse_strict(text);
        if (doc && json_object_array_length(doc.get()) == (text.size() - 1) / 2) ++parsed;
        if (!doc) ++refused;
      });
    for (std::thread &t : threads) t.join();
  });
  EXPECT_EQ(parsed + refused, kParses);
  EXPECT_GE(parsed, 1);
  EXPECT_EQ(logged_count("[json_helper] Refusing to parse JSON text (" + std::to_string(text.size()) +
                         " bytes) now, busy"),
            refused.load());
  log_capture_stop();
  if (heap_peak_measured()) {
    EXPECT_LE(peak, JSON_PARSE_BUDGET);
  }
}

TEST(JsonHelpers, Getters) {
  json_ptr o = parse(R"({"s":"text","n":12,"b":true,"o":{"x":1},"nul":null,"e":""})");
  EXPECT_STREQ(json_get_string(o.get(), "s"), "text");
  EXPECT_EQ(json_get_string(o.get(), "n"), nullptr);
  EXPECT_EQ(json_get_string(o.get(), "missing"), nullptr);
  EXPECT_EQ(json_get_string(nullptr, "s"), nullptr);

  std::string out = "junk";
  json_copy_string(o.get(), "s", out, 3);
  EXPECT_EQ(out, "te");
  json_copy_string(o.get(), "n", out, 16);
  EXPECT_EQ(out, "");
  json_get_as_string(o.get(), "n", out, 16);
  EXPECT_EQ(out, "12");
  json_get_as_string(o.get(), "b", out, 16);
  EXPECT_EQ(out, "true");
  json_get_as_string(o.get(), "e", out, 16);
  EXPECT_EQ(out, "");
  json_get_as_string(o.get(), "", out, 16);
  EXPECT_EQ(out, "");

  EXPECT_TRUE(json_has_key(o.get(), "nul"));
  EXPECT_FALSE(json_has_key(o.get(), "zzz"));
  EXPECT_TRUE(json_has_object_member(o.get(), "o"));
  EXPECT_FALSE(json_has_object_member(o.get(), "s"));

  json_ptr nul_in_string(json_object_new_string_len("a\0b", 3));
  EXPECT_FALSE(json_is_plain_string(nul_in_string.get()));
  json_ptr plain(json_object_new_string("ab"));
  EXPECT_TRUE(json_is_plain_string(plain.get()));

  json_ptr copy = json_deep_copy(o.get());
  ASSERT_TRUE(copy);
  EXPECT_TRUE(json_object_equal(copy.get(), o.get()));
  EXPECT_NE(copy.get(), o.get());
}

TEST(JsonHelpers, BoolAcceptsOnlyClearTrueValues) {
  json_ptr o = parse(R"({"t":true,"f":false,"one":1,"zero":0,"neg":-3,"s1":"1","strue":"true",
                        "sfalse":"false","s0":"0","syes":"yes","d":1.5,"arr":[1],"obj":{}})");
  for (const char *k : {"t", "one", "neg", "s1", "strue"}) EXPECT_TRUE(json_get_bool(o.get(), k)) << k;
  for (const char *k : {"f", "zero", "sfalse", "s0", "syes", "d", "arr", "obj", "missing"})
    EXPECT_FALSE(json_get_bool(o.get(), k)) << k;
}

TEST(JsonHelpers, GetOrAddObject) {
  json_ptr o = parse(R"({"s":"x","o":{"a":1}})");
  json_object *existing = json_get_or_add_object(o.get(), "o", false);
  ASSERT_NE(existing, nullptr);
  EXPECT_EQ(json_object_object_length(existing), 1);
  EXPECT_EQ(json_get_or_add_object(o.get(), "s", false), nullptr);
  json_object *replaced = json_get_or_add_object(o.get(), "s", true);
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(compact(o.get()), R"({"s":{},"o":{"a":1}})");
  EXPECT_NE(json_get_or_add_object(o.get(), "new", true), nullptr);
  json_ptr arr = parse("[]");
  EXPECT_EQ(json_get_or_add_object(arr.get(), "x", true), nullptr);
}

TEST(JsonHelpers, HexU64) {
  json_ptr o = parse(R"({"ff":"ff","max":"ffffffffffffffff","over":"10000000000000000","zz":"zz","e":"",
                        "num":255,"pre":"0xff","neg":"-1","sp":" ff"})");
  uint64_t v = 0;
  EXPECT_TRUE(json_get_hex_u64(o.get(), "ff", &v));
  EXPECT_EQ(v, 255u);
  EXPECT_TRUE(json_get_hex_u64(o.get(), "max", &v));
  EXPECT_EQ(v, UINT64_MAX);
  for (const char *k : {"over", "zz", "e", "num", "pre", "neg", "sp", "missing"})
    EXPECT_FALSE(json_get_hex_u64(o.get(), k, &v)) << k;
}

TEST(JsonHelpers, DeletePathPrunesEmptiedParents) {
  json_ptr a = parse(R"({"a":{"b":{"c":1}},"d":2})");
  json_delete_path(a.get(), {"a", "b", "c"});
  EXPECT_EQ(compact(a.get()), R"({"d":2})");
  json_ptr b = parse(R"({"a":{"b":{"c":1,"e":2}}})");
  json_delete_path(b.get(), {"a", "b", "c"});
  EXPECT_EQ(compact(b.get()), R"({"a":{"b":{"e":2}}})");
  json_ptr c = parse(R"({"a":{"b":5}})");
  json_delete_path(c.get(), {"a", "b", "c"});  // b is not an object: nothing
  EXPECT_EQ(compact(c.get()), R"({"a":{"b":5}})");
  json_delete_path(c.get(), {"", "b"});
  json_delete_path(c.get(), {});
  EXPECT_EQ(compact(c.get()), R"({"a":{"b":5}})");
  json_delete_path(c.get(), {"a"});
  EXPECT_EQ(compact(c.get()), "{}");
}

TEST(JsonHelpers, SaveFileCreatesParentAndKeepsItPrivate) {
  char tmpl[] = "/tmp/kx-json-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string p = std::string(tmpl) + "/sub/dir/doc.json";
  json_ptr o = parse(R"({"k":"v"})");
  EXPECT_EQ(json_save_file(o.get(), p.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((std::string(tmpl) + "/sub/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto text = file_read_all(p.c_str());
  ASSERT_TRUE(text);
  json_ptr back = json_parse_strict(*text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(json_object_equal(back.get(), o.get()));
  EXPECT_EQ(json_save_file(nullptr, p.c_str()), -1);
  EXPECT_EQ(json_save_file(o.get(), ""), -1);
  fs_remove_tree(tmpl);
}

TEST(JsonHelpers, FindValueInRawText) {
  const std::string text =
      R"({"nested":{"name":"wrong"},"list":["name",{"name":"x"}],"key\"name":0,)"
      R"("name" : "right","escaped":"line\n\"quote","number":42 ,"t":"\u0041\\"})";
  std::string out;
  struct Case {
    const char *key;
    int rc;
    std::string value;
  } cases[] = {
      {"name", 0, "right"},
      {"escaped", 0, "line\n\"quote"},
      {"number", 0, "42"},
      {"t", 0, "u0041\\"},
      {"missing", -1, ""},
      {"wrong", -1, ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(json_text_find_value(text, c.key, out, 256), c.rc) << c.key;
    EXPECT_EQ(out, c.value) << c.key;
  }
  EXPECT_EQ(json_text_find_value(text, "name", out, 4), 0);
  EXPECT_EQ(out, "rig");
  EXPECT_EQ(json_text_find_value(R"({"a":"unterminated)", "a", out, 64), -1);
  EXPECT_EQ(json_text_find_value(R"({"a":1})", nullptr, out, 64), -1);
  EXPECT_EQ(json_text_find_value(R"({"a":1})", "a", out, 0), -1);
  EXPECT_EQ(json_text_find_value(R"({"a":1})", std::string(300, 'k').c_str(), out, 64), -1);
  EXPECT_EQ(json_text_find_value("{\"a\":\n  true  \n}", "a", out, 64), 0);
  EXPECT_EQ(out, "true");
}

TEST(JsonHelpers, FindPathDescendsIntoNamedMembers) {
  const std::string text = R"({"nested":{"name":"wrong","inner":{"deep":7}},"name":"right"})";
  std::string out;
  struct Case {
    const char *path;
    int rc;
    std::string value;
  } cases[] = {
      {"name", 0, "right"},
      {"nested.name", 0, "wrong"},
      {"nested.inner.deep", 0, "7"},
      {"nested.missing", -1, ""},
      {"absent.name", -1, ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(json_text_find_path(text, c.path, out, 64), c.rc) << c.path;
    EXPECT_EQ(out, c.value) << c.path;
  }
  EXPECT_EQ(json_text_find_path(text, "nested.name", out, 3), 0);
  EXPECT_EQ(out, "wr");
  EXPECT_EQ(json_text_find_path(text, nullptr, out, 64), -1);
  EXPECT_EQ(json_text_find_path(text, "name", out, 0), -1);
}

TEST(JsonHelpers, SplitHttpCode) {
  std::string body;
  int code = 0;
  EXPECT_EQ(json_split_http_code("payload200", body, 16, &code), 0);
  EXPECT_EQ(body, "payload");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(json_split_http_code("0123456789abcdefghij404", body, 16, &code), 0);
  EXPECT_EQ(body, "0123456789abcde");
  EXPECT_EQ(code, 404);
  EXPECT_EQ(json_split_http_code("204", body, 16, &code), 0);
  EXPECT_EQ(body, "");
  EXPECT_EQ(json_split_http_code("payloadBAD", body, 16, &code), -1);
  EXPECT_EQ(json_split_http_code("20", body, 16, &code), -1);
  EXPECT_EQ(json_split_http_code("payload200", body, 0, &code), -1);
}

// The streamed text must be json-c's own, byte for byte, for every layout:
// the engine's split files and the status document are compared by their
// bytes (fingerprints, readers of the raw text).
TEST(JsonHelpers, StreamedTextIsJsonCsOwnText) {
  const char *const documents[] = {
      "{}",
      "[]",
      "{\"a\":{},\"b\":[],\"c\":null}",
      "{\"outbounds\":[{\"type\":\"vless\",\"tag\":\"n/1\",\"tls\":{\"enabled\":true,\"alpn\":[\"h2\",\"http/1.1\"]}},"
      "{\"type\":\"direct\",\"tag\":\"direct-out\",\"routing_mark\":255}],\"route\":{\"rules\":[],\"final\":\"x\"}}",
      "[[1,[2,[3]]],{\"k\\\"ey\":\"line\\nbreak\\t/\"},1.50,-7,true,null,\"\"]",
  };
  const int layouts[] = {
      JSON_C_TO_STRING_PLAIN,
      JSON_C_TO_STRING_SPACED,
      JSON_C_TO_STRING_PRETTY,
      JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_PRETTY_TAB,
      JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE,
  };
  for (const char *text : documents) {
    for (int flags : layouts) {
      json_ptr doc(json_tokener_parse(text));
      ASSERT_TRUE(doc) << text;
      // json-c's text from a copy, so the document itself keeps no text.
      const std::string expected = json_object_to_json_string_ext(json_deep_copy(doc.get()).get(), flags);
      for (int depth = 0; depth <= 3; ++depth) {
        std::string streamed;
        int pieces = 0;
        ASSERT_EQ(json_write_text_streamed(doc.get(), flags, depth,
                                           [&](const char *t, size_t n) {
                                             streamed.append(t, n);
                                             ++pieces;
                                             return 0;
                                           }),
                  0);
        EXPECT_EQ(streamed, expected) << text << " flags " << flags << " depth " << depth;
        if (depth == 0) {
          EXPECT_EQ(pieces, 1);
        }
      }
      EXPECT_EQ(json_to_text(doc.get(), flags), expected);
      // A bound streams the text: the same bytes up to it, none beyond.
      EXPECT_EQ(json_to_text(doc.get(), flags, expected.size()), expected);
      EXPECT_EQ(json_to_text(doc.get(), flags, expected.size() - 1), "");
    }
  }
  // A failing writer stops the stream and is reported.
  json_ptr doc(json_tokener_parse(documents[3]));
  int calls = 0;
  EXPECT_EQ(json_write_text_streamed(doc.get(), JSON_C_TO_STRING_PRETTY, 2,
                                     [&](const char *, size_t) { return ++calls == 3 ? -1 : 0; }),
            -1);
  EXPECT_EQ(calls, 3);
}

// A text is never empty, so an empty one is the refusal: of its memory, or
// of a text past the caller's bound, which stops as the bound is passed and
// never makes what follows.
TEST(JsonHelpers, TextIsEmptyWhenRefused) {
  const std::string big(64 * 1024, 'x');
  json_ptr doc(json_object_new_object());
  json_object_object_add(doc.get(), "big", json_object_new_string(big.c_str()));
  // A member after the big one that counts the times its text is made.
  int made = 0;
  json_object *after = json_object_new_int(1);
  json_object_set_serializer(
      after,
      [](json_object *self, printbuf *pb, int, int) {
        ++*static_cast<int *>(json_object_get_userdata(self));
        return printbuf_memappend(pb, "1", 1);
      },
      &made, nullptr);
  json_object_object_add(doc.get(), "after", after);

  EXPECT_EQ(json_to_text(doc.get(), JSON_C_TO_STRING_PLAIN, big.size()), "");
  EXPECT_EQ(made, 0);
  {
    alloc_refusal_scope refused(big.size());
    EXPECT_EQ(json_to_text(doc.get()), "");
  }
  EXPECT_EQ(json_to_text(doc.get()), "{\"big\":\"" + big + "\",\"after\":1}");
  EXPECT_EQ(json_to_text(nullptr), "");
}

// The checked builders own what they are given: a value that cannot be
// added is freed (the leak check sees it), a missing one adds nothing.
TEST(JsonHelpers, PutAndPushTakeTheValueInEveryCase) {
  json_ptr obj(json_object_new_object()), arr(json_object_new_array());
  EXPECT_TRUE(json_put(obj.get(), "a", json_object_new_int(1)));
  EXPECT_FALSE(json_put(obj.get(), "b", nullptr));
  EXPECT_FALSE(json_put(arr.get(), "c", json_object_new_int(2)));
  EXPECT_TRUE(json_push(arr.get(), json_new_string(std::string_view("a\0b", 3))));
  EXPECT_FALSE(json_push(arr.get(), nullptr));
  EXPECT_FALSE(json_push(obj.get(), json_object_new_int(3)));
  EXPECT_EQ(json_to_text(obj.get()), "{\"a\":1}");
  ASSERT_EQ(json_object_array_length(arr.get()), 1u);
  EXPECT_EQ(json_object_get_string_len(json_object_array_get_idx(arr.get(), 0)), 3);
}

TEST(JsonHelpers, FrozenValuePrintsAsTheTreeDid) {
  json_ptr entry(json_tokener_parse("{\"server\":\"a\\/b\\\"c\",\"port\":443,\"meta\":{\"udp\":true}}"));
  json_ptr tree(json_object_new_object());
  json_object_object_add(tree.get(), "t1", json_object_get(entry.get()));
  json_ptr frozen(json_object_new_object());
  json_object_object_add(frozen.get(), "t1", json_frozen(entry.get()).release());
  EXPECT_EQ(json_to_text(frozen.get()), json_to_text(tree.get()));
  // Readers see the text, not the members.
  json_object *leaf = json_member(frozen.get(), "t1");
  EXPECT_TRUE(json_object_is_type(leaf, json_type_string));
  EXPECT_EQ(json_member(leaf, "port"), nullptr);
  EXPECT_FALSE(json_frozen(nullptr));
}
