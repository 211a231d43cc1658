// A DNS-only recovery run whose dns-main cycle meets 39 candidates that
// answer REFUSED before a good one: the sing-box stand-in serves the live
// configuration (the owner's main DNS answers REFUSED too), local DoT
// responders stand for the candidates (the refusing ones spread over a few
// responder processes), and the run's selection, patch, engine restart and
// proof by real queries are timed from the request to "applied
// successfully". The runtime probe's 10 s retry wait is skipped through its
// wait operation. Counters: the run ("run_ms"), the engine's restart inside
// it ("engine_start_ms"), the rest ("beyond_start_ms", target <= 300 ms;
// "first_beyond_start_ms" for the first run, the only one whose patched
// configuration the engine's check has not accepted before, so the only one
// that starts a check process), and the resident set after the first and the
// last of the iterations with the peak ("rss_first_kb", "rss_last_kb",
// "peak_rss_kb"), and the mean cost of one probe of the selection
// ("per_probe_ms"). Run it in the router sandbox (tests/sandbox/run) with the
// sing-box stand-in on PATH.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apply/singbox_process.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/interface_control.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/singbox_binary.h"
#include "core/uci_access.h"
#include "dns/dns_candidates.h"
#include "dns/dns_client.h"
#include "dns/dns_only_run.h"
#include "dns/dns_probe_pool.h"
#include "dns/dns_probe_window.h"
#include "dns/dns_recovery_hooks.h"
#include "dns/dns_runtime_record.h"
#include "health/dns_probe_ops.h"
#include "health/dns_runtime_probe.h"
#include "http_test_env.h"
#include "singbox/singbox_check.h"

namespace {

constexpr int kRefused = 39;
constexpr int kIterations = 20;
constexpr int kTproxyPort = 17893;

using clock_type = std::chrono::steady_clock;

std::string g_live_dir;
std::string g_binary;
pid_t g_engine = -1;
double g_start_ms = 0;  // the engine starts of the current run

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// The daemon's own stop (SIGTERM to the verified engine, wait for its exit);
// the bench, the engine's parent, then reaps it.
int stop_engine() {
  if (g_engine > 0) {
    singbox_stop(singbox_kill_timeout_ms());
    waitpid(g_engine, nullptr, 0);
  }
  g_engine = -1;
  return 0;
}

// The engine started and waited for as the daemon does: until the process
// lives and its TPROXY port listens (the kernel's socket table, polled every
// 5 ms). A connection to the port would be no readiness test: the engine
// relays it to its own destination, the port itself, and loops.
int start_engine(const config_record *, int) {
  const clock_type::time_point t0 = clock_type::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    execl(g_binary.c_str(), "sing-box", "run", "-C", g_live_dir.c_str(), "-D", g_live_dir.c_str(), nullptr);
    _exit(127);
  }
  g_engine = pid;
  for (int i = 0; i < 2000; ++i) {
    if (tcp_port_listening(nullptr, kTproxyPort)) {
      g_start_ms += ms_since(t0);
      return 0;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    usleep(5000);
  }
  g_engine = -1;
  return -1;
}

int udp_query(const char *host, int qtype, char *out, size_t size, void *user) {
  const auto *target = static_cast<const dns_listener_query *>(user);
  return dns_udp_query(host, target->server, target->port, qtype, out, size, 2000);
}

// The production probe with its retry wait skipped.
int probe_without_wait(int levels, dns_runtime_probe_result *result) {
  return health_dns_runtime_probe_run(levels, result, dns_health_probe_target_cb, dns_health_probe_listener_cb,
                                      [](int, void *) { return 1; }, nullptr);
}

std::string server(const std::string &tag, const char *type, const std::string &host, int port,
                   const char *resolver = nullptr) {
  std::string s = R"({"tag":")" + tag + R"(","type":")" + type + R"(","server":")" + host + R"(","server_port":)" +
                  std::to_string(port);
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

// A line of /proc/self/status in kB ("VmRSS", "VmHWM"), 0 when unread.
long status_kb(const char *key) {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  const size_t n = strlen(key);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, key, n) == 0 && line[n] == ':') kb = strtol(line + n + 1, nullptr, 10);
  fclose(f);
  return kb;
}

struct fixture {
  http_test::test_pki pki;
  http_test::peer bootstrap, owner, good;
  std::vector<http_test::peer> refused;
  std::string root, package, dns_doc, inbounds_doc;
  std::vector<std::string> candidates;  // servers, the good one last
  std::optional<env_fake_scope> env;
  bool ok = false;

  fixture() {
    if (!http_test::isolate() || !singbox_binary_path(g_binary)) return;
    std::vector<std::string> names;
    for (int i = 0; i < kRefused; ++i) names.push_back("r" + std::to_string(i) + ".test");
    names.push_back("zz-good.test");  // last in the candidates' server-text order
    pki = http_test::make_pki_and_trust(names);
    if (!pki.ok) return;
    std::vector<std::string> bargs = {"dnsx", "--transport", "udp", "--map", "probe-a.test=192.0.2.2"};
    for (const std::string &n : names) bargs.insert(bargs.end(), {"--map", n + "=127.0.0.1"});
    bootstrap = http_test::peer::start(bargs);
    owner = http_test::peer::start({"dnsx", "--transport", "udp", "--bind", "127.0.0.9", "--port", "53", "--fail",
                                    "refused", "--map", "probe-a.test=192.0.2.9"});
    // The 39 names stand for 39 servers, each with its own processor: one
    // responder process would take their TLS handshakes one after another
    // (an interpreter's lock) and measure itself rather than the run. As many
    // as the run probes at once, the names dealt out in turn.
    for (size_t i = 0; i < DNS_CANDIDATE_PROBES_AT_ONCE; ++i) {
      refused.push_back(http_test::peer::start({"dnsx", "--transport", "dot", "--fail", "refused", "--cert",
                                                pki.server_cert, "--key", pki.server_key, "--map",
                                                "probe-a.test=192.0.2.1"}));
      if (!refused.back().ok()) return;
    }
    good = http_test::peer::start({"dnsx", "--transport", "dot", "--cert", pki.server_cert, "--key", pki.server_key,
                                   "--map", "probe-a.test=192.0.2.1"});
    if (!bootstrap.ok() || !owner.ok() || !good.ok()) return;
    for (int i = 0; i < kRefused; ++i)
      candidates.push_back(names[static_cast<size_t>(i)] + ":" +
                           std::to_string(refused[static_cast<size_t>(i) % refused.size()].port()));
    candidates.push_back("zz-good.test:" + std::to_string(good.port()));

    root = http_test::temp_dir();
    for (const char *d : {"etc/config", "etc/kestrelix", "tmp/.uci", "tmp/kestrelix/sing-box.d"})
      std::filesystem::create_directories(root + "/" + d);
    g_live_dir = root + "/tmp/kestrelix/sing-box.d";
    const std::string boot = "127.0.0.1:" + std::to_string(bootstrap.port());
    package = "config engine 'engine'\n\toption dns_type 'udp'\n\toption dns_server '127.0.0.9'\n"
              "\toption bootstrap_dns_type 'udp'\n\toption bootstrap_dns_server '" + boot + "'\n"
              "config settings 'settings'\n\toption health_dns_test_host 'probe-a.test'\n"
              "\toption dns_recovery_mode 'permanent'\n\toption dns_recovery_main_candidates_enabled '1'\n";
    for (const std::string &c : candidates) package += "\tlist dns_recovery_main_dot_servers '" + c + "'\n";

    std::string servers = server("dns-main", "udp", "127.0.0.9", 53) + "," +
                          server("dns-main-health-direct", "udp", "127.0.0.9", 53) + "," +
                          server("dns-health-original", "udp", "127.0.0.9", 53) + "," +
                          server("bootstrap-dns", "udp", "127.0.0.1", bootstrap.port()) + "," +
                          server("bootstrap-health-direct", "udp", "127.0.0.1", bootstrap.port());
    std::string rules = rule("dns-health-main-in", "dns-main") + "," +
                        rule("dns-health-bootstrap-in", "bootstrap-dns") + "," +
                        rule("dns-health-original-main-in", "dns-health-original");
    inbounds_doc = R"({"type":"tproxy","tag":"tproxy-in","listen":"127.0.0.1","listen_port":)" +
                   std::to_string(kTproxyPort) + "}," + inbound("dns-health-main-in", "127.0.0.50", 53) + "," +
                   inbound("dns-health-bootstrap-in", "127.0.0.43", 53) + "," +
                   inbound("dns-health-original-main-in", "127.0.0.47", 53);
    env.emplace(root);
    if (file_write_atomic((root + "/etc/config/kestrelix").c_str(), package, 0644) != 0) return;
    kx_uci_free_context();
    // Each candidate's server and probe listener as the engine's generator
    // lays them out, in the cycle's own order.
    std::vector<dns_candidate> cycle(DNS_CANDIDATE_MAX);
    const size_t n = dns_recovery_main_candidates("udp", cycle.data());
    if (n != candidates.size() || cycle[n - 1].server != candidates.back()) return;
    for (size_t i = 0; i < n; ++i) {
      const dns_candidate &c = cycle[i];
      const std::string text = c.server;
      const std::string host = text.substr(0, text.find(':'));
      const int port = std::stoi(text.substr(text.find(':') + 1));
      servers += "," + server(c.tag, "tls", host, port, "bootstrap-dns");
      rules += "," + rule(c.probe_tag, c.tag);
      inbounds_doc += "," + inbound(c.probe_tag, "127.0.0.48", static_cast<int>(c.probe_port));
    }
    dns_doc = R"({"dns":{"servers":[)" + servers + R"(],"rules":[)" + rules +
              R"(],"final":"dns-main","strategy":"ipv4_only"}})";
    inbounds_doc = R"({"inbounds":[)" + inbounds_doc + "]}";

    dns_probe_set_query_hook(udp_query);
    dns_recovery_hooks hooks;
    hooks.engine_running = [] { return g_engine > 0 && kill(g_engine, 0) == 0 ? 1 : 0; };
    hooks.check_config = singbox_gen_check_config_cached;
    hooks.stop_engine = stop_engine;
    hooks.start_engine = start_engine;
    hooks.runtime_probe = probe_without_wait;
    hooks.classify = [](const dns_runtime_probe_result *r) { return health_dns_probe_classify(r).level; };
    dns_recovery_install_hooks(hooks);
    logger_init();
    logger_set_level(LOG_LEVEL_WARN);
    logger_set_sinks(LOGGER_SINK_STDERR);
    ok = true;
  }
  // Runs at exit, when the daemon's own statics (its configuration context)
  // may be gone already: a plain signal to a leftover engine, no daemon code.
  ~fixture() {
    if (g_engine > 0 && kill(g_engine, SIGTERM) == 0) waitpid(g_engine, nullptr, 0);
  }

  // The owner's configuration with the dead main DNS, served by a fresh
  // engine whose runtime is confirmed; no recovery state.
  bool reset() {
    stop_engine();
    kx_uci_free_context();
    if (file_write_atomic((root + "/etc/config/kestrelix").c_str(), package, 0644) != 0 ||
        file_write_atomic((g_live_dir + "/10-dns.json").c_str(), dns_doc, 0600) != 0 ||
        file_write_atomic((g_live_dir + "/20-inbounds.json").c_str(), inbounds_doc, 0600) != 0)
      return false;
    kx_uci_free_context();
    runtime_state_clear_dns_recovery();
    return start_engine(nullptr, 0) == 0 && dns_recovery_record_applied_runtime() == 1;
  }
};

void BM_DnsOnlyRecoveryThroughRefusedCandidates(benchmark::State &state) {
  static fixture f;
  if (!f.ok) {
    state.SkipWithError("set-up failed (run in the router sandbox with the sing-box stand-in on PATH)");
    return;
  }
  double total_ms = 0, start_total_ms = 0, worst_beyond_ms = 0, first_beyond_ms = 0;
  long rss_first = 0, rss_last = 0;
  int runs = 0;
  for (auto _ : state) {
    for (int i = 0; i < kIterations; ++i) {
      if (!f.reset()) {
        state.SkipWithError("the live engine did not start");
        return;
      }
      g_start_ms = 0;
      const clock_type::time_point t0 = clock_type::now();
      const int rc = dns_recovery_run_dns_only(DNS_CAUSE_MAIN);
      const double run_ms = ms_since(t0);
      std::string selected;
      kx_uci_free_context();
      kx_uci_get("kestrelix", "engine", "dns_server", selected);
      if (rc != 0 || selected != f.candidates.back()) {
        state.SkipWithError(("the run did not apply the good candidate (result " + std::to_string(rc) + ", " +
                             selected + ")").c_str());
        return;
      }
      total_ms += run_ms;
      start_total_ms += g_start_ms;
      worst_beyond_ms = std::max(worst_beyond_ms, run_ms - g_start_ms);
      rss_last = status_kb("VmRSS");
      if (runs++ == 0) {
        rss_first = rss_last;
        first_beyond_ms = run_ms - g_start_ms;
      }
    }
  }
  stop_engine();
  state.SetIterationTime(total_ms / 1000.0 / runs);
  state.counters["runs"] = runs;
  state.counters["run_ms"] = total_ms / runs;
  state.counters["engine_start_ms"] = start_total_ms / runs;
  state.counters["beyond_start_ms"] = (total_ms - start_total_ms) / runs;
  state.counters["worst_beyond_start_ms"] = worst_beyond_ms;
  state.counters["first_beyond_start_ms"] = first_beyond_ms;
  state.counters["rss_first_kb"] = static_cast<double>(rss_first);
  state.counters["rss_last_kb"] = static_cast<double>(rss_last);
  state.counters["peak_rss_kb"] = static_cast<double>(status_kb("VmHWM"));
  // The selection probes 41 listeners (the original, the bootstrap, 39
  // refused candidates) before the good one: most of the time beyond the
  // engine start is spent there.
  state.counters["per_probe_ms"] = (total_ms - start_total_ms) / runs / 42;
}
BENCHMARK(BM_DnsOnlyRecoveryThroughRefusedCandidates)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
