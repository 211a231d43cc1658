// The netlink object questions against a real ruleset.
#include "firewall/nft_netlink_objects.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/core/net_test_env.h"

namespace {

using net_test::sh;

nft_object object(nft_object_kind kind, const char *family, const char *table, const char *name = "") {
  return {kind, family, table, name};
}

// Each kind answered present, absent (a missing table or a missing object
// in a present table) and "cannot tell" for what nftables could not be
// asked about at all.
TEST(nft_netlink_objects, GetTellsPresentAbsentAndUnaskable) {
  ASSERT_TRUE(net_test::enter_private_netns());
  ASSERT_EQ(sh("nft 'add table inet t; add chain inet t c; add set inet t s { type ipv4_addr; flags interval; }; "
               "add element inet t s { 10.0.0.0/8 }; add table ip t'"),
            0);
  const struct {
    nft_object o;
    int want;
  } rows[] = {
      {object(nft_object_kind::table, "inet", "t"), 1},
      {object(nft_object_kind::table, "ip", "t"), 1},
      {object(nft_object_kind::table, "ip6", "t"), 0},
      {object(nft_object_kind::table, "inet", "none"), 0},
      {object(nft_object_kind::chain, "inet", "t", "c"), 1},
      {object(nft_object_kind::chain, "inet", "t", "s"), 0},
      {object(nft_object_kind::chain, "inet", "none", "c"), 0},
      {object(nft_object_kind::set, "inet", "t", "s"), 1},
      {object(nft_object_kind::set, "inet", "t", "c"), 0},
      {object(nft_object_kind::table, "nofamily", "t"), -1},
      {object(nft_object_kind::table, "inet", ""), -1},
      {object(nft_object_kind::set, "inet", "t", std::string(300, 'x').c_str()), -1},
  };
  for (const auto &r : rows) {
    std::string err;
    EXPECT_EQ(nft_netlink_get(r.o, nullptr, &err), r.want) << nft_object_text(r.o) << ": " << err;
    EXPECT_EQ(err.empty(), r.want >= 0) << nft_object_text(r.o);
  }
}

// The table's identity: its handle changes when it is made again, its use
// count with every chain or set.
TEST(nft_netlink_objects, TableInfoFollowsItsIncarnationAndObjects) {
  ASSERT_TRUE(net_test::enter_private_netns());
  ASSERT_EQ(sh("nft 'add table inet t; add chain inet t c'"), 0);
  const nft_object t = object(nft_object_kind::table, "inet", "t");
  nft_object_info first, more, again;
  ASSERT_EQ(nft_netlink_get(t, &first, nullptr), 1);
  EXPECT_NE(first.handle, 0u);
  ASSERT_EQ(sh("nft add set inet t s '{ type ipv4_addr; }'"), 0);
  ASSERT_EQ(nft_netlink_get(t, &more, nullptr), 1);
  EXPECT_EQ(more.handle, first.handle);
  EXPECT_EQ(more.use, first.use + 1);
  ASSERT_EQ(sh("nft 'delete table inet t; add table inet t; add chain inet t c'"), 0);
  ASSERT_EQ(nft_netlink_get(t, &again, nullptr), 1);
  EXPECT_NE(again.handle, first.handle);
}

// Names of one table only, in the kernel's order; the anonymous sets of its
// rules and the objects of a namesake table in another family stay out.
TEST(nft_netlink_objects, NamesOfOneTableWithoutAnonymousSets) {
  ASSERT_TRUE(net_test::enter_private_netns());
  ASSERT_EQ(sh("nft 'add table inet t; add set inet t a { type ipv4_addr; }; add chain inet t c1; add chain inet t c2; "
               "add rule inet t c1 tcp dport { 22, 80 } accept; add set inet t b { type ipv4_addr; flags interval; }; "
               "add element inet t b { 10.0.0.0/8 }; add table ip t; add chain ip t other; add table inet u; add chain inet u x'"),
            0);
  nft_table_names names;
  std::string err;
  ASSERT_EQ(nft_netlink_table_names("inet", "t", names, &err), 1) << err;
  EXPECT_EQ(names.chains, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(names.sets, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(nft_netlink_table_names("inet", "none", names, &err), 0);
  EXPECT_TRUE(names.chains.empty() && names.sets.empty());
  EXPECT_EQ(nft_netlink_table_names("nofamily", "t", names, &err), -1);
}

// A chain's rules: comment and handle of each, in order, from that chain of
// that table and family alone; a comment cannot forge a handle or a line.
TEST(nft_netlink_objects, ChainRulesOfOneChainWithCommentsAndHandles) {
  ASSERT_TRUE(net_test::enter_private_netns());
  ASSERT_EQ(sh("nft 'add table inet t; add chain inet t c; add chain inet t d; add table ip t; add chain ip t c; "
               "add rule inet t c counter comment \"guard-a\"; add rule inet t c tcp dport { 22, 80 } accept; "
               "add rule inet t d counter comment \"other\"; add rule ip t c counter comment \"namesake\"; "
               "add rule inet t c counter comment \"a # handle 1\"'"),
            0);
  std::vector<std::string> handles;
  std::istringstream listing(net_test::sh_out("nft -a list chain inet t c"));
  for (std::string line; std::getline(listing, line);)
    if (line.rfind("\t\t", 0) == 0) handles.push_back(line.substr(line.rfind("# handle ") + 9));
  ASSERT_EQ(handles.size(), 3u);
  std::string out, err;
  ASSERT_EQ(nft_netlink_chain_rules("inet", "t", "c", out, &err), 1) << err;
  EXPECT_EQ(out, "comment \"guard-a\" # handle " + handles[0] + "\n# handle " + handles[1] + "\ncomment \"a ? handle 1\" # handle " +
                     handles[2] + "\n");
  EXPECT_EQ(nft_netlink_chain_rules("inet", "t", "none", out, &err), 0);
  EXPECT_EQ(nft_netlink_chain_rules("inet", "none", "c", out, &err), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(nft_netlink_chain_rules("nofamily", "t", "c", out, &err), -1);
}

}  // namespace
