// The UCI writer: the platform's commit layout byte for byte for a table of
// tricky configurations, and values that read back unchanged whatever they
// hold.
#include "platform/uci_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fallible_alloc.h"
#include "platform/uci_parser.h"

namespace {

std::string rewrite(const std::string &text) {
  uci_package pkg;
  pkg.name = "p";
  uci_parse_error err;
  if (uci_parse_package_text(text, pkg, true, &err) != UCI_OK) return "PARSE: " + err.message();
  std::string out;
  if (uci_write_package(pkg, out) != UCI_OK) return "WRITE FAILED";
  return out;
}

TEST(UciWriter, CommitLayoutOfTrickyConfigurations) {
  struct row {
    const char *name;
    std::string in;
    std::string out;
  };
  const row rows[] = {
      {"empty package", "", "\n"},
      {"comments only", "# nothing\n\n", "\n"},
      {"quoting of the platform's value set",
       "config t 'v'\n"
       "\toption q 'it'\\''s \"q\" \\ back # hash ; semi $d'\n"
       "\toption nl 'line1\nline2'\n"
       "\toption sp '  lead and trail  '\n"
       "\tlist l 'it'\\''s'\n",
       "\nconfig t 'v'\n"
       "\toption q 'it'\\''s \"q\" \\ back # hash ; semi $d'\n"
       "\toption nl 'line1\nline2'\n"
       "\toption sp '  lead and trail  '\n"
       "\tlist l 'it'\\''s'\n\n"},
      {"anonymous sections lose their names, unquoted input gets quoted",
       "package p\n# c\nconfig route\n  option target 10.0.0.0\nconfig interface lan\nc route 'named'\n",
       "\nconfig route\n\toption target '10.0.0.0'\n\nconfig interface 'lan'\n\nconfig route 'named'\n\n"},
      {"double quotes and escapes come out single-quoted",
       "config t s\n option a \"x\\\"y\\\\z\"\n option b a\\ b\n option tab 'a\tb'\n",
       "\nconfig t 's'\n\toption a 'x\"y\\z'\n\toption b 'a b'\n\toption tab 'a\tb'\n\n"},
      {"lists keep order and duplicates; an emptied list is dropped",
       "config t s\n list l b\n list l a\n list l b\n option o 1\n list o 2\n",
       "\nconfig t 's'\n\tlist l 'b'\n\tlist l 'a'\n\tlist l 'b'\n\tlist o '1'\n\tlist o '2'\n\n"},
      {"merged sections keep first positions",
       "config t a\n option x 1\nconfig t b\nconfig t a\n option y 2\n option x 3\n",
       "\nconfig t 'a'\n\toption x '3'\n\toption y '2'\n\nconfig t 'b'\n\n"},
      {"a type the reader would split is quoted, others stay bare",
       "config 'in\"x' a\nconfig t.x.y@ b\n",
       "\nconfig 'in\"x' 'a'\n\nconfig t.x.y@ 'b'\n\n"},
      {"control bytes a file holds are kept", "config t s\n option c 'a\x01z'\n",
       "\nconfig t 's'\n\toption c 'a\x01z'\n\n"},
  };
  for (const auto &r : rows) {
    std::string written = rewrite(r.in);
    EXPECT_EQ(written, r.out) << r.name;
    EXPECT_EQ(rewrite(written), written) << r.name << ": not stable on a second pass";
  }
}

TEST(UciWriter, HostileValuesStayOneValue) {
  const std::string values[] = {
      "plain",
      "'",
      "''\\''",
      "a'\nconfig evil 'x'\n\toption injected '1",
      "x\n\tlist l 'y'",
      "\\",
      "ends with backslash\\",
      "\"dq\" \\\" ; # $(reboot) `id`",
      "\n\n\n",
      "\r\n",
      " ",
      "config t 'n'",
  };
  uci_package pkg;
  pkg.name = "p";
  uci_section *s = uci_package_add_section(pkg, "t", "s", false);
  for (size_t i = 0; i < std::size(values); ++i) {
    uci_section_set_option(*s, "o" + std::to_string(i), values[i]);
    uci_section_add_list(*s, "l", values[i]);
  }
  std::string text;
  ASSERT_EQ(uci_write_package(pkg, text), UCI_OK);

  uci_package back;
  back.name = "p";
  uci_parse_error err;
  ASSERT_EQ(uci_parse_package_text(text, back, true, &err), UCI_OK) << err.message();
  ASSERT_EQ(back.sections.size(), 1u);
  const uci_section &b = *back.sections[0];
  ASSERT_EQ(b.options.size(), std::size(values) + 1);
  for (size_t i = 0; i < std::size(values); ++i) {
    const uci_option *o = b.find_option("o" + std::to_string(i));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->value, values[i]);
  }
  const uci_option *l = b.find_option("l");
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->items.size(), std::size(values));
  for (size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(l->items[i], values[i]);
}

TEST(UciWriter, RefusesWhatCannotBeWrittenFaithfully) {
  struct row {
    const char *type;
    const char *name;
    std::string value;
  };
  const row rows[] = {
      {"a b", "s", "v"},       // type with a blank would read back as a name
      {"t", "bad-name", "v"},  // name the reader refuses
      {"t", "s", std::string("a\0b", 3)},
  };
  for (const auto &r : rows) {
    uci_package pkg;
    pkg.name = "p";
    uci_section *s = uci_package_add_section(pkg, r.type, r.name, false);
    uci_section_set_option(*s, "o", r.value);
    std::string out = "unchanged";
    EXPECT_EQ(uci_write_package(pkg, out), UCI_ERR_INVAL) << r.type << "/" << r.name;
    EXPECT_EQ(out, "unchanged");
  }
}

// An anonymous section is named again from its position and type when the
// file is read; a named section further on that carries that name would
// merge with it (same type) or make the file unreadable (another type). One
// before it is no harm: the reader holds the name twice, as the platform's
// does.
TEST(UciWriter, AnAnonymousSectionWhoseNameWouldBeTakenOnReadKeepsItsOwn) {
  struct row {
    const char *name;
    std::string in;
    bool strict;
    void (*change)(uci_package &pkg);
    std::string out;
  };
  const row rows[] = {
      {"a lenient read changed an anonymous section's type",
       "config t\nconfig d\nconfig t 'cfg01b609'\nconfig d 'cfg01b619'\n", false, nullptr,
       "\nconfig d 'cfg01b619'\n\nconfig d\n\nconfig t 'cfg01b609'\n\n"},
      {"a delete moved an anonymous section onto a named one's name",
       "config t 'first'\nconfig t\n\toption a '1'\nconfig t 'cfg01b619'\n\toption b '2'\n", true,
       [](uci_package &pkg) { uci_package_delete_section(pkg, pkg.find_section("first")); },
       "\nconfig t 'cfg02b619'\n\toption a '1'\n\nconfig t 'cfg01b619'\n\toption b '2'\n\n"},
      {"an anonymous section after one that keeps its name shares it and stays apart",
       "config t 'first'\nconfig t\nconfig t\nconfig t\nconfig t 'cfg01b619'\n", true,
       [](uci_package &pkg) { uci_package_delete_section(pkg, pkg.find_section("first")); },
       "\nconfig t 'cfg02b619'\n\nconfig t\n\nconfig t\n\nconfig t 'cfg01b619'\n\n"},
      {"a named section before an anonymous one that the reader names alike stays apart",
       "config t 'cfg02b619'\n\toption n '1'\nconfig t\n\toption n '2'\n", true, nullptr,
       "\nconfig t 'cfg02b619'\n\toption n '1'\n\nconfig t\n\toption n '2'\n\n"},
      {"a section named like one the reader would not generate stays apart",
       "config t\nconfig t 'cfg05b619'\n", true, nullptr, "\nconfig t\n\nconfig t 'cfg05b619'\n\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    uci_package pkg;
    pkg.name = "p";
    ASSERT_EQ(uci_parse_package_text(r.in, pkg, r.strict, nullptr), UCI_OK);
    if (r.change) r.change(pkg);
    std::string out;
    ASSERT_EQ(uci_write_package(pkg, out), UCI_OK);
    EXPECT_EQ(out, r.out);
    uci_package back;
    back.name = "p";
    ASSERT_EQ(uci_parse_package_text(out, back, true, nullptr), UCI_OK);
    ASSERT_EQ(back.sections.size(), pkg.sections.size());
    for (size_t i = 0; i < pkg.sections.size(); ++i) {
      EXPECT_EQ(back.sections[i]->type, pkg.sections[i]->type);
      EXPECT_EQ(back.sections[i]->options.size(), pkg.sections[i]->options.size());
    }
  }
}

TEST(UciWriter, APackageWhoseTextCannotBeHeldIsRefused) {
  uci_package pkg;
  pkg.name = "p";
  uci_section *s = uci_package_add_section(pkg, "t", "s", false);
  uci_section_set_option(*s, "o", std::string(256 * 1024, 'v'));
  alloc_refuse_above(64 * 1024);
  std::string out = "unchanged";
  uci_status st = uci_write_package(pkg, out);
  alloc_refuse_above(0);
  EXPECT_EQ(st, UCI_ERR_MEM);
  EXPECT_EQ(out, "unchanged");
}

TEST(UciWriter, Quote) {
  EXPECT_EQ(uci_quote(""), "''");
  EXPECT_EQ(uci_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(uci_quote("a\nb"), "'a\nb'");
}

}  // namespace
