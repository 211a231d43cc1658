// Round trip of `ubus call kestrelix status` against the real daemon on the
// sandbox's broker, with 1 and 8 concurrent callers (each with its own bus
// connection). Run it inside the router sandbox, which gives the daemon its
// own /etc, /run and bus socket:
//   tests/sandbox/run --build build/x build/x/bench/ubus_status_bench
// The reference is an echo object on the same broker (the fixture server):
// BM_UbusStatusAgainstEcho alternates the two calls and reports both p50s
// and "status_over_echo_p50", the status call's cost over a bare round trip.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/blobmsg.h"
#include "platform/ubus_client.h"

extern char **environ;

namespace {

pid_t spawn(std::vector<std::string> args) {
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The broker, the daemon and an echo object, started once for the whole program.
struct bus_daemon {
  pid_t ubusd = -1, daemon = -1, echo_server = -1;
  uint32_t id = 0, echo_id = 0;
  std::string echo_dir;
  bus_daemon() {
    const std::string doubles = KX_DOUBLES_BIN_DIR;
    if (access(UBUS_DEFAULT_SOCKET, F_OK) != 0) {
      ubusd = spawn({doubles + "/ubusd", "-s", UBUS_DEFAULT_SOCKET});
      for (int i = 0; i < 200 && access(UBUS_DEFAULT_SOCKET, F_OK) != 0; ++i) usleep(10000);
    }
    // The daemon starts on a configuration file that loads: the shipped one
    // where the sandbox has none.
    if (access("/etc/config/kestrelix", F_OK) != 0) {
      mkdir("/etc/config", 0755);
      std::ofstream("/etc/config/kestrelix") << std::ifstream(KX_SOURCE_DIR "/files/config/kestrelix").rdbuf();
    }
    daemon = spawn({doubles + "/../../kestrelix", "daemon"});
    for (int i = 0; i < 500 && !id; ++i) {
      if (ubus_context *probe = ubus_connect(UBUS_DEFAULT_SOCKET)) {
        ubus_lookup_id(probe, "kestrelix", &id);
        ubus_free(probe);
      }
      if (!id) usleep(20000);
    }
    char tmpl[] = "/tmp/kx-status-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    echo_dir = tmpl;
    std::ofstream(echo_dir + "/bench.json") << R"({"echo": {"@echo": true}})";
    echo_server = spawn({doubles + "/ubus_fixtures", "-s", UBUS_DEFAULT_SOCKET, echo_dir});
    for (int i = 0; i < 500 && !echo_id; ++i) {
      if (ubus_context *probe = ubus_connect(UBUS_DEFAULT_SOCKET)) {
        ubus_lookup_id(probe, "bench", &echo_id);
        ubus_free(probe);
      }
      if (!echo_id) usleep(10000);
    }
  }
  ~bus_daemon() {
    for (pid_t p : {echo_server, daemon, ubusd}) {
      if (p <= 0) continue;
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    if (!echo_dir.empty()) {
      unlink((echo_dir + "/bench.json").c_str());
      rmdir(echo_dir.c_str());
    }
  }
};

bus_daemon &shared_daemon() {
  static bus_daemon d;
  return d;
}

void BM_UbusStatusRoundTrip(benchmark::State &state) {
  uint32_t id = shared_daemon().id;
  if (!id) {
    state.SkipWithError("kestrelix did not register on the bus");
    return;
  }
  ubus_context *ctx = ubus_connect(UBUS_DEFAULT_SOCKET);
  if (!ctx) {
    state.SkipWithError("no bus connection");
    return;
  }
  blob_buf b;
  blobmsg_buf_init(&b);
  int64_t failed = 0;
  for (auto _ : state) {
    int rc = ubus_invoke(ctx, id, "status", b.head(), nullptr, 5000);
    failed += rc != 0;
  }
  ubus_free(ctx);
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_UbusStatusRoundTrip)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

double p50_us(std::vector<double> &samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

// One status call and one echo call per iteration, each timed on its own.
void BM_UbusStatusAgainstEcho(benchmark::State &state) {
  bus_daemon &d = shared_daemon();
  if (!d.id || !d.echo_id) {
    state.SkipWithError("kestrelix or the echo object did not register on the bus");
    return;
  }
  ubus_context *ctx = ubus_connect(UBUS_DEFAULT_SOCKET);
  if (!ctx) {
    state.SkipWithError("no bus connection");
    return;
  }
  blob_buf empty;
  blobmsg_buf_init(&empty);
  blob_buf echo_args;
  blobmsg_buf_init(&echo_args);
  blobmsg_add_u32(&echo_args, "n", 1);
  std::vector<double> status_us, echo_us;
  int64_t failed = 0;
  auto timed = [&](uint32_t id, const char *method, const blob_buf &args, std::vector<double> &out) {
    const auto t0 = std::chrono::steady_clock::now();
    failed += ubus_invoke(ctx, id, method, args.head(), nullptr, 5000) != 0;
    out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  };
  for (auto _ : state) {
    timed(d.id, "status", empty, status_us);
    timed(d.echo_id, "echo", echo_args, echo_us);
  }
  ubus_free(ctx);
  const double status_p50 = p50_us(status_us), echo_p50 = p50_us(echo_us);
  state.counters["status_p50_us"] = status_p50;
  state.counters["echo_p50_us"] = echo_p50;
  state.counters["status_over_echo_p50"] = echo_p50 > 0 ? status_p50 / echo_p50 : 0;
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_UbusStatusAgainstEcho)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
