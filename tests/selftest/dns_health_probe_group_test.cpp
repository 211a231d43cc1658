// The dns_health_probe group runs clean on the product's own code, the
// cases it cannot drive here are shown as skipped, never as passed, and
// `kestrelix test dns_health_probe` run on a router beside its daemon leaves
// the live DNS, the engine and dnsmasq as they were.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/file_utils.h"
#include "http_test_env.h"
#include "selftest/selftest_groups.h"
#include "selftest_capture.h"
#include "tests/apply/router_sandbox.h"
#include "tests/core/net_test_env.h"
#include "tests/daemon/daemon_sandbox.h"

namespace {

TEST(DnsHealthProbeGroup, Passes) {
  const captured_group run = run_captured(selftests_dns_health_probe);
  std::string failed;
  for (const auto &f : run.failures()) failed += f + "\n";
  EXPECT_EQ(run.result, 0) << failed << run.output;
  EXPECT_EQ(run.count("dns_health_probe: 0 failure(s)"), 1);
  EXPECT_EQ(run.count("[OK] DNS runtime hash covers candidate topology settings"), 1);
  EXPECT_EQ(run.count("[OK] Bootstrap-only success"), 0);
  EXPECT_EQ(run.count("[OK] config_invalid consumes only the tentative DNS verification marker"), 1) << run.output;
  for (const char *dispatch : {"Confirmed dns-main failure dispatches main recovery once",
                               "Confirmed bootstrap failure dispatches bootstrap recovery once",
                               "Confirmed dnsmasq failure dispatches dnsmasq recovery once",
                               "Outbound-only DNS failure dispatches no DNS recovery",
                               "Interrupted DNS probe cannot dispatch recovery"})
    EXPECT_EQ(run.count(std::string("[OK] ") + dispatch), 1) << dispatch << "\n" << run.output;
  EXPECT_EQ(run.count("[OK] dns-main recovery phase transitions preserve runtime before cutover"), 1) << run.output;
  // Every skip is named: a new one fails here.
  const std::vector<std::string> skips = {
      "DNS health recovery preserves dependent failed levels",
      "Bootstrap-only success cannot confirm dns-main",
      "Successful dns-main remains valid when only dnsmasq fails",
      "Failed dns-main cannot finalize recovery",
      "Active-runtime DNS retry uses the common five-minute interval and respects runtime gates",
      "Deferred DNS retry prioritizes bootstrap before dns-main",
      "Persisted DNS retry resumes slowly without delaying startup recovery",
      "Startup retry queues config reload without auto-install",
      "DNS startup probe covers marker-free cold start without leaking into suppressed paths",
      "DNS recovery timer stays dormant without markers and retries only while busy",
      "Deferred DNS verification keeps an event-driven backoff",
      "Disabled temporary DNS override forces a UCI-backed reload",
      "dns-main background retry requires marker, exhausted state and matching UCI",
      "Bootstrap DNS retry requires matching persisted settings",
      "dns-main retry preserves unreadable state but discards stale state",
  };
  EXPECT_EQ(run.skips(), skips) << run.output;
}

// A planted fault: no scratch runtime state can be made (the environment's
// /tmp is a file), so the cases that keep their markers there fail instead
// of touching the router's own document.
TEST(DnsHealthProbeGroup, RefusesToRunOnTheRoutersRuntimeState) {
  const std::string root = http_test::temp_dir();
  ASSERT_EQ(file_write_atomic((root + "/tmp").c_str(), std::string_view("not a folder"), 0644), 0);
  env_fake_scope fake(root);
  const captured_group run = run_captured(selftests_dns_health_probe);
  EXPECT_EQ(run.result, 1) << run.output;
  EXPECT_EQ(run.count("[FAIL] config_invalid consumes only the tentative DNS verification marker"), 1) << run.output;
  EXPECT_EQ(run.count("[FAIL] Confirmed dns-main failure dispatches main recovery once"), 1) << run.output;
}

// ---- beside a running daemon ----

using daemon_sandbox::read_text;
using daemon_sandbox::sandbox;

constexpr int kApplyWait = 90000;  // lists, staged build and the engine's start under ASan
constexpr int kStopWait = 60000;
constexpr int kSelfTestWait = 300000;
constexpr int kSettleWait = 20000;
// Every engine call, the daemon's and the self-test's, lands in this record
// (the stand-in appends each call's arguments).
constexpr char kEngineCalls[] = "KX_SINGBOX_CALLS=/etc/kestrelix/singbox.calls";

// Every file under `dir`, a line each: path, inode, modification time, size
// and a hash of the content (a rewrite with the same content shows too).
void describe_files(const std::string &dir, std::string &out) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) paths.push_back(it->path().string());
  std::sort(paths.begin(), paths.end());
  for (const std::string &path : paths) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    out += path + " ino=" + std::to_string(st.st_ino) + " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + " size=" + std::to_string(st.st_size) +
           " hash=" + std::to_string(std::hash<std::string>{}(read_text(path))) + "\n";
  }
}

// The engine's sockets: a reload (SIGHUP) closes its listeners and binds
// them anew.
std::string engine_sockets(const std::string &pid) {
  std::vector<std::string> sockets;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    if (target.rfind("socket:", 0) == 0) sockets.push_back(target);
  }
  std::sort(sockets.begin(), sockets.end());
  std::string out;
  for (const std::string &s : sockets) out += s + " ";
  return out;
}

// The live router as text: the configuration (kestrelix, dhcp), the daemon's
// state folder (with the engine's call record), its runtime folder (runtime
// state, status, the engine's live configuration), dnsmasq's folder and
// pid files, and each engine's pid with its sockets.
std::string live_router(const sandbox &sb) {
  std::string out;
  for (const std::string &dir : {sb.root() + "/etc-config", sb.state_dir(), sb.tmp_dir() + "/kestrelix",
                                 sb.tmp_dir() + "/dnsmasq.d", sb.run_dir() + "/dnsmasq"})
    describe_files(dir, out);
  const std::string engines = router_sandbox::engine_pids();
  for (size_t at = 0; at < engines.size();) {
    size_t end = engines.find('\n', at);
    if (end == std::string::npos) end = engines.size();
    const std::string pid = engines.substr(at, end - at);
    at = end + 1;
    if (!pid.empty()) out += "engine " + pid + " " + engine_sockets(pid) + "\n";
  }
  return out;
}

// Counts the datagrams sent to the live engine's health and recovery
// listeners (127.0.0.43 to 127.0.0.53): a probe of the recovery cycle goes
// there.
class probe_watch {
 public:
  probe_watch() {
    ok_ = net_test::sh(
              "nft 'add table inet kx_probe_watch; add chain inet kx_probe_watch out { type filter hook "
              "output priority -300; }; add rule inet kx_probe_watch out ip daddr 127.0.0.43-127.0.0.53 "
              "meta l4proto udp counter'") == 0;
  }
  ~probe_watch() { net_test::sh("nft delete table inet kx_probe_watch"); }
  bool ok() const { return ok_; }
  long packets() const {
    const std::string listing = net_test::sh_out("nft list chain inet kx_probe_watch out");
    const size_t at = listing.find("packets ");
    return at == std::string::npos ? -1 : strtol(listing.c_str() + at + 8, nullptr, 10);
  }

 private:
  bool ok_ = false;
};

// The daemon held still between two runtime-state transactions (the test
// holds the state's lock while it stops it): whatever changes while it is
// frozen was changed by someone else.
class frozen_daemon {
 public:
  frozen_daemon(const sandbox &sb, pid_t pid) : pid_(pid) {
    const int lock = open((sb.tmp_dir() + "/kestrelix/runtime_state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) flock(lock, LOCK_EX);
    stopped_ = kill(pid_, SIGSTOP) == 0 && daemon_sandbox::eventually([this] { return state() == 'T'; }, 5000);
    if (lock >= 0) close(lock);
  }
  ~frozen_daemon() { kill(pid_, SIGCONT); }
  frozen_daemon(const frozen_daemon &) = delete;
  frozen_daemon &operator=(const frozen_daemon &) = delete;
  bool ok() const { return stopped_; }

 private:
  char state() const {
    const std::string stat = read_text("/proc/" + std::to_string(pid_) + "/stat");
    const size_t close_paren = stat.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= stat.size() ? '?' : stat[close_paren + 2];
  }
  pid_t pid_;
  bool stopped_ = false;
};

// The live router once what the daemon started before it froze (a shell
// step, a dnsmasq restart) has settled: the same text twice in a row; false
// when it did not settle.
bool settled_router(const sandbox &sb, std::string &out) {
  out = live_router(sb);
  return daemon_sandbox::eventually(
      [&] {
        std::string now = live_router(sb);
        const bool same = now == out;
        out = std::move(now);
        return same;
      },
      kSettleWait);
}

// The lines of one text missing from the other, marked "-" (gone) and "+"
// (new); empty when both hold the same lines.
std::string changed_lines(const std::string &before, const std::string &after) {
  const auto lines = [](const std::string &text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  const std::vector<std::string> a = lines(before), b = lines(after);
  std::string out;
  for (const std::string &l : a)
    if (std::find(b.begin(), b.end(), l) == b.end()) out += "- " + l + "\n";
  for (const std::string &l : b)
    if (std::find(a.begin(), a.end(), l) == a.end()) out += "+ " + l + "\n";
  return out;
}

void send_datagram(const char *ip, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &to.sin_addr);
  sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  close(fd);
}

// The recovery cycle's case runs on the router with its daemon, engine and
// dnsmasq up: it asks none of the engine's listeners, calls no engine,
// reloads nothing and leaves every file of the live DNS as it was.
TEST(DnsHealthProbeBesideDaemon, LeavesTheLiveDnsTheEngineAndDnsmasqAlone) {
  sandbox sb;
  ASSERT_NO_FATAL_FAILURE(router_sandbox::enter(sb));
  router_sandbox::dnsmasq_reaper reaper(sb);
  const pid_t daemon = sb.start({"-v", "daemon"}, {kEngineCalls});
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(sandbox::wait_for(daemon, "[config_reload] Configuration applied successfully", kApplyWait))
      << daemon_sandbox::log_of(daemon);
  ASSERT_FALSE(router_sandbox::engine_pids().empty());
  probe_watch watch;
  ASSERT_TRUE(watch.ok());

  std::string before, after, out;
  long probes_before = -1, probes_after = -1;
  int status = -1;
  {
    frozen_daemon frozen(sb, daemon);
    ASSERT_TRUE(frozen.ok());
    ASSERT_TRUE(settled_router(sb, before)) << before;
    probes_before = watch.packets();
    const pid_t cli = sb.start({"test", "dns_health_probe"}, {kEngineCalls});
    ASSERT_GT(cli, 0);
    status = sb.wait_exit(cli, kSelfTestWait);
    out = read_text(sb.out_path(cli));
    after = live_router(sb);
    probes_after = watch.packets();
  }
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[OK] dns-main recovery phase transitions preserve runtime before cutover\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("[SKIP] dns-main recovery"), std::string::npos) << out;
  EXPECT_NE(out.find("dns_health_probe: 0 failure(s)"), std::string::npos) << out;
  EXPECT_EQ(changed_lines(before, after), "");
  EXPECT_GE(probes_before, 0);
  EXPECT_EQ(probes_after, probes_before);
  // The watch sees a datagram to the original server's listener.
  send_datagram("127.0.0.47", 53);
  EXPECT_GT(watch.packets(), probes_after);

  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_EQ(sb.wait_exit(daemon, kStopWait), 0) << daemon_sandbox::log_of(daemon);
}

}  // namespace
