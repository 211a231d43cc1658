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
  // Nothing in the delta applies: the commit leaves the file alone, and the
  // record it replayed goes.
  EXPECT_EQ(uci({"commit", "pkg"}).status, 0);
  EXPECT_EQ(tree.read(tree.conf("pkg")), "config t s\n");
  EXPECT_EQ(tree.read(tree.delta("pkg")), "");
}

// Small files and command sequences with the results the platform's own
// `uci` gives for them: exit status and output of each command, and the
// package file (and where it matters the delta file) at the end. Rows marked
// "sound" are the two places where the platform garbles data; there ours
// keeps it whole.
TEST(UciPlatformDifferential, FilesAndCommandSequences) {
  const std::string bin = std::string(KX_DOUBLES_BIN_DIR) + "/uci";
  struct run {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  struct row {
    std::string file; // the package "p"
    std::vector<run> runs;
    const char *after; // the file at the end; nullptr: as it was
    const char *delta; // the save-dir delta at the end; nullptr: not checked
  };
  const std::string two = "# two\nconfig t a\nconfig t b\n";
  const row rows[] = {
      // ';' after a quoted or escaped word separates; glued to a plain word it ends the line.
      {"config t s\n\toption a 'b';option c d\n", {{{"show", "p"}, 0, "p.s=t\np.s.a='b'\np.s.c='d'\n"}}, nullptr, nullptr},
      {"config t s\n\toption a b\\x;option c d\n", {{{"show", "p"}, 0, "p.s=t\np.s.a='bx'\np.s.c='d'\n"}}, nullptr, nullptr},
      {"config t s\n\toption a b;option c d\n", {{{"show", "p"}, 0, "p.s=t\np.s.a='b'\n"}}, nullptr, nullptr},
      {"c 'b' ;\"\"\n", {{{"show", "p"}, 0, "p.@b[0]=b\n"}}, nullptr, nullptr},
      // Empty extra words are ignored.
      {"config t s\n\toption a b ''\n", {{{"show", "p"}, 0, "p.s=t\np.s.a='b'\n"}}, nullptr, nullptr},
      {"config t '' ''\n", {{{"show", "p"}, 0, "p.@t[0]=t\n"}}, nullptr, nullptr},
      // Keywords glued to a control byte, quoted or escaped; stray separators.
      {"config\vt\n", {{{"show", "p"}, 1, ""}}, nullptr, nullptr},
      {"config t\n\toption\fa b\n", {{{"show", "p"}, 1, ""}}, nullptr, nullptr},
      {"'config' t\n", {{{"show", "p"}, 1, ""}}, nullptr, nullptr},
      {"c\\onfig t\n", {{{"show", "p"}, 1, ""}}, nullptr, nullptr},
      {";config t\n", {{{"show", "p"}, 1, ""}}, nullptr, nullptr},
      {"config t n ;\n", {{{"show", "p"}, 1, ""}}, nullptr, nullptr},
      {"config t ; option a b\n", {{{"show", "p"}, 1, ""}}, nullptr, nullptr},
      {"config t\noption a ; option b c\n", {{{"show", "p"}, 1, ""}}, nullptr, nullptr},
      {"config t\n;;\n", {{{"show", "p"}, 1, ""}}, nullptr, nullptr},
      // delete with a value: a section is left alone; an empty value deletes
      // the option; an index is read as the C library reads it.
      {"config t s\n\tlist l 'x'\n",
       {{{"delete", "p.s=abc"}, 1, ""}, {{"show", "p"}, 0, "p.s=t\np.s.l='x'\n"}}, nullptr, ""},
      {"config t s\n\tlist l 'x'\n\toption o 'v'\n",
       {{{"delete", "p.s.l="}, 0, ""}, {{"commit", "p"}, 0, ""}}, "\nconfig t 's'\n\toption o 'v'\n\n", ""},
      {"config t s\n\tlist l a\n\tlist l b\n\tlist l c\n\tlist l d\n",
       {{{"delete", "p.s.l=1x"}, 0, ""}, {{"delete", "p.s.l=+1"}, 0, ""}, {{"delete", "p.s.l= 1"}, 0, ""},
        {{"show", "p.s.l"}, 0, "p.s.l='a'\n"}},
       nullptr, nullptr},
      // reorder: a position without a number, or a negative one, is the
      // front; a section already in place records nothing, so a commit
      // keeps the file and its comment.
      {two, {{{"reorder", "p.b=x"}, 0, ""}, {{"commit", "p"}, 0, ""}}, "\nconfig t 'b'\n\nconfig t 'a'\n\n", ""},
      {two, {{{"reorder", "p.b=-1"}, 0, ""}, {{"commit", "p"}, 0, ""}}, "\nconfig t 'b'\n\nconfig t 'a'\n\n", ""},
      {two, {{{"reorder", "p.a=0"}, 0, ""}, {{"commit", "p"}, 0, ""}}, nullptr, ""},
      {two, {{{"reorder", "p.a=007"}, 0, ""}}, nullptr, "^p.a='7'\n"},
      // @type[N] as C integer parsing reads N.
      {two,
       {{{"show", "p.@t[]"}, 0, "p.a=t\n"},
        {{"show", "p.@t[+1]"}, 0, "p.b=t\n"},
        {{"show", "p.@t[ 1]"}, 0, "p.b=t\n"},
        {{"show", "p.@t[4294967296]"}, 0, "p.a=t\n"},
        {{"show", "p.@t[1x]"}, 1, ""}},
       nullptr, nullptr},
      // Changes the platform takes and drops on replay; a commit of nothing
      // that applies leaves the file alone and empties the delta (the
      // platform keeps such records, to apply on some later load).
      {two,
       {{{"rename", "p.a=a-b"}, 0, ""}, {{"show", "p.a"}, 0, "p.a=t\n"}, {{"commit", "p"}, 0, ""}},
       nullptr, ""},
      {two,
       {{{"set", "p.@t[5]=u"}, 0, ""}, {{"show", "p"}, 0, "p.a=t\np.b=t\n"}, {{"commit", "p"}, 0, ""}},
       nullptr, ""},
      // Exit statuses; generated names hash signed chars.
      {"config t\n\toption a 'x\n", {{{"add", "p", "t"}, 5, ""}}, nullptr, nullptr},
      {two, {{{"-Z", "show", "p"}, 0, ""}}, nullptr, nullptr},
      {two, {{{"add", "p", "\xc3\xa9"}, 0, "cfg036211\n"}}, nullptr, nullptr},
      {"", {{{"add", "p", "\xc3\xa9"}, 0, "cfg016211\n"}}, nullptr, nullptr},
      // Sound: a new type keeps an anonymous section anonymous (the platform
      // writes it out as a named one).
      {"config s\n\toption x 1\n",
       {{{"set", "p.@s[0]=longer"}, 0, ""}, {{"commit", "p"}, 0, ""}}, "\nconfig longer\n\toption x '1'\n\n", ""},
      // Sound: `add` passes over a generated name a named section has (the
      // platform hands it out, and the set after it lands on the named
      // one). The new section is written anonymous, as the platform would:
      // a read gives it the named one's name again, as its later holder.
      {"config t\nconfig t 'cfg03b619'\n\toption y 2\n",
       {{{"add", "p", "t"}, 0, "cfg04b619\n"}, {{"set", "p.cfg04b619.x=1"}, 0, ""}, {{"commit", "p"}, 0, ""}},
       "\nconfig t\n\nconfig t 'cfg03b619'\n\toption y '2'\n\nconfig t\n\toption x '1'\n\n", ""},
  };
  for (const auto &r : rows) {
    uci_temp_tree tree;
    tree.write(tree.conf("p"), r.file);
    for (const auto &c : r.runs) {
      std::vector<std::string> args = {"-c", tree.confdir, "-t", tree.savedir};
      args.insert(args.end(), c.args.begin(), c.args.end());
      run_result res = run_binary(bin, args);
      EXPECT_EQ(res.status, c.status) << r.file << " | " << c.args.back() << ": " << res.err;
      EXPECT_EQ(res.out, c.out) << r.file << " | " << c.args.back();
    }
    EXPECT_EQ(tree.read(tree.conf("p")), r.after ? r.after : r.file) << r.file;
    if (r.delta) {
      EXPECT_EQ(tree.read(tree.delta("p")), r.delta) << r.file;
    }
  }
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
