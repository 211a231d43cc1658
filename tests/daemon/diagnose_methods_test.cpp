// The diagnose method through the bus: the real daemon and the broker and
// `ubus` stand-ins in a private network namespace. The outbound check
// reports every section, follows a real server going away, shows no planted
// credential, and a second diagnose while one runs is refused as busy.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/environment.h"
#include "daemon/diagnose_methods.h"
#include "daemon_sandbox.h"
#include "platform/json_ptr.h"
#include "run_binary.h"
#include "tests/core/net_test_env.h"

namespace {

using daemon_sandbox::sandbox;

constexpr int kWait = 60000;           // a start under ASan on a busy machine takes tens of seconds
constexpr int kStartupWait = 180000;   // the start-up rebuild, whatever its outcome
constexpr const char *kSecrets[] = {"s3cretPass", "wlToken", "failoverPw"};

// A TCP listener on 127.0.0.1. `silent` fills its accept queue so that
// further connects never complete (a probe waits out its whole budget).
struct listener {
  int fd = -1;
  std::vector<int> fillers;
  int port = 0;
  explicit listener(bool silent) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, silent ? 0 : 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    for (int i = 0; silent && i < 2; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
      fillers.push_back(c);
    }
  }
  void close_now() {
    for (int c : fillers) close(c);
    fillers.clear();
    if (fd >= 0) close(fd);
    fd = -1;
  }
  ~listener() { close_now(); }
};

json_object *section(json_object *reply, const std::string &name) {
  json_object *list = json_object_object_get(reply, "sections");
  for (size_t i = 0; list && i < json_object_array_length(list); ++i) {
    json_object *s = json_object_array_get_idx(list, i);
    if (name == json_object_get_string(json_object_object_get(s, "name"))) return s;
  }
  return nullptr;
}

int reachable(json_object *reply, const std::string &name) {
  json_object *s = section(reply, name);
  return s ? json_object_get_int(json_object_object_get(s, "reachable")) : -99;
}

class BusDiagnose : public ::testing::Test {
 protected:
  void SetUp() override {
    // The listeners are made inside the namespace the daemon will share.
    ASSERT_TRUE(net_test::enter_private_netns());
    open_ = std::make_unique<listener>(false);
    silent_ = std::make_unique<listener>(true);
    ASSERT_GT(open_->port, 0);
    ASSERT_GT(silent_->port, 0);
  }
  void start(const std::string &sections) {
    sb.write_config("config settings 'settings'\n\toption log_level 'debug'\n"
                    "\toption dns_recovery_enabled '0'\n\toption disable_startup_check '1'\n"
                    "\toption whitelist_proxy 'socks5://wl:wlToken@127.0.0.1:1080'\n"
                    "config engine 'engine'\n" +
                    sections);
    ubusd_ = daemon_sandbox::spawn_ubusd(sb.bus_socket());
    ASSERT_GT(ubusd_, 0);
    pid_ = sb.start({"daemon"});
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(sandbox::wait_for(pid_, "[daemon] ubus connected", kWait));
    // While the start-up rebuild runs every diagnose is refused as busy.
    ASSERT_TRUE(startup_rebuild_done()) << "no start-up rebuild outcome logged";
  }
  bool startup_rebuild_done() {
    const int64_t deadline = env_deadline_ns(kStartupWait);
    while (env_ms_until(deadline) > 0) {
      for (const std::string &t : sandbox::texts(pid_))
        if (t.rfind("[daemon] Config rebuild ", 0) == 0) return true;
      env_sleep_ms(50);
    }
    return false;
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      sb.wait_exit(pid_, kWait);
    }
    daemon_sandbox::stop_process(ubusd_);
  }
  run_result call(const std::string &args) {
    return run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/ubus",
                      {"-s", sb.bus_socket(), "-S", "-t", "120", "call", "kestrelix", "diagnose", args});
  }
  // The reply of a diagnose; a refusal while the daemon's own rebuilds run
  // (status 8 for as long as the reload worker is active) is tried again.
  json_ptr diagnose(const std::string &args, std::string *text = nullptr) {
    run_result r;
    const int64_t deadline = env_deadline_ns(kStartupWait);
    do {
      r = call(args);
      if (r.status == 0) break;
      env_sleep_ms(100);
    } while (env_ms_until(deadline) > 0);
    if (text) *text = r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return json_ptr(json_tokener_parse(r.out.c_str()));
  }
  std::string proxy_section(const char *name, const char *link) {
    return std::string("config section '") + name + "'\n\toption connection_type 'proxy'\n" +
           "\toption proxy_config_type 'url'\n\toption proxy_string '" + link + "'\n";
  }

  sandbox sb;
  pid_t ubusd_ = -1, pid_ = -1;
  std::unique_ptr<listener> open_, silent_;
};

TEST_F(BusDiagnose, OutboundsFollowTheServerAndShowNoSecret) {
  const std::string port = std::to_string(open_->port);
  start(proxy_section("web", ("socks5://user:s3cretPass@127.0.0.1:" + port).c_str()) +
        "\toption failover_enabled '1'\n\toption failover_proxy 'trojan://failoverPw@127.0.0.1:" + port + "'\n" +
        "config section 'tun'\n\toption connection_type 'vpn'\n\toption interface 'lo'\n");
  std::string text;
  json_ptr reply = diagnose(R"({"check":"outbounds"})", &text);
  ASSERT_TRUE(reply) << text;
  EXPECT_EQ(json_object_array_length(json_object_object_get(reply.get(), "sections")), 2u) << text;
  EXPECT_EQ(reachable(reply.get(), "web"), 1) << text;
  EXPECT_EQ(reachable(reply.get(), "tun"), 1) << text;
  for (const char *secret : kSecrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  open_->close_now();
  reply = diagnose(R"({"check":"outbounds"})", &text);
  ASSERT_TRUE(reply) << text;
  EXPECT_EQ(reachable(reply.get(), "web"), 0) << text;
}

TEST_F(BusDiagnose, ASecondDiagnoseWhileOneRunsIsBusy) {
  // The probe of a server that never accepts holds a diagnose for the whole
  // probe budget, so of two diagnoses sent together one runs and the other
  // finds it running.
  start(proxy_section("slow", ("socks5://127.0.0.1:" + std::to_string(silent_->port)).c_str()));
  // A rebuild the daemon starts on its own refuses both; the pair is sent
  // again then.
  run_result a, b;
  const int64_t deadline = env_deadline_ns(kStartupWait);
  do {
    std::thread first([&] { a = call(R"({"check":"outbounds"})"); });
    std::thread second([&] { b = call(R"({"check":"outbounds"})"); });
    first.join();
    second.join();
  } while (a.status != 0 && b.status != 0 && env_ms_until(deadline) > 0);
  const run_result &ran = a.status == 0 ? a : b, &refused = a.status == 0 ? b : a;
  EXPECT_EQ(ran.status, 0) << a.out << a.err << b.out << b.err;
  // UBUS_STATUS_NOT_SUPPORTED, as the command line reports it.
  EXPECT_EQ(refused.status, 256 - 8) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("(Operation not supported)"), std::string::npos) << refused.err;
  json_ptr reply(json_tokener_parse(ran.out.c_str()));
  EXPECT_EQ(reachable(reply.get(), "slow"), 0) << ran.out;
}

// The bus hands over a check word, which only selects a diagnostic: the
// test runner (its groups and destructive primitives) is never reachable.
TEST(DiagnoseCheckWords, NeverReachTheTestCommand) {
  const struct {
    const char *check;
    const char *command;
  } rows[] = {
      {"outbounds", "check_outbounds"}, {"config", "show_sing_box_config"}, {nullptr, "global_check"},
      {"test", "global_check"},         {"test all", "global_check"},       {"rm_rf", "global_check"},
      {"check_outbounds", "global_check"}, {"", "global_check"},
  };
  for (const auto &row : rows)
    EXPECT_STREQ(diagnose_command_for(row.check), row.command) << (row.check ? row.check : "(none)");
}

}  // namespace
