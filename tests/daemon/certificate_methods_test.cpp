// The bus method `trusttunnel_certificate_import` of the real daemon: a chain
// is stored where the reply says, owner-only, and a refused one answers with
// its code and detail and leaves neither a file nor its content in the log.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "daemon_sandbox.h"
#include "log_capture.h"
#include "platform/json_ptr.h"
#include "run_binary.h"

namespace {

using daemon_sandbox::sandbox;

constexpr int kWait = 60000;  // a start under ASan on a busy machine takes tens of seconds

std::string import_args(const char *format, const std::string &content) {
  json_ptr args(json_object_new_object());
  json_object_object_add(args.get(), "format", json_object_new_string(format));
  json_object_object_add(args.get(), "content", json_object_new_string(content.c_str()));
  return json_object_to_json_string_ext(args.get(), JSON_C_TO_STRING_PLAIN);
}

TEST(BusCertificateImport, StoresTheChainAndRefusesAKey) {
  sandbox sb;
  sb.write_config("config settings 'settings'\n\toption log_level 'debug'\n\toption dns_recovery_enabled '0'\n");
  const pid_t ubusd = daemon_sandbox::spawn_ubusd(sb.bus_socket());
  ASSERT_GT(ubusd, 0);
  const pid_t pid = sb.start({"daemon"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] ubus connected", kWait));
  const auto call = [&](const std::string &args) {
    run_result r = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/ubus",
                              {"-s", sb.bus_socket(), "call", "kestrelix", "trusttunnel_certificate_import", args});
    EXPECT_EQ(r.status, 0) << r.err;
    return json_ptr(json_tokener_parse(r.out.c_str()));
  };
  const auto member = [](const json_ptr &reply, const char *key) {
    json_object *value = json_object_object_get(reply.get(), key);
    return std::string(value ? json_object_get_string(value) : "");
  };

  const std::string leaf = slurp(std::string(KX_SOURCE_DIR) + "/tests/fixtures/certs/leaf.pem");
  json_ptr stored = call(import_args("pem", leaf));
  ASSERT_TRUE(stored);
  EXPECT_EQ(member(stored, "success"), "true");
  EXPECT_EQ(member(stored, "certificates"), "1");
  const std::string path = member(stored, "path");
  ASSERT_EQ(path, "/etc/kestrelix/certs/trusttunnel/" + member(stored, "fingerprint") + ".pem");
  // /etc/kestrelix of the daemon's namespace is the sandbox's state directory.
  const std::string file = sb.state_dir() + path.substr(strlen("/etc/kestrelix"));
  EXPECT_EQ(slurp(file), leaf);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string key = "-----BEGIN PRIVATE KEY-----\nS3cr3tKeyMaterial\n-----END PRIVATE KEY-----\n";
  json_ptr refused = call(import_args("pem", leaf + key));
  ASSERT_TRUE(refused);
  EXPECT_EQ(json_object_to_json_string_ext(refused.get(), JSON_C_TO_STRING_PLAIN),
            std::string(R"({"success":false,"error":"private_key_not_allowed","detail":"Private keys are not accepted"})"));
  for (const std::string &line : sandbox::texts(pid)) EXPECT_EQ(line.find("S3cr3t"), std::string::npos) << line;

  kill(pid, SIGTERM);
  EXPECT_EQ(sb.wait_exit(pid, kWait), 0);
  daemon_sandbox::stop_process(ubusd);
}

}  // namespace
