// Control of the main sing-box against the stand-in, in the test's own
// network namespace and environment root: launch and port readiness, the
// identity-checked stop, adoption of an untracked instance, refusal beside a
// second one, a record pointing at another program, the init-managed
// instance, the cgroup limits and the kill time-out setting.
#include "apply/singbox_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/log_filter.h"
#include "core/logger.h"
#include "core/proxy_launcher.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "engine_fatal_rows.h"
#include "log_capture.h"
#include "named_process.h"
#include "process_tree.h"
#include "tests/core/net_test_env.h"

namespace fs = std::filesystem;

namespace {

const std::string kBin = std::string(KX_DOUBLES_BIN_DIR) + "/sing-box";
constexpr int kPort = 17500;
constexpr int kReadyMs = 20000;  // generous: ASan on a busy machine

void spit(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

// Ended, or a zombie its new parent has not reaped yet.
bool gone(pid_t pid) { return singbox_pid_alive(pid) == 0; }

std::string inbounds(int port) {
  return R"({"inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.2", "listen_port": )" + std::to_string(port) +
         "}]}";
}

// The stand-in's switches a test sets for the engines it launches.
constexpr const char *kSwitches[] = {"KX_SINGBOX_NO_LISTEN", "KX_SINGBOX_RUN_FATAL", "KX_SINGBOX_SLEEP_MS", "KX_SINGBOX_EXIT"};

class SingboxProcessTest : public ::testing::Test {
 protected:
  std::string root;
  std::optional<env_fake_scope> env;
  std::vector<pid_t> children;  // started by the test itself
  config_record config;

  void SetUp() override {
    ASSERT_TRUE(net_test::enter_private_netns());
    char tmpl[] = "/tmp/kx-sbproc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    spit(root + "/etc/config/kestrelix", "config settings 'settings'\n");
    spit(root + "/tmp/kestrelix/sing-box.d/20-inbounds.json", inbounds(kPort));
    fs::create_directories(root + "/tmp/.uci");
    env.emplace(root);
    kx_uci_free_context();
    config.tproxy_port = kPort;
    log_capture_start();
    for (const char *name : kSwitches) unsetenv(name);
  }
  void TearDown() override {
    singbox_stop(1000);
    for (pid_t pid : children) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    log_capture_stop();
    for (const char *name : kSwitches) unsetenv(name);
    kx_uci_free_context();
    env.reset();
    fs::remove_all(root);
  }

  std::string dir() const { return root + "/tmp/kestrelix/sing-box.d"; }

  // A process started by the test, not through the launcher.
  pid_t spawn(const std::vector<std::string> &args, bool listen = false) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      if (!listen) setenv("KX_SINGBOX_NO_LISTEN", "1", 1);
      execv(argv[0][0] == '/' ? argv[0] : kBin.c_str(), argv.data());
      _exit(127);
    }
    children.push_back(pid);
    EXPECT_TRUE(named_process_wait_started(pid, fs::path(argv0(args)).filename().string(), args));
    return pid;
  }
  static std::string argv0(const std::vector<std::string> &args) { return args[0][0] == '/' ? args[0] : "sing-box"; }
  pid_t spawn_main() { return spawn({"sing-box", "run", "-C", dir(), "-D", root + "/tmp/kestrelix"}); }
};

TEST_F(SingboxProcessTest, LaunchBecomesReadyAndStopEndsIt) {
  const int pid = launch_singbox(&config);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_for_process_and_port(pid, kPort, kReadyMs), 0);
  EXPECT_EQ(singbox_is_running(), 1);
  EXPECT_EQ(singbox_get_pid(), pid);
  EXPECT_EQ(singbox_recover_ownership(), pid);
  // A second launch beside a live one is refused.
  EXPECT_EQ(launch_singbox(&config), -1);
  EXPECT_TRUE(logged("Refusing to launch sing-box while 1 previous main runtime process(es) remain"));

  EXPECT_EQ(singbox_stop(singbox_kill_timeout_ms()), 0);
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(singbox_is_running(), 0);
  EXPECT_EQ(singbox_get_pid(), 0);
  EXPECT_FALSE(logged("sending SIGKILL"));  // the stand-in ends on SIGTERM
}

// An engine that exits at once (a configuration it refuses only when it
// runs it) is searched for no longer than until its shell said so, and its
// own reason follows in one ERR line, redacted as every line: the exit
// status and its last line, without the credentials or UUID it named.
TEST_F(SingboxProcessTest, AnEngineThatExitsAtOnceSaysWhy) {
  setenv("KX_SINGBOX_RUN_FATAL",
         "start service: initialize outbound[0]: dial https://user:s3cret@203.0.113.9/sub?token=t0k for "
         "b831381d-6324-4d53-ad4f-8cda48b30811",
         1);
  EXPECT_EQ(launch_singbox(&config), -1);
  EXPECT_TRUE(logged("sing-box launch did not produce a uniquely tracked main PID (result=0)"));
  const std::string why =
      "[proxy_launcher] sing-box exited with status 1: FATAL[0000] start service: initialize outbound[0]: dial "
      "https://203.0.113.9 for [redacted]";
  const std::string gave_up = "[proxy_launcher] sing-box: failed to save a unique PID after ";
  int attempts = -1, reported = 0;
  bool tracking_gave_up = false;
  for (const captured_log_line &line : logged_entries()) {
    EXPECT_EQ(line.text.find("s3cret"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("b831381d"), std::string::npos) << line.text;
    if (line.text.rfind(gave_up, 0) == 0) {
      tracking_gave_up = true;
      attempts = atoi(line.text.c_str() + gave_up.size());
      EXPECT_EQ(line.text, gave_up + std::to_string(attempts) + " attempts (result=0)");
    }
    if (line.text != why) continue;
    ++reported;
    EXPECT_EQ(line.priority, LOG_LEVEL_ERR);
    EXPECT_TRUE(tracking_gave_up) << "the reason follows the end of the search";
  }
  EXPECT_EQ(reported, 1) << ::testing::PrintToString(logged_lines());
  ASSERT_TRUE(tracking_gave_up) << ::testing::PrintToString(logged_lines());
  EXPECT_LT(attempts, PROXY_LAUNCH_TRACK_ATTEMPTS) << "searched for an engine known to have exited";
}

// One that dies after it was found, before it listens, says why as well; an
// engine the daemon stops says nothing of the kind.
TEST_F(SingboxProcessTest, AnEngineThatDiesBeforeItIsReadySaysWhy) {
  setenv("KX_SINGBOX_SLEEP_MS", "2000", 1);
  setenv("KX_SINGBOX_EXIT", "3", 1);
  const int pid = launch_singbox(&config);
  // Found while it slept, as a rule; on a machine too busy for that, the
  // launch itself saw it end.
  if (pid > 0) {
    EXPECT_EQ(wait_for_process_and_port(pid, kPort, kReadyMs), -1);
  }
  EXPECT_EQ(logged_count("sing-box exited with status 3: FATAL[0000] stand-in: forced exit"), 1);
  for (const char *name : kSwitches) unsetenv(name);
  log_capture_clear();
  const int stopped = launch_singbox(&config);
  ASSERT_GT(stopped, 0);
  ASSERT_EQ(wait_for_process_and_port(stopped, kPort, kReadyMs), 0);
  EXPECT_EQ(singbox_stop(singbox_kill_timeout_ms()), 0);
  EXPECT_EQ(wait_for_process_and_port(stopped, kPort, kReadyMs), -1);
  EXPECT_FALSE(logged("exited with status"));
}

// Beside a running engine lives only the shell that waits for it, and
// while its log goes to the system log also the logger and the shell that
// waits for both; the file its standard error
// collects in is the daemon's own (0600), emptied by the keeper and removed
// by the stop. An engine that exits at once while logging still says with
// what status.
TEST_F(SingboxProcessTest, OnlyTheShellThatWaitsLivesBesideTheEngine) {
  const std::string errors = root + SINGBOX_ERRORS_FILE;
  for (bool logging : {false, true}) {
    SCOPED_TRACE(logging ? "logging" : "not logging");
    config.singbox_logging = logging;
    const int pid = launch_singbox(&config);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(wait_for_process_and_port(pid, kPort, kReadyMs), 0);
    EXPECT_EQ(process_session_size(pid), logging ? 4 : 2);
    struct stat st {};
    ASSERT_EQ(stat(errors.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(singbox_stop(singbox_kill_timeout_ms()), 0);
    EXPECT_FALSE(fs::exists(errors));
  }

  // Its words are in the system log, not in the line.
  setenv("KX_SINGBOX_RUN_FATAL", "start service: refused", 1);
  EXPECT_EQ(launch_singbox(&config), -1);
  const std::vector<std::string> lines = logged_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[proxy_launcher] sing-box exited with status 1"), lines.end());
  if (const char *syslog = getenv("KX_SYSLOG")) {
    for (int i = 0; i < 500 && slurp(syslog).find("start service: refused") == std::string::npos; ++i)
      usleep(20 * 1000);
    EXPECT_NE(slurp(syslog).find("start service: refused"), std::string::npos);
  }
}

// The launcher's report of an engine that ends at once quotes the engine's
// last line redacted: no secret it named and no escape byte in any line.
TEST_F(SingboxProcessTest, AnEngineThatEndsAtOnceIsQuotedRedacted) {
  for (const engine_fatal_row &row : engine_fatal_rows()) {
    SCOPED_TRACE(row.what);
    log_capture_clear();
    setenv("KX_SINGBOX_RUN_FATAL", ("start service: " + row.message).c_str(), 1);
    EXPECT_EQ(launch_singbox(&config), -1);
    const std::vector<std::string> lines = logged_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[proxy_launcher] sing-box exited with status 1: FATAL[0000] start service: " + row.shown),
              lines.end());
    for (const std::string &line : lines) {
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
      for (const std::string &secret : row.secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// While the engine logs to the system log, its lines pass the log filter
// on the way: the system log holds them redacted.
TEST_F(SingboxProcessTest, ALoggingEnginesLinesReachTheSystemLogRedacted) {
  const char *syslog = getenv("KX_SYSLOG");
  if (!syslog) GTEST_SKIP() << "no system log to read (run in the sandbox)";
  struct filter_scope {
    filter_scope() { log_filter_install(KX_BINARY); }
    ~filter_scope() { log_filter_install(""); }
  } filter;
  config.singbox_logging = true;
  const engine_fatal_row &row = engine_fatal_rows().front();
  // This run's lines only: the system log is the sandbox's, and a run of
  // the test before this one (repeated, or a pid reused) wrote there too.
  const std::string marker = "engine-" + std::to_string(getpid()) + "-" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ":";
  setenv("KX_SINGBOX_RUN_FATAL", (marker + " " + row.message).c_str(), 1);
  EXPECT_EQ(launch_singbox(&config), -1);
  auto ours = [&] {
    std::vector<std::string> lines;
    std::istringstream in(slurp(syslog));
    for (std::string line; std::getline(in, line);)
      if (line.find(marker) != std::string::npos) lines.push_back(line);
    return lines;
  };
  for (int i = 0; i < 500 && ours().empty(); ++i) usleep(20 * 1000);
  const std::vector<std::string> lines = ours();
  ASSERT_EQ(lines.size(), 1u) << slurp(syslog);
  EXPECT_NE(lines[0].find("FATAL[0000] " + marker + " " + row.shown), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos) << lines[0];
  for (const std::string &secret : row.secrets) EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
}

TEST_F(SingboxProcessTest, ErrorsFileIsNeverEmptiedThroughALink) {
  const std::string errors = root + SINGBOX_ERRORS_FILE;
  const std::string elsewhere = root + "/elsewhere";
  spit(elsewhere, "kept\n");
  fs::remove(errors);
  fs::create_symlink(elsewhere, errors);
  singbox_errors_trim();
  EXPECT_EQ(fs::file_size(elsewhere), 5u);
}

TEST_F(SingboxProcessTest, ReadinessFailsWhenNothingListensOrThePortIsZeroWaitsOnlyForTheProcess) {
  setenv("KX_SINGBOX_NO_LISTEN", "1", 1);  // inherited by the launched engine
  const int pid = launch_singbox(&config);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_for_process_and_port(pid, kPort, 1500), -1);
  EXPECT_EQ(wait_for_process_and_port(pid, 0, kReadyMs), 0);
  EXPECT_EQ(wait_for_process_and_port(-1, 0, kReadyMs), -1);
  EXPECT_EQ(singbox_stop(2000), 0);
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(wait_for_process_and_port(pid, 0, kReadyMs), -1);
}

TEST_F(SingboxProcessTest, UntrackedInstanceIsAdoptedTwoAreAmbiguousAndStopEndsBoth) {
  const pid_t first = spawn_main();
  EXPECT_EQ(singbox_is_running(), 0);  // no record yet
  EXPECT_EQ(singbox_recover_ownership(), first);
  EXPECT_TRUE(logged("Recovered ownership of live main sing-box pid=" + std::to_string(first) + " from process identity"));
  EXPECT_EQ(singbox_get_pid(), first);

  const pid_t second = spawn_main();
  runtime_state_delete_pid(SINGBOX_PROCESS_KEY);
  EXPECT_EQ(singbox_recover_ownership(), -1);
  EXPECT_TRUE(logged("Cannot recover main sing-box ownership: multiple processes use /tmp/kestrelix/sing-box.d"));
  EXPECT_EQ(launch_singbox(&config), -1);
  EXPECT_TRUE(logged("Refusing to launch sing-box while 2 previous main runtime process(es) remain"));

  EXPECT_EQ(singbox_stop(2000), 0);
  for (pid_t pid : {first, second}) EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), pid);  // both ended
  children.clear();
  EXPECT_EQ(singbox_recover_ownership(), 0);
}

// pids are reused: a record that now names another program must never be
// reported running, adopted or signalled.
TEST_F(SingboxProcessTest, RecordPointingAtAnotherProgramIsNeitherTrustedNorSignalled) {
  const pid_t other = spawn({"/bin/sleep", "60"});
  ASSERT_EQ(runtime_state_set_pid(SINGBOX_PROCESS_KEY, other), 0);
  EXPECT_EQ(singbox_is_running(), 0);
  EXPECT_EQ(singbox_get_pid(), 0);
  EXPECT_EQ(singbox_recover_ownership(), 0);
  int pid = -1;
  EXPECT_NE(runtime_state_get_pid(SINGBOX_PROCESS_KEY, &pid), 1);  // record deleted

  ASSERT_EQ(runtime_state_set_pid(SINGBOX_PROCESS_KEY, other), 0);
  EXPECT_EQ(singbox_stop(200), 0);
  singbox_stop_pid(other, 200);
  EXPECT_FALSE(gone(other));
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0);
}

// An engine that outlives SIGTERM is killed only while it is still the
// engine: this one turns into another program on SIGTERM (as a reused pid
// would look), and the late SIGKILL must not reach it.
TEST_F(SingboxProcessTest, LateKillSparesAPidThatIsNoLongerTheEngine) {
  const std::string script = root + "/bin/sing-box";
  const std::string ready = root + "/trap-set";
  spit(script, "#!/bin/sh\ntrap 'exec sleep 60' TERM\n: > '" + ready + "'\nwhile :; do sleep 0.05; done\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  const pid_t pid = spawn({script, "run", "-C", dir(), "-D", root + "/tmp/kestrelix"});
  ASSERT_EQ(singbox_pid_alive(pid), 1);
  // A SIGTERM before the trap is set would simply end it.
  for (int i = 0; i < 3000 && access(ready.c_str(), F_OK) != 0; ++i) usleep(10 * 1000);
  ASSERT_EQ(access(ready.c_str(), F_OK), 0);

  singbox_stop_pid(pid, 3000);
  EXPECT_TRUE(logged("sing-box did not exit within 3000ms, sending SIGKILL"));
  EXPECT_FALSE(gone(pid));
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "sleep");
}

TEST_F(SingboxProcessTest, InitManagedInstanceIsFoundButNeverAdopted) {
  const std::string conffile = root + "/pkg/config.json", workdir = root + "/pkg/work";
  spit(conffile, inbounds(kPort + 1));
  fs::create_directories(workdir);
  spit(root + "/etc/config/sing-box",
       "config sing-box 'main'\n\toption conffile '" + conffile + "'\n\toption workdir '" + workdir + "'\n");
  kx_uci_free_context();
  EXPECT_EQ(singbox_find_foreign_instance(), 0);
  const pid_t foreign = spawn({"sing-box", "run", "-c", conffile, "-D", workdir});
  EXPECT_EQ(singbox_find_foreign_instance(), foreign);
  EXPECT_EQ(singbox_recover_ownership(), 0);
  EXPECT_EQ(singbox_stop(200), 0);
  EXPECT_FALSE(gone(foreign));
}

TEST_F(SingboxProcessTest, CgroupLimitsWriteUnsetLimitsAsMaxAndSkipWithoutCgroupV2) {
  singbox_runtime_globals launch;
  launch.memory_high = 64 << 20;
  singbox_apply_cgroup_limits(4242, launch);
  EXPECT_TRUE(logged("cgroup v2 is unavailable; skipping MemoryHigh/MemoryMax"));

  spit(root + "/sys/fs/cgroup/cgroup.controllers", "cpu memory\n");
  const std::string group = root + SINGBOX_CGROUP_DIR;
  singbox_apply_cgroup_limits(4242, launch);
  EXPECT_EQ(slurp(group + "/memory.high"), "67108864");
  EXPECT_EQ(slurp(group + "/memory.max"), "max");
  EXPECT_EQ(slurp(group + "/cgroup.procs"), "4242");
  EXPECT_EQ(slurp(root + "/sys/fs/cgroup/cgroup.subtree_control"), "+memory");

  // The high limit removed, a hard one set: the old high limit is lifted.
  launch.memory_high = 0;
  launch.memory_max = 128 << 20;
  singbox_apply_cgroup_limits(4242, launch);
  EXPECT_EQ(slurp(group + "/memory.high"), "max");
  EXPECT_EQ(slurp(group + "/memory.max"), "134217728");

  // Neither set (or no pid): nothing is touched.
  fs::remove_all(group);
  launch.memory_max = 0;
  singbox_apply_cgroup_limits(4242, launch);
  launch.memory_max = 1;
  singbox_apply_cgroup_limits(0, launch);
  EXPECT_FALSE(fs::exists(group));
}

TEST_F(SingboxProcessTest, KillTimeoutSettingAcceptsOneToThirtySeconds) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 5000}, {"0", 5000}, {"31", 5000}, {"abc", 5000}, {"1", 1000}, {"30", 30000}};
  for (const auto &[value, ms] : cases) {
    SCOPED_TRACE(value);
    spit(root + "/etc/config/kestrelix",
         "config settings 'settings'\n" + (value.empty() ? "" : "\toption timeout_singbox_kill '" + value + "'\n"));
    kx_uci_free_context();
    EXPECT_EQ(singbox_kill_timeout_ms(), ms);
  }
}

TEST_F(SingboxProcessTest, ZombieCountsAsExited) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  for (int i = 0; i < 500 && proc_pid_not_zombie(child); ++i) usleep(10000);
  EXPECT_EQ(proc_pid_not_zombie(child), 0);
  EXPECT_EQ(singbox_pid_alive(child), 0);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(singbox_pid_alive(child), 0);
  EXPECT_EQ(singbox_pid_alive(getpid()), 1);
  EXPECT_EQ(singbox_pid_alive(0), 0);
}

}  // namespace
