// show_sing_box_config: the running engine's configuration printed and
// stored with its credentials masked, the stored copy owner-only; nothing
// is shown or written while an apply changes the configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "apply/config_apply_lock.h"
#include "cli/debug_commands.h"
#include "core/file_utils.h"
#include "dns/dns_catalog_fixture.h"

namespace {

std::string show(const char *word = "show_sing_box_config") {
  char *argv[] = {const_cast<char *>(word), nullptr};
  testing::internal::CaptureStdout();
  debug_cli_cmd_show_sing_box_config(1, argv);
  return testing::internal::GetCapturedStdout();
}

TEST(ShowSingBoxConfig, MaskedAndStoredOwnerOnly) {
  dns_catalog_root tree;
  std::filesystem::create_directories(tree.path("tmp/kestrelix/sing-box.d"));
  EXPECT_EQ(show(), "{\"error\":\"No sing-box configuration found\"}\n");
  tree.write("tmp/kestrelix/sing-box.d/30-outbounds.json",
             R"({"outbounds":[{"type":"hysteria2","tag":"p1","server":"203.0.113.9","server_port":443,)"
             R"("password":"PLANTED-PASSWORD-1","obfs":{"type":"salamander","password":"PLANTED-OBFS-2"}}]})");
  const std::string out = show();
  EXPECT_EQ(out.find("PLANTED"), std::string::npos) << out;
  EXPECT_NE(out.find("\"tag\": \"p1\""), std::string::npos) << out;
  const std::string stored = tree.path("tmp/kestrelix/show_config.json");
  struct stat st {};
  ASSERT_EQ(stat(stored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = file_read_all(stored.c_str()).value_or("");
  EXPECT_EQ(text.find("PLANTED"), std::string::npos) << text;
  EXPECT_NE(text.find("\"tag\":\"p1\""), std::string::npos) << text;
}

TEST(ShowSingBoxConfig, DuringAnApplySaysSoAndWritesNothing) {
  dns_catalog_root tree;
  std::filesystem::create_directories(tree.path("tmp/kestrelix/sing-box.d"));
  tree.write("tmp/kestrelix/sing-box.d/00-log.json", R"({"log":{"level":"warn"}})");
  std::atomic<int> phase{0};
  std::thread apply([&] {
    config_apply_guard hold;
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
  });
  while (phase.load() != 1) std::this_thread::yield();
  const std::string out = show();
  phase = 2;
  apply.join();
  EXPECT_EQ(out, "{\"error\":\"Runtime configuration is changing\"}\n");
  EXPECT_NE(access(tree.path("tmp/kestrelix/show_config.json").c_str(), F_OK), 0);
}

}  // namespace
