// The canned network answer of the environment seam: only its exact URL is
// answered, the hit is recorded, the answer ends with its scope, and it does
// not depend on which machine backend is installed.
#include "core/env_canned_transfer.h"

#include <gtest/gtest.h>

#include "core/environment.h"

namespace {

constexpr char kUrl[] = "https://sub.example/list?token=a";

TEST(EnvCannedTransfer, AnswersOnlyItsExactUrlAndRecordsTheHit) {
  env_canned_transfer_scope canned(kUrl, "page");
  for (const char *other : {"https://sub.example/list?token=", "https://sub.example/list?token=ab",
                            "http://sub.example/list?token=a", "HTTPS://sub.example/list?token=a", ""}) {
    std::string body = "untouched";
    EXPECT_FALSE(env_canned_transfer(other, &body)) << other;
    EXPECT_EQ(body, "untouched") << other;
  }
  EXPECT_FALSE(canned.hit());

  std::string body;
  ASSERT_TRUE(env_canned_transfer(kUrl, &body));
  EXPECT_EQ(body, "page");
  EXPECT_TRUE(canned.hit());
  // Asked again, it answers again with the same body.
  body.clear();
  ASSERT_TRUE(env_canned_transfer(kUrl, &body));
  EXPECT_EQ(body, "page");
}

TEST(EnvCannedTransfer, EndsWithItsScopeAndANewerScopeStartsUnhit) {
  std::string body = "untouched";
  {
    env_canned_transfer_scope canned(kUrl, "first");
    ASSERT_TRUE(env_canned_transfer(kUrl, &body));
  }
  body = "untouched";
  EXPECT_FALSE(env_canned_transfer(kUrl, &body));
  EXPECT_EQ(body, "untouched");

  env_canned_transfer_scope again(kUrl, "second");
  EXPECT_FALSE(again.hit());
  ASSERT_TRUE(env_canned_transfer(kUrl, &body));
  EXPECT_EQ(body, "second");
}

// The answer belongs to the seam, not to the machine: it holds on the real
// machine and under a fake one alike, whichever was installed first.
TEST(EnvCannedTransfer, AnswersOnTheRealAndOnAFakeMachine) {
  env_canned_transfer_scope canned(kUrl, "page");
  std::string body;
  EXPECT_TRUE(env_canned_transfer(kUrl, &body));
  {
    env_fake_scope fake("/tmp/kx-canned", env_time::frozen);
    body.clear();
    EXPECT_TRUE(env_canned_transfer(kUrl, &body));
    EXPECT_EQ(body, "page");
  }
  body.clear();
  EXPECT_TRUE(env_canned_transfer(kUrl, &body));
  EXPECT_EQ(body, "page");
}

}  // namespace
