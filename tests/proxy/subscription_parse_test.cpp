// Subscription bodies in every format the parser detects: link lines, Base64
// bodies and lines, SIP008, placeholder entries, capacity, the structural
// filter and the result record's names and metadata helpers.
#include "proxy/subscription_parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "alloc_refusal.h"
#include "core/error_codes.h"
#include "heap_peak.h"
#include "proxy/subscription_filters.h"
#include "proxy/subscription_metadata.h"
#include "proxy/subscription_request.h"
#include "proxy/subscription_result.h"
#include "proxy_test_util.h"

namespace {

using proxy_test::b64;

std::string vless(const std::string &host, const std::string &name = "") {
  std::string link = "vless://b831381d-6324-4d53-ad4f-8cda48b30811@" + host + ":443?security=tls&type=tcp";
  return name.empty() ? link : link + "#" + name;
}

std::string trojan(const std::string &host, const std::string &name) {
  return "trojan://secret-pass@" + host + ":443?security=tls#" + name;
}

class SubscriptionParseTest : public proxy_test::LogCapture {
 protected:
  int parse(const std::string &text, SubscriptionResult *result, SubscriptionOptions *options = nullptr) {
    SubscriptionOptions defaults;
    subscription_options_init(&defaults);
    return subscription_parse_text(text.c_str(), result, options ? options : &defaults);
  }
};

TEST_F(SubscriptionParseTest, LinkLinesLenientAndStrict) {
  std::string body = vless("a.example", "one") + "\n# comment\n\n; other\nvless://broken\n" + trojan("b.example", "two");
  SubscriptionResult result;
  ASSERT_EQ(parse(body, &result), 0);
  ASSERT_EQ(result.count(), 2u);
  EXPECT_EQ(result.failed, 1u);
  EXPECT_EQ(result.entries, 5u);
  EXPECT_STREQ(subscription_result_proxy_name(&result, 1), "two");

  SubscriptionOptions strict;
  strict.lenient = false;
  SubscriptionResult refused;
  EXPECT_EQ(parse(body, &refused, &strict), 600);
  EXPECT_EQ(refused.count(), 0u);
  EXPECT_EQ(refused.error.rfind("Failed to parse proxy URL: vless://", 0), 0u) << refused.error;
}

TEST_F(SubscriptionParseTest, GeneratedNamesOnlyForUnnamedProxies) {
  SubscriptionResult named;
  ASSERT_EQ(parse(vless("a.example", "a") + "\n" + vless("b.example", "b"), &named), 0);
  EXPECT_TRUE(named.names.empty());

  SubscriptionResult mixed;
  ASSERT_EQ(parse(vless("a.example", "a") + "\n" + vless("b.example", "b") + "\n" + vless("c.example"), &mixed), 0);
  EXPECT_STREQ(subscription_result_proxy_name(&mixed, 2), "proxy_3");
  EXPECT_EQ(subscription_result_proxy_name(&mixed, 3), nullptr);
}

TEST_F(SubscriptionParseTest, CapacityDefaultsToOneHundred) {
  std::string body;
  for (int i = 0; i < 150; i++) body += vless("h" + std::to_string(i) + ".example", "n" + std::to_string(i)) + "\n";
  SubscriptionResult result;
  ASSERT_EQ(parse(body, &result), 0);
  EXPECT_EQ(result.count(), 100u);
  SubscriptionOptions small;
  small.max_proxies = 7;
  SubscriptionResult limited;
  ASSERT_EQ(parse(body, &limited, &small), 0);
  EXPECT_EQ(limited.count(), 7u);
}

TEST_F(SubscriptionParseTest, Base64BodyAndNestedLines) {
  std::string list = vless("a.example", "one") + "\n" + trojan("b.example", "two") + "\n";
  SubscriptionResult decoded;
  ASSERT_EQ(parse(b64(list), &decoded), 0);
  EXPECT_EQ(decoded.count(), 2u);

  SubscriptionOptions plain;
  plain.decode_base64 = false;
  SubscriptionResult not_decoded;
  EXPECT_EQ(parse(b64(list), &not_decoded, &plain), 611);

  // A single line above 512 KiB of Base64 is a nested subscription.
  std::string big;
  for (int i = 0; big.size() < 400000; i++) big += vless("n" + std::to_string(i) + ".example", "x") + "\n";
  std::string line = b64(big);
  ASSERT_GT(line.size(), 524288u);
  SubscriptionResult nested;
  ASSERT_EQ(parse(vless("top.example", "top") + "\n" + line + "\n", &nested), 0);
  EXPECT_EQ(nested.count(), 100u);
  EXPECT_TRUE(logged("trying base64 decode"));
}

TEST_F(SubscriptionParseTest, PlaceholdersAreDroppedAndExplained) {
  struct {
    std::string body;
    const char *error;
  } cases[] = {
      {vless("0.0.0.0", "Вы ДОСТИГЛИ лимита устройств") + "\n" + vless("0.0.0.0", "info"),
       "Provider returned HWID/device notice instead of real proxies"},
      {vless("12345", "Renew your plan"), "Provider returned placeholder entries instead of real proxies"},
      {"# nothing here\n", "No valid proxies found in subscription"},
  };
  for (const auto &c : cases) {
    SubscriptionResult result;
    EXPECT_EQ(parse(c.body, &result), 611) << c.body;
    EXPECT_EQ(result.error, c.error) << c.body;
  }
  SubscriptionResult mixed;
  ASSERT_EQ(parse(vless("SupportBot", "x") + "\n" + vless("real.example", "real"), &mixed), 0);
  ASSERT_EQ(mixed.count(), 1u);
  EXPECT_EQ(mixed.proxies[0]->server, "real.example");
  EXPECT_TRUE(logged("Skipping sentinel proxy"));
}

TEST_F(SubscriptionParseTest, Sip008ServersWithinPortRange) {
  std::string body = R"({"version":1,"servers":[
    {"server":"a.example","server_port":8388,"method":"aes-256-gcm","password":"p1","remarks":"first"},
    {"server":"b.example","server_port":0,"method":"aes-256-gcm","password":"p2"},
    {"server":"c.example","server_port":70000,"method":"aes-256-gcm","password":"p3"},
    {"server":"d.example","server_port":443,"method":"chacha20-ietf-poly1305","password":"p4"}]})";
  SubscriptionResult result;
  ASSERT_EQ(parse(body, &result), 0);
  ASSERT_EQ(result.count(), 2u);
  EXPECT_EQ(result.proxies[0]->name, "first");
  EXPECT_EQ(result.proxies[1]->server, "d.example");
  EXPECT_TRUE(logged("Parsed SIP008 JSON: 2 proxies from 4 servers"));
}

// The servers are read member by member: a server takes only string members
// (a whole-number port), its last word for a member given twice, and
// anything else in the document is passed over; a document that is no JSON
// to its end gives no proxy at all.
TEST_F(SubscriptionParseTest, Sip008ServersAreReadMemberByMember) {
  const std::string good = R"("server":"a.example","server_port":8388,"method":"aes-256-gcm","password":"p")";
  const struct {
    std::string servers;  // the "servers" array's elements
    std::string more;     // members of the document after it
    int code;
    const char *proxy;    // server:port/name of the first proxy
    size_t count;
  } rows[] = {
      {"{" + good + R"(,"remarks":"n\u00e9\"1","plugin":"obfs-local","plugin_opts":"obfs=http","x":{"y":[1]}})", "", 0,
       "a.example:8388/n\xc3\xa9\"1", 1},
      {"{" + good + R"(,"server":"b.example"})", "", 0, "b.example:8388/", 1},
      {"{" + good + R"(,"server":["c.example"]})", "", 611, "", 0},
      {"{" + good + R"(,"password":7})", "", 611, "", 0},
      {R"({"server":"a.example","server_port":"8388","method":"m","password":"p"})", "", 611, "", 0},
      {R"({"server":"a.example","server_port":8388.0,"method":"m","password":"p"})", "", 611, "", 0},
      {R"({"server":"a.example","server_port":8e3,"method":"m","password":"p"})", "", 611, "", 0},
      {R"({"server":"a.example","server_port":-443,"method":"m","password":"p"})", "", 611, "", 0},
      {R"({"server":"a.example","server_port":98765432109876543210987654321,"method":"m","password":"p"})", "", 611,
       "", 0},
      {R"({"server":"","server_port":8388,"method":"m","password":"p"})", "", 611, "", 0},
      {R"([1,{"server_port":2}],"text",null,{)" + good + "}", R"(,"other":{"servers":[]})", 0, "a.example:8388/", 1},
      {"{" + good + "}", R"(,"servers":[{"server":"b.example","server_port":1,"method":"m","password":"p"}])", 0,
       "a.example:8388/", 1},
      {"{" + good + "},", "", 611, "", 0},
      {"{" + good + "}", ",}", 611, "", 0},
      {"{" + good + R"(,"remarks":"\u0000"})", "", 611, "", 0},
  };
  for (const auto &row : rows) {
    const std::string body = R"({"version":1,"servers":[)" + row.servers + "]" + row.more + "}";
    SCOPED_TRACE(body);
    SubscriptionResult result;
    ASSERT_EQ(parse(body, &result), row.code) << result.error;
    ASSERT_EQ(result.count(), row.count);
    if (!row.count) continue;
    const ProxyConfig &p = *result.proxies[0];
    EXPECT_EQ(p.server + ":" + std::to_string(p.port) + "/" + p.name, row.proxy);
  }
  SubscriptionResult plugin;
  ASSERT_EQ(parse(R"({"servers":[{)" + good + R"(,"plugin":"obfs-local","plugin_opts":"obfs=http"}]})", &plugin), 0);
  ASSERT_EQ(plugin.count(), 1u);
  EXPECT_EQ(plugin.proxies[0]->protocol->ss_plugin, "obfs-local");
  EXPECT_EQ(plugin.proxies[0]->protocol->ss_plugin_opts, "obfs=http");
  // Past the capacity the servers are still counted.
  std::string many;
  for (int i = 0; i < 150; ++i) many += (i ? ",{" : "{") + good + "}";
  SubscriptionResult capped;
  ASSERT_EQ(parse(R"({"servers":[)" + many + "]}", &capped), 0);
  EXPECT_EQ(capped.count(), 100u);
  EXPECT_TRUE(logged("Parsed SIP008 JSON: 100 proxies from 150 servers"));
}

// A megabyte of servers, real ones or one real one and then empty objects
// that would each hold 792 bytes as a parsed document: read server by
// server, either costs what its proxies hold, not what a tree of the body
// would.
TEST_F(SubscriptionParseTest, Sip008BodyOfEmptyObjectsCostsNoMoreThanRealServers) {
  if (!heap_peak_measured()) GTEST_SKIP() << "the heap is watched through the sanitizer's allocator";
  const std::string server =
      R"({"server":"s.example","server_port":8388,"method":"aes-256-gcm","password":"p","remarks":"s"})";
  std::string crafted = R"({"servers":[)" + server, real = crafted;
  while (crafted.size() < (size_t(1) << 20)) crafted += ",{}";
  while (real.size() < crafted.size()) real += "," + server;
  crafted += "]}";
  real += "]}";
  SubscriptionResult crafted_result, real_result;
  const size_t crafted_peak = heap_peak_of([&] { EXPECT_EQ(parse(crafted, &crafted_result), 0); });
  const size_t real_peak = heap_peak_of([&] { EXPECT_EQ(parse(real, &real_result), 0); });
  EXPECT_EQ(crafted_result.count(), 1u);
  EXPECT_EQ(real_result.count(), 100u);
  EXPECT_LE(crafted_peak, 3 * real_peak) << crafted_peak << " against " << real_peak;
}

TEST_F(SubscriptionParseTest, FilterThatExcludesEverythingIsNotAnError) {
  SubscriptionFilter filter;
  filter.include_protocols = "vmess";
  SubscriptionOptions options;
  options.filter = &filter;
  SubscriptionResult result;
  ASSERT_EQ(parse(vless("a.example", "a") + "\n" + trojan("b.example", "b"), &result, &options), 0);
  EXPECT_EQ(result.count(), 0u);
  EXPECT_TRUE(result.all_excluded);
  EXPECT_EQ(result.filter_seen, 2u);
  EXPECT_EQ(result.filter_include_mismatch, 2u);
  EXPECT_EQ(result.failed, 0u);

  filter.include_protocols = "trojan";
  SubscriptionResult some;
  ASSERT_EQ(parse(vless("a.example", "a") + "\n" + trojan("b.example", "b"), &some, &options), 0);
  ASSERT_EQ(some.count(), 1u);
  EXPECT_FALSE(some.all_excluded);
}

TEST_F(SubscriptionParseTest, ClashDocumentsPlainAndEncoded) {
  std::string yaml =
      "proxies:\n  - {name: a, type: trojan, server: a.example, port: 443, password: x}\n"
      "  - {type: trojan, server: b.example, port: 443, password: x}\n";
  SubscriptionResult plain;
  ASSERT_EQ(parse(yaml, &plain), 0);
  EXPECT_EQ(plain.count(), 2u);
  EXPECT_STREQ(subscription_result_proxy_name(&plain, 1), "proxy_2");
  SubscriptionResult encoded;
  ASSERT_EQ(parse(b64(yaml), &encoded), 0);
  EXPECT_EQ(encoded.count(), 2u);
  EXPECT_TRUE(logged("Parsed Clash YAML: 2 proxies from 2 entries"));

  SubscriptionResult rejected;
  EXPECT_EQ(parse("proxies:\n  - {name: a, type: wireguard, server: a.example, port: 1}\n", &rejected), 611);
  EXPECT_EQ(rejected.error, "No valid proxies found in subscription");
  EXPECT_TRUE(logged("Clash YAML detected but parse failed, trying URI"));
}

// One table over every format: the body, the filter, the memory the
// allocator grants one block (0: all there is) and what the parse answers.
// A filter that excludes every proxy is success with none; memory refused
// for what a body holds fails the whole body with result 4, never as a
// format that had nothing usable.
TEST_F(SubscriptionParseTest, OutcomesByFormatFilterAndMemory) {
  constexpr size_t kGranted = size_t(1) << 20;
  const std::string xray =
      R"([{"remarks":"x","outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"v.example",)"
      R"("port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]}},)"
      R"({"tag":"direct","protocol":"freedom"}]}])";
  const std::string sip008 =
      R"({"version":1,"servers":[{"server":"s.example","server_port":8388,"method":"aes-256-gcm","password":"p"}]})";
  auto clash_with = [](const std::string &name, const std::string &alpn = "") {
    return "proxies:\n  - name: " + name + "\n    type: trojan\n    server: a.example\n    port: 443\n"
           "    password: x\n" + (alpn.empty() ? "" : "    alpn:\n      - " + alpn + "\n      - " + alpn + "\n");
  };
  const std::string clash = clash_with("a");
  const std::string sip008_huge = R"({"version":1,"servers":[{"server":"s.example","server_port":8388,)"
                                  R"("method":"aes-256-gcm","password":")" +
                                  std::string(size_t(3) << 20, 'p') + "\"}]}";
  const std::string huge(size_t(3) << 20, 'n');
  const std::string wide(kGranted * 3 / 4, 'h');
  std::string links;
  for (int i = 0; links.size() < 400000; i++) links += vless("n" + std::to_string(i) + ".example", "x") + "\n";
  const std::string nested = vless("top.example", "top") + "\n" + b64(links) + "\n";
  const struct {
    const char *name;
    const std::string &body;
    const char *include;  // protocols the filter keeps; none: no filter
    size_t granted;
    int code;
    bool all_excluded;
    const char *error;
  } rows[] = {
      {"xray", xray, nullptr, 0, 0, false, ""},
      {"xray, every outbound excluded", xray, "trojan", 0, 0, true,
       "All parsed proxies were excluded by subscription filters"},
      {"Clash, every proxy excluded", clash, "vless", 0, 0, true, ""},
      {"SIP008, every server excluded", sip008, "trojan", 0, 0, true, ""},
      {"SIP008, a password of 3 MiB", sip008_huge, nullptr, 0, 0, false, ""},
      {"SIP008, a password of 3 MiB refused", sip008_huge, nullptr, kGranted, ERROR_MEMORY, false,
       "Failed to allocate memory to parse SIP008 JSON subscription"},
      {"Clash, a name of 3 MiB", clash_with(huge), nullptr, 0, 0, false, ""},
      {"Clash, a name of 3 MiB refused", clash_with(huge), nullptr, kGranted, ERROR_MEMORY, false,
       "Failed to allocate memory to parse Clash YAML subscription"},
      {"Clash, an alpn list longer than the memory", clash_with("a", wide), nullptr, kGranted, ERROR_MEMORY, false,
       "Failed to allocate memory to parse Clash YAML subscription"},
      {"Clash, the same list held", clash_with("a", wide), nullptr, 0, 0, false, ""},
      {"nested Base64 line refused", nested, nullptr, kGranted / 4, ERROR_MEMORY, false,
       "Failed to allocate memory for base64 decode"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    SubscriptionFilter filter;
    SubscriptionOptions options;
    subscription_options_init(&options);
    if (row.include) {
      filter.include_protocols = row.include;
      options.filter = &filter;
    }
    SubscriptionResult result;
    int rc = 0;
    {
      std::optional<alloc_refusal_scope> refused;
      if (row.granted) refused.emplace(row.granted);
      rc = parse(row.body, &result, &options);
    }
    EXPECT_EQ(rc, row.code) << result.error;
    EXPECT_EQ(result.all_excluded, row.all_excluded);
    EXPECT_NE(result.error.find(row.error), std::string::npos) << result.error;
    EXPECT_EQ(result.count() > 0, row.code == 0 && !row.all_excluded);
  }
  EXPECT_TRUE(logged("Cannot allocate memory for a YAML value (3145728 bytes)"));
  EXPECT_TRUE(logged("Cannot allocate memory to decode line 2"));
}

TEST_F(SubscriptionParseTest, LooksBase64) {
  struct {
    std::string text;
    int expected;
  } cases[] = {
      {b64(std::string(90, 'x')), 1},
      {"  " + b64(std::string(90, 'x')), 1},
      {"vless://abc", 0},
      {"http" + std::string(60, 'a'), 0},
      {"abc\ndef\nghi\njkl", 0},       // too many line breaks
      {"ab cd ef gh ij", 0},           // blanks push Base64 under 80 percent
      {"abc!defg", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(subscription_looks_base64(c.text.c_str(), c.text.size()), c.expected) << c.text;
}

TEST(SubscriptionResultTest, UserinfoAndTitles) {
  SubscriptionUserinfo info;
  EXPECT_EQ(subscription_parse_userinfo("upload=10; download = 20; total=; expire=soon", &info), 1);
  EXPECT_TRUE(info.has_upload && info.has_download);
  EXPECT_EQ(info.upload_bytes, 10u);
  EXPECT_EQ(info.download_bytes, 20u);
  EXPECT_FALSE(info.has_total || info.has_expire);
  EXPECT_EQ(subscription_parse_userinfo("upload=18446744073709551615", &info), 0);
  EXPECT_EQ(subscription_parse_userinfo("upload=9223372036854775807;upload=5", &info), 1);
  EXPECT_EQ(info.upload_bytes, 5u);
  EXPECT_EQ(subscription_parse_userinfo("nothing", &info), 0);

  EXPECT_EQ(subscription_decode_title(("base64:" + b64("My VPN")).c_str()), "My VPN");
  EXPECT_EQ(subscription_decode_title(("base64:" + b64("Ünï", true, false)).c_str()), "Ünï");
  EXPECT_EQ(subscription_decode_title("plain"), "plain");
  EXPECT_EQ(subscription_decode_title(""), "");
}

// Metadata lines are read where they stand: a title as long as a header
// can hold, userinfo from the line itself, and the parser's text starts
// after them.
TEST(SubscriptionResultTest, BodyMetadataLinesAreReadInPlace) {
  const std::string links = vless("a.example", "one") + "\n";
  const std::string body = "#profile-title: " + std::string(size_t(1) << 20, 'T') +
                           "\n\n#subscription-userinfo: upload=5; total=" + std::string(30, '9') +
                           "; expire=7\n#note: " + std::string(size_t(1) << 20, 'x') + "\n" + links;
  std::string title;
  SubscriptionUserinfo info;
  size_t start = subscription_read_body_metadata(body, false, &title, &info, "", "");
  EXPECT_EQ(title, std::string(255, 'T'));
  EXPECT_TRUE(info.has_upload && info.has_expire);
  EXPECT_FALSE(info.has_total);  // past the largest signed 64-bit value
  EXPECT_EQ(info.upload_bytes, 5u);
  EXPECT_EQ(body.substr(start), "\n" + links);
}

}  // namespace
