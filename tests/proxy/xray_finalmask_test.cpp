// FinalMask checks on the full, UDP and narrow QUIC surfaces.
#include "proxy/xray_finalmask.h"

#include "proxy_test_util.h"

#include <gtest/gtest.h>

namespace {

TEST(FinalMask, Surfaces) {
  struct {
    const char *json;
    int full, udp, narrow;
  } cases[] = {
      {R"({"udp":[{"type":"salamander","settings":{"password":"p"}}]})", 1, 1, 1},
      {R"({"tcp":[],"udp":[]})", 1, 0, 0},
      {R"({"quicParams":{"maxIdleTimeout":3}})", 0, 0, 0},
      {R"({"quicParams":{"maxIdleTimeout":4}})", 1, 1, 0},
      {R"({"quicParams":{"maxIdleTimeout":120}})", 1, 1, 0},
      {R"({"quicParams":{"maxIdleTimeout":121}})", 0, 0, 0},
      {R"({"quicParams":{"keepAlivePeriod":0}})", 1, 1, 0},
      {R"({"quicParams":{"keepAlivePeriod":1}})", 0, 0, 0},
      {R"({"quicParams":{"keepAlivePeriod":61}})", 0, 0, 0},
      {R"({"quicParams":{"maxIncomingStreams":7}})", 0, 0, 0},
      {R"({"quicParams":{"maxIncomingStreams":8}})", 1, 1, 0},
      {R"({"quicParams":{"brutalUp":"100 mbps"}})", 1, 1, 1},
      {R"({"quicParams":{"brutalUp":1000}})", 0, 0, 0},
      {R"({"quicParams":{"brutalUp":1500000}})", 1, 1, 0},
      {R"({"quicParams":{"udpHop":{"ports":"20000-30000,443","interval":5}}})", 1, 1, 1},
      {R"({"quicParams":{"udpHop":{"ports":"20000-30000","interval":4}}})", 0, 0, 0},
      {R"({"quicParams":{"udpHop":{"ports":"30000-20000","interval":5}}})", 0, 0, 0},
      {R"({"quicParams":{"udpHop":{"ports":"","interval":5}}})", 0, 0, 0},
      {R"({"quicParams":{"congestion":"cubic"}})", 0, 0, 0},
      {R"({"udp":[{"type":"noise","settings":{"noise":[{"rand":10,"packet":[]}]}}]})", 0, 0, 0},
      {R"({"udp":[{"type":"noise","settings":{"noise":[{"rand":"10-20"}]}}]})", 1, 1, 0},
      {R"({"udp":[{"type":"noise","settings":{"noise":[]}}]})", 0, 0, 0},
      {R"({"tcp":[{"type":"fragment","settings":{"packets":"tlshello","lengths":[100]}}]})", 0, 0, 0},
      {R"({"tcp":[{"type":"fragment","settings":{"packets":"tlshello","lengths":[100],"delays":["10-20"]}}]})", 1, 0, 0},
      {R"({"udp":[{"type":"realm","settings":{"url":"realm+http://tok@r.example/rid?lport=40000"}}]})", 1, 1, 0},
      {R"({"udp":[{"type":"realm","settings":{"url":"realm+http://tok@r.example?lport=40000"}}]})", 0, 0, 0},
      {R"({"udp":[{"type":"realm","settings":{"url":"realm://tok@r.example/rid?lport=1&lport=2"}}]})", 0, 0, 0},
      {R"({"udp":[{"type":"mkcp-legacy","settings":{"header":""}}]})", 1, 1, 0},
      {R"({"udp":[{"type":"mkcp-legacy","settings":{"header":"http"}}]})", 0, 0, 0},
      {R"({"udp":[{"type":"xdns","settings":{}}]})", 0, 0, 0},
      {R"({"udp":[{"type":"xdns","settings":{"domains":["a"]}}]})", 1, 1, 0},
      {R"({"udp":[{"type":"salamander","settings":{"password":"p"}},{"type":"salamander","settings":{"password":"q"}}]})",
       1, 1, 0},
      {R"({"other":1})", 0, 0, 0},
      {R"([1])", 0, 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(finalmask_json_is_valid(c.json), c.full) << c.json;
    EXPECT_EQ(finalmask_json_is_valid_udp(c.json), c.udp) << c.json;
    EXPECT_EQ(proxy_quic_params_json_valid(c.json), c.narrow) << c.json;
  }
}

// Which UDP masks may leave their settings out, and what each kind's
// settings must hold.
TEST(FinalMask, UdpMaskSettings) {
  struct {
    const char *mask;
    int valid;
  } cases[] = {
      {R"({"type":"header-custom"})", 1},
      {R"({"type":"mkcp-legacy"})", 1},
      {R"({"type":"noise"})", 1},
      {R"({"type":"xicmp"})", 1},
      {R"({"type":"realm"})", 0},
      {R"({"type":"salamander"})", 0},
      {R"({"type":"xdns"})", 0},
      {R"({"type":"salamander","settings":[]})", 0},
      {R"({"type":"salamander","settings":{"password":""}})", 0},
      {R"({"type":"salamander","settings":{"password":"p","packetSize":2048}})", 1},
      {R"({"type":"salamander","settings":{"password":"p","packetSize":2049}})", 0},
      {R"({"type":"header-custom","settings":{"other":1}})", 0},
      {R"({"type":"xicmp","settings":{"dgram":true,"ips":[]}})", 1},
      {R"({"type":"xicmp","settings":{"dgram":"yes"}})", 0},
      {R"({"type":"xdns","settings":{"resolvers":["1.1.1.1"]}})", 1},
      {R"({"type":"xdns","settings":{"domains":[]}})", 0},
      {R"({"type":"bogus"})", 0},
  };
  for (const auto &c : cases) {
    const std::string json = std::string(R"({"udp":[)") + c.mask + "]}";
    EXPECT_EQ(finalmask_json_is_valid_udp(json.c_str()), c.valid) << c.mask;
    EXPECT_EQ(finalmask_json_is_valid(json.c_str()), c.valid) << c.mask;
  }
}

TEST(FinalMask, PortLists) {
  EXPECT_TRUE(finalmask_port_list_valid("443"));
  EXPECT_TRUE(finalmask_port_list_valid(" 1-2 , ,3"));
  EXPECT_FALSE(finalmask_port_list_valid(","));
  EXPECT_FALSE(finalmask_port_list_valid("0"));
  EXPECT_FALSE(finalmask_port_list_valid("65536"));
  EXPECT_FALSE(finalmask_port_list_valid("3-2"));
}

TEST(FinalMask, StoringKeepsInvalidText) {
  ProxyConfig r;
  r.server = "h.example";
  ASSERT_TRUE(proxy_config_set_finalmask(&r, std::string_view("abc"), true, false, "KCP"));
  EXPECT_EQ(r.extra->finalmask.value, "abc");
  EXPECT_EQ(r.extra->finalmask.state, proxy_field_state::invalid);
  ASSERT_TRUE(proxy_config_set_finalmask(&r, std::nullopt, false, false, "KCP"));
  EXPECT_TRUE(r.extra->finalmask.value.empty());
  EXPECT_EQ(r.extra->finalmask.state, proxy_field_state::absent);
  ASSERT_TRUE(proxy_config_set_finalmask(&r, std::string_view(""), true, false, "KCP"));
  EXPECT_EQ(r.extra->finalmask.state, proxy_field_state::empty);
}

}  // namespace
