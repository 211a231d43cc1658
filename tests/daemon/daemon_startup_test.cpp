// Start-up values and steps that can be checked without a running daemon
// (the TPROXY mark parser, the low-memory threshold and the restore of the
// list metadata indexes), the real daemon stopped at points of its
// start-up after its predecessor crashed with dnsmasq taken over, its
// first apply on a router short of memory, and its start on a configuration
// file that does not load.
#include "daemon/daemon_startup.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "daemon/list_metadata_restore.h"
#include "daemon/startup_record.h"
#include "daemon_unit_support.h"
#include "tests/apply/router_sandbox.h"
#include "tests/daemon/daemon_sandbox.h"

namespace {

using daemon_test::count_logged;
using daemon_test::read_file;
using daemon_test::tree;
using daemon_test::write_file;
using daemon_sandbox::log_of;

TEST(DaemonStartup, TproxyMarkNeedsAWholeNumberInRange) {
  struct row {
    const char *text;
    uint32_t mark;
  };
  const row rows[] = {{"0x20000", 0x20000},    {"131072", 0x20000},   {"0400000", 0x20000}, {"4294967295", 0xffffffff},
                      {"0", 0x10000},          {"abc", 0x10000},      {"12abc", 0x10000},   {"", 0x10000},
                      {"4294967296", 0x10000}, {"-1", 0x10000},       {"-4294967295", 0x10000},
                      {" 5", 0x10000},         {"0x", 0x10000},       {"99999999999999999999999", 0x10000}};
  for (const row &r : rows) EXPECT_EQ(daemon_tproxy_mark_parse(r.text), r.mark) << '"' << r.text << '"';
  EXPECT_EQ(daemon_tproxy_mark_parse(nullptr), 0x10000u);
}

TEST(DaemonStartup, LowMemoryModeUpTo256MiB) {
  EXPECT_EQ(daemon_low_memory_for(262144), 1);
  EXPECT_EQ(daemon_low_memory_for(262145), 0);
  EXPECT_EQ(daemon_low_memory_for(1), 1);
  EXPECT_EQ(daemon_low_memory_for(0), 0);  // unknown is not low
}

TEST(ListMetadataRestore, OnlyMissingLiveCopiesAreRestored) {
  tree t;
  list_metadata_paths paths;
  paths.live_dir = t.root() + "/live";
  paths.stale_dir = t.root() + "/stale";
  mkdir(paths.stale_dir.c_str(), 0755);
  mkdir((paths.stale_dir + "/geoip").c_str(), 0755);
  write_file(paths.stale_dir + "/community_lists_cache.json", "{\"stale\":1}");
  write_file(paths.stale_dir + "/geoip/index.json", "{\"stale\":2}");
  chmod((paths.stale_dir + "/community_lists_cache.json").c_str(), 0600);
  struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
  utimensat(AT_FDCWD, (paths.stale_dir + "/community_lists_cache.json").c_str(), times, 0);
  // A live GeoIP index, even an old one, is kept.
  mkdir(paths.live_dir.c_str(), 0755);
  mkdir((paths.live_dir + "/geoip").c_str(), 0755);
  write_file(paths.live_dir + "/geoip/index.json", "{\"live\":1}");

  EXPECT_EQ(list_metadata_restore(paths), 1);
  EXPECT_EQ(read_file(paths.live_dir + "/community_lists_cache.json"), "{\"stale\":1}");
  EXPECT_EQ(read_file(paths.live_dir + "/geoip/index.json"), "{\"live\":1}");
  struct stat st {};
  ASSERT_EQ(stat((paths.live_dir + "/community_lists_cache.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
  EXPECT_EQ(count_logged("[lists_loader] Restored 1 persistent metadata index file(s)"), 1);

  // Nothing left to restore the second time.
  EXPECT_EQ(list_metadata_restore(paths), 0);
}

TEST(ListMetadataRestore, UnpreparedDirectoriesSkipTheRestore) {
  tree t;
  list_metadata_paths paths;
  write_file(t.root() + "/file", "");
  paths.live_dir = t.root() + "/file/live";  // below a regular file
  paths.stale_dir = t.root() + "/stale";
  EXPECT_EQ(list_metadata_restore(paths), -1);
  EXPECT_EQ(count_logged("[lists_loader] Failed to prepare metadata cache directories before restore"), 1);
  EXPECT_EQ(count_logged("[daemon] Failed to restore persistent list metadata before ubus startup"), 1);
}

// A stop at any point of a start-up that found the takeover of a crashed
// predecessor (dnsmasq pointed at the engine's DNS listener, no engine)
// gives the owner's DNS back: a signal before the handlers exist waits for
// them instead of killing the daemon in the middle of its start-up.
enum class stop_at {
  before_handlers,  // the daemon holds at its start-up hook
  dnsmasq_step,     // a start-up step waits for the dnsmasq init script
  log_line,         // once the daemon logged the line
};

struct stop_point {
  const char *name;
  stop_at how;
  const char *line;
};

const stop_point kStopPoints[] = {
    {"BeforeTheSignalHandlersExist", stop_at::before_handlers, nullptr},
    {"WhileAStartUpStepWaitsForDnsmasq", stop_at::dnsmasq_step, nullptr},
    {"OnceTheLoopRuns", stop_at::log_line, "[daemon] Kestrelix daemon started"},
    {"DuringTheFirstCutover", stop_at::log_line, "[config_nftables] nftables setup completed (batch mode)"},
    {"AfterTheFirstApply", stop_at::log_line, "[config_reload] Configuration applied successfully"},
};

void PrintTo(const stop_point &point, std::ostream *out) { *out << point.name; }

constexpr int kApplyWait = 90000;  // lists, staged build and the engine's start under ASan
constexpr int kStopWait = 60000;

// The FIFO opened for writing once a reader holds at it (the daemon's hook or
// the init script stand-in); -1 when none came in time.
int open_when_read(const std::string &path, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

class StartUpStop : public ::testing::TestWithParam<stop_point> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(router_sandbox::enter(sb_)); }

  // A daemon that applied and then died outright, its engine with it.
  void crash_mid_takeover() {
    using daemon_sandbox::sandbox;
    const pid_t first = sb_.start({"-v", "daemon"});
    ASSERT_GT(first, 0);
    ASSERT_TRUE(sandbox::wait_for(first, "[config_reload] Configuration applied successfully", kApplyWait))
        << log_of(first);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_EQ(sb_.wait_exit(first, kStopWait), 128 + SIGKILL);
    const std::string engines = router_sandbox::engine_pids();
    ASSERT_FALSE(engines.empty());
    ASSERT_EQ(net_test::sh("kill -9 " + engines.substr(0, engines.find('\n'))), 0);
    for (int waited = 0; waited < kStopWait && !router_sandbox::engine_pids().empty(); waited += 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(router_sandbox::engine_pids(), "");
    ASSERT_NE(daemon_sandbox::read_text(sb_.config("dhcp")).find("127.0.0.42"), std::string::npos);
  }

  daemon_sandbox::sandbox sb_;
  router_sandbox::dnsmasq_reaper reaper_{sb_};
};

TEST_P(StartUpStop, GivesTheOwnersDnsBack) {
  using daemon_sandbox::sandbox;
  const stop_point &point = GetParam();
  ASSERT_NO_FATAL_FAILURE(crash_mid_takeover());

  // The daemon sees /etc/kestrelix as the test's state directory.
  const std::string hold = point.how == stop_at::before_handlers ? "startup-hold" : "dnsmasq-hold";
  std::vector<std::string> env;
  if (point.how != stop_at::log_line) {
    ASSERT_EQ(mkfifo((sb_.state_dir() + "/" + hold).c_str(), 0600), 0);
  }
  if (point.how == stop_at::before_handlers) env.push_back("KX_TEST_STARTUP_HOLD_FIFO=/etc/kestrelix/" + hold);
  if (point.how == stop_at::dnsmasq_step) {
    // The first call of the init script waits until the test lets it go.
    std::string script = daemon_sandbox::read_text(sb_.init_script("dnsmasq"));
    const size_t body = script.find('\n') + 1;
    script.insert(body, "[ -p /etc/kestrelix/" + hold + " ] && { cat /etc/kestrelix/" + hold +
                            " >/dev/null; rm -f /etc/kestrelix/" + hold + "; }\n");
    daemon_sandbox::write_text(sb_.init_script("dnsmasq"), script, 0755);
  }

  const pid_t pid = sb_.start({"-v", "daemon"}, env);
  ASSERT_GT(pid, 0);
  if (point.how == stop_at::log_line) {
    ASSERT_TRUE(sandbox::wait_for(pid, point.line, kApplyWait)) << log_of(pid);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
  } else {
    const int held = open_when_read(sb_.state_dir() + "/" + hold, kApplyWait);
    ASSERT_GE(held, 0) << log_of(pid);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    close(held);  // and the daemon goes on
  }

  EXPECT_EQ(sb_.wait_exit(pid, kStopWait), 0) << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, "[daemon] Received signal 15, shutting down"), 1) << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, "[daemon] Kestrelix daemon stopped"), 1);
  // A stop held at a start-up step ends the start-up there.
  if (point.how != stop_at::log_line) {
    EXPECT_EQ(sandbox::count(pid, "[daemon] Kestrelix daemon started"), 0) << log_of(pid);
  }
  EXPECT_EQ(router_sandbox::runtime_leftovers(sb_), "") << log_of(pid);
}

INSTANTIATE_TEST_SUITE_P(Points, StartUpStop, ::testing::ValuesIn(kStopPoints),
                         [](const ::testing::TestParamInfo<stop_point> &info) { return info.param.name; });

// A run that crashed mid-takeover leaves dnsmasq pointing at an engine that
// is gone. A daemon started then on a configuration file that does not load
// waits for the file, but gives the owner's DNS back first: the router's
// names resolve however long the owner takes to mend the file.
using StartUpOnABrokenFileAfterACrash = StartUpStop;
TEST_F(StartUpOnABrokenFileAfterACrash, GivesTheOwnersDnsBackWhileItWaits) {
  using daemon_sandbox::sandbox;
  ASSERT_NO_FATAL_FAILURE(crash_mid_takeover());
  sb_.write_config(daemon_sandbox::read_text(sb_.config()) + "\nconfig section 'oops\n");
  const pid_t pid = sb_.start({"-v", "daemon"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Stale DNS detected before first reload - restoring baseline DNS",
                                kStopWait))
      << log_of(pid);
  EXPECT_TRUE(daemon_sandbox::eventually(
      [&] { return daemon_sandbox::read_text(sb_.config("dhcp")).find("127.0.0.42") == std::string::npos; },
      kStopWait))
      << log_of(pid);
  // Still waiting with the owner's DNS back: the stop ends the wait itself,
  // before any other start-up step.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(sb_.wait_exit(pid, kStopWait), 0) << log_of(pid);
  const std::string waiting = "[daemon] Failed to load UCI package kestrelix: Parse error (EOF with unterminated ')";
  std::string line;
  for (const std::string &text : sandbox::texts(pid))
    if (text.starts_with(waiting)) line = text;
  ASSERT_FALSE(line.empty()) << log_of(pid);
  EXPECT_TRUE(daemon_sandbox::in_order(
      sandbox::texts(pid),
      {line, "[daemon] Stale DNS detected before first reload - restoring baseline DNS",
       "[daemon] Stop requested while waiting for a configuration file that loads", "[daemon] Kestrelix daemon finished"}))
      << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, "[daemon] Kestrelix daemon started"), 0) << log_of(pid);
}

// The daemon started on a configuration file that does not load (the
// owner's edit is half made), is missing or emptied knows nothing of the
// owner's settings: read as defaults, it would write them into the file,
// stop and disable the xray the owner runs outside it (manage_xray '0'),
// reconcile the sing-box and podkop services and take the router's DNS
// over. It names the file once and waits instead, changing nothing, and a
// stop ends the wait in order; a file deleted or emptied meanwhile does not
// end it. Once the file is put back, start-up goes on as usual and the
// first good load applies.
class StartUpOnAFileThatDoesNotLoad : public ::testing::TestWithParam<daemon_sandbox::unloadable_file> {};

TEST_P(StartUpOnAFileThatDoesNotLoad, WaitsForAFileThatLoadsAndChangesNothingMeanwhile) {
  using daemon_sandbox::sandbox;
  sandbox sb;
  ASSERT_NO_FATAL_FAILURE(router_sandbox::enter(sb, "\toption manage_xray '0'\n"));
  router_sandbox::dnsmasq_reaper reaper{sb};
  const std::string good = daemon_sandbox::read_text(sb.config());
  daemon_sandbox::leave_config(sb, GetParam(), good);
  auto file_now = [&] {
    return access(sb.config().c_str(), F_OK) == 0 ? daemon_sandbox::read_text(sb.config()) : "(none)";
  };
  const std::string left = file_now();
  sb.write_config("config sing-box 'main'\n\toption enabled '1'\n", "sing-box");
  const std::string calls = sb.state_dir() + "/init.calls";
  for (const char *script : {"sing-box", "xray", "podkop"})
    sb.write_init_script(script, std::string("echo \"") + script + " $1\" >> /etc/kestrelix/init.calls\nexit 0\n");
  // dnsmasq's stand-in records its calls too (each a restart of the owner's DNS).
  std::string dnsmasq = daemon_sandbox::read_text(sb.init_script("dnsmasq"));
  dnsmasq.insert(dnsmasq.find('\n') + 1, "echo \"$*\" >> /etc/kestrelix/dnsmasq.calls\n");
  daemon_sandbox::write_text(sb.init_script("dnsmasq"), dnsmasq, 0755);
  const std::string fw4 = net_test::sh_out("nft list table inet fw4");
  const std::string refusal = std::string("[daemon] Failed to load UCI package kestrelix: ") + GetParam().reason;
  // The line naming the file once it is logged (a parse error goes on with
  // its line and byte).
  auto waiting_line = [&](pid_t pid) {
    auto logged = [&] { return sandbox::count_prefix(pid, refusal) == 1; };
    if (!daemon_sandbox::eventually(logged, kStopWait)) return std::string();
    for (const std::string &text : sandbox::texts(pid))
      if (text.starts_with(refusal) && text.ends_with("; waiting for a file that loads")) return text;
    return std::string();
  };
  auto nothing_changed = [&](pid_t pid) {
    EXPECT_EQ(daemon_sandbox::read_text(calls), "") << log_of(pid);
    EXPECT_EQ(daemon_sandbox::read_text(sb.state_dir() + "/dnsmasq.calls"), "") << log_of(pid);
    EXPECT_EQ(router_sandbox::runtime_leftovers(sb), "") << log_of(pid);
    EXPECT_EQ(net_test::sh_out("nft list table inet fw4"), fw4);
    EXPECT_EQ(daemon_sandbox::read_text(sb.config("sing-box")), "config sing-box 'main'\n\toption enabled '1'\n");
  };
  // The one error line of a waiting daemon is the one naming the file.
  auto errors = [](pid_t pid) {
    std::vector<std::string> out;
    for (const daemon_sandbox::log_line &line : sandbox::log(pid))
      if (line.priority.ends_with(".err")) out.push_back(line.text);
    return out;
  };

  const pid_t stopped = sb.start({"daemon"});
  ASSERT_GT(stopped, 0);
  const std::string waiting = waiting_line(stopped);
  ASSERT_NE(waiting, "") << log_of(stopped);
  nothing_changed(stopped);
  ASSERT_EQ(kill(stopped, SIGTERM), 0);
  EXPECT_EQ(sb.wait_exit(stopped, kStopWait), 0) << log_of(stopped);
  EXPECT_TRUE(daemon_sandbox::in_order(
      sandbox::texts(stopped),
      {waiting, "[daemon] Stop requested while waiting for a configuration file that loads",
       "[daemon] Kestrelix daemon finished"}));
  EXPECT_EQ(errors(stopped), std::vector<std::string>{waiting}) << log_of(stopped);
  nothing_changed(stopped);
  EXPECT_EQ(file_now(), left);

  // The lock is free again: the next daemon takes it and waits the same way.
  const pid_t pid = sb.start({"daemon"});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(waiting_line(pid), waiting) << log_of(pid);
  nothing_changed(pid);
  EXPECT_EQ(file_now(), left);
  // Deleted or emptied in the middle of the mend, the file still holds no
  // configuration: the wait goes on over many rechecks (one each 50 ms at
  // the sandbox's pace).
  for (const char *midway : {"deleted", "emptied"}) {
    SCOPED_TRACE(midway);
    if (*midway == 'd')
      unlink(sb.config().c_str());
    else
      sb.write_config("");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(sandbox::count(pid, "[daemon] UCI package kestrelix loads now; continuing start-up"), 0) << log_of(pid);
    nothing_changed(pid);
  }
  EXPECT_EQ(errors(pid), std::vector<std::string>{waiting}) << log_of(pid);
  sb.write_config(good);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait)) << log_of(pid);
  EXPECT_TRUE(daemon_sandbox::in_order(
      sandbox::texts(pid),
      {waiting, "[daemon] UCI package kestrelix loads now; continuing start-up",
       "[daemon] sing-box autostart is enabled; stopping any init-managed process and disabling autostart",
       "[daemon] podkop stopped", "[daemon] Kestrelix daemon started"}));
  // The xray the owner keeps outside the daemon is left alone.
  EXPECT_EQ(daemon_sandbox::read_text(calls), "sing-box enabled\nsing-box disable\npodkop stop\npodkop disable\n");

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(sb.wait_exit(pid, kStopWait), 0) << log_of(pid);
  EXPECT_EQ(router_sandbox::runtime_leftovers(sb), "") << log_of(pid);
}

INSTANTIATE_TEST_SUITE_P(Edits, StartUpOnAFileThatDoesNotLoad, ::testing::ValuesIn(daemon_sandbox::kUnloadableFiles),
                         [](const auto &info) { return info.param.name; });

// The engine calls of one daemon run, from the stand-in's own record: the
// calls before the engine's own start (a temporary engine, such as the DNS
// pre-flight's, counts as a call), and the capability probes among all.
struct engine_calls {
  std::vector<std::string> before_start;
  int probes = 0;
  std::string text;
};

engine_calls read_engine_calls(const std::string &file) {
  engine_calls calls;
  calls.text = daemon_sandbox::read_text(file);
  bool started = false;
  size_t at = 0;
  while (at < calls.text.size()) {
    size_t end = calls.text.find('\n', at);
    if (end == std::string::npos) end = calls.text.size();
    const std::string line = calls.text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("run -C /tmp/kestrelix/sing-box.d ", 0) == 0) started = true;
    if (!started) calls.before_start.push_back(line);
    if (line.rfind("check -c /tmp/kx-", 0) == 0 && line.find("-probe-") != std::string::npos) ++calls.probes;
  }
  return calls;
}

// The daemon runs a private copy of the engine, first on its PATH, so the
// test can replace it without touching the binary other tests run.
class StartUpEngineCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(router_sandbox::enter(sb_));
    daemon_sandbox::mkdirs(sb_.state_dir() + "/bin");
    binary_ = sb_.state_dir() + "/bin/sing-box";
    ASSERT_EQ(net_test::sh("cp " KX_DOUBLES_BIN_DIR "/sing-box " + binary_), 0);
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", ("/etc/kestrelix/bin:" + saved_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  // One daemon run up to its first apply and its orderly stop: the engine
  // calls it made.
  engine_calls run_once() {
    using daemon_sandbox::sandbox;
    const std::string record = sb_.state_dir() + "/singbox.calls";
    unlink(record.c_str());
    const pid_t pid = sb_.start({"-v", "daemon"}, {"KX_SINGBOX_CALLS=/etc/kestrelix/singbox.calls"});
    EXPECT_GT(pid, 0);
    if (pid <= 0) return {};
    EXPECT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait))
        << log_of(pid);
    EXPECT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(sb_.wait_exit(pid, kStopWait), 0) << log_of(pid);
    return read_engine_calls(record);
  }

  daemon_sandbox::sandbox sb_;
  router_sandbox::dnsmasq_reaper reaper_{sb_};
  std::string binary_;
  std::string saved_path_;
};

TEST_F(StartUpEngineCalls, ProbesRunOncePerBinaryAndAWarmRestartAsksTheBinaryNothing) {
  const engine_calls cold = run_once();
  EXPECT_GT(cold.probes, 0) << cold.text;

  const engine_calls warm = run_once();
  EXPECT_EQ(warm.probes, 0) << warm.text;
  EXPECT_LE(warm.before_start.size(), 1u) << warm.text;
  EXPECT_EQ(warm.text.find("version"), std::string::npos) << "the version is known too\n" << warm.text;

  // A new binary (here the same content with a new modification time) is
  // asked again.
  struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(utimensat(AT_FDCWD, binary_.c_str(), times, 0), 0);
  const engine_calls replaced = run_once();
  EXPECT_EQ(replaced.probes, cold.probes) << replaced.text;
}

// The first apply of a 10.8 MiB configuration (a section with 307,200
// subnets beside the router's own) on a router short of memory: the
// section the daemon cannot hold is skipped with its reason, the others are
// steered, and the daemon lives on to its orderly stop. The daemon gets the
// memory a small router leaves it ($KX_TEST_HEAP_LIMIT_MB, a debug build's
// cap on the heap in use): 20 MiB hold the file (the heap in use is well
// under 1 MiB when it is read) but never the file and the subnets together.
// Under the sanitizer no block may pass 11 MiB either, so a buffer growing
// past the file's size without asking the allocator first would end the
// daemon in an abort.
TEST(StartUpMemory, ASectionTheMemoryCannotHoldIsSkippedAndTheOthersAreSteered) {
#ifdef NDEBUG
  GTEST_SKIP() << "the heap cap is a debug build's";
#endif
  using daemon_sandbox::sandbox;
  sandbox sb;
  router_sandbox::dnsmasq_reaper reaper(sb);
  ASSERT_NO_FATAL_FAILURE(router_sandbox::enter(sb));
  std::string big = "\nconfig section 'big'\n\toption connection_type 'vpn'\n\toption interface 'wg1'\n";
  char line[64];
  for (int i = 0; i < 307200; ++i) {
    snprintf(line, sizeof line, "\tlist user_subnets '10.%d.%d.%d/32'\n", i / 65536 + 10, i / 256 % 256, i % 256);
    big += line;
  }
  sb.write_config(daemon_sandbox::read_text(sb.config()) + big);

  // The daemon inherits this process's environment, so its sanitizer
  // options are changed here for the start.
  const char *asan = getenv("ASAN_OPTIONS");
  const std::string saved = asan ? asan : "";
  setenv("ASAN_OPTIONS", (saved + ":allocator_may_return_null=1:max_allocation_size_mb=11").c_str(), 1);
  const pid_t pid = sb.start({"-v", "daemon"}, {"KX_TEST_HEAP_LIMIT_MB=20"});
  setenv("ASAN_OPTIONS", saved.c_str(), 1);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait))
      << log_of(pid);
  EXPECT_GE(sandbox::count(pid, "[section_parser] Failed to allocate user_subnets array"), 1) << log_of(pid);
  EXPECT_GE(sandbox::count(pid, "[config_loader] Section big skipped due to UCI parse/validation failure"), 1);
  // The office subnet is marked for its VPN, the example domains go
  // through the engine; none of the big section's subnets is steered.
  const std::string table = net_test::sh_out("nft list table inet kestrelix");
  EXPECT_NE(table.find("10.20.0.0/16"), std::string::npos) << table;
  EXPECT_EQ(table.find("10.10.0.1"), std::string::npos);
  EXPECT_EQ(net_test::sh("grep -rqs example.com " + sb.tmp_dir() + "/kestrelix/sing-box.d"), 0);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(sb.wait_exit(pid, kStopWait), 0) << log_of(pid);
  EXPECT_EQ(router_sandbox::runtime_leftovers(sb), "") << log_of(pid);
}

}  // namespace
