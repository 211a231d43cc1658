// The Clash API client against the sing-box stand-in's controller (in a
// network namespace of its own): secrets that cannot be a bearer header are
// refused at load, a wrong secret is an HTTP 401 the client reports as a
// failure, and the operations' results for the controller's answers.
#include "health/clash_api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "alloc_refusal.h"
#include "clash_replies.h"
#include "cpu_cost.h"
#include "heap_peak.h"
#include "http_test_env.h"
#include "core/logger.h"
#include "log_capture.h"
#include "platform/work_count.h"
#include "tests/core/net_test_env.h"

extern char **environ;

namespace {

using clash_replies::connection_entry;
using clash_replies::connections_reply;
using clash_replies::nested_escapes_entry;

constexpr int kApiPort = 19291;
constexpr int kUpPort = 17102;
const std::string kBase = "http://127.0.0.1:" + std::to_string(kApiPort);

bool port_listens(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A listener the delay tests can reach.
struct listener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit listener(int port) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) close(fd), fd = -1;
  }
  ~listener() {
    if (fd >= 0) close(fd);
  }
};

// The stand-in with a controller on kApiPort (secret "tok"), two SOCKS
// outbounds (one reachable) and a selector over them.
class ClashApiClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_test::enter_private_netns());
    up_.emplace(kUpPort);
    ASSERT_GE(up_->fd, 0);
    mkdir(conf_.c_str(), 0700);
    std::ofstream(conf_ + "/config.json") << R"({
      "experimental": {"clash_api": {"external_controller": "127.0.0.1:)" + std::to_string(kApiPort) + R"(", "secret": "tok"}},
      "outbounds": [
        {"type": "socks", "tag": "up", "server": "127.0.0.1", "server_port": )" + std::to_string(kUpPort) + R"(},
        {"type": "socks", "tag": "down", "server": "127.0.0.1", "server_port": 17103},
        {"type": "selector", "tag": "my group/1", "outbounds": ["up", "down"], "default": "up"},
        {"type": "direct", "tag": "direct-out"}],
      "route": {"final": "my group/1"}})";
    const std::string bin = std::string(KX_DOUBLES_BIN_DIR) + "/sing-box";
    const char *argv[] = {"sing-box", "run", "-C", conf_.c_str(), "-D", dir_.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, const_cast<char **>(argv), environ), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!port_listens(kApiPort)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the controller never listened";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
  }
  void TearDown() override {
    log_capture_stop();
    clash_api_cleanup();
    if (pid_ > 0) kill(pid_, SIGKILL), waitpid(pid_, nullptr, 0);
    net_test::sh("rm -rf '" + dir_ + "'");
  }
  std::string dir_ = http_test::temp_dir();
  std::string conf_ = dir_ + "/conf";
  std::optional<listener> up_;  // made in the test's own network
  pid_t pid_ = -1;
};

// The group and the test URL are percent-encoded, so neither can add a
// query member or a path segment of its own.
TEST(ClashApiGroupDelayPath, EncodesGroupAndUrl) {
  EXPECT_EQ(clash_api_group_delay_path("selftest__auto", "https://probe.example.com/a?b=c&d", 5000),
            "/group/selftest__auto/delay?url=https%3A%2F%2Fprobe.example.com%2Fa%3Fb%3Dc%26d&timeout=5000");
  EXPECT_EQ(clash_api_group_delay_path("a/b c", "u", 1), "/group/a%2Fb%20c/delay?url=u&timeout=1");
  // The controller refuses a time-out above 32767 ms: a larger budget asks
  // for the most it accepts.
  EXPECT_EQ(clash_api_group_delay_path("g", "u", 54000), "/group/g/delay?url=u&timeout=32767");
  EXPECT_EQ(clash_api_group_delay_path("g", "u", 32767), "/group/g/delay?url=u&timeout=32767");
}

TEST(ClashApiSecret, OnlyASecretThatFitsOneHeaderLineIsAccepted) {
  struct secret_case {
    const char *name;
    std::string secret;
    bool accepted;
  };
  for (const secret_case &c : std::vector<secret_case>{{"none", "", true},
                                                       {"plain", "s3cret-Token_1", true},
                                                       {"longest", std::string(127, 'k'), true},
                                                       {"one too long", std::string(128, 'k'), false},
                                                       {"CR LF splits the header", "tok\r\nX-Injected: 1", false},
                                                       {"bare LF", "tok\n", false},
                                                       {"tab", "t\tok", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clash_api_secret_acceptable(c.secret.c_str()), c.accepted);
  }
}

TEST(ClashApiSecret, ARefusedSecretLeavesTheClientUninitialisedAndIsNeverLogged) {
  log_capture_start();
  logger_set_level(LOG_LEVEL_DEBUG);
  const std::string secret = "hunter2\r\nX-Injected: yes";
  EXPECT_EQ(clash_api_init("http://127.0.0.1:9", secret.c_str()), -1);
  EXPECT_TRUE(logged("Clash API secret refused"));
  EXPECT_FALSE(logged("hunter2"));
  clash_api_reply reply;
  EXPECT_EQ(clash_api_request("GET", "/version", nullptr, 1, &reply), -1);
  EXPECT_TRUE(logged("Clash API not initialized"));
  // Not even the generic request sends such a secret.
  EXPECT_EQ(clash_api_http_request("http://127.0.0.1:9", secret.c_str(), "GET", "/version", nullptr, 100, 100, &reply),
            -1);
  log_capture_stop();
}

TEST_F(ClashApiClient, AWrongSecretIsAnUnauthorisedAnswerNotASuccess) {
  ASSERT_EQ(clash_api_init(kBase.c_str(), "wrong"), 0);
  clash_api_reply reply;
  ASSERT_EQ(clash_api_request("GET", "/version", nullptr, 5, &reply), 0);
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, "{\"message\":\"Unauthorized\"}\n");
  EXPECT_FALSE(clash_api_request_json("GET", "/version", nullptr, 5));
  EXPECT_EQ(clash_api_get_version(), 0);
  EXPECT_FALSE(clash_api_probe_version(2000));
  EXPECT_EQ(clash_api_select_proxy("my group/1", "down"), -1);
  EXPECT_EQ(clash_api_close_connections(), -1);
  EXPECT_TRUE(logged("Failed to close active connections (rc=0, HTTP 401)"));
  EXPECT_FALSE(logged("wrong"));
}

TEST_F(ClashApiClient, OperationsReadTheControllersAnswers) {
  ASSERT_EQ(clash_api_init(kBase.c_str(), "tok"), 0);
  EXPECT_EQ(clash_api_get_version(), 1);
  EXPECT_TRUE(clash_api_probe_version(0));

  json_ptr proxies = clash_api_get_proxies();
  ASSERT_TRUE(proxies);
  json_object *all = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(proxies.get(), "proxies", &all));
  EXPECT_TRUE(json_object_object_get_ex(all, "my group/1", nullptr));
  EXPECT_FALSE(clash_api_get_proxy_info("nothere"));

  // The group name's blank and slash travel escaped: the controller finds it.
  EXPECT_EQ(clash_api_select_proxy("my group/1", "down"), 0);
  json_ptr group = clash_api_get_proxy_info("my group/1");
  ASSERT_TRUE(group);
  json_object *now = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(group.get(), "now", &now));
  EXPECT_STREQ(json_object_get_string(now), "down");
  EXPECT_EQ(clash_api_select_proxy("my group/1", "elsewhere"), -1);
  EXPECT_EQ(clash_api_select_proxy("up", "down"), -1);  // not a selector

  EXPECT_GE(clash_api_test_proxy_delay("up", nullptr, 0), 1);
  EXPECT_EQ(clash_api_test_proxy_delay("down", nullptr, 2000), -1);
  json_ptr delays = clash_api_test_group_delay("my group/1", 2000, "https://example.test/");
  ASSERT_TRUE(delays);
  EXPECT_TRUE(json_object_object_get_ex(delays.get(), "up", nullptr));
  EXPECT_FALSE(json_object_object_get_ex(delays.get(), "down", nullptr));

  clash_stats_snapshot stats;
  ASSERT_EQ(clash_api_poll_connections(&stats), 0);
  EXPECT_EQ(stats.conn_count, 0);
  EXPECT_GT(stats.inuse, 0);
  EXPECT_EQ(clash_api_close_connections(), 0);
  EXPECT_TRUE(logged("Active sing-box connections closed"));
}

TEST_F(ClashApiClient, AnUninitialisedClientMakesNoRequest) {
  clash_api_cleanup();
  EXPECT_EQ(clash_api_get_version(), 0);
  EXPECT_FALSE(clash_api_get_proxies());
  EXPECT_EQ(clash_api_select_proxy("my group/1", "down"), -1);
  clash_stats_snapshot stats;
  EXPECT_EQ(clash_api_poll_connections(&stats), -1);
  EXPECT_EQ(logged_count("Clash API not initialized"), 4);
}

// Whatever listens on the controller's port (any local program may bind it
// while the engine does not) is read through a capped sink: a reply past its
// cap, or one whose growth the memory refuses, ends the transfer with an ERR
// and the call fails; the process goes on. Its peer here is a fixture
// server whose answers the test writes.
class ClashApiReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    server_ = http_test::start_fixture_server(dir_);
    ASSERT_TRUE(server_.ok());
    base_ = "http://127.0.0.1:" + std::to_string(server_.port()) + "/fixture";
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
  }
  void TearDown() override {
    log_capture_stop();
    clash_api_cleanup();
  }
  void serve(const std::string &name, const std::string &body, bool endless = false) {
    http_test::fixture_answer answer;
    answer.endless = endless;
    ASSERT_TRUE(http_test::write_fixture(dir_, name, body, answer));
  }
  std::string dir_ = http_test::temp_dir();
  std::string base_;
  http_test::peer server_;
};

TEST_F(ClashApiReplies, AReplyPastItsCapOrTheMemoryFailsTheCall) {
  constexpr size_t kCap = size_t(256) << 10;
  serve("atcap", std::string(kCap, 'x'));
  serve("overcap", std::string(kCap + 1, 'x'));
  serve("endless", std::string(size_t(64) << 10, 'x'), true);
  const struct {
    const char *name;
    size_t cap;
    size_t granted;  // 0: all the memory there is
    http_body_refusal refused;
    const char *logged;
  } rows[] = {
      {"atcap", kCap, 0, http_body_refusal::none, ""},
      {"overcap", kCap, 0, http_body_refusal::too_large, "/overcap reply exceeds 262144 bytes"},
      {"endless", kCap, 0, http_body_refusal::too_large, "/endless reply exceeds 262144 bytes"},
      {"atcap", CLASH_API_REPLY_MAX, size_t(64) << 10, http_body_refusal::no_memory, "Memory allocation failed"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture_clear();
    clash_api_reply reply;
    int rc;
    {
      alloc_refusal_scope memory(row.granted);
      rc = clash_api_http_request(base_.c_str(), "", "GET", (std::string("/") + row.name).c_str(), nullptr, 1000,
                                  20000, &reply, nullptr, nullptr, row.cap);
    }
    EXPECT_EQ(reply.refused, row.refused);
    if (row.refused == http_body_refusal::none) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body.size(), kCap);
      continue;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(reply.body.empty());
    EXPECT_EQ(logged_count(row.logged), 1) << testing::PrintToString(logged_lines());
  }
}

TEST(ClashStats, TheCountersOfAReplyAreReadTokenByToken) {
  const struct {
    const char *name;
    std::string text;
    int rc;
    int64_t download, upload, memory;
    int32_t connections;
  } rows[] = {
      {"three connections", connections_reply(1250, connection_entry), 0, 123456789012, 987654321, 7340032, 3},
      {"none", R"({"downloadTotal":5,"uploadTotal":6,"connections":null,"memory":7})", 0, 5, 6, 7, 0},
      {"members it does not read", R"({"x":{"connections":[1,2]},"connections":[[],{},"a",1],"memory":"9"})", 0, 0, 0,
       0, 4},
      {"not an object", "[1,2]", -1, 0, 0, 0, 0},
      {"text after it", R"({"memory":1} x)", -1, 0, 0, 0, 0},
      {"cut short", R"({"connections":[{"id":"a"})", -1, 0, 0, 0, 0},
      {"empty", "", -1, 0, 0, 0, 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    clash_stats_snapshot s;
    s.conn_count = -1;
    EXPECT_EQ(clash_stats_parse(row.text, &s), row.rc);
    if (row.rc != 0) {
      EXPECT_EQ(s.conn_count, -1) << "a refused reply leaves the snapshot as it was";
      continue;
    }
    EXPECT_EQ(s.download_total, row.download);
    EXPECT_EQ(s.upload_total, row.upload);
    EXPECT_EQ(s.inuse, row.memory);
    EXPECT_EQ(s.conn_count, row.connections);
  }
}

// A read of the reply `text`.
cpu_work stats_read_of(const std::string &text) {
  return [&text](cpu_clock &) { clash_stats_parse(text, nullptr); };
}

// The poll reads its reply on the event loop: whatever the reply holds, the
// read is one pass over it, so a poll's reply of the largest size costs
// about what a real one of that size does. Crafted: the connections nested
// as deep as a reply may go, in strings of escapes.
TEST(ClashStats, AReplyOfAnyShapeIsReadInLinearWork) {
  const std::string benign = connections_reply(CLASH_STATS_REPLY_MAX, connection_entry);
  const std::string crafted = connections_reply(CLASH_STATS_REPLY_MAX, nested_escapes_entry);
  const work_meter meter(work_reader::json_pull);
  clash_stats_snapshot s;
  ASSERT_EQ(clash_stats_parse(crafted, &s), 0);
  if (WORK_COUNTED) {
    EXPECT_LE(meter.units(), 4 * crafted.size());
  }
  ASSERT_EQ(clash_stats_parse(benign, &s), 0);
  EXPECT_LE(cpu_cost_ratio(stats_read_of(crafted), stats_read_of(benign)), CPU_COST_RATIO_MAX);
}

TEST_F(ClashApiReplies, TheStatisticsPollReadsItsCountersAndRefusesALongReply) {
  ASSERT_EQ(clash_api_init(base_.c_str(), nullptr), 0);
  serve("connections", connections_reply(900, connection_entry));
  clash_stats_snapshot s;
  ASSERT_EQ(clash_api_poll_connections(&s), 0);
  EXPECT_EQ(s.conn_count, 2);
  EXPECT_EQ(s.inuse, 7340032);
  serve("connections", connections_reply(CLASH_STATS_REPLY_MAX + 1024, connection_entry));
  EXPECT_EQ(clash_api_poll_connections(&s), -1);
  EXPECT_EQ(logged_count("/connections reply exceeds 2097152 bytes"), 1);
}

// What a controller answers a switch with is nothing (204) or one JSON
// object: anything else is no switch's answer, whatever its status, and
// the switch fails. The version question is answered the same way. The
// answer is read token by token, never held as a document.
TEST_F(ClashApiReplies, ASwitchOrVersionAnsweredWithNoObjectFails) {
  const struct {
    const char *body;
    int status;
    bool switched;
  } rows[] = {
      {"", 204, true},           {"{}", 200, true},         {" {\"message\":\"ok\"}\n", 200, true},
      {"[]", 200, false},        {"\"ok\"", 200, false},    {"{\"a\":1", 200, false},
      {"{} {}", 200, false},     {"ok", 200, false},        {"{}", 404, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.body);
    http_test::fixture_answer answer;
    answer.status = row.status;
    ASSERT_TRUE(http_test::write_fixture(dir_, "answer", row.body, answer));
    // The path the client asks for goes into the query, the fixture answers.
    ASSERT_EQ(clash_api_init((base_ + "/answer?p=").c_str(), nullptr), 0);
    log_capture_clear();
    EXPECT_EQ(clash_api_select_proxy("g", "m"), row.switched ? 0 : -1);
    EXPECT_EQ(clash_api_get_version(), row.switched ? 1 : 0);
    EXPECT_EQ(logged_count("answered with no JSON object"), row.switched || row.status != 200 ? 0 : 2);
  }
}

// A delay is a whole number the controller measured; any other answer is no
// measurement, never a delay of 0.
TEST_F(ClashApiReplies, ADelayIsAWholeNumberOrNone) {
  const struct {
    const char *body;
    int delay;
  } rows[] = {{R"({"delay":120})", 120}, {R"({"delay":"120"})", -1}, {R"({"delay":{}})", -1}, {"{}", -1}};
  for (const auto &row : rows) {
    ASSERT_TRUE(http_test::write_fixture(dir_, "delay", row.body));
    ASSERT_EQ(clash_api_init((base_ + "/delay?p=").c_str(), nullptr), 0);
    EXPECT_EQ(clash_api_test_proxy_delay("node", "http://example.test/", 1000), row.delay) << row.body;
  }
}

// A megabyte of empty objects a controller answers with: a switch reads it
// token by token and fails, a proxy's details refuse it by the bound of its
// document (it would hold 264 bytes per byte); either costs no more than a
// real answer of the same size.
TEST_F(ClashApiReplies, AnAnswerOfEmptyObjectsCostsNoMoreThanARealOne) {
  if (!heap_peak_measured()) GTEST_SKIP() << "the heap is watched through the sanitizer's allocator";
  std::string empty = "[{}", real = "{\"proxies\":{\"p0\":{}";
  for (size_t i = 1; real.size() < (size_t(1) << 20); ++i) {
    const std::string n = std::to_string(i);
    real += ",\"node-" + n + R"(":{"type":"Shadowsocks","name":"node-)" + n + R"(","udp":true,"history":[]})";
  }
  while (empty.size() < real.size()) empty += ",{}";
  empty += "]";
  real += "}}";
  serve("empty", empty);
  serve("real", real);
  auto selected = [this](const char *fixture, int expected) {
    return [this, fixture, expected] {
      clash_api_init((base_ + "/" + fixture + "?p=").c_str(), nullptr);
      EXPECT_EQ(clash_api_select_proxy("g", "m"), expected) << fixture;
    };
  };
  auto detailed = [this](const char *fixture, bool expected) {
    return [this, fixture, expected] {
      clash_api_init((base_ + "/" + fixture + "?p=").c_str(), nullptr);
      EXPECT_EQ(bool(clash_api_get_proxy_info("g")), expected) << fixture;
    };
  };
  const size_t real_switch = heap_peak_of(selected("real", 0));
  EXPECT_LE(heap_peak_of(selected("empty", -1)), 3 * real_switch);
  const size_t real_details = heap_peak_of(detailed("real", true));
  EXPECT_LE(heap_peak_of(detailed("empty", false)), 3 * real_details);
  EXPECT_TRUE(logged("[clash_api] Refusing to parse Clash API response (" + std::to_string(empty.size()) + " bytes)"));
}

}  // namespace
