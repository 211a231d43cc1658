// Files, staged deltas and commands where the platform's `uci` is the
// reference: anonymous sections named beside explicit names of the
// generated shape, records that apply nothing at a commit, changes that
// leave a package as it is, options renamed onto held ones, section
// renames onto held names, and records the reader skips or a revert drops
// beside others that stay. Each row runs twice: on the store in this
// process, each command in a context of its own (as each of the tool's
// commands runs in a process of its own, while what one commit remembers
// of the file it wrote serves the next load), and through the `uci`
// stand-in's command line, one process per command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/uci_context.h"
#include "platform/uci_delta.h"
#include "platform/uci_show.h"
#include "run_binary.h"
#include "tests/platform/uci_test_fixture.h"

namespace {

// A step of a row: a command of the tool, or (">>", text) for another
// writer appending to the package file.
struct step {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err = "";  // the message after "uci: ", "" none
};

struct row {
  const char *label;
  std::string file;    // the package "p"
  std::string delta;   // its save-dir delta before the steps
  std::vector<step> steps;
  const char *after;   // the package file at the end; nullptr: as it was
  std::string delta_after = "";
};

// One command on the store, in a context of its own as `uci -c CFG -t DELTA`
// makes one: show (whole packages; -X for real names), get, set, rename,
// revert, commit, changes.
run_result on_store(const uci_temp_tree &tree, std::vector<std::string> args) {
  uci_context ctx;
  ctx.confdir = tree.confdir;
  uci_set_savedir(ctx, tree.savedir);
  const bool real_names = args[0] == "-X";
  if (real_names) args.erase(args.begin());
  const std::string &cmd = args[0], &arg = args[1];
  run_result res;
  res.status = 0;
  auto failed = [&] {
    res.status = 1;
    res.err = "uci: " + uci_error_text(ctx) + "\n";
    return res;
  };
  if (cmd == "commit" || cmd == "changes") {
    uci_package *p = nullptr;
    if (uci_load(ctx, arg, &p) != UCI_OK) return failed();
    if (cmd == "commit" && uci_commit(ctx, &p, false) != UCI_OK) return failed();
    if (cmd == "changes")
      for (const uci_delta &d : p->saved_delta) uci_delta_format_change(res.out, arg, d);
    return res;
  }
  uci_ptr ptr;
  if (uci_lookup(ctx, ptr, arg, true) != UCI_OK) return failed();
  if (cmd == "show") {
    uci_show_package(res.out, *ptr.p, " ", real_names);
  } else if (cmd == "get") {
    if (!ptr.complete) return failed();
    res.out = (ptr.o ? uci_get_text(*ptr.o, " ") : ptr.s->type) + "\n";
  } else if (cmd == "revert") {
    if (uci_revert(ctx, ptr) != UCI_OK) return failed();
  } else if ((cmd == "set" ? uci_set(ctx, ptr) : uci_rename(ctx, ptr)) != UCI_OK || uci_save(ctx, ptr.p) != UCI_OK) {
    return failed();
  }
  return res;
}

// The same command through the stand-in; its messages begin with the path
// it ran from, where the platform's tool says "uci".
run_result on_command_line(const uci_temp_tree &tree, const std::vector<std::string> &args) {
  const std::string bin = std::string(KX_DOUBLES_BIN_DIR) + "/uci";
  std::vector<std::string> full = {"-c", tree.confdir, "-t", tree.savedir};
  full.insert(full.end(), args.begin(), args.end());
  run_result res = run_binary(bin, full);
  if (res.err.compare(0, bin.size(), bin) == 0) res.err.replace(0, bin.size(), "uci");
  return res;
}

const row kRows[] = {
    {"a generated name a named section holds first is handed out again, and a staged change by it lands "
     "on the section the count gave it",
     "config t 'cfg02b619'\n\toption n 'first'\nconfig t\n\toption n 'second'\nconfig t\n\toption n 'third'\n",
     "p.cfg03b619.x='1'\n",
     {{{"-X", "show", "p"}, 0,
       "p.cfg02b619=t\np.cfg02b619.n='first'\np.cfg02b619=t\np.cfg02b619.n='second'\n"
       "p.cfg03b619=t\np.cfg03b619.n='third'\np.cfg03b619.x='1'\n"},
      {{"get", "p.cfg02b619.n"}, 0, "first\n"},
      {{"commit", "p"}, 0, ""}},
     "\nconfig t 'cfg02b619'\n\toption n 'first'\n\nconfig t\n\toption n 'second'\n\n"
     "config t\n\toption n 'third'\n\toption x '1'\n\n"},
    {"an explicit name the count would give a later section, with another type, loads",
     "config t 'cfg02b619'\nconfig t\nconfig route 'cfg03b619'\n",
     "",
     {{{"show", "p"}, 0, "p.cfg02b619=t\np.@t[1]=t\np.cfg03b619=route\n"},
      {{"get", "p.cfg03b619"}, 0, "route\n"}},
     nullptr},
    {"a named section after an anonymous one of its generated name stays apart, and a commit keeps all three",
     "config t 'cfg02b619'\n\toption n 'first'\nconfig t\n\toption n 'second'\nconfig t 'cfg03b619'\n\toption n 'third'\n",
     "",
     {{{"-X", "show", "p"}, 0,
       "p.cfg02b619=t\np.cfg02b619.n='first'\np.cfg02b619=t\np.cfg02b619.n='second'\n"
       "p.cfg03b619=t\np.cfg03b619.n='third'\n"},
      {{"set", "p.cfg02b619.x=1"}, 0, ""},
      {{"commit", "p"}, 0, ""}},
     "\nconfig t 'cfg02b619'\n\toption n 'first'\n\toption x '1'\n\nconfig t\n\toption n 'second'\n\n"
     "config t 'cfg03b619'\n\toption n 'third'\n\n"},
    {"a record that applies nothing goes with its commit, and never applies once its section is there",
     "\nconfig t 'a'\n\toption x '1'\n\n",
     "p.b=''\n",
     {{{"commit", "p"}, 0, ""},
      {{"changes", "p"}, 0, ""},
      {{">>", "\nconfig t 'b'\n\n"}, 0, ""},
      {{"set", "p.a.x=2"}, 0, ""},
      {{"commit", "p"}, 0, ""}},
     "\nconfig t 'a'\n\toption x '2'\n\nconfig t 'b'\n\n"},
    // Ours: the platform rewrites the file, and its comment goes.
    {"changes that leave the package as it is write nothing, and go with their commit",
     "# kept\nconfig t 'a'\n\toption x 1\n",
     "p.a.x='2'\np.a.x='1'\n",
     {{{"commit", "p"}, 0, ""}, {{"changes", "p"}, 0, ""}},
     nullptr},
    {"options renamed onto held ones read back as the file holds them: the later option wins, a list "
     "after an option joins it",
     "config t 's'\n\toption a '1'\n\toption b '2'\n\toption c 'x'\n\tlist d 'y'\n",
     "",
     {{{"rename", "p.s.a=b"}, 0, ""},
      {{"rename", "p.s.c=d"}, 0, ""},
      {{"commit", "p"}, 0, ""},
      {{"get", "p.s.b"}, 0, "2\n"},
      {{"get", "p.s.d"}, 0, "x y\n"},
      {{"show", "p"}, 0, "p.s=t\np.s.b='2'\np.s.d='x' 'y'\n"}},
     "\nconfig t 's'\n\toption b '1'\n\toption b '2'\n\toption d 'x'\n\tlist d 'y'\n\n"},
    // Ours: the platform stages the rename onto another type's name, and its
    // commit writes a file no reader takes back.
    {"a saved section rename onto a name another type holds is replayed, as the platform's is; staging "
     "one is refused, and a commit that would write the name with two types is refused, the delta kept",
     "config t 'a'\nconfig u 'b'\nconfig u 'c'\n",
     "@p.a='b'\n",
     {{{"show", "p"}, 0, "p.b=t\np.b=u\np.c=u\n"},
      {{"rename", "p.c=b"}, 1, "", "Duplicate entry"},
      {{"commit", "p"}, 1, "",
       "Parse error (section of different type overwrites prior section with same name) at line 4, byte 12"}},
     nullptr,
     "@p.a='b'\n"},
    {"a record after such a rename means what it means to the platform: the delete takes the renamed "
     "section, the one kept is committed",
     "config t 'a'\n\toption n '1'\nconfig u 'b'\n\toption n '2'\n",
     "@p.a='b'\n-p.b\n",
     {{{"show", "p"}, 0, "p.b=u\np.b.n='2'\n"}, {{"commit", "p"}, 0, ""}},
     "\nconfig u 'b'\n\toption n '2'\n\n"},
    {"a record with more on its line is skipped alone, even where that opens a quote: the next line is "
     "the next record",
     "config t 's'\n",
     "p.s.a=v'\np.s.a=' x'\np.s.b='2'\n",
     {{{"show", "p"}, 0, "p.s=t\np.s.b='2'\n"},
      {{"changes", "p"}, 0, "p.s.b='2'\n"},
      {{"commit", "p"}, 0, ""}},
     "\nconfig t 's'\n\toption b '2'\n\n"},
    // Ours: the platform's revert stops at the record it cannot read.
    {"a revert of one section keeps every record of the others, past one that opens a quote",
     "config t 's'\nconfig t 'u'\n",
     "p.u.x='1'\np.s.a=v'\np.s.a=' x'\np.s.b='2'\np.u.y='3'\np.s.c='4'\n",
     {{{"revert", "p.u"}, 0, ""}, {{"show", "p"}, 0, "p.s=t\np.s.b='2'\np.s.c='4'\np.u=t\n"}},
     nullptr,
     "p.s.b='2'\np.s.c='4'\n"},
};

TEST(UciPlatformReference, FilesDeltasAndCommitsReadAndWriteAsThePlatformDoes) {
  for (const row &r : kRows) {
    SCOPED_TRACE(r.label);
    for (bool command_line : {false, true}) {
      SCOPED_TRACE(command_line ? "the stand-in's command line" : "the store");
      uci_temp_tree tree;
      tree.write(tree.conf("p"), r.file);
      if (!r.delta.empty()) tree.write(tree.delta("p"), r.delta);
      for (const step &c : r.steps) {
        if (c.args[0] == ">>") {
          tree.write(tree.conf("p"), tree.read(tree.conf("p")) + c.args[1]);
          continue;
        }
        const run_result res = command_line ? on_command_line(tree, c.args) : on_store(tree, c.args);
        const std::string shown = c.args[c.args.size() - 2] + " " + c.args.back();
        EXPECT_EQ(res.status, c.status) << shown << ": " << res.err;
        EXPECT_EQ(res.out, c.out) << shown;
        EXPECT_EQ(res.err, c.err.empty() ? "" : "uci: " + c.err + "\n") << shown;
      }
      EXPECT_EQ(tree.read(tree.conf("p")), r.after ? r.after : r.file);
      EXPECT_EQ(tree.read(tree.delta("p")), r.delta_after);
    }
  }
}

}  // namespace
