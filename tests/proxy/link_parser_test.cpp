// The link dispatcher, the parser log with label and last error, the split
// URL and its query index, the typed query reads and the log identity.
#include "proxy/link_parser.h"

#include "platform/work_count.h"
#include "proxy_test_util.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using proxy_test::LogCapture;
using proxy_test::captured;

namespace {

class LinkParser : public LogCapture {};

const char *kVless =
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@host.example:443?security=tls&type=tcp#node";

TEST_F(LinkParser, RefusesShortAndUnknownLinks) {
  EXPECT_EQ(proxy_parse_url("vles"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "Invalid proxy URL");
  EXPECT_EQ(proxy_parse_url(""), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "Invalid proxy URL");
  EXPECT_EQ(proxy_parse_url(static_cast<const char *>(nullptr)), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "Invalid proxy URL");

  log_capture_clear();
  EXPECT_EQ(proxy_parse_url("garbage"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "proxy parse failed");
  EXPECT_TRUE(captured().empty());

  // Schemes match case-sensitively; the refusal names the scheme as written.
  EXPECT_EQ(proxy_parse_url("VLESS://b831381d-6324-4d53-ad4f-8cda48b30811@h.example:443"), nullptr);
  EXPECT_TRUE(logged("Unsupported proxy URL scheme: VLESS://h.example:443")) << all_lines();
  EXPECT_FALSE(logged("scheme: vless://")) << all_lines();
  EXPECT_EQ(proxy_parse_url("Ss://YWVzLTEyOC1nY206c2VjcmV0@h.example:8388"), nullptr);
  EXPECT_TRUE(logged("Unsupported proxy URL scheme: Ss://h.example:8388")) << all_lines();
}

TEST_F(LinkParser, UnsupportedSchemeNeverShowsCredentials) {
  EXPECT_EQ(proxy_parse_url("ftp://user:secret@files.example/path?token=abc"), nullptr);
  EXPECT_TRUE(logged("Unsupported proxy URL scheme: ftp://files.example")) << all_lines();
  EXPECT_EQ(proxy_parse_url("ftp://files.example"), nullptr);
  EXPECT_TRUE(logged("Unsupported proxy URL scheme: ftp://files.example"));
  // ssr:// packs the password into what looks like a host.
  log_capture_clear();
  EXPECT_EQ(proxy_parse_url("ssr://c2VydmVyOjQ0MzpvcmlnaW46YWVzOnBsYWluOmMyVmpjbVYw"), nullptr);
  EXPECT_FALSE(logged("c2VydmVy")) << all_lines();
  EXPECT_TRUE(logged("Unsupported proxy URL scheme: ssr://"));
}

TEST_F(LinkParser, PerSchemeFailureTexts) {
  struct {
    const char *link;
    const char *error;
  } cases[] = {
      {"vless://@h.example:443", "VLESS: failed to parse URL fields"},
      {"vless://u@h.example:0", "VLESS: parse failed"},
      {"tuic://h.example:443", "h.example:443: TUIC: missing uuid, skipping"},
      {"sudoku://", "Sudoku URL payload size is invalid"},
      {"naive+ftp://h.example", "naive: unsupported scheme 'ftp' (allowed: http|https|quic)"},
      {"hysteria2+realm://tok@h.example:443", "Hysteria2: parse failed"},
      {"socks5://h.example:99999", "SOCKS: invalid port 99999, skipping"},
      {"http://h.example/sub/path", "URL has a non-trivial path - looks like a subscription, not an HTTP proxy"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(proxy_parse_url(c.link), nullptr) << c.link;
    EXPECT_STREQ(proxy_parser_last_error(), c.error) << c.link;
  }
}

TEST_F(LinkParser, SuccessClearsLastErrorAndLabelNests) {
  proxy_parser_set_last_error("stale");
  ProxyConfigPtr p = proxy_parse_url(kVless);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "proxy parse failed");

  proxy_parser_set_context("Outer");
  log_capture_clear();
  EXPECT_EQ(proxy_parse_url_labeled("ss://bad", "Work"), nullptr);
  EXPECT_TRUE(logged("[proxy_parser] Section Work: ")) << all_lines();
  log_capture_clear();
  proxy_parser_log(LOG_LEVEL_INFO, "after");
  EXPECT_TRUE(logged("Section Outer: after"));
  proxy_parser_set_context(nullptr);
  log_capture_clear();
  proxy_parser_log(LOG_LEVEL_INFO, "plain");
  EXPECT_TRUE(logged("[proxy_parser] plain"));
}

TEST_F(LinkParser, LastErrorIsPerThreadAndBounded) {
  proxy_parser_set_last_error("main thread");
  std::thread([] {
    EXPECT_STREQ(proxy_parser_last_error(), "proxy parse failed");
    proxy_parse_url("garbage");
  }).join();
  EXPECT_STREQ(proxy_parser_last_error(), "main thread");

  // 300 two-byte characters: the cut keeps whole characters only.
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "\xC3\xA9";
  proxy_parser_log(LOG_LEVEL_WARN, "%s", long_text.c_str());
  const std::string &err = proxy_parser_last_error_text();
  EXPECT_LE(err.size(), 511u);
  EXPECT_EQ(err.size() % 2, 0u);
  // INFO and DEBUG never touch the last error.
  proxy_parser_set_last_error("keep");
  proxy_parser_log(LOG_LEVEL_INFO, "info");
  EXPECT_STREQ(proxy_parser_last_error(), "keep");
}

TEST_F(LinkParser, WarnHelpersLogOnlyWithoutEarlierError) {
  proxy_parser_set_last_error(nullptr);
  proxy_parser_warn("VLESS", "failed to parse URL fields");
  EXPECT_STREQ(proxy_parser_last_error(), "VLESS: failed to parse URL fields");
  log_capture_clear();
  proxy_parser_warn("VLESS", "other");
  EXPECT_TRUE(captured().empty());
  proxy_parser_set_last_error(nullptr);
  proxy_parser_warn("", "");
  EXPECT_STREQ(proxy_parser_last_error(), "Proxy: parse failed");

  ProxyConfig r;
  r.type = PROXY_TYPE_VMESS;
  r.transport.value = "ws";
  proxy_parser_set_last_error(nullptr);
  proxy_transport_parse_warn(&r, "JSON");
  EXPECT_STREQ(proxy_parser_last_error(), "VMess: failed to parse ws transport JSON surface");
  EXPECT_STREQ(proxy_protocol_label(nullptr, &r), "VMess");
  r.type = PROXY_TYPE_TUIC;
  EXPECT_STREQ(proxy_protocol_label(nullptr, &r), "Proxy");
  EXPECT_STREQ(proxy_protocol_label("X", &r), "X");
}

TEST(ProxyUrlSplit, Shapes) {
  proxy_url_parts p;
  ASSERT_TRUE(proxy_url_split("x://u:pw@[2001:db8::1]:443/p/q?type=ws#n", &p));
  EXPECT_EQ(p.scheme, "x");
  EXPECT_EQ(p.userinfo, "u:pw");
  EXPECT_EQ(p.host, "2001:db8::1");
  EXPECT_EQ(p.port, 443);
  EXPECT_TRUE(p.has_port);
  EXPECT_EQ(p.path, "/p/q");
  EXPECT_EQ(p.query, "type=ws");
  EXPECT_EQ(p.fragment, "n");

  ASSERT_TRUE(proxy_url_split("scheme://h#frag?x=1", &p));
  EXPECT_FALSE(p.has_query);
  EXPECT_EQ(p.fragment, "frag?x=1");
  ASSERT_TRUE(proxy_url_split("scheme://@host", &p));
  EXPECT_TRUE(p.has_userinfo);
  EXPECT_EQ(p.userinfo, "");
  EXPECT_EQ(p.host, "host");
  ASSERT_TRUE(proxy_url_split("scheme://h:443,8443-8450", &p));
  EXPECT_EQ(p.port, 0);
  EXPECT_EQ(p.port_text, "443,8443-8450");
  ASSERT_TRUE(proxy_url_split("a://h?x=1&&y=2", &p));
  EXPECT_EQ(p.entries.size(), 2u);

  for (const char *bad : {"scheme://h:", "scheme://h:abc", "scheme://[h]x", "://h", "nohost", "a://h?x=1&y",
                          "a://h?x=%zz", "a://h?x=%00", "a://", "a://user@", "a://h:65536", "a://h:4294967297",
                          "a://h ost:1"}) {
    EXPECT_FALSE(proxy_url_split(bad, &p)) << bad;
    EXPECT_TRUE(p.host.empty()) << bad;
  }
}

TEST(ProxyUrlSplit, QueryReads) {
  proxy_url_parts p;
  std::string v;
  int presence = -1;
  ASSERT_TRUE(proxy_url_split("a://h?sni=&x=1&s%6Ei2=a&dup=a&dup=b&plus=a+b", &p));
  ASSERT_TRUE(proxy_url_query_get(&p, "sni", false, &v, &presence));
  EXPECT_EQ(presence, 1);
  EXPECT_TRUE(v.empty());
  ASSERT_TRUE(proxy_url_query_get(&p, "sni2", false, &v, &presence));
  EXPECT_EQ(presence, 2);
  EXPECT_EQ(v, "a");
  ASSERT_TRUE(proxy_url_query_get(&p, "dup", false, &v, &presence));
  EXPECT_EQ(v, "a");
  ASSERT_TRUE(proxy_url_query_get(&p, "plus", true, &v, &presence));
  EXPECT_EQ(v, "a b");
  ASSERT_TRUE(proxy_url_query_get(&p, "plus", false, &v, &presence));
  EXPECT_EQ(v, "a+b");
  ASSERT_TRUE(proxy_url_query_get(&p, "SNI", false, &v, &presence));
  EXPECT_EQ(presence, 0);

  ASSERT_TRUE(proxy_url_split("a://h?insecure=&allowInsecure=1", &p));
  bool flag = false, present = false;
  EXPECT_FALSE(proxy_url_query_bool_first(&p, {"insecure", "allowInsecure"}, &flag, &present));
  EXPECT_STREQ(proxy_parser_last_error(), "invalid boolean value for query parameter 'insecure'");

  ASSERT_TRUE(proxy_url_split("a://h?maxEarlyData=abc&aid=abc&n=-5", &p));
  int32_t n = 0;
  proxy_field_state state = proxy_field_state::absent;
  EXPECT_TRUE(proxy_url_query_int_first(&p, {"maxEarlyData"}, &n, &state));
  EXPECT_EQ(state, proxy_field_state::invalid);
  EXPECT_FALSE(proxy_url_query_int(&p, "aid", &n, &state));
  EXPECT_STREQ(proxy_parser_last_error(), "invalid integer value for query parameter 'aid'");
  EXPECT_TRUE(proxy_url_query_int(&p, "n", &n, &state));
  EXPECT_EQ(n, -5);
  EXPECT_TRUE(proxy_url_query_bounded_int(&p, "n", &n, &state, 100));
  EXPECT_EQ(state, proxy_field_state::invalid);
}

TEST(ProxyUrlSplit, OversizedQueryFallsBackToScanning) {
  std::string link = "a://h?";
  for (int i = 0; i < 1025; ++i) link += "k" + std::to_string(i) + "=v" + std::to_string(i) + "&";
  link += "last=yes";
  proxy_query_index_stats_reset();
  proxy_url_parts p;
  ASSERT_TRUE(proxy_url_split(link, &p));
  EXPECT_TRUE(p.linear_scan);
  EXPECT_TRUE(p.entries.empty());
  proxy_query_index_stats_t stats;
  proxy_query_index_stats_snapshot(&stats);
  EXPECT_EQ(stats.fallbacks, 1u);
  EXPECT_EQ(stats.urls, 1u);
  EXPECT_EQ(stats.entries, 1026u);
  std::string v;
  int presence = 0;
  ASSERT_TRUE(proxy_url_query_get(&p, "last", false, &v, &presence));
  EXPECT_EQ(v, "yes");
  ASSERT_TRUE(proxy_url_query_get(&p, "k1000", false, &v, &presence));
  EXPECT_EQ(v, "v1000");

  // Names beyond 64 KiB drop the index as well.
  std::string big = "a://h?" + std::string(70000, 'n') + "=1&x=2";
  ASSERT_TRUE(proxy_url_split(big, &p));
  EXPECT_TRUE(p.linear_scan);
  ASSERT_TRUE(proxy_url_query_get(&p, "x", false, &v, &presence));
  EXPECT_EQ(v, "2");
}

// A raw NUL ends a parameter's name whether the query is indexed or too
// large for the index and looked through on each read.
TEST(ProxyUrlSplit, ANulEndsAParameterNameWithOrWithoutTheIndex) {
  std::string oversized;
  for (int i = 0; i < 1025; ++i) oversized += "k" + std::to_string(i) + "=v&";
  for (const std::string &before : {std::string(), oversized}) {
    const std::string link = "a://h?" + before + std::string("fp\0junk=chrome&s\0=x&\0sni=y", 26);
    proxy_url_parts p;
    ASSERT_TRUE(proxy_url_split(link, &p));
    EXPECT_EQ(p.linear_scan, !before.empty());
    std::string v;
    int presence = 0;
    ASSERT_TRUE(proxy_url_query_get(&p, "fp", false, &v, &presence));
    EXPECT_EQ(v, "chrome") << p.linear_scan;
    ASSERT_TRUE(proxy_url_query_get(&p, "s", false, &v, &presence));
    EXPECT_EQ(v, "x") << p.linear_scan;
    ASSERT_TRUE(proxy_url_query_get(&p, "sni", false, &v, &presence));
    EXPECT_EQ(presence, 0) << p.linear_scan;
  }
}

TEST(ProxyBoolWord, Words) {
  bool f = false;
  EXPECT_TRUE(proxy_bool_word("On", &f));
  EXPECT_TRUE(f);
  EXPECT_TRUE(proxy_bool_word("NO", &f));
  EXPECT_FALSE(f);
  EXPECT_FALSE(proxy_bool_word("2", &f));
  EXPECT_FALSE(proxy_bool_word("", &f));
}

TEST_F(LinkParser, RawQueryField) {
  ProxyConfig id;
  id.server = "h.example";
  id.port = 443;
  std::optional<std::string> v;
  EXPECT_FALSE(proxy_query_field(&v, "tuic://u@h.example:443?fp=%GG", "fp", "TUIC", id));
  EXPECT_STREQ(proxy_parser_last_error(), "h.example:443: TUIC: failed to extract query field 'fp'");
  EXPECT_TRUE(proxy_query_field(&v, "tuic://u@h.example:443?x=1", "fp", "TUIC", id));
  EXPECT_FALSE(v.has_value());
  // HTML-escaped separators give the same parameters.
  for (const char *link : {"x://h?a=1&amp;fp=chrome", "x://h?a=1&AMP%3Bfp=chrome", "x://h?a=1&#38;fp=chrome",
                           "x://h?a=1&#X26;fp=chrome#name"}) {
    ASSERT_TRUE(proxy_query_field(&v, link, "fp", "X", id)) << link;
    ASSERT_TRUE(v.has_value()) << link;
    EXPECT_EQ(*v, "chrome") << link;
  }
}

// Hostile links of every scheme: never a crash, never a read past the
// input, and for each reader of the link work bounded by its size: each
// field is read from the whole link, a fixed number of fields.
TEST_F(LinkParser, HostileInputs) {
  static_assert(WORK_COUNTED, "the tests are built with the work counters");
  const std::string big(1 << 20, 'A');
  std::vector<std::string> links = {
      std::string("vless://u@h.example:443\0?security=tls", 38),
      "vless://" + big,
      "vless://u@h.example:443?" + std::string(200000, '&'),
      "vless://u@h.example:443?" + [] {
        std::string q;
        for (int i = 0; i < 5000; ++i) q += "a" + std::to_string(i) + "=%41&";
        return q;
      }(),
      "vmess://" + std::string(100000, '{'),
      "vmess://" + big,
      "ss://" + big + "@h:1",
      "ss://" + big,
      "hy2://pw@h.example:" + std::string(5000, '9'),
      "hy2://pw@h.example:443?fm=" + std::string(10000, '[') ,
      "tuic://" + std::string(100000, '@') + "h.example:1",
      "anytls://pw@h.example:443?" + std::string(50000, '#') ,
      "sudoku://" + std::string(65536, 'e'),
      "mieru://" + big.substr(0, 65527),
      "mierus://a:b@h.example?profile=p" + std::string(3000, '&') + "port=1&protocol=TCP",
      "naive+" + big,
      "socks5://[" + std::string(1000, ':') + "]:1",
      "http://" + big,
      "vless://u@[::1" ,
      "trojan://%@h:1",
      "vless://u@h.example:443?type=xhttp&extra=" + std::string(20000, '{') + std::string(20000, '}'),
      "vless://u@h.example:443?type=xhttp&x_padding_bytes=" + std::string(10000, '9'),
  };
  constexpr uint64_t kPerByte = 64, kConstant = 4096;
  for (const std::string &link : links) {
    const work_meter fields(work_reader::link_fields), query(work_reader::link_query),
        dedup(work_reader::link_dedup);
    ProxyConfigPtr r = proxy_parse_url(link);
    (void)r;
    EXPECT_LE(proxy_parser_last_error_text().size(), 511u);
    for (const work_meter *reader : {&fields, &query, &dedup})
      EXPECT_LE(reader->units(), kPerByte * link.size() + kConstant) << link.substr(0, 60);
  }
}

TEST(LogIdentity, Forms) {
  ProxyConfig r;
  r.name = "A";
  r.server = " alpha, ";
  r.port = 443;
  EXPECT_EQ(proxy_format_log_id(&r), "'A' (alpha:443)");
  EXPECT_EQ(proxy_format_log_id(nullptr), "(unknown):0");
  r.name.clear();
  r.server = "h\x01x";
  EXPECT_EQ(proxy_format_log_id(&r), "h x:443");
  EXPECT_EQ(proxy_format_log_id(&r, 4), "h x");
  EXPECT_EQ(proxy_format_log_context("ctx", &r), "ctx for h x:443");
  EXPECT_EQ(proxy_describe_for_log(&r, "c", "source=given"), "source=given");
  EXPECT_EQ(proxy_describe_for_log(&r, "c", "sec"), "source=proxy, section=sec, proxy=h x");
}

}  // namespace
