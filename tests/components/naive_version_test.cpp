// NaiveProxy versions as the client and the release tags write them.
#include <gtest/gtest.h>

#include <string>

#include "components/naive_manager.h"

namespace {

TEST(NaiveVersion, ReleaseTagsAndClientOutputNormalise) {
  const struct {
    const char *text;
    const char *version;  // "" invalid
  } cases[] = {
      {"Naive/v147.0.7727.49-1", "147.0.7727.49"}, {"naive 150.0.7871.63", "150.0.7871.63"},
      {"v150.0.7871.63-1", "150.0.7871.63"},       {"  150.0.7871.63 \n", "150.0.7871.63"},
      {"150.0", "150.0"},                          {"150", ""},
      {"150.", ""},                                {"150..0", ""},
      {"150.0-", ""},                              {"150.0.invalid", ""},
      {"naive unknown", ""},                       {"naive 1.2 extra", ""},
  };
  for (const auto &c : cases) {
    std::string out = "stale";
    EXPECT_EQ(naive_parse_version(c.text, &out), *c.version ? 0 : -1) << c.text;
    EXPECT_EQ(out, c.version) << c.text;
  }
}

}  // namespace
