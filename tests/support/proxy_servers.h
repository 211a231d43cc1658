// Real proxy servers and a witness, for tests that must show which proxy
// carried a connection: Debian's microsocks, danted and tinyproxy started
// inside a named network namespace, each leaving from its own address, and
// a far server that answers every TCP connection and UDP datagram with the
// address it came from ("seen 192.0.2.11"). Clients are driven from a
// namespace of their own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace proxy_servers {

// A program run inside a network namespace in a process group of its own;
// the group is stopped (SIGTERM, then the program reaped) with the object.
class ns_process {
 public:
  ns_process() = default;
  ns_process(const std::string &ns, const std::vector<std::string> &argv);
  ~ns_process();
  ns_process(ns_process &&other) noexcept;
  ns_process &operator=(ns_process &&other) noexcept;
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Each listens on ip:port inside `ns`, leaves from `ip`, and is waited for
// until it accepts connections; not running when it never did. `dir` holds
// configuration and log files.
ns_process start_microsocks(const std::string &ns, const std::string &ip, int port, const std::string &user = "",
                            const std::string &password = "");
// No authentication; CONNECT and UDP ASSOCIATE.
ns_process start_danted(const std::string &ns, const std::string &ip, int port, const std::string &dir);
// HTTP CONNECT with basic auth.
ns_process start_tinyproxy(const std::string &ns, const std::string &ip, int port, const std::string &user,
                           const std::string &password, const std::string &dir);

// TCP and UDP on 0.0.0.0:port inside `ns`; every connection or datagram is
// answered with "seen <its source address>" and recorded.
class witness {
 public:
  witness(const std::string &ns, int port);
  ~witness();
  witness(const witness &) = delete;
  witness &operator=(const witness &) = delete;
  bool ok() const { return tcp_ >= 0 && udp_ >= 0; }
  // "tcp 192.0.2.11 -> 198.51.100.1" per connection or datagram, in order.
  std::vector<std::string> seen() const;

 private:
  void serve_tcp();
  void serve_udp();
  void record(const std::string &what);

  int tcp_ = -1, udp_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  std::thread tcp_loop_, udp_loop_;
};

// A socket of `type` made inside `ns` (it stays there); -1 on failure.
int socket_in(const std::string &ns, int type);
// One TCP connection from `ns` to ip:port, sending nothing: what the far
// end said before it closed, "<reset>", "<closed>" (ended with nothing said), "<refused>" or
// "<timeout>".
std::string tcp_exchange(const std::string &ns, const std::string &ip, int port);
// One UDP request from `ns` to ip:port (sent again while no answer came):
// the answer, or "<none>" after the wait.
std::string udp_exchange(const std::string &ns, const std::string &ip, int port);

}  // namespace proxy_servers
