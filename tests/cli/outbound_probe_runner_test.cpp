// The outbound probe runner against real sockets in a private network
// namespace: listening, closed and silent endpoints, local targets, shared
// and numeric name resolution through a resolver the test controls, the move
// on to the next address, and the resolver thread budget running out.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cli/outbound_probe_runner.h"
#include "core/environment.h"
#include "tests/core/net_test_env.h"

namespace {

// A TCP listener on addr:port (port 0 picks one). With `silent`, its accept
// queue is filled so that further SYNs are dropped and a connect never
// completes.
struct listener {
  int fd = -1;
  std::vector<int> fillers;
  int port = 0;
  listener(const char *addr, int want_port, bool silent) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(want_port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, silent ? 0 : 64) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    // A backlog of 0 still queues one connection; two fill it for sure.
    for (int i = 0; silent && i < 2; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
      fillers.push_back(c);
    }
  }
  ~listener() {
    for (int c : fillers) close(c);
    if (fd >= 0) close(fd);
  }
};

// A resolver from a table that counts its calls and can be held.
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_hold = false;
std::map<std::string, std::vector<std::string>> g_table;
std::atomic<int> g_calls{0};

std::vector<std::string> table_resolver(const std::string &name) {
  g_calls.fetch_add(1);
  std::unique_lock<std::mutex> lock(g_mutex);
  g_cv.wait(lock, [] { return !g_hold; });
  auto it = g_table.find(name);
  return it == g_table.end() ? std::vector<std::string>{} : it->second;
}

void release_resolver() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hold = false;
  }
  g_cv.notify_all();
}

outbound_probe_target proxy(const std::string &server, int port, int socktype = PROBE_SOCKTYPE_TCP) {
  outbound_probe_target t;
  outbound_probe_target_init(&t, "s");
  t.type = "proxy";
  t.server = server;
  t.port = port;
  t.socktype = socktype;
  return t;
}

outbound_probe_target local(const char *type, const char *iface) {
  outbound_probe_target t;
  outbound_probe_target_init(&t, "s");
  t.type = type;
  t.interface = iface;
  return t;
}

void run(std::vector<outbound_probe_target *> targets) {
  outbound_probe_run_all(targets.data(), targets.size(), table_resolver);
}

bool wait_threads_gone() {
  const int64_t deadline = env_deadline_ns(60000);
  while (outbound_probe_resolver_threads() > 0 && env_ms_until(deadline) > 0) env_sleep_ms(10);
  return outbound_probe_resolver_threads() == 0;
}

class OutboundProbeRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_test::enter_private_netns());
    g_table.clear();
    g_calls = 0;
    g_hold = false;
  }
  void TearDown() override {
    release_resolver();
    EXPECT_TRUE(wait_threads_gone());
  }
};

TEST_F(OutboundProbeRunner, EachKindOfTargetGetsItsVerdict) {
  ASSERT_EQ(net_test::sh("ip link add kxdown0 type veth peer name kxdown1"), 0);
  listener open("127.0.0.1", 0, false), silent("127.0.0.1", 0, true);
  ASSERT_GT(open.port, 0);
  ASSERT_GT(silent.port, 0);
  int closed_port = 0;
  {
    listener gone("127.0.0.1", 0, false);
    closed_port = gone.port;
  }
  struct {
    const char *what;
    outbound_probe_target target;
    int reachable;
    bool measured;  // latency >= 0
  } cases[] = {
      {"listening server", proxy("127.0.0.1", open.port), PROBE_REACHABLE, true},
      {"closed port", proxy("127.0.0.1", closed_port), PROBE_UNREACHABLE, false},
      {"silent server until the budget ends", proxy("127.0.0.1", silent.port), PROBE_UNREACHABLE, false},
      {"UDP endpoint is not connected", proxy("127.0.0.1", open.port, PROBE_SOCKTYPE_UDP), PROBE_NOT_PROBED, false},
      {"no server", proxy("", open.port), PROBE_NOT_PROBED, false},
      {"name that does not resolve", proxy("nowhere.test", open.port), PROBE_UNREACHABLE, false},
      {"block", local("block", ""), PROBE_REACHABLE, true},
      {"vpn with an invalid interface name", local("vpn", "bad name;"), PROBE_NOT_PROBED, false},
      {"vpn on an interface that is up", local("vpn", "lo"), PROBE_REACHABLE, true},
      {"vpn on an interface that is down", local("vpn", "kxdown0"), PROBE_UNREACHABLE, true},
  };
  std::vector<outbound_probe_target *> batch;
  for (auto &c : cases) batch.push_back(&c.target);
  const int64_t start = env_monotonic_ns();
  run(batch);
  // One shared budget: the silent endpoint does not hold the batch for longer.
  EXPECT_LT((env_monotonic_ns() - start) / 1000000, OUTBOUND_PROBE_BUDGET_MS + 30000);
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.target.reachable, c.reachable);
    EXPECT_EQ(c.target.latency_ms >= 0, c.measured) << c.target.latency_ms;
    EXPECT_EQ(c.target.fd, -1);
    EXPECT_TRUE(c.target.addrs.empty());
  }
  EXPECT_STREQ(outbound_probe_mode(&cases[3].target), "udp_unchecked");
  EXPECT_STREQ(outbound_probe_mode(&cases[0].target), "default");
}

TEST_F(OutboundProbeRunner, NamesResolveOnceIgnoringCaseAndNumericServersNotAtAll) {
  listener open("127.0.0.1", 0, false);
  g_table["Proxy.Example"] = {"127.0.0.1"};
  g_table["proxy.example"] = {"127.0.0.1"};
  outbound_probe_target a = proxy("Proxy.Example", open.port), b = proxy("proxy.EXAMPLE", open.port),
                        numeric = proxy("127.0.0.1", open.port);
  run({&a, &b, &numeric});
  EXPECT_EQ(g_calls.load(), 1);
  EXPECT_EQ(a.reachable, PROBE_REACHABLE);
  EXPECT_EQ(b.reachable, PROBE_REACHABLE);
  EXPECT_EQ(numeric.reachable, PROBE_REACHABLE);

  // At most eight distinct addresses of a name, in resolver order.
  g_table["many.example"] = {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                             "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9", "::1"};
  outbound_probe_target many = proxy("many.example", open.port);
  outbound_probe_target *only = &many;
  outbound_probe_resolve_endpoints(&only, 1, table_resolver);
  ASSERT_EQ(many.addrs.size(), 8u);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&many.addrs[7].addr)->sin_addr, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.8");
  outbound_probe_target_free_addrs(&many);
}

TEST_F(OutboundProbeRunner, AnAddressThatNeverAnswersGivesWayToTheNext) {
  listener silent("127.0.0.2", 0, true);
  ASSERT_GT(silent.port, 0);
  listener open("127.0.0.1", silent.port, false);
  ASSERT_EQ(open.port, silent.port);
  g_table["two.example"] = {"127.0.0.2", "127.0.0.1"};
  outbound_probe_target t = proxy("two.example", open.port);
  run({&t});
  EXPECT_EQ(t.reachable, PROBE_REACHABLE);
  // The latency is that of the second attempt only, not the second of waiting.
  EXPECT_GE(t.latency_ms, 0);
  EXPECT_LT(t.latency_ms, OUTBOUND_PROBE_ADDRESS_MS);
}

TEST_F(OutboundProbeRunner, WithTheResolverThreadsAllBusyNewNamesAreNotProbed) {
  listener open("127.0.0.1", 0, false);
  g_hold = true;
  // Every name of this batch blocks: its thread outlives the run, and its
  // target was tried and timed out (unreachable).
  std::vector<outbound_probe_target> first;
  for (int i = 0; i < OUTBOUND_PROBE_MAX_THREADS; ++i) {
    g_table["slow" + std::to_string(i) + ".example"] = {"127.0.0.1"};
    first.push_back(proxy("slow" + std::to_string(i) + ".example", open.port));
  }
  std::vector<outbound_probe_target *> batch;
  for (auto &t : first) batch.push_back(&t);
  run(batch);
  ASSERT_EQ(outbound_probe_resolver_threads(), OUTBOUND_PROBE_MAX_THREADS);
  for (auto &t : first) EXPECT_EQ(t.reachable, PROBE_UNREACHABLE) << t.server;

  // No thread left for a new name: its target is reported as never tried,
  // while a numeric server is still probed.
  g_table["late.example"] = {"127.0.0.1"};
  outbound_probe_target late = proxy("late.example", open.port), numeric = proxy("127.0.0.1", open.port);
  run({&late, &numeric});
  EXPECT_EQ(late.reachable, PROBE_NOT_PROBED);
  EXPECT_EQ(late.latency_ms, -1);
  EXPECT_EQ(numeric.reachable, PROBE_REACHABLE);

  // The held threads finish, free their jobs and give their slots back.
  release_resolver();
  ASSERT_TRUE(wait_threads_gone());
  late = proxy("late.example", open.port);
  run({&late});
  EXPECT_EQ(late.reachable, PROBE_REACHABLE);
}

}  // namespace
