// The helper-need flags of services_status: which configuration marks each
// helper needed, what the applied runtime adds, and the bootstrap runtime's
// own xray; whether the applied runtime counts as in force. The replies of
// get_logs, one whose memory was refused among them; the real daemon held to
// its bound of get_logs workers while logread hangs, and to the cap of
// dhcp_leases on a leases file past what one reply carries.
#include "daemon/status_methods.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "apply/singbox_process.h"
#include "core/runtime_state.h"
#include "bus_calls.h"
#include "cpu_cost.h"
#include "daemon_sandbox.h"
#include "daemon_unit_support.h"
#include "named_process.h"
#include "platform/blobmsg_json.h"
#include "platform/fallible_alloc.h"
#include "process_stats.h"

namespace {

using daemon_test::tree;

std::string get_logs_reply_text(const get_logs_result &read) {
  blob_buf b;
  blobmsg_buf_init(&b);
  get_logs_reply(read, &b);
  std::string out;
  blobmsg_format_json_body(&out, blob_data(b.head()), blob_len(b.head()), true, false);
  return out;
}

// The memory for the text is asked for before the log is read: a refusal
// fails the one request with its own error, the reader's failure with
// another.
TEST(GetLogs, RefusedMemoryFailsTheRequestWithItsOwnError) {
  alloc_refuse_above(64 * 1024);
  const get_logs_result refused = get_logs_read({" kestrelix["});
  alloc_refuse_above(0);
  EXPECT_EQ(refused.result, -1);
  EXPECT_FALSE(refused.allocated);
  const struct {
    get_logs_result read;
    const char *reply;
  } cases[] = {
      {refused, R"({"ok":false,"error":"Memory allocation failed","logs":""})"},
      {{-1, true, ""}, R"({"ok":false,"error":"Failed to read logs","logs":""})"},
      {{0, true, ""}, R"({"ok":true,"logs":"No logs found"})"},
      {{0, true, "a line\n"}, R"({"ok":true,"logs":"a line\n"})"},
  };
  for (const auto &c : cases) EXPECT_EQ(get_logs_reply_text(c.read), c.reply);
}

std::string flags_of(const services_needs &n) {
  static const char *const names[SERVICE_NEED_COUNT] = {"xray", "trusttunnel", "openflux", "naive",
                                                        "fptn", "opera",       "zapret2"};
  std::string out;
  for (int i = 0; i < SERVICE_NEED_COUNT; ++i)
    if (n.flag[i]) out += (out.empty() ? "" : ",") + std::string(names[i]);
  return out;
}

TEST(ServicesStatusNeeds, EachConfigurationMarksItsHelper) {
  struct row {
    const char *options;  // of one section named "s1"
    const char *needed;
  };
  const row rows[] = {
      {"\toption proxy_config_type 'xray'\n", "xray"},
      {"\toption chain_proxy_type 'xray'\n", "xray"},
      {"\toption failover_enabled '1'\n\toption failover_proxy_type 'xray'\n", "xray"},
      // A reserve that is switched off needs nothing.
      {"\toption failover_proxy_type 'xray'\n", ""},
      {"\toption chain_proxy_type 'trusttunnel'\n", "trusttunnel"},
      {"\toption proxy_config_type 'openflux'\n", "openflux"},
      {"\toption proxy_string 'naive+https://u:p@example.net'\n", "naive"},
      {"\toption proxy_config_type 'fptn'\n", "fptn"},
      {"\toption failover_enabled '1'\n\toption failover_proxy_type 'fptn'\n", "fptn"},
      // An FPTN reserve of a vpn-type failover is an interface, not a client.
      {"\toption failover_enabled '1'\n\toption failover_type 'vpn'\n\toption failover_proxy_type 'fptn'\n", ""},
      {"\toption proxy_config_type 'opera'\n", "opera"},
      // The local Opera proxy reached through any of the three outbound texts.
      {"\toption proxy_config_type 'outbound'\n"
       "\toption outbound_json '{\"type\":\"http\",\"server\":\"127.0.0.1\",\"server_port\":18080}'\n",
       "opera"},
      {"\toption chain_outbound_json '{\"type\":\"http\",\"server\":\"127.0.0.1\",\"server_port\":18080}'\n", "opera"},
      {"\toption failover_enabled '1'\n"
       "\toption failover_outbound_json '{\"type\":\"http\",\"server\":\"127.0.0.1\",\"server_port\":18080}'\n",
       "opera"},
      {"\toption failover_outbound_json '{\"type\":\"http\",\"server\":\"127.0.0.1\",\"server_port\":18080}'\n", ""},
      {"\toption outbound_json '{\"type\":\"http\",\"server\":\"127.0.0.1\",\"server_port\":8080}'\n", ""},
      // Disabled and block sections need nothing.
      {"\toption enabled '0'\n\toption proxy_config_type 'xray'\n", ""},
      {"\toption connection_type 'block'\n\toption proxy_config_type 'xray'\n", ""},
  };
  for (const row &r : rows) {
    tree t;
    t.write_package(std::string("config section 's1'\n") + r.options);
    services_need_flags f = services_status_need_flags(false, {});
    EXPECT_EQ(flags_of(f.needed), r.needed) << r.options;
    EXPECT_EQ(flags_of(f.configured), r.needed) << r.options;
    EXPECT_EQ(flags_of(f.applied), "") << r.options;
  }
}

TEST(ServicesStatusNeeds, TheSectionNamedOperaNeedsTheOperaProxy) {
  tree t;
  t.write_package("config section 'opera'\n\toption proxy_config_type 'url'\n");
  EXPECT_EQ(flags_of(services_status_need_flags(false, {}).needed), "opera");
}

TEST(ServicesStatusNeeds, TheAppliedRuntimeAndTheBootstrapAddTheirNeeds) {
  tree t;
  t.write_package("config section 's1'\n\toption proxy_config_type 'naive'\n");
  daemon_test::write_file(t.root() + "/tmp/kestrelix/status.json",
                          R"({"_globals":{"xray_needed":false,"fptn_needed":true,"zapret2_needed":true,)"
                          R"("opera_needed":"yes"}})");
  bootstrap_runtime_helper_view whitelist;
  whitelist.active = true;
  whitelist.mode = BOOTSTRAP_MODE_WHITELIST;
  whitelist.xray_planned = true;

  // Not applied: the document is not read.
  services_need_flags f = services_status_need_flags(false, {});
  EXPECT_EQ(flags_of(f.needed), "naive");
  EXPECT_EQ(flags_of(f.applied), "");

  // Applied: booleans only; zapret2 is applied but never needed.
  f = services_status_need_flags(true, {});
  EXPECT_EQ(flags_of(f.applied), "fptn,zapret2");
  EXPECT_EQ(flags_of(f.needed), "naive,fptn");
  EXPECT_EQ(flags_of(f.configured), "naive");

  // A bootstrap runtime routing through xray needs and applies xray, the
  // configuration alone does not.
  f = services_status_need_flags(false, whitelist);
  EXPECT_EQ(flags_of(f.needed), "xray,naive");
  EXPECT_EQ(flags_of(f.applied), "xray");
  EXPECT_EQ(flags_of(f.configured), "naive");

  whitelist.xray_planned = false;
  whitelist.xray_bridge_ready = true;
  EXPECT_EQ(flags_of(services_status_need_flags(false, whitelist).applied), "xray");
  whitelist.active = false;
  EXPECT_EQ(flags_of(services_status_need_flags(false, whitelist).applied), "");
}

// The status looks for the engine where the daemon runs it: with the fixed
// paths under another root, the engine's configuration directory is there
// too, and an engine the daemon launched on it is the applied runtime's.
TEST(ServicesStatusNeeds, TheAppliedRuntimeIsTheEngineOnTheDaemonsOwnConfigurationDirectory) {
  tree t;
  const std::string dir = t.root() + "/tmp/kestrelix/sing-box.d";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  daemon_test::write_file(dir + "/20-inbounds.json", "{\"inbounds\": []}\n");
  const std::string bin = std::string(KX_DOUBLES_BIN_DIR) + "/sing-box", work = t.root() + "/tmp/kestrelix";
  const pid_t engine = fork();
  if (engine == 0) {
    setenv("KX_SINGBOX_NO_LISTEN", "1", 1);
    execl(bin.c_str(), "sing-box", "run", "-C", dir.c_str(), "-D", work.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(engine, 0);
  ASSERT_TRUE(named_process_wait_started(engine, "sing-box", {"sing-box", "run", "-C", dir, "-D", work}));
  ASSERT_EQ(runtime_state_set_pid(SINGBOX_PROCESS_KEY, engine), 0);

  // Without its status document the runtime was never applied.
  EXPECT_FALSE(services_runtime_applied());
  daemon_test::write_file(t.root() + "/tmp/kestrelix/status.json", "{\"_globals\":{}}");
  EXPECT_TRUE(services_runtime_applied());
  EXPECT_EQ(singbox_is_running(), 1);  // what singbox_status reports agrees

  kill(engine, SIGTERM);
  ASSERT_EQ(waitpid(engine, nullptr, 0), engine);
  EXPECT_FALSE(services_runtime_applied());
}

constexpr int kDaemonWait = 60000;  // a start under ASan on a busy machine takes tens of seconds
constexpr const char *kBusy = R"({"ok":false,"error":"busy"})";

// The real daemon on a broker of its own, at its nominal periods, so that
// its threads come and go with the requests of the test.
class StatusDaemon : public ::testing::Test {
 protected:
  void start(const std::vector<std::string> &env = {}) {
    sb.write_config("config settings 'settings'\n\toption log_level 'debug'\n");
    ubusd = daemon_sandbox::spawn_ubusd(sb.bus_socket());
    ASSERT_GT(ubusd, 0);
    pid = sb.start({"daemon"}, env, 1);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(daemon_sandbox::sandbox::wait_for(pid, "[daemon] ubus connected", kDaemonWait))
        << daemon_sandbox::log_of(pid);
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGTERM);
      sb.wait_exit(pid, kDaemonWait);
    }
    daemon_sandbox::stop_process(ubusd);
  }
  daemon_sandbox::sandbox sb;
  pid_t ubusd = -1;
  pid_t pid = -1;
};

// 200 get_logs at once while logread never ends: the daemon runs its bound of
// workers, each with its one logread, answers the rest "busy" at once, and
// the workers it runs answer once the reader gives logread up.
TEST_F(StatusDaemon, GetLogsPastItsBoundAreBusyWhileLogreadHangs) {
  start({"KX_LOGREAD_MODE=hang"});
  // Start-up work (the first apply, its DNS checks) may hold a few threads
  // of its own meanwhile.
  constexpr int kOtherThreads = 4;
  const int threads_before = process_thread_count(pid);
  const int processes_before = process_descendants(pid);
  bus_calls calls(sb.bus_socket());
  ASSERT_TRUE(calls.ok());
  constexpr size_t kCalls = 200;
  for (size_t i = 0; i < kCalls; ++i) calls.send("get_logs");
  int most_threads = 0, most_logreads = 0, most_processes = 0;
  const auto watched = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (calls.completed() < kCalls && std::chrono::steady_clock::now() < watched) {
    calls.take(50);
    most_threads = std::max(most_threads, process_thread_count(pid));
    most_logreads = std::max(most_logreads, process_descendants(pid, "logread"));
    most_processes = std::max(most_processes, process_descendants(pid));
  }
  EXPECT_LE(most_threads, threads_before + static_cast<int>(GET_LOGS_WORKERS_MAX) + kOtherThreads)
      << threads_before << " before";
  // Each logread under the shell that starts it.
  EXPECT_LE(most_logreads, static_cast<int>(GET_LOGS_WORKERS_MAX));
  EXPECT_LE(most_processes, processes_before + 2 * static_cast<int>(GET_LOGS_WORKERS_MAX) + kOtherThreads);
  // logread is waited for 10 s per line, 20 s in all.
  ASSERT_TRUE(calls.wait_all(kDaemonWait)) << calls.completed() << " of " << kCalls;
  // A worker answers with what it read, or with the reader's failure once
  // logread was given up and no log file is there to read instead.
  size_t busy = 0, read = 0;
  for (size_t i = 0; i < kCalls; ++i) {
    const std::string reply = calls.reply(i);
    if (reply == kBusy)
      ++busy;
    else if (reply.rfind(R"({"ok":true,"logs":")", 0) == 0 ||
             reply == R"({"ok":false,"error":"Failed to read logs","logs":""})")
      ++read;
    else
      ADD_FAILURE() << i << ": " << reply;
  }
  EXPECT_EQ(read, GET_LOGS_WORKERS_MAX);
  EXPECT_EQ(busy, kCalls - GET_LOGS_WORKERS_MAX);
  EXPECT_TRUE(daemon_sandbox::eventually([&] { return process_descendants(pid, "logread") == 0; }, kDaemonWait));
}

// Leases files past what one reply carries: the reply holds the leases that
// fit and says it was cut, whether the file runs on with lines that are no
// leases (read up to the cap, no further) or with leases whose reply outgrows
// the file's bytes (taken up to the reply's room). The loop reads no more than
// the cap: a file 64 times past it costs the loop what one just past it does.
TEST_F(StatusDaemon, DhcpLeasesPastTheCapAnswerWhatFitsAndSaySo) {
  start();
  const std::string path = sb.tmp_dir() + "/dhcp.leases";
  std::string leases;
  for (int i = 0; i < 1000; ++i)
    leases += "1700000000 aa:bb:cc:dd:ee:ff 10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
              " host" + std::to_string(i) + " *\n";
  const std::string no_lease = std::string(100, 'x') + "\n";
  std::string just_past = leases;
  while (just_past.size() <= DHCP_LEASES_MAX) just_past += no_lease;
  std::string far_past = just_past;
  while (far_past.size() < 64 * DHCP_LEASES_MAX) far_past += no_lease;
  std::string dense;  // a lease of 8 bytes takes about 40 in the reply
  while (dense.size() < DHCP_LEASES_MAX / 2) dense += "1 m i h\n";

  auto call = [&](const std::string &text, int64_t *loop_ns) {
    daemon_sandbox::write_text(path, text);
    bus_calls c(sb.bus_socket());
    const int64_t before = process_thread_cpu_ns(pid, pid);
    c.send("dhcp_leases");
    EXPECT_TRUE(c.wait_all(kDaemonWait));
    if (loop_ns) *loop_ns = process_thread_cpu_ns(pid, pid) - before;
    return json_ptr(json_tokener_parse(c.reply(0).c_str()));
  };
  auto leases_in = [](const json_ptr &reply) {
    json_object *list = nullptr;
    return json_object_object_get_ex(reply.get(), "leases", &list) ? json_object_array_length(list) : 0;
  };
  auto truncated = [](const json_ptr &reply) {
    json_object *flag = nullptr;
    return json_object_object_get_ex(reply.get(), "truncated", &flag) && json_object_get_boolean(flag);
  };

  int64_t least_just = INT64_MAX, least_far = INT64_MAX;
  for (int round = 0; round < 3; ++round) {
    int64_t ns = 0;
    json_ptr reply = call(just_past, &ns);
    least_just = std::min(least_just, ns);
    EXPECT_EQ(leases_in(reply), 1000u);
    EXPECT_TRUE(truncated(reply));
    reply = call(far_past, &ns);
    least_far = std::min(least_far, ns);
    EXPECT_EQ(leases_in(reply), 1000u);
    EXPECT_TRUE(truncated(reply));
  }
  EXPECT_LT(static_cast<double>(least_far), CPU_COST_RATIO_MAX * static_cast<double>(least_just))
      << least_far << " ns against " << least_just << " ns";

  json_ptr reply = call(dense, nullptr);
  ASSERT_TRUE(reply);
  EXPECT_GT(leases_in(reply), 10000u);
  EXPECT_LT(leases_in(reply), dense.size() / 8);
  EXPECT_TRUE(truncated(reply));
  // A file within the cap is answered whole, without the flag.
  reply = call(leases, nullptr);
  EXPECT_EQ(leases_in(reply), 1000u);
  EXPECT_FALSE(truncated(reply));
  json_object *first = json_object_array_get_idx(json_member(reply.get(), "leases"), 0);
  EXPECT_STREQ(json_object_to_json_string_ext(first, JSON_C_TO_STRING_PLAIN),
               R"({"ip":"10.0.0.0","mac":"aa:bb:cc:dd:ee:ff","hostname":"host0"})");
}

}  // namespace
