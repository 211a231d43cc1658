// The delay checks after a reload: they wait for the engine's Clash API on
// loopback (ten tries, 300 ms apart on the environment's clock) and only
// then hand the client its address. The whitelist subscription cache is
// recorded as applied only for a live, matching, probed runtime.
#include "apply/post_apply.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apply/bootstrap_policy.h"
#include "apply/bootstrap_runtime.h"
#include "apply/singbox_process.h"
#include "config/apply_build.h"
#include "config/section_record.h"
#include "config/subscription_cache_gc.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/unavailable.h"
#include "log_capture.h"
#include "named_process.h"
#include "proxy/subscription_cache.h"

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

// A controller that answers every request with a delay result and keeps
// the request lines it was sent (the readiness probe only connects).
struct answering_api {
  loopback_listener listener;
  std::mutex mutex;
  std::vector<std::string> requests;
  // The body for a request line; every request gets a delay result unless set.
  std::function<std::string(const std::string &)> body_for = [](const std::string &) { return "{\"delay\":42}"; };
  std::thread server;
  answering_api() {
    if (listener.port > 0) server = std::thread([this] { serve(); });
  }
  ~answering_api() {
    shutdown(listener.fd, SHUT_RDWR);
    if (server.joinable()) server.join();
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
  }

 private:
  void serve() {
    for (;;) {
      const int c = accept(listener.fd, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[1024];
      ssize_t n = 0;
      while (request.find("\r\n\r\n") == std::string::npos && (n = recv(c, buf, sizeof buf, 0)) > 0)
        request.append(buf, static_cast<size_t>(n));
      if (!request.empty()) {
        const std::string line = request.substr(0, request.find("\r\n"));
        std::string body;
        {
          std::lock_guard<std::mutex> lock(mutex);
          requests.push_back(line);
          body = body_for(line);
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      close(c);
    }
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
    // What an earlier case of the process reached is not this case's.
    feature_unavailable_forget();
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
  config_record_ptr config = one_section(port);
  config_reload_trigger_delay_checks(config.get(), apply_build(*config));
  EXPECT_EQ(env_monotonic_ms() - before, 9 * 300);
  EXPECT_FALSE(feature_unavailable_reached());
}

TEST_F(DelayChecks, AnAnsweringApiIsHandedToTheClient) {
  answering_api api;
  ASSERT_GT(api.listener.port, 0);
  env_fake_scope env(root_, env_time::frozen);
  const int64_t before = env_monotonic_ms();
  config_record_ptr config = one_section(api.listener.port);
  apply_build build(*config);
  build.sections[0].outbound_tag = "main-out";
  config_reload_trigger_delay_checks(config.get(), build);
  EXPECT_EQ(env_monotonic_ms() - before, 0);
  EXPECT_FALSE(feature_unavailable_reached());
  bool asked = false;
  for (const std::string &line : api.seen()) asked = asked || line.rfind("GET /proxies/main-out/delay?", 0) == 0;
  EXPECT_TRUE(asked) << "the section's delay test never reached the controller";
}

// Each reload asks the reloaded engine which whitelist member carries the
// bootstrap now and keeps it for the next carrier; the carrier's own
// groups are never kept.
TEST_F(DelayChecks, TheLiveWhitelistMemberIsRememberedAtEachReload) {
  answering_api api;
  ASSERT_GT(api.listener.port, 0);
  std::string now = "wl-member-1";
  {
    std::lock_guard<std::mutex> lock(api.mutex);
    api.body_for = [&now](const std::string &line) -> std::string {
      if (line.rfind("GET /version ", 0) == 0) return "{\"version\":\"1.14.0\"}";
      if (line.rfind("GET /proxies/bootstrap-whitelist__section ", 0) == 0) return "{\"now\":\"" + now + "\"}";
      return "{\"delay\":42}";
    };
  }
  env_fake_scope env(root_, env_time::frozen);
  std::filesystem::create_directories(root_ + "/tmp/kestrelix");
  config_record_ptr config = one_section(api.listener.port);
  config->whitelist_proxy = std::string("vless://" + std::string(36, '1') + "@wl.example:443");
  apply_build build(*config);
  auto remembered = [] {
    runtime_state_txn txn;
    json_object *bootstrap = nullptr, *member = nullptr;
    if (!txn.ok() || !json_object_object_get_ex(txn.doc(), "bootstrap", &bootstrap) ||
        !json_object_object_get_ex(bootstrap, "whitelist_preferred_member", &member))
      return std::string("(none)");
    return std::string(json_object_get_string(member));
  };
  const char *const members[] = {"wl-member-1", "wl-member-2", "bootstrap-whitelist__section__auto", "wl-member-3"};
  const char *const kept[] = {"wl-member-1", "wl-member-2", "wl-member-2", "wl-member-3"};
  for (int i = 0; i < 4; ++i) {
    {
      std::lock_guard<std::mutex> lock(api.mutex);
      now = members[i];
    }
    config_reload_trigger_delay_checks(config.get(), build);
    EXPECT_EQ(remembered(), kept[i]) << members[i];
  }

  // Without a whitelist bootstrap the controller is not asked about it.
  config->whitelist_proxy.reset();
  const size_t before = api.seen().size();
  config_reload_trigger_delay_checks(config.get(), build);
  for (size_t i = before; i < api.seen().size(); ++i)
    EXPECT_EQ(api.seen()[i].find("bootstrap-whitelist"), std::string::npos) << api.seen()[i];
}

TEST_F(DelayChecks, NothingWithoutSections) {
  env_fake_scope env(root_, env_time::frozen);
  const int64_t before = env_monotonic_ms();
  config_reload_trigger_delay_checks(nullptr, apply_build());
  config_record empty;
  config_reload_trigger_delay_checks(&empty, apply_build(empty));
  EXPECT_EQ(env_monotonic_ms() - before, 0);
}

}  // namespace

// ---- whitelist subscription cache confirmation --------------------------------

namespace {

class WhitelistCacheConfirmation : public ::testing::Test {
 protected:
  void SetUp() override {
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
    char tmpl[] = "/tmp/whitelist_confirm_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    env_.emplace(root_, env_time::frozen);
    std::filesystem::create_directories(root_ + "/tmp/kestrelix");
    ASSERT_EQ(subscription_cache_dir_ensure(), 0);
    bootstrap_runtime_discard_all();
  }
  void TearDown() override {
    bootstrap_runtime_discard_all();
    named_process_kill(main_singbox_);
    log_capture_stop();
    env_.reset();
    std::filesystem::remove_all(root_);
  }

  // A merged runtime is live only while the main sing-box runs.
  void start_main_singbox() {
    const std::string dir = root_ + "/tmp/kestrelix/sing-box.d";
    std::filesystem::create_directories(dir);
    main_singbox_ = named_process_spawn(root_, "sing-box", {"run", "-C", dir}, false);
    ASSERT_GT(main_singbox_, 0);
    ASSERT_EQ(runtime_state_set_pid(SINGBOX_PROCESS_KEY, main_singbox_), 0);
    ASSERT_EQ(singbox_is_running(), 1);
  }

  // The merged whitelist runtime the configuration describes.
  static bootstrap_runtime merged_for(const config_record &config) {
    bootstrap_runtime r;
    r.active = r.merged = true;
    r.mode = BOOTSTRAP_MODE_WHITELIST;
    r.section = BOOTSTRAP_WHITELIST_SECTION;
    r.source = bootstrap_whitelist_source(&config).value_or("");
    bootstrap_whitelist_plan plan;
    bootstrap_whitelist_plan_load(&plan, &config);
    r.whitelist_fingerprint = bootstrap_whitelist_fingerprint(plan, &config).value_or("");
    r.section_snapshot = std::make_shared<standalone_section>();
    r.section_snapshot->section.reset(new section_record());
    r.section_snapshot->section->uci_name = BOOTSTRAP_WHITELIST_SECTION;
    return r;
  }

  std::string marker() {
    std::string name;
    return subscription_whitelist_marker_read(&name) == 1 ? name : "(none)";
  }

  std::string root_;
  std::optional<env_fake_scope> env_;
  pid_t main_singbox_ = -1;
};

TEST_F(WhitelistCacheConfirmation, RecordsTheCacheOnlyForAConfirmedMatchingRuntime) {
  start_main_singbox();
  enum source_kind { SUBSCRIPTION, LINK, NONE, VIA_SECTION };
  struct row {
    const char *what;
    source_kind source;
    bool live, confirmed, fallback_used, cache_file;
    int result;
    const char *marker;  // "new": the current cache's name; "old": left as it was; "(none)": removed
    const char *line;    // the one line expected, or none
  } rows[] = {
      {"confirmed subscription runtime", SUBSCRIPTION, true, true, false, true, 1, "new", nullptr},
      {"runtime not yet probed", SUBSCRIPTION, true, false, false, true, 0, "old",
       "Whitelist subscription cache confirmation deferred until the merged bootstrap runtime passes its HTTP probe"},
      {"runtime built from the previous cache", SUBSCRIPTION, true, true, true, true, 0, "old",
       "Whitelist runtime uses the previous subscription cache; preserving it as fallback"},
      {"no live runtime", SUBSCRIPTION, false, true, false, true, 0, "old",
       "Whitelist subscription cache confirmation skipped: active runtime does not match current configuration"},
      {"cache file gone", SUBSCRIPTION, true, true, false, false, 0, "old",
       "Failed to record the applied whitelist subscription cache"},
      {"single link whitelist", LINK, true, true, false, false, 1, "(none)", nullptr},
      {"no bootstrap at all", NONE, false, false, false, false, 1, "(none)", nullptr},
      {"via a section", VIA_SECTION, false, false, false, true, 0, "old", nullptr},
  };
  const std::string old_cache = subscription_cache_file_name(0x0123456789abcdefULL);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    config_record config;
    if (r.source == SUBSCRIPTION) config.whitelist_proxy = std::string("https://wl.example/sub");
    if (r.source == LINK) config.whitelist_proxy = std::string("vless://" + std::string(36, '1') + "@wl.example:443");
    if (r.source == VIA_SECTION) {
      config.download_lists_via_proxy = true;
      config.download_lists_via_proxy_section = std::string("s");
    }
    // The marker starts at an older cache; the current one is on disk when the row says so.
    std::ofstream(subscription_cache_dir() + "/" + old_cache) << "vless://old\n";
    ASSERT_EQ(subscription_whitelist_marker_write(old_cache), 0);
    config_record subscription;
    subscription.whitelist_proxy = std::string("https://wl.example/sub");
    std::string current;
    ASSERT_EQ(subscription_whitelist_cache_name(&subscription, &current), 1);
    const std::string current_path = subscription_cache_dir() + "/" + current;
    std::filesystem::remove(current_path);
    if (r.cache_file) std::ofstream(current_path) << "vless://line\n";

    bootstrap_runtime_discard_all();
    if (r.live) {
      bootstrap_runtime live = merged_for(config);
      live.confirmed = r.confirmed;
      live.whitelist_external_fallback_used = r.fallback_used;
      bootstrap_runtime_set_active(live);
    }
    log_capture_clear();
    EXPECT_EQ(config_confirm_whitelist_subscription_cache(&config), r.result);
    const std::string expected = std::string(r.marker) == "new"   ? current
                                 : std::string(r.marker) == "old" ? old_cache
                                                                  : "(none)";
    EXPECT_EQ(marker(), expected);
    if (r.line) {
      EXPECT_EQ(logged_count(r.line), 1);
    }
    EXPECT_EQ(logged_count("Whitelist"), r.line && std::string(r.line).find("Whitelist") == 0 ? 1 : 0);
  }
}

// The clean-up of unused subscription caches waits while the merged
// whitelist runtime built from a subscription is not yet confirmed.
TEST_F(WhitelistCacheConfirmation, CacheCleanupWaitsForTheMergedWhitelistRuntime) {
  const char *const deferred =
      "Config apply: subscription cache cleanup deferred until the merged whitelist bootstrap runtime is confirmed";
  const std::string unused = subscription_cache_dir() + "/" + subscription_cache_file_name(0xfedcba9876543210ULL);
  config_record config;
  config.whitelist_proxy = std::string("https://wl.example/sub");
  config.sections.emplace_back(new section_record());
  config.sections.back()->uci_name = "main";
  config.sections.back()->enabled = true;
  apply_build build(config);
  struct row {
    bool runtime, confirmed, subscription;
    bool kept;
  } rows[] = {
      {true, false, true, true},
      {false, false, true, true},  // nothing merged yet counts as unconfirmed
      {true, true, true, false},
      {true, false, false, false},  // a single-link whitelist needs no cache
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.runtime) + std::to_string(r.confirmed) + std::to_string(r.subscription));
    config.whitelist_proxy =
        std::string(r.subscription ? "https://wl.example/sub" : "vless://" + std::string(36, '1') + "@wl.example:443");
    std::ofstream(unused) << "vless://old\n";
    bootstrap_runtime_discard_all();
    if (r.runtime) {
      bootstrap_runtime live = merged_for(config);
      live.confirmed = r.confirmed;
      bootstrap_runtime_set_active(live);
    }
    log_capture_clear();
    config_reload_gc_subscription_cache(&config, build, "Config apply");
    EXPECT_EQ(std::filesystem::exists(unused), r.kept);
    EXPECT_EQ(logged_count(deferred), r.kept ? 1 : 0);
  }
}

}  // namespace
