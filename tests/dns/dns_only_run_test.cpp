// The DNS-only recovery run end to end: the sing-box stand-in runs a live
// configuration whose main DNS is dead; recovery finds the working
// candidate through the engine's probe listeners, patches only the live DNS
// file, restarts the engine and proves the result by real queries.
#include "dns/dns_only_run.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>

#include "core/environment.h"
#include "core/json_helpers.h"
#include "core/singbox_binary.h"
#include "core/uci_access.h"
#include "dns/dns_applied_runtime.h"
#include "dns/dns_candidates.h"
#include "dns/dns_catalog_fixture.h"
#include "dns/dns_client.h"
#include "dns/dns_probe_pool.h"
#include "dns/dns_recovery_hooks.h"
#include "dns/dns_runtime_record.h"
#include "dns/dns_temporary_return.h"
#include "http_test_env.h"
#include "json_test_util.h"

namespace {

constexpr int kTproxyPort = 17893;

std::string g_live_dir;
std::string g_engine_log;  // the engine's standard error: it says when a reload is done
std::string g_binary;
pid_t g_engine = -1;
std::atomic<bool> g_reject_check{false};
std::atomic<bool> g_fail_next_start{false};
std::atomic<uint32_t> g_requested{0};

int quick_udp_query(const char *host, int qtype, char *out, size_t size, void *user) {
  const auto *target = static_cast<const dns_listener_query *>(user);
  return dns_udp_query(host, target->server, target->port, qtype, out, size, 500);
}

bool port_listens(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

int stop_engine() {
  if (g_engine > 0) {
    kill(g_engine, SIGTERM);
    waitpid(g_engine, nullptr, 0);
  }
  g_engine = -1;
  return 0;
}

int engine_reloads() {
  std::string text = slurp(g_engine_log);
  int n = 0;
  for (size_t at = text.find("sing-box reloaded"); at != std::string::npos; at = text.find("sing-box reloaded", at + 1))
    ++n;
  return n;
}

// Waits on the port the run names, as the daemon's hook does: a run that
// named another port than the live engine's listener fails its start.
int start_engine(const config_record *, int readiness_port) {
  if (g_fail_next_start.exchange(false)) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int log = open(g_engine_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) dup2(log, STDERR_FILENO);
    execl(g_binary.c_str(), "sing-box", "run", "-C", g_live_dir.c_str(), "-D", g_live_dir.c_str(), nullptr);
    _exit(127);
  }
  g_engine = pid;
  for (int i = 0; i < 200; ++i) {
    if (port_listens(readiness_port)) return 0;
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      g_engine = -1;
      return -1;
    }
    usleep(25000);
  }
  return -1;
}

// The levels asked through the engine's health listeners, once.
int probe(int levels, dns_runtime_probe_result *result) {
  *result = dns_runtime_probe_result{};
  result->levels = levels & 7;
  result->attempts = 1;
  char answer[64];
  if ((levels & 2) && dns_probe_via_listener("127.0.0.50", 53, answer, sizeof answer, nullptr, 0) != 0)
    result->failed_final |= 2;
  if ((levels & 1) && dns_probe_via_listener("127.0.0.43", 53, answer, sizeof answer, nullptr, 0) != 0)
    result->failed_final |= 1;
  result->failed_first = result->failed_final;
  return result->failed_final == 0 ? 1 : 0;
}

std::string server(const char *tag, const char *type, const std::string &host, int port,
                   const char *resolver = nullptr) {
  std::string s = std::string(R"({"tag":")") + tag + R"(","type":")" + type + R"(","server":")" + host +
                  R"(","server_port":)" + std::to_string(port);
  if (resolver) s += std::string(R"(,"domain_resolver":")") + resolver + "\"";
  return s + "}";
}

std::string rule(const std::string &inbound, const std::string &server_tag) {
  return R"({"inbound":")" + inbound + R"(","action":"route","server":")" + server_tag + R"("})";
}

std::string inbound(const std::string &tag, const char *address, int port) {
  return R"({"type":"direct","tag":")" + tag + R"(","listen":")" + address + R"(","listen_port":)" +
         std::to_string(port) + "}";
}

uint32_t crc_of(const std::string &text) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(text.data()), static_cast<uInt>(text.size())));
}

class DnsOnlyRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!singbox_binary_path(g_binary)) GTEST_SKIP() << "no sing-box stand-in on PATH (run in the sandbox)";
    ASSERT_TRUE(http_test::isolate());
    pki_ = http_test::make_pki_and_trust({"a-silent.test", "c-good.test"});
    ASSERT_TRUE(pki_.ok);
    root_.emplace();
    g_live_dir = root_->path("tmp/kestrelix/sing-box.d");
    g_engine_log = root_->path("engine.log");
    std::filesystem::create_directories(g_live_dir);
    bootstrap_ = http_test::peer::start({"dnsx", "--transport", "udp", "--map", "probe-a.test=192.0.2.2", "--map",
                                         "a-silent.test=127.0.0.1", "--map",
                                         "c-good.test=127.0.0.1"});
    silent_ = http_test::peer::start({"dnsx", "--transport", "dot", "--fail", "silent", "--cert", pki_.server_cert,
                                      "--key", pki_.server_key, "--map", "probe-a.test=192.0.2.1"});
    good_ = http_test::peer::start({"dnsx", "--transport", "dot", "--cert", pki_.server_cert, "--key",
                                    pki_.server_key, "--map", "probe-a.test=192.0.2.1"});
    ASSERT_TRUE(bootstrap_.ok() && silent_.ok() && good_.ok());
    silent_server_ = "a-silent.test:" + std::to_string(silent_.port());
    good_server_ = "c-good.test:" + std::to_string(good_.port());
    write_package("permanent");
    write_live_config();

    dns_probe_set_query_hook(quick_udp_query);
    dns_recovery_hooks hooks;
    hooks.request_dns_recovery = [](uint32_t causes) { g_requested = causes; };
    hooks.engine_running = [] { return g_engine > 0 && kill(g_engine, 0) == 0 ? 1 : 0; };
    hooks.check_config = [](const char *, const char *) { return g_reject_check ? -1 : 0; };
    hooks.stop_engine = stop_engine;
    hooks.start_engine = start_engine;
    hooks.reload_engine = [](const config_record *, int readiness_port) {
      const int reloads = engine_reloads();
      if (g_engine <= 0 || kill(g_engine, SIGHUP) != 0) return -1;
      for (int i = 0; i < 200; ++i) {
        if (engine_reloads() > reloads && port_listens(readiness_port)) return 0;
        usleep(25000);
      }
      return -1;
    };
    hooks.runtime_probe = probe;
    hooks.classify = [](const dns_runtime_probe_result *r) { return r->failed_final & 2 ? 2 : r->failed_final & 1; };
    dns_recovery_install_hooks(hooks);
    g_reject_check = false;
    g_fail_next_start = false;
    g_requested = 0;
    ASSERT_EQ(start_engine(nullptr, kTproxyPort), 0);
    ASSERT_EQ(dns_recovery_record_applied_runtime(), 1);
  }
  void TearDown() override {
    stop_engine();
    dns_recovery_install_hooks({});
    dns_probe_set_query_hook(nullptr);
    dns_recovery_cache_applied_runtime(nullptr);
  }
  // The engine's own layout: the dead owner's main DNS, the bootstrap, the
  // two candidates with their probe listeners.
  void write_package(const char *mode) {
    root_->write_package(
        "config engine 'engine'\n\toption dns_type 'udp'\n\toption dns_server '127.0.0.9'\n"
        "\toption bootstrap_dns_type 'udp'\n\toption bootstrap_dns_server '127.0.0.1:" +
        std::to_string(bootstrap_.port()) +
        "'\n"
        "config settings 'settings'\n\toption health_dns_test_host 'probe-a.test'\n"
        "\toption dns_recovery_mode '" + std::string(mode) + "'\n"
        "\toption dns_recovery_main_candidates_enabled '1'\n"
        "\tlist dns_recovery_main_dot_servers '" + silent_server_ + "'\n"
        "\tlist dns_recovery_main_dot_servers '" + good_server_ + "'\n");
  }
  void write_live_config() {
    char silent_tag[128], good_tag[128];
    ASSERT_TRUE(dns_candidate_main_tag("dot", silent_server_.c_str(), silent_tag));
    ASSERT_TRUE(dns_candidate_main_tag("dot", good_server_.c_str(), good_tag));
    const std::string boot = std::to_string(bootstrap_.port());
    std::string servers = server("dns-main", "udp", "127.0.0.9", 53) + "," +
                          server("dns-main-health-direct", "udp", "127.0.0.9", 53) + "," +
                          server("dns-health-original", "udp", "127.0.0.9", 53) + "," +
                          server("bootstrap-dns", "udp", "127.0.0.1", bootstrap_.port()) + "," +
                          server("bootstrap-health-direct", "udp", "127.0.0.1", bootstrap_.port()) + "," +
                          server(silent_tag, "tls", "a-silent.test", silent_.port(), "bootstrap-dns") + "," +
                          server(good_tag, "tls", "c-good.test", good_.port(), "bootstrap-dns");
    std::string rules = rule("dns-health-main-in", "dns-main") + "," +
                        rule("dns-health-bootstrap-in", "bootstrap-dns") + "," +
                        rule("dns-health-original-main-in", "dns-health-original") + "," +
                        rule("probe-silent-in", silent_tag) + "," + rule("probe-good-in", good_tag);
    root_->write("tmp/kestrelix/sing-box.d/10-dns.json",
                 R"({"dns":{"servers":[)" + servers + R"(],"rules":[)" + rules +
                     R"(],"final":"dns-main","strategy":"ipv4_only"}})");
    std::string inbounds = R"({"type":"tproxy","tag":"tproxy-in","listen":"127.0.0.1","listen_port":)" +
                           std::to_string(kTproxyPort) + "}," + inbound("dns-health-main-in", "127.0.0.50", 53) + "," +
                           inbound("dns-health-bootstrap-in", "127.0.0.43", 53) + "," +
                           inbound("dns-health-original-main-in", "127.0.0.47", 53) + "," +
                           inbound("probe-silent-in", "127.0.0.48", 11000) + "," +
                           inbound("probe-good-in", "127.0.0.48", 11001);
    root_->write("tmp/kestrelix/sing-box.d/20-inbounds.json", R"({"inbounds":[)" + inbounds + "]}");
  }
  std::string engine(const char *option) {
    kx_uci_free_context();
    std::string value;
    kx_uci_get("kestrelix", "engine", option, value);
    return value;
  }

  http_test::test_pki pki_;
  std::optional<dns_catalog_root> root_;
  http_test::peer bootstrap_, silent_, good_;
  std::string silent_server_, good_server_;
};

TEST_F(DnsOnlyRun, DeadMainDnsIsReplacedByTheWorkingCandidate) {
  const pid_t before = g_engine;
  EXPECT_EQ(dns_recovery_run_dns_only(DNS_CAUSE_MAIN | DNS_CAUSE_DNSMASQ), 0);
  EXPECT_TRUE(logged("dns-main recovery: selected " + good_server_ + " (type=dot); reload required"));
  EXPECT_TRUE(logged("DNS-only recovery applied successfully (cause=0x2)"));
  EXPECT_TRUE(logged("DNS-only recovery queued remaining causes=0x4"));
  EXPECT_EQ(g_requested.load(), DNS_CAUSE_DNSMASQ);
  EXPECT_NE(g_engine, before);
  EXPECT_EQ(engine("dns_type"), "dot");
  EXPECT_EQ(engine("dns_server"), good_server_);

  EXPECT_FALSE(runtime_state_get_dns_recovery_json("main_cycle"));
  json_ptr scan = parse(runtime_state_get_dns_recovery_json("candidate_scan").value_or("{}").c_str());
  EXPECT_STREQ(json_get_string(json_member(scan.get(), "main"), "result"), "selected");
  const std::string live = slurp(g_live_dir + "/10-dns.json");
  char hash[16];
  snprintf(hash, sizeof hash, "%08x", crc_of(live));
  json_ptr applied = parse(runtime_state_get_dns_recovery_json("applied_runtime").value_or("{}").c_str());
  EXPECT_STREQ(json_get_string(applied.get(), "hash"), hash);
  EXPECT_EQ(std::filesystem::status(g_live_dir + "/10-dns.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The engine's main DNS answers now, through the good candidate.
  const int served = good_.count("name", "probe-a.test");
  char answer[64];
  ASSERT_EQ(dns_udp_query("probe-a.test", "127.0.0.50", 53, 1, answer, sizeof answer, 2000), 0);
  EXPECT_STREQ(answer, "192.0.2.1");
  EXPECT_GT(good_.count("name", "probe-a.test"), served);
  for (const auto &entry : std::filesystem::directory_iterator(root_->path("tmp/kestrelix")))
    EXPECT_EQ(entry.path().filename().string().rfind("dns-recovery", 0), std::string::npos) << entry.path();
}

TEST_F(DnsOnlyRun, RejectedPatchLeavesTheLiveFileAndTheOwnersDns) {
  const std::string live = slurp(g_live_dir + "/10-dns.json");
  g_reject_check = true;
  EXPECT_EQ(dns_recovery_run_dns_only(DNS_CAUSE_MAIN), -1);
  EXPECT_TRUE(logged("DNS-only staged config validation failed"));
  EXPECT_EQ(slurp(g_live_dir + "/10-dns.json"), live);
  EXPECT_EQ(engine("dns_type"), "udp");
  EXPECT_EQ(engine("dns_server"), "127.0.0.9");
  EXPECT_FALSE(runtime_state_get_dns_recovery_json("main_cycle"));
  EXPECT_EQ(dns_runtime_info_available(), 1);
}

// The patched engine does not come up: the owner's live file goes back, the
// previous runtime runs again and is recorded, and the cycle, with nothing
// left to try, puts the owner's server back for the next run.
TEST_F(DnsOnlyRun, CandidateThatFailsToStartIsRolledBack) {
  const std::string live = slurp(g_live_dir + "/10-dns.json");
  const pid_t before = g_engine;
  g_fail_next_start = true;
  EXPECT_EQ(dns_recovery_run_dns_only(DNS_CAUSE_MAIN), 1);
  EXPECT_TRUE(logged("dns-main recovery: selected " + good_server_ + " (type=dot); reload required"));
  EXPECT_TRUE(logged("DNS-only recovery candidate failed to start"));
  EXPECT_TRUE(logged("DNS-only rollback restored the previous runtime"));
  EXPECT_TRUE(logged("dns-main recovery: runtime rejected " + good_server_ + " (type=dot); advancing recovery"));
  EXPECT_TRUE(logged("dns-main recovery: compatible profiles exhausted; restored original server 127.0.0.9"));
  EXPECT_FALSE(logged("DNS-only recovery applied successfully"));

  EXPECT_EQ(slurp(g_live_dir + "/10-dns.json"), live);
  ASSERT_GT(g_engine, 0);
  EXPECT_NE(g_engine, before);
  EXPECT_EQ(kill(g_engine, 0), 0);
  EXPECT_EQ(dns_runtime_info_available(), 1);
  EXPECT_EQ(engine("dns_type"), "udp");
  EXPECT_EQ(engine("dns_server"), "127.0.0.9");
  for (const auto &entry : std::filesystem::directory_iterator(root_->path("tmp/kestrelix")))
    EXPECT_EQ(entry.path().filename().string().rfind("dns-recovery", 0), std::string::npos) << entry.path();
}

// Causes without the main DNS's bit: a bootstrap cause together with the
// main one runs the bootstrap recovery alone (here it finds the bootstrap
// healthy) and does not queue the main bit again; the local DNS chain alone
// restarts the local services only. Neither touches the engine.
TEST_F(DnsOnlyRun, BootstrapOrLocalChainCausesLeaveTheEngineAlone) {
  const struct {
    uint32_t causes;
    int result;
    const char *line;
  } rows[] = {
      {DNS_CAUSE_BOOTSTRAP | DNS_CAUSE_MAIN, 0, "DNS-only recovery skipped: current runtime is healthy (cause=0x1)"},
      {DNS_CAUSE_DNSMASQ, 2, "DNS-only recovery: client DNS chain failed after service restarts"},
  };
  const std::string live = slurp(g_live_dir + "/10-dns.json");
  const pid_t engine_pid = g_engine;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.line);
    log_capture_clear();
    g_requested = 0;
    EXPECT_EQ(dns_recovery_run_dns_only(r.causes), r.result);
    EXPECT_TRUE(logged(r.line));
    EXPECT_EQ(g_requested.load(), 0u);
    EXPECT_EQ(g_engine, engine_pid);
    EXPECT_EQ(slurp(g_live_dir + "/10-dns.json"), live);
    EXPECT_EQ(engine("dns_server"), "127.0.0.9");
  }
}

TEST_F(DnsOnlyRun, StoppedEngineOrUnconfirmedRuntimeAsksForARebuild) {
  ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_SINGBOX_STOPPED, "1"), 0);
  EXPECT_EQ(dns_recovery_run_dns_only(DNS_CAUSE_MAIN), -2);
  ASSERT_EQ(runtime_state_clear_marker(RUNTIME_MARKER_SINGBOX_STOPPED), 0);
  dns_recovery_forget_applied_runtime();
  EXPECT_EQ(dns_recovery_run_dns_only(DNS_CAUSE_BOOTSTRAP | DNS_CAUSE_MAIN), -2);
  EXPECT_FALSE(runtime_state_get_dns_recovery_json("main_cycle"));
}

TEST_F(DnsOnlyRun, TemporaryFallbackReturnsToTheOwnersServerOnceItAnswers) {
  write_package("temporary");
  const std::string uci = slurp(root_->path("etc/config/kestrelix"));
  EXPECT_EQ(dns_recovery_run_dns_only(DNS_CAUSE_MAIN), 0);
  EXPECT_TRUE(logged("DNS-only recovery applied successfully (cause=0x2)"));
  dns_main_return_t record;
  ASSERT_EQ(runtime_state_get_main_return(&record), 1);
  EXPECT_EQ(record.phase, "fallback_active");
  EXPECT_EQ(record.active_server, good_server_);
  EXPECT_EQ(slurp(root_->path("etc/config/kestrelix")), uci);

  // While the owner's server stays dead the fallback keeps serving.
  dns_recovery_process_return();
  ASSERT_EQ(runtime_state_get_main_return(&record), 1);
  EXPECT_EQ(record.last_probe_result, "main_failed");
  EXPECT_EQ(g_requested.load(), 0u);

  http_test::peer owners = http_test::peer::start(
      {"dnsx", "--transport", "udp", "--bind", "127.0.0.9", "--port", "53", "--map", "probe-a.test=192.0.2.9"});
  ASSERT_TRUE(owners.ok());
  dns_recovery_process_return();
  EXPECT_TRUE(logged("Temporary DNS Recovery original profile passed isolated health probe; return queued"));
  EXPECT_EQ(g_requested.load(), DNS_CAUSE_RETURN);
  const pid_t pid = g_engine;
  EXPECT_EQ(dns_recovery_run_dns_only(DNS_CAUSE_RETURN), 0);
  EXPECT_TRUE(logged("Temporary DNS Recovery returned to the configured DNS profile"));
  EXPECT_EQ(g_engine, pid);
  EXPECT_NE(runtime_state_get_main_return(&record), 1);
  EXPECT_EQ(slurp(root_->path("etc/config/kestrelix")), uci);
  char answer[64];
  ASSERT_EQ(dns_udp_query("probe-a.test", "127.0.0.50", 53, 1, answer, sizeof answer, 2000), 0);
  EXPECT_STREQ(answer, "192.0.2.9");
}

TEST_F(DnsOnlyRun, ReturnIsCancelledByAnOwnersChange) {
  write_package("temporary");
  ASSERT_EQ(dns_recovery_run_dns_only(DNS_CAUSE_MAIN), 0);
  dns_main_return_t record;
  ASSERT_EQ(runtime_state_get_main_return(&record), 1);
  dns_main_return_t probed = record;
  probed.phase = "original_probe_ok";
  ASSERT_EQ(runtime_state_swap_dns_returns(&record, &probed, nullptr, nullptr), 0);
  const std::string live = slurp(g_live_dir + "/10-dns.json");
  root_->write_package("config engine 'engine'\n\toption dns_type 'udp'\n\toption dns_server '127.0.0.10'\n"
                       "config settings 'settings'\n\toption dns_recovery_mode 'temporary'\n");
  EXPECT_EQ(dns_recovery_run_dns_only(DNS_CAUSE_RETURN), 0);
  EXPECT_TRUE(logged("Temporary DNS return cancelled after manual DNS configuration change"));
  EXPECT_NE(runtime_state_get_main_return(&record), 1);
  EXPECT_EQ(slurp(g_live_dir + "/10-dns.json"), live);
}

}  // namespace
