// The bootstrap route hooks: nothing installed means no bootstrap runtime,
// and an installer can put back what was there before it.
#include "core/bootstrap_route.h"

#include <gtest/gtest.h>

namespace {

std::optional<std::string> first_url() { return std::string("socks5://127.0.0.2:19999"); }
std::optional<std::string> no_url() { return std::nullopt; }
void ignore(const char *) {}
int whitelist_mode() { return BOOTSTRAP_ROUTE_MODE_WHITELIST; }

TEST(BootstrapRoute, InstallGivesBackThePreviousHooks) {
  const bootstrap_route_hooks first{first_url, first_url, ignore, ignore, whitelist_mode};
  const bootstrap_route_hooks second{no_url, no_url, ignore, ignore, nullptr};
  const bootstrap_route_hooks *before = bootstrap_route_install(&first);
  EXPECT_EQ(bootstrap_route_proxy_url(), "socks5://127.0.0.2:19999");
  EXPECT_EQ(bootstrap_route_active_mode(), BOOTSTRAP_ROUTE_MODE_WHITELIST);
  EXPECT_EQ(bootstrap_route_install(&second), &first);
  EXPECT_EQ(bootstrap_route_proxy_url(), std::nullopt);
  EXPECT_EQ(bootstrap_route_active_mode(), BOOTSTRAP_ROUTE_MODE_NONE);
  EXPECT_EQ(bootstrap_route_install(before), &second);
}

}  // namespace
