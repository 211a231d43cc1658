// The sing-box stand-in's `run` in the test's own network namespace: the
// mixed inbound relays SOCKS5 and HTTP CONNECT to a local echo server, the
// DNS inbound forwards to a local responder (and a FakeIP server runs but
// answers nothing), the Clash API answers with its secret, SIGHUP restarts
// in-process with the same pid, SIGTERM exits 0, and a tproxy inbound behind
// real nft tproxy rules relays a LAN client's connections (TCP and UDP)
// through the outbound its route rules pick.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_test_env.h"
#include "proxy_servers.h"
#include "tests/core/net_test_env.h"

namespace {

const std::string kBin = std::string(KX_DOUBLES_BIN_DIR) + "/sing-box";
// Generous for a busy machine under ASan; only upper bounds are waited for.
constexpr int kWaitMs = 20000;

std::string slurp_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int connect_tcp(const std::string &ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool port_listens(const std::string &ip, int port) {
  int fd = connect_tcp(ip, port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool send_text(int fd, const std::string &text) { return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()); }

std::string recv_some(int fd, size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    ssize_t n = recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

std::string recv_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  return out;
}

// A TCP echo server on ip:port, one thread per connection.
struct echo_server {
  int fd = -1;
  std::atomic<int> accepted{0};
  std::thread loop;
  echo_server(const std::string &ip, int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    loop = std::thread([this] {
      for (;;) {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++accepted;
        std::thread([c] {
          char buf[4096];
          for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) send(c, buf, size_t(n), MSG_NOSIGNAL);
          close(c);
        }).detach();
      }
    });
  }
  ~echo_server() {
    if (fd >= 0) shutdown(fd, SHUT_RDWR), close(fd);
    if (loop.joinable()) loop.join();
  }
};

// One `sing-box run -C dir -D dir` with its standard error in a file.
struct singbox_run {
  std::string dir = http_test::temp_dir();
  std::string log = dir + "/stderr.log";
  pid_t pid = -1;

  void write(const std::string &name, const std::string &text) const { std::ofstream(dir + "/" + name) << text; }
  std::string config_dir() const { return dir + "/sing-box.d"; }
  void write_config(const std::string &name, const std::string &text) const {
    mkdir(config_dir().c_str(), 0700);
    write("sing-box.d/" + name, text);
  }
  // The child gets all it needs made before the fork: this process runs
  // threads (the echo servers'), so the child may only open, dup2 and exec;
  // an allocation there can wait for a lock a thread held at the fork.
  bool start(const std::vector<std::string> &env = {}) {
    std::vector<std::string> args = {"sing-box", "run", "-C", config_dir(), "-D", dir, "--disable-color"};
    std::vector<std::string> env_store(env);
    for (char **e = environ; *e; ++e) env_store.emplace_back(*e);
    std::vector<char *> argv, envp;
    for (std::string &a : args) argv.push_back(a.data());
    for (std::string &e : env_store) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      dup2(err, STDERR_FILENO);
      execve(kBin.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    return pid > 0;
  }
  bool wait_log(const std::string &needle, int count = 1) {
    for (int waited = 0; waited < kWaitMs; waited += 50) {
      std::string text = slurp_file(log);
      int seen = 0;
      for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++seen;
      if (seen >= count) return true;
      if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) return pid = -1, false;
      usleep(50000);
    }
    return false;
  }
  // The exit status once it ended within the wait, else -1.
  int wait_exit() {
    for (int waited = 0; pid > 0 && waited < kWaitMs; waited += 50) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(50000);
    }
    return -1;
  }
  bool alive() const { return pid > 0 && kill(pid, 0) == 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
  ~singbox_run() {
    if (pid > 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    net_test::sh("rm -rf '" + dir + "'");
  }
};

struct singbox_run_test : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(net_test::enter_private_netns()); }
};

std::string socks5_connect(int fd, const std::string &user, const std::string &pass, int port) {
  if (user.empty()) {
    send_text(fd, std::string("\x05\x01\x00", 3));
  } else {
    send_text(fd, std::string("\x05\x01\x02", 3));
  }
  std::string method = recv_some(fd, 2);
  if (method.size() != 2 || method[1] == '\xff') return "no method";
  if (!user.empty()) {
    send_text(fd, std::string("\x01") + char(user.size()) + user + char(pass.size()) + pass);
    std::string auth = recv_some(fd, 2);
    if (auth.size() != 2 || auth[1] != 0) return "auth refused";
  }
  std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  req += char(port >> 8);
  req += char(port & 0xff);
  send_text(fd, req);
  std::string reply = recv_some(fd, 10);
  return reply.size() == 10 && reply[1] == 0 ? "" : "connect refused";
}

TEST_F(singbox_run_test, MixedInboundRelaysSocks5AndHttpConnectToAnEchoServer) {
  echo_server echo("127.0.0.1", 17001);
  ASSERT_GE(echo.fd, 0);
  singbox_run sb;
  sb.write_config("20-inbounds.json", R"({"inbounds": [
    {"type": "mixed", "tag": "open", "listen": "127.0.0.2", "listen_port": 17080},
    {"type": "mixed", "tag": "locked", "listen": "127.0.0.2", "listen_port": 17081,
     "users": [{"username": "kx", "password": "s3cret"}]}]})");
  sb.write_config("30-outbounds.json", R"({"outbounds": [{"type": "direct", "tag": "direct-out"}]})");
  ASSERT_TRUE(sb.start());
  ASSERT_TRUE(sb.wait_log("sing-box started")) << slurp_file(sb.log);

  struct socks_case {
    const char *name;
    int port;
    std::string user, pass, outcome;
  };
  for (const socks_case &c : std::vector<socks_case>{{"no auth", 17080, "", "", ""},
                                                     {"user and password", 17081, "kx", "s3cret", ""},
                                                     {"wrong password", 17081, "kx", "nope", "auth refused"},
                                                     {"no auth offered to a locked inbound", 17081, "", "", "no method"}}) {
    SCOPED_TRACE(c.name);
    int fd = connect_tcp("127.0.0.2", c.port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(socks5_connect(fd, c.user, c.pass, 17001), c.outcome);
    if (c.outcome.empty()) {
      ASSERT_TRUE(send_text(fd, "ping over socks"));
      EXPECT_EQ(recv_some(fd, 15), "ping over socks");
    }
    close(fd);
  }

  int fd = connect_tcp("127.0.0.2", 17081);
  ASSERT_GE(fd, 0);
  // "kx:s3cret"
  send_text(fd, "CONNECT 127.0.0.1:17001 HTTP/1.1\r\nHost: 127.0.0.1:17001\r\nProxy-Authorization: Basic a3g6czNjcmV0\r\n\r\n");
  std::string head = recv_some(fd, 39);
  EXPECT_EQ(head, "HTTP/1.1 200 Connection established\r\n\r\n");
  send_text(fd, "ping over http");
  EXPECT_EQ(recv_some(fd, 14), "ping over http");
  close(fd);
  fd = connect_tcp("127.0.0.2", 17081);
  send_text(fd, "CONNECT 127.0.0.1:17001 HTTP/1.1\r\nHost: 127.0.0.1:17001\r\n\r\n");
  EXPECT_EQ(recv_all(fd).rfind("HTTP/1.1 407", 0), 0u);
  close(fd);
  EXPECT_TRUE(sb.wait_log("inbound/mixed[locked]: ", 2));
}

TEST_F(singbox_run_test, DnsInboundForwardsToTheConfiguredUpstream) {
  http_test::peer dns = http_test::peer::start({"dnsx", "--transport", "udp", "--map", "router.test=192.0.2.7"});
  ASSERT_TRUE(dns.ok());
  singbox_run sb;
  sb.write_config("10-dns.json", R"({"dns": {"servers": [{"type": "udp", "tag": "up", "server": "127.0.0.1", "server_port": )" +
                                     std::to_string(dns.port()) + R"(}], "final": "up"}})");
  sb.write_config("20-inbounds.json",
                  R"({"inbounds": [{"type": "direct", "tag": "dns-in", "listen": "127.0.0.42", "listen_port": 53}]})");
  ASSERT_TRUE(sb.start());
  ASSERT_TRUE(sb.wait_log("sing-box started")) << slurp_file(sb.log);
  char address[64] = "";
  ASSERT_EQ(http_test::udp_dns_query("router.test", "127.0.0.42", 53, 1, address, sizeof address), 0);
  EXPECT_STREQ(address, "192.0.2.7");
  EXPECT_EQ(dns.count("name", "router.test"), 1);
}

// A configuration with a FakeIP server runs, but the stand-in hands out no
// FakeIP address: a query that reaches the server fails, and says why.
TEST_F(singbox_run_test, FakeipDnsServerRunsButAnswersNoAddress) {
  singbox_run sb;
  sb.write_config("10-dns.json",
                  R"({"dns": {"servers": [{"type": "fakeip", "tag": "dns-fakeip", "inet4_range": "198.18.0.0/15"}], )"
                  R"("final": "dns-fakeip"}})");
  sb.write_config("20-inbounds.json",
                  R"({"inbounds": [{"type": "direct", "tag": "dns-in", "listen": "127.0.0.42", "listen_port": 53}]})");
  ASSERT_TRUE(sb.start());
  ASSERT_TRUE(sb.wait_log("sing-box started")) << slurp_file(sb.log);
  char address[64] = "";
  EXPECT_EQ(http_test::udp_dns_query("router.test", "127.0.0.42", 53, 1, address, sizeof address), -1) << address;
  EXPECT_TRUE(sb.wait_log("sing-box stand-in: dns/fakeip[dns-fakeip]: FakeIP answers are not implemented")) << slurp_file(sb.log);
  EXPECT_TRUE(sb.alive());
}

struct http_reply {
  int status = 0;
  std::string body;
};

http_reply http_request(int port, const std::string &method, const std::string &path, const std::string &auth,
                        const std::string &body = "") {
  http_reply r;
  int fd = connect_tcp("127.0.0.1", port);
  if (fd < 0) return r;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!auth.empty()) req += "Authorization: Bearer " + auth + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  send_text(fd, req);
  std::string text = recv_all(fd);
  close(fd);
  if (text.size() > 12) r.status = atoi(text.c_str() + 9);
  size_t head_end = text.find("\r\n\r\n");
  if (head_end != std::string::npos) r.body = text.substr(head_end + 4);
  return r;
}

TEST_F(singbox_run_test, ClashApiAnswersWithItsSecretAndMeasuresRealConnects) {
  echo_server reachable("127.0.0.1", 17002);
  ASSERT_GE(reachable.fd, 0);
  singbox_run sb;
  sb.write_config("01-experimental.json",
                  R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:19090", "secret": "tok"}}})");
  sb.write_config("30-outbounds.json", R"({"outbounds": [
    {"type": "socks", "tag": "up", "server": "127.0.0.1", "server_port": 17002},
    {"type": "socks", "tag": "down", "server": "127.0.0.1", "server_port": 17003},
    {"type": "selector", "tag": "sel", "outbounds": ["up", "down"], "default": "up"},
    {"type": "direct", "tag": "direct-out"}]})");
  sb.write_config("40-route.json", R"({"route": {"final": "sel"}})");
  ASSERT_TRUE(sb.start());
  ASSERT_TRUE(sb.wait_log("clash-api: restful api listening at 127.0.0.1:19090")) << slurp_file(sb.log);

  EXPECT_EQ(http_request(19090, "GET", "/version", "").status, 401);
  EXPECT_EQ(http_request(19090, "GET", "/version", "wrong").status, 401);
  http_reply version = http_request(19090, "GET", "/version", "tok");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "{\"meta\":true,\"premium\":true,\"version\":\"sing-box 1.14.0\"}\n");

  http_reply sel = http_request(19090, "GET", "/proxies/sel", "tok");
  EXPECT_EQ(sel.status, 200);
  EXPECT_NE(sel.body.find("\"type\":\"Selector\""), std::string::npos) << sel.body;
  EXPECT_NE(sel.body.find("\"now\":\"up\""), std::string::npos) << sel.body;
  EXPECT_NE(http_request(19090, "GET", "/proxies", "tok").body.find("\"GLOBAL\":{\"all\":[\"sel\",\"up\",\"down\"]"),
            std::string::npos);
  EXPECT_EQ(http_request(19090, "GET", "/proxies/nothere", "tok").status, 404);

  http_reply up = http_request(19090, "GET", "/proxies/up/delay?timeout=5000&url=https%3A%2F%2Fexample.test%2F", "tok");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body.rfind("{\"delay\":", 0), 0u) << up.body;
  // The connect really reached the server (its accept may come a little later).
  for (int waited = 0; waited < kWaitMs && reachable.accepted.load() < 1; waited += 20) usleep(20000);
  EXPECT_GE(reachable.accepted.load(), 1);
  EXPECT_EQ(http_request(19090, "GET", "/proxies/down/delay?timeout=5000", "tok").status, 503);
  EXPECT_EQ(http_request(19090, "GET", "/proxies/up/delay", "tok").status, 400);
  http_reply group = http_request(19090, "GET", "/group/sel/delay?timeout=5000", "tok");
  EXPECT_EQ(group.status, 200);
  EXPECT_EQ(group.body.rfind("{\"up\":", 0), 0u) << group.body;
  EXPECT_EQ(group.body.find("down"), std::string::npos) << group.body;

  EXPECT_EQ(http_request(19090, "PUT", "/proxies/sel", "tok", R"({"name":"down"})").status, 204);
  EXPECT_NE(http_request(19090, "GET", "/proxies/sel", "tok").body.find("\"now\":\"down\""), std::string::npos);
  EXPECT_EQ(http_request(19090, "PUT", "/proxies/sel", "tok", R"({"name":"elsewhere"})").status, 400);
  EXPECT_EQ(http_request(19090, "PUT", "/proxies/up", "tok", R"({"name":"down"})").status, 400);
  EXPECT_EQ(http_request(19090, "GET", "/proxies/sel/delay?timeout=5000", "tok").status, 503);
}

// The relays the Clash API reports: a SOCKS connection to an echo server
// shows with its byte counts, DELETE /connections ends it for both peers,
// and the memory and traffic streams send their lines.
TEST_F(singbox_run_test, ClashApiConnectionsCountRelayedBytesAndCloseThem) {
  echo_server echo("127.0.0.1", 17004);
  ASSERT_GE(echo.fd, 0);
  singbox_run sb;
  sb.write_config("01-experimental.json",
                  R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:19091", "secret": "tok"}}})");
  sb.write_config("20-inbounds.json", R"({"inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.2", "listen_port": 17082}]})");
  sb.write_config("30-outbounds.json", R"({"outbounds": [{"type": "direct", "tag": "direct-out"}]})");
  ASSERT_TRUE(sb.start());
  ASSERT_TRUE(sb.wait_log("clash-api: restful api listening at 127.0.0.1:19091")) << slurp_file(sb.log);

  int fd = connect_tcp("127.0.0.2", 17082);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(socks5_connect(fd, "", "", 17004), "");
  ASSERT_TRUE(send_text(fd, "twelve bytes"));
  ASSERT_EQ(recv_some(fd, 12), "twelve bytes");

  EXPECT_EQ(http_request(19091, "GET", "/connections", "wrong").status, 401);
  http_reply list = http_request(19091, "GET", "/connections", "tok");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"destinationPort\":\"17004\""), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\"download\":12,"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\"upload\":12}"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\"downloadTotal\":12,"), std::string::npos) << list.body;

  EXPECT_EQ(http_request(19091, "DELETE", "/connections/00000000-0000-4000-8000-0000000000ff", "tok").status, 204);
  ASSERT_TRUE(send_text(fd, "still open"));
  EXPECT_EQ(recv_some(fd, 10), "still open");
  EXPECT_EQ(http_request(19091, "DELETE", "/connections", "tok").status, 204);
  // Both peers see the end: the client reads end-of-stream, and the relay
  // (which ends once the echo server's side closed too) leaves the list.
  EXPECT_EQ(recv_all(fd), "");
  close(fd);
  http_reply after;
  for (int waited = 0; waited < kWaitMs; waited += 50) {
    after = http_request(19091, "GET", "/connections", "tok");
    if (after.body.rfind("{\"connections\":[]", 0) == 0) break;
    usleep(50000);
  }
  EXPECT_EQ(after.body.rfind("{\"connections\":[],\"downloadTotal\":22,", 0), 0u) << after.body;

  const int stream = connect_tcp("127.0.0.1", 19091);
  ASSERT_GE(stream, 0);
  send_text(stream, "GET /memory HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n");
  const std::string head = recv_some(stream, 200);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("{\"inuse\":0,\"oslimit\":0}"), std::string::npos) << head;
  close(stream);
}

TEST_F(singbox_run_test, SighupRestartsInProcessAndSigtermExitsZero) {
  singbox_run sb;
  sb.write_config("20-inbounds.json",
                  R"({"inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.2", "listen_port": 17180}]})");
  ASSERT_TRUE(sb.start());
  ASSERT_TRUE(sb.wait_log("sing-box started")) << slurp_file(sb.log);
  ASSERT_TRUE(port_listens("127.0.0.2", 17180));
  const pid_t pid = sb.pid;

  // A changed inbound takes effect on SIGHUP: the old port closes, the new one listens.
  sb.write_config("20-inbounds.json",
                  R"({"inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.2", "listen_port": 17181}]})");
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(sb.wait_log("sing-box reloaded")) << slurp_file(sb.log);
  EXPECT_TRUE(sb.alive());
  EXPECT_EQ(sb.pid, pid);
  EXPECT_TRUE(port_listens("127.0.0.2", 17181));
  EXPECT_FALSE(port_listens("127.0.0.2", 17180));

  // A configuration that fails the re-check leaves the running one alone.
  sb.write_config("20-inbounds.json", R"({"inbounds": [{"type": "mixed", "tag": "in", "listen_port": "x"}]})");
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(sb.wait_log("ERROR[")) << slurp_file(sb.log);
  EXPECT_NE(slurp_file(sb.log).find("reload service: decode config at "), std::string::npos) << slurp_file(sb.log);
  EXPECT_TRUE(sb.alive());
  EXPECT_TRUE(port_listens("127.0.0.2", 17181));

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(sb.wait_exit(), 0);
}

TEST_F(singbox_run_test, NoListenSwitchRunsWithoutBinding) {
  singbox_run sb;
  sb.write_config("20-inbounds.json",
                  R"({"inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.2", "listen_port": 17280}]})");
  ASSERT_TRUE(sb.start({"KX_SINGBOX_NO_LISTEN=1"}));
  ASSERT_TRUE(sb.wait_log("sing-box started")) << slurp_file(sb.log);
  EXPECT_TRUE(sb.alive());
  EXPECT_FALSE(port_listens("127.0.0.2", 17280));
}

TEST_F(singbox_run_test, UnimplementedInboundTypeIsRefusedLoudly) {
  singbox_run sb;
  sb.write_config("20-inbounds.json",
                  R"({"inbounds": [{"type": "redirect", "tag": "r", "listen": "127.0.0.1", "listen_port": 17380}]})");
  ASSERT_TRUE(sb.start());
  EXPECT_EQ(sb.wait_exit(), 1);
  EXPECT_NE(slurp_file(sb.log).find("sing-box stand-in: run: inbound type redirect is not implemented"),
            std::string::npos)
      << slurp_file(sb.log);
}

// A LAN client in its own namespace connects to an address behind the
// router; nft tproxy hands the connection to the stand-in, which must log the
// original destination, reach it with the direct mark, and carry the echo
// back.
TEST_F(singbox_run_test, TproxyInboundRelaysToTheOriginalDestinationWithTheDirectMark) {
  net_test::veth_peer lan(71);
  ASSERT_TRUE(lan.ok);
  using net_test::sh;
  ASSERT_EQ(sh("ip addr add 198.51.100.9/32 dev lo && ip -n " + lan.ns + " route add default via " + lan.local_ip), 0);
  ASSERT_EQ(sh("nft -f - <<'EOF'\n"
               "table ip kxtp {\n"
               "  chain pre { type filter hook prerouting priority mangle; policy accept;\n"
               "    iifname \"" + lan.local + "\" ip daddr 198.51.100.9 tcp dport 7777 tproxy to 127.0.0.1:2154 meta mark set 0x1 accept\n"
               "  }\n"
               "  chain out { type route hook output priority mangle; policy accept;\n"
               "    ip daddr 198.51.100.9 tcp dport 7777 meta mark 0x20000 counter\n"
               "  }\n"
               "}\n"
               "EOF"),
            0);
  ASSERT_EQ(sh("ip rule add fwmark 0x1/0x1 lookup 100 && ip route add local 0.0.0.0/0 dev lo table 100"), 0);
  echo_server echo("198.51.100.9", 7777);
  ASSERT_GE(echo.fd, 0);

  singbox_run sb;
  sb.write_config("20-inbounds.json",
                  R"({"inbounds": [{"type": "tproxy", "tag": "tproxy-in", "listen": "127.0.0.1", "listen_port": 2154, "network": "tcp"}]})");
  sb.write_config("30-outbounds.json", R"({"outbounds": [{"type": "direct", "tag": "direct-out", "routing_mark": 131072}]})");
  ASSERT_TRUE(sb.start());
  ASSERT_TRUE(sb.wait_log("sing-box started")) << slurp_file(sb.log);

  const std::string reply = net_test::sh_out(
      "ip netns exec " + lan.ns +
      " timeout 20 python3 -c \"import socket; s = socket.create_connection(('198.51.100.9', 7777), 15); "
      "s.sendall(b'through tproxy'); print(s.recv(64).decode())\"");
  EXPECT_EQ(reply, "through tproxy\n");
  EXPECT_TRUE(sb.wait_log("inbound/tproxy[tproxy-in]: " + lan.peer_ip + ":")) << slurp_file(sb.log);
  EXPECT_NE(slurp_file(sb.log).find(" -> 198.51.100.9:7777"), std::string::npos) << slurp_file(sb.log);
  // The relay's own connection left with the direct mark.
  const std::string out_chain = net_test::sh_out("nft list chain ip kxtp out");
  const size_t counter = out_chain.find("counter packets ");
  ASSERT_NE(counter, std::string::npos) << out_chain;
  EXPECT_GT(atoi(out_chain.c_str() + counter + 16), 0) << out_chain;
  sh("nft delete table ip kxtp; ip rule del fwmark 0x1/0x1 lookup 100; ip route del local 0.0.0.0/0 dev lo table 100");
}

}  // namespace

// A LAN client's TCP connections and UDP datagrams, handed to the tproxy
// inbound by nft, leave through the outbound the route rules pick: real
// proxy servers (microsocks with user/password, danted, tinyproxy with basic
// auth) in a server namespace, each leaving from its own address, so the far
// server's view says which one carried a connection.
struct singbox_routing_test : singbox_run_test {
  static constexpr int kFarPort = 7777;
  std::optional<net_test::veth_peer> lan, far;
  std::string dir = http_test::temp_dir();

  void SetUp() override {
    singbox_run_test::SetUp();
    using net_test::sh;
    lan.emplace(73);
    far.emplace(74);
    ASSERT_TRUE(lan->ok && far->ok);
    const std::string srv = "ip -n " + far->ns;
    for (const char *ip : {"192.0.2.11", "192.0.2.12", "192.0.2.13", "192.0.2.14"})
      ASSERT_EQ(sh(srv + " addr add " + ip + "/32 dev lo"), 0);
    for (int host = 1; host <= 11; ++host)
      ASSERT_EQ(sh(srv + " addr add 198.51.100." + std::to_string(host) + "/32 dev lo"), 0);
    ASSERT_EQ(sh(srv + " route add default via " + far->local_ip + " && ip route add 192.0.2.0/24 via " + far->peer_ip +
                 " && ip route add 198.51.100.0/24 via " + far->peer_ip + " && ip -n " + lan->ns +
                 " route add default via " + lan->local_ip + " && sysctl -qw net.ipv4.ip_forward=1"),
              0);
    ASSERT_EQ(sh("nft -f - <<'EOF'\n"
                 "table ip kxroute {\n"
                 "  chain pre { type filter hook prerouting priority mangle; policy accept;\n"
                 "    iifname \"" + lan->local + "\" ip daddr 198.51.100.0/24 meta l4proto { tcp, udp }"
                 " tproxy to 127.0.0.1:2154 meta mark set 0x1 accept\n"
                 "  }\n"
                 "  chain out { type route hook output priority mangle; policy accept;\n"
                 "    ip daddr 198.51.100.4 meta mark 0x20000 counter\n"
                 "  }\n"
                 "}\n"
                 "EOF"),
              0);
    ASSERT_EQ(sh("ip rule add fwmark 0x1/0x1 lookup 100 && ip route add local 0.0.0.0/0 dev lo table 100"), 0);
  }
  void TearDown() override { net_test::sh("rm -rf '" + dir + "'"); }

  // Packets of the direct outbound's connections that left with its mark.
  int marked_packets() {
    const std::string chain = net_test::sh_out("nft list chain ip kxroute out");
    const size_t at = chain.find("counter packets ");
    return at == std::string::npos ? -1 : atoi(chain.c_str() + at + 16);
  }
};

TEST_F(singbox_routing_test, EachConnectionLeavesThroughTheOutboundItsRulePicks) {
  proxy_servers::ns_process socks_auth = proxy_servers::start_microsocks(far->ns, "192.0.2.11", 1080, "kx", "s3cret");
  proxy_servers::ns_process socks_open = proxy_servers::start_danted(far->ns, "192.0.2.12", 1080, dir);
  proxy_servers::ns_process http_auth = proxy_servers::start_tinyproxy(far->ns, "192.0.2.13", 3128, "kx", "s3cret", dir);
  ASSERT_TRUE(socks_auth.running() && socks_open.running() && http_auth.running());
  proxy_servers::witness witness(far->ns, kFarPort);
  ASSERT_TRUE(witness.ok());

  singbox_run sb;
  sb.write("danted-set.json", R"({"version": 3, "rules": [{"ip_cidr": ["198.51.100.2/32"]}]})");
  sb.write_config("01-experimental.json",
                  R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:19091"}}})");
  sb.write_config("20-inbounds.json",
                  R"({"inbounds": [{"type": "tproxy", "tag": "tproxy-in", "listen": "127.0.0.1", "listen_port": 2154}]})");
  sb.write_config("30-outbounds.json", R"({"outbounds": [
    {"type": "direct", "tag": "direct"},
    {"type": "direct", "tag": "direct-marked", "routing_mark": 131072},
    {"type": "socks", "tag": "micro", "server": "192.0.2.11", "server_port": 1080, "version": "5",
     "username": "kx", "password": "s3cret"},
    {"type": "socks", "tag": "micro-wrong", "server": "192.0.2.11", "server_port": 1080, "username": "kx",
     "password": "nope"},
    {"type": "socks", "tag": "dante", "server": "192.0.2.12", "server_port": 1080},
    {"type": "socks", "tag": "dead", "server": "192.0.2.14", "server_port": 1080},
    {"type": "http", "tag": "tiny", "server": "192.0.2.13", "server_port": 3128, "username": "kx", "password": "s3cret"},
    {"type": "block", "tag": "blocked"},
    {"type": "vless", "tag": "vl", "server": "192.0.2.13", "server_port": 443,
     "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811"},
    {"type": "selector", "tag": "pick", "outbounds": ["micro", "tiny"], "default": "micro"},
    {"type": "urltest", "tag": "fastest", "outbounds": ["dead", "dante"]}]})");
  sb.write_config("40-route.json", R"({"route": {
    "rule_set": [{"type": "local", "tag": "danted-set", "format": "source", "path": ")" + sb.dir + R"(/danted-set.json"}],
    "rules": [
      {"inbound": "tproxy-in", "ip_cidr": "198.51.100.1/32", "outbound": "micro"},
      {"inbound": ["tproxy-in"], "rule_set": ["danted-set"], "outbound": "dante"},
      {"ip_cidr": ["198.51.100.3/32"], "network": "tcp", "action": "route", "outbound": "tiny"},
      {"ip_cidr": ["198.51.100.4/32"], "port": [7777], "outbound": "direct-marked"},
      {"ip_cidr": ["198.51.100.5/32"], "outbound": "blocked"},
      {"ip_cidr": ["198.51.100.6/32"], "outbound": "vl"},
      {"ip_cidr": ["198.51.100.7/32"], "outbound": "pick"},
      {"ip_cidr": ["198.51.100.8/32"], "outbound": "fastest"},
      {"ip_cidr": ["198.51.100.9/32"], "source_ip_cidr": ["10.99.0.0/16"], "outbound": "micro"},
      {"ip_cidr": ["198.51.100.10/32"], "outbound": "micro-wrong"},
      {"ip_cidr": ["198.51.100.11/32"], "action": "reject"}],
    "final": "direct"}})");
  // The block outbound, removed from 1.13 on, under the switch 1.12 keeps it by.
  ASSERT_TRUE(sb.start({"KX_SINGBOX_VERSION=1.12.0", "ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS=true"}));
  ASSERT_TRUE(sb.wait_log("sing-box started")) << slurp_file(sb.log);

  const std::string lan_ip = lan->peer_ip, router_ip = far->local_ip;
  struct route_case {
    const char *name;
    const char *destination;
    std::string far_saw;  // the far server's answer, or how the connection ended
  };
  const std::vector<route_case> cases = {
      {"socks with user and password (microsocks)", "198.51.100.1", "seen 192.0.2.11"},
      {"socks through a local rule set (danted)", "198.51.100.2", "seen 192.0.2.12"},
      {"http CONNECT with basic auth (tinyproxy)", "198.51.100.3", "seen 192.0.2.13"},
      {"direct with its routing mark", "198.51.100.4", "seen " + router_ip},
      {"block resets", "198.51.100.5", "<reset>"},
      {"the reject action resets", "198.51.100.11", "<reset>"},
      {"an outbound kind it cannot speak resets", "198.51.100.6", "<reset>"},
      {"selector uses its default member", "198.51.100.7", "seen 192.0.2.11"},
      {"urltest passes over a dead member", "198.51.100.8", "seen 192.0.2.12"},
      {"a rule whose source does not match falls to final", "198.51.100.9", "seen " + router_ip},
      {"a wrong socks password carries nothing", "198.51.100.10", "<closed>"},
  };
  for (const route_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proxy_servers::tcp_exchange(lan->ns, c.destination, kFarPort), c.far_saw) << slurp_file(sb.log);
  }
  EXPECT_GT(marked_packets(), 0);
  EXPECT_NE(slurp_file(sb.log).find("outbound/vless[vl]: the stand-in does not speak vless; connection reset"),
            std::string::npos)
      << slurp_file(sb.log);
  // Nothing reached the far server from the client itself, nor for the
  // refused connections.
  for (const std::string &line : witness.seen()) {
    EXPECT_EQ(line.find("tcp " + lan_ip), std::string::npos) << line;
    for (const char *refused : {" -> 198.51.100.5", " -> 198.51.100.6", " -> 198.51.100.10", " -> 198.51.100.11"})
      EXPECT_EQ(line.find(refused), std::string::npos) << line;
  }

  // A Clash API choice moves the selector's next connection.
  EXPECT_EQ(http_request(19091, "PUT", "/proxies/pick", "", R"({"name":"tiny"})").status, 204);
  EXPECT_EQ(proxy_servers::tcp_exchange(lan->ns, "198.51.100.7", kFarPort), "seen 192.0.2.13");

  // UDP: directly and through danted's UDP ASSOCIATE; an HTTP proxy carries none.
  EXPECT_EQ(proxy_servers::udp_exchange(lan->ns, "198.51.100.9", kFarPort), "seen " + router_ip);
  EXPECT_EQ(proxy_servers::udp_exchange(lan->ns, "198.51.100.2", kFarPort), "seen 192.0.2.12") << slurp_file(sb.log);
}
