// Link field helpers: link parts, the entity-tolerant query scan, decoding
// levels, cleaning, lists, integers, ranges, Base64 and log texts.
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"

#include "core/json_helpers.h"
#include "platform/work_count.h"
#include "proxy/proxy_values.h"

#include "alloc_refusal.h"
#include "cpu_cost.h"
#include "proxy_test_util.h"

#include <gtest/gtest.h>

namespace {

// A link line of half a megabyte: tens of thousands of distinct items, each
// met again later, keep their first places, and each item is read a few
// times however many came before it, in about the time a line of the same
// items' lengths that names a few items again and again takes. Compared
// item by item this took minutes under the sanitizers (about 10^9 items
// compared).
TEST(LinkFields, ListOfManyItemsKeepsEachOnceInItsFirstPlace) {
  static_assert(WORK_COUNTED, "the tests are built with the work counters");
  constexpr int kItems = 60000;
  std::string field, expected, benign;
  auto add = [&](const std::string &item) {
    field += item + ",";
    // An item of the same length from a few.
    benign += item[0] + std::string(item.size() - 1, static_cast<char>('0' + field.size() % 4)) + ",";
  };
  for (int i = 0; i < kItems; ++i) {
    const std::string item = "p" + std::to_string(i);
    add(item);
    if (i % 3 == 0) add("p" + std::to_string(i / 2));
    expected += (i ? "," : "") + item;
  }
  const std::string crafted = field;
  const size_t size = field.size();
  const work_meter meter(work_reader::link_dedup);
  proxy_list_field_clean(&field, true, true);
  EXPECT_EQ(field, expected);
  EXPECT_LE(meter.units(), 16 * size);
  auto clean = [](const std::string &line) {
    return [&line](cpu_clock &clock) {
      std::string copy = line;
      clock.restart();
      proxy_list_field_clean(&copy, true, true);
    };
  };
  EXPECT_LE(cpu_cost_ratio(clean(crafted), clean(benign)), CPU_COST_RATIO_MAX);
}

TEST(LinkFields, FragmentUserinfoHostPort) {
  EXPECT_EQ(proxy_url_fragment_name("x://h#My%20Node"), "My Node");
  EXPECT_EQ(proxy_url_fragment_name("x://h#50%zz"), "50%zz");
  EXPECT_FALSE(proxy_url_fragment_name("x://h#   ").has_value());
  EXPECT_FALSE(proxy_url_fragment_name("x://h#").has_value());
  EXPECT_EQ(proxy_url_fragment_name("x://h#a%00b"), "a");
  EXPECT_EQ(proxy_url_userinfo_dup("x://u:p@h@i:1/p@q"), "u:p@h");
  EXPECT_FALSE(proxy_url_userinfo_dup("x://@h").has_value());
  std::optional<std::string> host;
  int port = 0;
  proxy_url_host_port("x://u@[2001:db8::1]:443/p", &host, &port, 80);
  EXPECT_EQ(host, "2001:db8::1");
  EXPECT_EQ(port, 443);
  proxy_url_host_port("x://h.example:abc", &host, &port, 80);
  EXPECT_EQ(port, 0);
  proxy_url_host_port("x://h.example", &host, &port, 80);
  EXPECT_EQ(port, 80);
  proxy_url_host_port("x://[2001:db8::1", &host, &port, 80);
  EXPECT_FALSE(host.has_value());
  EXPECT_EQ(subscription_url_host("https://u:p@[::1]:8443/x"), "::1");
  EXPECT_EQ(subscription_url_host("https://sub.example/path?x"), "sub.example");
  EXPECT_FALSE(subscription_url_host("https:///path").has_value());
}

TEST(LinkFields, EntityTolerantQuery) {
  for (const char *link : {"x://h?a=1&b=2#f", "x://h?a=1&amp;b=2#f", "x://h?a=1&amp%3Bb=2#f", "x://h?a=1&#38;b=2#f",
                           "x://h?a=1&#x26;b=2#f", "x://h?a=1&AMP;amp;b=2#f"}) {
    EXPECT_EQ(proxy_query_value(link, "b", false, false), "2") << link;
    EXPECT_EQ(proxy_url_query_count(link, "a"), 1) << link;
  }
  EXPECT_EQ(proxy_url_query_count("x://h?k=1&k=2&%6B=3", "k"), 3);
  EXPECT_FALSE(proxy_query_value("x://h#frag?b=2", "b", false, false).has_value());
  EXPECT_EQ(proxy_query_value("x://h?b=+a+", "b", true, true), "a");
  EXPECT_EQ(proxy_query_value("x://h?b=", "b", false, false), "");
  EXPECT_FALSE(proxy_query_value("x://h?b=%zz", "b", false, false).has_value());
  EXPECT_EQ(proxy_query_joined_values("x://h?p=1&p=&p=%zz&p=+2+&q=3", "p"), "1\n2");
  std::optional<std::string> single;
  EXPECT_FALSE(proxy_query_single_value(&single, "x://h?p=1&p=2", "p", false));
  EXPECT_FALSE(proxy_query_single_value(&single, "x://h?q=1", "p", true));
  EXPECT_FALSE(proxy_query_single_value(&single, "x://h?p=", "p", true));
  EXPECT_TRUE(proxy_query_single_value(&single, "x://h?p=a+b", "p", true));
  EXPECT_EQ(single, "a b");
}

TEST(LinkFields, Decoding) {
  EXPECT_TRUE(proxy_percent_encoding_valid("a%20b"));
  EXPECT_FALSE(proxy_percent_encoding_valid("a%2"));
  EXPECT_FALSE(proxy_percent_encoding_valid("a%00"));
  EXPECT_FALSE(proxy_percent_encoding_valid("%g0"));
  EXPECT_FALSE(proxy_percent_decode_printable("a%0A").has_value());
  EXPECT_FALSE(proxy_percent_decode_printable("a\tb").has_value());
  EXPECT_EQ(proxy_percent_decode_printable("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(proxy_percent_decode_checked_plus("a+b"), "a b");
  EXPECT_EQ(proxy_percent_decode_strict("a%2Bb"), "a+b");
  EXPECT_EQ(proxy_percent_decode_strict("a+b"), "a+b");
  EXPECT_FALSE(proxy_percent_decode_strict("a%G1").has_value());
  EXPECT_FALSE(proxy_percent_decode_strict("a%1").has_value());
  EXPECT_FALSE(proxy_percent_decode_strict("%00").has_value());
}
// Without the memory to tell the items apart the list is not cleaned (a
// look through the kept items per item would be quadratic) and a link that
// carries it is refused; a list of a few items needs no such memory.
class LinkFieldsShortOfMemory : public proxy_test::LogCapture {};

TEST_F(LinkFieldsShortOfMemory, AListOfManyItemsIsRefused) {
  std::string items;
  for (int i = 0; i < 2000; ++i) items += (i ? ",p" : "p") + std::to_string(i);
  const std::string link = "hysteria://h.example:443?auth=a&upmbps=100&downmbps=100&alpn=" + items;
  alloc_refusal_scope short_of_memory(1024);
  std::string field = items;
  EXPECT_FALSE(proxy_list_field_clean(&field, true, true));
  EXPECT_EQ(field, items);
  std::string few = "h2,h3,h2";
  EXPECT_TRUE(proxy_list_field_clean(&few, true, true));
  EXPECT_EQ(few, "h2,h3");
  EXPECT_EQ(proxy_parse_url(link.c_str()), nullptr);
  EXPECT_TRUE(logged("Out of memory for the alpn items of"));
}

TEST(LinkFields, CleaningAndLists) {
  std::string f = " \"value\"; ";
  proxy_field_clean(&f);
  EXPECT_EQ(f, "value");
  f = "''";
  proxy_field_clean(&f);
  EXPECT_TRUE(f.empty());
  std::string alpn = " h2 , http/1.1,h2,'h3',bad item, ";
  proxy_list_field_clean(&alpn, true, true);
  EXPECT_EQ(alpn, "h2,http/1.1,h3");
  alpn = "h2,h2";
  proxy_list_field_clean(&alpn, false, false);
  EXPECT_EQ(alpn, "h2,h2");
  alpn = "H2,h2,'h2,h2";
  proxy_list_field_clean(&alpn, true, false);
  EXPECT_EQ(alpn, "H2,h2");  // case counts; a quoted item left quoted is dropped
  proxy_field<std::string> given{"x", proxy_field_state::invalid};
  proxy_field_state_from_presence(&given, true);
  EXPECT_EQ(given.state, proxy_field_state::invalid);
  proxy_field<std::string> blank;
  proxy_field_state_from_presence(&blank, true);
  EXPECT_EQ(blank.state, proxy_field_state::empty);
  std::string e = " TCP ";
  EXPECT_EQ(proxy_enum_field_normalize(&e, {"tcp"}), proxy_field_state::set);
  EXPECT_EQ(e, "tcp");
}

TEST(LinkFields, IntegersRangesBase64) {
  int64_t v = 0;
  EXPECT_TRUE(text_parse_int64_strict(" -9223372036854775808 ", &v));
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_FALSE(text_parse_int64_strict("9223372036854775808", &v));
  EXPECT_TRUE(text_parse_int64_or_integral_decimal("10.0", &v));
  EXPECT_EQ(v, 10);
  EXPECT_FALSE(text_parse_int64_or_integral_decimal("10.5", &v));
  struct {
    const char *json;
    bool valid, zero;
    int64_t from, to;
  } ranges[] = {{R"("100-1000")", true, false, 100, 1000}, {"0", true, true, 0, 0},   {R"("")", true, true, 0, 0},
                {R"("5-3")", false, false, 0, 0},            {R"("-5")", false, false, 0, 0},
                {R"({"from":1,"to":0})", false, false, 0, 0}, {"[2,3]", true, false, 2, 3},
                {R"("0-5")", false, false, 0, 0},            {"10.0", true, false, 10, 10}, {"true", false, false, 0, 0}};
  for (const auto &c : ranges) {
    json_ptr j = json_parse_strict(c.json);
    proxy_int_range r = proxy_json_parse_int_range(j.get());
    EXPECT_EQ(r.valid, c.valid) << c.json;
    EXPECT_EQ(r.zero, c.zero) << c.json;
    if (r.valid && !r.zero) {
      EXPECT_EQ(r.from, c.from) << c.json;
      EXPECT_EQ(r.to, c.to) << c.json;
    }
  }
  std::string out;
  EXPECT_EQ(base64_decode_lenient("YWJj\n", &out, 16), 3);
  EXPECT_EQ(out, "abc");
  EXPECT_EQ(base64_decode_lenient("YW", &out, 16), 1);
  EXPECT_EQ(base64_decode_lenient("YW=j", &out, 16), -1);
  EXPECT_EQ(base64_decode_lenient("YQ==YWJj", &out, 16), -1);
  EXPECT_EQ(base64_decode_lenient("  ", &out, 16), 0);
  EXPECT_EQ(base64_decode_lenient("YWJj", &out, 3), -1);  // no room for the terminator
  EXPECT_EQ(base64_decode_lenient("-_-_", &out, 16), 3);
  EXPECT_EQ(base64_decode_lenient("A", &out, 16), -1);
}

TEST(LinkFields, LogTexts) {
  std::string s = proxy_log_sanitize(std::string(300, 'a'), 256);
  EXPECT_EQ(s.size(), 255u);
  EXPECT_EQ(s.substr(252), "...");
  EXPECT_EQ(proxy_log_sanitize("a\nb\x7f  ", 256), "a b");
  std::string utf;
  for (int i = 0; i < 200; ++i) utf += "\xE2\x82\xAC";  // three-byte euro signs
  std::string cut = proxy_log_sanitize(utf, 100);
  EXPECT_EQ((cut.size() - 3) % 3, 0u);
  EXPECT_EQ(proxy_log_sanitize("abcdef", 3), "..");
  EXPECT_EQ(utf8_cut_length("\xC3\xA9\xC3\xA9", 3), 2u);

  ProxyConfig r;
  r.subscription->name = "sub";
  r.subscription->url_index = 2;
  r.subscription->url_count = 3;
  r.name = "n";
  EXPECT_EQ(proxy_describe_source(&r, nullptr, "sec"),
            "source=subscription, section=sec, subscription=sub, subscription_url=2/3, proxy=n");
  ProxyConfig c;
  c.role = 1;
  c.server = "h";
  EXPECT_EQ(proxy_describe_source(&c, nullptr, nullptr), "source=chain, proxy=h");
  EXPECT_EQ(proxy_describe_source(nullptr, "manual", "s"), "source=manual, section=s");
  EXPECT_EQ(proxy_describe_source(&c, nullptr, "sec", 12), "source=chai");
  EXPECT_TRUE(proxy_description_is_prebuilt("source=x"));
}

TEST(ProxyValues, Bandwidth) {
  struct {
    const char *json;
    int ok;
    int64_t value;
  } cases[] = {{R"("100 mbps")", 1, 100000000}, {R"("100mbps")", 1, 100000000}, {R"("100 Mbps")", 1, 100000000},
               {R"("100M")", 1, 100000000},     {R"("1k")", 1, 1000},           {"5", 1, 5},
               {"5.0", 1, 5},                    {R"("5.5")", 0, 0},             {R"("-1")", 0, 0},
               {R"("10 mbit")", 0, 0},           {R"("1 mbps x")", 0, 0},        {R"("9223372 tbps")", 1, 9223372000000000000},
               {R"("9223373 tbps")", 0, 0},      {"-3", 0, 0},                   {"true", 0, 0}};
  for (const auto &c : cases) {
    json_ptr j = json_parse_strict(c.json);
    int64_t out = 0;
    EXPECT_EQ(proxy_parse_bandwidth(j.get(), &out), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(out, c.value) << c.json;
    }
  }
}

class ValueList : public proxy_test::LogCapture {};

TEST_F(ValueList, WarnsOnceForValuesOutsideTheList) {
  EXPECT_TRUE(proxy_value_in_list_or_warn("a", {"a", "b"}, "fm.udp.type"));
  EXPECT_FALSE(proxy_value_in_list_or_warn("", {"a"}, "fm.udp.type"));
  EXPECT_TRUE(proxy_test::captured().empty());
  EXPECT_FALSE(proxy_value_in_list_or_warn("zz", {"a"}, "fm.udp.type"));
  EXPECT_EQ(proxy_test::captured().size(), 1u);
  EXPECT_TRUE(logged("Invalid fm.udp.type 'zz' for (unknown):0"));
}

TEST(ProxyValues, TransportPathHost) {
  ProxyConfig r;
  r.transport.value = "ws";
  r.ws->path.value = "/a b";
  EXPECT_FALSE(proxy_transport_normalize_path_host(&r, "VLESS"));
  r.transport.value = "grpc";
  EXPECT_TRUE(proxy_transport_normalize_path_host(&r, "VLESS"));
  ProxyConfig h;
  h.transport.value = "ws";
  h.ws->host.value = "'cdn.example',;";
  EXPECT_TRUE(proxy_transport_normalize_path_host(&h, "VLESS"));
  EXPECT_EQ(h.ws->host.value, "cdn.example");
  EXPECT_EQ(h.ws->host.state, proxy_field_state::set);
  h.ws->host.value = "''";
  h.ws->host.state = proxy_field_state::absent;
  EXPECT_TRUE(proxy_transport_normalize_path_host(&h, "VLESS"));
  EXPECT_TRUE(h.ws->host.value.empty());
  EXPECT_EQ(h.ws->host.state, proxy_field_state::empty);
}

}  // namespace
