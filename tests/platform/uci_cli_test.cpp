// The `uci` stand-in: the platform tool's output, error texts and exit codes,
// run as a program on temporary config and delta dirs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_binary.h"
#include "tests/platform/uci_test_fixture.h"

namespace {

class UciCliTest : public ::testing::Test {
 protected:
  uci_temp_tree tree;
  const std::string bin = std::string(KX_DOUBLES_BIN_DIR) + "/uci";

  run_result uci(std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", tree.confdir, "-t", tree.savedir});
    return run_binary(bin, args);
  }
  std::string err(const std::string &text) { return bin + ": " + text + "\n"; }
};

const char kNetwork[] =
    "config interface 'lan'\n"
    "\toption proto 'static'\n"
    "\tlist dns '8.8.8.8'\n"
    "\tlist dns '1.1.1.1'\n"
    "\toption mtu '1500'\n"
    "config route\n"
    "\toption target '10.0.0.0'\n"
    "config interface 'wan'\n"
    "\toption proto 'dhcp'\n"
    "config route\n"
    "\toption target '10.1.0.0'\n";

TEST_F(UciCliTest, ShowAndGetOutput) {
  tree.write(tree.conf("network"), kNetwork);
  tree.write(tree.conf("n"),
             "config main\nconfig main m2\nconfig main\n"
             "config t s\n list l one\n list l 'two words'\n list l \"it's\"\n list l ''\n"
             " option ml 'a\nb'\n");
  struct row {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const row rows[] = {
      {{"show", "network"}, 0,
       "network.lan=interface\nnetwork.lan.proto='static'\nnetwork.lan.dns='8.8.8.8' '1.1.1.1'\n"
       "network.lan.mtu='1500'\nnetwork.@route[0]=route\nnetwork.@route[0].target='10.0.0.0'\n"
       "network.wan=interface\nnetwork.wan.proto='dhcp'\nnetwork.@route[1]=route\n"
       "network.@route[1].target='10.1.0.0'\n"},
      {{"-X", "show", "network.@route[0]"}, 0, "network.cfg02c8b4=route\nnetwork.cfg02c8b4.target='10.0.0.0'\n"},
      {{"show", "n.@main[1]"}, 0, "n.m2=main\n"},
      {{"show", "n.@main[2]"}, 0, "n.cfg037f6a=main\n"},
      {{"-d", ",", "show", "network.lan.dns"}, 0, "network.lan.dns='8.8.8.8','1.1.1.1'\n"},
      {{"get", "network.lan"}, 0, "interface\n"},
      {{"get", "network.lan.proto"}, 0, "static\n"},
      {{"get", "n.s.l"}, 0, "one 'two words' it's \n"},
      {{"-d", ",", "get", "n.s.l"}, 0, "one,'two words',it's,\n"},
      {{"get", "n.s.ml"}, 0, "a\nb\n"},
      {{"get", "network"}, 0, ""},
      {{"get", "network.@route[-1].target"}, 0, "10.1.0.0\n"},
  };
  for (const auto &r : rows) {
    run_result res = uci(r.args);
    EXPECT_EQ(res.status, r.status) << r.args.back() << res.err;
    EXPECT_EQ(res.out, r.out) << r.args.back();
  }
}

TEST_F(UciCliTest, ErrorsAndExitCodes) {
  tree.write(tree.conf("network"), kNetwork);
  tree.write(tree.conf("broken"), "config t\n\toption a 'x\n");
  struct row {
    std::vector<std::string> args;
    int status;
    std::string err; // message text, "" none
  };
  const row rows[] = {
      {{"get", "network.nope"}, 1, "Entry not found"},
      {{"get", "network.lan.nope"}, 1, "Entry not found"},
      {{"get", "nopkg.x"}, 1, "Entry not found"},
      {{"show", "network.@route[5]"}, 1, "Entry not found"},
      {{"delete", "network.lan.nothere"}, 1, "Entry not found"},
      {{"delete", "network.nosec"}, 1, "Entry not found"},
      {{"add", "nopkg", "route"}, 3, "Entry not found"},
      {{"get", "network.@route"}, 1, "Invalid argument"},
      {{"get", "network.a-b"}, 1, "Invalid argument"},
      {{"set", "network.nosec.x=1"}, 1, "Invalid argument"},
      {{"set", "network.lan='bad type'"}, 1, "Invalid argument"},
      {{"get", "network.lan.a.b"}, 1, "Parse error"},
      {{"get", "network.lan.bad-opt"}, 1, "Parse error"},
      {{"set", "network.lan.x=a\x01"}, 1, "Parse error"},
      {{"show", "broken"}, 1, "Parse error (EOF with unterminated ') at line 2, byte 13"},
      {{"delete", "network.lan.dns=x"}, 1, ""},
      {{"-q", "get", "network.nope"}, 1, ""},
  };
  for (const auto &r : rows) {
    run_result res = uci(r.args);
    EXPECT_EQ(res.status, r.status) << r.args.back();
    EXPECT_EQ(res.err, r.err.empty() ? "" : err(r.err)) << r.args.back();
    EXPECT_EQ(res.out, "") << r.args.back();
  }
}

TEST_F(UciCliTest, StagesChangesAndCommits) {
  tree.write(tree.conf("network"), kNetwork);
  EXPECT_EQ(uci({"set", "network.lan.dns=9.9.9.9"}).status, 0);
  EXPECT_EQ(uci({"add_list", "network.lan.mtu=9000"}).status, 0);
  run_result add = uci({"add", "network", "route"});
  EXPECT_EQ(add.status, 0);
  EXPECT_EQ(add.out, "cfg05c8b4\n");
  EXPECT_EQ(uci({"set", "network.@route[-1].target=10.2.0.0"}).status, 0);
  EXPECT_EQ(uci({"del_list", "network.lan.mtu=1500"}).status, 0);
  EXPECT_EQ(uci({"delete", "network.wan.proto"}).status, 0);
  EXPECT_EQ(uci({"rename", "network.wan=uplink"}).status, 0);
  EXPECT_EQ(uci({"reorder", "network.uplink=0"}).status, 0);
  EXPECT_EQ(tree.read(tree.delta("network")),
            "network.lan.dns='9.9.9.9'\n|network.lan.mtu='9000'\n+network.cfg05c8b4='route'\n"
            "network.cfg05c8b4.target='10.2.0.0'\n~network.lan.mtu='1500'\n-network.wan.proto\n"
            "@network.wan='uplink'\n^network.uplink='0'\n");
  EXPECT_EQ(uci({"changes", "network"}).out,
            "network.lan.dns='9.9.9.9'\nnetwork.lan.mtu+='9000'\nnetwork.cfg05c8b4='route'\n"
            "network.cfg05c8b4.target='10.2.0.0'\nnetwork.lan.mtu-='1500'\n-network.wan.proto\n"
            "network.wan='uplink'\nnetwork.uplink='0'\n");
  const std::string expected =
      "\nconfig interface 'uplink'\n"
      "\nconfig interface 'lan'\n\toption proto 'static'\n\toption dns '9.9.9.9'\n\tlist mtu '9000'\n"
      "\nconfig route\n\toption target '10.0.0.0'\n"
      "\nconfig route\n\toption target '10.1.0.0'\n"
      "\nconfig route\n\toption target '10.2.0.0'\n\n";
  EXPECT_EQ(uci({"export", "network"}).out, "package network\n" + expected);
  EXPECT_EQ(uci({"-n", "export", "network"}).out.find("config route 'cfg03c8b4'"), std::string::npos);
  EXPECT_NE(uci({"-n", "export", "network"}).out.find("config route 'cfg02c8b4'"), std::string::npos);

  // -P stages elsewhere and makes commit a no-op.
  std::string staged = tree.root + "/staged";
  EXPECT_EQ(run_binary(bin, {"-c", tree.confdir, "-P", staged, "set", "network.lan.proto=dhcp"}).status, 0);
  EXPECT_EQ(tree.read(staged + "/network"), "network.lan.proto='dhcp'\n");
  EXPECT_EQ(run_binary(bin, {"-c", tree.confdir, "-P", staged, "commit", "network"}).status, 0);
  EXPECT_EQ(tree.read(tree.conf("network")), kNetwork);

  EXPECT_EQ(uci({"commit", "network"}).status, 0);
  EXPECT_EQ(tree.read(tree.conf("network")), expected);
  EXPECT_EQ(tree.read(tree.delta("network")), "");
  EXPECT_EQ(uci({"changes", "network"}).out, "");
}

TEST_F(UciCliTest, RevertAndAddQuirk) {
  tree.write(tree.conf("pkg"), "config t s\n");
  EXPECT_EQ(uci({"set", "pkg.s.a=1"}).status, 0);
  EXPECT_EQ(uci({"set", "pkg.s.b=2"}).status, 0);
  EXPECT_EQ(uci({"revert", "pkg.s.a"}).status, 0);
  EXPECT_EQ(uci({"changes"}).out, "pkg.s.b='2'\n");
  EXPECT_EQ(uci({"revert", "pkg"}).status, 0);
  EXPECT_EQ(uci({"changes", "pkg"}).out, "");

  // A type with a blank is taken and recorded, but cannot be replayed.
  run_result add = uci({"add", "pkg", "a b"});
  EXPECT_EQ(add.status, 0);
  EXPECT_EQ(add.out, "cfg025408\n");
  EXPECT_EQ(tree.read(tree.delta("pkg")), "+pkg.cfg025408='a b'\n");
  EXPECT_EQ(uci({"show", "pkg"}).out, "pkg.s=t\n");
  EXPECT_EQ(uci({"changes", "pkg"}).out, "pkg.cfg025408='a b'\n");
  // Nothing in the delta applies: the commit leaves the file and the delta alone.
  EXPECT_EQ(uci({"commit", "pkg"}).status, 0);
  EXPECT_EQ(tree.read(tree.conf("pkg")), "config t s\n");
  EXPECT_EQ(tree.read(tree.delta("pkg")), "+pkg.cfg025408='a b'\n");
}

TEST_F(UciCliTest, LenientModeReportsAndSkips) {
  tree.write(tree.conf("p"), "config t s\n\tbogus line\n\toption v 1\n");
  run_result strict = uci({"show", "p"});
  EXPECT_EQ(strict.status, 1);
  EXPECT_EQ(strict.err, err("Parse error (invalid command) at line 2, byte 6"));
  run_result lenient = uci({"-S", "show", "p"});
  EXPECT_EQ(lenient.status, 0);
  EXPECT_EQ(lenient.err, "Parse error (invalid command) at line 2, byte 6\n");
  EXPECT_EQ(lenient.out, "p.s=t\np.s.v='1'\n");
}

}  // namespace
