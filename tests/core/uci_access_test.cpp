// The UCI access layer on temporary config and delta dirs: reads, staged
// changes and their visibility between threads, commits, walkers, checksums,
// identifier checks and the init-script helpers.
#include "core/uci_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "alloc_refusal.h"
#include "core/environment.h"
#include "core/logger.h"
#include "log_capture.h"
#include "run_binary.h"
#include "tests/platform/uci_test_fixture.h"

namespace {

class UciAccessTest : public ::testing::Test {
 protected:
  uci_temp_tree tree;
  env_fake_scope env{tree.root}; // the platform's UCI directories below the tree

  void SetUp() override {
    kx_uci_free_context();
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
    tree.write(tree.conf("dhcp"),
               "config dnsmasq\n\toption noresolv '1'\n\tlist server '1.1.1.1'\n\tlist server '8.8.8.8'\n"
               "config dnsmasq\n\toption noresolv '0'\n"
               "config host 'router'\n\toption name 'gw'\n\toption enabled 'true'\n"
               "config host 'odd'\n\toption enabled 'maybe'\n"
               "config hostx 'off'\n\toption enabled 'No'\n");
  }
  void TearDown() override {
    kx_uci_free_context();
    logger_shutdown();
    log_capture_stop();
  }
  bool logged(const std::string &text) const { return ::logged(text); }
  static std::string get(const char *pkg, const char *sec, const char *opt, int *rc = nullptr) {
    char buf[256];
    int r = kx_uci_get(pkg, sec, opt, buf, sizeof(buf));
    if (rc) *rc = r;
    return r == 0 ? buf : "<" + std::to_string(r) + ">";
  }
};

TEST_F(UciAccessTest, GetTable) {
  struct row {
    const char *section, *option, *result;
  };
  const row rows[] = {
      {"@dnsmasq[0]", "noresolv", "1"},
      {"@dnsmasq[-1]", "noresolv", "0"},
      {"@dnsmasq[2]", "noresolv", "<-2>"},
      {"router", "name", "gw"},
      {"router", nullptr, "host"},
      {"@dnsmasq[0]", nullptr, "<-2>"},    // types only of named sections
      {"@dnsmasq[0]", "server", "<-2>"},   // a list is not a plain value
      {"router", "nope", "<-2>"},
      {"nosuch", "name", "<-2>"},
      {"a.b", "name", "<-1>"},
      {"router", "na me", "<-1>"},
  };
  for (const auto &r : rows) EXPECT_EQ(get("dhcp", r.section, r.option), r.result) << r.section;
  EXPECT_EQ(get("missing", "s", "o"), "<-2>");
  EXPECT_TRUE(logged("[uci_manager] Failed to load package: missing"));
  EXPECT_TRUE(logged("[uci_manager] Invalid character '.' in UCI identifier: a.b"));

  log_capture_clear();
  std::string long_name(129, 'a');
  EXPECT_EQ(get("dhcp", long_name.c_str(), "o"), "<-1>");
  EXPECT_TRUE(logged_lines().empty()); // over-long fails silently
  EXPECT_EQ(kx_uci_get("dhcp", nullptr, "o", nullptr, 0), -1);
  EXPECT_TRUE(logged("kx_uci_get: NULL parameters"));

  char small[3];
  EXPECT_EQ(kx_uci_get("dhcp", "router", "enabled", small, sizeof(small)), 0);
  EXPECT_STREQ(small, "tr");
}

TEST_F(UciAccessTest, ListsBoolsEnabledAndIntegers) {
  char buf[64];
  EXPECT_EQ(kx_uci_get_list("dhcp", "@dnsmasq[0]", "server", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "1.1.1.1\n8.8.8.8");
  EXPECT_EQ(kx_uci_get_list("dhcp", "@dnsmasq[0]", "noresolv", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "1");
  EXPECT_EQ(kx_uci_get_list("dhcp", "@dnsmasq[0]", "nope", buf, sizeof(buf)), -2);
  EXPECT_EQ(kx_uci_get_list("dhcp", "@dnsmasq[0]", "server", nullptr, 0), -1);
  // A value that does not fit ends the text: none is skipped in the middle.
  char tight[12];
  EXPECT_EQ(kx_uci_get_list("dhcp", "@dnsmasq[0]", "server", tight, sizeof(tight)), 0);
  EXPECT_STREQ(tight, "1.1.1.1");
  EXPECT_TRUE(logged("List dhcp.@dnsmasq[0].server does not fit in 12 bytes: 1 value(s) left out"));
  // A plain value is cut to the text's room; list values end it instead.
  std::string joined;
  size_t left_out = 0;
  EXPECT_EQ(kx_uci_get_list("dhcp", "router", "enabled", joined, 2, &left_out), 0);
  EXPECT_EQ(joined, "tr");
  EXPECT_EQ(kx_uci_get_list("dhcp", "@dnsmasq[0]", "server", joined, 10, &left_out), 0);
  EXPECT_EQ(joined, "1.1.1.1");
  EXPECT_EQ(left_out, 1u);
  std::vector<std::string> all;
  EXPECT_EQ(kx_uci_get_list("dhcp", "@dnsmasq[0]", "server", all), 0);
  EXPECT_EQ(all, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));

  EXPECT_EQ(kx_uci_get_bool("dhcp", "router", "enabled", 7), 0); // "true" is not "1"
  EXPECT_EQ(kx_uci_get_bool("dhcp", "@dnsmasq[0]", "noresolv", 7), 1);
  EXPECT_EQ(kx_uci_get_bool("dhcp", "router", "nope", 7), 7);
  EXPECT_EQ(kx_uci_section_enabled("dhcp", "router"), 1);
  EXPECT_EQ(kx_uci_section_enabled("dhcp", "off"), 0);
  EXPECT_EQ(kx_uci_section_enabled("dhcp", "odd"), -1);
  EXPECT_EQ(kx_uci_section_enabled("dhcp", "nosuch"), 0);

  tree.write(tree.conf("kestrelix"),
             "config settings settings\n option a '15s'\n option b ' 15'\n option c '-40'\n option d ''\n"
             " option e '99999999999999999999'\n option f '15 '\n");
  struct row {
    const char *option;
    int min, max, plain, logged_result;
    const char *log;
  };
  const row rows[] = {
      {"a", 0, 100, 5, 5, "a=15s not a number, using default 5"},
      {"b", 0, 100, 15, 15, nullptr},
      {"c", 0, 0, -40, 5, "c=-40 out of range [0..0], using default 5"},
      {"c", -50, 50, -40, -40, nullptr},
      {"missing", 0, 100, 5, 5, nullptr},
      {"e", 0, 0, 5, 5, "out of range"},
      {"f", 0, 100, 5, 5, "f=15  not a number"},
  };
  for (const auto &r : rows) {
    log_capture_clear();
    EXPECT_EQ(kx_uci_get_int("settings", r.option, 5, r.min, r.max), r.plain) << r.option;
    EXPECT_TRUE(logged_lines().empty()) << r.option;
    EXPECT_EQ(kx_uci_get_int_logged("settings", r.option, 5, r.min, r.max, "config_loader"), r.logged_result)
        << r.option;
    if (r.log) {
      EXPECT_TRUE(logged(std::string("[config_loader] ") + r.log) || logged(r.log)) << r.option;
    }
  }
}

// An option the package could not hold is an error to every reader, never
// an empty or shorter value; the rest of the section reads as usual.
TEST_F(UciAccessTest, AnOptionNotHeldIsAnErrorToEveryReader) {
  // 100,000 items of 9 bytes a line: the list's buffer (32 bytes an item)
  // is three times the file.
  std::string text = "config t 'a'\n\toption keep 'yes'\n";
  for (int i = 0; i < 100000; ++i) text += "\tl big x\n";
  tree.write(tree.conf("p"), text);
  alloc_refusal_scope scope(2u << 20);
  EXPECT_EQ(get("p", "a", "keep"), "yes");
  EXPECT_EQ(get("p", "a", "big"), "<-2>");  // a list, as ever
  char buf[64];
  EXPECT_EQ(kx_uci_get_list("p", "a", "big", buf, sizeof buf), -1);
  std::vector<std::string> values;
  EXPECT_EQ(kx_uci_get_list("p", "a", "big", values), -1);
  std::string joined;
  EXPECT_EQ(kx_uci_get_list("p", "a", "big", joined, 100), -1);
  EXPECT_EQ(visit_uci_option_values("p", "a", "big", nullptr, nullptr), -1);
  std::string option;
  bool is_list = false;
  EXPECT_EQ(kx_uci_section_unheld_option("p", "a", option, &is_list), 1);
  EXPECT_EQ(option, "big");
  EXPECT_TRUE(is_list);
  EXPECT_EQ(kx_uci_section_unheld_option("dhcp", "router", option), 0);
  EXPECT_EQ(kx_uci_section_unheld_option("p", "nope", option), -2);
}

TEST_F(UciAccessTest, StagedChangesAreThreadLocalUntilCommitted) {
  tree.write(tree.conf("kestrelix"), "config settings 'settings'\n\toption level '1'\n");
  auto read_elsewhere = [] {
    std::string value;
    std::thread t([&] {
      char buf[32];
      value = kx_uci_get("kestrelix", "settings", "level", buf, sizeof(buf)) == 0 ? buf : "?";
      kx_uci_free_context();
    });
    t.join();
    return value;
  };
  ASSERT_EQ(kx_uci_set("kestrelix", "settings", "level", "2"), 0);
  EXPECT_TRUE(logged("[uci_manager] Set: kestrelix.settings.level"));
  EXPECT_EQ(get("kestrelix", "settings", "level"), "2");
  EXPECT_EQ(read_elsewhere(), "1");
  EXPECT_FALSE(tree.exists(tree.delta("kestrelix"))); // staged changes never reach the delta dir
  uint32_t before = kx_uci_settings_crc("settings");   // fresh context: committed state

  ASSERT_EQ(kx_uci_commit("kestrelix"), 0);
  EXPECT_EQ(read_elsewhere(), "2");
  EXPECT_NE(kx_uci_settings_crc("settings"), before);
  EXPECT_EQ(tree.read(tree.conf("kestrelix")), "\nconfig settings 'settings'\n\toption level '2'\n\n");

  // A thread that holds the package keeps its copy until it drops it.
  tree.write(tree.conf("kestrelix"), "config settings 'settings'\n\toption level '3'\n");
  EXPECT_EQ(get("kestrelix", "settings", "level"), "2");
  ASSERT_EQ(kx_uci_discard("kestrelix"), 0);
  EXPECT_EQ(get("kestrelix", "settings", "level"), "3");
}

TEST_F(UciAccessTest, HostileValuesStayOneOption) {
  tree.write(tree.conf("kestrelix"), "config settings 'settings'\n");
  const std::string hostile = "x'\nconfig evil 'y'\n\toption injected '1\\ ; $(reboot) #";
  ASSERT_EQ(kx_uci_set("kestrelix", "settings", "note", hostile.c_str()), 0);
  ASSERT_EQ(kx_uci_add_list("kestrelix", "settings", "items", hostile.c_str()), 0);
  ASSERT_EQ(kx_uci_commit("kestrelix"), 0);
  kx_uci_free_context();
  int sections = kx_uci_foreach_section_prefix("kestrelix", "", nullptr, nullptr);
  EXPECT_EQ(sections, 1);
  std::string value;
  EXPECT_EQ(kx_uci_get("kestrelix", "settings", "note", value), 0);
  EXPECT_EQ(value, hostile);
  std::vector<std::string> items;
  EXPECT_EQ(kx_uci_get_list("kestrelix", "settings", "items", items), 0);
  EXPECT_EQ(items, std::vector<std::string>{hostile});
  EXPECT_EQ(kx_uci_exists("kestrelix", "settings", "injected"), 0);
  EXPECT_EQ(kx_uci_set("kestrelix", "settings", nullptr, "bad type"), -1);
  EXPECT_TRUE(logged("Failed to set UCI value: kestrelix.settings"));
}

TEST_F(UciAccessTest, DeleteAddRevertAndExists) {
  EXPECT_EQ(kx_uci_delete("dhcp", "router", "nope"), 0);
  EXPECT_EQ(kx_uci_delete("dhcp", "nosuch", nullptr), 0);
  EXPECT_EQ(kx_uci_delete("dhcp", "@dnsmasq[9]", "x"), 0);
  EXPECT_EQ(kx_uci_delete("dhcp", "router", "name"), 0);
  EXPECT_EQ(kx_uci_exists("dhcp", "router", "name"), 0);
  EXPECT_EQ(kx_uci_exists("dhcp", "router", nullptr), 1);
  EXPECT_EQ(kx_uci_exists("dhcp", "@dnsmasq[1]", "noresolv"), 1);
  EXPECT_EQ(kx_uci_exists("dhcp", "@dnsmasq", nullptr), 0);
  EXPECT_EQ(kx_uci_exists("dhcp", nullptr, nullptr), -1);
  EXPECT_EQ(kx_uci_exists("dhcp", "a;b", nullptr), -1);

  // Staged deletions vanish with a discard; the file never changed.
  ASSERT_EQ(kx_uci_discard("dhcp"), 0);
  EXPECT_EQ(kx_uci_exists("dhcp", "router", "name"), 1);

  // add_section commits at once, together with what was staged before.
  ASSERT_EQ(kx_uci_set("dhcp", "router", "name", "gw2"), 0);
  ASSERT_EQ(kx_uci_add_section("dhcp", "domain"), 0);
  EXPECT_TRUE(logged("Added section type domain to dhcp"));
  std::string text = tree.read(tree.conf("dhcp"));
  EXPECT_NE(text.find("\nconfig domain\n"), std::string::npos);
  EXPECT_NE(text.find("option name 'gw2'"), std::string::npos);
  EXPECT_EQ(kx_uci_add_section("nopkg", "domain"), -1);
  EXPECT_TRUE(logged("Failed to load package: nopkg"));
  EXPECT_EQ(kx_uci_commit("nopkg"), -1);
  EXPECT_TRUE(logged("Failed to load package for commit: nopkg"));

  // Revert drops only what this thread staged: the saved delta file is the
  // owner's.
  tree.write(tree.delta("firewall"), "firewall.x.y='1'\n");
  kx_uci_free_context();
  EXPECT_EQ(kx_uci_revert("firewall"), 0);
  EXPECT_EQ(tree.read(tree.delta("firewall")), "firewall.x.y='1'\n");
  ASSERT_EQ(kx_uci_set("dhcp", "router", "name", "gw3"), 0);
  EXPECT_EQ(kx_uci_revert("dhcp"), 0);
  EXPECT_TRUE(logged("Reverted pending changes for package: dhcp"));
  EXPECT_EQ(get("dhcp", "router", "name"), "gw2");
  EXPECT_EQ(kx_uci_revert("../x"), -1);
}

// A list set where it stands: the option keeps its place whether it was a
// list or a plain option, a missing one is appended, no values remove it,
// and the same values change nothing (the file with its comment stays).
TEST_F(UciAccessTest, SetListKeepsTheOptionsPlace) {
  using list = std::vector<std::string>;
  struct row {
    const char *name;
    std::string file;
    list values;
    std::string expected;
  };
  const std::string same = "# owner\nconfig t 's'\n\tlist l 'a'\n\tlist l 'b'\n";
  const row rows[] = {
      {"list in the middle", "\nconfig t 's'\n\toption x '1'\n\tlist l 'a'\n\tlist l 'b'\n\toption y '2'\n\n",
       {"c", "a"}, "\nconfig t 's'\n\toption x '1'\n\tlist l 'c'\n\tlist l 'a'\n\toption y '2'\n\n"},
      {"one value stays a list", "\nconfig t 's'\n\tlist l 'a'\n\tlist l 'b'\n\toption y '2'\n\n", {"b"},
       "\nconfig t 's'\n\tlist l 'b'\n\toption y '2'\n\n"},
      {"a plain option becomes a list in its place", "\nconfig t 's'\n\toption l 'a'\n\toption y '2'\n\n", {"a"},
       "\nconfig t 's'\n\tlist l 'a'\n\toption y '2'\n\n"},
      {"a missing option is appended", "\nconfig t 's'\n\toption y '2'\n\n", {"a", "b"},
       "\nconfig t 's'\n\toption y '2'\n\tlist l 'a'\n\tlist l 'b'\n\n"},
      {"no values remove it", "\nconfig t 's'\n\tlist l 'a'\n\toption y '2'\n\n", {},
       "\nconfig t 's'\n\toption y '2'\n\n"},
      {"the same values change nothing", same, {"a", "b"}, same},
  };
  for (const row &r : rows) {
    tree.write(tree.conf("p"), r.file);
    kx_uci_free_context();
    ASSERT_EQ(kx_uci_set_list("p", "@t[0]", "l", r.values), 0) << r.name;
    ASSERT_EQ(kx_uci_commit("p"), 0) << r.name;
    EXPECT_EQ(tree.read(tree.conf("p")), r.expected) << r.name;
  }
  EXPECT_EQ(kx_uci_set_list("p", "@t[0]", "l", {"a", ""}), -1);
  EXPECT_EQ(kx_uci_set_list("p", "@none[0]", "l", {"a"}), -1);
}

TEST_F(UciAccessTest, WalkersAndVisits) {
  std::vector<std::string> seen;
  auto collect = [](const char *name, void *user) {
    static_cast<std::vector<std::string> *>(user)->push_back(name);
    return 0;
  };
  EXPECT_EQ(kx_uci_foreach_section("dhcp", "host", collect, &seen), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"router", "odd"}));
  EXPECT_EQ(kx_uci_foreach_section("dhcp", "dnsmasq", nullptr, nullptr), 2);
  EXPECT_EQ(kx_uci_foreach_section("dhcp", "host", [](const char *, void *) { return 1; }, nullptr), 0);
  EXPECT_EQ(kx_uci_foreach_section("nopkg", "host", nullptr, nullptr), -2);
  EXPECT_EQ(kx_uci_foreach_section("dhcp", "a.b", nullptr, nullptr), -1);
  std::vector<std::string> typed;
  EXPECT_EQ(kx_uci_foreach_section_prefix(
                "dhcp", "host",
                [](const char *name, const char *type, void *user) {
                  static_cast<std::vector<std::string> *>(user)->push_back(std::string(type) + ":" + name);
                  return 0;
                },
                &typed),
            3);
  EXPECT_EQ(typed, (std::vector<std::string>{"host:router", "host:odd", "hostx:off"}));

  char out[128];
  EXPECT_EQ(kx_uci_get_section_type("dhcp", "off", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "hostx");
  EXPECT_EQ(kx_uci_get_section_type("dhcp", "nosuch", out, sizeof(out)), -2);
  EXPECT_EQ(kx_uci_find_section_by_option("dhcp", "noresolv", "0", out), 0);
  EXPECT_EQ(std::string(out).substr(0, 5), "cfg02");
  EXPECT_EQ(kx_uci_find_section_by_option("dhcp", "noresolv", "7", out), -2);

  struct visit {
    std::vector<std::string> values;
    std::vector<int> plain;
  } v;
  auto cb = [](const char *value, int is_plain, void *user) {
    auto *s = static_cast<visit *>(user);
    s->values.push_back(value);
    s->plain.push_back(is_plain);
    return 0;
  };
  EXPECT_EQ(visit_uci_option_values("dhcp", "@dnsmasq[0]", "server", cb, &v), 2);
  EXPECT_EQ(visit_uci_option_values("dhcp", "router", "name", cb, &v), 1);
  EXPECT_EQ(v.values, (std::vector<std::string>{"1.1.1.1", "8.8.8.8", "gw"}));
  EXPECT_EQ(v.plain, (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(visit_uci_option_values("dhcp", "@dnsmasq[0]", "server",
                                    [](const char *, int, void *) { return 1; }, nullptr),
            -1);
  EXPECT_EQ(visit_uci_option_values("dhcp", "router", "nope", cb, &v), -2);
  EXPECT_EQ(visit_uci_option_values("dhcp", nullptr, "x", cb, &v), -1);

  // A callback that changes the package while it is walked.
  EXPECT_EQ(kx_uci_foreach_section(
                "dhcp", "host",
                [](const char *name, void *) { return kx_uci_delete("dhcp", name, nullptr); }, nullptr),
            2);
  EXPECT_EQ(kx_uci_exists("dhcp", "router", nullptr), 0);
}

TEST_F(UciAccessTest, Checksums) {
  tree.write(tree.conf("kestrelix"),
             "config settings 'settings'\n\toption a '1'\n\tlist l 'x'\n\tlist l 'y'\n\toption skip 'z'\n"
             "config section 'one'\n\toption proxy 'p1'\n"
             "config section 'two'\n\toption enabled '0'\n\toption proxy 'p2'\n");
  auto crc = [](const std::string &bytes) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), bytes.size()));
  };
  const char *skip[] = {"skip", nullptr};
  EXPECT_EQ(kx_uci_settings_crc_except("settings", skip, 2), crc("a1lxy"));
  EXPECT_EQ(kx_uci_settings_crc("settings"), crc("a1lxyskipz"));
  EXPECT_EQ(kx_uci_settings_crc("nosection"), 0u);
  // One read for many sections gives the same figures.
  const uci_settings_crcs batch;
  for (const char *name : {"settings", "one", "two", "nosection"}) EXPECT_EQ(batch.of(name), kx_uci_settings_crc(name));
  EXPECT_EQ(batch.of("settings", skip, 2), crc("a1lxy"));
  EXPECT_EQ(kx_uci_sections_crc(), crc("oneproxyp1"));

  uint32_t base = kx_uci_sections_crc();
  tree.write(tree.conf("kestrelix"),
             "config settings 'settings'\n"
             "config section 'one'\n\toption enabled '1'\n\toption proxy 'p1'\n"
             "config section 'two'\n\toption enabled '0'\n\toption proxy 'changed'\n");
  EXPECT_EQ(kx_uci_sections_crc(), base); // enabled absent -> "1", disabled section changed
  tree.write(tree.conf("kestrelix"), "config section 'one'\n\toption proxy 'p9'\n");
  EXPECT_NE(kx_uci_sections_crc(), base);
  // A file gone after a good load reads as that load.
  unlink(tree.conf("kestrelix").c_str());
  EXPECT_EQ(kx_uci_sections_crc(), crc("oneproxyp9"));
}

// What every reader of the layer answers for kestrelix, as one line.
std::string readings() {
  std::string out;
  auto add = [&out](const char *name, const std::string &value) { out += std::string(name) + "=" + value + " "; };
  char text[64] = "";
  int rc = kx_uci_get("kestrelix", "settings", "a", text, sizeof text);
  add("get", rc == 0 ? text : std::to_string(rc));
  std::vector<std::string> items;
  rc = kx_uci_get_list("kestrelix", "settings", "l", items);
  add("list", rc == 0 ? ::testing::PrintToString(items) : std::to_string(rc));
  add("foreach", std::to_string(kx_uci_foreach_section("kestrelix", "section", nullptr, nullptr)));
  add("prefix", std::to_string(kx_uci_foreach_section_prefix("kestrelix", "sect", nullptr, nullptr)));
  add("exists", std::to_string(kx_uci_exists("kestrelix", "one", nullptr)));
  rc = kx_uci_get_section_type("kestrelix", "one", text, sizeof text);
  add("type", rc == 0 ? text : std::to_string(rc));
  rc = kx_uci_find_section_by_option("kestrelix", "proxy", "p1", text, sizeof text);
  add("find", rc == 0 ? text : std::to_string(rc));
  add("enabled", std::to_string(kx_uci_section_enabled("kestrelix", "one")));
  add("crc", kx_uci_settings_crc("settings") != 0 ? "set" : "0");
  add("sections_crc", kx_uci_sections_crc() != 0 ? "set" : "0");
  add("loads", std::to_string(kx_uci_package_loads("kestrelix")));
  return out;
}

// One file through its life: broken from the start (nothing to answer
// with: "does not load", never "absent"), gone, good, gone again, emptied,
// then broken. Gone, emptied or broken after a good load, every reader of
// every thread answers with that load and the saved deltas as they stand,
// while kx_uci_package_loads tells the file as it is; a commit is refused
// and leaves the owner's file (or its absence) alone. A delete that cannot
// see the package is no "already gone".
TEST_F(UciAccessTest, AFileThatStopsLoadingReadsAsItsLastGoodLoad) {
  const std::string good =
      "config settings 'settings'\n\toption a '1'\n\tlist l 'x'\n\tlist l 'y'\n"
      "config section 'one'\n\toption enabled '1'\n\toption proxy 'p1'\n";
  const std::string broken = good + "config section 'oops\n";
  const std::string emptied = "# nothing but a comment\n\n";
  const struct {
    const char *state;
    const std::string *file;  // nullptr: no file
    const char *delta;        // a saved change of the package, or nullptr
    const char *reads;
    int set, commit, del;
    const char *reason = nullptr;  // what kx_uci_package_loads says, when checked
  } rows[] = {
      {"does not load, never loaded", &broken, nullptr,
       "get=-1 list=-1 foreach=-1 prefix=-1 exists=-1 type=-1 find=-1 enabled=-1 crc=0 sections_crc=0 loads=-1 ", -1,
       -1, -1},
      {"absent", nullptr, nullptr,
       "get=-2 list=-2 foreach=-2 prefix=-2 exists=0 type=-2 find=-2 enabled=0 crc=0 sections_crc=0 loads=-2 ", -1, -1,
       0},
      {"loads", &good, nullptr,
       "get=1 list={ \"x\", \"y\" } foreach=1 prefix=1 exists=1 type=section find=one enabled=1 crc=set "
       "sections_crc=set loads=0 ",
       0, 0, 0},
      {"gone after a good load", nullptr, nullptr,
       "get=1 list={ \"x\", \"y\" } foreach=1 prefix=1 exists=1 type=section find=one enabled=1 crc=set "
       "sections_crc=set loads=-1 ",
       0, -1, 0, "/etc/config/kestrelix is missing; run `kestrelix restore_to_default` for the defaults"},
      {"emptied after a good load", &emptied, nullptr,
       "get=1 list={ \"x\", \"y\" } foreach=1 prefix=1 exists=1 type=section find=one enabled=1 crc=set "
       "sections_crc=set loads=-1 ",
       0, -1, 0, "/etc/config/kestrelix is empty; run `kestrelix restore_to_default` for the defaults"},
      {"does not load after a good load", &broken, "kestrelix.settings.a='3'\n",
       "get=3 list={ \"x\", \"y\" } foreach=1 prefix=1 exists=1 type=section find=one enabled=1 crc=set "
       "sections_crc=set loads=-1 ",
       0, -1, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.state);
    kx_uci_free_context();
    log_capture_clear();
    if (r.file)
      tree.write(tree.conf("kestrelix"), *r.file);
    else
      unlink(tree.conf("kestrelix").c_str());
    if (r.delta) tree.write(tree.delta("kestrelix"), r.delta);
    EXPECT_EQ(readings(), r.reads);
    std::string elsewhere;
    std::thread([&elsewhere] {
      elsewhere = readings();
      kx_uci_free_context();
    }).join();
    EXPECT_EQ(elsewhere, r.reads);
    if (r.reason) {
      std::string error;
      EXPECT_EQ(kx_uci_package_loads("kestrelix", &error), -1);
      EXPECT_EQ(error, r.reason);
    }

    const std::string before = r.file ? tree.read(tree.conf("kestrelix")) : "";
    // A change is staged on what the reads see, and committed only over a
    // file that loads.
    const int set = kx_uci_set("kestrelix", "settings", "b", "2");
    EXPECT_EQ(set, r.set);
    if (set == 0) {
      EXPECT_EQ(kx_uci_commit("kestrelix"), r.commit);
    }
    EXPECT_EQ(kx_uci_delete("kestrelix", "one", nullptr), r.del);
    kx_uci_discard("kestrelix");
    if (r.commit == 0) {
      EXPECT_NE(tree.read(tree.conf("kestrelix")).find("option b '2'"), std::string::npos);
    } else if (r.file) {
      EXPECT_EQ(tree.read(tree.conf("kestrelix")), before);
    } else {
      EXPECT_FALSE(tree.exists(tree.conf("kestrelix")));
    }
  }
  std::string error;
  EXPECT_EQ(kx_uci_package_loads("kestrelix", &error), -1);
  EXPECT_EQ(error.rfind("Parse error (EOF with unterminated ')", 0), 0u) << error;
  EXPECT_TRUE(logged("[uci_manager] Refusing to commit package kestrelix: its file does not load (" + error + ")"));
  EXPECT_EQ(kx_uci_package_loads("a.b", nullptr), -1);
}

// The owner staged a change with `uci set`, then left the file half edited:
// a commit of the daemon's own change is refused, and its revert drops only
// that change. The owner's staged one stays in its delta file, still read
// on top of the last good load, and `uci changes` lists it once the file is
// mended.
TEST_F(UciAccessTest, ARefusedCommitAndItsRevertKeepTheOwnersStagedChange) {
  const std::string good = "config settings 'settings'\n\toption a '1'\n";
  tree.write(tree.conf("kestrelix"), good);
  EXPECT_EQ(get("kestrelix", "settings", "a"), "1");
  const std::string uci = std::string(KX_DOUBLES_BIN_DIR) + "/uci";
  auto run_uci = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", tree.confdir, "-t", tree.savedir});
    return run_binary(uci, args);
  };
  ASSERT_EQ(run_uci({"set", "kestrelix.settings.owner=mine"}).status, 0);
  const std::string staged = tree.read(tree.delta("kestrelix"));
  ASSERT_FALSE(staged.empty());
  tree.write(tree.conf("kestrelix"), good + "config section 'oops\n");
  kx_uci_free_context();

  ASSERT_EQ(kx_uci_set("kestrelix", "settings", "own", "daemon"), 0);
  EXPECT_EQ(kx_uci_commit("kestrelix"), -1);
  EXPECT_TRUE(logged("[uci_manager] Refusing to commit package kestrelix: its file does not load (Parse error"));
  EXPECT_EQ(kx_uci_revert("kestrelix"), 0);
  EXPECT_EQ(tree.read(tree.delta("kestrelix")), staged);
  int rc = 0;
  get("kestrelix", "settings", "own", &rc);
  EXPECT_EQ(rc, -2);
  EXPECT_EQ(get("kestrelix", "settings", "owner"), "mine");

  tree.write(tree.conf("kestrelix"), good);
  const run_result changes = run_uci({"changes", "kestrelix"});
  EXPECT_EQ(changes.status, 0) << changes.err;
  EXPECT_EQ(changes.out, "kestrelix.settings.owner='mine'\n");
}

// A package that loaded well and is still loaded here when the owner
// deletes, empties or breaks its file, with the owner's `uci set` staged:
// our change's commit is refused and named, the owner's delta stays byte
// for byte and the file as the owner left it (a deleted one is not made
// again, an empty one not rewritten).
TEST_F(UciAccessTest, ACommitOverAFileThatStoppedLoadingSinceTheLoadIsRefused) {
  const struct {
    const char *package, *section, *file;
  } packages[] = {
      {"kestrelix", "settings", "config settings 'settings'\n\toption a '1'\n"},
      {"network", "lan", "config interface 'lan'\n\toption proto 'static'\n"},
      {"dhcp", "main", "config dnsmasq 'main'\n\toption cachesize '150'\n"},
  };
  const struct {
    const char *edit;
    const char *text;    // nullptr: deleted
    const char *reason;  // after "/etc/config/<package>", or the whole parse error
  } edits[] = {
      {"deleted", nullptr, " is missing"},
      {"emptied", "", " is empty"},
      {"broken", "config t 'half\n", "Parse error (EOF with unterminated ') at line 1, byte 15"},
  };
  const std::string uci = std::string(KX_DOUBLES_BIN_DIR) + "/uci";
  for (const auto &pkg : packages) {
    for (const auto &e : edits) {
      SCOPED_TRACE(std::string(pkg.package) + " " + e.edit);
      kx_uci_free_context();
      log_capture_clear();
      unlink(tree.delta(pkg.package).c_str());
      tree.write(tree.conf(pkg.package), pkg.file);
      char got[16];
      ASSERT_EQ(kx_uci_get(pkg.package, pkg.section, nullptr, got, sizeof(got)), 0);
      const std::string owner = std::string(pkg.package) + "." + pkg.section + ".cachesize=1000";
      ASSERT_EQ(run_binary(uci, {"-c", tree.confdir, "-t", tree.savedir, "set", owner}).status, 0);
      const std::string staged = tree.read(tree.delta(pkg.package));
      ASSERT_FALSE(staged.empty());
      if (e.text)
        tree.write(tree.conf(pkg.package), e.text);
      else
        ASSERT_EQ(unlink(tree.conf(pkg.package).c_str()), 0);

      ASSERT_EQ(kx_uci_set(pkg.package, pkg.section, "ours", "1"), 0);
      EXPECT_EQ(kx_uci_commit(pkg.package), -1);
      std::string reason = e.reason;
      if (reason[0] == ' ') {  // the file named, and for ours the word that gives the defaults
        reason = "/etc/config/" + std::string(pkg.package) + reason;
        if (std::string(pkg.package) == "kestrelix") reason += "; run `kestrelix restore_to_default` for the defaults";
      }
      EXPECT_TRUE(logged("[uci_manager] Refusing to commit package " + std::string(pkg.package) +
                         ": its file does not load (" + reason + ")"));
      EXPECT_FALSE(logged("Committed changes to package"));
      EXPECT_EQ(tree.read(tree.delta(pkg.package)), staged);
      if (e.text)
        EXPECT_EQ(tree.read(tree.conf(pkg.package)), e.text);
      else
        EXPECT_FALSE(tree.exists(tree.conf(pkg.package)));
    }
  }
}

// The owner's `uci set` + `uci commit` in a loop through the stand-in,
// which lets its lock go before its rename as the platform's tool does,
// beside our commits of the same package in a loop: every change the
// owner's commit reported is in the file at the end. (Ours may be lost to
// the owner's tool: that is the platform's own window.) The package is
// large enough that ours takes longer to write than the stand-in's window
// stays open: its rename lands while ours is being made.
TEST_F(UciAccessTest, TheOwnersCommitsAreNeverRenamedOverByOurs) {
  std::string text = "config settings 'settings'\n";
  for (int i = 0; i < 400; ++i) text += "\toption o" + std::to_string(i) + " 'value'\n";
  tree.write(tree.conf("kestrelix"), text);
  const std::string uci = std::string(KX_DOUBLES_BIN_DIR) + "/uci";
  std::atomic<bool> stop{false};
  int ours = 0;
  std::thread daemon([&] {
    while (!stop.load()) {
      const std::string value = std::to_string(ours);
      if (kx_uci_set("kestrelix", "settings", "ours", value.c_str()) == 0 && kx_uci_commit("kestrelix") == 0) ++ours;
    }
    kx_uci_free_context();
  });
  // The owner stages in a save dir of its own: each change reaches the
  // file through the owner's commit, never through one of ours.
  const std::string owner_dir = tree.root + "/owner";
  ASSERT_EQ(mkdir(owner_dir.c_str(), 0700), 0);
  constexpr int kOwnerChanges = 30;
  int committed = 0;
  for (int i = 0; i < kOwnerChanges; ++i) {
    const std::string change = "kestrelix.settings.owner" + std::to_string(i) + "=1";
    if (run_binary(uci, {"-c", tree.confdir, "-t", owner_dir, "set", change}).status == 0 &&
        run_binary(uci, {"-c", tree.confdir, "-t", owner_dir, "commit", "kestrelix"}).status == 0)
      ++committed;
  }
  stop = true;
  daemon.join();
  EXPECT_EQ(committed, kOwnerChanges);
  EXPECT_GT(ours, 0);
  const std::string file = tree.read(tree.conf("kestrelix"));
  for (int i = 0; i < kOwnerChanges; ++i)
    EXPECT_NE(file.find("option owner" + std::to_string(i) + " '1'"), std::string::npos) << "owner" << i;
}

TEST_F(UciAccessTest, NetworkSectionsOfATypeAreDeletedSixtyFourAtATime) {
  std::string text = "config interface 'lan'\n";
  for (int i = 0; i < 70; ++i) text += "config wireguard_wg0\n\toption public_key 'k" + std::to_string(i) + "'\n";
  tree.write(tree.conf("network"), text);
  EXPECT_EQ(network_delete_sections_of_type("wireguard_wg0"), 64);
  EXPECT_TRUE(logged("Deleted 64 sections of type 'wireguard_wg0' from network"));
  EXPECT_EQ(kx_uci_foreach_section("network", "wireguard_wg0", nullptr, nullptr), 6);
  EXPECT_EQ(network_delete_sections_of_type(""), -1);
  EXPECT_EQ(network_delete_sections_of_type(nullptr), -1);
}

TEST_F(UciAccessTest, MutedModulesComeFromSettings) {
  std::vector<std::string> names{"untouched"};
  EXPECT_EQ(kx_uci_read_muted_modules(names), -1); // no kestrelix package
  EXPECT_EQ(names, std::vector<std::string>{"untouched"});
  std::string text = "config settings 'settings'\n\toption log_dns_manager '0'\n\toption log_daemon '1'\n"
                     "\tlist log_listed '0'\n\toption other '0'\n\toption log_" +
                     std::string(60, 'm') + " '0'\n";
  tree.write(tree.conf("kestrelix"), text);
  ASSERT_EQ(kx_uci_set("kestrelix", "settings", "log_staged", "0"), 0); // fresh context: not seen
  EXPECT_EQ(kx_uci_read_muted_modules(names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"dns_manager", std::string(47, 'm')}));
}

TEST_F(UciAccessTest, InitScripts) {
  std::string script = tree.root + "/init d";
  tree.write(script,
             "#!/bin/sh\n"
             "case \"$1\" in enabled) exit 1;; start) exit 0;; *) echo \"$1\" > \"$(dirname \"$0\")/arg\"; exit 4;; esac\n");
  EXPECT_EQ(init_script_run(script.c_str(), "start"), -1); // not executable yet
  EXPECT_EQ(init_script_is_enabled(script.c_str()), -1);
  chmod(script.c_str(), 0755);
  EXPECT_EQ(init_script_run(script.c_str(), "start"), 0);
  EXPECT_EQ(init_script_is_enabled(script.c_str()), 0);
  // The action is one word, whatever it holds.
  EXPECT_EQ(init_script_run(script.c_str(), "x; touch pwned"), 4);
  EXPECT_EQ(tree.read(tree.root + "/arg"), "x; touch pwned\n");
  EXPECT_FALSE(tree.exists("pwned"));
  EXPECT_EQ(init_script_run(script.c_str(), std::string(5000, 'a').c_str()), -1);
  EXPECT_EQ(init_script_run(nullptr, "start"), -1);
  EXPECT_EQ(init_script_run(tree.root.c_str(), "start"), -1); // a directory
}

}  // namespace
