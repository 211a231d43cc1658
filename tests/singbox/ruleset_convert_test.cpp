// The AdGuard conversion time-out: only 10..600 seconds replace the value in
// force, which starts at 60.
#include "singbox/ruleset_convert.h"

#include <gtest/gtest.h>

#include "core/environment.h"
#include "core/uci_access.h"
#include "platform/uci_test_fixture.h"

namespace {

TEST(RulesetConvert, OnlyValuesInRangeReplaceTheTimeOut) {
  uci_temp_tree tree;
  env_fake_scope env(tree.root);
  EXPECT_EQ(lists_adblock_convert_timeout(), 60);
  struct row {
    const char *value;
    int read, in_force;
  } rows[] = {{"9", 9, 60}, {"601", 601, 60}, {"10", 10, 10}, {"600", 600, 600}, {"abc", 0, 600}};
  for (const row &r : rows) {
    uci_temp_tree::write(tree.conf("kestrelix"),
                         std::string("config engine 'engine'\n\toption adblock_convert_timeout '") + r.value + "'\n");
    kx_uci_free_context();
    EXPECT_EQ(lists_read_adblock_convert_timeout(), r.read) << r.value;
    EXPECT_EQ(lists_adblock_convert_timeout(), r.in_force) << r.value;
  }
  uci_temp_tree::write(tree.conf("kestrelix"), "config engine 'engine'\n");
  kx_uci_free_context();
  EXPECT_NE(lists_read_adblock_convert_timeout(), 0);  // the UCI layer's "not found"
  kx_uci_free_context();
}

}  // namespace
