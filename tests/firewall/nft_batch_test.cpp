// The batch manager against the recording backend (what would reach
// nftables, as text) and against the real libnftables in a private netns.
#include "firewall/nft_batch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/environment.h"
#include "firewall/nft_manager.h"
#include "lists/list_registries.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/ubus_test_util.h"
#include "tests/support/nft_recording_backend.h"

namespace {

struct batch_fixture : ::testing::Test {
  ubus_test_tmpdir root;
  std::optional<env_fake_scope> env;
  void SetUp() override {
    ASSERT_EQ(net_test::sh("mkdir -p '" + root.path + "/var/run' '" + root.path + "/tmp/kestrelix'"), 0);
    env.emplace(root.path);
    log_capture_start();
  }
  void TearDown() override { log_capture_stop(); }
  std::string failed_copy() { return slurp(root.path + NFT_FAILED_BATCH_FILE); }
  int batch_files() {
    return net_test::sh("ls '" + root.path + "/var/run' | grep -q kestrelix.nft") == 0 ? 1 : 0;
  }
};

TEST_F(batch_fixture, AppliesTheLinesAsOneScriptAndRemovesTheFile) {
  nft_recording_backend rec;
  nft_batch_ptr b = nft_batch_begin();
  ASSERT_TRUE(b);
  ASSERT_EQ(nft_batch_add(b.get(), "add table inet %s", "kestrelix"), 0);
  ASSERT_EQ(nft_batch_add(b.get(), "%s", "add set inet kestrelix x { type ipv4_addr; }"), 0);
  std::string text;
  ASSERT_EQ(nft_batch_read_text(b.get(), text), 0);
  EXPECT_EQ(text, "add table inet kestrelix\nadd set inet kestrelix x { type ipv4_addr; }\n");
  EXPECT_EQ(batch_files(), 1);
  EXPECT_EQ(nft_batch_apply(std::move(b)), 0);
  ASSERT_EQ(rec.texts().size(), 1u);
  EXPECT_EQ(rec.texts()[0], text);
  EXPECT_EQ(batch_files(), 0);
}

TEST_F(batch_fixture, RefusalsNeverReachNftablesAndKeepACopy) {
  nft_recording_backend rec;
  {  // empty: nothing to do, success
    nft_batch_ptr b = nft_batch_begin();
    EXPECT_EQ(nft_batch_apply(std::move(b)), 0);
    EXPECT_TRUE(logged("Empty batch, nothing to apply"));
  }
  {  // the comma form of the set properties
    nft_batch_ptr b = nft_batch_begin();
    nft_batch_add(b.get(), "add set inet kestrelix s { type ipv4_addr; flags interval, auto-merge; }");
    EXPECT_EQ(nft_batch_apply(std::move(b)), -1);
    EXPECT_TRUE(logged("Invalid nft batch saved in /tmp/kestrelix/nft_failed/last_batch.nft"));
    EXPECT_NE(failed_copy().find("flags interval, auto-merge;"), std::string::npos);
  }
  {  // a sticky write error
    nft_batch_ptr b = nft_batch_begin();
    nft_batch_add(b.get(), "add table inet kestrelix");
    b->error = true;
    EXPECT_EQ(nft_batch_add(b.get(), "add table inet other"), -1);
    EXPECT_EQ(nft_batch_apply(std::move(b)), -1);
    EXPECT_TRUE(logged("Batch has errors, aborting"));
  }
  EXPECT_TRUE(rec.texts().empty());
  EXPECT_EQ(batch_files(), 0);
}

TEST_F(batch_fixture, ReadBackLimitIsFiftyMebibytes) {
  for (size_t size : {NFT_BATCH_TEXT_MAX, NFT_BATCH_TEXT_MAX + 1}) {
    nft_batch_ptr b = nft_batch_begin();
    std::string line(size - 1, '#');
    ASSERT_EQ(nft_batch_add(b.get(), "%s", line.c_str()), 0);
    std::string text;
    EXPECT_EQ(nft_batch_read_text(b.get(), text), size == NFT_BATCH_TEXT_MAX ? 0 : -1) << size;
  }
}

TEST_F(batch_fixture, RejectedBatchLeavesTheOldTableAndLogsNftablesError) {
  ASSERT_TRUE(net_test::enter_private_netns());
  nft_batch_ptr b = nft_batch_begin();
  nft_batch_add(b.get(), "add table inet kestrelix");
  nft_batch_add(b.get(), "add chain inet kestrelix keep");
  ASSERT_EQ(nft_batch_apply(std::move(b)), 0);
  b = nft_batch_begin();
  nft_batch_add(b.get(), "delete chain inet kestrelix keep");
  nft_batch_add(b.get(), "add rule inet kestrelix nosuchchain counter");
  EXPECT_EQ(nft_batch_apply(std::move(b)), -1);
  EXPECT_TRUE(logged("nft apply error: "));
  EXPECT_TRUE(logged("Failed nft batch apply saved in /tmp/kestrelix/nft_failed/last_batch.nft"));
  EXPECT_NE(failed_copy().find("nosuchchain"), std::string::npos);
  EXPECT_EQ(nft_count_chains("inet", "kestrelix"), 1);
  EXPECT_EQ(nft_delete_table(), 0);
  EXPECT_EQ(nft_table_exists("kestrelix"), 0);
  EXPECT_EQ(nft_delete_table(), 0);  // already gone
}

nft_interval_list_ptr intervals(std::initializer_list<const char *> entries) {
  nft_interval_collector collected(false);
  for (const char *e : entries) collected.add(e);
  return collected.take_merged();
}

// A batch of three list sets and one of the table itself, loaded behind its
// script.
nft_batch_ptr three_lists_and_a_table_set() {
  nft_batch_ptr b = nft_batch_begin();
  nft_batch_add(b.get(), "add table inet kestrelix");
  const char *sets[] = {"la", "lb", "global_exclude_ip", "lc"};
  for (const char *set : sets) {
    nft_batch_add(b.get(), "add set inet kestrelix %s { type ipv4_addr; flags interval; auto-merge; }", set);
    nft_load_owner owner;
    if (set[0] == 'l') owner = {"main", std::string("list-") + set, std::string("/lists/") + set + ".json"};
    nft_batch_add_intervals(b.get(), set, intervals({"192.0.2.0/24", "198.51.100.7"}), owner);
  }
  return b;
}

// The kernel refuses one set's elements: that set is emptied, its list named
// with its section and noted missing, every other set loads and the batch
// counts as applied (no rollback). A set of the table itself is named by its
// own ERR alone. Only a refused set that cannot be emptied fails the batch:
// it may hold part of its list.
TEST_F(batch_fixture, ARefusedLoadCostsItsSetAlone) {
  struct row {
    const char *what;
    const char *refused;
    bool flush_refused;
    int result;
    const char *list;  // named missing; none for a set of the table
  };
  const row rows[] = {
      {"a list's set", "lb", false, 0, "list-lb"},
      {"the table's own set", "global_exclude_ip", false, 0, nullptr},
      {"a set that cannot be emptied", "lb", true, -1, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    log_capture_clear();
    lists_loader_reset_section_stats();
    lists_report_forget();
    nft_recording_backend rec;
    const std::string load = std::string("add element inet kestrelix ") + r.refused + " ";
    const std::string flush = std::string("flush set inet kestrelix ") + r.refused;
    rec.respond([&](const std::string &text, std::string &, std::string &err) {
      if (text.rfind(load, 0) == 0 || (r.flush_refused && text == flush)) {
        err = "Error: Could not process rule: No space left on device";
        return -1;
      }
      return 0;
    });
    size_t refused = 99;
    EXPECT_EQ(nft_batch_apply(three_lists_and_a_table_set(), &refused), r.result);
    EXPECT_TRUE(logged(std::string("Element load into set ") + r.refused +
                       " refused: Error: Could not process rule: No space left on device"));
    EXPECT_NE(std::find(rec.texts().begin(), rec.texts().end(), flush), rec.texts().end());
    std::vector<std::string> loaded;
    for (const std::string &t : rec.texts())
      if (t.rfind("add element inet kestrelix ", 0) == 0) loaded.push_back(t.substr(27, t.find(' ', 27) - 27));
    const std::vector<std::string> expected =
        r.result == 0 ? std::vector<std::string>{"la", "lb", "global_exclude_ip", "lc"} : std::vector<std::string>{"la", "lb"};
    EXPECT_EQ(loaded, expected);
    json_object *missing = lists_loader_missing_lists("main");
    if (r.list) {
      EXPECT_EQ(refused, 1u);
      EXPECT_TRUE(logged(std::string("Section main: list ") + r.list + " not applied: /lists/lb.json cannot be loaded into its nft set"));
      ASSERT_NE(missing, nullptr);
      ASSERT_EQ(json_object_array_length(missing), 1u);
      EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(missing, 0)), r.list);
    } else {
      EXPECT_EQ(logged_count(" not applied: "), 0);
      EXPECT_EQ(missing, nullptr);
    }
    EXPECT_EQ(logged("Failed nft element load saved in /tmp/kestrelix/nft_failed/last_batch.nft"), r.result != 0);
    EXPECT_EQ(batch_files(), 0);
  }
  lists_loader_reset_section_stats();
  lists_report_forget();
}

// The same against the kernel: a set too small for its list refuses the
// load; it ends empty, and the sets around it hold their elements.
TEST_F(batch_fixture, ASetTheKernelRefusesEndsEmptyBesideTheOthers) {
  ASSERT_TRUE(net_test::enter_private_netns());
  struct table_gone {
    ~table_gone() { net_test::sh("nft delete table inet kestrelix 2>/dev/null"); }
  } cleanup;
  lists_loader_reset_section_stats();
  lists_report_forget();
  nft_batch_ptr b = nft_batch_begin();
  nft_batch_add(b.get(), "add table inet kestrelix");
  nft_batch_add(b.get(), "add set inet kestrelix before { type ipv4_addr; flags interval; auto-merge; }");
  nft_batch_add(b.get(), "add set inet kestrelix small { type ipv4_addr; flags interval; size 2; }");
  nft_batch_add(b.get(), "add set inet kestrelix after { type ipv4_addr; flags interval; auto-merge; }");
  for (const char *set : {"before", "small", "after"})
    nft_batch_add_intervals(b.get(), set, intervals({"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"}),
                            {"main", std::string("list-") + set, std::string("/lists/") + set + ".json"});
  size_t refused = 0;
  ASSERT_EQ(nft_batch_apply(std::move(b), &refused), 0);
  EXPECT_EQ(refused, 1u);
  EXPECT_TRUE(logged("Element load into set small refused: "));
  EXPECT_TRUE(logged("Section main: list list-small not applied: /lists/small.json cannot be loaded into its nft set"));
  for (const char *set : {"before", "after"})
    EXPECT_EQ(net_test::sh(std::string("nft get element inet kestrelix ") + set + " '{ 203.0.113.9 }' >/dev/null"), 0) << set;
  const std::string small = net_test::sh_out("nft list set inet kestrelix small");
  EXPECT_EQ(small.find("elements"), std::string::npos) << small;
  lists_loader_reset_section_stats();
  lists_report_forget();
}

TEST(nft_wrapper, ProbesTellMissingFromFailed) {
  nft_recording_backend rec;
  rec.respond([](const std::string &text, std::string &, std::string &err) {
    if (text.find("gone") != std::string::npos) err = "Error: No such file or directory\n";
    else err = "Error: Operation not permitted\n";
    return -1;
  });
  EXPECT_EQ(nft_table_exists("gone"), 0);
  EXPECT_EQ(nft_table_exists("other"), -1);
  EXPECT_EQ(nft_table_exists("bad name"), -1);
  size_t ran = rec.texts().size();
  EXPECT_EQ(nft_wrapper_table_exists("inet", "1digit"), -1);
  EXPECT_EQ(rec.texts().size(), ran);  // invalid names never reach nftables
  EXPECT_EQ(nft_exec("nft list ruleset"), -1);
  EXPECT_EQ(rec.texts().back(), "list ruleset");
}

TEST(nft_wrapper, CountsOwnChainsAndForeignMarks) {
  nft_recording_backend rec;
  rec.respond([](const std::string &text, std::string &out, std::string &) {
    if (text == "list chains inet")
      out = "table inet fw4 {\n\tchain input {\n\t}\n}\ntable inet kestrelix {\n\tchain mangle {\n\t}\n\tchain proxy "
            "{\n\t}\n}\ntable inet zz {\n\tchain a {\n\t}\n}\n";
    else
      out = "table inet kestrelix {\n\tchain m {\n\t\tmeta mark set 0x1\n\t}\n}\ntable ip other {\n\tchain c "
            "{\n\t\tmeta mark set 0x2\n\t\tmeta mark set 0x3\n\t}\n}\n";
    return 0;
  });
  EXPECT_EQ(nft_count_chains("inet", "kestrelix"), 2);
  EXPECT_EQ(nft_count_chains("inet", "absent"), 0);
  EXPECT_EQ(nft_count_foreign_mark_rules(), 2);
  EXPECT_EQ(rec.texts().back(), "-t list ruleset") << "a set's elements are never fetched to count rules";
}

// Against the kernel: the listing the count reads holds every rule and set
// declaration, and none of what the sets hold (the daemon's may hold 200,000
// addresses, other software's as many).
TEST(nft_wrapper, ForeignMarksAreCountedFromRulesWithoutSetContents) {
  ASSERT_TRUE(net_test::enter_private_netns());
  ASSERT_EQ(net_test::sh("nft 'add table inet kestrelix; "
                         "add set inet kestrelix user_subnets { type ipv4_addr; flags interval; }; "
                         "add element inet kestrelix user_subnets { 198.51.100.0/24, 203.0.113.7 }; "
                         "add chain inet kestrelix m; add rule inet kestrelix m meta mark set 0x1; "
                         "add table ip other; add set ip other s { type ipv4_addr; }; "
                         "add element ip other s { 192.0.2.9 }; add chain ip other c; "
                         "add rule ip other c ip saddr @s meta mark set 0x2; add rule ip other c meta mark set 0x3'"),
            0);
  EXPECT_EQ(nft_count_foreign_mark_rules(), 2);
  std::string listing;
  ASSERT_EQ(nft_list_ruleset_terse(listing), 0);
  for (const char *declared : {"set user_subnets", "set s", "ip saddr @s meta mark set 0x00000002"})
    EXPECT_NE(listing.find(declared), std::string::npos) << declared << "\n" << listing;
  for (const char *element : {"198.51.100.0", "203.0.113.7", "192.0.2.9"})
    EXPECT_EQ(listing.find(element), std::string::npos) << element << "\n" << listing;
}

}  // namespace
