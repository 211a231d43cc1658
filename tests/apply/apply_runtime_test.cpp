// The real daemon applying the demonstration configuration in a private
// router (own network namespace, real nftables, policy routing, dnsmasq
// behind its init-script stand-in, the sing-box stand-in): a started runtime,
// a clean stop back to the baseline, the same stop after an allocation
// refused mid-apply, an engine that never becomes ready, a LAN client's
// traffic and DNS through the applied router, and a daemon killed outright
// whose successor takes over.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json_helpers.h"
#include "dns/dns_bootstrap_probe.h"
#include "dns/dns_client.h"
#include "http_test_env.h"
#include "json_test_util.h"
#include "log_capture.h"
#include "proxy_servers.h"
#include "run_binary.h"
#include "tests/core/net_test_env.h"
#include "tests/apply/router_sandbox.h"
#include "tests/daemon/daemon_sandbox.h"

using namespace daemon_sandbox;

namespace {

constexpr int kApplyWait = 90000;  // lists, staged build and the engine's start under ASan
constexpr int kStopWait = 60000;
// The SIGHUP after a refused run or a rollback, with nothing changed in UCI.
constexpr char kRebuildPending[] =
    "[daemon] Start rebuild config (a refused or rolled-back run left the runtime to rebuild)";

int sh(const std::string &command) {
  const int rc = system(command.c_str());
  return rc == -1 || !WIFEXITED(rc) ? -1 : WEXITSTATUS(rc);
}

std::string sh_out(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// As uci writes it, so that a restored configuration compares byte for byte.
// Runs `make` with the calling thread in the named network namespace: a
// socket made there stays there after the thread comes back.
int socket_in(const std::string &ns, const std::function<int()> &make) {
  const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int there = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  int fd = -1;
  if (home >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0) {
    fd = make();
    if (setns(home, CLONE_NEWNET) != 0) abort();  // the rest of the test must not run in the wrong router
  }
  if (there >= 0) close(there);
  if (home >= 0) close(home);
  return fd;
}

sockaddr_in ipv4(const std::string &ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

int bound_socket(int type, const std::string &ip, int port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const sockaddr_in a = ipv4(ip, port);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd >= 0 && (bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 ||
                  (type == SOCK_STREAM && listen(fd, 16) != 0))) {
    close(fd);
    return -1;
  }
  return fd;
}

void set_timeouts(int fd, int seconds) {
  const timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds connect() too
}

// A server socket's accept or receive loop on a thread of its own; the
// socket is made by the caller (in whatever namespace it belongs to).
class responder {
 public:
  using request_test = std::function<bool(const std::string &)>;
  // `reply` turns a request into the answer ("" answers nothing). A stream
  // request is whole once `whole` says so; without it, with its first read.
  responder(int fd, int type, std::function<std::string(const std::string &)> reply, request_test whole = nullptr)
      : fd_(fd), reply_(std::move(reply)), whole_(std::move(whole)) {
    if (fd_ < 0) return;
    loop_ = std::thread([this, type] { type == SOCK_STREAM ? serve_tcp() : serve_udp(); });
  }
  ~responder() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR), close(fd_);
    if (loop_.joinable()) loop_.join();
  }
  responder(const responder &) = delete;
  responder &operator=(const responder &) = delete;
  bool ok() const { return fd_ >= 0; }
  int served() const { return served_; }

 private:
  void serve_tcp() {
    for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      set_timeouts(c, 10);
      // Answering a part and closing would reset the connection under a
      // peer still writing the rest (an HTTP proxy sends a request's header
      // lines in several writes).
      std::string request;
      char buf[512];
      for (ssize_t n; !is_whole(request) && (n = recv(c, buf, sizeof buf, 0)) > 0;) request.append(buf, size_t(n));
      if (is_whole(request)) {
        const std::string out = reply_(request);
        ++served_;  // before the answer leaves: its reader may ask at once
        send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
      close(c);
    }
  }
  void serve_udp() {
    char buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    for (ssize_t n; (n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len)) > 0;
         len = sizeof from) {
      const std::string out = reply_(std::string(buf, size_t(n)));
      if (out.empty()) continue;
      ++served_;
      sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
    }
  }
  bool is_whole(const std::string &request) const { return !request.empty() && (!whole_ || whole_(request)); }
  int fd_;
  std::function<std::string(const std::string &)> reply_;
  request_test whole_;
  std::atomic<int> served_{0};
  std::thread loop_;
};

// One request from a socket of the namespace `ns` and its answer, tried
// again until an answer comes or 30 s have passed (the router's rules and
// the engine may still be settling); "" when none came.
std::string ask(const std::string &ns, int type, const std::string &ip, int port, const std::string &request) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    const int fd = socket_in(ns, [type] { return socket(AF_INET, type | SOCK_CLOEXEC, 0); });
    if (fd < 0) return "";
    set_timeouts(fd, 10);
    const sockaddr_in a = ipv4(ip, port);
    std::string answer;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      char buf[1500];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) answer.assign(buf, size_t(n));
    }
    close(fd);
    if (!answer.empty()) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  } while (std::chrono::steady_clock::now() < deadline);
  return "";
}

// The system log from `from` on: the engine's output reaches it through
// logger(1) under its own tag.
std::string syslog_since(size_t from) {
  const char *path = getenv("KX_SYSLOG");
  const std::string text = path ? read_text(path) : std::string();
  return from < text.size() ? text.substr(from) : std::string();
}
size_t syslog_size() { return syslog_since(0).size(); }

bool wait_in_syslog(size_t from, const std::string &needle, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (syslog_since(from).find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A DNS answer to `query` with one A record, `address` (4 bytes).
std::string dns_answer_with(const std::string &query, const std::string &address) {
  if (query.size() < 12) return "";
  size_t end = 12;
  while (end < query.size() && query[end] != 0) end += size_t(uint8_t(query[end])) + 1;
  end += 5;  // the root label, type and class
  if (end > query.size()) return "";
  std::string out = query.substr(0, end);
  out[2] = char(0x81), out[3] = char(0x80);  // a response, recursion available, no error
  out[6] = 0, out[7] = 1, out[8] = out[9] = out[10] = out[11] = 0;
  out += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12) + address;
  return out;
}

// The same with 192.0.2.55.
std::string dns_answer(const std::string &query) { return dns_answer_with(query, std::string("\xc0\x00\x02\x37", 4)); }

std::string dns_query(const std::string &name) {
  std::string q("\x4b\x58\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  for (size_t at = 0; at <= name.size();) {
    size_t dot = name.find('.', at);
    if (dot == std::string::npos) dot = name.size();
    q += char(dot - at) + name.substr(at, dot - at);
    at = dot + 1;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

class ApplyRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    router_sandbox::enter(sb_);
  }

  // The dnsmasq the daemon left running belongs to this test's router: it
  // goes with the test, by its own pid file.
  void TearDown() override {
    sh("for f in " + sb_.run_dir() + "/dnsmasq/*.pid; do [ -f \"$f\" ] && kill \"$(cat \"$f\")\"; done; true");
  }

  bool table_present() { return sh("nft list table inet kestrelix >/dev/null 2>&1") == 0; }
  bool policy_rule_present() {
    const std::string rules = sh_out("ip rule");
    return rules.find("fwmark 0x10000/0x10000 lookup 100") != std::string::npos ||
           rules.find("fwmark 0x10000/0x10000 lookup kestrelix") != std::string::npos;  // table 100 by name
  }
  bool table100_empty() { return sh_out("ip route show table 100 2>/dev/null").empty(); }
  bool engine_running() { return engines_here() > 0; }
  // Engines of this router only: tests of other folders run theirs in the
  // same sandbox. Anchored, so the shell running pgrep never matches itself.
  // The short-lived engine a DNS bootstrap probe starts (after a failed
  // apply too) carries no runtime and is not counted.
  int engines_here() { return static_cast<int>(split_lines(engine_pids()).size()); }
  // Their pids, one per line.
  std::string engine_pids() {
    const std::string here = sh_out("readlink /proc/self/ns/net");
    std::string out;
    for (const std::string &pid : split_lines(sh_out("pgrep -f '^sing-box run'")))
      if (sh_out("readlink /proc/" + pid + "/ns/net") == here &&
          read_text("/proc/" + pid + "/cmdline").find(DNS_BOOTSTRAP_PROBE_DIR) == std::string::npos)
        out += pid + "\n";
    return out;
  }

  // The LAN side ("br-lan", a client namespace behind it) and a server
  // namespace holding 198.51.100.5 (to be listed) and 203.0.113.5 (in no list),
  // with the router forwarding between them.
  void build_lan_and_servers() {
    lan_.emplace(92, "br-lan");
    ASSERT_TRUE(lan_->ok);
    servers_.emplace(93);
    ASSERT_TRUE(servers_->ok);
    const std::string srv = "ip -n " + servers_->ns;
    ASSERT_EQ(sh("sysctl -qw net.ipv4.ip_forward=1"), 0);
    ASSERT_EQ(sh("ip -n " + lan_->ns + " route add default via " + lan_->local_ip), 0);
    ASSERT_EQ(sh(srv + " addr add 198.51.100.5/32 dev lo && " + srv + " addr add 203.0.113.5/32 dev lo && " + srv +
                 " route add default via " + servers_->local_ip),
              0);
    ASSERT_EQ(sh("ip route add 198.51.100.5/32 via " + servers_->peer_ip + " && ip route add 203.0.113.5/32 via " +
                 servers_->peer_ip),
              0);
  }

  // Two proxy addresses in the server namespace (192.0.2.21 and 192.0.2.22,
  // one per proxy server) and the far addresses `far` behind them, all
  // routed there from the router. After `build_lan_and_servers`.
  void add_proxy_side(std::initializer_list<const char *> far) {
    const std::string srv = "ip -n " + servers_->ns;
    ASSERT_EQ(sh(srv + " addr add 192.0.2.21/32 dev lo && " + srv + " addr add 192.0.2.22/32 dev lo && ip route add " +
                 "192.0.2.0/24 via " + servers_->peer_ip + " && ip route replace 198.51.100.0/24 via " +
                 servers_->peer_ip),
              0);
    for (const char *ip : far) ASSERT_EQ(sh(srv + " addr add " + std::string(ip) + "/32 dev lo"), 0);
  }

  static std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      if (end > at) out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  // The daemon with the service API on loopback (so its fetches go direct),
  // debug logging and `extra` configuration, started with a bus and waited
  // for until it applied and connected. Fatal on failure; stopped by
  // `stop_with_bus`.
  void start_with_api(const std::string &extra, pid_t *pid) {
    api_ = http_test::start_http();
    ASSERT_TRUE(api_.ok());
    const std::string base = "http://127.0.0.1:" + std::to_string(api_.port());
    sb_.write_config(read_text(sb_.config()) + "\nconfig settings 'settings'\n\toption log_level 'debug'\n\toption api 'v1'"
                     "\n\toption api_base '" + base + "/api'\n\toption api_fallback_base '" + base + "/fb'\n" + extra);
    start_with_bus(pid);
  }
  // The daemon with a bus, waited for until it applied and connected. Fatal
  // on failure; stopped by `stop_with_bus`.
  void start_with_bus(pid_t *pid) {
    ubusd_ = spawn_ubusd(sb_.bus_socket());
    ASSERT_GT(ubusd_, 0);
    *pid = sb_.start({"-v", "daemon"});
    ASSERT_GT(*pid, 0);
    ASSERT_TRUE(sandbox::wait_for(*pid, "[config_reload] Configuration applied successfully", kApplyWait))
        << log_of(*pid);
    ASSERT_TRUE(sandbox::wait_for(*pid, "[daemon] ubus connected", kApplyWait));
  }
  // The office VPN's interface, leading to the servers: the engine's
  // outbound for the demo's office section is bound to it.
  void add_office_vpn() {
    ASSERT_EQ(sh("ip link add wg0 type veth peer name kxwg netns " + servers_->ns + " && ip addr add 10.94.0.1/24 dev wg0 && "
                 "ip link set wg0 up && ip -n " + servers_->ns + " addr add 10.94.0.2/24 dev kxwg && ip -n " +
                 servers_->ns + " link set kxwg up"),
              0);
  }
  std::string call_once(const std::string &method, const std::string &args) {
    std::vector<std::string> a = {"-s", sb_.bus_socket(), "-t", "120", "-S", "call", "kestrelix", method};
    if (!args.empty()) a.push_back(args);
    std::string out = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/ubus", a).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // A lifecycle call refused while other lifecycle work still runs (the
  // start-up reload finishing, a failover or health run, the version check)
  // is asked again, as a web interface would.
  std::string call(const std::string &method, const std::string &args = "") {
    std::string reply = call_once(method, args);
    for (int i = 0; reply.find("try again later") != std::string::npos && i < 600; ++i) {
      usleep(200 * 1000);
      reply = call_once(method, args);
    }
    return reply;
  }
  json_ptr call_json(const std::string &method, const std::string &args = "") {
    return json_ptr(json_tokener_parse(call(method, args).c_str()));
  }
  void stop_with_bus(pid_t pid) {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(sb_.wait_exit(pid, kStopWait), 0);
    stop_process(ubusd_);
  }
  http_test::peer api_;
  pid_t ubusd_ = -1;

  std::optional<net_test::veth_peer> lan_, servers_;

  sandbox sb_;
};

TEST_F(ApplyRuntime, AppliesTheDemoConfigurationAndStopsBackToTheBaseline) {
  pid_t pid = sb_.start({"-v", "daemon"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait))
      << log_of(pid);
  EXPECT_TRUE(table_present());
  EXPECT_TRUE(policy_rule_present()) << sh_out("ip rule");
  EXPECT_TRUE(engine_running());
  // dnsmasq forwards to the engine's DNS listener.
  EXPECT_NE(read_text(sb_.config("dhcp")).find("127.0.0.42"), std::string::npos) << read_text(sb_.config("dhcp"));
  // The stage's status document is published world-readable for the readers.
  const std::string status_file = sb_.tmp_dir() + "/kestrelix/status.json";
  struct stat st{};
  ASSERT_EQ(stat(status_file.c_str(), &st), 0) << log_of(pid);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string status_text = read_text(status_file);
  EXPECT_NE(status_text.find("\"example\":{"), std::string::npos) << status_text;
  EXPECT_NE(status_text.find("\"_globals\":{"), std::string::npos) << status_text;
  EXPECT_EQ(sandbox::count(pid, "Failed to publish applied runtime status"), 0);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const int status = sb_.wait_exit(pid, kStopWait);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(sandbox::count(pid, "[config_reload]          KESTRELIX STOPPED SUCCESSFULLY"), 1);
  EXPECT_FALSE(table_present());
  EXPECT_FALSE(policy_rule_present());
  EXPECT_TRUE(table100_empty());
  EXPECT_FALSE(engine_running());
  EXPECT_EQ(read_text(sb_.config("dhcp")), router_sandbox::kDhcp);
  EXPECT_NE(access(status_file.c_str(), F_OK), 0);
}

// An allocation refused in the middle of the cutover, where nothing can
// report it, ends the daemon through its orderly stop and never aborts it:
// the apply goes on, the stop hands DNS back, and the LAN client's query is
// answered through the owner's dnsmasq with nothing of the runtime left.
TEST_F(ApplyRuntime, ARefusedAllocationMidApplyEndsInTheOrderlyStop) {
  ASSERT_NO_FATAL_FAILURE(build_lan_and_servers());
  responder uplink(bound_socket(SOCK_DGRAM, "127.0.0.77", 53), SOCK_DGRAM, dns_answer);  // the owner's upstream
  ASSERT_TRUE(uplink.ok());
  // Real periods: the stop waits its whole 30 s for the apply's worker.
  const pid_t pid = sb_.start({"-v", "daemon"}, {"KX_TEST_REFUSE_ALLOCATION_MID_APPLY=1"}, 1);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(sb_.wait_exit(pid, kApplyWait + kStopWait), 0) << log_of(pid);
  const std::vector<std::string> lines = sandbox::texts(pid);
  const std::string refused = "[common] Memory allocation refused: released the reserve, stopping in order";
  EXPECT_TRUE(in_order(lines, {refused, "[daemon] Received signal 15, shutting down", "[daemon] Stopping Kestrelix...",
                               "[config_reload]          KESTRELIX STOPPED SUCCESSFULLY",
                               "[daemon] Kestrelix daemon stopped"}))
      << log_of(pid);
  // The thread that met the refusal went on with its apply, to its end or to
  // the failure the stop makes of it, before the stop took the runtime down.
  const auto refused_at = std::find(lines.begin(), lines.end(), refused);
  const auto stop_at = std::find(refused_at, lines.end(), "[daemon] Stopping Kestrelix...");
  EXPECT_TRUE(std::any_of(refused_at, stop_at, [](const std::string &line) { return line.starts_with("[config_reload] "); }))
      << log_of(pid);
  EXPECT_FALSE(table_present());
  EXPECT_FALSE(policy_rule_present()) << sh_out("ip rule");
  EXPECT_FALSE(engine_running());
  EXPECT_EQ(read_text(sb_.config("dhcp")), router_sandbox::kDhcp);
  const std::string answer = ask(lan_->ns, SOCK_DGRAM, lan_->local_ip, 53, dns_query("after.refusal.test"));
  ASSERT_GE(answer.size(), 4u) << read_text(sb_.config("dhcp"));
  EXPECT_EQ(uint8_t(answer[3]) & 0x0f, 0) << "rcode";
  EXPECT_GE(uplink.served(), 1);
}

TEST_F(ApplyRuntime, EngineThatNeverListensLeavesTheBaselineAndKeepsTheStage) {
  pid_t pid = sb_.start({"-v", "daemon"}, {"KX_SINGBOX_NO_LISTEN=1"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] sing-box failed to start within timeout", kApplyWait))
      << log_of(pid);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Config rebuild failed (ret=-1)", kApplyWait));
  EXPECT_FALSE(table_present());
  EXPECT_FALSE(policy_rule_present());
  EXPECT_FALSE(engine_running()) << sh_out("ps -eo pid,args") << log_of(pid);
  const std::string state = read_text(sb_.tmp_dir() + "/kestrelix/runtime_state.json");
  EXPECT_NE(state.find("\"failed_reload_stage\""), std::string::npos) << state;
  EXPECT_NE(state.find("wait_for_process_and_port(startup) failed"), std::string::npos) << state;
  json_ptr doc = parse(state.c_str());
  const char *kept = json_get_string(json_member(json_member(doc.get(), "diagnostics"), "failed_reload_stage"), "path");
  ASSERT_NE(kept, nullptr) << state;
  // The daemon's /tmp is the sandbox's tmp directory here.
  std::string stage = kept;
  ASSERT_EQ(stage.rfind("/tmp/", 0), 0u) << stage;
  stage = sb_.tmp_dir() + stage.substr(4);
  EXPECT_EQ(access(stage.c_str(), F_OK), 0) << stage;

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  sb_.wait_exit(pid, kStopWait);
  EXPECT_EQ(read_text(sb_.config("dhcp")), router_sandbox::kDhcp);

  // The next good apply sweeps the kept stage and its record.
  pid = sb_.start({"-v", "daemon"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait))
      << log_of(pid);
  EXPECT_NE(access(stage.c_str(), F_OK), 0) << stage;
  const std::string after = read_text(sb_.tmp_dir() + "/kestrelix/runtime_state.json");
  EXPECT_EQ(after.find("\"failed_reload_stage\""), std::string::npos) << after;
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(sb_.wait_exit(pid, kStopWait), 0);
}

// A LAN client's connection to a listed address is handed to the engine
// (which logs its original destination) and reaches the server out of its
// section's VPN interface; one to an address in no list goes straight
// through the router.
// The daemon learns the installed engine's version before its first build,
// and the versions cache holds what the engine reported. The members only
// some 1.14 builds decode (a section's TLS spoofing, the tproxy inbound's UDP
// NAT options) are written only for a binary that takes them: an upstream
// 1.14 build (the stand-in without extra tags) does not, and its check of the
// files is what lets the apply succeed; an older engine gets neither.
TEST_F(ApplyRuntime, TheEngineVersionDecidesTheConfigurationForm) {
  const struct {
    const char *version;
    const char *tags;  // nullptr: the upstream build
    bool newer_form, spoof;
  } rows[] = {{"1.14.0", nullptr, false, false},
              {"1.14.0",
               "with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_clash_api,with_tls_spoof,with_udp_nat",
               true, true},
              {"1.13.9", nullptr, false, false}};
  sb_.write_config(read_text(sb_.config()) + "\nconfig section 'example'\n\toption tls_spoof 'allowed.example'\n");
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.version) + " " + (r.tags ? r.tags : "upstream"));
    std::vector<std::string> env = {std::string("KX_SINGBOX_VERSION=") + r.version};
    if (r.tags) env.push_back(std::string("KX_SINGBOX_TAGS=") + r.tags);
    pid_t pid = sb_.start({"-v", "daemon"}, env);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait))
        << log_of(pid);
    json_ptr state = parse(read_text(sb_.tmp_dir() + "/kestrelix/runtime_state.json").c_str());
    json_object *versions = state ? json_member(state.get(), "component_versions") : nullptr;
    ASSERT_NE(versions, nullptr) << log_of(pid);
    EXPECT_STREQ(json_get_string(versions, "sing_box"), r.version);
    const std::string files = sh_out("cat " + sb_.tmp_dir() + "/kestrelix/sing-box.d/*.json");
    EXPECT_EQ(files.find("\"udp_mapping\"") != std::string::npos, r.newer_form) << files;
    EXPECT_EQ(files.find("\"tls_spoof\"") != std::string::npos, r.spoof) << files;
    EXPECT_TRUE(engine_running());
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_EQ(sb_.wait_exit(pid, kStopWait), 0);
  }
}

// The TProxy inbounds' UDP NAT options the owner set (the engine's mapping,
// a section's own filtering and table size for its own inbounds): an
// upstream 1.14 engine cannot take them, so the apply leaves them out, names
// each in a warning and the section's traffic still leaves through its real
// SOCKS5 server; a build that decodes them gets each value where it belongs.
TEST_F(ApplyRuntime, UdpNatOptionsAreWrittenOnlyForAnEngineThatTakesThem) {
  ASSERT_NO_FATAL_FAILURE(build_lan_and_servers());
  ASSERT_NO_FATAL_FAILURE(add_proxy_side({"198.51.100.10"}));
  proxy_servers::ns_process proxy = proxy_servers::start_microsocks(servers_->ns, "192.0.2.21", 1080);
  ASSERT_TRUE(proxy.running());
  proxy_servers::witness far(servers_->ns, 8080);
  ASSERT_TRUE(far.ok());
  sb_.write_config(read_text(sb_.config()) +
                   "\nconfig engine 'engine'\n\toption udp_mapping 'address_dependent'\n"
                   "\nconfig section 'alpha'\n\toption enabled '1'\n\toption connection_type 'proxy'\n"
                   "\toption proxy_config_type 'url'\n\toption proxy_string 'socks5://192.0.2.21:1080#alpha'\n"
                   "\toption disable_fakeip '1'\n\toption per_section_tproxy '1'\n"
                   "\toption udp_filtering 'address_and_port_dependent'\n\toption udp_nat_max '64'\n"
                   "\tlist user_subnets '198.51.100.0/26'\n");
  const char *const warnings[] = {
      "Engine: ignoring udp_mapping 'address_dependent'",
      "Section alpha: ignoring udp_filtering 'address_and_port_dependent'",
      "Section alpha: ignoring udp_nat_max '64'",
  };
  const struct {
    const char *tags;  // nullptr: the upstream build
    bool written;
  } rows[] = {{nullptr, false}, {"with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_clash_api,with_udp_nat", true}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.tags ? r.tags : "upstream");
    std::vector<std::string> env;
    if (r.tags) env.push_back(std::string("KX_SINGBOX_TAGS=") + r.tags);
    pid_t pid = sb_.start({"-v", "daemon"}, env);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait))
        << log_of(pid);
    EXPECT_EQ(proxy_servers::tcp_exchange(lan_->ns, "198.51.100.10", 8080), "seen 192.0.2.21") << log_of(pid);

    json_ptr file = parse(read_text(sb_.tmp_dir() + "/kestrelix/sing-box.d/20-inbounds.json").c_str());
    json_object *inbounds = file ? json_member(file.get(), "inbounds") : nullptr;
    ASSERT_NE(inbounds, nullptr);
    std::vector<std::string> options;  // "<tag> <member>=<value>" of every UDP NAT option written
    for (size_t i = 0; i < json_object_array_length(inbounds); ++i) {
      json_object *in = json_object_array_get_idx(inbounds, i);
      for (const char *member : {"udp_mapping", "udp_filtering", "udp_nat_max"})
        if (json_object *v = json_member(in, member))
          options.push_back(std::string(json_get_string(in, "tag")) + " " + member + "=" + json_object_get_string(v));
    }
    const std::vector<std::string> tagged = {
        "tproxy-in udp_mapping=address_dependent",    "tproxy-in udp_filtering=endpoint_independent",
        "tproxy-alpha udp_mapping=address_dependent", "tproxy-alpha udp_filtering=address_and_port_dependent",
        "tproxy-alpha udp_nat_max=64"};
    EXPECT_EQ(options, r.written ? tagged : std::vector<std::string>{});
    const std::string log = log_of(pid);
    for (const char *warning : warnings)
      EXPECT_EQ(log.find(warning) != std::string::npos, !r.written) << warning << "\n" << log;
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_EQ(sb_.wait_exit(pid, kStopWait), 0);
  }
}

TEST_F(ApplyRuntime, ListedTrafficGoesThroughTheEngineAndTheRestGoesDirect) {
  ASSERT_NO_FATAL_FAILURE(build_lan_and_servers());
  const auto echo = [](const std::string &request) { return "echo " + request; };
  responder listed(socket_in(servers_->ns, [] { return bound_socket(SOCK_STREAM, "198.51.100.5", 8080); }), SOCK_STREAM,
                   echo);
  responder unlisted(socket_in(servers_->ns, [] { return bound_socket(SOCK_STREAM, "203.0.113.5", 8080); }),
                     SOCK_STREAM, echo);
  ASSERT_TRUE(listed.ok() && unlisted.ok());
  // Private ranges never reach the engine: the listed server is a public test address.
  sb_.write_config(read_text(sb_.config()) + "\nconfig section 'office'\n\tlist user_subnets '198.51.100.0/24'\n");
  ASSERT_NO_FATAL_FAILURE(add_office_vpn());
  const size_t log_start = syslog_size();

  pid_t pid = sb_.start({"-v", "daemon"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait))
      << log_of(pid);

  // The unlisted one first: the engine's log is one ordered stream, so once
  // the listed connection shows in it, an engine relay of this one would too.
  EXPECT_EQ(ask(lan_->ns, SOCK_STREAM, "203.0.113.5", 8080, "direct"), "echo direct");
  EXPECT_EQ(ask(lan_->ns, SOCK_STREAM, "198.51.100.5", 8080, "engine"), "echo engine")
      << sh_out("nft list ruleset; ip rule; ip route show table all") << syslog_since(log_start);
  EXPECT_TRUE(wait_in_syslog(log_start, " -> 198.51.100.5:8080", kApplyWait))
      << sh_out("nft list ruleset; ip rule") << syslog_since(log_start);
  EXPECT_EQ(syslog_since(log_start).find(" -> 203.0.113.5:"), std::string::npos) << syslog_since(log_start);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(sb_.wait_exit(pid, kStopWait), 0);
}

// Two sections, each with its own real SOCKS5 server (microsocks with a
// password, danted without) leaving from its own address, and subnets of
// their own: the far server sees each section's destinations only from
// that section's proxy, an unlisted address from the client itself, and a
// subnet moved to the other section by a UCI edit and SIGHUP from the
// other proxy.
TEST_F(ApplyRuntime, EachSectionsTrafficLeavesThroughItsOwnProxy) {
  ASSERT_NO_FATAL_FAILURE(build_lan_and_servers());
  ASSERT_NO_FATAL_FAILURE(add_proxy_side({"198.51.100.10", "198.51.100.70", "198.51.100.130"}));
  const std::string dir = sb_.root() + "/proxies";
  mkdirs(dir);
  proxy_servers::ns_process alpha_proxy =
      proxy_servers::start_microsocks(servers_->ns, "192.0.2.21", 1080, "kxuser", "kxsecret");
  proxy_servers::ns_process beta_proxy = proxy_servers::start_danted(servers_->ns, "192.0.2.22", 1080, dir);
  ASSERT_TRUE(alpha_proxy.running() && beta_proxy.running());
  proxy_servers::witness far(servers_->ns, 8080);
  ASSERT_TRUE(far.ok());
  const std::string sections =
      "\nconfig section 'alpha'\n\toption enabled '1'\n\toption connection_type 'proxy'\n"
      "\toption proxy_config_type 'url'\n\toption proxy_string 'socks5://kxuser:kxsecret@192.0.2.21:1080#alpha'\n"
      "\toption disable_fakeip '1'\n\tlist user_subnets '198.51.100.0/26'\n"
      "\nconfig section 'beta'\n\toption enabled '1'\n\toption connection_type 'proxy'\n"
      "\toption proxy_config_type 'url'\n\toption proxy_string 'socks5://192.0.2.22:1080#beta'\n"
      "\toption disable_fakeip '1'\n\tlist user_subnets '198.51.100.64/26'\n\tlist user_subnets '198.51.100.128/26'\n";
  sb_.write_config(read_text(sb_.config()) + sections);

  pid_t pid = sb_.start({"-v", "daemon"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait))
      << log_of(pid);
  const std::string client = "seen " + lan_->peer_ip;
  EXPECT_EQ(proxy_servers::tcp_exchange(lan_->ns, "198.51.100.10", 8080), "seen 192.0.2.21") << syslog_since(0);
  EXPECT_EQ(proxy_servers::tcp_exchange(lan_->ns, "198.51.100.70", 8080), "seen 192.0.2.22") << syslog_since(0);
  EXPECT_EQ(proxy_servers::tcp_exchange(lan_->ns, "198.51.100.130", 8080), "seen 192.0.2.22");
  EXPECT_EQ(proxy_servers::tcp_exchange(lan_->ns, "203.0.113.5", 8080), client);

  // beta's first subnet moves to alpha (in the file as the daemon left it).
  std::string moved = read_text(sb_.config());
  const std::string line = "\tlist user_subnets '198.51.100.64/26'\n";
  moved.erase(moved.find(line), line.size());
  moved.insert(moved.find("\tlist user_subnets '198.51.100.0/26'\n"), line);
  sb_.write_config(moved);
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait, 2))
      << log_of(pid);
  // The engine takes the new configuration in its own time after the apply.
  std::string moved_through;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kApplyWait);
  do moved_through = proxy_servers::tcp_exchange(lan_->ns, "198.51.100.70", 8080);
  while (moved_through != "seen 192.0.2.21" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(moved_through, "seen 192.0.2.21") << syslog_since(0);
  EXPECT_EQ(proxy_servers::tcp_exchange(lan_->ns, "198.51.100.130", 8080), "seen 192.0.2.22");
  EXPECT_EQ(proxy_servers::tcp_exchange(lan_->ns, "203.0.113.5", 8080), client);

  // Each proxy carried its own section's destinations only (the moved
  // subnet went through beta before the edit and alpha after it).
  bool alpha_carried = false, beta_carried = false;
  for (const std::string &seen : far.seen()) {
    if (seen.rfind("tcp 192.0.2.21 -> ", 0) == 0) {
      alpha_carried = true;
      EXPECT_TRUE(seen == "tcp 192.0.2.21 -> 198.51.100.10" || seen == "tcp 192.0.2.21 -> 198.51.100.70") << seen;
    } else if (seen.rfind("tcp 192.0.2.22 -> ", 0) == 0) {
      beta_carried = true;
      EXPECT_TRUE(seen == "tcp 192.0.2.22 -> 198.51.100.70" || seen == "tcp 192.0.2.22 -> 198.51.100.130") << seen;
    } else {
      EXPECT_EQ(seen, "tcp " + lan_->peer_ip + " -> 203.0.113.5");
    }
  }
  EXPECT_TRUE(alpha_carried && beta_carried);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(sb_.wait_exit(pid, kStopWait), 0);
}

// A LAN client's DNS query to the router is answered by the engine's
// upstream, which only the engine's DNS listener knows.
TEST_F(ApplyRuntime, LanDnsQueryIsAnsweredThroughTheEngine) {
  ASSERT_NO_FATAL_FAILURE(build_lan_and_servers());
  responder upstream(bound_socket(SOCK_DGRAM, "127.0.0.88", 53), SOCK_DGRAM, dns_answer);
  ASSERT_TRUE(upstream.ok());

  pid_t pid = sb_.start({"-v", "daemon"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait))
      << log_of(pid);

  const std::string answer = ask(lan_->ns, SOCK_DGRAM, lan_->local_ip, 53, dns_query("traffic.kestrelix.test"));
  ASSERT_GE(answer.size(), 4u) << read_text(sb_.config("dhcp"));
  EXPECT_GE(upstream.served(), 1);
  EXPECT_EQ(uint8_t(answer[3]) & 0x0f, 0) << "rcode";
  EXPECT_NE(answer.find(std::string("\xc0\x00\x02\x37", 4)), std::string::npos);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(sb_.wait_exit(pid, kStopWait), 0);
}

// An exact internationalised name in the owner's local JSON list reaches the
// engine's rule set in its ASCII form, and the router's DNS learns the
// answer to a LAN client's query for that name (as a query carries it) into
// the section's set: the client's next connection to the answered address
// leaves through the section's proxy, as the far server sees it, where one
// made before the query went straight.
TEST_F(ApplyRuntime, AnInternationalisedNameOfALocalListSteersTheLanClientsQueryForIt) {
  ASSERT_NO_FATAL_FAILURE(build_lan_and_servers());
  ASSERT_NO_FATAL_FAILURE(add_proxy_side({"198.51.100.10"}));
  proxy_servers::ns_process proxy = proxy_servers::start_microsocks(servers_->ns, "192.0.2.21", 1080);
  ASSERT_TRUE(proxy.running());
  proxy_servers::witness far(servers_->ns, 8080);
  ASSERT_TRUE(far.ok());
  // The engine's upstream answers every name with the far address.
  const std::string far_address("\xc6\x33\x64\x0a", 4);  // 198.51.100.10
  responder upstream(bound_socket(SOCK_DGRAM, "127.0.0.88", 53), SOCK_DGRAM,
                     [&far_address](const std::string &query) { return dns_answer_with(query, far_address); });
  ASSERT_TRUE(upstream.ok());
  // The owner's own file, in /etc/kestrelix as the daemon sees it.
  const std::string list = "/etc/kestrelix/idn-list.json";
  write_text(sb_.state_dir() + "/idn-list.json", R"({"version":1,"rules":[{"domain":["bücher.example"]}]})");
  sb_.write_config(read_text(sb_.config()) +
                   "\nconfig section 'alpha'\n\toption enabled '1'\n\toption connection_type 'proxy'\n"
                   "\toption proxy_config_type 'url'\n\toption proxy_string 'socks5://192.0.2.21:1080#alpha'\n"
                   "\toption disable_fakeip '1'\n\toption per_section_tproxy '1'\n\toption enable_user_lists '1'\n"
                   "\tlist user_lists '" + list + "'\n");
  pid_t pid = sb_.start({"-v", "daemon"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait))
      << log_of(pid);

  // The engine's rule set of the list holds the name as a query carries it.
  const std::string rulesets = sh_out("cat " + sb_.tmp_dir() + "/kestrelix/rulesets/local-mixed-alpha-*.json");
  EXPECT_NE(rulesets.find("\"domain\":[\"xn--bcher-kva.example\"]"), std::string::npos) << rulesets << log_of(pid);
  EXPECT_NE(sh_out("cat " + sb_.tmp_dir() + "/kestrelix/sing-box.d/*.json").find("local-mixed-alpha-"),
            std::string::npos);

  // So does dnsmasq's: a router's dnsmasq is built without IDN support and
  // would never match a Unicode name to a query (this one would).
  const std::string dnsmasq_files = sh_out("cat " + sb_.tmp_dir() + "/dnsmasq.d/kestrelix-alpha-*.conf");
  EXPECT_NE(dnsmasq_files.find("nftset=/xn--bcher-kva.example/"), std::string::npos) << dnsmasq_files;
  EXPECT_EQ(dnsmasq_files.find("bücher"), std::string::npos) << dnsmasq_files;

  const std::string client = "seen " + lan_->peer_ip;
  EXPECT_EQ(proxy_servers::tcp_exchange(lan_->ns, "198.51.100.10", 8080), client);
  const std::string answer = ask(lan_->ns, SOCK_DGRAM, lan_->local_ip, 53, dns_query("xn--bcher-kva.example"));
  ASSERT_GE(answer.size(), 4u) << log_of(pid);
  EXPECT_NE(answer.find(far_address), std::string::npos);
  EXPECT_EQ(proxy_servers::tcp_exchange(lan_->ns, "198.51.100.10", 8080), "seen 192.0.2.21")
      << sh_out("nft list table inet kestrelix; cat " + sb_.tmp_dir() + "/dnsmasq.d/*.conf")
      << log_of(pid);
  EXPECT_EQ(far.seen(), (std::vector<std::string>{"tcp " + lan_->peer_ip + " -> 198.51.100.10",
                                                  "tcp 192.0.2.21 -> 198.51.100.10"}));

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(sb_.wait_exit(pid, kStopWait), 0);
}

// A dnsmasq that does not come back after the stop gave its configuration
// back leaves the router without DNS: the stop reports it as an error, while
// the rest of the runtime still goes.
TEST_F(ApplyRuntime, ADnsmasqThatDoesNotComeBackMakesTheStopFail) {
  sb_.write_config(read_text(sb_.config()) + "\nconfig settings 'settings'\n\toption timeout_dnsmasq_restart '5'\n");
  pid_t pid = sb_.start({"-v", "daemon"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait))
      << log_of(pid);
  mkdirs(sb_.run_dir() + "/kx-fault");
  write_text(sb_.run_dir() + "/kx-fault/dnsmasq-start-dead", "");

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  sb_.wait_exit(pid, kStopWait * 2);
  EXPECT_EQ(sandbox::count(pid, "[config_reload] dnsmasq restart after restore cleanup failed"), 1) << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, "[config_reload]          KESTRELIX STOPPED WITH 1 ERRORS"), 1) << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, "KESTRELIX STOPPED SUCCESSFULLY"), 0);
  EXPECT_FALSE(table_present());
  EXPECT_FALSE(policy_rule_present());
  EXPECT_FALSE(engine_running());
  // The owner's upstream is back in the configuration; its backup record
  // stays for the next start, which finds dnsmasq down.
  const std::string dhcp = read_text(sb_.config("dhcp"));
  EXPECT_NE(dhcp.find("list server '127.0.0.77'"), std::string::npos) << dhcp;
  EXPECT_EQ(dhcp.find("127.0.0.42"), std::string::npos) << dhcp;
  unlink((sb_.run_dir() + "/kx-fault/dnsmasq-start-dead").c_str());
}

// The bus stop takes the runtime down to the baseline and keeps it stopped;
// the bus start brings it back.
TEST_F(ApplyRuntime, BusStopKeepsTheBaselineUntilTheBusStart) {
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(start_with_bus(&pid));
  EXPECT_EQ(call("stop_singbox"),
            R"({"success":true,"rollback_status":"ok","dns_ok":true,"nft_ok":true,"routing_ok":true,)"
            R"("processes_ok":true})")
      << log_of(pid);
  // The line follows the reply.
  EXPECT_TRUE(sandbox::wait_for(pid, "[daemon] sing-box stopped via ubus", kApplyWait)) << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, "[daemon] sing-box stopped via ubus"), 1);
  EXPECT_FALSE(table_present());
  EXPECT_FALSE(policy_rule_present());
  EXPECT_FALSE(engine_running());
  EXPECT_EQ(read_text(sb_.config("dhcp")), router_sandbox::kDhcp);
  EXPECT_NE(read_text(sb_.tmp_dir() + "/kestrelix/runtime_state.json").find("singbox_stopped"), std::string::npos);
  EXPECT_EQ(call("stop_singbox"), R"({"success":false,"error":"sing-box is not running"})");

  EXPECT_EQ(call("start_singbox"), R"({"success":true})");
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait, 2))
      << log_of(pid);
  EXPECT_TRUE(table_present());
  EXPECT_EQ(engines_here(), 1);

  stop_with_bus(pid);
}

// A bus restore with the factory copy in place stops the applied runtime,
// says how the stop went in the rollback fields, and puts the factory file
// back owner-only; the runtime stays stopped.
TEST_F(ApplyRuntime, BusRestoreStopsTheRuntimeAndPutsTheFactoryFileBack) {
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(start_with_bus(&pid));
  const std::string factory = "config settings 'settings'\n\toption log_level 'info'\n";
  mkdirs(sb_.state_dir() + "/defaults");
  write_text(sb_.state_dir() + "/defaults/kestrelix", factory, 0644);

  EXPECT_EQ(call("restore_to_default", ""),
            R"({"success":true,"restored":true,"rollback_status":"ok","dns_ok":true,"nft_ok":true,)"
            R"("routing_ok":true,"processes_ok":true})")
      << log_of(pid);
  EXPECT_EQ(read_text(sb_.config()), factory);
  struct stat st {};
  ASSERT_EQ(stat(sb_.config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(table_present());
  EXPECT_FALSE(engine_running());
  EXPECT_NE(read_text(sb_.tmp_dir() + "/kestrelix/runtime_state.json").find("singbox_stopped"), std::string::npos);

  stop_with_bus(pid);
}

// A daemon killed outright leaves its runtime behind; the next one takes it
// over, applies again with a single engine, and its clean stop still gives
// back the dnsmasq configuration as it was before either started.
TEST_F(ApplyRuntime, KillNineThenRestartRepairsAndReapplies) {
  pid_t first = sb_.start({"-v", "daemon"});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(sandbox::wait_for(first, "[config_reload] Configuration applied successfully", kApplyWait))
      << log_of(first);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_EQ(sb_.wait_exit(first, kStopWait), 128 + SIGKILL);

  pid_t second = sb_.start({"-v", "daemon"});
  ASSERT_GT(second, 0);
  ASSERT_TRUE(sandbox::wait_for(second, "[config_reload] Configuration applied successfully", kApplyWait))
      << log_of(second);
  EXPECT_EQ(engines_here(), 1) << sh_out("ps -eo pid,args");
  EXPECT_TRUE(table_present());
  EXPECT_TRUE(policy_rule_present()) << sh_out("ip rule");

  ASSERT_EQ(kill(second, SIGTERM), 0);
  EXPECT_EQ(sb_.wait_exit(second, kStopWait), 0);
  EXPECT_EQ(read_text(sb_.config("dhcp")), router_sandbox::kDhcp);
  EXPECT_EQ(engines_here(), 0) << sh_out("ps -eo pid,args");
  EXPECT_FALSE(table_present());
}

// Edits of the routing sections alone (a value appended to a section's list,
// an auto_config option) are what SIGHUP must pick up: each one rebuilds.
TEST_F(ApplyRuntime, ASectionOnlyEditRebuildsOnSighup) {
  pid_t pid = sb_.start({"-v", "daemon"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait))
      << log_of(pid);
  struct edit {
    const char *what, *after, *added, *diff;
  };
  const edit edits[] = {
      {"list value", "\tlist user_domains 'example.org'\n", "\tlist user_domains 'example.net'\n",
       "[daemon] SIGHUP reload: diff=0x4"},
      {"auto_config option", "\toption enabled '0'\n", "\toption sections_auto_load '0'\n",
       "[daemon] SIGHUP reload: diff=0x8"},
  };
  int applied = 1;
  for (const edit &e : edits) {
    SCOPED_TRACE(e.what);
    std::string text = read_text(sb_.config());
    const size_t at = text.find(e.after);
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + strlen(e.after), e.added);
    sb_.write_config(text);
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait, ++applied))
        << log_of(pid);
    EXPECT_EQ(sandbox::count(pid, e.diff), 1) << log_of(pid);
    EXPECT_EQ(sandbox::count(pid, "[daemon] Start rebuild config (sections/auto_config changed)"), applied - 1);
  }

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(sb_.wait_exit(pid, kStopWait), 0);
}

// A section fed by a subscription: the bus asks for subscription updates.
// Proxies the engine does not run yet are hot-reloaded into it (same
// process); unchanged ones touch nothing; with the engine gone the update
// escalates to an engine reload that starts one again.
TEST_F(ApplyRuntime, SubscriptionUpdatesChangeTheEngineOnlyForChangedProxies) {
  const std::string fixtures = http_test::temp_dir();
  http_test::peer server = http_test::start_fixture_server(fixtures);
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(http_test::write_fixture(fixtures, "subs", "socks5://127.0.0.1:1080#one\n"));
  // At debug level the quiet outcomes are logged too.
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(start_with_api("\nconfig section 'subs'\n\toption connection_type 'proxy'\n"
                                         "\toption proxy_config_type 'subscription'\n\tlist subscription_url "
                                         "'http://127.0.0.1:" + std::to_string(server.port()) +
                                             "/fixture/subs'\n\tlist user_domains 'subs.example'\n"
                                             "\toption disable_fakeip '1'\n",
                                         &pid));
  const std::string engine = engine_pids();
  ASSERT_FALSE(engine.empty());
  // The start-up component pass re-arms the timers when it ends, which would
  // drop the check that follows a changed runtime: it goes first.
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Auto-install check: no changes detected", kApplyWait)) << log_of(pid);
  const std::string live_dir = sb_.tmp_dir() + "/kestrelix/sing-box.d";
  int updates = 0;
  // One update through the bus, waited for until its outcome line.
  const auto update = [&](const char *outcome) {
    ++updates;
    const int before = sandbox::count(pid, outcome);
    run_result r = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/ubus",
                              {"-s", sb_.bus_socket(), "call", "kestrelix", "reload", R"({"scope":"subscriptions"})"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(sandbox::wait_for(pid, "[daemon] Starting subscription update", kApplyWait, updates));
    return sandbox::wait_for(pid, outcome, kApplyWait, before + 1);
  };

  // The first update after an apply cannot know what that apply ran: it
  // takes the fetched proxies in with SIGHUP.
  ASSERT_TRUE(update("[daemon] Subscription update completed")) << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, "[config_reload] Subscriptions updated, sing-box reloaded"), 1) << log_of(pid);
  EXPECT_EQ(engine_pids(), engine);

  // The same proxies again: nothing changes. Other queued work (the start-up
  // auto-install) ends with the same generic line, so the update's own line
  // is what ends the wait.
  const auto unchanged = [&] {
    return sandbox::count_prefix(pid, "[config_reload] Subscription proxies unchanged after fetch/parse (hash ");
  };
  ASSERT_TRUE(update("[daemon] Reload requested, no changes applied")) << log_of(pid);
  ASSERT_TRUE(eventually([&] { return unchanged() >= 1; }, kApplyWait)) << log_of(pid);
  EXPECT_EQ(unchanged(), 1) << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, "[config_reload] Subscriptions updated, sing-box reloaded"), 1);
  EXPECT_EQ(engine_pids(), engine);

  // A changed proxy reaches the same engine process. The check after the
  // changed runtime is usually the post-reload run, but a run forced by the
  // DNS verification that comes due first clears the post-reload request
  // and takes its place: any completed health run counts.
  const auto post_reload_checks = [&] { return sandbox::count_prefix(pid, "[daemon] Health run completed: caller="); };
  const int checks_before = post_reload_checks();
  ASSERT_TRUE(http_test::write_fixture(fixtures, "subs", "socks5://127.0.0.3:1080#one\n"));
  ASSERT_TRUE(update("[daemon] Subscription update completed")) << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, "[config_reload] Subscriptions updated, sing-box reloaded"), 2) << log_of(pid);
  EXPECT_EQ(engine_pids(), engine);
  EXPECT_NE(sh_out("cat " + live_dir + "/*.json").find("127.0.0.3"), std::string::npos);

  // The engine died: the next changed proxies still reach exactly one
  // engine. The update that finds it dead escalates to a full engine reload;
  // a health run that finds it first (the check after the changed runtime,
  // or one the sandbox's broken DNS keeps waking) recovers it and the update
  // follows on the recovered engine. The kill waits for the check after the
  // change, so the update usually sees the death itself.
  ASSERT_TRUE(eventually([&] { return post_reload_checks() > checks_before; }, kApplyWait)) << log_of(pid);
  ASSERT_EQ(kill(std::stoi(engine), SIGKILL), 0);
  for (int i = 0; i < 100 && !engine_pids().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(http_test::write_fixture(fixtures, "subs", "socks5://127.0.0.4:1080#one\n"));
  const char *const outcomes[] = {"[daemon] Subscription update escalated to engine reload",
                                  "[daemon] Subscription update completed", "[daemon] Reload requested, no changes applied"};
  const auto outcome_count = [&] {
    int n = 0;
    for (const char *line : outcomes) n += sandbox::count(pid, line);
    return n;
  };
  const int outcomes_before = outcome_count();
  const int escalations_before = sandbox::count(pid, outcomes[0]);
  run_result r = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/ubus",
                            {"-s", sb_.bus_socket(), "call", "kestrelix", "reload", R"({"scope":"subscriptions"})"});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Starting subscription update", kApplyWait, updates + 1));
  ASSERT_TRUE(eventually([&] { return outcome_count() > outcomes_before; }, kApplyWait)) << log_of(pid);
  if (sandbox::count(pid, outcomes[0]) > escalations_before)
    EXPECT_EQ(sandbox::count(pid, "[config_reload] Subscription reload: sing-box is not running, switching to full "
                                  "engine reload"),
              1);
  else
    EXPECT_GE(sandbox::count(pid, "[daemon] Recovery reload completed"), 1) << log_of(pid);
  EXPECT_EQ(engines_here(), 1) << sh_out("ps -eo pid,args");
  EXPECT_NE(sh_out("cat " + live_dir + "/*.json").find("127.0.0.4"), std::string::npos);

  stop_with_bus(pid);
}

// A subscription section and a failover subscription: the status document
// names the subscription each member came from (its profile title), in
// member order, and nothing of the URLs' access tokens.
TEST_F(ApplyRuntime, SubscriptionPoolsPublishTheirSourceNames) {
  const std::string fixtures = http_test::temp_dir();
  http_test::peer server = http_test::start_fixture_server(fixtures);
  ASSERT_TRUE(server.ok());
  http_test::fixture_answer main_answer, backup_answer;
  main_answer.headers["profile-title"] = "Main Provider";
  backup_answer.headers["profile-title"] = "Reserve Alpha";
  ASSERT_TRUE(http_test::write_fixture(fixtures, "main", "socks5://127.0.0.1:1080#one\nsocks5://127.0.0.1:1081#two\n",
                                       main_answer));
  ASSERT_TRUE(http_test::write_fixture(fixtures, "backup", "socks5://127.0.0.1:1082#reserve\n", backup_answer));
  const std::string token = "kx-planted-token-5d1e";
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/fixture/";
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(start_with_api(
      "\nconfig section 'subs'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'subscription'\n"
      "\tlist subscription_url '" + base + "main?token=" + token + "'\n\tlist user_domains 'subs.example'\n"
      "\toption disable_fakeip '1'\n"
      "\nconfig section 'fo'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'url'\n"
      "\toption proxy_string 'socks5://127.0.0.1:1083#main'\n\toption failover_enabled '1'\n"
      "\toption failover_proxy_type 'subscription'\n\toption failover_proxy '" + base + "backup?token=" + token +
          "'\n\tlist user_domains 'fo.example'\n\toption disable_fakeip '1'\n",
      &pid));
  const std::string text = read_text(sb_.tmp_dir() + "/kestrelix/status.json");
  json_ptr status = json_parse_strict(text);
  ASSERT_TRUE(status) << text;
  EXPECT_EQ(compact(json_object_object_get(json_object_object_get(status.get(), "subs"),
                                           "applied_subscription_proxy_source_names")),
            R"(["Main Provider","Main Provider"])")
      << text;
  EXPECT_EQ(compact(json_object_object_get(json_object_object_get(status.get(), "fo"),
                                           "applied_failover_subscription_proxy_source_names")),
            R"(["Reserve Alpha"])")
      << text;
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  stop_with_bus(pid);
}

// A lists update applies only when the downloads changed. The build keeps
// a checked copy of a downloaded list under the download's own name, so the
// live files never equal what the next download pass writes: that alone
// must not count as a change.
TEST_F(ApplyRuntime, ListsUpdatesTouchTheEngineOnlyForChangedDownloads) {
  const std::string fixtures = http_test::temp_dir();
  http_test::peer server = http_test::start_fixture_server(fixtures);
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(http_test::write_fixture(fixtures, "list", "first.example\n"));
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(start_with_api("\nconfig section 'example'\n\toption enable_user_lists '1'\n\tlist user_lists "
                                         "'http://127.0.0.1:" + std::to_string(server.port()) + "/fixture/list'\n",
                                         &pid));
  const std::string engine = engine_pids();
  ASSERT_FALSE(engine.empty());
  const std::string live = sb_.tmp_dir() + "/kestrelix";
  ASSERT_NE(sh_out("cat " + live + "/rulesets/*.json").find("first.example"), std::string::npos) << log_of(pid);
  // An update through the bus (the fresh HTTP cache answers) or a forced one
  // (SIGUSR1: every source revalidated), waited for until its outcome line.
  int updates = 0, forced = 0;
  const auto update = [&](bool force, const char *decision, const char *outcome) {
    const int decided = sandbox::count(pid, decision), done = sandbox::count(pid, outcome);
    if (force) {
      EXPECT_EQ(kill(pid, SIGUSR1), 0);
      EXPECT_TRUE(sandbox::wait_for(pid, "[daemon] Force lists update started - revalidating all list sources without "
                                         "clearing cache fallback", kApplyWait, ++forced));
    } else {
      run_result r = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/ubus",
                                {"-s", sb_.bus_socket(), "call", "kestrelix", "reload", R"({"scope":"lists"})"});
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(sandbox::wait_for(pid, "[daemon] Starting lists update", kApplyWait, ++updates));
    }
    return sandbox::wait_for(pid, decision, kApplyWait, decided + 1) &&
           sandbox::wait_for(pid, outcome, kApplyWait, done + 1);
  };
  constexpr const char *kSkipped = "[config_reload] Lists update: artifacts and runtime state unchanged, skipping apply";
  constexpr const char *kUnchanged = "[daemon] Reload requested, no changes applied";

  // The same downloads, from the cache and revalidated: the engine and its
  // files stay as they are.
  const std::string files = sh_out("cat " + live + "/sing-box.d/*.json");
  for (bool force : {false, false, true}) {
    ASSERT_TRUE(update(force, kSkipped, kUnchanged)) << log_of(pid);
    EXPECT_EQ(engine_pids(), engine);
    EXPECT_EQ(sh_out("cat " + live + "/sing-box.d/*.json"), files);
  }

  // A changed list is applied, and then is the new "same".
  ASSERT_TRUE(http_test::write_fixture(fixtures, "list", "second.example\n"));
  ASSERT_TRUE(update(true, "[config_reload] Lists update: artifacts changed, applying",
                     "[daemon] Force lists update completed"))
      << log_of(pid);
  EXPECT_NE(sh_out("cat " + live + "/rulesets/*.json").find("second.example"), std::string::npos);
  ASSERT_TRUE(update(true, kSkipped, kUnchanged)) << log_of(pid);

  stop_with_bus(pid);
}

// Downloads forced through a section: the start-up preflight brings up a
// carrier for it, the apply merges that bootstrap runtime into the engine,
// and the published status document shows it without the section's
// credentials.
TEST_F(ApplyRuntime, BootstrapThroughASectionShowsInTheStatusDocument) {
  http_test::peer api = http_test::start_http();
  http_test::peer socks = http_test::start_socks5();
  ASSERT_TRUE(api.ok() && socks.ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(api.port());
  std::string text = read_text(sb_.config());
  const std::string link = "socks5://127.0.0.1:1080#local";
  const size_t at = text.find(link);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, link.size(), "socks5://kxuser:kxsecret@127.0.0.1:" + std::to_string(socks.port()) + "#local");
  sb_.write_config(text + "\nconfig settings 'settings'\n\toption api 'v1'\n\toption api_base '" + base +
                   "/api'\n\toption api_fallback_base '" + base + "/fb'\n\toption download_lists_via_proxy '1'\n"
                   "\toption download_lists_via_proxy_section 'example'\n");

  pid_t pid = sb_.start({"-v", "daemon"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait))
      << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, "[singbox_gen] Merged bootstrap runtime is active on socks5://127.0.0.2:19999 (mode=via_section)"),
            1)
      << log_of(pid);
  const std::string status = read_text(sb_.tmp_dir() + "/kestrelix/status.json");
  EXPECT_NE(status.find(R"("bootstrap":{)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("bootstrap_mode":"via_section")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("bootstrap_selected_section":"example")"), std::string::npos) << status;
  EXPECT_EQ(status.find("kxsecret"), std::string::npos) << status;

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(sb_.wait_exit(pid, kStopWait), 0);
}

// The owner points the engine at a main DNS that answers SERVFAIL while the
// previous engine still serves: the rebuild goes live (its checks run
// through that engine and the working bootstrap), the post-cutover probe
// finds the broken main DNS, and the reload worker repairs only the DNS
// with the working candidate, which then answers the engine's main DNS
// listener.
TEST_F(ApplyRuntime, BrokenMainDnsAfterARebuildIsRepairedByADnsOnlyRun) {
  // Start-up server checks, two applies and a recovery with its probes' waits.
  constexpr int kRecoveryWait = 240000;
  http_test::test_pki pki = http_test::make_pki_and_trust({"a-main.test", "b-broken.test", "c-good.test"});
  ASSERT_TRUE(pki.ok);
  write_text(sb_.state_dir() + "/test-ca.pem", read_text(pki.ca_cert));
  const std::vector<std::string> tls = {"--transport", "dot", "--cert", pki.server_cert, "--key", pki.server_key};
  auto dot = [&tls](std::vector<std::string> extra) {
    extra.insert(extra.begin(), tls.begin(), tls.end());
    extra.insert(extra.begin(), "dnsx");
    return http_test::peer::start(extra);
  };
  http_test::peer main = dot({"--map", "probe-a.test=192.0.2.1"});
  http_test::peer broken = dot({"--fail", "servfail"});
  http_test::peer good = dot({"--map", "probe-a.test=192.0.2.3"});
  http_test::peer bootstrap =
      http_test::peer::start({"dnsx", "--map", "a-main.test=127.0.0.1", "--map", "b-broken.test=127.0.0.1", "--map",
                              "c-good.test=127.0.0.1", "--map", "probe-a.test=192.0.2.2"});
  // The router's own upstream, which dnsmasq asks before any runtime exists.
  http_test::peer upstream = http_test::peer::start(
      {"dnsx", "--bind", "127.0.0.77", "--port", "53", "--map", "probe-a.test=192.0.2.7"});
  ASSERT_TRUE(main.ok() && broken.ok() && good.ok() && bootstrap.ok() && upstream.ok());
  // The health target that shows the recovery has a world to reach.
  responder target(bound_socket(SOCK_STREAM, "127.0.0.1", 443), SOCK_STREAM, [](const std::string &) { return ""; });
  ASSERT_TRUE(target.ok());

  const std::string good_server = "c-good.test:" + std::to_string(good.port());
  const std::string dns_settings =
      "\nconfig settings 'settings'\n\toption disable_startup_check '0'\n\toption health_dns_test_host 'probe-a.test'\n"
      "\toption health_ping_ip '127.0.0.1'\n\toption dns_recovery_main_candidates_enabled '1'\n"
      "\tlist dns_recovery_main_dot_servers '" + good_server + "'\n"
      "\nconfig engine 'engine'\n\toption bootstrap_dns_type 'udp'\n\toption bootstrap_dns_server '127.0.0.1:" +
      std::to_string(bootstrap.port()) + "'\n\toption dns_type 'dot'\n";
  sb_.write_config(read_text(sb_.config()) + dns_settings + "\toption dns_server 'a-main.test:" +
                   std::to_string(main.port()) + "'\n");

  pid_t pid = sb_.start({"-v", "daemon"}, {"SSL_CERT_FILE=/etc/kestrelix/test-ca.pem"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kRecoveryWait))
      << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, "Post-cutover DNS validation failed"), 0) << log_of(pid);

  // The owner's edit, picked up by the next daemon (this one dies outright
  // and leaves its engine running): the broken server.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(sb_.wait_exit(pid, kStopWait), 128 + SIGKILL);
  std::string edited = read_text(sb_.config());
  const std::string main_server = "a-main.test:" + std::to_string(main.port());
  const size_t at = edited.find(main_server);
  ASSERT_NE(at, std::string::npos) << edited;
  edited.replace(at, main_server.size(), "b-broken.test:" + std::to_string(broken.port()));
  sb_.write_config(edited);
  pid = sb_.start({"-v", "daemon"}, {"SSL_CERT_FILE=/etc/kestrelix/test-ca.pem"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kRecoveryWait))
      << log_of(pid);
  ASSERT_TRUE(sandbox::wait_for(pid, "[dns_recovery] DNS-only recovery applied successfully (cause=0x2)", kRecoveryWait))
      << log_of(pid);
  EXPECT_TRUE(in_order(
      sandbox::texts(pid),
      {"[config_reload] Post-cutover DNS validation failed; queueing DNS-only recovery (levels=0x6, causes=0x6)",
       "[daemon] DNS-only recovery started (causes=0x6)",
       "[health_monitor] dns-main recovery: selected " + good_server + " (type=dot); reload required"}))
      << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, "[daemon] Recovery reload failed"), 0) << log_of(pid);
  EXPECT_NE(read_text(sb_.config()).find("option dns_server '" + good_server + "'"), std::string::npos)
      << read_text(sb_.config());

  // The engine's main DNS listener answers through the good candidate.
  const int served = good.count("name", "probe-a.test");
  char answer[64] = "";
  ASSERT_EQ(dns_udp_query("probe-a.test", "127.0.0.50", 53, 1, answer, sizeof answer, 5000), 0) << log_of(pid);
  EXPECT_STREQ(answer, "192.0.2.3");
  EXPECT_GT(good.count("name", "probe-a.test"), served);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(sb_.wait_exit(pid, kStopWait), 0);
  EXPECT_EQ(read_text(sb_.config("dhcp")), router_sandbox::kDhcp);
}


// The owner switches settings.api while the service API cannot be reached
// and no cache of the new mode exists: the switch cannot prepare the new
// mode's index, says so, and leaves the running runtime alone, so a LAN
// client's new connection still leaves through its section's proxy (as the
// far server sees it); nothing is committed, so the next reload switches.
TEST_F(ApplyRuntime, ApiSwitchWithTheApiUnreachableKeepsTrafficSteered) {
  ASSERT_NO_FATAL_FAILURE(build_lan_and_servers());
  ASSERT_NO_FATAL_FAILURE(add_proxy_side({"198.51.100.10"}));
  proxy_servers::ns_process proxy = proxy_servers::start_microsocks(servers_->ns, "192.0.2.21", 1080);
  ASSERT_TRUE(proxy.running());
  proxy_servers::witness far(servers_->ns, 8080);
  ASSERT_TRUE(far.ok());
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(start_with_api(
      "\nconfig section 'alpha'\n\toption enabled '1'\n\toption connection_type 'proxy'\n"
      "\toption proxy_config_type 'url'\n\toption proxy_string 'socks5://192.0.2.21:1080#alpha'\n"
      "\toption disable_fakeip '1'\n\tlist user_subnets '198.51.100.0/26'\n",
      &pid));
  ASSERT_EQ(proxy_servers::tcp_exchange(lan_->ns, "198.51.100.10", 8080), "seen 192.0.2.21") << log_of(pid);
  const std::string engine = engine_pids();

  // The API's server goes (its port now refuses), then the owner's edit.
  api_.stop();
  std::string text = read_text(sb_.config());
  const std::string v1 = "option api 'v1'";
  const size_t at = text.find(v1);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, v1.size(), "option api 'v2'");
  sb_.write_config(text);
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Config rebuild failed (ret=-1)", kApplyWait)) << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, "[config_reload] API switch prepare: failed to refresh community index/resources for "
                                "new API mode"),
            1)
      << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, "[config_reload] Manual-stop baseline teardown: keeping runtime stopped"), 0);

  // The same engine, the table and the rule are in place, and a new
  // connection goes through the proxy.
  EXPECT_EQ(engine_pids(), engine);
  EXPECT_TRUE(table_present());
  EXPECT_TRUE(policy_rule_present()) << sh_out("ip rule");
  EXPECT_EQ(proxy_servers::tcp_exchange(lan_->ns, "198.51.100.10", 8080), "seen 192.0.2.21") << log_of(pid);
  EXPECT_EQ(far.seen(), (std::vector<std::string>{"tcp 192.0.2.21 -> 198.51.100.10", "tcp 192.0.2.21 -> 198.51.100.10"}));
  EXPECT_EQ(read_text(sb_.tmp_dir() + "/kestrelix/runtime_state.json").find("singbox_stopped"), std::string::npos);

  // The next reload tries the switch again.
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Config rebuild failed (ret=-1)", kApplyWait, 2)) << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, "[daemon] settings.api changed — stopping runtime, refreshing community index, keeping "
                                "sing-box stopped"),
            2);

  stop_with_bus(pid);
}

// The owner's edit leaves the configuration file unparsable (an unterminated
// quote at its end). Read as defaults it would be a change of every setting
// and a switch away from the configured API mode, which deletes that mode's
// list caches and the GeoIP data and, when the index comes back from the
// caches on disk, stops the whole runtime. SIGHUP instead keeps the engine
// (the same process), the table and every cache and names the parse error;
// the mended file is compared with the last good one, and its one real
// change (a listed domain) is applied with the engine running.
class BrokenConfigurationFile : public ApplyRuntime, public ::testing::WithParamInterface<const char *> {};

TEST_P(BrokenConfigurationFile, KeepsTheRuntimeUntilTheFileIsMended) {
  const std::string api = GetParam();
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(start_with_api("\nconfig settings 'settings'\n\toption api '" + api + "'\n", &pid));
  const std::string dir = sb_.tmp_dir() + "/kestrelix";
  const std::string caches[] = {dir + "/community_lists_cache.json", dir + "/community_resources_cache.json",
                                dir + "/geoip/ru.srs"};
  mkdirs(dir + "/geoip");
  write_text(caches[0], R"({"api_version":")" + api + R"(","lists":[{"name":"ads"}]})");
  write_text(caches[1], R"({"api_version":")" + api + R"(","resources":{"ads":{}}})");
  write_text(caches[2], "geoip");
  const std::string engine = engine_pids();
  ASSERT_FALSE(engine.empty());
  const std::string good = read_text(sb_.config());

  sb_.write_config(good + "\nconfig section 'oops\n");
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Config rebuild failed (ret=-1)", kApplyWait)) << log_of(pid);
  // The run names the parse error (the start-up component pass may meet
  // the file too and say the same).
  const std::string refused = "[daemon] Failed to load UCI package kestrelix: Parse error (EOF with unterminated ')";
  EXPECT_GE(sandbox::count_prefix(pid, refused), 1) << log_of(pid);
  for (const std::string &line : sandbox::texts(pid)) {
    if (line.starts_with(refused)) {
      EXPECT_TRUE(line.ends_with("; keeping the current runtime")) << line;
    }
  }
  EXPECT_EQ(sandbox::count(pid, "[daemon] API version changed - clearing list caches"), 0) << log_of(pid);
  EXPECT_EQ(engine_pids(), engine);
  EXPECT_TRUE(table_present());
  for (const std::string &cache : caches) EXPECT_EQ(access(cache.c_str(), F_OK), 0) << cache;
  EXPECT_EQ(read_text(dir + "/runtime_state.json").find("singbox_stopped"), std::string::npos);
  EXPECT_NE(call("status").find("\"last_reload_failed\":true"), std::string::npos);

  std::string mended = good;
  const std::string listed = "\tlist user_domains 'example.org'\n";
  const size_t at = mended.find(listed);
  ASSERT_NE(at, std::string::npos) << mended;
  mended.insert(at + listed.size(), "\tlist user_domains 'example.net'\n");
  sb_.write_config(mended);
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Config rebuild completed", kApplyWait, 2)) << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, "[config_reload] Configuration applied successfully"), 2) << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, "[daemon] SIGHUP reload: diff=0x4"), 1) << log_of(pid);
  EXPECT_TRUE(engine_running());
  EXPECT_NE(call("status").find("\"last_reload_failed\":false"), std::string::npos);
  EXPECT_TRUE(table_present());
  EXPECT_FALSE(sh_out("grep -rl 'example[.]net' " + dir + "/sing-box.d " + dir + "/rulesets 2>/dev/null").empty())
      << log_of(pid);

  stop_with_bus(pid);
}

INSTANTIATE_TEST_SUITE_P(ApiModes, BrokenConfigurationFile, ::testing::Values("v1", "v2"));

// What of the runtime a package that does not load must leave as it is:
// the engine processes, the table (its rules and sets, without counters and
// set elements), the running dnsmasq (its pid and the servers it runs
// with), and every file under /etc, byte for byte.
struct runtime_view {
  std::string engines, table, dnsmasq, etc;
};

// A platform package the runtime writes (dhcp, network, firewall) that an
// owner's half-made edit leaves unparsable after a good load. Whatever then
// starts a run (SIGHUP, SIGUSR1, every bus reload scope, the bad-interface
// monitor's recovery reload) is refused with that package's parse error and
// nothing is committed: the same engine, table and dnsmasq with the same
// servers, DNS answering the LAN client through the engine, every file
// under /etc as it was. After the mend, SIGHUP rebuilds although UCI holds
// no change, and the runtime is as before.
class UnloadablePlatformPackage : public ApplyRuntime, public ::testing::WithParamInterface<const char *> {
 protected:
  runtime_view view() {
    runtime_view v;
    v.engines = engine_pids();
    v.table = sh_out("nft -s -t list table inet kestrelix 2>&1");
    v.dnsmasq = sh_out("cat " + sb_.run_dir() + "/dnsmasq/*.pid; grep -h '^server=\\|resolv' /var/etc/dnsmasq.conf.*");
    v.etc = sh_out("cd " + sb_.root() +
                   " && find etc-config etc-kestrelix /etc/crontabs /etc/iproute2 -type f | sort | xargs md5sum");
    return v;
  }
  // The LAN client's query for a fresh name, answered by the engine's
  // upstream through dnsmasq and the engine.
  void dns_answers(const responder &upstream, int n) {
    const int served = upstream.served();
    const std::string answer =
        ask(lan_->ns, SOCK_DGRAM, lan_->local_ip, 53, dns_query("probe" + std::to_string(n) + ".kestrelix.test"));
    ASSERT_GE(answer.size(), 4u);
    EXPECT_EQ(uint8_t(answer[3]) & 0x0f, 0) << "rcode";
    EXPECT_GT(upstream.served(), served);
  }
};

TEST_P(UnloadablePlatformPackage, IsNoChangeOfTheRuntime) {
  const std::string package = GetParam();
  ASSERT_NO_FATAL_FAILURE(build_lan_and_servers());
  ASSERT_NO_FATAL_FAILURE(add_office_vpn());
  responder upstream(bound_socket(SOCK_DGRAM, "127.0.0.88", 53), SOCK_DGRAM, dns_answer);  // the engine's DNS
  ASSERT_TRUE(upstream.ok());
  sb_.write_config("\nconfig interface 'loopback'\n\toption device 'lo'\n\toption proto 'static'\n"
                   "\nconfig interface 'lan'\n\toption device 'br-lan'\n\toption proto 'static'\n\n",
                   "network");
  sb_.write_config("\nconfig defaults\n\toption input 'ACCEPT'\n\nconfig zone\n\toption name 'lan'\n"
                   "\tlist network 'lan'\n\n",
                   "firewall");
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(start_with_api(
      "\nconfig section 'office'\n\tlist user_subnets '198.51.100.0/24'\n"
      "\nconfig settings 'settings'\n\toption health_enabled '1'\n\toption health_interval '60'\n"
      "\toption health_ping_ip '203.0.113.5'\n\toption dns_recovery_enabled '0'\n\toption update_interval '3h'\n"
      "\toption update_time '03:30'\n\toption enable_bad_interface_monitoring '1'\n"
      "\toption bad_interface_monitored_interfaces 'wg0'\n",
      &pid));
  // Settled: the start-up component pass and a periodic health run are over.
  const std::string checked = "[interface_monitor] Checking Monitored Interfaces: wg0";
  ASSERT_TRUE(sandbox::wait_for(pid, checked, kApplyWait, 2)) << log_of(pid);
  ASSERT_NO_FATAL_FAILURE(dns_answers(upstream, 0));
  const runtime_view before = view();
  ASSERT_FALSE(before.engines.empty());
  ASSERT_EQ(before.table.rfind("table inet kestrelix {", 0), 0u) << before.table;
  ASSERT_NE(before.dnsmasq.find("server=127.0.0.42\n"), std::string::npos) << before.dnsmasq;
  for (const char *file : {"etc-config/dhcp", "etc-config/network", "etc-config/firewall", "etc-config/kestrelix"})
    ASSERT_NE(before.etc.find(file), std::string::npos) << file << " in " << before.etc;

  const std::string good = read_text(sb_.config(package.c_str()));
  sb_.write_config(good + "\nconfig section 'oops\n", package.c_str());
  const std::string refused =
      "[daemon] Failed to load UCI package " + package + ": Parse error (EOF with unterminated ')";
  auto reload = [&](const char *scope) {
    EXPECT_NE(call("reload", std::string(R"({"scope":")") + scope + "\"}").find(R"("status":"ok")"), std::string::npos);
  };
  const std::string structural = "[daemon] Bad interface structural fail detected: wg0, signaling recovery reload";
  const struct {
    const char *trigger;
    std::function<void()> fire;
    bool refused = true;  // false: nothing runs in the reload worker
  } triggers[] = {
      {"SIGHUP", [&] { kill(pid, SIGHUP); }},
      {"SIGUSR1", [&] { kill(pid, SIGUSR1); }},
      {"reload full", [&] { reload("full"); }},
      {"reload singbox", [&] { reload("singbox"); }},
      {"reload engine", [&] { reload("engine"); }},
      {"reload lists", [&] { reload("lists"); }},
      {"reload subscriptions", [&] { reload("subscriptions"); }},
      {"reload force_lists", [&] { reload("force_lists"); }},
      {"reload auto_install", [&] { reload("auto_install"); }},
      {"reload sections_missing", [&] { reload("sections_missing"); }},
      {"reload sections", [&] { reload("sections"); }},
      {"reload sections_autoload", [&] { reload("sections_autoload"); }},
      {"reload settings", [&] { reload("settings"); }, false},
      {"reload versions", [&] { reload("versions"); }, false},
      {"the bad-interface monitor's recovery",
       [&] {
         ASSERT_EQ(sh("ip link set wg0 down"), 0);
         ASSERT_TRUE(eventually([&] { return sandbox::count_prefix(pid, structural) > 0; }, kApplyWait)) << log_of(pid);
       }},
  };
  for (const auto &t : triggers) {
    SCOPED_TRACE(t.trigger);
    const int seen = sandbox::count_prefix(pid, refused);
    t.fire();
    if (t.refused) {
      ASSERT_TRUE(eventually([&] { return sandbox::count_prefix(pid, refused) > seen; }, kApplyWait)) << log_of(pid);
    }
  }
  ASSERT_EQ(sh("ip link set wg0 up"), 0);
  for (const std::string &line : sandbox::texts(pid)) {
    if (line.starts_with(refused)) {
      EXPECT_TRUE(line.ends_with("; keeping the current runtime")) << line;
    }
  }
  EXPECT_EQ(sandbox::count_prefix(pid, "[uci_manager] Refusing to commit package"), 0) << log_of(pid);
  ASSERT_NO_FATAL_FAILURE(dns_answers(upstream, 1));
  const runtime_view broken = view();
  EXPECT_EQ(broken.engines, before.engines);
  EXPECT_EQ(broken.table, before.table);
  EXPECT_EQ(broken.dnsmasq, before.dnsmasq);
  const std::string broken_file = read_text(sb_.config(package.c_str()));
  EXPECT_EQ(broken_file, good + "\nconfig section 'oops\n");
  // Every file but the broken one (which the owner changed) as it was.
  sb_.write_config(good, package.c_str());
  EXPECT_EQ(view().etc, before.etc);

  // Mended (the file as it was: UCI holds no change): the refused runs are
  // still to be done, and SIGHUP does them.
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait, 2))
      << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, kRebuildPending), 1) << log_of(pid);
  ASSERT_NO_FATAL_FAILURE(dns_answers(upstream, 2));
  const runtime_view after = view();
  EXPECT_EQ(split_lines(after.engines).size(), 1u);
  EXPECT_EQ(after.table, before.table);
  EXPECT_EQ(after.etc, before.etc);
  EXPECT_NE(after.dnsmasq.find("server=127.0.0.42\n"), std::string::npos) << after.dnsmasq;
  EXPECT_NE(call("status").find("\"last_reload_failed\":false"), std::string::npos);
  stop_with_bus(pid);
}

INSTANTIATE_TEST_SUITE_P(Packages, UnloadablePlatformPackage, ::testing::Values("dhcp", "network", "firewall"));

// A TCP server in the server namespace that echoes every connection until
// its peer ends it, counting the bytes and the ends it saw.
class echo_until_closed {
 public:
  explicit echo_until_closed(int fd) : fd_(fd) {
    if (fd_ >= 0) loop_ = std::thread([this] { serve(); });
  }
  ~echo_until_closed() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR), close(fd_);
    if (loop_.joinable()) loop_.join();
    for (std::thread &t : conns_) t.join();
  }
  bool ok() const { return fd_ >= 0; }
  int ended() const { return ended_; }

 private:
  void serve() {
    for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      conns_.emplace_back([this, c] {
        char buf[4096];
        for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) send(c, buf, size_t(n), MSG_NOSIGNAL);
        ++ended_;
        close(c);
      });
    }
  }
  int fd_;
  std::atomic<int> ended_{0};
  std::thread loop_;
  std::vector<std::thread> conns_;
};

int64_t member_int(json_object *o, const char *key) {
  json_object *v = nullptr;
  return json_object_object_get_ex(o, key, &v) ? json_object_get_int64(v) : -1;
}

std::string member_text(json_object *o, const char *key) {
  json_object *v = nullptr;
  return json_object_object_get_ex(o, key, &v) && json_object_get_string(v) ? json_object_get_string(v) : "";
}

class EngineHealth : public ApplyRuntime {
 protected:
  // A connection of the LAN client to the listed server through the router.
  int lan_connect(const std::string &ip, int port) {
    const int fd = socket_in(lan_->ns, [] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    if (fd < 0) return -1;
    set_timeouts(fd, 10);
    const sockaddr_in a = ipv4(ip, port);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // The engine's /proxies document through the bus; null while the call fails.
  json_ptr engine_proxies() {
    json_ptr reply = call_json("clash_proxy", R"({"path":"/proxies","timeout_ms":5000})");
    if (!reply || !json_object_get_boolean(json_object_object_get(reply.get(), "ok"))) return nullptr;
    return json_ptr(json_tokener_parse(member_text(reply.get(), "body").c_str()));
  }
  static constexpr const char *kListed = "\nconfig section 'office'\n\tlist user_subnets '198.51.100.0/24'\n";
  // The office section listed, with the health checks at the shortest
  // interval the settings accept (the sandbox runs periods 20 times faster)
  // and the server as the ping target, which answers: the daemon started
  // and its one engine running. Fatal on failure.
  void start_watched(pid_t *pid) {
    ASSERT_NO_FATAL_FAILURE(add_office_vpn());
    ASSERT_NO_FATAL_FAILURE(start_with_api(std::string(kListed) +
                                               "\nconfig settings 'settings'\n\toption health_enabled '1'\n"
                                               "\toption health_interval '60'\n\toption health_ping_ip '203.0.113.5'\n",
                                           pid));
    ASSERT_EQ(engines_here(), 1);
  }
};

// The statistics of the engine's Clash API reach the bus: "warming up" while
// no poll has succeeded, then counters that grow with what the engine
// relayed; a selector switch and a pass-through request go to the engine's
// controller; flush_conntrack closes a relayed connection on both sides.
TEST_F(EngineHealth, ClashStatisticsSelectorSwitchAndConnectionFlush) {
  ASSERT_NO_FATAL_FAILURE(build_lan_and_servers());
  echo_until_closed server(socket_in(servers_->ns, [] { return bound_socket(SOCK_STREAM, "198.51.100.5", 8081); }));
  ASSERT_TRUE(server.ok());
  responder upstream(bound_socket(SOCK_DGRAM, "127.0.0.88", 53), SOCK_DGRAM, dns_answer);  // the engine's DNS
  ASSERT_TRUE(upstream.ok());
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(add_office_vpn());
  ASSERT_NO_FATAL_FAILURE(start_with_api(kListed, &pid));

  // With the engine stopped no statistics poll can succeed.
  ASSERT_NE(call("stop_singbox").find("\"success\":true"), std::string::npos) << log_of(pid);
  EXPECT_EQ(call("clash_traffic"), R"({"ok":false,"error":"warming up"})");
  EXPECT_EQ(call("clash_ready"), R"({"ready":false,"last_poll_ok":0})");
  ASSERT_EQ(call("start_singbox"), R"({"success":true})");
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait, 2))
      << log_of(pid);
  // The poll retries with its back-off until the engine answers.
  json_ptr traffic;
  ASSERT_TRUE(eventually([&] { return member_int((traffic = call_json("clash_traffic")).get(), "last_poll_ok") > 0; },
                         kApplyWait))
      << call("clash_traffic") << log_of(pid);
  const int64_t before = member_int(traffic.get(), "upload_total");

  const int fd = lan_connect("198.51.100.5", 8081);
  ASSERT_GE(fd, 0);
  const std::string payload(3000, 'k');
  ASSERT_EQ(send(fd, payload.data(), payload.size(), MSG_NOSIGNAL), ssize_t(payload.size()));
  std::string echoed;
  char buf[4096];
  for (ssize_t n; echoed.size() < payload.size() && (n = recv(fd, buf, sizeof buf, 0)) > 0;) echoed.append(buf, size_t(n));
  ASSERT_EQ(echoed, payload);
  // The next polls show the relayed bytes and the open connection.
  EXPECT_TRUE(eventually(
      [&] {
        traffic = call_json("clash_traffic");
        return member_int(traffic.get(), "upload_total") >= before + 3000 && member_int(traffic.get(), "conn_count") >= 1;
      },
      kApplyWait))
      << call("clash_traffic");
  EXPECT_NE(call("clash_memory").find("\"ok\":true,\"inuse\":"), std::string::npos);
  EXPECT_NE(call("clash_ready").find("\"ready\":true"), std::string::npos);

  // A selector of the generated configuration, switched through the bus.
  json_ptr doc = engine_proxies();
  ASSERT_TRUE(doc) << call("clash_proxy", R"({"path":"/proxies"})");
  std::string selector, member;
  json_object_object_foreach(json_object_object_get(doc.get(), "proxies"), name, p) {
    json_object *all = json_object_object_get(p, "all");
    if (member_text(p, "type") == "Selector" && all && json_object_array_length(all) > 0) {
      selector = name;
      member = json_object_get_string(json_object_array_get_idx(all, json_object_array_length(all) - 1));
      break;
    }
  }
  ASSERT_FALSE(selector.empty()) << json_object_to_json_string(doc.get());
  EXPECT_EQ(call("clash_select", R"({"selector":")" + selector + R"(","member":")" + member + R"("})"),
            R"({"ok":true,"http_status":204,"body":""})");
  json_ptr info = call_json("clash_proxy", R"({"path":"/proxies/)" + selector + R"("})");
  json_ptr group(json_tokener_parse(member_text(info.get(), "body").c_str()));
  EXPECT_EQ(member_text(group.get(), "now"), member);
  EXPECT_NE(read_text(sb_.tmp_dir() + "/kestrelix/runtime_state.json").find(selector), std::string::npos);
  EXPECT_EQ(call("clash_select", R"({"selector":")" + selector + R"(","member":"no-such-member"})"),
            R"({"ok":false,"http_status":0,"error":"failed to switch outbound"})");

  // The flush ends the relayed connection for the client and the server.
  json_ptr flush = call_json("flush_conntrack");
  EXPECT_TRUE(json_object_get_boolean(json_object_object_get(flush.get(), "connections_closed"))) << call("flush_conntrack");
  std::string rest;
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) rest.append(buf, size_t(n));
  EXPECT_EQ(rest, "");
  close(fd);
  EXPECT_TRUE(eventually([&] { return server.ended() >= 1; }, 30000));
  EXPECT_EQ(sandbox::count(pid, "[clash_api] Active sing-box connections closed"), 1) << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, "Failed to reinitialize Clash API"), 0);

  stop_with_bus(pid);
}

// A section pooling two real SOCKS5 servers (each leaving from its own
// address) has a selector over them: every clash_select sends the LAN
// client's next connection through the chosen server, as the far server
// sees it, and back again.
TEST_F(EngineHealth, ClashSelectSendsTheNextConnectionThroughTheChosenProxy) {
  ASSERT_NO_FATAL_FAILURE(build_lan_and_servers());
  ASSERT_NO_FATAL_FAILURE(add_proxy_side({"198.51.100.10"}));
  proxy_servers::ns_process alpha_proxy = proxy_servers::start_microsocks(servers_->ns, "192.0.2.21", 1080);
  proxy_servers::ns_process beta_proxy = proxy_servers::start_microsocks(servers_->ns, "192.0.2.22", 1080);
  ASSERT_TRUE(alpha_proxy.running() && beta_proxy.running());
  proxy_servers::witness far(servers_->ns, 8080);
  ASSERT_TRUE(far.ok());
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(start_with_api(
      "\nconfig section 'pool'\n\toption enabled '1'\n\toption connection_type 'proxy'\n"
      "\toption proxy_config_type 'urltest'\n\tlist urltest_proxy_links 'socks5://192.0.2.21:1080#alpha'\n"
      "\tlist urltest_proxy_links 'socks5://192.0.2.22:1080#beta'\n\toption disable_fakeip '1'\n"
      "\tlist user_subnets '198.51.100.0/26'\n",
      &pid));

  // The selector whose members are both servers.
  std::string selector;
  const auto holds = [](json_object *members, const char *tag) {
    for (size_t i = 0; members && i < json_object_array_length(members); ++i)
      if (std::strcmp(json_object_get_string(json_object_array_get_idx(members, i)), tag) == 0) return true;
    return false;
  };
  ASSERT_TRUE(eventually(
      [&] {
        json_ptr doc = engine_proxies();
        json_object_object_foreach(json_object_object_get(doc.get(), "proxies"), name, p) {
          json_object *all = json_object_object_get(p, "all");
          if (member_text(p, "type") == "Selector" && holds(all, "alpha") && holds(all, "beta")) selector = name;
        }
        return !selector.empty();
      },
      kApplyWait))
      << call("clash_proxy", R"({"path":"/proxies"})") << log_of(pid);

  const struct {
    const char *member, *leaves_from;
  } choices[] = {{"alpha", "192.0.2.21"}, {"beta", "192.0.2.22"}, {"alpha", "192.0.2.21"}};
  for (const auto &choice : choices) {
    SCOPED_TRACE(choice.member);
    ASSERT_EQ(call("clash_select", R"({"selector":")" + selector + R"(","member":")" + choice.member + R"("})"),
              R"({"ok":true,"http_status":204,"body":""})");
    EXPECT_EQ(proxy_servers::tcp_exchange(lan_->ns, "198.51.100.10", 8080), "seen " + std::string(choice.leaves_from))
        << syslog_since(0);
  }
  // Nothing reached the far server but through the chosen proxy.
  EXPECT_EQ(far.seen(), (std::vector<std::string>{"tcp 192.0.2.21 -> 198.51.100.10", "tcp 192.0.2.22 -> 198.51.100.10",
                                                  "tcp 192.0.2.21 -> 198.51.100.10"}));

  stop_with_bus(pid);
}

// A section whose main proxy and backup proxy are real SOCKS5 servers (each
// leaving from its own address): with the main server stopped, the failover
// monitor moves the section's selector to the backup after three failed
// checks, the bus shows the reserve active, and the LAN client's traffic
// reaches the far server from the backup; with the main server back, three
// good checks return the selector and the traffic to it.
TEST_F(EngineHealth, AFailedMainMovesTheSectionToItsBackupAndBack) {
  ASSERT_NO_FATAL_FAILURE(build_lan_and_servers());
  ASSERT_NO_FATAL_FAILURE(add_proxy_side({"198.51.100.10"}));
  std::optional<proxy_servers::ns_process> main_proxy =
      proxy_servers::start_microsocks(servers_->ns, "192.0.2.21", 1080);
  proxy_servers::ns_process backup_proxy = proxy_servers::start_microsocks(servers_->ns, "192.0.2.22", 1080);
  ASSERT_TRUE(main_proxy->running() && backup_proxy.running());
  proxy_servers::witness far(servers_->ns, 8080);
  ASSERT_TRUE(far.ok());
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(start_with_api(
      "\nconfig section 'fo'\n\toption enabled '1'\n\toption connection_type 'proxy'\n"
      "\toption proxy_config_type 'url'\n\toption proxy_string 'socks5://192.0.2.21:1080#main'\n"
      "\toption failover_enabled '1'\n\toption failover_proxy_type 'url'\n"
      "\toption failover_proxy 'socks5://192.0.2.22:1080#backup'\n\toption disable_fakeip '1'\n"
      "\tlist user_subnets '198.51.100.0/26'\n",
      &pid));
  // The apply recorded the runtime selector the monitor works on.
  json_ptr applied = json_parse_strict(read_text(sb_.tmp_dir() + "/kestrelix/status.json"));
  json_object *fo = json_object_object_get(applied.get(), "fo");
  ASSERT_TRUE(json_get_bool(fo, "failover_runtime_configured")) << read_text(sb_.tmp_dir() + "/kestrelix/status.json");
  EXPECT_EQ(member_text(fo, "failover_backup_tag"), "fo__failover");
  EXPECT_EQ(proxy_servers::tcp_exchange(lan_->ns, "198.51.100.10", 8080), "seen 192.0.2.21") << syslog_since(0);

  const auto section_state = [&](const char *key) {
    json_ptr all = call_json("section_status");
    return member_text(json_object_object_get(all.get(), "fo"), key);
  };
  const auto logged_part = [&](const std::string &needle) { return log_of(pid).find(needle) != std::string::npos; };
  ASSERT_TRUE(eventually([&] { return logged_part("[url_watcher] Failover: section fo main OK ("); }, kApplyWait))
      << log_of(pid);
  EXPECT_EQ(section_state("failover_active"), "main");

  main_proxy.reset();
  ASSERT_TRUE(sandbox::wait_for(pid, "[url_watcher] Failover: section fo main failed (2/3)", kApplyWait))
      << log_of(pid);
  ASSERT_TRUE(sandbox::wait_for(pid, "[url_watcher] Section fo: runtime failover fo__main -> fo__failover", kApplyWait))
      << log_of(pid);
  EXPECT_EQ(section_state("failover_active"), "failover") << call("section_status");
  EXPECT_EQ(proxy_servers::tcp_exchange(lan_->ns, "198.51.100.10", 8080), "seen 192.0.2.22") << syslog_since(0);

  main_proxy = proxy_servers::start_microsocks(servers_->ns, "192.0.2.21", 1080);
  ASSERT_TRUE(main_proxy->running());
  ASSERT_TRUE(sandbox::wait_for(pid, "[url_watcher] Section fo: runtime failback fo__failover -> fo__main", kApplyWait))
      << log_of(pid);
  EXPECT_EQ(section_state("failover_active"), "main");
  EXPECT_EQ(proxy_servers::tcp_exchange(lan_->ns, "198.51.100.10", 8080), "seen 192.0.2.21") << syslog_since(0);
  // One switch each way, and the far server saw the client's connections
  // only from the proxy the selector was on.
  EXPECT_EQ(sandbox::count(pid, "[url_watcher] Section fo: runtime failover fo__main -> fo__failover"), 1);
  EXPECT_EQ(sandbox::count(pid, "[url_watcher] Section fo: runtime failback fo__failover -> fo__main"), 1);
  EXPECT_EQ(far.seen(), (std::vector<std::string>{"tcp 192.0.2.21 -> 198.51.100.10", "tcp 192.0.2.22 -> 198.51.100.10",
                                                  "tcp 192.0.2.21 -> 198.51.100.10"}));

  stop_with_bus(pid);
}

// An engine killed outright is noticed by the health worker, which asks for
// a recovery reload: the engine is back and relays the LAN client's traffic
// again, and the status shows the health summary.
TEST_F(EngineHealth, AKilledEngineIsRestartedByTheHealthWorker) {
  ASSERT_NO_FATAL_FAILURE(build_lan_and_servers());
  const auto echo = [](const std::string &request) { return "echo " + request; };
  responder listed(socket_in(servers_->ns, [] { return bound_socket(SOCK_STREAM, "198.51.100.5", 8080); }), SOCK_STREAM,
                   echo);
  ASSERT_TRUE(listed.ok());
  responder upstream(bound_socket(SOCK_DGRAM, "127.0.0.88", 53), SOCK_DGRAM, dns_answer);  // the engine's DNS
  ASSERT_TRUE(upstream.ok());
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(start_watched(&pid));
  const std::string first = split_lines(engine_pids())[0];
  // The check after the apply publishes its summary.
  std::string last_health;
  ASSERT_TRUE(eventually([&] { return (last_health = member_text(call_json("status").get(), "last_health")) != "none"; },
                         kApplyWait))
      << log_of(pid);
  EXPECT_EQ(last_health.rfind("internet=ok dns=ok clash=ok warp=skipped (not configured) ", 0), 0u) << last_health;

  ASSERT_EQ(kill(std::stoi(first), SIGKILL), 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] sing-box not running, requesting recovery reload (1/3)", kApplyWait))
      << log_of(pid);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait, 2))
      << log_of(pid);
  EXPECT_EQ(engines_here(), 1);
  EXPECT_NE(split_lines(engine_pids())[0], first);
  const size_t log_start = syslog_size();
  EXPECT_EQ(ask(lan_->ns, SOCK_STREAM, "198.51.100.5", 8080, "after restart"), "echo after restart");
  EXPECT_TRUE(wait_in_syslog(log_start, " -> 198.51.100.5:8080", kApplyWait)) << syslog_since(log_start);
  // The next run finds it running and clears the count.
  EXPECT_TRUE(sandbox::wait_for(pid, "[daemon] sing-box recovered after 1 failed check(s)", kApplyWait)) << log_of(pid);

  stop_with_bus(pid);
}


// The engine killed while the configuration file does not load: the health
// worker's first recovery reload cannot read the configuration and starts
// the engine again on the files it last ran, without an apply. The LAN
// client's DNS answers through the new engine before a second recovery is
// asked for, and the next run finds the engine running.
TEST_F(EngineHealth, AKilledEngineComesBackOnAConfigurationFileThatDoesNotLoad) {
  ASSERT_NO_FATAL_FAILURE(build_lan_and_servers());
  responder upstream(bound_socket(SOCK_DGRAM, "127.0.0.88", 53), SOCK_DGRAM, dns_answer);  // the engine's DNS
  ASSERT_TRUE(upstream.ok());
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(start_watched(&pid));
  const std::string first = split_lines(engine_pids())[0];
  ASSERT_TRUE(eventually([&] { return member_text(call_json("status").get(), "last_health") != "none"; }, kApplyWait))
      << log_of(pid);
  sb_.write_config(read_text(sb_.config()) + "\nconfig section 'oops\n");

  ASSERT_EQ(kill(std::stoi(first), SIGKILL), 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Recovery reload: sing-box restarted on its last applied configuration",
                                kApplyWait))
      << log_of(pid);
  EXPECT_EQ(engines_here(), 1);
  EXPECT_NE(split_lines(engine_pids())[0], first);
  const int served = upstream.served();
  const std::string answer = ask(lan_->ns, SOCK_DGRAM, lan_->local_ip, 53, dns_query("after.kill.test"));
  ASSERT_GE(answer.size(), 4u);
  EXPECT_EQ(uint8_t(answer[3]) & 0x0f, 0) << "rcode";
  EXPECT_GT(upstream.served(), served);
  EXPECT_TRUE(sandbox::wait_for(pid, "[daemon] sing-box recovered after 1 failed check(s)", kApplyWait)) << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, "[daemon] sing-box not running, requesting recovery reload (2/3)"), 0) << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, "[config_reload] Configuration applied successfully"), 1) << log_of(pid);
  EXPECT_TRUE(table_present());
  stop_with_bus(pid);
}

// The Opera proxy (the opera-proxy package: its init script and program,
// here the stand-ins serving a real HTTP proxy with tinyproxy) carries a
// section. The health worker finds it stopped and restarts it through the
// init script, and again after it is killed; each time the LAN client's
// connection is relayed through it, as the far server sees: from the
// router's own address, not the client's.
TEST_F(EngineHealth, AStoppedOperaProxyIsRestartedAndRelaysTheLanAgain) {
  ASSERT_NO_FATAL_FAILURE(build_lan_and_servers());
  ASSERT_NO_FATAL_FAILURE(add_proxy_side({"198.51.100.7"}));
  proxy_servers::witness far(servers_->ns, 8088);
  ASSERT_TRUE(far.ok());
  // The page the Opera check fetches through the proxy.
  responder web(socket_in(servers_->ns, [] { return bound_socket(SOCK_STREAM, "198.51.100.7", 80); }), SOCK_STREAM,
                [](const std::string &) { return std::string("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"); },
                [](const std::string &request) { return request.find("\r\n\r\n") != std::string::npos; });
  responder upstream(bound_socket(SOCK_DGRAM, "127.0.0.88", 53), SOCK_DGRAM, dns_answer);  // the engine's DNS
  ASSERT_TRUE(web.ok() && upstream.ok());
  write_text(sb_.package_db(), "P:opera-proxy\nV:1.0-r1\nA:x86_64\n\n");
  write_text(sb_.init_script("opera-proxy"), read_text(KX_SOURCE_DIR "/tests/doubles/init.d/opera-proxy"), 0755);
  write_text(sb_.init_script(".named-service"), read_text(KX_SOURCE_DIR "/tests/doubles/init.d/.named-service"), 0644);
  // The program is found on the daemon's PATH only in this test.
  const std::string path = getenv("PATH");
  setenv("PATH", (std::string(KX_DOUBLES_BIN_DIR) + "/opera:" + path).c_str(), 1);
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(add_office_vpn());
  ASSERT_NO_FATAL_FAILURE(start_with_api(
      "\nconfig section 'opera_web'\n\toption enabled '1'\n\toption connection_type 'proxy'\n"
      "\toption proxy_config_type 'url'\n\toption proxy_string 'http://127.0.0.1:18080#opera'\n"
      "\toption disable_fakeip '1'\n\tlist user_subnets '198.51.100.7/32'\n"
      "\nconfig settings 'settings'\n\toption health_enabled '1'\n\toption health_interval '60'\n"
      "\toption health_ping_ip '203.0.113.5'\n\toption health_opera_host '198.51.100.7'\n",
      &pid));
  setenv("PATH", path.c_str(), 1);
  const std::string relayed = "seen " + servers_->local_ip;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(sandbox::wait_for(pid, "[health_monitor] Opera Proxy recovered", kApplyWait, 2 * round))
        << log_of(pid);
    EXPECT_EQ(proxy_servers::tcp_exchange(lan_->ns, "198.51.100.7", 8088), relayed);
    // Stopped behind the daemon's back: the next runs notice and restart it.
    const std::string pidfile = sb_.run_dir() + "/opera-proxy.pid";
    ASSERT_TRUE(eventually([&] { return !read_text(pidfile).empty(); }, kApplyWait));
    ASSERT_EQ(kill(std::stoi(read_text(pidfile)), SIGKILL), 0);
  }
  EXPECT_GE(sandbox::count(pid, "[health_monitor] Opera Proxy: recovery attempt 1/3"), 2);
  bool seen_from_router = false;
  for (const std::string &line : far.seen())
    seen_from_router = seen_from_router || line == "tcp " + servers_->local_ip + " -> 198.51.100.7";
  EXPECT_TRUE(seen_from_router);
  for (const std::string &line : far.seen()) EXPECT_EQ(line.find(lan_->peer_ip), std::string::npos) << line;
  stop_with_bus(pid);
  // The proxy the last run started goes with the test.
  const std::string left = read_text(sb_.run_dir() + "/opera-proxy.pid");
  if (!left.empty()) kill(std::stoi(left), SIGKILL);
}

// An engine that dies and cannot come back (its controller's port is taken)
// is noticed by the health worker, whose recovery reloads cannot bring it
// back: a failed one leaves plain routing, and the worker still counts the
// engine as down (three attempts), then asks for the rollback, which leaves
// the router in plain routing whose DNS still answers the LAN client. That
// is no manual stop: once the cause is gone, the next SIGHUP starts the
// runtime again, though UCI holds no change.
TEST_F(EngineHealth, AnEngineThatCannotComeBackLeavesPlainRoutingWithDns) {
  ASSERT_NO_FATAL_FAILURE(build_lan_and_servers());
  responder engine_dns(bound_socket(SOCK_DGRAM, "127.0.0.88", 53), SOCK_DGRAM, dns_answer);
  responder uplink(bound_socket(SOCK_DGRAM, "127.0.0.77", 53), SOCK_DGRAM, dns_answer);  // the router's own
  ASSERT_TRUE(engine_dns.ok() && uplink.ok());
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(start_watched(&pid));
  ASSERT_EQ(kill(std::stoi(split_lines(engine_pids())[0]), SIGKILL), 0);
  // A listener on the engine's controller port keeps every restart from
  // binding it (the killed engine's socket may take a moment to go).
  int blocker = -1;
  ASSERT_TRUE(eventually([&] { return (blocker = bound_socket(SOCK_STREAM, "127.0.0.1", 9090)) >= 0; }, 30000));
  // Three runs in a row find the engine down: each recovery reload either
  // fails to start it or starts one that dies on the taken port right after.
  for (int attempt = 1; attempt <= 3; ++attempt)
    ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] sing-box not running, requesting recovery reload (" +
                                           std::to_string(attempt) + "/3)",
                                  kApplyWait))
        << attempt << log_of(pid);
  // The next run asks for the rollback, which the reload worker carries out.
  ASSERT_TRUE(sandbox::wait_for(pid,
                                "[daemon] sing-box recovery exhausted (3 attempts), requesting rollback. Wake up, "
                                "brodyaga...",
                                kApplyWait))
      << log_of(pid);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Rollback requested - tearing down to baseline", kApplyWait)) << log_of(pid);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Rollback completed successfully", kApplyWait)) << log_of(pid);
  // The failed reloads never read as "no enabled sections".
  for (const std::string &line : sandbox::texts(pid)) {
    if (line == "[daemon] Rollback requested - tearing down to baseline") break;
    EXPECT_NE(line, "[daemon] No enabled sections - recovery markers cleared");
    EXPECT_NE(line.rfind("[daemon] sing-box (no enabled sections) recovered", 0), 0u) << line;
  }
  EXPECT_EQ(read_text(sb_.tmp_dir() + "/kestrelix/runtime_state.json").find("\"singbox_stopped\""), std::string::npos);

  EXPECT_FALSE(table_present());
  EXPECT_FALSE(policy_rule_present()) << sh_out("ip rule");
  EXPECT_FALSE(engine_running());
  const std::string answer = ask(lan_->ns, SOCK_DGRAM, lan_->local_ip, 53, dns_query("after.failure.test"));
  ASSERT_GE(answer.size(), 4u) << read_text(sb_.config("dhcp"));
  EXPECT_EQ(uint8_t(answer[3]) & 0x0f, 0) << "rcode";
  EXPECT_GE(uplink.served(), 1);
  EXPECT_EQ(sandbox::count(pid, "[daemon] sing-box not running, requesting recovery reload (3/3)"), 1) << log_of(pid);

  close(blocker);
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(sandbox::wait_for(pid, kRebuildPending, kApplyWait)) << log_of(pid);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Runtime runs again after the recovery rollback; health checks resume",
                                kApplyWait))
      << log_of(pid);
  EXPECT_TRUE(engine_running());
  EXPECT_TRUE(table_present());
  stop_with_bus(pid);
}

}  // namespace
