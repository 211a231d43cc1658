#include "core/error_codes.h"

#include <gtest/gtest.h>

#include <string>

TEST(ErrorCodes, KnownCodesHaveTheirFixedText) {
  EXPECT_STREQ(error_code_to_string(ERROR_SUCCESS), "Success");
  EXPECT_STREQ(error_code_to_string(13), "Already initialized");
  EXPECT_STREQ(error_code_to_string(713), "HTTP response requires retry");
  EXPECT_STREQ(error_code_to_string(ERROR_DIR_CREATE), "Failed to create directory");
  EXPECT_STREQ(error_code_to_string(912), "Failed to remove cron job");
}

TEST(ErrorCodes, GapsAndNegativeValuesAreUnknown) {
  for (int code : {14, 99, 107, 114, 199, 210, 311, 406, 506, 609, 612, 704, 714, 807, 907, 913, 999, -1,
                   -2147483647 - 1}) {
    EXPECT_STREQ(error_code_to_string(code), "Unknown error code") << code;
  }
}

TEST(ErrorCodes, EveryListedCodeInItsGroupIsKnown) {
  const std::pair<int, int> groups[] = {{0, 13},    {100, 106}, {110, 113}, {200, 209}, {300, 310},
                                        {400, 405}, {500, 505}, {600, 608}, {610, 611}, {700, 703},
                                        {710, 713}, {800, 806}, {900, 906}, {910, 912}};
  int known = 0;
  for (auto [lo, hi] : groups) {
    for (int c = lo; c <= hi; ++c) {
      EXPECT_STRNE(error_code_to_string(c), "Unknown error code") << c;
      ++known;
    }
  }
  EXPECT_EQ(known, 94);
}
