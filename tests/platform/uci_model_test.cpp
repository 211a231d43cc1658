// A package's sections and a section's options found by name as a walk in
// order would find them, in a section of a few options and in one of tens
// of thousands, through every edit that adds, moves, renames or removes
// them, and in the file written back.
#include "platform/uci_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu_cost.h"
#include "platform/uci_delta.h"
#include "platform/uci_parser.h"
#include "platform/uci_show.h"
#include "platform/uci_writer.h"
#include "platform/work_count.h"

namespace {

std::string numbered(const char *prefix, int i) { return prefix + std::to_string(i); }

// The option a walk in order finds, to hold every lookup against.
const uci_option *walk(const uci_section &s, std::string_view name) {
  for (const auto &o : s.options)
    if (o.name == name) return &o;
  return nullptr;
}

void expect_lookups_match_a_walk(uci_section &s, const std::vector<std::string> &names) {
  const uci_section &view = s;
  for (const std::string &name : names) {
    ASSERT_EQ(s.find_option(name), walk(s, name)) << name;
    ASSERT_EQ(view.find_option(name), walk(s, name)) << name;
  }
}

// Edits replayed as a delta file would replay them, on a section of `count`
// options: each leaves every lookup as a walk in order answers it.
void edit_section_of(int count) {
  SCOPED_TRACE(count);
  uci_package pkg;
  pkg.name = "p";
  std::string text = "config big 'b'\n";
  for (int i = 0; i < count; ++i) text += "\toption " + numbered("o", i) + " '" + numbered("v", i) + "'\n";
  ASSERT_EQ(uci_parse_package_text(text, pkg, true, nullptr), UCI_OK);
  uci_section &s = *pkg.sections[0];
  const std::string last = numbered("o", count - 1);
  auto change = [](uci_delta_cmd cmd, std::string option, std::string value) {
    return uci_delta{cmd, "b", std::move(option), true, std::move(value)};
  };
  const std::vector<uci_delta> records = {
      change(uci_delta_cmd::set, "o1", "changed"),
      change(uci_delta_cmd::rename, "o2", "renamed"),
      change(uci_delta_cmd::rename, "o4", "o3"),  // onto a name an earlier option holds
      {uci_delta_cmd::remove, "b", "o0", false, ""},
      change(uci_delta_cmd::set, "added", "x"),
      change(uci_delta_cmd::list_add, last, "item"),
      change(uci_delta_cmd::set, "o5", "again"),
  };
  ASSERT_EQ(uci_delta_replay(pkg, records), records.size());
  ASSERT_EQ(s.options.size(), static_cast<size_t>(count));  // one removed, one added
  EXPECT_EQ(s.options.front().name, "o1");
  EXPECT_EQ(s.options.front().value, "changed");
  EXPECT_EQ(s.options.back().name, "added");
  EXPECT_EQ(s.find_option(last)->type, uci_option_type::list);
  // Two options named o3 now: the earlier one is found, as by a walk.
  EXPECT_EQ(s.find_option("o3"), &s.options[2]);
  EXPECT_EQ(s.find_option("o3")->value, "v3");
  expect_lookups_match_a_walk(s, {"o0", "o1", "o2", "renamed", "o3", "o4", "o5", "added", last, "nothing"});

  // A copy answers the same, and the file keeps the options in their order.
  auto copy = uci_package_clone(pkg);
  ASSERT_TRUE(copy);
  expect_lookups_match_a_walk(*copy->sections[0], {"renamed", "o3", "added", last, "nothing"});
  std::string written, again;
  ASSERT_EQ(uci_write_package(pkg, written), UCI_OK);
  ASSERT_EQ(uci_write_package(*copy, again), UCI_OK);
  EXPECT_EQ(written, again);
  EXPECT_EQ(written.find("\toption o1 'changed'\n"), written.find('\t'));
}

TEST(UciModel, EditsOfSmallAndLargeSectionsFindWhatAWalkFinds) {
  edit_section_of(7);
  edit_section_of(5000);
}

// 65,536 options in one section: read, every one looked up and set again,
// in work counted linear in the file: a few units per byte read, and no
// look through the options per lookup (that would be billions of steps);
// and in about the time the same options take in sections of four.
TEST(UciModel, OneSectionOfManyOptionsIsReadAndEditedInLinearWork) {
  constexpr int kOptions = 65536;
  // The options, `per_section` to a section (all in one when 0).
  auto package_text = [](int per_section) {
    std::string text;
    for (int i = 0; i < kOptions; ++i) {
      if (per_section ? i % per_section == 0 : i == 0) text += "config big '" + numbered("b", i) + "'\n";
      text += "\toption " + numbered("o", i) + " 'v'\n";
    }
    return text;
  };
  // Read, then each option looked up and set again in its section.
  auto read_and_edit = [](const std::string &text, int per_section) {
    uci_package pkg;
    pkg.name = "p";
    ASSERT_EQ(uci_parse_package_text(text, pkg, true, nullptr), UCI_OK);
    for (int i = 0; i < kOptions; ++i) {
      uci_section &s = *pkg.sections[per_section ? static_cast<size_t>(i / per_section) : 0];
      const std::string name = numbered("o", i);
      ASSERT_NE(s.find_option(name), nullptr);
      ASSERT_EQ(uci_section_set_option(s, name, "w"), uci_edit::done);
    }
  };
  const std::string text = package_text(0), benign = package_text(4);
  const work_meter read(work_reader::uci_parse), steps(work_reader::uci_delta);
  uci_package pkg;
  pkg.name = "p";
  ASSERT_EQ(uci_parse_package_text(text, pkg, true, nullptr), UCI_OK);
  uci_section &s = *pkg.sections[0];
  for (int i = 0; i < kOptions; ++i) {
    const std::string name = numbered("o", i);
    ASSERT_NE(s.find_option(name), nullptr);
    ASSERT_EQ(uci_section_set_option(s, name, "w"), uci_edit::done);
  }
  EXPECT_LE(read.units(), 6 * text.size());
  EXPECT_LE(steps.units(), 2u * kOptions);
  ASSERT_EQ(s.options.size(), static_cast<size_t>(kOptions));
  for (int i = 0; i < kOptions; ++i) ASSERT_EQ(s.options[static_cast<size_t>(i)].name, numbered("o", i));
  EXPECT_LE(cpu_cost_ratio([&](cpu_clock &) { read_and_edit(text, 0); }, [&](cpu_clock &) { read_and_edit(benign, 4); }),
            CPU_COST_RATIO_MAX);
}

TEST(UciModel, SectionsOfOneNameFindTheFirstThroughDeletesAndRenames) {
  uci_package pkg;
  pkg.name = "p";
  for (int i = 0; i < 40; ++i) uci_package_add_section(pkg, "t", numbered("s", i), false);
  uci_section *twin = uci_package_add_section(pkg, "t", "s3", false);
  EXPECT_EQ(pkg.find_section("s3"), pkg.sections[3].get());
  uci_package_delete_section(pkg, pkg.sections[3].get());
  EXPECT_EQ(pkg.find_section("s3"), twin);
  uci_package_rename_section(pkg, twin, "moved");
  EXPECT_EQ(pkg.find_section("s3"), nullptr);
  EXPECT_EQ(pkg.find_section("moved"), twin);
  uci_package_reorder_section(pkg, twin, 0);
  EXPECT_EQ(pkg.find_section("moved"), pkg.sections[0].get());
  EXPECT_EQ(pkg.find_section("s39"), pkg.sections[39].get());

  // Three of one name, each changed where an address by place finds it,
  // not only the first: the first that remains is found.
  uci_section *one = pkg.sections[10].get(), *two = pkg.sections[20].get(), *three = pkg.sections[30].get();
  for (uci_section *s : {one, two, three}) uci_package_rename_section(pkg, s, "d");
  EXPECT_EQ(pkg.find_section("d"), one);
  uci_package_reorder_section(pkg, three, 0);
  EXPECT_EQ(pkg.find_section("d"), three);
  uci_package_delete_section(pkg, one);
  uci_package_rename_section(pkg, two, "e");
  EXPECT_EQ(pkg.find_section("d"), three);
  EXPECT_EQ(pkg.find_section("e"), two);
  uci_package_rename_section(pkg, three, "e");
  EXPECT_EQ(pkg.find_section("e"), three);
  EXPECT_EQ(pkg.find_section("d"), nullptr);
}

// Runs of staged changes whose records meet what earlier ones left: two
// holders of one name (the first found, then the next), moves past the
// end and around deleted sections, list items deleted by value and by
// index around items added. Replayed as one batch and one record at a
// time, each reads as `uci show` shows the platform's result.
TEST(UciModel, ARunOfChangesReadsAsEachChangeMadeInTurn) {
  struct run {
    const char *label;
    const char *file;
    const char *delta;
    const char *show;
  };
  const run runs[] = {
      {"a section renamed onto a held name, moved, then the first deleted",
       "config t 'a'\nconfig t 'b'\nconfig t 'c'\n",
       "@p.c='a'\n^p.a='2'\np.a.x='1'\n-p.a\np.a.y='2'\n",
       "p.b=t\np.a=t\np.a.y='2'\n"},
      {"moves past the end and around a deleted section",
       "config t 'a'\nconfig t 'b'\nconfig t 'c'\nconfig t 'd'\n",
       "-p.b\n^p.a='2'\n^p.d='0'\n^p.c='9'\n^p.nothere='0'\n",
       "p.d=t\np.a=t\np.c=t\n"},
      {"list items deleted by value and index among added ones",
       "config t 's'\n\tlist l 'x'\n\tlist l 'y'\n\tlist l 'x'\n\toption o '1'\n",
       "~p.s.l='x'\n|p.s.l='x'\n-p.s.l='0'\n|p.s.l='z'\n|p.s.l='w'\n~p.s.l='x'\n-p.s.l='1'\n-p.s.l='5'\n",
       "p.s=t\np.s.l='z'\np.s.o='1'\n"},
      {"an option renamed onto a held list, then the first set and the next deleted",
       "config t 's'\n\tlist l 'x'\n\toption o '1'\n",
       "~p.s.l='y'\n@p.s.o='l'\np.s.l='2'\n-p.s.l\n-p.s.l\n|p.s.l='3'\n",
       "p.s=t\np.s.l='3'\n"},
      {"a section deleted and made again, its options first deleted",
       "config t 'a'\n\toption x '1'\n\toption y '2'\nconfig t 'b'\n",
       "-p.a.x\n-p.a\np.a='u'\np.a.z='3'\n^p.a='0'\n",
       "p.a=u\np.a.z='3'\np.b=t\n"},
  };
  for (const run &r : runs) {
    SCOPED_TRACE(r.label);
    for (bool one_batch : {true, false}) {
      SCOPED_TRACE(one_batch ? "one batch" : "a record at a time");
      uci_package pkg;
      pkg.name = "p";
      ASSERT_EQ(uci_parse_package_text(r.file, pkg, true, nullptr), UCI_OK);
      const std::vector<uci_delta> records = uci_delta_parse_text(r.delta, "p");
      if (one_batch) {
        uci_delta_replay(pkg, records);
      } else {
        for (const uci_delta &d : records) uci_delta_replay(pkg, {d});
      }
      std::string shown;
      uci_show_package(shown, pkg, " ", false);
      EXPECT_EQ(shown, r.show);
    }
  }
}

}  // namespace
