// Whether the WARP AmneziaWG interface counts as configured, read from the
// network package.
#include "components/awg_warp.h"

#include <gtest/gtest.h>

#include "core/environment.h"
#include "core/uci_access.h"
#include "tests/platform/uci_test_fixture.h"

namespace {

TEST(AwgWarpTest, ConfiguredOnlyAsAmneziaWgWithAPeerEndpoint) {
  uci_temp_tree tree;
  env_fake_scope env(tree.root);
  struct row {
    const char *what;
    const char *network;
    int configured;
  } rows[] = {
      {"interface and peer", "config interface 'awg10'\n\toption proto 'amneziawg'\n"
                             "config amneziawg_awg10\n\toption endpoint_host 'engage.example'\n", 1},
      {"peer without endpoint", "config interface 'awg10'\n\toption proto 'amneziawg'\n"
                                "config amneziawg_awg10\n\toption public_key 'k'\n", 0},
      {"other protocol", "config interface 'awg10'\n\toption proto 'wireguard'\n"
                         "config amneziawg_awg10\n\toption endpoint_host 'engage.example'\n", 0},
      {"peer of another interface", "config interface 'awg10'\n\toption proto 'amneziawg'\n"
                                    "config amneziawg_awg11\n\toption endpoint_host 'engage.example'\n", 0},
      {"no network package", nullptr, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    if (r.network)
      uci_temp_tree::write(tree.conf("network"), r.network);
    else
      std::remove(tree.conf("network").c_str());
    kx_uci_free_context();
    EXPECT_EQ(awg_warp_is_configured(), r.configured);
  }
  kx_uci_free_context();
}

}  // namespace
