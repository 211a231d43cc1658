// The real daemon in the router sandbox: start-up order and lock, the
// single instance, signals and the reload queue, the orderly stop with a
// stuck worker, and the bus connection with its reconnect. Periods run 20
// times faster (KX_TEST_PERIOD_DIVISOR); the logged figures stay nominal.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <memory>
#include <string>
#include <vector>

#include "daemon_sandbox.h"
#include "named_process.h"
#include "run_binary.h"

namespace {

using daemon_sandbox::in_order;
using daemon_sandbox::read_text;
using daemon_sandbox::sandbox;
using daemon_sandbox::spawn_ubusd;
using daemon_sandbox::stop_process;

constexpr int kWait = 60000;  // a cold start also checks its DNS servers, slow on a busy machine
const char kDebugConfig[] = "config settings 'settings'\n\toption log_level 'debug'\n";

// Whether this environment lets a process lower its OOM score adjustment.
bool oom_lowering_allowed() {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open("/proc/self/oom_score_adj", O_WRONLY);
    _exit(fd >= 0 && write(fd, "-500\n", 5) == 5 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Exited by itself (0, or 1 while parts of the system are missing from the
// build), not killed, not hung.
// Waits until a signal sent to `pid` is no longer pending, i.e. its handler
// has taken it: a second signal of the same kind sent after that is not
// merged into the first by the kernel. Far quicker than waiting for the
// handler's log line, which a busy machine delays by hundreds of ms.
bool wait_signal_taken(pid_t pid, int sig, int timeout_ms) {
  const unsigned long long bit = 1ULL << (sig - 1);
  for (int waited = 0; waited < timeout_ms; ++waited) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool pending = false;
    while (std::getline(status, line))
      if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
        pending |= (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
    if (!pending) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void expect_clean_exit(sandbox &sb, pid_t pid, int timeout_ms) {
  EXPECT_EQ(sb.wait_exit(pid, timeout_ms), 0) << read_text(sb.err_path(pid));
}

std::string bus_list(const std::string &socket) {
  run_result r = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/ubus", {"-s", socket, "list"});
  return r.out;
}

TEST(DaemonRun, StartsInOrderHoldsItsLockAndStopsInOrder) {
  sandbox sb;
  sb.write_config(kDebugConfig);
  // Nominal periods: the work that follows the first rebuild (the first
  // component pass at 20 s, the start-up retry without a network at 30 s)
  // comes long after it. At a twentieth it follows at once when the rebuild
  // is slow (ThreadSanitizer), and the stop below would meet a running
  // reload instead of an idle daemon.
  pid_t pid = sb.start({"-v", "daemon"}, {}, 1);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Kestrelix daemon started", kWait)) << read_text(sb.err_path(pid));

  const std::string p = std::to_string(pid);
  // The helper and dnsmasq counts are of the whole test sandbox, where other
  // tests run those programs meanwhile; what is this daemon's own is exact.
  const std::vector<std::string> texts = sandbox::texts(pid);
  const std::regex state_line(
      R"(\[daemon\] Startup state: sb=0 xray=\d+ tt=\d+ naive=\d+ fptn=\d+ nft=0 dns_dirty=0 dnsmasq=\d+)");
  std::string state_text = "(no start-up state line)";
  for (const std::string &t : texts)
    if (std::regex_match(t, state_line)) state_text = t;
  EXPECT_TRUE(in_order(texts,
                       {"[daemon] Starting Kestrelix daemon v0.8.5-r44",
                        "[daemon] Daemon lock acquired: /var/run/kestrelix.lock (pid=" + p + ")",
                        state_text,
                        "[daemon] Failed to initialize ubus, will retry",
                        "[daemon] DNS startup probe deferred to reload worker",
                        "[daemon] Kestrelix daemon started"}));

  struct stat st {};
  ASSERT_EQ(stat((sb.run_dir() + "/kestrelix.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string state = read_text(sb.tmp_dir() + "/kestrelix/runtime_state.json");
  EXPECT_TRUE(std::regex_search(state, std::regex("\"daemon\"\\s*:\\s*" + p + "\\b"))) << state;
  if (oom_lowering_allowed()) {
    EXPECT_EQ(read_text("/proc/" + p + "/oom_score_adj"), "-500\n");
  }

  // The lock is held: nobody else can take it.
  int fd = open((sb.run_dir() + "/kestrelix.lock").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);

  // The first rebuild is queued at start; on a busy machine its worker may
  // still run when the daemon reports itself started. Stop an idle daemon.
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Config rebuild failed (ret=-1)", kWait));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  expect_clean_exit(sb, pid, kWait);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
  std::vector<std::string> lines = sandbox::texts(pid);
  EXPECT_TRUE(in_order(lines, {"[daemon] Received signal 15, shutting down", "[daemon] Releasing daemon lock...",
                               "[daemon] Daemon lock released", "[daemon] Kestrelix daemon stopped",
                               "[daemon] Event loop stopped after shutdown request",
                               "[daemon] Kestrelix daemon finished"}));
  EXPECT_EQ(sandbox::count(pid, "[daemon] Waiting for reload worker..."), 0)  // idle: nothing to wait for
      << ::testing::PrintToString(lines);
  EXPECT_EQ(read_text(sb.out_path(pid)), "Starting Kestrelix daemon v0.8.5-r44...\nKestrelix daemon running.\n");
  state = read_text(sb.tmp_dir() + "/kestrelix/runtime_state.json");
  EXPECT_EQ(state.find("\"daemon\""), std::string::npos) << state;
}

// Whether the process has a handler installed for the signal.
bool catches(pid_t pid, int signo) {
  std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("SigCgt:\t");
  if (at == std::string::npos) return false;
  unsigned long long mask = strtoull(status.c_str() + at + 8, nullptr, 16);
  return (mask >> (signo - 1)) & 1;
}

// SIGTERM while start-up is busy (here with a large configuration to read)
// is honoured at the next step boundary with the orderly stop, not by dying.
TEST(DaemonRun, AStopDuringStartUpIsOrderly) {
  sandbox sb;
  sb.write_config(std::string(kDebugConfig) + "config blob 'blob'\n\toption text '" + std::string(16u << 20, 'a') +
                  "'\n");
  pid_t pid = sb.start({"daemon"});
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 6000 && !catches(pid, SIGTERM); ++i) usleep(10000);
  ASSERT_TRUE(catches(pid, SIGTERM)) << read_text(sb.err_path(pid));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  expect_clean_exit(sb, pid, 300000);
  std::vector<std::string> lines = sandbox::texts(pid);
  EXPECT_TRUE(in_order(lines, {"[daemon] Received signal 15, shutting down", "[daemon] Daemon lock released",
                               "[daemon] Kestrelix daemon stopped", "[daemon] Kestrelix daemon finished"}));
  EXPECT_EQ(sandbox::count(pid, "[daemon] Kestrelix daemon started"), 0);
  struct stat st {};
  ASSERT_EQ(stat((sb.run_dir() + "/kestrelix.lock").c_str(), &st), 0);
  int fd = open((sb.run_dir() + "/kestrelix.lock").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
}

// A file that holds only the settings section gets the other two and every default.
TEST(DaemonRun, MigrationsWriteEveryDefault) {
  sandbox sb;
  sb.write_config("config settings 'settings'\n");
  pid_t pid = sb.start({"daemon"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Kestrelix daemon started", kWait));
  kill(pid, SIGTERM);
  expect_clean_exit(sb, pid, kWait);

  std::string golden = read_text(std::string(KX_SOURCE_DIR) + "/tests/daemon/golden/migrations_fresh.uci");
  ASSERT_FALSE(golden.empty());
  std::string package = std::regex_replace(read_text(sb.config()),
                                           std::regex("option fptn_status_secret '[0-9a-f]{32}'"),
                                           "option fptn_status_secret '<secret>'");
  // The bootstrap catalog merge from the package's factory file lets the
  // schema reach its last version on the first start.
  EXPECT_EQ(package, golden);
  EXPECT_EQ(sandbox::count(pid, "[kestrelix] Bootstrap DNS catalog updated from package defaults; local entries retained"), 1);
  run_result get = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/uci", {"-c", sb.root() + "/etc-config", "get", "kestrelix.settings.schema_version"});
  EXPECT_EQ(get.out, "49\n") << get.err;
}

TEST(DaemonRun, ASecondInstanceExitsWithoutTouchingAnything) {
  sandbox sb;
  sb.write_config(kDebugConfig);
  sb.write_config("config sing-box 'main'\n\toption enabled '1'\n", "sing-box");
  // Stand-ins that record every action the daemon asks of them.
  const std::string calls = "/etc/kestrelix/init.calls";
  sb.write_init_script("sing-box", "echo \"sing-box $1\" >> " + calls + "\n[ \"$1\" = enabled ] && exit 0\nexit 0\n");
  sb.write_init_script("xray", "echo \"xray $1\" >> " + calls + "\nexit 0\n");
  sb.write_init_script("podkop", "echo \"podkop $1\" >> " + calls + "\nexit 0\n");

  pid_t first = sb.start({"daemon"});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(sandbox::wait_for(first, "[daemon] Kestrelix daemon started", kWait));
  // The first instance made itself the only manager of the engines.
  EXPECT_EQ(read_text(sb.state_dir() + "/init.calls"),
            "sing-box enabled\nsing-box disable\nxray enabled\nxray stop\nxray disable\npodkop stop\npodkop disable\n");
  EXPECT_NE(read_text(sb.config("sing-box")).find("option enabled '0'"), std::string::npos);
  EXPECT_TRUE(in_order(sandbox::texts(first),
                       {"[daemon] sing-box autostart is enabled; stopping any init-managed process and disabling "
                        "autostart",
                        "[daemon] sing-box autostart disabled successfully",
                        "[daemon] sing-box.main.enabled forced to 0 successfully",
                        "[daemon] xray stopped successfully before autostart disable",
                        "[daemon] xray autostart disabled successfully",
                        "[daemon] podkop detected at /etc/init.d/podkop - conflicts with Kestrelix routing/nftables. "
                        "Stopping and disabling it.",
                        "[daemon] podkop stopped", "[daemon] podkop autostart disabled"}));

  // The first instance's first rebuild writes its own state; let it finish.
  ASSERT_TRUE(sandbox::wait_for(first, "[daemon] Config rebuild failed (ret=-1)", kWait));
  daemon_sandbox::write_text(sb.state_dir() + "/init.calls", "");
  const std::string package = read_text(sb.config());
  const std::string singbox_package = read_text(sb.config("sing-box"));
  const std::string state = read_text(sb.tmp_dir() + "/kestrelix/runtime_state.json");

  // The first instance keeps its lock but does nothing meanwhile (its
  // background retries would change the state): what changes now is the
  // second one's doing.
  ASSERT_EQ(kill(first, SIGSTOP), 0);
  pid_t second = sb.start({"daemon"});
  ASSERT_GT(second, 0);
  EXPECT_EQ(sb.wait_exit(second, kWait), 1);
  std::vector<std::string> expected = {"[daemon] Starting Kestrelix daemon v0.8.5-r44",
                                       "[daemon] Another daemon instance is running"};
  EXPECT_EQ(sandbox::texts(second), expected);
  EXPECT_EQ(read_text(sb.state_dir() + "/init.calls"), "");
  EXPECT_EQ(read_text(sb.config()), package);
  EXPECT_EQ(read_text(sb.config("sing-box")), singbox_package);
  EXPECT_EQ(read_text(sb.tmp_dir() + "/kestrelix/runtime_state.json"), state);

  kill(first, SIGCONT);
  kill(first, SIGTERM);
  expect_clean_exit(sb, first, kWait);
}

// A sing-box the daemon did not start runs with the package's files, here
// paths inside the sandbox: the daemon counts only processes of its own mount
// namespace as its router's.
const char kForeignConf[] = "/etc/kestrelix/foreign.json";
const char kForeignWork[] = "/etc/kestrelix/foreign-work";

// Starts the sing-box stand-in with `args` inside the sandbox, listening
// nowhere (the sandbox's end kills it, whatever the test's outcome); its pid
// once it is the stand-in the daemon would find, or -1.
pid_t start_singbox(sandbox &sb, const std::vector<std::string> &args) {
  const std::string program = std::string(KX_DOUBLES_BIN_DIR) + "/sing-box";
  const pid_t pid = sb.start_program(program, args, {"KX_SINGBOX_NO_LISTEN=1"});
  if (pid <= 0) return -1;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return named_process_wait_started(pid, "sing-box", argv) ? pid : -1;
}

// Starts that foreign sing-box.
pid_t start_foreign_singbox(sandbox &sb) {
  daemon_sandbox::write_text(sb.state_dir() + "/foreign.json", "{\"inbounds\": []}\n");
  daemon_sandbox::mkdirs(sb.state_dir() + "/foreign-work");
  return start_singbox(sb, {"run", "-c", kForeignConf, "-D", kForeignWork});
}

// The sing-box package's UCI section, pointing at the foreign instance.
void write_singbox_uci(sandbox &sb, const std::string &enabled) {
  sb.write_config("config sing-box 'main'\n\toption enabled '" + enabled + "'\n\toption conffile '" + kForeignConf +
                      "'\n\toption workdir '" + kForeignWork + "'\n",
                  "sing-box");
}

// The package's init script: records each call, its stop ends the running
// foreign instance as the packaged script does, and "enabled" answers
// `enabled_exit`.
void write_singbox_init_script(sandbox &sb, int enabled_exit) {
  sb.write_init_script("sing-box", "echo \"sing-box $1\" >> /etc/kestrelix/init.calls\n"
                                   "[ \"$1\" = stop ] && [ -f /etc/kestrelix/foreign.pid ] && "
                                   "kill -9 \"$(cat /etc/kestrelix/foreign.pid)\"\n"
                                   "[ \"$1\" = enabled ] && exit " +
                                       std::to_string(enabled_exit) + "\nexit 0\n");
}

// The rows of the sing-box sole-manager decision at start-up where the daemon
// owns no sing-box: what the init script answers to "enabled" (exit 0
// enabled, 1 disabled, anything else unknown), the UCI enable flag and a
// sing-box the daemon did not start decide what is stopped, disabled and
// forced off.
TEST(DaemonRun, SingboxSoleManagerRows) {
  struct row {
    const char *what;
    int enabled_exit;
    const char *uci_enabled;  // nullptr: no sing-box package
    bool foreign;             // a sing-box not started by the daemon runs
    const char *calls;
    const char *line;
    bool forced_off;
  } rows[] = {
      {"fully disabled", 1, "0", false, "sing-box enabled\n", "[daemon] sing-box service is already fully disabled",
       false},
      {"enabled in UCI only", 1, "1", false, "sing-box enabled\n",
       "[daemon] sing-box service remains enabled in UCI; forcing sing-box.main.enabled=0 so Kestrelix remains the "
       "sole lifecycle manager",
       true},
      {"unknown script state", 2, "1", false, "sing-box enabled\nsing-box disable\n",
       "[daemon] sing-box autostart state is unknown; attempting to disable it", true},
      {"running although fully disabled", 1, "0", true, "sing-box enabled\nsing-box stop\n",
       "[daemon] sing-box process is already running even though autostart is disabled; stopping init-managed "
       "sing-box before Kestrelix starts its own runtime",
       false},
      {"running and enabled in UCI only", 1, "1", true, "sing-box enabled\nsing-box stop\n",
       "[daemon] sing-box service remains enabled in UCI; forcing sing-box.main.enabled=0 so Kestrelix remains the "
       "sole lifecycle manager",
       true},
      {"running with autostart on", 0, "0", true, "sing-box enabled\nsing-box stop\nsing-box disable\n",
       "[daemon] sing-box autostart is enabled; stopping any init-managed process and disabling autostart", false},
      {"running with autostart on everywhere", 0, "1", true, "sing-box enabled\nsing-box stop\nsing-box disable\n",
       "[daemon] sing-box autostart is enabled; stopping any init-managed process and disabling autostart", true},
      {"running with an unknown script state", 2, "1", true, "sing-box enabled\nsing-box stop\nsing-box disable\n",
       "[daemon] sing-box autostart state is unknown; attempting to disable it", true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    sandbox sb;
    sb.write_config(kDebugConfig);
    pid_t foreign = -1;
    if (r.foreign) {
      foreign = start_foreign_singbox(sb);
      ASSERT_GT(foreign, 0);
      daemon_sandbox::write_text(sb.state_dir() + "/foreign.pid", std::to_string(foreign) + "\n");
    }
    if (r.uci_enabled) write_singbox_uci(sb, r.uci_enabled);
    write_singbox_init_script(sb, r.enabled_exit);
    pid_t pid = sb.start({"daemon"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Kestrelix daemon started", kWait));
    EXPECT_EQ(read_text(sb.state_dir() + "/init.calls"), r.calls);
    EXPECT_EQ(sandbox::count(pid, r.line), 1);
    EXPECT_EQ(sandbox::count(pid, "[daemon] sing-box stopped successfully before autostart disable"), r.foreign ? 1 : 0);
    EXPECT_EQ(sandbox::count(pid, "[daemon] sing-box.main.enabled forced to 0 successfully"), r.forced_off ? 1 : 0);
    EXPECT_EQ(read_text(sb.config("sing-box")).find("option enabled '1'"), std::string::npos);
    if (r.foreign) {
      EXPECT_EQ(sb.wait_exit(foreign, kWait), 128 + SIGKILL);  // ended by the init script's stop
    }
    kill(pid, SIGTERM);
    expect_clean_exit(sb, pid, kWait);
  }
}

// Starts a sing-box with the daemon's own identity: its configuration
// directory and "run" on the command line, as the daemon launches it. The
// path is the same in every sandbox but names each sandbox's own directory.
// A second engine of one sandbox finds the configuration in place: writing
// it again would truncate the file an engine started just before may still
// be reading, and that engine would exit on an empty configuration.
pid_t start_own_identity_singbox(sandbox &sb) {
  const std::string config = sb.tmp_dir() + "/kestrelix/sing-box.d/20-inbounds.json";
  if (access(config.c_str(), F_OK) != 0) {
    daemon_sandbox::mkdirs(sb.tmp_dir() + "/kestrelix/sing-box.d");
    daemon_sandbox::write_text(config, "{\"inbounds\": []}\n");
  }
  return start_singbox(sb, {"run", "-C", "/tmp/kestrelix/sing-box.d", "-D", "/tmp/kestrelix"});
}

// Still running: not ended, not a zombie waiting for the test to reap it.
bool still_running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// The rows of the sing-box sole-manager decision at start-up where the daemon
// already owns a running sing-box (recorded in its runtime state, or adopted
// by its identity) or cannot tell which one is its own (two with its
// identity). Its own engine is never stopped through the package's init
// script, a foreign one is left alone while ownership is ambiguous, and the
// first reload then refuses to go on. Each router has a network of its own:
// with its own engine the firewall table is there, so start-up finds a whole
// runtime and keeps it; without, start-up finds nothing of its own to clean
// up. A neighbouring router runs an engine with the same identity all along:
// no daemon here sees it, and it outlives them all.
TEST(DaemonRun, SingboxSoleManagerRowsWithTheDaemonsOwnEngine) {
  sandbox neighbour;
  const pid_t neighbours = start_own_identity_singbox(neighbour);
  ASSERT_GT(neighbours, 0);
  struct row {
    const char *what;
    int enabled_exit;
    const char *uci_enabled;
    bool foreign;
    int own;        // engines with the daemon's identity
    bool recorded;  // the first of them recorded as the daemon's
    const char *calls;
    std::vector<std::string> lines;  // "%d": the pid of the daemon's engine
    bool forced_off;
  } rows[] = {
      {"own engine, fully disabled", 1, "0", false, 1, true, "sing-box enabled\n",
       {"[daemon] Keeping Kestrelix-managed sing-box pid=%d during daemon startup"}, false},
      {"own engine adopted by its identity beside a foreign one, fully disabled", 1, "0", true, 1, false,
       "sing-box enabled\n",
       {"[config_processes] Recovered ownership of live main sing-box pid=%d from process identity",
        "[daemon] Keeping Kestrelix-managed sing-box pid=%d during daemon startup"},
       false},
      {"own engine beside a foreign one, autostart on", 0, "1", true, 1, true, "sing-box enabled\nsing-box disable\n",
       {"[daemon] sing-box autostart is enabled; disabling autostart without stopping Kestrelix-managed pid=%d",
        "[daemon] Not stopping Kestrelix-managed sing-box pid=%d through the init script"},
       true},
      {"own engine alone, autostart on", 0, "0", false, 1, true, "sing-box enabled\nsing-box disable\n",
       {"[daemon] sing-box autostart is enabled; stopping any init-managed process and disabling autostart"}, false},
      {"own engine beside a foreign one, enabled in UCI only", 1, "1", true, 1, true, "sing-box enabled\n",
       {"[daemon] sing-box service remains enabled in UCI; forcing sing-box.main.enabled=0 so Kestrelix remains the "
        "sole lifecycle manager",
        "[daemon] Not stopping Kestrelix-managed sing-box pid=%d through the init script"},
       true},
      {"ambiguous ownership beside a foreign one, fully disabled", 1, "0", true, 2, false, "sing-box enabled\n",
       {"[config_processes] Cannot recover main sing-box ownership: multiple processes use /tmp/kestrelix/sing-box.d",
        "[daemon] sing-box is running with ambiguous main runtime ownership; init-script stop is suppressed"},
       false},
      // The common tail stops an init-managed engine only when the daemon
      // owns none: with ownership unknown it only disables.
      {"ambiguous ownership beside a foreign one, autostart on", 0, "1", true, 2, false,
       "sing-box enabled\nsing-box disable\n",
       {"[config_processes] Cannot recover main sing-box ownership: multiple processes use /tmp/kestrelix/sing-box.d",
        "[daemon] sing-box autostart is enabled; stopping any init-managed process and disabling autostart"},
       true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    sandbox sb(daemon_sandbox::network::own);
    sb.write_config(kDebugConfig);
    pid_t foreign = -1;
    if (r.foreign) {
      foreign = start_foreign_singbox(sb);
      ASSERT_GT(foreign, 0);
      daemon_sandbox::write_text(sb.state_dir() + "/foreign.pid", std::to_string(foreign) + "\n");
    }
    std::vector<pid_t> own;
    for (int i = 0; i < r.own; ++i) {
      own.push_back(start_own_identity_singbox(sb));
      ASSERT_GT(own.back(), 0);
    }
    if (r.recorded)
      daemon_sandbox::write_text(sb.tmp_dir() + "/kestrelix/runtime_state.json",
                                 "{\"processes\":{\"sing_box\":" + std::to_string(own.front()) + "}}");
    const bool owned = r.own == 1;
    if (owned) {
      const pid_t nft = sb.start_program("/usr/sbin/nft", {"add", "table", "inet", "kestrelix"});
      ASSERT_EQ(sb.wait_exit(nft, kWait), 0);
    }
    write_singbox_uci(sb, r.uci_enabled);
    write_singbox_init_script(sb, r.enabled_exit);
    // With an engine of its own the first reload is held: what is seen then
    // is start-up's doing alone. Without, that reload is the point.
    const std::vector<std::string> env = owned ? std::vector<std::string>{"KX_TEST_RELOAD_HOLD_MS=600000"}
                                               : std::vector<std::string>{};
    const pid_t pid = sb.start({"daemon"}, env);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Kestrelix daemon started", kWait)) << daemon_sandbox::log_of(pid);
    if (owned) {
      ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Reload worker held for 600000 ms (test hold)", kWait));
    } else {
      ASSERT_TRUE(sandbox::wait_for(
          pid, "[daemon] Reload worker cannot establish ownership of the live main sing-box runtime", kWait))
          << daemon_sandbox::log_of(pid);
    }
    EXPECT_EQ(read_text(sb.state_dir() + "/init.calls"), r.calls);
    // What start-up said (a reload may say some of it again).
    std::vector<std::string> startup = sandbox::texts(pid);
    startup.erase(std::find(startup.begin(), startup.end(), "[daemon] Kestrelix daemon started"), startup.end());
    for (std::string line : r.lines) {
      if (size_t at = line.find("%d"); at != std::string::npos) line.replace(at, 2, std::to_string(own.front()));
      EXPECT_EQ(std::count(startup.begin(), startup.end(), line), 1) << line << "\n" << daemon_sandbox::log_of(pid);
    }
    EXPECT_EQ(sandbox::count(pid, "[daemon] sing-box stopped successfully before autostart disable"), 0);
    EXPECT_EQ(sandbox::count(pid, "[daemon] sing-box.main.enabled forced to 0 successfully"), r.forced_off ? 1 : 0);
    EXPECT_EQ(read_text(sb.config("sing-box")).find("option enabled '1'"), std::string::npos);
    for (pid_t engine : own) EXPECT_TRUE(still_running(engine)) << engine;
    if (r.foreign) {
      EXPECT_TRUE(still_running(foreign));
    }
    kill(pid, SIGTERM);
    expect_clean_exit(sb, pid, kWait);
    // Its stop never goes through the package's script either.
    EXPECT_EQ(read_text(sb.state_dir() + "/init.calls"), r.calls);
    if (r.foreign) {
      EXPECT_TRUE(still_running(foreign));
    }
  }
  EXPECT_TRUE(still_running(neighbours));
}

TEST(DaemonRun, ARefusedRuntimeDirectoryIsNamedBeforeAnythingElse) {
  const struct {
    const char *what;
    uid_t owner;
    mode_t mode;
    bool file;
    const char *reason;
  } cases[] = {
      {"foreign owner", 65534, 0755, false, "owned by uid 65534, not by root"},
      {"writable by all", 0, 0777, false, "writable by group or others (mode 0777)"},
      {"a regular file", 0, 0644, true, "exists and is not a directory"},
  };
  for (const auto &c : cases) {
    sandbox sb;
    sb.write_config(kDebugConfig);
    const std::string dir = sb.tmp_dir() + "/kestrelix";
    if (c.file) {
      daemon_sandbox::write_text(dir, "");
    } else {
      ASSERT_EQ(mkdir(dir.c_str(), c.mode), 0);
      ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    }
    ASSERT_EQ(chown(dir.c_str(), c.owner, c.owner), 0);
    pid_t pid = sb.start({"daemon"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(sb.wait_exit(pid, kWait), 1) << c.what;
    std::vector<std::string> expected = {
        "[daemon] Starting Kestrelix daemon v0.8.5-r44",
        std::string("[file_utils] Refusing directory /tmp/kestrelix: ") + c.reason,
        "[daemon] Runtime directory /tmp/kestrelix cannot be used, not starting"};
    EXPECT_EQ(sandbox::texts(pid), expected) << c.what;
  }
}

TEST(DaemonRun, XrayIsLeftAloneWhenTheDaemonDoesNotManageIt) {
  sandbox sb;
  sb.write_config(std::string(kDebugConfig) + "\toption manage_xray '0'\n");
  sb.write_init_script("xray", "echo \"xray $1\" >> /etc/kestrelix/init.calls\nexit 0\n");
  pid_t pid = sb.start({"daemon"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Kestrelix daemon started", kWait));
  EXPECT_EQ(sandbox::count(pid, "[daemon] settings.manage_xray=0, skipping xray autostart reconcile"), 1);
  EXPECT_EQ(read_text(sb.state_dir() + "/init.calls"), "");
  kill(pid, SIGTERM);
  expect_clean_exit(sb, pid, kWait);
}

TEST(DaemonRun, SignalsQueueTheirReasonsAndBurstsCoalesce) {
  sandbox sb;
  sb.write_config(kDebugConfig);
  // Real periods: the second SIGHUP must land within the first one's 500 ms.
  pid_t pid = sb.start({"daemon"}, {}, 1);
  ASSERT_GT(pid, 0);
  // The first full rebuild is queued at start-up.
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Config rebuild failed (ret=-1)", kWait));

  // Two SIGHUPs, each delivered (the kernel merges a signal still pending).
  kill(pid, SIGHUP);
  ASSERT_TRUE(wait_signal_taken(pid, SIGHUP, kWait));
  kill(pid, SIGHUP);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Received SIGHUP, requesting reload", kWait, 2));
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Config rebuild failed (ret=-1)", kWait, 2));

  kill(pid, SIGUSR1);
  // The forced update really runs (lists download, no network here): its
  // outcome line comes once it is done, whichever it is.
  std::string outcome;
  for (int waited = 0; waited < 6 * kWait && outcome.empty(); waited += 100) {
    for (const std::string &t : sandbox::texts(pid))
      if (t.rfind("[daemon] Force lists update ", 0) == 0 && t.find(" started") == std::string::npos) outcome = t;
    if (outcome.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(outcome.empty());
  // Both SIGHUPs ran as one rebuild: no third one appears.
  EXPECT_EQ(sandbox::count(pid, "[daemon] Config rebuild failed (ret=-1)"), 2);
  EXPECT_TRUE(in_order(sandbox::texts(pid), {"[daemon] Signal received via pipe: 10",
                                             "[daemon] Received SIGUSR1, requesting force lists update", outcome}));
  kill(pid, SIGTERM);
  expect_clean_exit(sb, pid, kWait);
}

// The stop with a reload worker that never finishes in time: it is
// abandoned after 30 s, the abandoned worker gets 60 s, and the teardown is
// skipped while it still runs.
TEST(DaemonRun, AStuckWorkerIsAbandonedAndTheStopStillCompletes) {
  sandbox sb;
  sb.write_config(kDebugConfig);
  pid_t pid = sb.start({"daemon"}, {"KX_TEST_RELOAD_HOLD_MS=60000"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Kestrelix daemon started", kWait));
  // The first run has started and holds.
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Reload worker held for 60000 ms (test hold)", kWait));
  kill(pid, SIGTERM);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Waiting for reload worker...", kWait));
  kill(pid, SIGTERM);  // ignored during the stop
  // 30 checks and 60 drain seconds, at 1/20 of their length.
  expect_clean_exit(sb, pid, 20000);

  std::vector<std::string> lines = sandbox::texts(pid);
  EXPECT_TRUE(in_order(
      lines,
      {"[daemon] Received signal 15, shutting down", "[daemon] Waiting for reload worker...",
       "[daemon] Reload worker stuck for 30s, detaching",
       "[daemon] Shutdown detached worker(s); waiting for abandoned workers to drain before teardown",
       "[daemon] Waiting up to 60s for 1 abandoned worker(s) to drain before teardown",
       "[daemon] Abandoned workers pending: reload=1 health=0 failover=0 zapret=0 auto_install=0 version_check=0 "
       "stop_singbox=0 diag=0",
       "[daemon] Abandoned workers did not drain within 60s (1 still running)",
       "[daemon] Abandoned workers still pending: reload=1 health=0 failover=0 zapret=0 auto_install=0 "
       "version_check=0 stop_singbox=0 diag=0",
       "[daemon] Skipping config_stop/http_client_cleanup: abandoned workers still running",
       "[daemon] Releasing daemon lock...", "[daemon] Daemon lock released", "[daemon] Kestrelix daemon stopped",
       "[daemon] Kestrelix daemon finished"}));
  EXPECT_EQ(sandbox::count(pid, "[daemon] Received signal 15, shutting down"), 1);
  EXPECT_EQ(sandbox::count(pid, "[daemon] Stopping Kestrelix..."), 0);
  for (const auto &l : sandbox::log(pid)) {
    if (l.text == "[daemon] Reload worker stuck for 30s, detaching" ||
        l.text == "[daemon] Skipping config_stop/http_client_cleanup: abandoned workers still running") {
      EXPECT_EQ(l.priority, "daemon.crit") << l.text;
    }
  }
}

// The hold outlasts the 30 checks (7.5 s at 1/4 of their length) by 3.5 s,
// and the rest of the held run then has the 15 s of draining: at 1/20 the
// run's tail under the sanitizers on a busy machine overran its 1.5 s.
TEST(DaemonRun, AnAbandonedWorkerThatDrainsLetsTheTeardownRun) {
  sandbox sb;
  sb.write_config(kDebugConfig);
  constexpr int kDivisor = 4;
  pid_t pid = sb.start({"daemon"}, {"KX_TEST_RELOAD_HOLD_MS=11000"}, kDivisor);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Kestrelix daemon started", kWait));
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Reload worker held for 11000 ms (test hold)", kWait));
  kill(pid, SIGTERM);
  expect_clean_exit(sb, pid, kWait);
  std::vector<std::string> lines = sandbox::texts(pid);
  bool drained = false;
  for (const std::string &l : lines)
    drained = drained || std::regex_match(l, std::regex("\\[daemon\\] All abandoned workers drained after \\d+s"));
  EXPECT_TRUE(drained);
  EXPECT_TRUE(in_order(lines, {"[daemon] Reload worker stuck for 30s, detaching", "[daemon] Stopping Kestrelix...",
                               "[daemon] config_stop failed during shutdown",
                               "[daemon] Skipping clash_api/http_client cleanup after config_stop failure",
                               "[daemon] Kestrelix daemon stopped"}));
}

TEST(DaemonRun, RegistersItsBusObjectAndReconnects) {
  sandbox sb;
  sb.write_config(kDebugConfig);
  pid_t ubusd = spawn_ubusd(sb.bus_socket());
  ASSERT_GT(ubusd, 0);
  pid_t pid = sb.start({"daemon"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Kestrelix daemon started", kWait));
  EXPECT_TRUE(in_order(sandbox::texts(pid),
                       {"[daemon] ubus object 'kestrelix' registered", "[daemon] ubus connected"}));
  EXPECT_NE(bus_list(sb.bus_socket()).find("kestrelix"), std::string::npos);

  // Every descriptor the daemon holds is closed on exec.
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(fd_dir.c_str()), closedir);
  ASSERT_NE(dir, nullptr);
  int checked = 0;
  while (dirent *e = readdir(dir.get())) {
    int fd = atoi(e->d_name);
    if (e->d_name[0] == '.' || fd <= 2) continue;
    std::string info = read_text("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
    if (info.empty()) continue;  // closed by the daemon since the listing
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex("flags:\\s*([0-7]+)"))) << info;
    char target[256] = "";
    ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0) target[n] = '\0';
    EXPECT_TRUE(std::stoul(m[1], nullptr, 8) & O_CLOEXEC) << "fd " << fd << " -> " << target;
    checked++;
  }
  EXPECT_GE(checked, 6);  // lock, two pipes of two ends, bus socket, epoll

  // The broker goes away and comes back.
  stop_process(ubusd);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] ubus connection lost, reconnecting...", kWait));
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] ubus reconnect failed: 10 (Connection failed), retrying...", kWait));
  ubusd = spawn_ubusd(sb.bus_socket());
  ASSERT_GT(ubusd, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] ubus reconnected", kWait));
  EXPECT_NE(bus_list(sb.bus_socket()).find("kestrelix"), std::string::npos);

  kill(pid, SIGTERM);
  expect_clean_exit(sb, pid, kWait);
  stop_process(ubusd);
}

TEST(DaemonRun, ConnectsOnceTheBusAppears) {
  sandbox sb;
  sb.write_config(kDebugConfig);
  pid_t pid = sb.start({"daemon"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Failed to initialize ubus, will retry", kWait));
  pid_t ubusd = spawn_ubusd(sb.bus_socket());
  ASSERT_GT(ubusd, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] ubus reconnected", kWait));
  EXPECT_NE(bus_list(sb.bus_socket()).find("kestrelix"), std::string::npos);
  kill(pid, SIGTERM);
  expect_clean_exit(sb, pid, kWait);
  stop_process(ubusd);
}

}  // namespace
