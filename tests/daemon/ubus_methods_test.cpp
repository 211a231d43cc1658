// The bus object `kestrelix` of the real daemon in the router sandbox: its
// method table as the broker lists it, the status and information replies
// with their exact shapes, the lifecycle replies and refusals, the methods of
// subsystems this build lacks refusing in their own forms, and the object
// answering again after the broker restarts. Also the reply helpers.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/json_helpers.h"
#include "platform/json_ptr.h"
#include "daemon/lifecycle_methods.h"
#include "daemon/reload_queue.h"
#include "daemon/ubus_reply.h"
#include "daemon_sandbox.h"
#include "http_test_env.h"
#include "run_binary.h"

namespace {

using daemon_sandbox::read_text;
using daemon_sandbox::sandbox;
using daemon_sandbox::spawn_ubusd;
using daemon_sandbox::stop_process;

constexpr int kWait = 60000;  // a start under ASan on a busy machine takes tens of seconds
// A lists update waits for the start-up apply, which checks its DNS servers.
constexpr int kDownloadWait = 180000;
// The lifecycle methods answer once the reloads a test queued (each a whole
// apply, the start-up one checking its DNS servers) are through.
constexpr int kIdleWait = 180000;

// One daemon on a broker of its own.
class BusDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare();
    if (HasFatalFailure()) return;
    ubusd = spawn_ubusd(sb.bus_socket());
    ASSERT_GT(ubusd, 0);
    pid = sb.start({"daemon"}, {}, period_divisor);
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

  // The configuration and the peers the daemon starts with.
  virtual void prepare() { sb.write_config("config settings 'settings'\n\toption log_level 'debug'\n"); }

  run_result bus(const std::vector<std::string> &args) {
    std::vector<std::string> full = {"-s", sb.bus_socket()};
    full.insert(full.end(), args.begin(), args.end());
    return run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/ubus", full);
  }
  // The reply of a call as compact JSON ("" when the call failed).
  std::string call(const std::string &method, const std::string &args = "") {
    std::vector<std::string> a = {"-S", "call", "kestrelix", method};
    if (!args.empty()) a.push_back(args);
    run_result r = bus(a);
    if (r.status != 0) return "status " + std::to_string(r.status) + ": " + r.out + r.err;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  json_ptr call_json(const std::string &method, const std::string &args = "") {
    return json_ptr(json_tokener_parse(call(method, args).c_str()));
  }
  // The reply once the daemon stops answering `busy`: lifecycle methods refuse
  // while a reload (the start-up one, or one a test queued) still runs.
  std::string call_when_idle(const std::string &method, const std::string &busy) {
    std::string reply;
    daemon_sandbox::eventually([&] { return (reply = call(method)) != busy; }, kIdleWait);
    return reply;
  }

  sandbox sb;
  // The daemon's periods run this many times faster.
  int period_divisor = 20;
  pid_t ubusd = -1;
  pid_t pid = -1;
};

// The same daemon at its nominal periods, for the methods that refuse while
// lifecycle work runs. Without a network the daemon retries its start-up
// reload every 30 s and queues its first component pass 20 s after the
// start; at a twentieth of that the next request comes before a reload ends
// on a slow build (ThreadSanitizer), so the daemon is never idle and those
// methods only ever answer "busy".
class IdleBusDaemon : public BusDaemon {
 protected:
  IdleBusDaemon() { period_divisor = 1; }
};

std::vector<std::string> keys_of(json_object *obj) {
  std::vector<std::string> out;
  if (!obj || !json_object_is_type(obj, json_type_object)) return out;
  json_object_object_foreach(obj, key, value) {
    (void)value;
    out.emplace_back(key);
  }
  return out;
}

// The same daemon on the lists API of a server on loopback.
class BusDaemonOnListsApi : public BusDaemon {
 protected:
  void prepare() override {
    ASSERT_TRUE(http_test::isolate());
    // The device identifier the API requests carry is the LAN link's address.
    ASSERT_EQ(std::system("ip link show br-lan >/dev/null 2>&1 || (ip link add br-lan type veth peer name kxpeer0 && "
                          "ip link set br-lan address 02:00:00:aa:bb:cc)"),
              0);
    api = http_test::start_http();
    ASSERT_TRUE(api.ok());
    const std::string base = "http://127.0.0.1:" + std::to_string(api.port()) + "/maker";
    sb.write_config("config settings 'settings'\n\toption log_level 'debug'\n\toption api 'v2'\n"
                    "\toption api_base '" + base + "'\n\toption api_fallback_base '" + base + "'\n");
  }
  http_test::peer api;
};

// The names an array of objects holds under `key` as text, in order; an
// entry without one names nothing.
std::vector<std::string> names_in(json_object *array, const char *key) {
  std::vector<std::string> out;
  for (size_t i = 0; array && json_object_is_type(array, json_type_array) && i < json_object_array_length(array); ++i) {
    json_object *name = json_member(json_object_array_get_idx(array, i), key);
    if (name && json_object_is_type(name, json_type_string)) out.emplace_back(json_object_get_string(name));
  }
  return out;
}

TEST_F(BusDaemon, ListsEveryMethodWithItsArgumentPolicy) {
  run_result r = bus({"list", "-v", "kestrelix"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *line : {
           "\t\"status\":{}",
           "\t\"reload\":{\"scope\":\"String\"}",
           "\t\"dns_benchmark_pair_test\":{\"main_type\":\"String\",\"main_server\":\"String\",\"bootstrap_type\":"
           "\"String\",\"bootstrap_server\":\"String\"}",
           "\t\"premium_refresh_rescan\":{\"interface\":\"String\"}",
           "\t\"auto_install\":{\"expect_reload\":\"String\",\"reset_sections_state\":\"String\"}",
           "\t\"clash_proxy\":{\"path\":\"String\",\"method\":\"String\",\"body\":\"String\",\"timeout_ms\":\"Integer\"}",
           "\t\"fptn_proxy\":{\"section\":\"String\",\"role\":\"String\",\"path\":\"String\",\"method\":\"String\","
           "\"body\":\"String\",\"timeout_ms\":\"Integer\"}",
           "\t\"trusttunnel_certificate_import\":{\"format\":\"String\",\"content\":\"String\"}",
       })
    EXPECT_NE(r.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << r.out;
  const std::vector<std::string> names = {
      "status", "reload", "check_installed", "notification_transport", "dns_list_update", "dns_benchmark_start",
      "dns_benchmark_status", "dns_benchmark_pair_test", "dns_benchmark_apply", "dns_benchmark_cancel",
      "dns_benchmark_ack", "services_status", "community_lists", "community_resources", "geoip_codes",
      "custom_inbounds_status", "system_info", "nft_tables", "stop_singbox", "start_singbox", "flush_conntrack",
      "refresh_zapret2_cv", "premium_refresh_rescan", "restore_to_default", "reset_defaults", "auto_install",
      "diagnose", "transports", "http_transport", "section_status", "singbox_status", "xray_status", "dhcp_leases",
      "get_logs", "dscp_capture_start", "dscp_capture_stop", "dscp_capture_status", "clash_proxy", "fptn_proxy",
      "clash_select", "clash_traffic", "clash_memory", "clash_ready", "soft_matrix_catalog", "soft_matrix_get",
      "soft_matrix_validate", "soft_matrix_set", "custom_editor_status", "custom_editor_files", "custom_editor_get",
      "custom_editor_generate", "custom_editor_validate", "custom_editor_save", "custom_editor_delete",
      "trusttunnel_certificate_import"};
  ASSERT_EQ(names.size(), 55u);
  size_t at = 0;
  for (const std::string &n : names) {
    size_t pos = r.out.find("\t\"" + n + "\":", at);
    ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << n;
    at = pos + 1;
  }
}

TEST_F(BusDaemon, StatusAnswersWithItsFieldsInOrder) {
  json_ptr st = call_json("status");
  ASSERT_TRUE(st) << call("status");
  const std::vector<std::string> expected = {
      "version", "uptime", "pid", "reload_count", "last_health", "last_health_ago", "last_reload_ago",
      "health_enabled", "reload_in_progress", "last_reload_failed", "dns_recovery_pending", "enabled", "running",
      "singbox_running", "singbox_stopped", "empty_config_waiting", "config_invalid", "bootstrap_rebuild_blocked",
      "bootstrap_rebuild_blocked_reason", "version_check_checked", "version_update_available",
      "latest_kestrelix_version", "open_fds", "rss_kb", "memory_total_kb", "dns_benchmark_runtime_stop",
      "bash_timeouts", "proxy_orchestrator_stats", "config_hash"};
  EXPECT_EQ(keys_of(st.get()), expected);
  json_object *v = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(st.get(), "version", &v));
  EXPECT_STREQ(json_object_get_string(v), "0.8.5-r44");
  ASSERT_TRUE(json_object_object_get_ex(st.get(), "pid", &v));
  EXPECT_EQ(json_object_get_int(v), pid);
  ASSERT_TRUE(json_object_object_get_ex(st.get(), "running", &v));
  EXPECT_TRUE(json_object_is_type(v, json_type_boolean) && json_object_get_boolean(v));
  ASSERT_TRUE(json_object_object_get_ex(st.get(), "last_health", &v));
  EXPECT_STREQ(json_object_get_string(v), "none");
  ASSERT_TRUE(json_object_object_get_ex(st.get(), "open_fds", &v));
  EXPECT_GT(json_object_get_int(v), 2);
  ASSERT_TRUE(json_object_object_get_ex(st.get(), "config_hash", &v));
  EXPECT_EQ(strlen(json_object_get_string(v)), 8u);
  ASSERT_TRUE(json_object_object_get_ex(st.get(), "proxy_orchestrator_stats", &v));
  EXPECT_EQ(keys_of(v).size(), 8u);
}

TEST_F(BusDaemon, InformationMethodsAnswerWithTheirShapes) {
  // Fixtures the methods read (the daemon's /tmp is the sandbox's tmp).
  daemon_sandbox::write_text(sb.tmp_dir() + "/dhcp.leases",
                             "1700000000 aa:bb:cc:dd:ee:ff 192.168.1.10 laptop *\n"
                             "1700000001 11:22:33:44:55:66 192.168.1.11 * *\n"
                             "1700000002 77:88:99:aa:bb:cc\n");
  daemon_sandbox::mkdirs(sb.tmp_dir() + "/kestrelix/sing-box.d");
  daemon_sandbox::write_text(sb.tmp_dir() + "/kestrelix/sing-box.d/30-outbounds.json",
                             R"({"outbounds":[{"tag":"a","type":"vless","transport":{"type":"ws"}},)"
                             R"({"tag":"b","type":"socks","server":"127.0.0.2","transport":{"type":"grpc"}},)"
                             R"({"tag":"c","type":"trojan"},{"type":"direct"}]})");
  daemon_sandbox::mkdirs(sb.tmp_dir() + "/kestrelix/geoip");
  daemon_sandbox::write_text(sb.tmp_dir() + "/kestrelix/community_lists_cache.json",
                             R"({"lists":[{"id":"ads","name":"Ads"}],"count":1})");
  daemon_sandbox::write_text(sb.tmp_dir() + "/kestrelix/community_resources_cache.json",
                             R"({"resources":{"ads":{}},"api_version":"v1"})");
  daemon_sandbox::write_text(sb.tmp_dir() + "/kestrelix/geoip/index.json",
                             R"({"codes":[{"code":"de","label":"Germany","region":"eu","version":"1"}]})");
  daemon_sandbox::mkdirs(sb.state_dir() + "/sing-box.d");
  daemon_sandbox::write_text(sb.state_dir() + "/sing-box.d/10-in.json",
                             R"({"inbounds":[{"tag":"tproxy-in","type":"tproxy"},)"
                             R"({"tag":"in-a","type":"vless","listen":"0.0.0.0","listen_port":8443}]})");

  const struct {
    const char *method;
    const char *reply;
  } cases[] = {
      {"dhcp_leases",
       R"({"leases":[{"ip":"192.168.1.10","mac":"aa:bb:cc:dd:ee:ff","hostname":"laptop"},)"
       R"({"ip":"192.168.1.11","mac":"11:22:33:44:55:66"}]})"},
      {"transports", R"({"a":"ws","b":"tcp","c":"tcp"})"},
      {"notification_transport", R"({"bootstrap_active":false})"},
      {"section_status", "{}"},
      {"xray_status", R"({"running":0,"ports_ok":0,"proxy_count":0,"version":""})"},
      {"custom_inbounds_status",
       R"({"ok":true,"custom_config_dir":"/etc/kestrelix/sing-box.d","count":1,"entries":[{"tag":"in-a",)"
       R"("type":"vless","transport":"tcp","display_transport":"vless/tcp","listen":"0.0.0.0","listen_port":8443}]})"},
      // The resources cache is of the other community mode: not served.
      {"community_resources", R"({"resources":{},"api_version":"v2","last_updated":0})"},
      {"geoip_codes", R"({"codes":[{"code":"de","label":"Germany","region":"eu","version":"1"}]})"},
      {"dscp_capture_status",
       R"({"running":false,"remaining_sec":0,"pid_count":0,"log_size":0,"ifaces":"","log_path":"/tmp/kestrelix/dscp_check.log"})"},
      // tcpdump on the default LAN interface; the daemon's stop ends it.
      {"dscp_capture_start",
       R"({"success":true,"ifaces":"br-lan","pid_count":1,"duration_sec":60,"log_path":"/tmp/kestrelix/dscp_check.log"})"},
  };
  for (const auto &c : cases) EXPECT_EQ(call(c.method), c.reply) << c.method;

  // The community lists index as cached, with what the daemon adds.
  json_ptr community = call_json("community_lists");
  json_object *index = json_member(community.get(), "lists");
  ASSERT_NE(index, nullptr);
  json_object *lists = json_member(index, "lists");
  ASSERT_EQ(json_object_array_length(lists), 1u);
  EXPECT_STREQ(json_get_string(json_object_array_get_idx(lists, 0), "id"), "ads");
  EXPECT_EQ(json_object_get_int(json_member(index, "count")), 1);
  EXPECT_STREQ(json_get_string(index, "api_version"), "v2");
  EXPECT_STREQ(json_get_string(index, "source"), "api");
  EXPECT_GT(json_object_get_int64(json_member(index, "last_updated")), 0);

  // The transport state is whatever the start-up reload's preflight has
  // decided by now (none yet, or no service API reachable in the sandbox).
  json_ptr transport = call_json("http_transport");
  EXPECT_EQ(keys_of(transport.get()), (std::vector<std::string>{"state", "route", "api", "usable"}));
  json_ptr sing = call_json("singbox_status");
  EXPECT_EQ(keys_of(sing.get()), (std::vector<std::string>{"running", "enabled", "status", "dns_configured", "version"}));
  json_ptr svc = call_json("services_status");
  std::vector<std::string> svc_keys = keys_of(svc.get());
  // Every member, those read from the package database included.
  ASSERT_EQ(svc_keys.size(), 38u);
  for (const char *k : {"xray_installed", "fptn_installed", "opera_installed"})
    EXPECT_EQ(std::count(svc_keys.begin(), svc_keys.end(), k), 1) << k;
  EXPECT_EQ(std::count(svc_keys.begin(), svc_keys.end(), "naive_installed"), 1);
  EXPECT_EQ(svc_keys.front(), "sing_box");
  EXPECT_EQ(svc_keys.back(), "zapret_any");
  json_ptr info = call_json("system_info");
  std::vector<std::string> info_keys = keys_of(info.get());
  ASSERT_GE(info_keys.size(), 4u);
  EXPECT_EQ(info_keys[0], "kestrelix_version");
  EXPECT_EQ(info_keys[1], "daemon_mode");
  json_ptr installed = call_json("check_installed");
  EXPECT_EQ(keys_of(installed.get()),
            (std::vector<std::string>{"opera", "xray", "zapret2", "trusttunnel", "openflux", "naive", "fptn",
                                      "marrowby_bridge", "youtubeunblock", "kestrelix_tg",
                                      "amnezia_premium_importer"}));
  json_object *dpi = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(installed.get(), "youtubeunblock", &dpi));
  EXPECT_FALSE(json_object_get_boolean(dpi)) << "no youtubeUnblock on PATH";
  json_ptr nft = call_json("nft_tables");
  EXPECT_EQ(keys_of(nft.get()), (std::vector<std::string>{"kestrelix_table", "chains"}));
}

TEST_F(BusDaemonOnListsApi, IndexMethodsAnswerFromTheDownloadedCaches) {
  // A lists update (queued behind the start-up apply) downloads the
  // community index, its resources and the GeoIP index into the caches the
  // methods read (each written whole).
  ASSERT_EQ(call("reload", R"({"scope":"lists"})"), R"({"status":"ok"})");
  const std::string cache = sb.tmp_dir() + "/kestrelix/";
  json_ptr lists_file, resources_file, geoip_file;
  auto load = [&] {
    lists_file.reset(json_tokener_parse(read_text(cache + "community_lists_cache.json").c_str()));
    resources_file.reset(json_tokener_parse(read_text(cache + "community_resources_cache.json").c_str()));
    geoip_file.reset(json_tokener_parse(read_text(cache + "geoip/index.json").c_str()));
    return lists_file && resources_file && geoip_file;
  };
  bool downloaded = load();
  for (int waited = 0; !downloaded && waited < kDownloadWait; waited += 200) {
    usleep(200 * 1000);
    downloaded = load();
  }
  ASSERT_TRUE(downloaded) << ::testing::PrintToString(sandbox::texts(pid));

  const std::vector<std::string> lists = names_in(json_member(lists_file.get(), "lists"), "name");
  const std::vector<std::string> resources = keys_of(json_member(resources_file.get(), "resources"));
  const std::vector<std::string> codes = names_in(json_member(geoip_file.get(), "codes"), "code");
  // What the server serves, so an empty cache cannot pass.
  EXPECT_EQ(lists, (std::vector<std::string>{"ads", "messengers", "video"}));
  EXPECT_EQ(resources, (std::vector<std::string>{"ads", "video"}));
  // The server's index also holds an entry whose code is a number.
  EXPECT_EQ(codes, (std::vector<std::string>{"de", "fr"}));

  json_ptr community = call_json("community_lists");
  EXPECT_EQ(names_in(json_member(json_member(community.get(), "lists"), "lists"), "name"), lists);
  json_ptr served_resources = call_json("community_resources");
  EXPECT_EQ(keys_of(json_member(served_resources.get(), "resources")), resources);
  json_ptr served_codes = call_json("geoip_codes");
  EXPECT_EQ(names_in(json_member(served_codes.get(), "codes"), "code"), codes);
}

// The same daemon with the DPI helper on its PATH.
class BusDaemonWithDpiHelper : public BusDaemon {
 protected:
  void SetUp() override {
    // The daemon's /tmp is the sandbox's tmp directory.
    daemon_sandbox::mkdirs(sb.tmp_dir() + "/bin");
    daemon_sandbox::write_text(sb.tmp_dir() + "/bin/youtubeUnblock", "#!/bin/sh\n", 0755);
    const char *path = getenv("PATH");
    saved_path_ = path ? path : "";
    setenv("PATH", ("/tmp/bin:" + saved_path_).c_str(), 1);
    BusDaemon::SetUp();
    setenv("PATH", saved_path_.c_str(), 1);
  }
  std::string saved_path_;
};

TEST_F(BusDaemonWithDpiHelper, CheckInstalledFindsTheHelperOnPath) {
  json_ptr installed = call_json("check_installed");
  json_object *dpi = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(installed.get(), "youtubeunblock", &dpi)) << call("check_installed");
  EXPECT_TRUE(json_object_get_boolean(dpi));
}

// A versions cache that names the Premium importer, and a package database
// that holds some of the components.
class BusDaemonWithPackages : public BusDaemon {
 protected:
  void SetUp() override {
    daemon_sandbox::mkdirs(sb.tmp_dir() + "/kestrelix");
    daemon_sandbox::write_text(sb.tmp_dir() + "/kestrelix/runtime_state.json",
                               R"({"component_versions":{"xray":"25.1.1","amnezia_premium_importer":"1.4"}})");
    daemon_sandbox::write_text(sb.package_db(), "P:xray-core\nV:25.1.1-r1\nA:x86_64\n\n"
                                                "P:opera-proxy\nV:1.9.0-r1\nA:x86_64\n\n");
    BusDaemon::SetUp();
  }
  bool member(json_object *reply, const char *key) {
    json_object *v = nullptr;
    EXPECT_TRUE(json_object_object_get_ex(reply, key, &v)) << key;
    return v && json_object_get_boolean(v);
  }
};

TEST_F(BusDaemonWithPackages, InstalledComponentsComeFromThePackageDatabase) {
  json_ptr installed = call_json("check_installed");
  ASSERT_TRUE(installed) << call("check_installed");
  EXPECT_TRUE(member(installed.get(), "xray"));
  EXPECT_TRUE(member(installed.get(), "opera"));
  for (const char *key : {"fptn", "marrowby_bridge", "kestrelix_tg", "amnezia_premium_importer"})
    EXPECT_FALSE(member(installed.get(), key)) << key;
  json_ptr svc = call_json("services_status");
  EXPECT_TRUE(member(svc.get(), "xray_installed"));
  EXPECT_TRUE(member(svc.get(), "opera_installed"));
  EXPECT_FALSE(member(svc.get(), "fptn_installed"));
}

TEST_F(BusDaemonWithPackages, TheVersionOfAnImporterThatIsNotInstalledIsDropped) {
  json_ptr info = call_json("system_info");
  json_object *v = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(info.get(), "xray_version", &v)) << call("system_info");
  // The cache as written, or as the start-up rebuild read it from the
  // package database ("25.1.1-r1"), whichever the call meets: xray stays.
  EXPECT_EQ(std::string(json_object_get_string(v)).rfind("25.1.1", 0), 0u) << json_object_get_string(v);
  EXPECT_FALSE(json_object_object_get_ex(info.get(), "amnezia_premium_importer_version", nullptr));
  EXPECT_EQ(daemon_sandbox::read_text(sb.tmp_dir() + "/kestrelix/runtime_state.json").find("amnezia_premium_importer"),
            std::string::npos);
}

// The versions cache as a daemon holds it once its start-up rebuild (which
// ends with a refresh of the cache) is over.
class BusDaemonWithVersionsCache : public BusDaemon {
 protected:
  // No connectivity check, so that the start-up rebuild ends at once.
  void prepare() override {
    sb.write_config("config settings 'settings'\n\toption log_level 'debug'\n\toption disable_startup_check '1'\n");
  }
  void SetUp() override {
    BusDaemon::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Config rebuild completed", kWait))
        << daemon_lines(pid);
  }
  static std::string daemon_lines(pid_t pid) {
    std::string out;
    for (const std::string &line : sandbox::texts(pid))
      if (line.rfind("[uci_manager]", 0) != 0) out += line + "\n";
    return out;
  }
  std::string state_path() const { return sb.tmp_dir() + "/kestrelix/runtime_state.json"; }
};

// The start-up refresh asked the engine on PATH (the stand-in, 1.14.0).
TEST_F(BusDaemonWithVersionsCache, TheRunningEngineVersionIsReported) {
  json_ptr info = call_json("system_info");
  EXPECT_STREQ(json_get_string(info.get(), "sing_box_version"), "1.14.0") << call("system_info");
  json_ptr engine = call_json("singbox_status");
  EXPECT_STREQ(json_get_string(engine.get(), "version"), "1.14.0") << call("singbox_status");
}

// A cache that names components the package manager (the stand-in's empty
// database) knows are not installed: the status read prunes them first.
TEST_F(BusDaemonWithVersionsCache, VersionsOfComponentsNotInstalledAreDroppedBeforeAReply) {
  daemon_sandbox::write_text(state_path(), R"({"component_versions":{"kestrelix":"0.8.5-r44","sing_box":"1.14.0",)"
                                           R"("xray":"25.1.1","amnezia_premium_importer":"1.4"}})");
  json_ptr info = call_json("system_info");
  EXPECT_FALSE(json_object_object_get_ex(info.get(), "xray_version", nullptr)) << call("system_info");
  EXPECT_FALSE(json_object_object_get_ex(info.get(), "amnezia_premium_importer_version", nullptr));
  EXPECT_STREQ(json_get_string(info.get(), "sing_box_version"), "1.14.0") << "the engine on PATH stays";
  const std::string state = daemon_sandbox::read_text(state_path());
  EXPECT_EQ(state.find("amnezia_premium_importer"), std::string::npos) << state;
  EXPECT_EQ(state.find("xray"), std::string::npos) << state;
}

// The installed-components read prunes the versions cache the same way.
TEST_F(BusDaemonWithVersionsCache, CheckInstalledDropsVersionsOfComponentsNotInstalled) {
  daemon_sandbox::write_text(state_path(), R"({"component_versions":{"sing_box":"1.14.0","xray":"25.1.1"}})");
  json_ptr installed = call_json("check_installed");
  ASSERT_TRUE(installed) << call("check_installed");
  const std::string state = daemon_sandbox::read_text(state_path());
  EXPECT_EQ(state.find("xray"), std::string::npos) << state;
  EXPECT_NE(state.find("1.14.0"), std::string::npos) << state;
}

TEST_F(BusDaemon, AReplyLargerThanTheBrokerAcceptsFailsWithAnErrorStatus) {
  // A status document of 1.5 MiB: more than one bus message may carry.
  daemon_sandbox::mkdirs(sb.tmp_dir() + "/kestrelix");
  const std::string status = sb.tmp_dir() + "/kestrelix/status.json";
  daemon_sandbox::write_text(status, R"({"s1":{"note":")" + std::string(1536 * 1024, 'n') + "\"}}");
  std::string reply = call("section_status");
  EXPECT_EQ(reply.rfind("status 247:", 0), 0u) << reply.substr(0, 200);  // 256 - 9, "Unknown error"
  auto logged_failure = [&] {
    for (const auto &l : sandbox::log(pid))
      if (l.priority == "daemon.err" && l.text.rfind("[daemon] Failed to send ubus reply of ", 0) == 0 &&
          l.text.ends_with(" bytes: Invalid argument"))
        return true;
    return false;
  };
  for (int i = 0; i < 200 && !logged_failure(); i++) usleep(50 * 1000);
  EXPECT_TRUE(logged_failure());
  // The connection survives: the next reply goes through.
  daemon_sandbox::write_text(sb.tmp_dir() + "/dhcp.leases", "1700000000 aa:bb:cc:dd:ee:ff 10.0.0.1 laptop *\n");
  EXPECT_EQ(call("dhcp_leases"), R"({"leases":[{"ip":"10.0.0.1","mac":"aa:bb:cc:dd:ee:ff","hostname":"laptop"}]})");
}

TEST_F(BusDaemon, GetLogsAnswersFromItsWorker) {
  json_ptr logs = call_json("get_logs");
  ASSERT_TRUE(logs) << call("get_logs");
  json_object *ok = nullptr, *text = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(logs.get(), "ok", &ok));
  ASSERT_TRUE(json_object_object_get_ex(logs.get(), "logs", &text));
  EXPECT_TRUE(json_object_get_boolean(ok)) << call("get_logs");
  // The daemon's private /tmp hides the sandbox's log file from logread, so
  // the text may be the empty-log answer; it is never empty.
  EXPECT_GT(json_object_get_string_len(text), 0);
  // Several at once are each answered.
  std::vector<pid_t> callers;
  for (int i = 0; i < 4; ++i) {
    pid_t c = fork();
    if (c == 0) _exit(call("get_logs").find("\"ok\":true") != std::string::npos ? 0 : 1);
    callers.push_back(c);
  }
  for (pid_t c : callers) {
    int status = -1;
    waitpid(c, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST_F(IdleBusDaemon, LifecycleRepliesAndRefusals) {
  const struct {
    const char *method;
    const char *args;
    const char *reply;
  } cases[] = {
      {"reload", R"({"scope":"bogus"})", R"({"status":"ok"})"},
      {"reload", R"({"scope":"sections_autoload"})", R"({"status":"ok"})"},
      {"reload", "", R"({"status":"ok"})"},
      {"dns_list_update", "", R"({"status":"ok","accepted":true})"},
      {"stop_singbox", "", R"({"success":false,"error":"sing-box is not running"})"},
      {"premium_refresh_rescan", R"({"interface":"abcdefghijklmnop"})", R"({"success":true})"},
      {"premium_refresh_rescan", R"({"interface":"../../etc"})", R"({"success":true})"},
      {"clash_proxy", R"({"method":"GET"})", R"({"ok":false,"error":"invalid path"})"},
      {"clash_proxy", R"({"path":"proxies"})", R"({"ok":false,"error":"invalid path"})"},
      {"clash_select", R"({"selector":"sel"})", R"({"ok":false,"error":"invalid selector choice"})"},
      {"clash_select", R"({"selector":"sel","member":""})", R"({"ok":false,"error":"invalid selector choice"})"},
      {"fptn_proxy", R"({"section":"s","role":"backup","path":"/status"})", R"({"ok":false,"error":"invalid FPTN request"})"},
      {"fptn_proxy", R"({"section":"s","role":"main","path":"/status","timeout_ms":99})",
       R"({"ok":false,"error":"invalid FPTN request"})"},
      {"fptn_proxy", R"({"section":"s","role":"main","path":"/status"})",
       R"({"ok":false,"error":"FPTN runtime is not applied"})"},
      // No engine: the statistics cache never primes.
      {"clash_traffic", "", R"({"ok":false,"error":"warming up"})"},
      {"clash_memory", "", R"({"ok":false,"error":"warming up"})"},
      {"clash_ready", "", R"({"ready":false,"last_poll_ok":0})"},
      {"dns_benchmark_status", "", R"({"ok":true,"state":"idle"})"},
      {"dns_benchmark_ack", R"({"report_id":"1-1"})", R"({"ok":true,"acknowledged":false})"},
      {"dns_benchmark_cancel", "", R"({"ok":true})"},
      {"dns_benchmark_pair_test", R"({"main_type":"doh","main_server":"dns.google"})",
       R"({"ok":false,"code":"invalid_pair","error_message":"All selected DNS pair fields are required"})"},
      {"dns_benchmark_apply",
       R"({"main_type":"doh","main_server":"dns.google","bootstrap_type":"doh","bootstrap_server":"dns.google"})",
       R"({"ok":false,"code":"invalid_pair","error_message":"The selected DNS pair is invalid"})"},
      {"dns_benchmark_apply",
       R"({"main_type":"doh","main_server":"dns.google","bootstrap_type":"udp","bootstrap_server":"77.88.8.8"})",
       R"({"ok":false,"code":"pair_not_verified","error_message":"The selected DNS pair has not passed its latest test"})"},
      {"custom_editor_save", R"({"name":"xy.json","content":"{}"})",
       R"({"ok":false,"code":"validation_failed","error":"custom fragment must not be empty"})"},
  };
  for (const auto &c : cases) EXPECT_EQ(call(c.method, c.args), c.reply) << c.method << " " << c.args;
  const std::string long_member = R"({"selector":"sel","member":")" + std::string(256, 'm') + "\"}";
  EXPECT_EQ(call("clash_select", long_member), R"({"ok":false,"error":"invalid selector choice"})");
  // No zapret2 on the router: once no other lifecycle work runs, the worker
  // runs and its deferred reply says so.
  EXPECT_EQ(call_when_idle("refresh_zapret2_cv", R"({"success":false,"error":"busy"})"),
            R"({"success":false,"refreshed":0,"removed":0,"error":"zapret2_not_installed"})");
  EXPECT_EQ(call_when_idle("start_singbox", R"({"success":false,"error":"busy, try again later"})"),
            R"({"success":true})");
  EXPECT_TRUE(sandbox::wait_for(pid, "[daemon] sing-box start requested via ubus, reload queued", kWait));
  EXPECT_TRUE(sandbox::wait_for(pid, "[daemon] ubus reload: scope=bogus", kWait));
  json_ptr flush = call_json("flush_conntrack");
  EXPECT_EQ(keys_of(flush.get()).size() >= 3, true) << call("flush_conntrack");
  json_object *closed = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(flush.get(), "connections_closed", &closed));
  EXPECT_FALSE(json_object_get_boolean(closed));
}

// Without the packaged default configuration a restore stops nothing and
// replaces nothing; its worker answers the deferred request, with no
// rollback fields for the stop that did not run. While the start-up reload
// runs, the request is refused.
TEST_F(IdleBusDaemon, RestoreWithoutDefaultsChangesNothing) {
  const std::string before = read_text(sb.config());
  const std::string busy = R"({"success":false,"error":"reload in progress, try again later"})";
  const std::string refused = R"({"success":false,"restored":false,"error":"default_config_missing"})";
  for (const char *method : {"restore_to_default", "reset_defaults"})
    EXPECT_EQ(call_when_idle(method, busy), refused) << method;
  EXPECT_EQ(sandbox::count(pid, "[daemon] Restore to default failed: default_config_missing"), 2);
  EXPECT_EQ(read_text(sb.config()), before);
}

TEST_F(BusDaemon, AnswersAgainAfterTheBrokerRestarts) {
  ASSERT_NE(call("status").find("\"version\":\"0.8.5-r44\""), std::string::npos);
  stop_process(ubusd);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] ubus connection lost, reconnecting...", kWait));
  ubusd = spawn_ubusd(sb.bus_socket());
  ASSERT_GT(ubusd, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] ubus reconnected", kWait));
  EXPECT_NE(call("status").find("\"version\":\"0.8.5-r44\""), std::string::npos);
  EXPECT_EQ(call("dns_list_update"), R"({"status":"ok","accepted":true})");
}

// ---------------------------------------------------------------------------
// Helpers without a bus.

TEST(UbusReply, ErrorObjectsFillTheirDefaults) {
  json_ptr e = json_error_object(nullptr, nullptr);
  EXPECT_EQ(json_object_to_json_string_ext(e.get(), JSON_C_TO_STRING_PLAIN),
            std::string(R"({"ok":false,"code":"","error":"Internal error"})"));
  json_ptr ok = json_ok_object(true);
  json_add_string_or_empty(ok.get(), "k", nullptr);
  json_add_string_or_empty(nullptr, "k", "v");
  EXPECT_EQ(json_object_to_json_string_ext(ok.get(), JSON_C_TO_STRING_PLAIN), std::string(R"({"ok":true,"k":""})"));
}

TEST(LifecycleMethods, ReloadScopesMapToTheirReasons) {
  const struct {
    const char *scope;
    uint32_t bits;
  } cases[] = {{"full", RELOAD_REASON_FULL},         {"bogus", RELOAD_REASON_FULL},
               {"versions", 0},                      {"settings", 0},
               {"singbox", 0x10},                    {"engine", 0x8},
               {"lists", 0x2},                       {"subscriptions", 0x20},
               {"force_lists", 0x40},                {"auto_install", 0x80},
               {"sections_missing", 0x800},          {"sections", 0x100},
               {"sections_autoload", 0x100},         {nullptr, RELOAD_REASON_FULL}};
  for (const auto &c : cases) EXPECT_EQ(reload_scope_reason(c.scope), c.bits) << (c.scope ? c.scope : "(null)");
}

}  // namespace
