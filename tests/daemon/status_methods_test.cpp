// The helper-need flags of services_status: which configuration marks each
// helper needed, what the applied runtime adds, and the bootstrap runtime's
// own xray; whether the applied runtime counts as in force. The replies of
// get_logs, one whose memory was refused among them.
#include "daemon/status_methods.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "apply/singbox_process.h"
#include "core/runtime_state.h"
#include "daemon_unit_support.h"
#include "named_process.h"
#include "platform/blobmsg_json.h"
#include "platform/fallible_alloc.h"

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

}  // namespace
