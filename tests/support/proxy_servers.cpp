// Real proxy servers and a witness (see proxy_servers.h).
#include "proxy_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

namespace proxy_servers {

namespace {

// Far above what a start, a SYN with its retransmissions and a relay through
// a proxy need on a loaded machine under ASan.
constexpr int kWaitMs = 30000;
// A datagram that got no answer is sent again after this long.
constexpr int kUdpRetryMs = 1000;
// How often the witness looks whether it is to stop.
constexpr int kStopPollMs = 200;

sockaddr_in ipv4(const std::string &ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

std::string text_of(const in_addr &a) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

void set_timeouts(int fd, int ms) {
  const timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds connect() too
}

bool accepts_connections(const std::string &ns, const std::string &ip, int port) {
  const int fd = socket_in(ns, SOCK_STREAM);
  if (fd < 0) return false;
  set_timeouts(fd, kStopPollMs * 5);
  const sockaddr_in a = ipv4(ip, port);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The process once it accepts connections on ip:port; a stopped one if it
// never does within the wait.
ns_process started(const std::string &ns, const std::vector<std::string> &argv, const std::string &ip, int port) {
  ns_process p(ns, argv);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!accepts_connections(ns, ip, port)) {
    if (std::chrono::steady_clock::now() >= deadline) return ns_process();
    usleep(kStopPollMs * 1000 / 4);
  }
  return p;
}

void write_file(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

}  // namespace

ns_process::ns_process(const std::string &ns, const std::vector<std::string> &argv) {
  pid_ = fork();
  if (pid_ > 0) setpgid(pid_, pid_);
  if (pid_ != 0) return;
  setpgid(0, 0);  // its helpers go with it
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char *> args;
  for (std::string &a : full) args.push_back(a.data());
  args.push_back(nullptr);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, STDOUT_FILENO);
  execvp("ip", args.data());
  _exit(127);
}

ns_process::~ns_process() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

ns_process::ns_process(ns_process &&other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ns_process &ns_process::operator=(ns_process &&other) noexcept {
  if (this != &other) {
    this->~ns_process();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

ns_process start_microsocks(const std::string &ns, const std::string &ip, int port, const std::string &user,
                            const std::string &password) {
  std::vector<std::string> argv = {"microsocks", "-i", ip, "-p", std::to_string(port), "-b", ip};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  return started(ns, argv, ip, port);
}

ns_process start_danted(const std::string &ns, const std::string &ip, int port, const std::string &dir) {
  const std::string conf = dir + "/danted-" + ip + ".conf";
  write_file(conf, "logoutput: " + dir + "/danted-" + ip + ".log\n"
                   "internal: " + ip + " port = " + std::to_string(port) + "\nexternal: " + ip + "\n"
                   "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: root\n"
                   "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                   "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n");
  return started(ns, {"danted", "-f", conf, "-p", dir + "/danted-" + ip + ".pid", "-N", "1"}, ip, port);
}

ns_process start_tinyproxy(const std::string &ns, const std::string &ip, int port, const std::string &user,
                           const std::string &password, const std::string &dir) {
  const std::string conf = dir + "/tinyproxy-" + ip + ".conf";
  write_file(conf, "Port " + std::to_string(port) + "\nListen " + ip + "\nBind " + ip + "\nTimeout 60\n"
                   "MaxClients 20\nBasicAuth " + user + " " + password + "\nPidFile \"" + dir + "/tinyproxy-" + ip +
                   ".pid\"\nLogFile \"" + dir + "/tinyproxy-" + ip + ".log\"\nLogLevel Info\n");
  return started(ns, {"tinyproxy", "-d", "-c", conf}, ip, port);
}

int socket_in(const std::string &ns, int type) {
  const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int there = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  int fd = -1;
  if (home >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0) {
    fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (setns(home, CLONE_NEWNET) != 0) abort();  // the rest of the test must not run in the wrong namespace
  }
  if (there >= 0) close(there);
  if (home >= 0) close(home);
  return fd;
}

witness::witness(const std::string &ns, int port) {
  tcp_ = socket_in(ns, SOCK_STREAM);
  udp_ = socket_in(ns, SOCK_DGRAM);
  const int one = 1;
  const sockaddr_in any = ipv4("0.0.0.0", port);
  for (int *fd : {&tcp_, &udp_}) {
    if (*fd < 0) continue;
    setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(*fd, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0 ||
        (fd == &tcp_ && listen(*fd, 32) != 0) ||
        (fd == &udp_ && setsockopt(*fd, SOL_IP, IP_PKTINFO, &one, sizeof one) != 0)) {
      close(*fd);
      *fd = -1;
    }
  }
  if (!ok()) return;
  tcp_loop_ = std::thread([this] { serve_tcp(); });
  udp_loop_ = std::thread([this] { serve_udp(); });
}

witness::~witness() {
  stop_ = true;
  if (tcp_loop_.joinable()) tcp_loop_.join();
  if (udp_loop_.joinable()) udp_loop_.join();
  if (tcp_ >= 0) close(tcp_);
  if (udp_ >= 0) close(udp_);
}

std::vector<std::string> witness::seen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

void witness::record(const std::string &what) {
  std::lock_guard<std::mutex> lock(mutex_);
  seen_.push_back(what);
}

void witness::serve_tcp() {
  while (!stop_) {
    pollfd p{tcp_, POLLIN, 0};
    if (poll(&p, 1, kStopPollMs) != 1) continue;
    sockaddr_in from{}, to{};
    socklen_t len = sizeof from;
    const int c = accept4(tcp_, reinterpret_cast<sockaddr *>(&from), &len, SOCK_CLOEXEC);
    if (c < 0) continue;
    len = sizeof to;
    getsockname(c, reinterpret_cast<sockaddr *>(&to), &len);
    record("tcp " + text_of(from.sin_addr) + " -> " + text_of(to.sin_addr));
    const std::string answer = "seen " + text_of(from.sin_addr);
    send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(c);
  }
}

void witness::serve_udp() {
  while (!stop_) {
    pollfd p{udp_, POLLIN, 0};
    if (poll(&p, 1, kStopPollMs) != 1) continue;
    char buf[2048], control[CMSG_SPACE(sizeof(in_pktinfo))];
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(udp_, &msg, 0) < 0) continue;
    in_pktinfo info{};
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_PKTINFO) info = *reinterpret_cast<in_pktinfo *>(CMSG_DATA(c));
    record("udp " + text_of(from.sin_addr) + " -> " + text_of(info.ipi_addr));
    // The answer leaves from the address the datagram was sent to.
    std::string answer = "seen " + text_of(from.sin_addr);
    iov = {answer.data(), answer.size()};
    info.ipi_spec_dst = info.ipi_addr;
    info.ipi_ifindex = 0;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    *reinterpret_cast<in_pktinfo *>(CMSG_DATA(c)) = info;
    msg.msg_controllen = CMSG_SPACE(sizeof info);
    sendmsg(udp_, &msg, 0);
  }
}

std::string tcp_exchange(const std::string &ns, const std::string &ip, int port) {
  const int fd = socket_in(ns, SOCK_STREAM);
  if (fd < 0) return "<no socket>";
  set_timeouts(fd, kWaitMs);
  const sockaddr_in a = ipv4(ip, port);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
    const std::string out = errno == ECONNREFUSED ? "<refused>" : "<timeout>";
    close(fd);
    return out;
  }
  std::string said;
  char buf[256];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) said.append(buf, static_cast<size_t>(n));
  const int err = errno;
  close(fd);
  if (n < 0 && err == ECONNRESET) return said.empty() ? "<reset>" : said + "<reset>";
  if (n < 0) return said + "<timeout>";
  return said.empty() ? "<closed>" : said;
}

std::string udp_exchange(const std::string &ns, const std::string &ip, int port) {
  const int fd = socket_in(ns, SOCK_DGRAM);
  if (fd < 0) return "<no socket>";
  const sockaddr_in a = ipv4(ip, port);
  std::string answer = "<none>";
  if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (answer == "<none>" && std::chrono::steady_clock::now() < deadline) {
      send(fd, "hello", 5, 0);
      pollfd p{fd, POLLIN, 0};
      char buf[256];
      ssize_t n;
      if (poll(&p, 1, kUdpRetryMs) == 1 && (n = recv(fd, buf, sizeof buf, 0)) > 0) answer.assign(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

}  // namespace proxy_servers
