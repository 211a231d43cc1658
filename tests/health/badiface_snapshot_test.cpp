// The bad-interface snapshot: what readers see after a refresh whose state
// cannot be saved, and the parser's limits.
#include "health/badiface_snapshot.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/daemon_unit_support.h"
#include "health/badiface_retry.h"

namespace {

// The published snapshot is the process's: each case leaves none behind.
class BadifaceSnapshot : public ::testing::Test {
 protected:
  void TearDown() override { badiface_set_monitored_snapshot(nullptr, false); }
  daemon_test::tree tree;
};

TEST_F(BadifaceSnapshot, RefreshWithoutAPersistedStatePublishesTheList) {
  EXPECT_FALSE(badiface_snapshot_get().published);
  // A runtime state whose folder is a file cannot be loaded: the list itself
  // is published for the readers, duplicates and blanks folded away.
  daemon_test::write_file(tree.root() + "/blocked", "");
  runtime_state_redirect(tree.root() + "/blocked/runtime_state.json");
  badiface_state_refresh("wan wwan0\twan\r\nlte0\n");
  runtime_state_reset_paths();
  badiface_snapshot s = badiface_snapshot_get();
  EXPECT_TRUE(s.published);
  EXPECT_EQ(s.names, (std::vector<std::string>{"wan", "wwan0", "lte0"}));
  // Back to the file: an empty snapshot with the flag cleared.
  ASSERT_EQ(badiface_set_monitored_snapshot(nullptr, false), 0);
  s = badiface_snapshot_get();
  EXPECT_FALSE(s.published);
  EXPECT_TRUE(s.names.empty());
}

TEST_F(BadifaceSnapshot, KeepsTheFirst64NamesCutTo63Characters) {
  std::string text = std::string(80, 'x') + "\n";
  for (int i = 0; i < 70; i++) text += "if" + std::to_string(i) + " ";
  ASSERT_EQ(badiface_set_monitored_snapshot(text.c_str(), true), 0);
  badiface_snapshot s = badiface_snapshot_get();
  ASSERT_EQ(s.names.size(), 64u);
  EXPECT_EQ(s.names[0], std::string(63, 'x'));
  EXPECT_EQ(s.names[63], "if62");
  EXPECT_EQ(daemon_test::count_logged("[daemon] Bad interface retry state list truncated, skipping if63"), 1);
}

}  // namespace
