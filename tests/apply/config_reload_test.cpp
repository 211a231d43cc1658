// The delay checks after a reload: they wait for the engine's Clash API on
// loopback (ten tries, 300 ms apart on the environment's clock) and only
// then hand the client its address.
#include "apply/config_reload.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/environment.h"
#include "core/unavailable.h"
#include "log_capture.h"

namespace {

// A loopback TCP listener on an ephemeral port; closed with the object.
struct loopback_listener {
  int fd = -1;
  int port = 0;
  loopback_listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~loopback_listener() {
    if (fd >= 0) close(fd);
  }
};

config_record_ptr one_section(int port) {
  config_record_ptr config(new config_record());
  config->clash_api_port = port;
  section_record_ptr s(new section_record());
  s->uci_name = "main";
  s->enabled = true;
  config->sections.push_back(std::move(s));
  return config;
}

class DelayChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_);
    log_capture_start();
  }
  void TearDown() override {
    log_capture_stop();
    std::filesystem::remove_all(root_);
  }
  std::string root_ = testing::TempDir() + "kx-delay-checks-" + std::to_string(getpid());
};

TEST_F(DelayChecks, GiveUpSilentlyWhenTheApiNeverAnswers) {
  int port = 0;
  {
    loopback_listener gone;  // a port that was free a moment ago
    ASSERT_GT(gone.port, 0);
    port = gone.port;
  }
  env_fake_scope env(root_, env_time::frozen);
  const int64_t before = env_monotonic_ms();
  config_reload_trigger_delay_checks(one_section(port).get());
  EXPECT_EQ(env_monotonic_ms() - before, 9 * 300);
  EXPECT_FALSE(feature_unavailable_reached());
}

TEST_F(DelayChecks, AnAnsweringApiIsHandedToTheClient) {
  loopback_listener api;
  ASSERT_GT(api.port, 0);
  env_fake_scope env(root_, env_time::frozen);
  const int64_t before = env_monotonic_ms();
  config_reload_trigger_delay_checks(one_section(api.port).get());
  EXPECT_EQ(env_monotonic_ms() - before, 0);
  // The client of this build is unavailable: the checks stop there.
  EXPECT_TRUE(logged("[clash_api] the Clash API client is not available in this build"));
  EXPECT_FALSE(logged("Triggered delay check"));
}

TEST_F(DelayChecks, NothingWithoutSections) {
  env_fake_scope env(root_, env_time::frozen);
  const int64_t before = env_monotonic_ms();
  config_reload_trigger_delay_checks(nullptr);
  config_record empty;
  config_reload_trigger_delay_checks(&empty);
  EXPECT_EQ(env_monotonic_ms() - before, 0);
}

}  // namespace
