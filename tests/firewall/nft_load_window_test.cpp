// Load windows nest: the hooks run once when the outermost opens and once
// when it closes, also when windows of several threads overlap.
#include "firewall/nft_load_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_begins{0};
std::atomic<int> g_ends{0};
std::atomic<int> g_open{0};  // begins minus ends, as the hook owner sees it

struct hooked : ::testing::Test {
  void SetUp() override {
    g_begins = g_ends = g_open = 0;
    nft_load_window_install({[] { g_begins++, g_open++; }, [] { g_ends++, g_open--; }});
  }
  void TearDown() override { nft_load_window_install({}); }
};

TEST_F(hooked, OnlyTheOutermostWindowCallsTheHooks) {
  {
    nft_load_window outer;
    EXPECT_EQ(g_begins, 1);
    {
      nft_load_window inner;
      nft_load_window innermost;
    }
    EXPECT_EQ(g_ends, 0);
  }
  EXPECT_EQ(g_ends, 1);
  { nft_load_window again; }
  EXPECT_EQ(g_begins, 2);
  EXPECT_EQ(g_ends, 2);
}

TEST_F(hooked, OverlappingWindowsOfThreadsNeverEndWhileOneIsOpen) {
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        nft_load_window w;
        if (g_open.load() != 1) bad = true;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(g_open, 0);
  EXPECT_EQ(g_begins, g_ends);
}

}  // namespace
