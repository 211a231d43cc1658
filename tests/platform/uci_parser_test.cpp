// The UCI file reader against the platform's behaviour: tokens, commands,
// loading semantics, generated names, and errors on hostile input.
#include "platform/uci_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_refusal.h"
#include "platform/uci_show.h"
#include "platform/work_count.h"

// A literal with its embedded NUL bytes.
#define BYTES(lit) std::string(lit, sizeof(lit) - 1)

namespace {

struct parsed {
  uci_status status;
  std::string show;       // `uci show` of the result (strict parse)
  uci_parse_error error;
};

parsed parse(const std::string &text, const char *name = "net", bool strict = true) {
  uci_package pkg;
  pkg.name = name;
  parsed r;
  r.status = uci_parse_package_text(text, pkg, strict, &r.error);
  if (r.status == UCI_OK) uci_show_package(r.show, pkg, " ", false);
  return r;
}

TEST(UciParser, PlatformExampleFile) {
  const std::string text =
      "# leading comment\n"
      "config interface 'lan'\n"
      "\toption proto 'static'\n"
      "\toption ipaddr \"192.168.1.1\"   # trailing comment\n"
      "\tlist dns '8.8.8.8'\n"
      "\tlist dns 1.1.1.1\n"
      "\toption name \"it's\"\n"
      "\toption esc \"a\\\"b\\\\c\\$d\\n\"\n"
      "\toption sq 'a\\nb'\n"
      "config 'alias' \"a1\"\n"
      "\toption x 'multi\n"
      "line'\n"
      "\toption cont one\\\n"
      "two\n";
  parsed r = parse(text);
  ASSERT_EQ(r.status, UCI_OK) << r.error.message();
  EXPECT_EQ(r.show,
            "net.lan=interface\n"
            "net.lan.proto='static'\n"
            "net.lan.ipaddr='192.168.1.1'\n"
            "net.lan.dns='8.8.8.8' '1.1.1.1'\n"
            "net.lan.name='it'\\''s'\n"
            "net.lan.esc='a\"b\\c$dn'\n"
            "net.lan.sq='a\\nb'\n"
            "net.a1=alias\n"
            "net.a1.x='multi\nline'\n"
            "net.a1.cont='onetwo'\n");
}

TEST(UciParser, TokensAndCommands) {
  struct row {
    const char *body; // after "config t 's'\n"
    const char *show; // options of net.s
  };
  const row rows[] = {
      {"option v \"a\"b'c'd", "net.s.v='abcd'\n"},
      {"option v 'a''b'", "net.s.v='ab'\n"},
      {"option v 'it'\\''s'", "net.s.v='it'\\''s'\n"},
      {"option v a#b", "net.s.v='a'\n"},
      {"option v 'a#b;c'", "net.s.v='a#b;c'\n"},
      {"option v a;option w 1", "net.s.v='a'\n"},
      {"option v x ; list l 1 ; list l 2", "net.s.v='x'\nnet.s.l='1' '2'\n"},
      {"option x\noption y ''", ""},
      {"list x ''\nlist y", "net.s.x=''\nnet.s.y=''\n"},
      {"o a 1\nl b 2", "net.s.a='1'\nnet.s.b='2'\n"},
      {"  \t option v '  lead  '\r", "net.s.v='  lead  '\n"},
      {"option v 'cr\r\nlf'", "net.s.v='cr\r\nlf'\n"},
      {"option v \"join\\\nme\"", "net.s.v='joinme'\n"},
      {"option v 'x'\noption v 'y'", "net.s.v='y'\n"},
      {"list v 1\noption v 2\noption w 3", "net.s.v='2'\nnet.s.w='3'\n"},
      {"option v 1\nlist v 2\nlist v 2", "net.s.v='1' '2' '2'\n"},
      {"package other\noption v 1", "net.s.v='1'\n"},
      {"option v \x01raw", "net.s.v='\x01raw'\n"},
      {"# only a comment\n\n   \n", ""},
  };
  for (const auto &r : rows) {
    parsed p = parse(std::string("config t 's'\n") + r.body);
    ASSERT_EQ(p.status, UCI_OK) << r.body << ": " << p.error.message();
    EXPECT_EQ(p.show, std::string("net.s=t\n") + r.show) << r.body;
  }
}

TEST(UciParser, SectionsMergeTypesAndNames) {
  parsed p = parse(
      "config t 'a'\n option x 1\n option y 2\n"
      "c t.x.y@\n"
      "config t 'a'\n option x 3\n option z 4\n"
      "config t ''\n"
      "config other b ; option k v\n");
  ASSERT_EQ(p.status, UCI_OK) << p.error.message();
  EXPECT_EQ(p.show,
            "net.a=t\nnet.a.x='3'\nnet.a.y='2'\nnet.a.z='4'\n"
            "net.@t.x.y@[0]=t.x.y@\n"
            "net.@t[1]=t\n"
            "net.b=other\nnet.b.k='v'\n");
}

TEST(UciParser, AnonymousSectionNames) {
  EXPECT_EQ(uci_anonymous_name(1, "route"), "cfg01c8b4");
  EXPECT_EQ(uci_anonymous_name(1, "interface"), "cfg016d96");
  EXPECT_EQ(uci_anonymous_name(1, "alias"), "cfg014d8f");
  EXPECT_EQ(uci_anonymous_name(1, "t"), "cfg01b619");
  EXPECT_EQ(uci_anonymous_name(1, "main"), "cfg017f6a");

  uci_package pkg;
  pkg.name = "network";
  ASSERT_EQ(uci_parse_package_text("config interface lan\nconfig route\nconfig interface wan\nconfig route\n",
                                   pkg, true, nullptr),
            UCI_OK);
  ASSERT_EQ(pkg.sections.size(), 4u);
  EXPECT_EQ(pkg.sections[1]->name, "cfg02c8b4");
  EXPECT_EQ(pkg.sections[3]->name, "cfg04c8b4");
  EXPECT_TRUE(pkg.sections[1]->anonymous);
  EXPECT_FALSE(pkg.sections[0]->anonymous);

  std::string many;
  for (int i = 0; i < 300; ++i) many += "config t\n";
  uci_package big;
  big.name = "p";
  ASSERT_EQ(uci_parse_package_text(many, big, true, nullptr), UCI_OK);
  EXPECT_EQ(big.sections[0]->name, "cfg01b619");
  EXPECT_EQ(big.sections[254]->name, "cfgffb619");
  EXPECT_EQ(big.sections[255]->name, "cfg100b619");
  EXPECT_EQ(big.sections[299]->name, "cfg12cb619");
}

TEST(UciParser, ErrorsOnBadInput) {
  struct row {
    std::string text;
    const char *reason;
    int line;
  };
  const row rows[] = {
      {"option a b\n", "option/list command found before the first section", 1},
      {"Config t\n", "invalid command", 1},
      {"config t\nfoo bar\n", "invalid command", 2},
      {"config t na-me\n", "invalid character in name field", 1},
      {"config t 'n.m'\n", "invalid character in name field", 1},
      {"config t\n\toption bad-name v\n", "invalid character in name field", 2},
      {"config 't y'\n", "invalid character in type field", 1},
      {"config t\n\toption a b c\n", "too many arguments", 2},
      {"config t\noption a 'b\n\n", "EOF with unterminated '", 3},
      {"config t\noption a \"b\\", "EOF with unterminated \"", 2},
      {"config t a\nconfig u a\n", "section of different type overwrites prior section with same name", 2},
      {"package bad.name\n", "invalid character in name field", 1},
      {BYTES("config t\n\toption a 'x\0y'\n"), "NUL byte in input", 2},
      {BYTES("config t\n\toption a x\0y\n"), "NUL byte in input", 2},
      {BYTES("config t\n\0\n"), "NUL byte in input", 2},
      {"config\n", "insufficient arguments", 1},
  };
  for (const auto &r : rows) {
    parsed p = parse(r.text);
    ASSERT_EQ(p.status, UCI_ERR_PARSE) << r.text;
    EXPECT_EQ(p.error.reason, r.reason) << r.text;
    EXPECT_EQ(p.error.line, r.line) << r.text;
    EXPECT_NE(p.error.message().find("Parse error ("), std::string::npos);
  }
}

TEST(UciParser, LenientModeSkipsBadLinesAndRetypes) {
  uci_package pkg;
  pkg.name = "p";
  std::vector<uci_parse_error> warnings;
  ASSERT_EQ(uci_parse_package_text("config t a\n option x 1\n bogus\nconfig u a\n option y 2 3\n option z 3\n",
                                   pkg, false, nullptr, &warnings),
            UCI_OK);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].reason, "invalid command");
  std::string show;
  uci_show_package(show, pkg, " ", false);
  EXPECT_EQ(show, "p.a=u\np.a.x='1'\np.a.z='3'\n");
}

// A file of any size is read with memory the allocator grants: a value or
// list that cannot be held leaves its option refused and the rest of the
// package is read; a name that cannot be held fails the package as a
// result. Never an end of the process.
TEST(UciParser, WhatMemoryCannotHoldIsARefusedOptionOrAResult) {
  // 100,000 short items: the list's buffer (32 bytes an item) is the large
  // block, far larger than the 8-byte lines that give it.
  std::string items;
  for (int i = 0; i < 100000; ++i) items += "\tl big x\n";
  const size_t limit = 1u << 20;
  const std::string value(2 * limit, 'v');
  const std::string name(2 * limit, 'n');
  // More sections than the index of their names can hold (16 bytes a
  // section at least) while the list of them (8 bytes a section) fits.
  std::string sections;
  for (int i = 0; i < 70000; ++i) sections += "config t 's" + std::to_string(i) + "'\n";
  struct row {
    const char *what;
    std::string text;
    uci_status status;
    std::string show;  // `uci show` of what is held, refused options left out
    std::string refused;  // section.option of the refused option
  };
  const row rows[] = {
      {"a list too large to hold",
       "config t 'a'\n\toption keep 'yes'\n" + items + "\toption after 'kept'\nconfig t 'b'\n\tlist l 'x'\n", UCI_OK,
       "p.a=t\np.a.keep='yes'\np.a.after='kept'\np.b=t\np.b.l='x'\n", "a.big"},
      {"a value too large to hold", "config t 'a'\n\toption text '" + value + "'\n\toption keep 'yes'\n", UCI_OK,
       "p.a=t\np.a.keep='yes'\n", "a.text"},
      {"a refused value set again", "config t 'a'\n\toption text \"" + value + "\"\n\toption text 'short'\n", UCI_OK,
       "p.a=t\np.a.text='short'\n", ""},
      {"an item after a refused list", "config t 'a'\n" + items + "\tlist big 'late'\n", UCI_OK, "p.a=t\n", "a.big"},
      {"a section name too long to hold", "config t '" + name + "'\n", UCI_ERR_MEM, "", ""},
      {"an option name too long to hold", "config t 'a'\n\toption " + name + " x\n", UCI_ERR_MEM, "", ""},
      {"more sections than their index can hold", sections, UCI_ERR_MEM, "", ""},
      {"an extra word too long to hold", "config t 'a'\n\toption a b " + value + "\n", UCI_ERR_PARSE, "", ""},
  };
  for (bool strict : {true, false}) {
    for (const row &r : rows) {
      SCOPED_TRACE(std::string(r.what) + (strict ? " (strict)" : " (lenient)"));
      uci_package pkg;
      pkg.name = "p";
      uci_parse_error error;
      std::vector<uci_parse_error> warnings;
      uci_status st = UCI_OK;
      {
        alloc_refusal_scope scope(limit);
        st = uci_parse_package_text(r.text, pkg, strict, &error, &warnings);
      }
      if (!strict && r.status == UCI_ERR_PARSE) {
        EXPECT_EQ(st, UCI_OK);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].reason, "too many arguments");
        continue;
      }
      ASSERT_EQ(st, r.status);
      if (st == UCI_ERR_PARSE) {
        EXPECT_EQ(error.reason, "too many arguments");
      }
      if (st != UCI_OK) continue;
      const uci_section *section = nullptr;
      const uci_option *refused = uci_package_first_refused(pkg, &section);
      EXPECT_EQ(refused ? section->name + "." + refused->name : "", r.refused);
      if (refused) {
        EXPECT_TRUE(refused->value.empty() && refused->items.empty());
      }
      auto held = uci_package_clone(pkg);
      ASSERT_TRUE(held);
      for (auto &sec : held->sections)
        std::erase_if(sec->options, [](const uci_option &o) { return o.refused; });
      std::string show;
      uci_show_package(show, *held, " ", false);
      EXPECT_EQ(show, r.show);
    }
  }
  // With the memory there, the same list is held whole, in a buffer fitted
  // to it: the package may be kept for long.
  uci_package pkg;
  pkg.name = "p";
  ASSERT_EQ(uci_parse_package_text("config t 'a'\n" + items, pkg, true, nullptr), UCI_OK);
  EXPECT_EQ(uci_package_first_refused(pkg), nullptr);
  EXPECT_EQ(pkg.sections[0]->options[0].items.size(), 100000u);
  EXPECT_EQ(pkg.sections[0]->options[0].items.capacity(), 100000u);
}

// Files of one shape each, 64 KiB of it: the tokenizer examines each byte
// a few times whatever the shape. A search to the text's end per word (for
// the next escape of a double-quoted one, there being none) costs the
// text's size per word: thousands of times the bound here.
TEST(UciParser, EachByteIsExaminedAFewTimesWhateverTheShape) {
  // A word is skipped to, its run found and copied; the first double-quoted
  // one searches the text for an escape and a NUL once.
  constexpr uint64_t kUnitsPerByte = 6;
  const struct {
    const char *label;
    const char *head;
    const char *line;  // repeated
  } shapes[] = {
      {"double-quoted values", "config t 's'\n", "\toption o \"value\"\n"},
      {"double-quoted pieces", "config t 's'\n", "\toption o \"a\"\"b\"\"c\"\"d\"\n"},
      {"single-quoted pieces", "config t 's'\n", "\toption o 'a''b''c''d'\n"},
      {"escapes", "config t 's'\n", "\toption o a\\b\\c\\d\n"},
      {"comments", "config t 's'\n", "# a comment # and more\n"},
      {"separators", "", "config t s ; option o v ; list l w\n"},
      {"blank lines", "", "\n"},
  };
  for (const auto &shape : shapes) {
    SCOPED_TRACE(shape.label);
    std::string text = shape.head;
    while (text.size() < 65536) text += shape.line;
    uci_package pkg;
    pkg.name = "p";
    const work_meter meter(work_reader::uci_parse);
    ASSERT_EQ(uci_parse_package_text(text, pkg, true, nullptr), UCI_OK);
    EXPECT_LE(meter.units(), kUnitsPerByte * text.size());
  }
}

TEST(UciParser, HostileBytesNeverCrash) {
  // Every prefix of a tricky text, and a few byte soups, parse or fail cleanly.
  const std::string tricky =
      "config t 'a'\n option v \"x\\\"y\\\n z\" 'q''r'\\\n list l '\n'\n c u\n;;; o k v#c\n";
  for (size_t n = 0; n <= tricky.size(); ++n) {
    uci_package pkg;
    pkg.name = "p";
    uci_parse_error err;
    uci_status st = uci_parse_package_text(tricky.substr(0, n), pkg, true, &err);
    EXPECT_TRUE(st == UCI_OK || st == UCI_ERR_PARSE);
  }
  std::string soup;
  for (int i = 0; i < 4096; ++i) soup.push_back(static_cast<char>((i * 131 + 7) % 256));
  uci_package pkg;
  pkg.name = "p";
  uci_status st = uci_parse_package_text(soup, pkg, false, nullptr, nullptr);
  EXPECT_EQ(st, UCI_OK); // lenient: every bad line skipped
}

}  // namespace
