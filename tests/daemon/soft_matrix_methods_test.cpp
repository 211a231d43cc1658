// The soft matrix editor through the bus of the real daemon in the router
// sandbox: the catalogue, argument refusals, get / validate / set with their
// reply shapes, the saved file and the idempotent second save.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "daemon_sandbox.h"
#include "platform/json_ptr.h"
#include "run_binary.h"

namespace {

using daemon_sandbox::sandbox;
using daemon_sandbox::spawn_ubusd;
using daemon_sandbox::stop_process;

constexpr int kWait = 60000;  // a start under ASan on a busy machine takes tens of seconds

class SoftMatrixBus : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.write_config("config settings 'settings'\n\toption log_level 'debug'\n"
                    "\toption soft_routing_matrix_enabled '1'\n");
    ubusd = spawn_ubusd(sb.bus_socket());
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

}  // namespace
