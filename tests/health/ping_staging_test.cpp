// Staged pinging: one fast echo per target first, the confirmation stage
// only when every fast echo failed.
#include <gtest/gtest.h>

#include <vector>

#include "health/health_checks.h"

namespace {

struct script {
  std::vector<int> answers;
  std::vector<int> counts, timeouts;
};

int scripted(const char *, const char *, int count, int timeout_s, void *user) {
  auto *s = static_cast<script *>(user);
  const size_t i = s->counts.size();
  s->counts.push_back(count);
  s->timeouts.push_back(timeout_s);
  return i < s->answers.size() ? s->answers[i] : 0;
}

TEST(HealthPingStaging, FastStageFirstThenConfirmation) {
  health_settings settings;
  settings.ping_targets[0] = "192.0.2.1";
  settings.ping_targets[1] = "192.0.2.2";
  settings.ping_count = 2;
  struct row {
    std::vector<int> answers;
    int result, winner;
    bool confirmed;
    std::vector<int> counts;
  } rows[] = {
      {{1}, 1, 0, false, {1}},
      {{0, 0, 1}, 1, 0, true, {1, 1, 4}},
      {{}, 0, -1, true, {1, 1, 4, 4}},
  };
  for (const row &r : rows) {
    script s{r.answers, {}, {}};
    int winner = 7;
    bool confirmed = false;
    EXPECT_EQ(health_ping_targets_with(nullptr, settings, 4, 6, &winner, &confirmed, scripted, &s), r.result);
    EXPECT_EQ(winner, r.winner);
    EXPECT_EQ(confirmed, r.confirmed);
    EXPECT_EQ(s.counts, r.counts);
    if (s.timeouts.size() > 2) {
      EXPECT_EQ(s.timeouts[2], 6);
    }
  }
}

}  // namespace
