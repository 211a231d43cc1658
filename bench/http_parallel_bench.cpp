// Parallel download of 64 files of 1 MiB from a loopback server through the
// multi interface: wall time per batch and the peak resident set size of the
// process. Each body is held once (in its item's response); the server sends
// from one shared buffer, so the growth of the peak is the client's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "core/http_parallel.h"
#include "core/logger.h"

namespace {

constexpr size_t kFileSize = 1048576;
constexpr int kFiles = 64;

// A minimal HTTP/1.1 server on 127.0.0.1: every GET gets the same 1 MiB
// body; connections are kept alive.
class loopback_server {
 public:
  loopback_server() : body_(kFileSize, 'b') {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd_, 128) != 0) return;
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~loopback_server() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto &t : workers_) t.join();
  }
  int port() const { return port_; }

 private:
  void accept_loop() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, size_t(n));
      size_t end;
      bool failed = false;
      while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
        pending.erase(0, end + 4);
        if (!send_all(c, header.data(), header.size()) || !send_all(c, body_.data(), body_.size())) {
          failed = true;
          break;
        }
      }
      if (failed) break;
    }
    close(c);
  }
  static bool send_all(int c, const char *data, size_t size) {
    while (size > 0) {
      ssize_t n = send(c, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= size_t(n);
    }
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::string body_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_ParallelDownload64x1MiB(benchmark::State &state) {
  logger_set_level(LOG_LEVEL_ERR);
  http_global_init();
  loopback_server server;
  if (!server.port()) {
    state.SkipWithError("no loopback server");
    return;
  }
  std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/f/";
  long rss_before = peak_rss_kb();
  size_t bytes = 0;
  for (auto _ : state) {
    http_multi_ptr multi = http_multi_create();
    for (int i = 0; i < kFiles; ++i) http_multi_add(multi.get(), (base + std::to_string(i)).c_str(), nullptr, nullptr);
    http_multi_perform(multi.get(), 60);
    for (const auto &item : multi->items) {
      if (item.status != 0 || item.response.body.size() != kFileSize) {
        state.SkipWithError("a download failed");
        return;
      }
      bytes += item.response.body.size();
    }
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["peak_rss_kb"] = double(peak_rss_kb());
  state.counters["peak_rss_growth_kb"] = double(peak_rss_kb() - rss_before);
}
BENCHMARK(BM_ParallelDownload64x1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
