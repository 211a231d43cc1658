// NaiveProxy versions as the client and the release tags write them, and
// the digest of the client's configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "components/naive_manager.h"
#include "core/environment.h"
#include "core/uci_access.h"
#include "log_capture.h"
#include "tests/platform/uci_test_fixture.h"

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

// A slow sha256sum (a stand-in in front of the real one on PATH) is given
// the engine's naive_hash_timeout, not a fixed wait: 3 s gives up on it,
// 30 s waits it out, and a value out of its range is named and the default
// (10 s) waits it out too.
TEST(NaiveConfigHash, TheDigestWaitsAsLongAsTheEngineOptionSays) {
  uci_temp_tree tree;
  env_fake_scope env(tree.root);
  const std::string config_dir = tree.root + "/tmp/kestrelix/naive";
  std::filesystem::create_directories(config_dir);
  uci_temp_tree::write(config_dir + "/config.json", "{}\n");
  const std::string bin = tree.root + "/slow-bin";
  std::filesystem::create_directories(bin);
  uci_temp_tree::write(bin + "/sha256sum", "#!/bin/sh\nsleep 6\nexec /usr/bin/sha256sum \"$@\"\n");
  ASSERT_EQ(chmod((bin + "/sha256sum").c_str(), 0755), 0);
  const std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
  const struct {
    const char *timeout;
    int rc;
    const char *logged;  // nullptr: nothing about the option
  } cases[] = {{"3", -1, nullptr},
               {"30", 0, nullptr},
               {"2", 0, "[naive_mgr] naive_hash_timeout=2 out of range [3..60], using default 10"}};
  log_capture_start();
  for (const auto &c : cases) {
    uci_temp_tree::write(tree.conf("kestrelix"),
                         std::string("config engine 'engine'\n\toption naive_hash_timeout '") + c.timeout + "'\n");
    kx_uci_free_context();
    log_capture_clear();
    std::string digest = "stale";
    EXPECT_EQ(naive_config_hash(&digest), c.rc) << c.timeout;
    EXPECT_EQ(logged("naive_hash_timeout"), c.logged != nullptr) << c.timeout;
    if (c.logged) {
      EXPECT_TRUE(logged(c.logged)) << testing::PrintToString(logged_lines());
    }
    // sha256 of "{}\n"
    EXPECT_EQ(digest, c.rc == 0 ? "ca3d163bab055381827226140568f3bef7eaac187cebd76878e0b63e9e442356" : "")
        << c.timeout;
  }
  log_capture_stop();
  setenv("PATH", saved_path.c_str(), 1);
  kx_uci_free_context();
}

}  // namespace
