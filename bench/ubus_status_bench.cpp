// Round trip of `ubus call kestrelix status` against the real daemon on the
// sandbox's broker, with 1 and 8 concurrent callers (each with its own bus
// connection). Run it inside the router sandbox, which gives the daemon its
// own /etc, /run and bus socket:
//   tests/sandbox/run --build build/x build/x/bench/ubus_status_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

// The broker and the daemon, started once for the whole program.
struct bus_daemon {
  pid_t ubusd = -1, daemon = -1;
  uint32_t id = 0;
  bus_daemon() {
    const std::string doubles = KX_DOUBLES_BIN_DIR;
    if (access(UBUS_DEFAULT_SOCKET, F_OK) != 0) {
      ubusd = spawn({doubles + "/ubusd", "-s", UBUS_DEFAULT_SOCKET});
      for (int i = 0; i < 200 && access(UBUS_DEFAULT_SOCKET, F_OK) != 0; ++i) usleep(10000);
    }
    daemon = spawn({doubles + "/../../kestrelix", "daemon"});
    for (int i = 0; i < 500 && !id; ++i) {
      if (ubus_context *probe = ubus_connect(UBUS_DEFAULT_SOCKET)) {
        ubus_lookup_id(probe, "kestrelix", &id);
        ubus_free(probe);
      }
      if (!id) usleep(20000);
    }
  }
  ~bus_daemon() {
    for (pid_t p : {daemon, ubusd}) {
      if (p <= 0) continue;
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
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

}  // namespace
