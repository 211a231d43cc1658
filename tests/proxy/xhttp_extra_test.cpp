// xhttp extra settings: key normalisation, lenient loading, strict preparing
// for sing-box and xray, download blocks and the error texts.
#include "proxy/xhttp_extra.h"

#include "core/json_helpers.h"

#include <gtest/gtest.h>

namespace {

ProxyConfig xhttp(const std::string &extra, const std::string &mode = "") {
  ProxyConfig r;
  r.type = PROXY_TYPE_VLESS;
  r.transport.value = "xhttp";
  r.xhttp->extra.value = extra;
  r.xhttp->mode.value = mode;
  return r;
}

std::string prepared(const ProxyConfig &r, bool singbox, const char **mode = nullptr) {
  json_ptr out;
  const char *m = nullptr;
  if (!xhttp_extra_prepare(&r, &out, &m, singbox)) return std::string("ERR: ") + xhttp_error_text();
  if (mode) *mode = m;
  return xhttp_json_compact(out.get());
}

TEST(XhttpExtra, KeyNormalisation) {
  struct {
    const char *in, *out;
    bool aliased;
  } cases[] = {{"xPaddingBytes", "x_padding_bytes", false},  {"noGRPCHeader", "no_grpc_header", false},
               {"uplinkHTTPMethod", "uplink_http_method", false}, {"server-max-header-bytes", "server_max_header_bytes", false},
               {"sessionIDPlacement", "session_placement", true}, {"DownloadSettings", "download", true},
               {"download_settings", "download", true},       {"download-settings", "download", true},
               {"splithttp-settings", "xhttp_settings", true}, {"uplink-method", "uplink_http_method", true},
               {"reuse-settings", "xmux", true},               {"max-reuse-times", "c_max_reuse_times", true},
               {"", "", false}};
  for (const auto &c : cases) {
    bool aliased = !c.aliased;
    EXPECT_EQ(xhttp_extra_normalize_key(c.in, &aliased), c.out) << c.in;
    EXPECT_EQ(aliased, c.aliased) << c.in;
  }
}

TEST(XhttpExtra, LoadIsLenient) {
  ProxyConfig r = xhttp(R"({"xPaddingBytes":"100-1000","noGRPCHeader":true,"headers":{"myHeader":"v"}})");
  json_ptr out;
  const char *mode = nullptr;
  ASSERT_TRUE(xhttp_extra_load(&r, &out, &mode)) << xhttp_error_text();
  EXPECT_EQ(xhttp_json_compact(out.get()),
            R"({"x_padding_bytes":"100-1000","no_grpc_header":true,"headers":{"myHeader":"v"}})");
  EXPECT_STREQ(mode, "auto");
  ProxyConfig alias = xhttp(R"({"uplink_http_method":"POST","uplink-method":"GET"})");
  ASSERT_TRUE(xhttp_extra_load(&alias, &out, &mode));
  EXPECT_EQ(xhttp_json_compact(out.get()), R"({"uplink_http_method":"POST"})");
  ProxyConfig both = xhttp(R"({"download":{"path":"/a"},"downloadSettings":{"path":"/b"}})");
  ASSERT_TRUE(xhttp_extra_load(&both, &out, &mode));
  EXPECT_EQ(xhttp_json_compact(out.get()), R"({"download":{"path":"/a"}})");
  ProxyConfig both2 = xhttp(R"({"downloadSettings":{"path":"/b"},"download":{"path":"/a"}})");
  ASSERT_TRUE(xhttp_extra_load(&both2, &out, &mode));
  EXPECT_EQ(xhttp_json_compact(out.get()), R"({"download":{"path":"/a"}})");
  ProxyConfig get = xhttp(R"({"uplink_http_method":"get","mode":"stream-up"})");
  ASSERT_TRUE(xhttp_extra_load(&get, &out, &mode));
  EXPECT_STREQ(mode, "stream-up");
  ProxyConfig relaxed = xhttp("{xPaddingBytes: 1-2}");
  ASSERT_TRUE(xhttp_extra_load(&relaxed, &out, &mode));
  ProxyConfig empty_placement = xhttp(R"({"x_padding_placement":""})");
  ASSERT_TRUE(xhttp_extra_load(&empty_placement, &out, &mode));
  EXPECT_EQ(xhttp_json_compact(out.get()), R"({"x_padding_placement":"queryInHeader"})");
}

TEST(XhttpExtra, PrepareForSingboxFillsDefaults) {
  EXPECT_EQ(prepared(xhttp("", "auto"), true),
            R"({"x_padding_bytes":"100-1000","x_padding_key":"x_padding","x_padding_header":"X-Padding",)"
            R"("x_padding_placement":"queryInHeader","x_padding_method":"repeat-x","session_placement":"path",)"
            R"("seq_placement":"path","uplink_data_placement":"auto","uplink_http_method":"POST","uplink_data_key":"X-Data"})");
  EXPECT_EQ(prepared(xhttp(R"({"session_placement":"header"})"), true).find(R"("session_key":"X-Session")") !=
                std::string::npos,
            true);
  EXPECT_NE(prepared(xhttp(R"({"session_placement":"cookie"})"), true).find(R"("session_key":"x_session")"),
            std::string::npos);
  EXPECT_EQ(prepared(xhttp(R"({"x_padding_bytes":0})"), false), "{}");
  EXPECT_NE(prepared(xhttp(R"({"x_padding_bytes":0})"), true).find(R"("x_padding_bytes":"100-1000")"),
            std::string::npos);
  EXPECT_EQ(prepared(xhttp(R"({"x_padding_bytes":"200-200"})"), false), R"({"x_padding_bytes":200})");
  EXPECT_EQ(prepared(xhttp(R"({"x_padding_placement":"query_in_header"})"), false),
            R"({"x_padding_placement":"queryInHeader"})");
}

TEST(XhttpExtra, StrictRefusals) {
  struct {
    std::string extra, mode;
    bool singbox;
    const char *error;
  } cases[] = {
      {R"({"x_padding_bytes":"300-200"})", "", false, "field 'x_padding_bytes' has invalid range/integer value (\"300-200\")"},
      {R"({"headers":{"HOST":"x"}})", "", false, "field 'headers' must be object and cannot contain a 'Host' key"},
      {R"({"x_padding_placement":"body"})", "", false, "field 'x_padding_placement' has unsupported value (\"body\")"},
      {R"({"uplink_http_method":"get"})", "stream-up", false, "field 'uplink_http_method=GET' requires mode 'packet-up'"},
      {R"({"sc_max_each_post_bytes":0})", "packet-up", true,
       "field 'sc_max_each_post_bytes' must be greater than 0 for mode 'auto'/'packet-up'"},
      {R"({"xmux":{"max_connections":4,"max_concurrency":"1-2"}})", "", true,
       "fields 'xmux.max_connections' and 'xmux.max_concurrency' cannot both be set"},
      {R"({"download":{}})", "stream-one", false, "field 'download' is incompatible with mode 'stream-one'"},
      {R"({"download":{"network":"xhttp","xhttp_settings":{},"address":"d.example"}})", "", true,
       "field 'download' wrapper contains keys unsupported by native sing-box"},
      {R"({"mode":"stream-up"})", "packet-up", false, "top-level xhttp mode conflicts with extra.mode"},
      {"{}", "fast", false, "top-level xhttp mode has unsupported value"},
      {R"({"xmux":5})", "", false, "field 'xmux' must be object (got 5)"},
      {R"({"no_grpc_header":"yes"})", "", false, "field 'no_grpc_header' must be boolean (got \"yes\")"},
      {"not json at all", "", false, "xhttp extra is not a valid JSON object (preview: not json at all)"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(prepared(xhttp(c.extra, c.mode), c.singbox), std::string("ERR: ") + c.error) << c.extra;
  }
  EXPECT_EQ(prepared(xhttp(R"({"sc_max_each_post_bytes":0})", "packet-up"), false), "{}");
  EXPECT_EQ(prepared(xhttp(R"({"xmux":{"max_connections":0,"max_concurrency":"1-2"}})"), true),
            prepared(xhttp(R"({"xmux":{"max_concurrency":"1-2"}})"), true));
  EXPECT_NE(prepared(xhttp(R"({"download":{"network":"xhttp","xhttp_settings":{},"address":"d.example"}})"), false)
                .find("address"),
            std::string::npos);
  // sing-box gets the inner settings of a plain wrapper.
  EXPECT_EQ(prepared(xhttp(R"({"download":{"network":"xhttp","xhttp_settings":{"path":"/d"}}})"), false),
            R"({"download":{"network":"xhttp","xhttp_settings":{"path":"/d"}}})");
  std::string sb = prepared(xhttp(R"({"download":{"network":"xhttp","xhttp_settings":{"path":"/d"}}})"), true);
  EXPECT_NE(sb.find(R"("download":{"path":"/d")"), std::string::npos) << sb;
}

TEST(XhttpExtra, EntryPointsAndErrorText) {
  ProxyConfig ws = xhttp("{}");
  ws.transport.value = "ws";
  json_ptr out;
  const char *mode = nullptr;
  EXPECT_FALSE(xhttp_extra_load(&ws, &out, &mode));
  EXPECT_STREQ(xhttp_error_text(), "transport is not xhttp");
  EXPECT_FALSE(xhttp_extra_prepare_for_xray(&ws, &out, &mode));
  xhttp_set_error("earlier");
  EXPECT_FALSE(xhttp_extra_supported(&ws, true));
  EXPECT_STREQ(xhttp_error_text(), "earlier");
  ProxyConfig ok = xhttp("{}", "packet-up");
  EXPECT_TRUE(xhttp_extra_supported(&ok, true));
  std::string long_msg(400, 'x');
  xhttp_set_error("%s", long_msg.c_str());
  EXPECT_EQ(std::string(xhttp_error_text()).size(), 255u);
}

TEST(XhttpExtra, VmessCollectAndBase64Normalise) {
  json_ptr vmess = json_parse_strict(R"({"add":"h","mode":"auto","xPaddingBytes":"1-2","xmux":{},"extra":"x"})");
  proxy_field<std::string> extra;
  ASSERT_TRUE(vmess_json_collect_xhttp_extra(vmess.get(), &extra));
  EXPECT_EQ(extra.value, R"({"xPaddingBytes":"1-2","xmux":{}})");
  std::string wrapped = "eyJ4UGFkZGluZ0J5dGVzIjoiMS0yIn0";  // Base64 of {"xPaddingBytes":"1-2"}
  proxy_extra_text_normalize(&wrapped);
  EXPECT_EQ(wrapped, R"({"xPaddingBytes":"1-2"})");
  std::string junk = "@@@";
  proxy_extra_text_normalize(&junk);
  EXPECT_EQ(junk, "@@@");
}

}  // namespace
