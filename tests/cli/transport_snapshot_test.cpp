// The command line imports the running daemon's HTTP transport over the bus.
#include "cli/transport_snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "core/http_transport_state.h"
#include "platform/blobmsg.h"
#include "run_binary.h"

namespace {

cli_transport_snapshot parse_reply(const char *state, const char *proxy_url) {
  blob_buf b;
  blobmsg_buf_init(&b);
  if (state) blobmsg_add_string(&b, "state", state);
  if (proxy_url) blobmsg_add_string(&b, "proxy_url", proxy_url);
  cli_transport_snapshot snapshot;
  debug_cli_transport_snapshot_cb(&snapshot, b.head());
  return snapshot;
}

TEST(TransportSnapshot, ReplyWithAKnownStateIsTaken) {
  cli_transport_snapshot s = parse_reply("bootstrap_primary", "socks5://127.0.0.2:19999");
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.state, HTTP_TRANSPORT_BOOTSTRAP_PRIMARY);
  EXPECT_EQ(s.proxy_url, "socks5://127.0.0.2:19999");

  EXPECT_EQ(parse_reply("direct_fallback", std::string(300, 'p').c_str()).proxy_url.size(), 255u);
  EXPECT_FALSE(parse_reply("bootstrap", "x").valid);
  EXPECT_FALSE(parse_reply(nullptr, "x").valid);
}

// In a private sandbox whose bus has a `kestrelix` object answering like the
// daemon, this test binary runs the *InSandbox case below.
TEST(TransportSnapshot, CommandLineImportsTheDaemonsState) {
  run_result r = run_self_with_fixture_bus(
      {{"kestrelix",
        R"({"http_transport": {"state": "bootstrap_primary", "proxy_url": "socks5://127.0.0.2:19999"}})"}},
      "TransportSnapshot.InSandbox");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(TransportSnapshot, InSandbox) {
  if (!getenv("KX_TEST_PRIVATE_BUS")) GTEST_SKIP() << "runs inside CommandLineImportsTheDaemonsState";
  http_transport_set_state(HTTP_TRANSPORT_UNAVAILABLE);
  cli_transport_snapshot_take();
  EXPECT_EQ(http_transport_get_state(), HTTP_TRANSPORT_BOOTSTRAP_PRIMARY);
  EXPECT_EQ(http_transport_get_detail(), "socks5://127.0.0.2:19999");
}

TEST(TransportSnapshot, WithoutABusTheCommandLineStaysDirect) {
  if (access("/var/run/ubus/ubus.sock", F_OK) == 0) GTEST_SKIP() << "a bus is up in this sandbox";
  http_transport_set_state(HTTP_TRANSPORT_UNAVAILABLE);
  cli_transport_snapshot_take();
  EXPECT_EQ(http_transport_get_state(), HTTP_TRANSPORT_DIRECT_PRIMARY);
  EXPECT_EQ(http_transport_get_detail(), "");
}

}  // namespace
