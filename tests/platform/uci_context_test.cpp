// UCI contexts against the platform's behaviour: lookups, the changing
// operations with their delta records, delta dirs, commit and its locks.
#include "platform/uci_context.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alloc_refusal.h"
#include "cpu_cost.h"
#include "platform/uci_delta.h"
#include "platform/uci_show.h"
#include "platform/work_count.h"
#include "tests/platform/uci_test_fixture.h"

namespace {

class UciContextTest : public ::testing::Test {
 protected:
  uci_temp_tree tree;

  // A context on the temporary tree, like one `uci -c CFG -t DELTA` process.
  std::unique_ptr<uci_context> context() {
    auto ctx = std::make_unique<uci_context>();
    ctx->confdir = tree.confdir;
    ctx->overridedir = tree.root + "/override";
    ctx->delta_paths = {tree.savedir};
    return ctx;
  }

  // One modifying command in a fresh context, saved as the tool saves it.
  // Returns the status; `name` gets the section an add created.
  uci_status command(const std::string &op, const std::string &arg, std::string *name = nullptr) {
    auto ctx = context();
    uci_ptr ptr;
    uci_status st;
    if (op == "add") {
      size_t sp = arg.find(' ');
      uci_package *p = nullptr;
      st = uci_load(*ctx, arg.substr(0, sp), &p);
      if (st != UCI_OK) return st;
      uci_section *s = nullptr;
      st = uci_add_section(*ctx, p, arg.substr(sp + 1), &s);
      if (st == UCI_OK && name) *name = s->name;
      if (st == UCI_OK) st = uci_save(*ctx, p);
      return st;
    }
    st = uci_lookup(*ctx, ptr, arg, true);
    if (st != UCI_OK) return st;
    if (op == "set") st = uci_set(*ctx, ptr);
    else if (op == "add_list") st = uci_add_list(*ctx, ptr);
    else if (op == "del_list") st = uci_del_list(*ctx, ptr);
    else if (op == "delete") st = uci_delete(*ctx, ptr);
    else if (op == "rename") st = uci_rename(*ctx, ptr);
    else if (op == "reorder") st = uci_reorder_section(*ctx, ptr);
    if (st == UCI_OK && ptr.p) st = uci_save(*ctx, ptr.p);
    return st;
  }

  uci_status commit(const std::string &pkg) {
    auto ctx = context();
    uci_package *p = nullptr;
    uci_status st = uci_load(*ctx, pkg, &p);
    return st == UCI_OK ? uci_commit(*ctx, &p, false) : st;
  }

  std::string show(const std::string &pkg) {
    auto ctx = context();
    uci_package *p = nullptr;
    if (uci_load(*ctx, pkg, &p) != UCI_OK) return "LOAD FAILED";
    std::string out;
    uci_show_package(out, *p, " ", false);
    return out;
  }
};

const char kNetwork[] =
    "# LAN settings\n"
    "config interface 'lan'\n"
    "\toption proto 'static'\n"
    "\tlist dns '8.8.8.8'\n"
    "\tlist dns '1.1.1.1'\n"
    "\toption mtu 1500\n"
    "\n"
    "config route\n"
    "\toption target '10.0.0.0'\n"
    "\n"
    "config interface 'wan'\n"
    "\toption proto 'dhcp'\n"
    "\n"
    "config route\n"
    "\toption target '10.1.0.0'\n";

TEST_F(UciContextTest, LookupTable) {
  tree.write(tree.conf("n"),
             "config iface 'lan'\n option ip 1\nconfig route\n option t r0\n"
             "config iface 'wan'\nconfig route\n option t r1\n");
  using L = uci_ptr::level;
  struct row {
    const char *address;
    uci_status status;
    bool complete;
    const char *section;
    L last;
    const char *value; // of the option found, or nullptr
  };
  const row rows[] = {
      {"n", UCI_OK, true, "", L::package, nullptr},
      {"n.lan", UCI_OK, true, "lan", L::section, nullptr},
      {"n.lan.ip", UCI_OK, true, "lan", L::option, "1"},
      {"n.lan.nope", UCI_OK, false, "lan", L::section, nullptr},
      {"n.nope", UCI_OK, false, "nope", L::package, nullptr},
      {"n.nope.x", UCI_OK, false, "nope", L::package, nullptr},
      {"n.@route[0]", UCI_OK, true, "cfg02c8b4", L::section, nullptr},
      {"n.@route[-1].t", UCI_OK, true, "cfg04c8b4", L::option, "r1"},
      {"n.@iface[1]", UCI_OK, true, "wan", L::section, nullptr},
      {"n.@[1]", UCI_OK, true, "cfg02c8b4", L::section, nullptr},
      {"n.@[-1]", UCI_OK, true, "cfg04c8b4", L::section, nullptr},
      {"n.@route[2]", UCI_OK, false, "@route[2]", L::package, nullptr},
      {"n.@route[-3]", UCI_OK, false, "@route[-3]", L::package, nullptr},
      {"n.@ro-ute[0]", UCI_OK, false, "@ro-ute[0]", L::package, nullptr},
      {"n.@route", UCI_ERR_INVAL, false, "", L::none, nullptr},
      {"n.@route[x]", UCI_ERR_INVAL, false, "", L::none, nullptr},
      {"n.@route[0]x", UCI_ERR_INVAL, false, "", L::none, nullptr},
      {"n.a-b", UCI_ERR_INVAL, false, "", L::none, nullptr},
      {"nopkg", UCI_ERR_NOTFOUND, false, "", L::none, nullptr},
      {"nopkg.x", UCI_ERR_NOTFOUND, false, "", L::none, nullptr},
      {"n.lan.a.b", UCI_ERR_PARSE, false, "", L::none, nullptr},
      {"n.lan.bad-opt", UCI_ERR_PARSE, false, "", L::none, nullptr},
      {"n.lan.ip=v", UCI_OK, true, "lan", L::option, "1"},
  };
  auto ctx = context();
  for (const auto &r : rows) {
    uci_ptr ptr;
    uci_status st = uci_lookup(*ctx, ptr, r.address, true);
    ASSERT_EQ(st, r.status) << r.address;
    if (st != UCI_OK) continue;
    EXPECT_EQ(ptr.complete, r.complete) << r.address;
    EXPECT_EQ(ptr.section, r.section) << r.address;
    EXPECT_EQ(ptr.last, r.last) << r.address;
    if (r.value) {
      ASSERT_NE(ptr.o, nullptr) << r.address;
      EXPECT_EQ(ptr.o->value, r.value) << r.address;
    }
  }
  uci_ptr ptr;
  ASSERT_EQ(uci_lookup(*ctx, ptr, "n.lan.ip=v", true), UCI_OK);
  EXPECT_TRUE(ptr.has_value);
  EXPECT_EQ(ptr.value, "v");
  EXPECT_EQ(uci_lookup(*ctx, ptr, "n.@route[0]", false), UCI_ERR_INVAL);
  EXPECT_EQ(uci_lookup(*ctx, ptr, "n.s.o=a\x01", true), UCI_ERR_PARSE);
  ASSERT_EQ(uci_lookup(*ctx, ptr, "n.lan.ip=a=b", true), UCI_OK);
  EXPECT_EQ(ptr.value, "a=b");
}

// The platform's recorded run: each command a separate process, then commit.
TEST_F(UciContextTest, ModificationRunMatchesThePlatform) {
  tree.write(tree.conf("network"), kNetwork);
  chmod(tree.conf("network").c_str(), 0640);
  std::string added;
  EXPECT_EQ(command("set", "network.lan.dns=9.9.9.9"), UCI_OK);
  EXPECT_EQ(command("add_list", "network.lan.mtu=9000"), UCI_OK);
  EXPECT_EQ(command("delete", "network.lan.nothere"), UCI_ERR_NOTFOUND);
  EXPECT_EQ(command("set", "network.wan=iface"), UCI_OK);
  EXPECT_EQ(command("set", "network.guest=interface"), UCI_OK);
  EXPECT_EQ(command("add", "network route", &added), UCI_OK);
  EXPECT_EQ(added, "cfg06c8b4");
  EXPECT_EQ(command("set", "network.@route[-1].target=10.2.0.0"), UCI_OK);
  EXPECT_EQ(tree.read(tree.delta("network")),
            "network.lan.dns='9.9.9.9'\n"
            "|network.lan.mtu='9000'\n"
            "network.wan='iface'\n"
            "network.guest='interface'\n"
            "+network.cfg06c8b4='route'\n"
            "network.cfg06c8b4.target='10.2.0.0'\n");
  EXPECT_EQ(show("network"),
            "network.lan=interface\n"
            "network.lan.proto='static'\n"
            "network.lan.dns='9.9.9.9'\n"
            "network.lan.mtu='1500' '9000'\n"
            "network.@route[0]=route\n"
            "network.@route[0].target='10.0.0.0'\n"
            "network.wan=iface\n"
            "network.wan.proto='dhcp'\n"
            "network.@route[1]=route\n"
            "network.@route[1].target='10.1.0.0'\n"
            "network.guest=interface\n"
            "network.@route[2]=route\n"
            "network.@route[2].target='10.2.0.0'\n");

  ASSERT_EQ(commit("network"), UCI_OK);
  EXPECT_EQ(tree.read(tree.conf("network")),
            "\n"
            "config interface 'lan'\n"
            "\toption proto 'static'\n"
            "\toption dns '9.9.9.9'\n"
            "\tlist mtu '1500'\n"
            "\tlist mtu '9000'\n"
            "\n"
            "config route\n"
            "\toption target '10.0.0.0'\n"
            "\n"
            "config iface 'wan'\n"
            "\toption proto 'dhcp'\n"
            "\n"
            "config route\n"
            "\toption target '10.1.0.0'\n"
            "\n"
            "config interface 'guest'\n"
            "\n"
            "config route\n"
            "\toption target '10.2.0.0'\n"
            "\n");
  EXPECT_TRUE(tree.exists(tree.delta("network")));
  EXPECT_EQ(tree.read(tree.delta("network")), ""); // truncated, not deleted
  struct stat st;
  ASSERT_EQ(stat(tree.conf("network").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(uci_anonymous_name(0, "x").substr(0, 5), "cfg00");
}

TEST_F(UciContextTest, OperationSemantics) {
  struct row {
    const char *file;
    const char *op;
    const char *arg;
    uci_status status;
    const char *delta; // records written, "" none (no file created)
    const char *show;  // of package pkg afterwards
  };
  const row rows[] = {
      {"config t s\n list l v\n list l w\n list l v\n", "del_list", "pkg.s.l=v", UCI_OK,
       "~pkg.s.l='v'\n", "pkg.s=t\npkg.s.l='w'\n"},
      {"config t s\n list l v\n", "del_list", "pkg.s.l=v", UCI_OK, "~pkg.s.l='v'\n", "pkg.s=t\npkg.s.l=\n"},
      {"config t s\n option o v\n", "del_list", "pkg.s.o=v", UCI_OK, "", "pkg.s=t\npkg.s.o='v'\n"},
      {"config t s\n", "del_list", "pkg.s.x=v", UCI_OK, "", "pkg.s=t\n"},
      {"config t s\n", "add_list", "pkg.s.new=v", UCI_OK, "|pkg.s.new='v'\n", "pkg.s=t\npkg.s.new='v'\n"},
      {"config t s\n list l a\n", "add_list", "pkg.s.l=a", UCI_OK, "|pkg.s.l='a'\n", "pkg.s=t\npkg.s.l='a' 'a'\n"},
      {"config t s\n option o 1\n option p 2\n", "delete", "pkg.s.o", UCI_OK, "-pkg.s.o\n", "pkg.s=t\npkg.s.p='2'\n"},
      {"config t s\n option o 1\nconfig t r\n", "delete", "pkg.s", UCI_OK, "-pkg.s\n", "pkg.r=t\n"},
      {"config t s\n", "delete", "pkg.nosec", UCI_ERR_NOTFOUND, "", "pkg.s=t\n"},
      {"config t s\n list l a\n list l b\n", "delete", "pkg.s.l=1", UCI_OK, "-pkg.s.l='1'\n", "pkg.s=t\npkg.s.l='a'\n"},
      {"config t s\n list l a\n", "delete", "pkg.s.l=5", UCI_OK, "", "pkg.s=t\npkg.s.l='a'\n"},
      {"config t s\n list l a\n", "delete", "pkg.s.l=x", UCI_ERR_INVAL, "", "pkg.s=t\npkg.s.l='a'\n"},
      {"config t s\n option o 1\n", "set", "pkg.s.o=", UCI_OK, "-pkg.s.o\n", "pkg.s=t\n"},
      {"config t s\n", "set", "pkg.s.o=", UCI_OK, "", "pkg.s=t\n"},
      {"config t s\n option o v\n", "set", "pkg.s.o=v", UCI_OK, "", "pkg.s=t\npkg.s.o='v'\n"},
      {"config t s\n", "set", "pkg.nosec.o=v", UCI_ERR_INVAL, "", "pkg.s=t\n"},
      {"config t s\n", "set", "pkg.s=t", UCI_OK, "", "pkg.s=t\n"},
      {"config t s\n", "set", "pkg.s=bad type", UCI_ERR_INVAL, "", "pkg.s=t\n"},
      {"config t s\n", "set", "pkg.a-b=t", UCI_ERR_INVAL, "", "pkg.s=t\n"},
      {"config t s\n list l a\n option z 1\n", "set", "pkg.s.l=x", UCI_OK, "pkg.s.l='x'\n",
       "pkg.s=t\npkg.s.l='x'\npkg.s.z='1'\n"},
      {"config t s\n option o 1\n option z 1\n", "add_list", "pkg.s.o=2", UCI_OK, "|pkg.s.o='2'\n",
       "pkg.s=t\npkg.s.o='1' '2'\npkg.s.z='1'\n"},
      {"config t\nconfig t z\n", "rename", "pkg.cfg01b619=named", UCI_OK, "@pkg.cfg01b619='named'\n",
       "pkg.named=t\npkg.z=t\n"},
      {"config t s\n option a 1\n", "rename", "pkg.s.a=b", UCI_OK, "@pkg.s.a='b'\n", "pkg.s=t\npkg.s.b='1'\n"},
      {"config t a\nconfig t z\n", "reorder", "pkg.z=0", UCI_OK, "^pkg.z='0'\n", "pkg.z=t\npkg.a=t\n"},
      {"config t s\n", "set", "pkg.s.o=it's\nline", UCI_OK, "pkg.s.o='it'\\''s\nline'\n",
       "pkg.s=t\npkg.s.o='it'\\''s\nline'\n"},
  };
  for (const auto &r : rows) {
    tree.write(tree.conf("pkg"), r.file);
    unlink(tree.delta("pkg").c_str());
    EXPECT_EQ(command(r.op, r.arg), r.status) << r.op << " " << r.arg;
    if (*r.delta)
      EXPECT_EQ(tree.read(tree.delta("pkg")), r.delta) << r.op << " " << r.arg;
    else
      EXPECT_FALSE(tree.exists(tree.delta("pkg"))) << r.op << " " << r.arg;
    EXPECT_EQ(show("pkg"), r.show) << r.op << " " << r.arg;
  }
}

// A rename onto a name another option holds leaves two of that name; every
// later command finds the first that remains, as the platform's tool does.
// The section is long enough to be served from its index. Staged one
// process each (the delta replayed at every load) and all in one context.
TEST_F(UciContextTest, ARenameOntoAHeldNameLeavesBothFindable) {
  std::string file = "config t s\n\toption a 'A'\n\toption b 'B'\n";
  std::string rest;
  for (int i = 0; i < 8; ++i) {
    file += "\toption o" + std::to_string(i) + " 'v'\n";
    rest += "pkg.s.o" + std::to_string(i) + "='v'\n";
  }
  struct step {
    const char *op;  // "get": the value found, "-" for none
    const char *arg;
    const char *expect;
  };
  const step steps[] = {
      {"rename", "pkg.s.a=b", nullptr}, {"get", "pkg.s.b", "A"},       {"rename", "pkg.s.b=c", nullptr},
      {"get", "pkg.s.b", "B"},          {"set", "pkg.s.b=X", nullptr}, {"get", "pkg.s.b", "X"},
      {"delete", "pkg.s.b", nullptr},   {"get", "pkg.s.b", "-"},       {"get", "pkg.s.c", "A"},
  };
  for (bool one_context : {false, true}) {
    SCOPED_TRACE(one_context ? "one context" : "a process per command");
    tree.write(tree.conf("pkg"), file);
    unlink(tree.delta("pkg").c_str());
    auto shared = context();
    for (const step &s : steps) {
      if (std::string(s.op) != "get") {
        if (!one_context) {
          ASSERT_EQ(command(s.op, s.arg), UCI_OK) << s.op << " " << s.arg;
          continue;
        }
        uci_ptr ptr;
        ASSERT_EQ(uci_lookup(*shared, ptr, s.arg, true), UCI_OK);
        const std::string op = s.op;
        const uci_status st = op == "set" ? uci_set(*shared, ptr) : op == "rename" ? uci_rename(*shared, ptr) : uci_delete(*shared, ptr);
        ASSERT_EQ(st, UCI_OK) << s.op << " " << s.arg;
        continue;
      }
      auto fresh = context();
      uci_ptr ptr;
      ASSERT_EQ(uci_lookup(one_context ? *shared : *fresh, ptr, s.arg, true), UCI_OK);
      EXPECT_EQ(ptr.o ? ptr.o->value : "-", s.expect) << "after the steps before get " << s.arg;
    }
    uci_package *p = nullptr;
    auto fresh = context();
    ASSERT_EQ(uci_load(one_context ? *shared : *fresh, "pkg", &p), UCI_OK);
    std::string out;
    uci_show_package(out, *p, " ", false);
    EXPECT_EQ(out, "pkg.s=t\npkg.s.c='A'\n" + rest);
  }
}

// Section deletes, moves and renames staged one call at a time in one
// context cost what they cost replayed as one delta: a few counted steps
// each, and one pass that puts the package in order once it is walked (a
// pass over the sections, or their index built again, per change would be
// tens of millions of steps), and CPU time within a few times that of as
// many option sets. The package then reads as a load of the saved changes
// gives it.
TEST_F(UciContextTest, SectionChangesOfOneContextCostAFewStepsEach) {
  constexpr int kSections = 10000;
  std::string text;
  for (int i = 0; i < kSections; ++i) text += "config t 's" + std::to_string(i) + "'\n\toption o 'v'\n";
  tree.write(tree.conf("p"), text);
  // Every section changed once, in one context; a section change for each
  // `moving` one of every four, an option set for the others. The clock
  // runs from the load to the package put in order.
  auto stage = [&](int moving, cpu_clock &clock) {
    auto ctx = context();
    uci_package *p = nullptr;
    EXPECT_EQ(uci_load(*ctx, "p", &p), UCI_OK);
    clock.restart();
    for (int i = 0; i < kSections; ++i) {
      const std::string section = "p.s" + std::to_string(i);
      std::string address = section + ".o=w";
      uci_status (*change)(uci_context &, uci_ptr &) = uci_set;
      switch (i % 4 < moving ? i % 4 : 3) {
        case 0: address = section, change = uci_delete; break;
        case 1: address = section + "=" + std::to_string(i % 97), change = uci_reorder_section; break;
        case 2: address = section + "=r" + std::to_string(i), change = uci_rename; break;
      }
      uci_ptr ptr;
      EXPECT_EQ(uci_lookup(*ctx, ptr, address, true), UCI_OK) << address;
      EXPECT_EQ(change(*ctx, ptr), UCI_OK) << address;
    }
    uci_package *settled = uci_find_package(*ctx, "p");
    return std::pair(std::move(ctx), settled);
  };
  EXPECT_LE(cpu_cost_ratio([&](cpu_clock &clock) { stage(3, clock); }, [&](cpu_clock &clock) { stage(0, clock); }),
            CPU_COST_RATIO_MAX);
  cpu_clock clock;
  const work_meter steps(work_reader::uci_delta);
  auto [ctx, settled] = stage(3, clock);
  EXPECT_LE(steps.units(), 20u * kSections);
  EXPECT_EQ(uci_save(*ctx, settled), UCI_OK);
  std::string shown;
  uci_show_package(shown, *settled, " ", false);
  EXPECT_EQ(shown, show("p"));
}

TEST_F(UciContextTest, AddCountsReplayedSections) {
  tree.write(tree.conf("network"), "config interface lan\nconfig route\nconfig interface wan\nconfig route\n");
  std::string first, second;
  ASSERT_EQ(command("add", "network route", &first), UCI_OK);
  ASSERT_EQ(command("add", "network route", &second), UCI_OK);
  EXPECT_EQ(first, "cfg05c8b4");
  EXPECT_EQ(second, "cfg06c8b4");
  // Names are positional after a commit: lan, wan, then the three routes.
  ASSERT_EQ(command("delete", "network.@route[0]"), UCI_OK);
  ASSERT_EQ(commit("network"), UCI_OK);
  auto ctx = context();
  uci_ptr ptr;
  ASSERT_EQ(uci_lookup(*ctx, ptr, "network.@route[0]", true), UCI_OK);
  EXPECT_EQ(ptr.section, "cfg03c8b4");
}

TEST_F(UciContextTest, DeltaDirsAreReadInOrderAndBadRecordsSkipped) {
  std::string a = tree.root + "/a", b = tree.root + "/b", c = tree.root + "/c";
  for (const auto &d : {a, b, c}) mkdir(d.c_str(), 0755);
  tree.write(tree.conf("p"), "config t s\n option v file\n");
  tree.write(a + "/p", "p.s.v='a'\np.s.fromA='1'\n");
  tree.write(tree.delta("p"), "p.s.v='base'\n");
  tree.write(c + "/p", "p.s.v='c'\n");
  tree.write(b + "/p",
             "garbage line here\n"
             "other.s.v='x'\n"
             "p.missing.v='x'\n"
             "p.s.bad-name='x'\n"
             "|p.s='nooption'\n"
             "p.s.v='b'\n"
             "p.s.last='q\n");
  auto ctx = std::make_unique<uci_context>();
  ctx->confdir = tree.confdir;
  ctx->delta_paths = {tree.savedir};
  uci_add_delta_path(*ctx, a);
  uci_set_savedir(*ctx, b);
  uci_add_delta_path(*ctx, c);
  EXPECT_EQ(ctx->delta_paths, (std::vector<std::string>{a, tree.savedir, c, b}));
  uci_package *p = nullptr;
  ASSERT_EQ(uci_load(*ctx, "p", &p), UCI_OK);
  std::string out;
  uci_show_package(out, *p, " ", false);
  EXPECT_EQ(out, "p.s=t\np.s.v='b'\np.s.fromA='1'\n");
  std::string changes;
  for (const auto &d : p->saved_delta) uci_delta_format_change(changes, "p", d);
  EXPECT_EQ(changes,
            "p.s.v='a'\np.s.fromA='1'\np.s.v='base'\np.s.v='c'\n"
            "p.missing.v='x'\np.s.v='b'\n");

  // Commit empties only the save dir's file; the others stay.
  ASSERT_EQ(uci_commit(*ctx, &p, false), UCI_OK);
  EXPECT_EQ(tree.read(b + "/p"), "");
  EXPECT_EQ(tree.read(a + "/p"), "p.s.v='a'\np.s.fromA='1'\n");
  EXPECT_EQ(tree.read(tree.conf("p")), "\nconfig t 's'\n\toption v 'b'\n\toption fromA '1'\n\n");
}

TEST_F(UciContextTest, CommitWithoutChangesKeepsTheFile) {
  const std::string text = "# keep me\nconfig t s\n\toption v 1 # and me\n";
  tree.write(tree.conf("p"), text);
  ASSERT_EQ(commit("p"), UCI_OK);
  EXPECT_EQ(tree.read(tree.conf("p")), text);
}

// Two sections of one name (a rename onto a holder of the same type), then
// one of them retyped: the file a commit would write holds the name with
// two types, which no reader takes back. The commit refuses it, naming why,
// and the file and the staged changes stay as they were.
TEST_F(UciContextTest, ACommitNeverPutsInPlaceAFileThatDoesNotReadBack) {
  const std::string text = "config t 'a'\nconfig t 'b'\n";
  tree.write(tree.conf("p"), text);
  ASSERT_EQ(command("rename", "p.b=a"), UCI_OK);
  ASSERT_EQ(command("set", "p.a=u"), UCI_OK);
  const std::string staged = tree.read(tree.delta("p"));
  auto ctx = context();
  uci_package *p = nullptr;
  ASSERT_EQ(uci_load(*ctx, "p", &p), UCI_OK);
  EXPECT_EQ(uci_commit(*ctx, &p, false), UCI_ERR_PARSE);
  EXPECT_EQ(uci_error_text(*ctx).rfind("Parse error (section of different type overwrites prior section with same name)", 0), 0u);
  EXPECT_EQ(tree.read(tree.conf("p")), text);
  EXPECT_EQ(tree.read(tree.delta("p")), staged);
}

// Options added and then deleted again, a list turned into a plain option
// and back into a list in its place: a file in the platform's layout comes
// back byte for byte, whether each change is its own command or all of one
// commit are staged in one context, and whatever stands around the section.
TEST_F(UciContextTest, ChangesUndoneGiveTheCommittedFileBack) {
  struct row {
    std::string file;
    std::vector<std::string> servers;  // the list of dhcp.@dnsmasq[0]
  };
  const row rows[] = {
      {"\nconfig dnsmasq\n\toption domainneeded '1'\n\tlist server '/corp.example/127.0.0.78'\n"
       "\tlist server '127.0.0.77'\n\toption port '53'\n\nconfig dhcp 'lan'\n\toption interface 'lan'\n\n",
       {"/corp.example/127.0.0.78", "127.0.0.77"}},
      {"\nconfig dhcp 'lan'\n\toption interface 'lan'\n\nconfig dnsmasq\n\tlist server '127.0.0.77'\n\n",
       {"127.0.0.77"}},
      {"\nconfig dnsmasq\n\tlist server '127.0.0.77'\n\nconfig dhcp 'wan'\n\n", {"127.0.0.77"}},
      {"\nconfig dnsmasq\n\toption note 'two\nlines'\n\tlist server '127.0.0.77'\n\n", {"127.0.0.77"}},
  };
  using change = std::pair<std::string, std::string>;
  const std::string dm = "dhcp.@dnsmasq[0].";
  // The list holding exactly `items`, kept where it stands.
  auto list_in_place = [&](const std::vector<std::string> &items) {
    std::vector<change> out = {{"set", dm + "server=" + items[0]}};
    for (size_t i = 1; i < items.size(); ++i) out.push_back({"add_list", dm + "server=" + items[i]});
    if (items.size() == 1) {
      out.push_back({"add_list", dm + "server=" + items[0]});
      out.push_back({"delete", dm + "server=1"});
    }
    return out;
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.file);
    // A takeover and its undoing, commit by commit.
    std::vector<std::vector<change>> commits = {
        {{"set", dm + "kestrelix_server_backup=127.0.0.77"}, {"set", dm + "kestrelix_backup_exists=1"}},
        list_in_place({"127.0.0.42"}),
        list_in_place(r.servers),
        {{"delete", dm + "kestrelix_server_backup"}, {"delete", dm + "kestrelix_backup_exists"}},
    };
    commits[1].push_back({"set", dm + "noresolv=1"});
    commits[2].push_back({"delete", dm + "noresolv"});
    for (bool one_context : {false, true}) {
      tree.write(tree.conf("dhcp"), r.file);
      for (const auto &changes : commits) {
        auto ctx = context();
        for (const auto &[op, arg] : changes) {
          if (!one_context) {
            ASSERT_EQ(command(op, arg), UCI_OK) << op << " " << arg;
            continue;
          }
          uci_ptr ptr;
          ASSERT_EQ(uci_lookup(*ctx, ptr, arg, true), UCI_OK) << arg;
          const uci_status st = op == "set"        ? uci_set(*ctx, ptr)
                                : op == "add_list" ? uci_add_list(*ctx, ptr)
                                                   : uci_delete(*ctx, ptr);
          ASSERT_EQ(st, UCI_OK) << op << " " << arg;
        }
        if (one_context) {
          uci_package *p = uci_find_package(*ctx, "dhcp");
          ASSERT_NE(p, nullptr);
          ASSERT_EQ(uci_commit(*ctx, &p, false), UCI_OK);
        } else {
          ASSERT_EQ(commit("dhcp"), UCI_OK);
        }
      }
      EXPECT_EQ(tree.read(tree.conf("dhcp")), r.file) << (one_context ? "one context" : "one command each");
    }
  }
}

TEST_F(UciContextTest, CommitMergesChangesOfOthers) {
  tree.write(tree.conf("p"), "config t s\n option v 1\n");
  auto one = context();
  auto two = context();
  uci_ptr a, b;
  ASSERT_EQ(uci_lookup(*one, a, "p.s.x=1", true), UCI_OK);
  ASSERT_EQ(uci_lookup(*two, b, "p.s.y=2", true), UCI_OK);
  ASSERT_EQ(uci_set(*one, a), UCI_OK);
  ASSERT_EQ(uci_set(*two, b), UCI_OK);
  // A third party stages a change in the delta dir meanwhile.
  ASSERT_EQ(command("set", "p.s.z=3"), UCI_OK);
  ASSERT_EQ(uci_commit(*one, &a.p, false), UCI_OK);
  ASSERT_EQ(uci_commit(*two, &b.p, false), UCI_OK);
  EXPECT_EQ(tree.read(tree.conf("p")),
            "\nconfig t 's'\n\toption v '1'\n\toption z '3'\n\toption x '1'\n\toption y '2'\n\n");
  EXPECT_EQ(tree.read(tree.delta("p")), "");
  // The committed package replaced the context's copy.
  std::string out;
  uci_show_package(out, *b.p, " ", false);
  EXPECT_EQ(out, "p.s=t\np.s.v='1'\np.s.z='3'\np.s.x='1'\np.s.y='2'\n");
  EXPECT_TRUE(b.p->delta.empty());
}

TEST_F(UciContextTest, CommitGivesAnAddedSectionAFreeNameWhenOthersTookIt) {
  tree.write(tree.conf("p"), "config t\n");
  auto mine = context();
  uci_package *p = nullptr;
  ASSERT_EQ(uci_load(*mine, "p", &p), UCI_OK);
  uci_section *s = nullptr;
  ASSERT_EQ(uci_add_section(*mine, p, "t", &s), UCI_OK);
  ASSERT_EQ(s->name, "cfg02b619");
  uci_ptr ptr = uci_make_ptr("p", s->name, "mine", "1", true);
  ASSERT_EQ(uci_lookup_ptr(*mine, ptr, false), UCI_OK);
  ASSERT_EQ(uci_set(*mine, ptr), UCI_OK);
  // Someone else commits another anonymous section first.
  ASSERT_EQ(command("add", "p t"), UCI_OK);
  ASSERT_EQ(command("set", "p.@t[-1].theirs=1"), UCI_OK);
  ASSERT_EQ(commit("p"), UCI_OK);
  ASSERT_EQ(uci_commit(*mine, &p, false), UCI_OK);
  EXPECT_EQ(tree.read(tree.conf("p")),
            "\nconfig t\n\nconfig t\n\toption theirs '1'\n\nconfig t\n\toption mine '1'\n\n");
}

TEST_F(UciContextTest, CommitWaitsForTheConfigFileLock) {
  tree.write(tree.conf("p"), "config t s\n");
  ASSERT_EQ(command("set", "p.s.v=1"), UCI_OK);
  int fd = open(tree.conf("p").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  // Measured from before the releaser starts: the lock is released no
  // sooner than 300 ms later, however the threads are scheduled.
  auto start = std::chrono::steady_clock::now();
  std::thread releaser([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flock(fd, LOCK_UN);
    close(fd);
  });
  uci_status st = commit("p");
  auto waited = std::chrono::steady_clock::now() - start;
  releaser.join();
  EXPECT_EQ(st, UCI_OK);
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_EQ(tree.read(tree.conf("p")), "\nconfig t 's'\n\toption v '1'\n\n");
}

TEST_F(UciContextTest, OverrideDirWinsForLoadAndCommit) {
  std::string over = tree.root + "/override";
  mkdir(over.c_str(), 0755);
  tree.write(tree.conf("p"), "config t base\n");
  tree.write(over + "/p", "config t over\n");
  ASSERT_EQ(command("set", "p.over.v=1"), UCI_OK);
  ASSERT_EQ(commit("p"), UCI_OK);
  EXPECT_EQ(tree.read(over + "/p"), "\nconfig t 'over'\n\toption v '1'\n\n");
  EXPECT_EQ(tree.read(tree.conf("p")), "config t base\n");
}

TEST_F(UciContextTest, RevertRemovesMatchingRecords) {
  tree.write(tree.conf("p"), "config t a\nconfig t b\n");
  ASSERT_EQ(command("set", "p.a.x=1"), UCI_OK);
  ASSERT_EQ(command("set", "p.a.y=2"), UCI_OK);
  ASSERT_EQ(command("set", "p.b.x=3"), UCI_OK);
  auto ctx = context();
  uci_ptr ptr;
  ASSERT_EQ(uci_lookup(*ctx, ptr, "p.a.x", true), UCI_OK);
  ASSERT_EQ(uci_revert(*ctx, ptr), UCI_OK);
  EXPECT_EQ(tree.read(tree.delta("p")), "p.a.y='2'\np.b.x='3'\n");
  ASSERT_EQ(uci_lookup(*ctx, ptr, "p.a", true), UCI_OK);
  ASSERT_EQ(uci_revert(*ctx, ptr), UCI_OK);
  EXPECT_EQ(tree.read(tree.delta("p")), "p.b.x='3'\n");
  ASSERT_EQ(uci_lookup(*ctx, ptr, "p", true), UCI_OK);
  ASSERT_EQ(uci_revert(*ctx, ptr), UCI_OK);
  EXPECT_EQ(tree.read(tree.delta("p")), "");
}

TEST_F(UciContextTest, ListConfigsAndMissingPackages) {
  tree.write(tree.conf("b"), "");
  tree.write(tree.conf("a"), "");
  tree.write(tree.conf("with.dot"), "");
  mkdir((tree.confdir + "/dir").c_str(), 0755);
  auto ctx = context();
  std::vector<std::string> names;
  ASSERT_EQ(uci_list_configs(*ctx, names), UCI_OK);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  uci_package *p = nullptr;
  EXPECT_EQ(uci_load(*ctx, "missing", &p), UCI_ERR_NOTFOUND);
  EXPECT_EQ(uci_load(*ctx, "../etc", &p), UCI_ERR_INVAL);
  EXPECT_EQ(uci_load(*ctx, "a/b", &p), UCI_ERR_INVAL);
  ASSERT_EQ(uci_load(*ctx, "a", &p), UCI_OK); // an empty file is an empty package
  EXPECT_TRUE(p->sections.empty());
  std::string out;
  ASSERT_EQ(uci_export(*ctx, p, out, true, false), UCI_OK);
  EXPECT_EQ(out, "package a\n\n");

  tree.write(tree.conf("bad"), "config t\n\toption x 'unterminated\n");
  EXPECT_EQ(uci_load(*ctx, "bad", &p), UCI_ERR_PARSE);
  EXPECT_EQ(uci_error_text(*ctx), "Parse error (EOF with unterminated ') at line 2, byte 24");
}


// Dates a file a minute back, as a configuration written long before the
// load: only such settled files have their parse remembered.
void settle(const std::string &path) {
  struct timespec times[2] {};
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 60;
  times[1] = times[0];
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST_F(UciContextTest, RememberedParsesFollowTheFile) {
  // A broken file keeps failing the same way; once rewritten it loads.
  tree.write(tree.conf("p"), "config t 'a'\n\toption x 'unterminated\n");
  settle(tree.conf("p"));
  for (int i = 0; i < 2; ++i) {
    auto ctx = context();
    uci_package *p = nullptr;
    EXPECT_EQ(uci_load(*ctx, "p", &p), UCI_ERR_PARSE);
    EXPECT_EQ(uci_error_text(*ctx), "Parse error (EOF with unterminated ') at line 2, byte 24");
  }
  tree.write(tree.conf("p"), "config t 'a'\n\toption x 'terminated'\n");
  settle(tree.conf("p"));
  EXPECT_EQ(show("p"), "p.a=t\np.a.x='terminated'\n");

  // A remembered package is handed out as a copy: staged changes of one
  // context never reach another, and each load replays the delta files.
  {
    auto ctx = context();
    uci_ptr ptr;
    ASSERT_EQ(uci_lookup(*ctx, ptr, "p.a.x=changed", true), UCI_OK);
    ASSERT_EQ(uci_set(*ctx, ptr), UCI_OK);
  }
  EXPECT_EQ(show("p"), "p.a=t\np.a.x='terminated'\n");
  ASSERT_EQ(command("set", "p.a.y=saved"), UCI_OK);
  EXPECT_EQ(show("p"), "p.a=t\np.a.x='terminated'\np.a.y='saved'\n");

  // A file changed in place within the same second is read again.
  tree.write(tree.conf("q"), "config t 'a'\n");
  EXPECT_EQ(show("q"), "q.a=t\n");
  tree.write(tree.conf("q"), "config t 'b'\n");
  EXPECT_EQ(show("q"), "q.b=t\n");
}

TEST_F(UciContextTest, ACommitRemembersWhatItWrote) {
  // Anonymous sections around a deleted one (read back, they are numbered
  // afresh), a list emptied (the reader keeps no empty list) and a long
  // value with a quote (written as a run, then an escaped quote).
  tree.write(tree.conf("p"),
             "config route\n\toption target 'a'\n\n"
             "config route\n\toption target 'b'\n\n"
             "config route\n\toption target 'c'\n\n"
             "config t 'named'\n\tlist l 'x'\n");
  ASSERT_EQ(command("delete", "p.@route[0]"), UCI_OK);
  ASSERT_EQ(command("del_list", "p.named.l=x"), UCI_OK);
  ASSERT_EQ(command("set", "p.named.text=" + std::string(1u << 20, 'v') + "'q'"), UCI_OK);
  ASSERT_EQ(commit("p"), UCI_OK);

  // Every section with its name, as the next load holds them.
  auto exported = [&] {
    auto ctx = context();
    uci_package *p = nullptr;
    std::string out;
    if (uci_load(*ctx, "p", &p) != UCI_OK || uci_export(*ctx, p, out, false, true) != UCI_OK)
      return std::string("LOAD FAILED");
    return out;
  };
  // The file is seconds old at most, so its bytes are read and compared,
  // but not parsed.
  const uci_parse_stats before = uci_parse_cache_stats();
  const std::string remembered = exported();
  const uci_parse_stats after = uci_parse_cache_stats();
  EXPECT_EQ(after.parsed, before.parsed);
  EXPECT_EQ(after.served, before.served + 1);

  // What was remembered is what a parse of the file gives.
  settle(tree.conf("p"));
  EXPECT_EQ(exported(), remembered);
  EXPECT_EQ(uci_parse_cache_stats().parsed, after.parsed + 1);
  EXPECT_NE(remembered.find("target 'b'"), std::string::npos);
  EXPECT_EQ(remembered.find("list l"), std::string::npos);
}

// A package larger than the memory at hand loads with what can be held,
// and what cannot be held is never taken for the content: it is not
// written back, not changed, and not remembered for a later load.
TEST_F(UciContextTest, WhatMemoryCannotHoldIsNeverWrittenBackNorRemembered) {
  // 100,000 items of 9 bytes a line: the list's buffer (32 bytes an item)
  // is the large block, three times the file.
  std::string text = "config t 'a'\n\toption keep 'yes'\n";
  for (int i = 0; i < 100000; ++i) text += "\tl big x\n";
  text += "config t 'b'\n\toption x 'y'\n";
  tree.write(tree.conf("p"), text);
  settle(tree.conf("p"));
  const size_t limit = 2u << 20;
  {
    alloc_refusal_scope scope(limit);
    auto ctx = context();
    uci_package *p = nullptr;
    ASSERT_EQ(uci_load(*ctx, "p", &p), UCI_OK);
    const uci_section *where = nullptr;
    const uci_option *refused = uci_package_first_refused(*p, &where);
    ASSERT_TRUE(refused);
    EXPECT_EQ(where->name + "." + refused->name, "a.big");
    EXPECT_EQ(p->find_section("b")->find_option("x")->value, "y");

    std::string out;
    EXPECT_EQ(uci_export(*ctx, p, out, true, false), UCI_ERR_MEM);
    EXPECT_EQ(out, "");
    // Items that are not held are neither added to nor looked at.
    uci_ptr ptr;
    ASSERT_EQ(uci_lookup(*ctx, ptr, "p.a.big=more", true), UCI_OK);
    EXPECT_EQ(uci_add_list(*ctx, ptr), UCI_ERR_MEM);
    ASSERT_EQ(uci_lookup(*ctx, ptr, "p.a.big=x", true), UCI_OK);
    EXPECT_EQ(uci_del_list(*ctx, ptr), UCI_ERR_MEM);
    // A change elsewhere would write the package back without the list.
    ASSERT_EQ(uci_lookup(*ctx, ptr, "p.b.x=z", true), UCI_OK);
    ASSERT_EQ(uci_set(*ctx, ptr), UCI_OK);
    EXPECT_EQ(uci_commit(*ctx, &p, false), UCI_ERR_MEM);
    EXPECT_EQ(uci_error_text(*ctx), "Out of memory");
    EXPECT_EQ(tree.read(tree.conf("p")), text);
  }
  // The refused parse was not remembered: with the memory back, the list
  // is whole.
  auto ctx = context();
  uci_package *p = nullptr;
  ASSERT_EQ(uci_load(*ctx, "p", &p), UCI_OK);
  EXPECT_EQ(uci_package_first_refused(*p), nullptr);
  EXPECT_EQ(p->find_section("a")->find_option("big")->items.size(), 100000u);

  // Short of memory again, the remembered parse is copied into the
  // context without the list; a file larger than the memory at hand fails
  // its load as a result.
  tree.write(tree.conf("q"), text);
  alloc_refusal_scope scope(text.size() / 2);
  auto small = context();
  ASSERT_EQ(uci_load(*small, "p", &p), UCI_OK);
  ASSERT_TRUE(uci_package_first_refused(*p));
  EXPECT_EQ(uci_package_first_refused(*p)->name, "big");
  EXPECT_EQ(uci_load(*small, "q", &p), UCI_ERR_MEM);
  EXPECT_EQ(uci_error_text(*small), "Out of memory");
}

TEST_F(UciContextTest, ABrokenPackageIsParsedOnceWhileItStaysTheSame) {
  // 1 MB of valid sections with the error at the very end: every parse
  // reads all of it before it fails.
  std::string text;
  while (text.size() < (1u << 20)) text += "config t\n\toption name 'value value value value value'\n";
  text += "config t\n\toption x 'unterminated\n";
  tree.write(tree.conf("big"), text);
  settle(tree.conf("big"));
  auto load_time = [&](int loads) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < loads; ++i) {
      auto ctx = context();
      uci_package *p = nullptr;
      EXPECT_EQ(uci_load(*ctx, "big", &p), UCI_ERR_PARSE);
    }
    return std::chrono::steady_clock::now() - start;
  };
  auto first = load_time(1);
  // Parsed each time, 30 loads would take 30 times the first one.
  auto again = load_time(30);
  EXPECT_LT(again, first * 10 + std::chrono::milliseconds(200));
}

// A context that answers for a file that stopped loading: the package is
// its last good parse with the delta files as they stand, held, and never
// written back (not even over the file once it is mended, with changes
// staged against the old copy) nor saved; unloaded, it is read afresh. A
// file that never parsed has nothing to answer with, and a context without
// the option fails as the platform's own does.
TEST_F(UciContextTest, TheLastGoodParseAnswersForAFileThatStoppedLoadingAndIsNeverWritten) {
  auto last_good = [&] {
    auto ctx = context();
    ctx->last_good = true;
    return ctx;
  };
  tree.write(tree.conf("never"), "config t 'a\n");
  auto ctx = last_good();
  uci_package *p = nullptr;
  EXPECT_EQ(uci_load(*ctx, "never", &p), UCI_ERR_PARSE);

  const std::string good = "config t 'a'\n\toption x '1'\n";
  tree.write(tree.conf("p"), good);
  EXPECT_EQ(show("p"), "p.a=t\np.a.x='1'\n");
  const std::string broken = good + "config t 'b\n";
  tree.write(tree.conf("p"), broken);
  tree.write(tree.delta("p"), "p.a.y='saved'\n");
  EXPECT_EQ(show("p"), "LOAD FAILED");

  ASSERT_EQ(uci_load(*ctx, "p", &p), UCI_OK);
  std::string shown;
  uci_show_package(shown, *p, " ", false);
  EXPECT_EQ(shown, "p.a=t\np.a.x='1'\np.a.y='saved'\n");
  const uci_held_package *held = uci_held_from_last_good(*ctx, "p");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, UCI_ERR_PARSE);
  EXPECT_EQ(held->parse_error.message(), "Parse error (EOF with unterminated ') at line 3, byte 12");

  uci_ptr ptr;
  ASSERT_EQ(uci_lookup(*ctx, ptr, "p.a.x=2", true), UCI_OK);
  ASSERT_EQ(uci_set(*ctx, ptr), UCI_OK);
  EXPECT_EQ(uci_save(*ctx, p), UCI_ERR_PARSE);
  EXPECT_EQ(uci_commit(*ctx, &p, true), UCI_ERR_PARSE);
  EXPECT_EQ(uci_error_text(*ctx), held->parse_error.message());
  EXPECT_EQ(tree.read(tree.conf("p")), broken);
  EXPECT_EQ(tree.read(tree.delta("p")), "p.a.y='saved'\n");
  const std::string mended = good + "config t 'b'\n";
  tree.write(tree.conf("p"), mended);
  EXPECT_EQ(uci_commit(*ctx, &p, false), UCI_ERR_PARSE);
  EXPECT_EQ(tree.read(tree.conf("p")), mended);

  ASSERT_EQ(uci_unload(*ctx, p), UCI_OK);
  EXPECT_FALSE(uci_held_from_last_good(*ctx, "p"));
  ASSERT_EQ(uci_load(*ctx, "p", &p), UCI_OK);
  EXPECT_FALSE(uci_held_from_last_good(*ctx, "p"));
  EXPECT_TRUE(p->find_section("b"));
}

// A file gone, or left with no section, after a parse that held some reads
// in such a context as that parse, held as missing or empty and never
// written (not even created again); a context without the option sees
// what the platform's own sees. A file this process emptied itself with a
// commit is no such edit: it reads as the empty package it is.
TEST_F(UciContextTest, AFileGoneOrEmptiedAfterAGoodParseReadsAsThatParse) {
  const std::string good = "config t 'a'\n\toption x '1'\n";
  const struct {
    const char *edit;
    const char *text;  // nullptr: the file is deleted
    uci_hold_cause cause;
    uci_status plain;  // what a context without the option gets
  } rows[] = {
      {"deleted", nullptr, uci_hold_cause::missing, UCI_ERR_NOTFOUND},
      {"emptied", "", uci_hold_cause::empty, UCI_OK},
      {"left with a comment", "# only a comment\n\n", uci_hold_cause::empty, UCI_OK},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.edit);
    tree.write(tree.conf("p"), good);
    EXPECT_EQ(show("p"), "p.a=t\np.a.x='1'\n");
    if (r.text)
      tree.write(tree.conf("p"), r.text);
    else
      ASSERT_EQ(unlink(tree.conf("p").c_str()), 0);
    auto plain = context();
    uci_package *p = nullptr;
    EXPECT_EQ(uci_load(*plain, "p", &p), r.plain);
    auto ctx = context();
    ctx->last_good = true;
    ASSERT_EQ(uci_load(*ctx, "p", &p), UCI_OK);
    EXPECT_TRUE(p->find_section("a"));
    const uci_held_package *held = uci_held_from_last_good(*ctx, "p");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->cause, r.cause);
    EXPECT_EQ(uci_held_reason(*held), r.text ? "the file is empty" : "the file is missing");
    uci_ptr ptr;
    ASSERT_EQ(uci_lookup(*ctx, ptr, "p.a.x=2", true), UCI_OK);
    ASSERT_EQ(uci_set(*ctx, ptr), UCI_OK);
    EXPECT_EQ(uci_commit(*ctx, &p, false), UCI_ERR_NOTFOUND);
    if (r.text) {
      EXPECT_EQ(tree.read(tree.conf("p")), r.text);
    } else {
      EXPECT_FALSE(tree.exists(tree.conf("p")));
    }
  }

  tree.write(tree.conf("p"), good);
  auto ctx = context();
  ctx->last_good = true;
  uci_package *p = nullptr;
  ASSERT_EQ(uci_load(*ctx, "p", &p), UCI_OK);
  uci_ptr ptr;
  ASSERT_EQ(uci_lookup(*ctx, ptr, "p.a", true), UCI_OK);
  ASSERT_EQ(uci_delete(*ctx, ptr), UCI_OK);
  ASSERT_EQ(uci_commit(*ctx, &p, false), UCI_OK);
  auto next = context();
  next->last_good = true;
  ASSERT_EQ(uci_load(*next, "p", &p), UCI_OK);
  EXPECT_TRUE(p->sections.empty());
  EXPECT_FALSE(uci_held_from_last_good(*next, "p"));
}

}  // namespace
