// The custom fragment editor through the sandbox bus with the real daemon
// and the sing-box stand-in: saves answered in order, a delete the live
// configuration refuses, a check that outlives its time while status still
// answers, a paced flood of the largest fragments held to the queue's bound
// and the stop after it, and validation without sing-box. Also the fragment
// rules and the engine-like merge on their own.
#include "singbox/custom_editor.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_calls.h"
#include "daemon/custom_editor_methods.h"
#include "daemon/daemon_sandbox.h"
#include "env_var_guard.h"
#include "json_test_util.h"
#include "process_stats.h"
#include "run_binary.h"
#include "singbox/custom_fragment.h"
#include "singbox/singbox_runtime_view.h"

namespace {

using daemon_sandbox::sandbox;
using daemon_sandbox::spawn_ubusd;
using daemon_sandbox::stop_process;

constexpr int kWait = 30000;
constexpr const char kLiveOutbounds[] = R"({"outbounds":[{"type":"direct","tag":"direct-out"}]})";

class EditorBus : public ::testing::Test {
 protected:
  void start(const std::vector<std::string> &env = {}, const std::vector<std::string> &ubusd_env = {}) {
    // Freed memory goes back at once: the peak is what the daemon held.
    env_var_guard asan({"ASAN_OPTIONS"});
    const char *options = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(options ? options : "") + ":quarantine_size_mb=16").c_str(), 1);
    sb.write_config("config settings 'settings'\n\toption log_level 'debug'\n");
    daemon_sandbox::mkdirs(live());
    daemon_sandbox::write_text(live() + "/30-outbounds.json", kLiveOutbounds);
    ubusd = spawn_ubusd(sb.bus_socket(), ubusd_env);
    ASSERT_GT(ubusd, 0);
    pid = sb.start({"daemon"}, env);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] ubus connected", kWait));
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGTERM);
      sb.wait_exit(pid, kWait);
    }
    stop_process(ubusd);
  }
  std::string live() const { return sb.tmp_dir() + "/kestrelix/sing-box.d"; }
  std::string fragments() const { return sb.state_dir() + "/sing-box.d"; }

  std::string call(const std::string &method, const std::string &args = "") {
    std::vector<std::string> a = {"-s", sb.bus_socket(), "-t", "60", "-S", "call", "kestrelix", method};
    if (!args.empty()) a.push_back(args);
    run_result r = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/ubus", a);
    if (r.status != 0) return "status " + std::to_string(r.status);
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The call in a child process; its reply lands in the file.
  pid_t call_async(const std::string &method, const std::string &args, const std::string &reply_file) {
    pid_t c = fork();
    if (c == 0) {
      daemon_sandbox::write_text(reply_file, call(method, args));
      _exit(0);
    }
    return c;
  }
  // Waits until `path` holds at least `lines` lines that contain `text`.
  static bool wait_lines(const std::string &path, const std::string &text, int lines) {
    for (int waited = 0; waited < kWait; waited += 20) {
      std::string content = daemon_sandbox::read_text(path);
      int found = 0;
      for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) found++;
      if (found >= lines) return true;
      usleep(20000);
    }
    return false;
  }
  static void wait_child(pid_t c) {
    int status = 0;
    waitpid(c, &status, 0);
  }
  static std::string args(const std::string &name, const std::string &content) {
    json_ptr a(json_object_new_object());
    json_object_object_add(a.get(), "name", json_object_new_string(name.c_str()));
    if (!content.empty()) json_object_object_add(a.get(), "content", json_object_new_string(content.c_str()));
    return json_object_to_json_string_ext(a.get(), JSON_C_TO_STRING_PLAIN);
  }

  sandbox sb;
  pid_t ubusd = -1;
  pid_t pid = -1;
};

TEST_F(EditorBus, SavesAreCheckedAndAnsweredInOrder) {
  // The first save's engine check is held long enough that the second
  // request is sent only once the first is certainly being worked on.
  // The bus's trace says when the first request has reached the daemon: the
  // engine's call record alone does not, as the daemon may call the engine
  // for itself at start-up.
  const std::string trace = sb.root() + "/ubusd.trace";
  start({"KX_SINGBOX_SLEEP_MS=1000"}, {"KX_UBUSD_TRACE=" + trace});
  std::string first = R"({"outbounds":[{"type":"direct","tag":"one"}]})";
  std::string second = R"({"outbounds":[{"type":"direct","tag":"two"}]})";
  pid_t c1 = call_async("custom_editor_save", args("my-frag.json", first), sb.root() + "/r1");
  ASSERT_TRUE(wait_lines(trace, "invoke custom_editor_save", 1));
  pid_t c2 = call_async("custom_editor_save", args("my-frag.json", second), sb.root() + "/r2");
  wait_child(c1);
  wait_child(c2);
  const std::string saved =
      R"("check":"passed","detail":"full sing-box config check passed","sections":{"inbounds":0,"outbounds":1,)"
      R"("route_rules":0,"dns_servers":0,"dns_rules":0},"saved":true})";
  EXPECT_EQ(daemon_sandbox::read_text(sb.root() + "/r1"), R"({"ok":true,"name":"my-frag.json",)" + saved);
  EXPECT_EQ(daemon_sandbox::read_text(sb.root() + "/r2"), R"({"ok":true,"name":"my-frag.json",)" + saved);
  EXPECT_EQ(daemon_sandbox::read_text(fragments() + "/my-frag.json"), second);
  struct stat st {};
  ASSERT_EQ(stat((fragments() + "/my-frag.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A tag the live configuration already has is refused by the engine.
  std::string dup = call("custom_editor_validate", args("dup.json", kLiveOutbounds));
  EXPECT_NE(dup.find(R"("code":"validation_failed")"), std::string::npos) << dup;
  EXPECT_NE(dup.find("duplicate outbound"), std::string::npos) << dup;
  EXPECT_EQ(call("custom_editor_validate", args("x..y.json", "{}")),
            R"({"ok":false,"code":"validation_failed","error":"name must be a safe .json basename"})");
  EXPECT_EQ(call("custom_editor_validate", args("empty.json", "{}")),
            R"({"ok":false,"code":"validation_failed","error":"custom fragment must not be empty"})");
  EXPECT_EQ(call("custom_editor_get", args("missing.json", "")).find(R"({"ok":false,"code":"not_found")"), 0u);

  // A link in the fragment directory is never listed.
  ASSERT_EQ(symlink("/etc/passwd", (fragments() + "/link.json").c_str()), 0);
  std::string files = call("custom_editor_files");
  EXPECT_NE(files.find(R"("name":"my-frag.json")"), std::string::npos) << files;
  EXPECT_EQ(files.find("link.json"), std::string::npos) << files;
  EXPECT_NE(files.find(R"("runtime_tags":{"inbounds":[],"outbounds":["direct-out"]})"), std::string::npos) << files;

  std::string uuid = call("custom_editor_generate", R"({"kind":"uuid"})");
  EXPECT_EQ(uuid.find(R"({"ok":true,"kind":"uuid","value":")"), 0u) << uuid;
  std::string keys = call("custom_editor_generate", R"({"kind":"reality_keypair"})");
  EXPECT_NE(keys.find(R"("private_key":")"), std::string::npos) << keys;
  EXPECT_EQ(keys.find(R"("value")"), std::string::npos) << keys;
}

TEST_F(EditorBus, ADeleteTheLiveConfigurationRefusesKeepsTheFile) {
  start();
  daemon_sandbox::mkdirs(fragments());
  daemon_sandbox::write_text(fragments() + "/keep.json", R"({"outbounds":[{"type":"direct","tag":"k"}]})");
  daemon_sandbox::write_text(live() + "/10-dns.json",
                             R"({"dns":{"servers":[{"type":"udp","tag":"x","server":"8.8.8.8","port":53}]}})");
  std::string reply = call("custom_editor_delete", args("keep.json", ""));
  EXPECT_EQ(reply.find(R"({"ok":false,"code":"validation_failed","error":"FATAL[0000] decode config at )"), 0u)
      << reply;
  EXPECT_EQ(access((fragments() + "/keep.json").c_str(), F_OK), 0);
  unlink((live() + "/10-dns.json").c_str());
  EXPECT_EQ(call("custom_editor_delete", args("keep.json", "")),
            R"({"ok":true,"name":"keep.json","check":"passed","detail":"full sing-box config check passed",)"
            R"("deleted":true})");
  EXPECT_NE(access((fragments() + "/keep.json").c_str(), F_OK), 0);
}

TEST_F(EditorBus, ASleepingCheckTimesOutWhileStatusStillAnswers) {
  const std::string calls = sb.tmp_dir() + "/singbox.calls";  // the daemon's /tmp
  start({"KX_SINGBOX_SLEEP_MS=40000", "KX_SINGBOX_CALLS=/tmp/singbox.calls"});
  pid_t c = call_async("custom_editor_validate", args("slow.json", R"({"route":{}})"), sb.root() + "/slow");
  // The status is asked once the check is certainly running (and sleeping).
  EXPECT_TRUE(wait_lines(calls, "check", 1));
  auto t0 = std::chrono::steady_clock::now();
  std::string status = call("custom_editor_status");
  // The check sleeps 40 s: a status queued behind it would take that long.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(status.find(R"({"ok":true,"version":"0.8.5-r44","config_dir":"/etc/kestrelix/sing-box.d",)"
                        R"("runtime_available":true,"sing_box_available":true,)"),
            0u)
      << status;
  wait_child(c);
  EXPECT_EQ(daemon_sandbox::read_text(sb.root() + "/slow"),
            R"({"ok":false,"code":"validation_failed","error":"sing-box check timed out after 15 seconds"})");
}

// A paced flood of the largest fragments while the first one's check runs
// long: past its bound the queue answers "busy" at once, so the daemon holds
// two fragments, not the flood; the stop answers the running and the queued
// one at once instead of working through their checks, and ends in seconds.
TEST_F(EditorBus, APacedFloodStaysWithinTheQueueBoundAndTheStopAnswersAtOnce) {
  const std::string calls_file = sb.tmp_dir() + "/singbox.calls";  // the daemon's /tmp
  // The broker drops a call its owner has too much unread to take; the
  // trace counts those, which no daemon can answer.
  const std::string trace = sb.root() + "/ubusd.trace";
  start({"KX_SINGBOX_SLEEP_MS=30000", "KX_SINGBOX_CALLS=/tmp/singbox.calls"}, {"KX_UBUSD_TRACE=" + trace});
  const std::string fragment = R"({"route":{},"pad":")" + std::string(CUSTOM_FRAGMENT_MAX - 8192, 'p') + "\"}";
  // The start-up's own sing-box calls (which sleep too) hold the loop until
  // they time out.
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Kestrelix daemon started", kWait));
  bus_calls calls(sb.bus_socket());
  ASSERT_TRUE(calls.ok());
  ASSERT_EQ(process_reset_peak_rss(pid), 0);
  const int64_t before_kib = process_peak_rss_kib(pid);
  calls.send("custom_editor_validate", args("q0.json", fragment));
  // The first check runs (and sleeps) before the others come.
  auto checking = [&] { return daemon_sandbox::read_text(calls_file).find("check -C /tmp/kxce-check.") != std::string::npos; };
  for (int i = 0; i < 600 && !checking(); i++) calls.take(50);
  ASSERT_TRUE(checking());
  constexpr size_t kCalls = 100;
  calls.send_paced("custom_editor_validate", args("q1.json", fragment), kCalls - 1, 5);
  // Once status (answered on the loop) is back, the daemon has taken every
  // call before it from the bus.
  ASSERT_TRUE(calls.wait(calls.send("custom_editor_status"), kWait));
  const int64_t grown_kib = process_peak_rss_kib(pid) - before_kib;
  const daemon_sandbox::stop_timing stop =
      daemon_sandbox::stop_with_calls(sb, pid, calls, trace, "custom_editor_validate", kWait);
  EXPECT_EQ(calls.completed() + stop.dropped, calls.sent());

  const std::string busy = R"({"ok":false,"code":"busy","error":"busy"})";
  const std::string stopping = R"({"ok":false,"code":"stopping","error":"daemon is stopping"})";
  size_t busy_count = 0;
  EXPECT_EQ(calls.reply(0), stopping);  // its check was still running
  EXPECT_EQ(calls.reply(1), stopping);  // queued behind it
  for (size_t i = 2; i < kCalls; ++i) busy_count += calls.reply(i) == busy;
  EXPECT_EQ(busy_count, kCalls - 2 - stop.dropped) << calls.reply(2);
  // Two fragments of 1 MiB in the queue; the bus message of each call and
  // the strict parse of the running one come on top.
  EXPECT_LT(grown_kib, 64 * 1024);
  // The stop answers before it waits for anything; its end waits for the
  // start-up's apply (its sing-box calls sleep too), a tenth of the
  // nominal wait at this daemon's periods.
  EXPECT_GE(stop.answered_s, 0);
  EXPECT_LT(stop.answered_s, 5.0);
  EXPECT_GE(stop.exited_s, 0);
  EXPECT_LT(stop.exited_s, 10.0);
}

TEST_F(EditorBus, WithoutSingBoxTheFullCheckIsSkipped) {
  std::string saved = getenv("PATH");
  setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  start();
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(call("custom_editor_validate", args("frag.json", R"({"route":{}})")),
            R"({"ok":true,"name":"frag.json","check":"skipped",)"
            R"("detail":"sing-box binary is not installed; full check skipped","sections":{"inbounds":0,)"
            R"("outbounds":0,"route_rules":0,"dns_servers":0,"dns_rules":0}})");
  // Content is required: the bus status 2 (invalid argument), as the CLI reports it.
  EXPECT_EQ(call("custom_editor_validate", R"({"name":"frag.json"})"), "status 254");
}

TEST(CustomFragment, NamesShapesAndMieru) {
  for (const char *bad : {".json", "x..y.json", "frag.JSON", "my frag.json", "../e.json"})
    EXPECT_EQ(custom_fragment_name_is_safe(bad), -1) << bad;
  EXPECT_EQ(custom_fragment_name_is_safe("my-frag_1.json"), 0);

  struct row {
    const char *text, *error;
  } rows[] = {
      {"[]", "top-level JSON value must be an object"},
      {"{}", "custom fragment must not be empty"},
      {R"({"inbounds":[{"type":"mixed","tag":"in-a"},{"type":"mixed","tag":"in-a"}]})", "duplicate inbounds tag: in-a"},
      {R"({"inbounds":[{"type":"mixed","tag":"a"}],"outbounds":[{"type":"direct","tag":"a"}]})", nullptr},
      {R"({"route":{"final":"x"}})", nullptr},
      {R"({"route":{"rules":[1]}})", "route.rules[0] must be an object"},
      {R"({"dns":{"servers":[{"tag":"x"}]}})", "dns.servers[0].type is required"},
      {R"({"outbounds":[{"type":"direct"}]})", "outbounds[0].tag must be an explicit non-empty string"},
      {R"({"experimental":{"anything":[1]}})", nullptr},
      {R"({"outbounds":[{"type":"mieru","tag":"m","server":"h","server_ports":"1000-2000","transport":"TCP",)"
       R"("username":"u","password":"p"}]})",
       nullptr},
      {R"({"outbounds":[{"type":"mieru","tag":"m","server":"h","server_ports":"2000-1000","transport":"TCP",)"
       R"("username":"u","password":"p"}]})",
       "outbounds[0].server_ports must contain N-M ranges for Mieru"},
      {R"({"outbounds":[{"type":"mieru","tag":"m","server":"h","server_ports":["1000-2000x"],"transport":"TCP",)"
       R"("username":"u","password":"p"}]})",
       "outbounds[0].server_ports must contain N-M ranges for Mieru"},
      {R"({"outbounds":[{"type":"mieru","tag":"m","server":"h","server_port":443,"username":"u","password":"p"}]})",
       "outbounds[0].transport must be TCP or UDP for Mieru"},
  };
  for (const row &r : rows) {
    json_ptr fragment;
    ASSERT_EQ(custom_fragment_parse_strict(r.text, strlen(r.text), &fragment), r.text[0] == '[' ? -1 : 0) << r.text;
    std::string message;
    int rc = custom_fragment_check_shape(fragment.get(), &message);
    if (rc == 0) rc = custom_fragment_check_mieru(fragment.get(), &message);
    if (r.error) {
      EXPECT_EQ(message, r.error) << r.text;
    } else {
      EXPECT_EQ(rc, 0) << r.text << ": " << message;
    }
  }
  for (const char *text : {"{\"a\":1,}", "{\"a\":1} // c", "{\"a\":1} x"}) {
    json_ptr fragment;
    EXPECT_EQ(custom_fragment_parse_strict(text, strlen(text), &fragment), -1) << text;
  }
}

TEST(SingboxJsonMerge, MergesAsTheEngineDoes) {
  json_ptr target = parse(R"({"a":[0],"b":{"c":1},"s":"first"})");
  EXPECT_EQ(singbox_json_merge(target.get(), parse(R"({"a":[1]})").get()), 0);
  EXPECT_EQ(singbox_json_merge(target.get(), parse(R"({"b":{"d":2},"s":"later","n":null})").get()), 0);
  EXPECT_EQ(compact(target.get()), R"({"a":[0,1],"b":{"c":1,"d":2},"s":"first","n":null})");
  // A scalar onto an object cannot merge, and nothing of that file is taken.
  EXPECT_EQ(singbox_json_merge(target.get(), parse(R"({"z":1,"b":5})").get()), -1);
  EXPECT_EQ(compact(target.get()), R"({"a":[0,1],"b":{"c":1,"d":2},"s":"first","n":null})");
}

}  // namespace
