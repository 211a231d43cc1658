// Round trip of a small bus call through the test broker: a caller invokes
// `bench echo {"n":1}` on an object served by the fixture server and waits
// for the answer. Reported as calls per second with one caller and with 8
// concurrent callers (one connection each).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/blobmsg.h"
#include "platform/ubus_client.h"

extern char **environ;

namespace {

pid_t spawn(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The broker and an object server on a private socket, for the whole run.
struct bus_env {
  std::string dir;
  std::string sock;
  pid_t broker = -1, server = -1;
  uint32_t id = 0;
  bool ok = false;

  bus_env() {
    char tmpl[] = "/tmp/kx-ubus-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    sock = dir + "/ubus.sock";
    std::ofstream(dir + "/bench.json") << R"({"echo": {"@echo": true}})";
    std::string doubles = KX_DOUBLES_BIN_DIR;
    broker = spawn({doubles + "/ubusd", "-s", sock});
    server = spawn({doubles + "/ubus_fixtures", "-s", sock, dir});
    // Wait until the object is published.
    for (int i = 0; i < 500 && !ok; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ubus_context_ptr ctx(ubus_connect(sock.c_str()));
      ok = ctx && ubus_lookup_id(ctx.get(), "bench", &id) == UBUS_STATUS_OK;
    }
  }
  ~bus_env() {
    for (pid_t p : {server, broker}) {
      if (p <= 0) continue;
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    if (!dir.empty()) {
      unlink((dir + "/bench.json").c_str());
      unlink(sock.c_str());
      rmdir(dir.c_str());
    }
  }
};

bus_env &env() {
  static bus_env e;
  return e;
}

void BM_UbusCallRoundTrip(benchmark::State &state) {
  bus_env &e = env();
  if (!e.ok) {
    state.SkipWithError("test broker or object server did not start");
    return;
  }
  ubus_context_ptr ctx(ubus_connect(e.sock.c_str()));
  if (!ctx) {
    state.SkipWithError("cannot connect");
    return;
  }
  blob_buf args;
  blobmsg_buf_init(&args);
  blobmsg_add_u32(&args, "n", 1);
  for (auto _ : state) {
    int rc = ubus_invoke(ctx.get(), e.id, "echo", args.head(), nullptr, 5000);
    if (rc != UBUS_STATUS_OK) {
      state.SkipWithError(ubus_strerror(rc));
      break;
    }
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_UbusCallRoundTrip)->Threads(1)->Threads(8)->UseRealTime();
