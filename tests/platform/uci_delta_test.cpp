// Delta records: the numbers that list deletions, @type[N] references and
// reorders carry, read as the platform's tool reads them; and what a long
// staged delta of each shape costs to replay, in counted steps.
#include "platform/uci_delta.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cpu_cost.h"
#include "platform/uci_parser.h"
#include "platform/work_count.h"

namespace {

TEST(UciDelta, NumbersReadAsTheCLibraryReadsThem) {
  const int none = -12345; // "no number"
  const struct {
    const char *text;
    int scanned;    // list index of delete (sscanf %d)
    int index;      // N of @type[N] (whole text)
    size_t position; // reorder position
  } cases[] = {
      {"0", 0, 0, 0},
      {"007", 7, 7, 7},
      {"+1", 1, 1, 1},
      {" 1", 1, 1, 1},
      {"1x", 1, none, 1},
      {"1 ", 1, none, 1},
      {"", none, 0, 0},
      {"x", none, none, 0},
      {"-1", -1, -1, 0},
      {"-", none, none, 0},
      {"4294967296", 0, 0, 0},
      {"4294967297", 1, 1, 1},
      {"99999999999999999999999", -1, -1, 0},
  };
  for (const auto &c : cases) {
    int scanned = none, index = none;
    if (!uci_scan_int(c.text, scanned)) scanned = none;
    if (!uci_parse_section_index(c.text, index)) index = none;
    EXPECT_EQ(scanned, c.scanned) << '"' << c.text << '"';
    EXPECT_EQ(index, c.index) << '"' << c.text << '"';
    EXPECT_EQ(uci_parse_position(c.text), c.position) << '"' << c.text << '"';
  }
}

std::string numbered(const char *text, int i) { return text + std::to_string(i); }

// `count` lines, line(i) each.
std::string lines(int count, const std::function<std::string(int)> &line) {
  std::string text;
  for (int i = 0; i < count; ++i) text += line(i);
  return text;
}

// A delta of each shape a long run of staged changes takes, replayed onto
// a package it fits: the steps counted stay a few per record and per entry
// of the package, and the time within a few times what as many records
// take that set one option again and again. An index cleared at each record, a vector moved
// at each delete or a list looked through at each item costs steps per
// entry and per record: at this size hundreds of times the bound.
TEST(UciDelta, AStagedChangeCostsAFewStepsWhateverItsShape) {
  constexpr int kCount = 3000;
  // Steps per record and per entry of the package: a record costs a
  // lookup or two, an order tree or heap operation, and a share of the
  // pass that puts the package in order at the end.
  constexpr uint64_t kStepsPerUnit = 8;
  const std::string sections = lines(kCount, [](int i) { return "config t '" + numbered("r", i) + "'\n\toption x '1'\n"; });
  const std::string options = "config t 's'\n" + lines(kCount, [](int i) { return "\toption " + numbered("o", i) + " '1'\n"; });
  const std::string items = "config t 's'\n" + lines(kCount, [](int i) { return "\tlist l '" + numbered("v", i) + "'\n"; });
  struct shape {
    const char *label;
    const std::string &package;
    std::string delta;
    std::function<void(uci_package &)> check;
  };
  const shape shapes[] = {
      {"section renames", sections, lines(kCount, [](int i) { return "@p." + numbered("r", i) + "='" + numbered("q", i) + "'\n"; }),
       [](uci_package &p) {
         EXPECT_EQ(p.find_section("r7"), nullptr);
         EXPECT_EQ(p.find_section("q7"), p.sections[7].get());
       }},
      {"section deletes", sections, lines(kCount, [](int i) { return "-p." + numbered("r", i) + "\n"; }),
       [](uci_package &p) { EXPECT_TRUE(p.sections.empty()); }},
      {"reorders to the front", sections, lines(kCount, [](int i) { return "^p." + numbered("r", i) + "='0'\n"; }),
       [](uci_package &p) {
         EXPECT_EQ(p.sections.front()->name, numbered("r", kCount - 1));
         EXPECT_EQ(p.sections.back()->name, "r0");
       }},
      {"reorders anywhere", sections,
       lines(kCount, [](int i) { return "^p." + numbered("r", i) + "='" + std::to_string(i * 7919 % kCount) + "'\n"; }),
       [](uci_package &p) { EXPECT_EQ(p.sections.size(), static_cast<size_t>(kCount)); }},
      {"option deletes", options, lines(kCount, [](int i) { return "-p.s." + numbered("o", i) + "\n"; }),
       [](uci_package &p) { EXPECT_TRUE(p.sections[0]->options.empty()); }},
      {"option renames onto one name and away",
       options,
       lines(kCount, [](int i) { return "@p.s." + numbered("o", i) + "='t'\n"; }) +
           lines(kCount - 1, [](int i) { return "@p.s.t='" + numbered("u", i) + "'\n"; }),
       [](uci_package &p) {
         EXPECT_EQ(p.sections[0]->find_option("t"), &p.sections[0]->options.back());
         EXPECT_EQ(p.sections[0]->find_option("u5"), &p.sections[0]->options[5]);
       }},
      {"section renames onto one name, moves and renames away",
       sections,
       lines(kCount, [](int i) { return "@p." + numbered("r", i) + "='t'\n^p.t='" + std::to_string(kCount) + "'\n"; }) +
           lines(kCount - 1, [](int i) { return "@p.t='" + numbered("u", i) + "'\n"; }),
       [](uci_package &p) {
         EXPECT_EQ(p.find_section("t"), p.sections.back().get());
         EXPECT_EQ(p.find_section("u0")->options[0].value, "1");
       }},
      {"list deletes by value", items, lines(kCount, [](int i) { return "~p.s.l='" + numbered("v", i) + "'\n"; }),
       [](uci_package &p) { EXPECT_TRUE(p.sections[0]->options[0].items.empty()); }},
      {"list deletes by index", items,
       lines(kCount, [](int i) { return "-p.s.l='" + std::to_string((kCount - i) / 2) + "'\n"; }),
       [](uci_package &p) { EXPECT_TRUE(p.sections[0]->options[0].items.empty()); }},
  };
  // As many records that set one option of the package's first section
  // again and again: a replay that looked through the sections or the
  // options from the first for each record would find it at once.
  auto sets_of = [&sections](const std::string &package, size_t records) {
    const std::string address = &package == &sections ? "p.r0.x" : "p.s.o0";
    return lines(static_cast<int>(records), [&](int i) { return address + "='" + std::to_string(i % 2) + "'\n"; });
  };
  // The package read (not timed), then the records replayed.
  auto replay_onto = [](const std::string &package, const std::vector<uci_delta> &records) {
    return [&package, &records](cpu_clock &clock) {
      uci_package pkg;
      pkg.name = "p";
      ASSERT_EQ(uci_parse_package_text(package, pkg, true, nullptr), UCI_OK);
      clock.restart();
      uci_delta_replay(pkg, records);
    };
  };
  for (const shape &s : shapes) {
    SCOPED_TRACE(s.label);
    uci_package pkg;
    pkg.name = "p";
    ASSERT_EQ(uci_parse_package_text(s.package, pkg, true, nullptr), UCI_OK);
    const uint64_t entries = kCount;
    const std::vector<uci_delta> records = uci_delta_parse_text(s.delta, "p");
    const work_meter replay(work_reader::uci_delta);
    EXPECT_EQ(uci_delta_replay(pkg, records), records.size());
    const uint64_t units = replay.units();
    EXPECT_LE(units, kStepsPerUnit * (records.size() + entries)) << units << " steps";
    s.check(pkg);
    const std::vector<uci_delta> sets = uci_delta_parse_text(sets_of(s.package, records.size()), "p");
    ASSERT_EQ(sets.size(), records.size());
    EXPECT_LE(cpu_cost_ratio(replay_onto(s.package, records), replay_onto(s.package, sets)), CPU_COST_RATIO_MAX);
  }
}

}  // namespace
