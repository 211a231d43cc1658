// The soft matrix editor through the bus of the real daemon in the router
// sandbox: the catalogue, argument refusals, get / validate / set with their
// reply shapes, the saved file and the idempotent second save; a paced flood
// of large validations held to the queue's bound, and the stop after it.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bus_calls.h"
#include "daemon/soft_matrix_methods.h"
#include "daemon_sandbox.h"
#include "env_var_guard.h"
#include "platform/json_ptr.h"
#include "process_stats.h"
#include "run_binary.h"

namespace {

using daemon_sandbox::sandbox;
using daemon_sandbox::spawn_ubusd;
using daemon_sandbox::stop_process;

constexpr int kWait = 60000;  // a start under ASan on a busy machine takes tens of seconds

class SoftMatrixBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // The broker drops a call its owner has too much unread to take; the
    // trace counts those, which no daemon can answer.
    // Freed memory goes back at once: the peak is what the daemon held.
    env_var_guard asan({"ASAN_OPTIONS"});
    const char *options = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(options ? options : "") + ":quarantine_size_mb=16").c_str(), 1);
    sb.write_config("config settings 'settings'\n\toption log_level 'debug'\n"
                    "\toption soft_routing_matrix_enabled '1'\n");
    ubusd = spawn_ubusd(sb.bus_socket(), {"KX_UBUSD_TRACE=" + trace()});
    ASSERT_GT(ubusd, 0);
    pid = sb.start({"daemon"});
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

  json_ptr call(const std::string &method, json_object *args = nullptr) {
    std::vector<std::string> a = {"-s", sb.bus_socket(), "-S", "call", "kestrelix", method};
    if (args) a.push_back(json_object_to_json_string_ext(args, JSON_C_TO_STRING_PLAIN));
    run_result r = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/ubus", a);
    EXPECT_EQ(r.status, 0) << method << ": " << r.err;
    return json_ptr(json_tokener_parse(r.out.c_str()));
  }

  json_ptr call_kind(const std::string &method, const char *kind, const std::string *content = nullptr) {
    json_ptr args(json_object_new_object());
    json_object_object_add(args.get(), "kind", json_object_new_string(kind));
    if (content) json_object_object_add(args.get(), "content", json_object_new_string_len(content->data(), content->size()));
    return call(method, args.get());
  }

  std::string trace() const { return sb.root() + "/ubusd.trace"; }

  sandbox sb;
  pid_t ubusd = -1;
  pid_t pid = -1;
};

json_object *member(const json_ptr &o, const char *key) {
  json_object *v = nullptr;
  json_object_object_get_ex(o.get(), key, &v);
  return v;
}
std::string text(const json_ptr &o, const char *key) {
  json_object *v = member(o, key);
  return v ? json_object_get_string(v) : "(missing)";
}
bool flag(const json_ptr &o, const char *key) {
  json_object *v = member(o, key);
  return v && json_object_get_boolean(v);
}

const std::string kRouting =
    R"({"schema":1,"routing_rules":[{"match":{"all":[{"fact":"proxy.protocol","eq":"vmess"}]},"route":"xray"}]})";

TEST_F(SoftMatrixBus, CatalogueAndRefusals) {
  json_ptr catalog = call("soft_matrix_catalog");
  ASSERT_TRUE(catalog);
  EXPECT_TRUE(flag(catalog, "success"));
  EXPECT_EQ(json_object_array_length(member(catalog, "subjects")), 166u);
  EXPECT_EQ(json_object_array_length(member(catalog, "facts")), 165u);
  EXPECT_EQ(json_object_get_int(member(catalog, "max_document_size")), 262144);

  json_ptr wrong = call_kind("soft_matrix_get", "Routing");
  EXPECT_FALSE(flag(wrong, "success"));
  EXPECT_EQ(text(wrong, "error"), "invalid_kind");

  json_ptr no_content = call_kind("soft_matrix_set", "routing");
  EXPECT_EQ(text(no_content, "detail"), "content is required");
}

TEST_F(SoftMatrixBus, GetSetAndTheSavedFile) {
  json_ptr missing = call_kind("soft_matrix_get", "routing");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(flag(missing, "success"));
  EXPECT_FALSE(flag(missing, "exists"));
  EXPECT_TRUE(flag(missing, "valid"));
  EXPECT_EQ(text(missing, "content"), "");
  EXPECT_EQ(text(missing, "revision"), "absent");
  EXPECT_EQ(json_object_array_length(member(missing, "diagnostics")), 0u);

  json_ptr saved = call_kind("soft_matrix_set", "routing", &kRouting);
  EXPECT_TRUE(flag(saved, "success")) << json_object_to_json_string(saved.get());
  EXPECT_TRUE(flag(saved, "mutated"));
  EXPECT_TRUE(flag(saved, "enabled"));
  const std::string file = sb.state_dir() + "/soft_routing_matrix.json";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(daemon_sandbox::read_text(file), kRouting);
  ASSERT_TRUE(sandbox::wait_for(pid, "[soft_matrix_editor] Soft routing matrix saved", kWait));

  const struct timespec before = st.st_mtim;
  json_ptr again = call_kind("soft_matrix_set", "routing", &kRouting);
  EXPECT_TRUE(flag(again, "success"));
  EXPECT_FALSE(flag(again, "mutated"));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_nsec, before.tv_nsec) << "nothing written";
  EXPECT_EQ(text(again, "revision"), text(saved, "revision"));

  json_ptr got = call_kind("soft_matrix_get", "routing");
  EXPECT_TRUE(flag(got, "exists"));
  EXPECT_EQ(text(got, "content"), kRouting);
  EXPECT_TRUE(flag(got, "pending_apply")) << "no apply has used it yet";
  EXPECT_EQ(sandbox::count(pid, "[soft_matrix_editor] Soft routing matrix saved"), 1);

  // The decision matrix is off in UCI: it is still saved, reported disabled.
  const std::string noop = R"({"schema":1,"decision_rules":[{"match":{"all":[{"fact":"proxy.transport","eq":"grpc"}]},)"
                           R"("action_kind":"drop_field","subjects":["transport.ws.path"]}]})";
  json_ptr decision = call_kind("soft_matrix_set", "decision", &noop);
  EXPECT_TRUE(flag(decision, "success"));
  EXPECT_FALSE(flag(decision, "enabled"));
  EXPECT_EQ(text(decision, "revision"), "disabled");
  json_object *diagnostics = member(decision, "diagnostics");
  ASSERT_EQ(json_object_array_length(diagnostics), 1u);
  json_ptr entry(json_object_get(json_object_array_get_idx(diagnostics, 0)));
  EXPECT_EQ(text(entry, "severity"), "warning");
  EXPECT_EQ(text(entry, "code"), "semantic_noop");

  const std::string broken = R"({"schema":1,"routing_rules":[{}]})";
  json_ptr refused = call_kind("soft_matrix_set", "routing", &broken);
  EXPECT_FALSE(flag(refused, "success"));
  EXPECT_EQ(text(refused, "error"), "validation_failed");
  json_ptr valid = call_kind("soft_matrix_validate", "routing", &broken);
  EXPECT_TRUE(flag(valid, "success"));
  EXPECT_FALSE(flag(valid, "valid"));
}

// A routing matrix of about 250 KiB, valid: each validation parses it all.
std::string large_matrix() {
  const std::string rule = R"({"match":{"all":[{"fact":"proxy.protocol","eq":"vmess"}]},"route":"xray"})";
  std::string doc = R"({"schema":1,"routing_rules":[)" + rule;
  while (doc.size() + rule.size() + 3 < 250 * 1024) doc += "," + rule;
  return doc + "]}";
}

// A paced flood of large validations, more than the worker keeps up with,
// then the stop: past its bound the queue answers "busy" at once, so the
// daemon holds a few documents, not the flood; the stop answers what is
// still under way at once and ends in seconds; every call has its answer.
TEST_F(SoftMatrixBus, APacedFloodStaysWithinTheQueueBoundAndTheStopAnswersAtOnce) {
  json_ptr args(json_object_new_object());
  const std::string doc = large_matrix();
  json_object_object_add(args.get(), "kind", json_object_new_string("routing"));
  json_object_object_add(args.get(), "content", json_object_new_string_len(doc.data(), doc.size()));
  bus_calls calls(sb.bus_socket());
  ASSERT_TRUE(calls.ok());
  ASSERT_EQ(process_reset_peak_rss(pid), 0);
  const int64_t before_kib = process_peak_rss_kib(pid);
  constexpr size_t kCalls = 1000;
  calls.send_paced("soft_matrix_validate", json_object_to_json_string_ext(args.get(), JSON_C_TO_STRING_PLAIN), kCalls,
                   5);
  // A last burst fills the queue for the stop. Once the catalogue (answered
  // on the loop) is back, the daemon has taken every call before it from
  // the bus.
  for (size_t i = 0; i < SOFT_MATRIX_QUEUE_REQUESTS; ++i)
    calls.send("soft_matrix_validate", json_object_to_json_string_ext(args.get(), JSON_C_TO_STRING_PLAIN));
  const size_t catalog = calls.send("soft_matrix_catalog");
  ASSERT_TRUE(calls.wait(catalog, kWait));
  const int64_t grown_kib = process_peak_rss_kib(pid) - before_kib;
  // Every call the daemon took is answered: the valid result, "busy" past
  // the bound, or "stopping" for the few still under way at the stop.
  const daemon_sandbox::stop_timing stop =
      daemon_sandbox::stop_with_calls(sb, pid, calls, trace(), "soft_matrix_validate", kWait);
  EXPECT_EQ(calls.completed() + stop.dropped, calls.sent());

  size_t valid = 0, busy = 0, stopping = 0;
  for (size_t i = 0; i < catalog; ++i) {
    const std::string reply = calls.reply(i);
    if (reply == R"({"success":true,"valid":true,"diagnostics":[]})")
      ++valid;
    else if (reply.rfind(R"({"success":false,"error":"busy","detail":"busy",)", 0) == 0)
      ++busy;
    else if (reply.rfind(R"({"success":false,"error":"stopping","detail":"daemon is stopping",)", 0) == 0)
      ++stopping;
    else if (reply == "pending")
      continue;  // one the broker dropped
    else
      ADD_FAILURE() << i << ": " << reply.substr(0, 200);
  }
  EXPECT_GT(valid, 0u);
  EXPECT_GT(busy, 0u);
  EXPECT_GT(stopping, 0u);
  EXPECT_LE(stopping, SOFT_MATRIX_QUEUE_REQUESTS);
  // The queue holds 1 MiB of documents at most; the bus message of each
  // call and the parse of the running one come on top.
  EXPECT_LT(grown_kib, 128 * 1024) << valid << " valid, " << busy << " busy";
  EXPECT_GE(stop.answered_s, 0);
  EXPECT_LT(stop.answered_s, 5.0);
  EXPECT_GE(stop.exited_s, 0);
  EXPECT_LT(stop.exited_s, 10.0);
}

}  // namespace
