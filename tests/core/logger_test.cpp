// The logger: level and mute filters, the line forms of each sink, worker
// log groups with their budgets, and the rotated file sink.
#include "core/logger.h"
#include "core/logger_module_filters.h"

#include "core/environment.h"
#include "core/uci_access.h"
#include "log_capture.h"
#include "platform/fallible_alloc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <latch>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx-logger-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_capture_start();
    logger_set_level(LOG_LEVEL_INFO);
    logger_set_sinks(LOGGER_SINK_SYSLOG);
    logger_set_muted_modules(nullptr, 0);
  }
  void TearDown() override {
    logger_group_end();
    logger_set_file("");
    logger_shutdown();
    log_capture_stop();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto &l : logged_entries()) out.push_back(l.text);
    return out;
  }
  std::string dir_;
};

TEST_F(LoggerTest, LevelFilterDropsLinesAboveTheLevelAndOutOfRange) {
  logger_log(LOG_LEVEL_DEBUG, "daemon", "hidden");
  logger_log(9, "daemon", "never");
  logger_log(-1, "daemon", "never");
  EXPECT_TRUE(logged_entries().empty());
  logger_set_level(LOG_LEVEL_DEBUG);
  logger_log(LOG_LEVEL_DEBUG, "daemon", "shown");
  logger_log(9, "daemon", "never");
  ASSERT_EQ(logged_entries().size(), 1u);
  EXPECT_EQ(logged_entries()[0].text, "[daemon] shown");
  EXPECT_EQ(logged_entries()[0].priority, LOG_LEVEL_DEBUG);
  logger_set_level(12);  // ignored
  EXPECT_EQ(logger_get_level(), LOG_LEVEL_DEBUG);
}

// A level written as a constant reaches the log through that level's own
// entry, any other through logger_log itself: both carry the level they name.
TEST_F(LoggerTest, EachLevelIsWrittenAsItselfNamedAsAConstantOrAtRunTime) {
  logger_set_level(LOG_LEVEL_DEBUG);
  logger_log(LOG_LEVEL_EMERG, "daemon", "line %d", 0);
  logger_log(LOG_LEVEL_ALERT, "daemon", "line %d", 1);
  logger_log(LOG_LEVEL_CRIT, "daemon", "line %d", 2);
  logger_log(LOG_LEVEL_ERR, "daemon", "line %d", 3);
  logger_log(LOG_LEVEL_WARN, "daemon", "line %d", 4);
  logger_log(LOG_LEVEL_NOTICE, "daemon", "line %d", 5);
  logger_log(LOG_LEVEL_INFO, "daemon", "line %d", 6);
  logger_log(LOG_LEVEL_DEBUG, "daemon", "line %d", 7);
  for (int level = LOG_LEVEL_EMERG; level <= LOG_LEVEL_DEBUG; ++level) logger_log(level, "daemon", "line %d", level);
  ASSERT_EQ(logged_entries().size(), 16u);
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(logged_entries()[i].priority, int(i % 8)) << i;
    EXPECT_EQ(logged_entries()[i].text, "[daemon] line " + std::to_string(i % 8)) << i;
  }
}

TEST_F(LoggerTest, NothingIsWrittenBeforeInitOrAfterShutdown) {
  logger_shutdown();
  logger_log(LOG_LEVEL_ERR, "daemon", "dropped");
  EXPECT_TRUE(logged_entries().empty());
  logger_init();
  logger_log(LOG_LEVEL_ERR, "daemon", "kept");
  EXPECT_EQ(texts(), std::vector<std::string>{"[daemon] kept"});
}

TEST_F(LoggerTest, MutedModuleKeepsWarningsAndWorse) {
  const char *muted[] = {"dns_manager"};
  logger_set_muted_modules(muted, 1);
  logger_log(LOG_LEVEL_INFO, "dns_manager", "quiet");
  logger_log(LOG_LEVEL_NOTICE, "dns_manager", "quiet");
  logger_log(LOG_LEVEL_WARN, "dns_manager", "loud");
  logger_log(LOG_LEVEL_INFO, "DNS_MANAGER", "other module");
  EXPECT_EQ(texts(), (std::vector<std::string>{"[dns_manager] loud", "[DNS_MANAGER] other module"}));
}

TEST_F(LoggerTest, MuteTableHoldsAtMost64NamesOf47Characters) {
  std::vector<std::string> names;
  for (int i = 0; i < 65; ++i) names.push_back("module_" + std::to_string(i));
  names[0] = std::string(60, 'm');
  std::vector<const char *> ptrs;
  for (auto &n : names) ptrs.push_back(n.c_str());
  logger_set_muted_modules(ptrs.data(), ptrs.size());
  EXPECT_EQ(logger_muted_module_count(), 64u);
  logger_log(LOG_LEVEL_INFO, "module_64", "the 65th is not muted");
  logger_log(LOG_LEVEL_INFO, std::string(47, 'm').c_str(), "cut name is muted");
  EXPECT_EQ(texts(), std::vector<std::string>{"[module_64] the 65th is not muted"});
}

TEST_F(LoggerTest, ModuleFiltersComeFromSettingsOptionsSetToZero) {
  std::string confdir = dir_ + "/etc/config", deltadir = dir_ + "/tmp/.uci";
  ASSERT_EQ(mkdir((dir_ + "/etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(confdir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/tmp").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(deltadir.c_str(), 0755), 0);
  std::ofstream(confdir + "/kestrelix") << "config settings 'settings'\n"
                                          "\toption log_dns_manager '0'\n"
                                          "\toption log_daemon 'false'\n"
                                          "\toption log_level '0'\n"
                                          "\tlist log_health_monitor '0'\n"
                                          "config section 'other'\n"
                                          "\toption log_config_loader '0'\n";
  std::optional<env_fake_scope> env(std::in_place, dir_);
  logger_load_module_filters();
  logger_log(LOG_LEVEL_INFO, "dns_manager", "muted");
  logger_log(LOG_LEVEL_WARN, "dns_manager", "still written");
  logger_log(LOG_LEVEL_INFO, "daemon", "\"false\" mutes nothing");
  logger_log(LOG_LEVEL_INFO, "health_monitor", "lists do not mute");
  logger_log(LOG_LEVEL_INFO, "config_loader", "only the settings section counts");
  EXPECT_EQ(texts(), (std::vector<std::string>{"[dns_manager] still written", "[daemon] \"false\" mutes nothing",
                                               "[health_monitor] lists do not mute",
                                               "[config_loader] only the settings section counts"}));
  EXPECT_EQ(logger_muted_module_count(), 2u);  // dns_manager and level

  // A package that cannot be loaded keeps the table.
  env.emplace(dir_ + "/missing");
  logger_load_module_filters();
  EXPECT_EQ(logger_muted_module_count(), 2u);
}

TEST_F(LoggerTest, SinkFormsOfOneInfoLine) {
  std::string path = dir_ + "/kestrelix.log";
  ASSERT_EQ(logger_set_file(path), 0);
  logger_set_sinks(LOGGER_SINK_SYSLOG | LOGGER_SINK_FILE);
  logger_log(LOG_LEVEL_INFO, "daemon", "Kestrelix daemon started");
  logger_log(LOG_LEVEL_WARN, nullptr, "no module");

  ASSERT_EQ(logged_entries().size(), 2u);
  EXPECT_EQ(logged_entries()[0].priority, 6);
  EXPECT_EQ(logged_entries()[0].text, "[daemon] Kestrelix daemon started");
  EXPECT_EQ(logged_entries()[1].text, "no module");

  std::string file = slurp(path);
  std::regex expected(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[INFO\] \[daemon\] Kestrelix daemon started\n)"
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[WARN\] no module\n)");
  EXPECT_TRUE(std::regex_match(file, expected)) << file;
}

TEST_F(LoggerTest, LongMessagesAreCutTo511Characters) {
  logger_log(LOG_LEVEL_ERR, nullptr, "%s", std::string(2000, 'x').c_str());
  ASSERT_EQ(logged_entries().size(), 1u);
  EXPECT_EQ(logged_entries()[0].text, std::string(511, 'x'));
}

TEST_F(LoggerTest, LongMessagesAreCutBetweenCharacters) {
  std::string cyrillic;
  for (int i = 0; i < 400; i++) cyrillic += "ж";  // two bytes each: byte 511 starts a character's second half
  std::string emoji = "x";
  for (int i = 0; i < 200; i++) emoji += "\xF0\x9F\x98\x80";  // four bytes each after one ASCII byte
  logger_log(LOG_LEVEL_ERR, nullptr, "%s", cyrillic.c_str());
  logger_log(LOG_LEVEL_ERR, nullptr, "%s", emoji.c_str());
  const auto entries = logged_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, cyrillic.substr(0, 510));
  EXPECT_EQ(entries[1].text, emoji.substr(0, 509));
}

TEST_F(LoggerTest, TraceLinesOnlyWhileEnabled) {
  logger_set_level(LOG_LEVEL_DEBUG);
  logger_trace_enter("config_reload", "config_apply");
  logger_set_trace(true);
  logger_trace_enter("config_reload", "config_apply");
  EXPECT_EQ(logger_trace_exit("config_reload", "config_apply", -1), -1);
  logger_set_trace(false);
  EXPECT_EQ(texts(), (std::vector<std::string>{"[config_reload] >>> ENTER config_apply()",
                                               "[config_reload] <<< EXIT config_apply() -> -1"}));
}

TEST_F(LoggerTest, GroupHoldsLinesUntilAWarningOrItsEnd) {
  std::thread worker([] {
    ASSERT_EQ(logger_group_begin(), 0);
    EXPECT_EQ(logger_group_begin(), -1);  // the first group stays
    logger_log(LOG_LEVEL_INFO, "config_proxies", "one");
    logger_log(LOG_LEVEL_INFO, "config_proxies", "two");
    logger_log(LOG_LEVEL_INFO, "config_proxies", "three");
    EXPECT_TRUE(logged_entries().empty());
    logger_log(LOG_LEVEL_WARN, "config_proxies", "warn");
    EXPECT_EQ(logged_entries().size(), 4u);
    logger_log(LOG_LEVEL_INFO, "config_proxies", "tail");
    EXPECT_EQ(logged_entries().size(), 4u);
    logger_group_end();
  });
  worker.join();
  EXPECT_EQ(texts(), (std::vector<std::string>{"[config_proxies] one", "[config_proxies] two",
                                               "[config_proxies] three", "[config_proxies] warn",
                                               "[config_proxies] tail"}));
  EXPECT_EQ(logger_budget_in_use(), 0u);
}

TEST_F(LoggerTest, ExhaustedGroupBudgetDisablesGroupingWithoutLosingLines) {
  const std::string text(400, 'a');
  const size_t cost = 32 + strlen("config_proxies") + 1 + text.size() + 1;
  const size_t fitting = LOGGER_GROUP_BUDGET / cost;
  std::thread worker([&] {
    ASSERT_EQ(logger_group_begin(), 0);
    for (size_t i = 0; i < fitting; ++i) logger_log(LOG_LEVEL_INFO, "config_proxies", "%s", text.c_str());
    EXPECT_TRUE(logged_entries().empty());
    logger_log(LOG_LEVEL_INFO, "config_proxies", "%s!", text.c_str());  // does not fit
    logger_log(LOG_LEVEL_INFO, "config_proxies", "direct");
    logger_group_end();
  });
  worker.join();
  ASSERT_EQ(logged_entries().size(), fitting + 3);
  EXPECT_EQ(logged_entries()[fitting].text, "[logger] Worker log grouping disabled: memory budget reached");
  EXPECT_EQ(logged_entries()[fitting].priority, LOG_LEVEL_WARN);
  EXPECT_EQ(logged_entries()[fitting + 1].text, "[config_proxies] " + text + "!");
  EXPECT_EQ(logged_entries()[fitting + 2].text, "[config_proxies] direct");
  EXPECT_EQ(logger_budget_in_use(), 0u);
}

// Memory refused for a group, or for a line of it, is the group's end, never
// a lost line: the thread logs directly from then on.
TEST_F(LoggerTest, RefusedMemoryForAGroupLineDisablesGroupingWithoutLosingLines) {
  const std::string text(100, 'c');
  std::thread worker([&] {
    alloc_refuse_above(1);
    EXPECT_EQ(logger_group_begin(), -1);
    alloc_refuse_above(0);
    logger_log(LOG_LEVEL_INFO, "config_proxies", "ungrouped");
    ASSERT_EQ(logger_group_begin(), 0);
    logger_log(LOG_LEVEL_INFO, "config_proxies", "held");
    alloc_refuse_above(1);
    logger_log(LOG_LEVEL_INFO, "config_proxies", "%s", text.c_str());
    alloc_refuse_above(0);
    logger_log(LOG_LEVEL_INFO, "config_proxies", "direct");
    logger_group_end();
  });
  worker.join();
  EXPECT_EQ(texts(), (std::vector<std::string>{"[config_proxies] ungrouped", "[config_proxies] held",
                                               "[logger] Worker log grouping disabled: memory allocation failed",
                                               "[config_proxies] " + text, "[config_proxies] direct"}));
  EXPECT_EQ(logged_entries()[2].priority, LOG_LEVEL_WARN);
  EXPECT_EQ(logger_budget_in_use(), 0u);
}

TEST_F(LoggerTest, ProcessBudgetIsSharedByAllGroups) {
  logger_budget_release(LOGGER_TOTAL_BUDGET * 2);  // clamps at zero
  EXPECT_EQ(logger_budget_in_use(), 0u);
  const std::string text(450, 'b');
  std::vector<std::thread> workers;
  std::atomic<int> disabled{0};
  // Nine groups each within their own limit cannot all fit into the shared
  // 4 MiB while every one of them still holds its lines.
  std::latch all_logged(9);
  for (int w = 0; w < 9; ++w) {
    workers.emplace_back([&] {
      ASSERT_EQ(logger_group_begin(), 0);
      for (int i = 0; i < 1000; ++i) logger_log(LOG_LEVEL_INFO, "lists_loader", "%s", text.c_str());
      all_logged.arrive_and_wait();
      logger_group_end();
    });
  }
  for (auto &t : workers) t.join();
  for (const auto &l : logged_entries())
    if (l.text == "[logger] Worker log grouping disabled: memory budget reached") disabled++;
  EXPECT_GE(disabled.load(), 1);
  EXPECT_EQ(logged_entries().size() - disabled.load(), 9u * 1000u);
  EXPECT_EQ(logger_budget_in_use(), 0u);
}

TEST_F(LoggerTest, FileSinkRotatesKeepingThreeGenerations) {
  std::string path = dir_ + "/kx.log";
  for (int g = 1; g <= 3; ++g) std::ofstream(path + "." + std::to_string(g)) << "generation " << g << "\n";
  ASSERT_EQ(logger_set_file(path, 1000, 3), 0);
  logger_set_sinks(LOGGER_SINK_FILE);
  // Each line is about 60 bytes; the write that reaches 1000 bytes rotates.
  int lines = 0;
  while (slurp(path + ".2") != "generation 1\n") {
    logger_log(LOG_LEVEL_ERR, "daemon", "line %03d padding padding padding", lines++);
    ASSERT_LT(lines, 100);
  }
  EXPECT_EQ(slurp(path), "");
  EXPECT_EQ(slurp(path + ".2"), "generation 1\n");
  EXPECT_EQ(slurp(path + ".3"), "generation 2\n");
  EXPECT_FALSE(exists(path + ".4"));
  std::string first = slurp(path + ".1");
  EXPECT_GE(first.size(), 1000u);
  EXPECT_NE(first.find("line 000"), std::string::npos);
  logger_log(LOG_LEVEL_ERR, "daemon", "after rotation");
  EXPECT_NE(slurp(path).find("after rotation"), std::string::npos);
}

// Sizes above 2^31 kB (VmData under a sanitizer) keep their value and sign
// all the way into the delta line.
TEST_F(LoggerTest, MemoryStatusSizesAboveTwoToThe31KilobytesStayWhole) {
  const std::string status =
      "Name:\tkestrelix\nVmData:\t21474836480 kB\nVmRSS:\t  40960 kB\nRssAnon:\t 30000 kB\n"
      "RssFile:\t 10960 kB\nThreads:\t4\n";
  process_memory_stats_t before, after;
  ASSERT_EQ(process_memory_parse_status(status, &after), 0);
  EXPECT_EQ(after.vm_data_kb, 21474836480LL);
  EXPECT_EQ(after.vm_rss_kb, 40960);
  EXPECT_EQ(after.rss_anon_kb, 30000);
  EXPECT_EQ(after.rss_file_kb, 10960);
  EXPECT_EQ(process_memory_parse_status("VmData:\t21474836480 kB\n", &before), -1) << "no VmRSS";
  before = after;
  before.vm_data_kb = 2147483600;
  log_memory_delta("daemon", "reload", before, after);
  ASSERT_EQ(logged_entries().size(), 1u);
  EXPECT_EQ(logged_entries()[0].text,
            "[daemon] Memory delta after reload: rss=40960 KB (+0), anon=30000 KB (+0), file=10960 KB (+0), "
            "data=21474836480 KB (+19327352880)");
}

TEST_F(LoggerTest, MemorySnapshotReadsProcStatus) {
  process_memory_stats_t before, after;
  ASSERT_EQ(process_memory_snapshot(&before), 0);
  EXPECT_GT(before.vm_rss_kb, 0);
  EXPECT_GT(before.fd_count, 2);
  after = before;
  after.vm_rss_kb += 100;
  after.vm_data_kb -= 8;
  log_memory_delta("health_monitor", "reload", before, after);
  ASSERT_EQ(logged_entries().size(), 1u);
  std::string expected = "[health_monitor] Memory delta after reload: rss=" + std::to_string(after.vm_rss_kb) +
                         " KB (+100), anon=" + std::to_string(after.rss_anon_kb) + " KB (+0), file=" +
                         std::to_string(after.rss_file_kb) + " KB (+0), data=" + std::to_string(after.vm_data_kb) +
                         " KB (-8)";
  EXPECT_EQ(logged_entries()[0].text, expected);
}

}  // namespace
