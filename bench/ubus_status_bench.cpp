// Round trip of `ubus call kestrelix status` against the real daemon on a
// private broker, with 1 and 8 concurrent callers; prints the median and the
// 95th percentile per call. Run it inside the router sandbox.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/blobmsg.h"
#include "platform/ubus_client.h"

extern char **environ;

namespace {

pid_t spawn(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  std::vector<std::string> store = args;
  for (auto &a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, store[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace

int main(int argc, char **argv) {
  const char *daemon_bin = argc > 1 ? argv[1] : getenv("KX_BINARY");
  const char *ubusd_bin = argc > 2 ? argv[2] : getenv("KX_UBUSD");
  if (!daemon_bin || !ubusd_bin) {
    fprintf(stderr, "usage: %s KESTRELIX UBUSD (inside the router sandbox, run as its only daemon)\n", argv[0]);
    return 2;
  }
  pid_t ubusd = spawn({ubusd_bin, "-s", UBUS_DEFAULT_SOCKET});
  for (int i = 0; i < 200 && access(UBUS_DEFAULT_SOCKET, F_OK) != 0; ++i) usleep(10000);
  pid_t daemon = spawn({daemon_bin, "daemon"});
  uint32_t id = 0;
  for (int i = 0; i < 500; ++i) {
    ubus_context *probe = ubus_connect(UBUS_DEFAULT_SOCKET);
    if (probe && ubus_lookup_id(probe, "kestrelix", &id) == 0 && id) {
      ubus_free(probe);
      break;
    }
    if (probe) ubus_free(probe);
    usleep(20000);
  }
  if (!id) {
    fprintf(stderr, "kestrelix did not register\n");
    kill(daemon, SIGTERM);
    kill(ubusd, SIGTERM);
    return 1;
  }
  for (int callers : {1, 8}) {
    const int per_caller = 200;
    std::vector<std::vector<double>> samples(callers);
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        ubus_context *ctx = ubus_connect(UBUS_DEFAULT_SOCKET);
        if (!ctx) return;
        blob_buf b;
        blobmsg_buf_init(&b);
        for (int i = 0; i < per_caller; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          int rc = ubus_invoke(ctx, id, "status", b.head(), nullptr, 5000);
          auto t1 = std::chrono::steady_clock::now();
          if (rc == 0) samples[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        ubus_free(ctx);
      });
    }
    for (auto &t : threads) t.join();
    std::vector<double> all;
    for (auto &s : samples) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    if (all.empty()) {
      printf("callers=%d: no successful call\n", callers);
      continue;
    }
    printf("callers=%d calls=%zu median=%.3f ms p95=%.3f ms\n", callers, all.size(), all[all.size() / 2],
           all[all.size() * 95 / 100]);
  }
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  kill(ubusd, SIGTERM);
  waitpid(ubusd, nullptr, 0);
  return 0;
}
