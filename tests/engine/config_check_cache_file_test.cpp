// The validated-config cache across daemon runs: what a committed apply
// accepted comes back from the file only for the very same binary, and only
// from a file that is the daemon's own.
#include "engine/config_check_cache_file.h"

#include "engine/config_check_cache.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace {

class ConfigCheckCacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx-cache-file-test.XXXXXX";
    dir = mkdtemp(tmpl);
    binary = dir + "/engine";
    file = dir + "/cache";
    std::ofstream(binary) << "binary";
  }
  void TearDown() override {
    config_check_cache_set_commit_hook(nullptr);
    std::system(("rm -rf '" + dir + "'").c_str());
  }

  bool lookup(const std::string &text, ConfigCheckTicket *ticket = nullptr) {
    ConfigCheckTicket local;
    bool hit = false;
    config_check_cache_lookup(CONFIG_CHECK_SINGBOX, binary.c_str(), text.data(), text.size(),
                              ticket ? ticket : &local, &hit);
    return hit;
  }

  // A daemon run that had `text` accepted, then stopped: the file holds it
  // and the process has forgotten it (the slot was unbound by a lookup for a
  // binary that is gone).
  void run_and_stop(const std::string &text) {
    config_check_cache_batch_begin();
    ConfigCheckTicket ticket;
    if (!lookup(text, &ticket)) config_check_cache_store(binary.c_str(), ticket);
    config_check_cache_batch_end(true);
    ASSERT_EQ(config_check_cache_file_save(file), 0);
    ConfigCheckTicket gone;
    bool hit = false;
    const std::string missing = dir + "/missing";
    EXPECT_EQ(config_check_cache_lookup(CONFIG_CHECK_SINGBOX, missing.c_str(), "x", 1, &gone, &hit), -1);
  }

  std::string dir, binary, file;
};

TEST_F(ConfigCheckCacheFileTest, RestoredOnlyForTheSameBinaryAndAPrivateFile) {
  struct restart_case {
    const char *name;
    std::function<void(const std::string &binary, const std::string &file)> between;
    int restored;
  };
  const restart_case cases[] = {
      {"unchanged", [](const std::string &, const std::string &) {}, 1},
      {"binary replaced",
       [](const std::string &b, const std::string &) { std::ofstream(b, std::ios::app) << "new build"; }, 0},
      {"file readable by others", [](const std::string &, const std::string &f) { chmod(f.c_str(), 0644); }, 0},
      {"file truncated",
       [](const std::string &, const std::string &f) {
         std::string text;
         std::ifstream in(f);
         std::getline(in, text);
         std::getline(in, text);
         std::ofstream out(f, std::ios::trunc);
         out << "kestrelix-config-check-cache 1\n" << text << "\nabc\n";
       },
       0},
  };
  for (const restart_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string("{\"case\":\"") + c.name + "\"}";
    run_and_stop(text);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    c.between(binary, file);
    EXPECT_EQ(config_check_cache_file_load(file), c.restored);
    EXPECT_EQ(lookup(text), c.restored == 1);
  }
}

TEST_F(ConfigCheckCacheFileTest, AttachedFileFollowsEveryCommit) {
  config_check_cache_file_attach(file);
  config_check_cache_batch_begin();
  ConfigCheckTicket ticket;
  lookup("{\"attached\":1}", &ticket);
  config_check_cache_store(binary.c_str(), ticket);
  config_check_cache_batch_end(false);
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "a discarded apply writes nothing";
  config_check_cache_batch_begin();
  lookup("{\"attached\":1}", &ticket);
  config_check_cache_store(binary.c_str(), ticket);
  config_check_cache_batch_end(true);
  ASSERT_EQ(access(file.c_str(), F_OK), 0);
  // Forget in memory, then come back from the file.
  ConfigCheckTicket gone;
  bool hit = false;
  const std::string missing = dir + "/missing";
  config_check_cache_lookup(CONFIG_CHECK_SINGBOX, missing.c_str(), "x", 1, &gone, &hit);
  EXPECT_EQ(config_check_cache_file_load(file), 1);
  EXPECT_TRUE(lookup("{\"attached\":1}"));
}

}  // namespace
