// The status document of a router that holds every kind of section the
// generator builds, applied by the real daemon in a private router (the
// sing-box, TrustTunnel and OpenFlux stand-ins, a subscription served on
// loopback): the published status.json holds every key the table below says
// each kind writes, no such key for a kind that does not write it, and no
// key outside the table. A key that a kind should write but never gets is
// the next gap of the kind this sweep is for.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "core/json_helpers.h"
#include "http_test_env.h"
#include "json_test_util.h"
#include "tests/apply/router_sandbox.h"
#include "tests/daemon/daemon_sandbox.h"

using namespace daemon_sandbox;

namespace {

constexpr int kApplyWait = 90000;  // lists, staged build, helpers and the engine's start under ASan
constexpr int kStopWait = 60000;

// The sections of the sweep beside the demonstration's 'example' (a proxy
// link, here with local lists, one of them absent) and 'office' (a VPN
// interface, a selector for the Clash API); the last one takes what no other
// takes. `subscription` is the URL of the served subscription.
std::string sweep_sections(const std::string &subscription) {
  return std::string(
             "\nconfig engine 'engine'\n\toption trusttunnel_path '" KX_DOUBLES_BIN_DIR "/trusttunnel_client'\n"
             "\toption openflux_path '" KX_DOUBLES_BIN_DIR "/universal-bypass-tool'\n"
             "\nconfig section 'example'\n\toption enable_user_lists '1'\n\tlist user_lists '/etc/kestrelix/lists/local.txt'\n"
             "\tlist user_lists '/etc/kestrelix/lists/absent.txt'\n"
             // A VPN group over extra interfaces: a URL test, and a fallback selector.
             "\nconfig section 'vpnx'\n\toption connection_type 'vpn'\n\toption interface 'wg10'\n"
             "\toption extra_vpn_interfaces_enabled '1'\n\tlist extra_vpn_interfaces 'wg11'\n"
             "\tlist user_subnets '10.31.0.0/16'\n\toption disable_fakeip '1'\n"
             "\nconfig section 'vpnf'\n\toption connection_type 'vpn'\n\toption interface 'wg12'\n"
             "\toption extra_vpn_interfaces_enabled '1'\n\tlist extra_vpn_interfaces 'wg13'\n"
             "\toption urltest_mode 'fallback'\n\tlist user_subnets '10.32.0.0/16'\n\toption disable_fakeip '1'\n"
             // A URL test section in both modes.
             "\nconfig section 'ut'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'urltest'\n"
             "\tlist urltest_proxy_links 'socks5://127.0.0.1:1081#ut-one'\n"
             "\tlist urltest_proxy_links 'socks5://127.0.0.1:1082#ut-two'\n"
             "\tlist user_domains 'ut.example'\n\toption disable_fakeip '1'\n"
             "\nconfig section 'utf'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'urltest'\n"
             "\toption urltest_mode 'fallback'\n"
             "\tlist urltest_proxy_links 'socks5://127.0.0.1:1083#utf-one'\n"
             "\tlist urltest_proxy_links 'socks5://127.0.0.1:1084#utf-two'\n"
             "\tlist user_domains 'utf.example'\n\toption disable_fakeip '1'\n"
             "\nconfig section 'subs'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'subscription'\n"
             "\tlist subscription_url '") +
         subscription +
         "'\n\tlist user_domains 'subs.example'\n\toption disable_fakeip '1'\n"
         "\nconfig section 'fo'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'url'\n"
         "\toption proxy_string 'socks5://127.0.0.1:1085#fo-main'\n\toption failover_enabled '1'\n"
         "\toption failover_proxy_type 'url'\n\toption failover_proxy 'socks5://127.0.0.1:1086#fo-backup'\n"
         "\tlist user_domains 'fo.example'\n\toption disable_fakeip '1'\n"
         "\nconfig section 'chained'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'url'\n"
         "\toption proxy_string 'socks5://127.0.0.1:1087#chained'\n\toption chain_type 'vpn'\n"
         "\toption chain_interface 'wg20'\n\tlist user_domains 'chained.example'\n\toption disable_fakeip '1'\n"
         // A parental-control block section and a plain one.
         "\nconfig section 'kids'\n\toption connection_type 'block'\n\toption parental_control '1'\n"
         "\toption start_time '08:00'\n\toption stop_time '20:00'\n\toption weekdays 'mon tue'\n"
         "\toption log_blocked '1'\n\tlist source_ips '192.168.1.50'\n\tlist source_macs 'aa:bb:cc:dd:ee:ff'\n"
         "\tlist user_domains 'games.example'\n\toption user_domains_text 'toys.example'\n"
         "\nconfig section 'ads'\n\toption connection_type 'block'\n\tlist user_domains 'ads.example'\n"
         "\toption disable_fakeip '1'\n"
         // Two helper kinds the stand-ins run.
         "\nconfig section 'flux'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'openflux'\n"
         "\toption openflux_deeplink 'openflux://import?data=eyJ0cmFuc3BvcnQiOiJtYXgiLCJtYXhfdG9rZW4iOiJzZWNyZXQtdG9rZW4i"
         "LCJtYXhfdWlkIjoiNDIiLCJjb2RlYyI6ImJhdGNoZWQifQ&name=home#x'\n"
         "\tlist user_domains 'flux.example'\n\toption disable_fakeip '1'\n"
         "\nconfig section 'tunnel'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'trusttunnel'\n"
         "\toption tt_hostname 'vpn.example.org'\n\toption tt_username 'user'\n\toption tt_password 'tunnel-password'\n"
         "\tlist tt_addresses '192.0.2.10:443'\n\toption tt_custom_sni 'cdn.example.org'\n"
         "\toption tt_client_random 'deadbeef'\n\tlist user_subnets '198.51.100.0/24'\n\toption disable_fakeip '1'\n"
         // The catch-all, with exclusions.
         "\nconfig section 'rest'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'url'\n"
         "\toption proxy_string 'socks5://127.0.0.1:1090#rest'\n\toption catch_all '1'\n"
         "\toption enable_exclusions '1'\n\tlist excluded_domains 'direct.example'\n"
         "\tlist excluded_ips '203.0.113.0/24'\n\toption disable_fakeip '1'\n";
}

// The section kinds of the sweep, by the sections that are them.
const std::vector<const char *> kBuiltRuntimes = {"example", "office", "vpnx", "vpnf", "ut",     "utf",
                                                  "subs",    "fo",     "chained", "flux", "tunnel", "rest"};
const std::vector<const char *> kAll = {"example", "office", "vpnx", "vpnf", "ut",   "utf",    "subs",
                                        "fo",      "chained", "kids", "ads", "flux", "tunnel", "rest"};

struct key_row {
  const char *key;
  std::vector<const char *> sections;  // the sections of the sweep whose kind writes it
};

// Every key of a section's entry, with the kinds of this router that write
// it (the applied settings first, then the runtime flags, then what the
// build writes).
const key_row kSectionKeys[] = {
    {"applied_uci_hash", kAll},
    // URL-test sections have no connection type word of their own.
    {"applied_connection_type", {"example", "office", "vpnx", "vpnf", "subs", "fo", "chained", "kids", "ads", "flux",
                                 "tunnel", "rest"}},
    {"applied_enabled", kAll},
    {"applied_ipv6_enabled", kAll},
    {"applied_proxy_config_type", {"example", "ut", "utf", "subs", "fo", "chained", "flux", "tunnel", "rest"}},
    {"applied_interface", {"office", "vpnx", "vpnf"}},
    {"applied_extra_vpn_interfaces_enabled", {"office", "vpnx", "vpnf", "ut", "utf", "subs"}},
    {"applied_extra_vpn_interfaces", {"vpnx", "vpnf"}},
    {"applied_tt_hostname", {"tunnel"}},
    {"applied_tt_custom_sni", {"tunnel"}},
    {"applied_tt_has_ipv6", {"tunnel"}},
    {"applied_tt_skip_verification", {"tunnel"}},
    {"applied_tt_anti_dpi", {"tunnel"}},
    {"applied_tt_tls_profile", {"tunnel"}},
    {"applied_tt_client_random", {"tunnel"}},
    {"applied_openflux_transport", {"flux"}},
    {"applied_openflux_port", {"flux"}},
    {"applied_display_name", {"example", "office", "vpnx", "vpnf", "ut", "utf", "subs", "fo", "chained", "flux",
                              "tunnel", "rest"}},
    {"applied_parental_control", {"kids", "ads"}},
    {"applied_pc_invert", {"kids", "ads"}},
    {"applied_start_time", {"kids"}},
    {"applied_stop_time", {"kids"}},
    {"applied_weekdays", {"kids"}},
    {"applied_user_domains_text", {"kids"}},
    {"applied_user_domains", {"kids", "ads"}},
    {"applied_source_ips", {"kids", "ads"}},
    {"applied_source_macs", {"kids", "ads"}},
    {"applied_log_blocked", {"kids", "ads"}},
    {"applied_list_source_ips", kAll},
    {"applied_testing_url", {"ut", "utf", "subs"}},
    {"subscription_name", {"subs"}},
    {"subscription_upload_bytes", {"subs"}},
    {"subscription_download_bytes", {"subs"}},
    {"subscription_total_bytes", {"subs"}},
    {"subscription_expire_at", {"subs"}},
    {"subscription_sources_meta", {"subs"}},
    {"applied_chain_type", {"chained"}},
    {"applied_chain_label", {"chained"}},
    {"applied_chain_interface", {"chained"}},
    {"applied_failover_enabled", kAll},
    {"applied_failover_type", {"fo"}},
    {"applied_failover_proxy_type", {"fo"}},
    {"applied_failover_use_chain", {"fo"}},
    {"applied_failover_target_label", {"fo"}},
    {"applied_failover_check_url", {"fo"}},
    {"applied_failover_check_interval", {"fo"}},
    {"applied_failover_precheck_backup", {"fo"}},
    {"applied_dscp_enabled", kAll},
    {"outbound_tags", kBuiltRuntimes},
    {"primary_outbound_tag", kBuiltRuntimes},
    {"wrapper_tag", {"office", "vpnx", "vpnf", "ut", "utf", "subs", "fo"}},
    {"outbound_probe_targets", {"example", "ut", "utf", "subs", "fo", "chained", "tunnel", "rest"}},
    {"outbound_display_meta", {"example", "ut", "utf", "subs", "fo", "chained", "rest"}},
    {"vpn_runtime_interfaces_by_tag", {"office", "vpnx", "vpnf"}},
    {"has_urltest", {"vpnx", "ut", "subs"}},
    {"applied_urltest_proxy_names", {"ut", "utf"}},
    {"applied_subscription_proxy_source_names", {"subs"}},
    {"urltest_fallback_runtime_configured", {"vpnf", "utf"}},
    {"urltest_fallback_runtime_selector_tags", {"vpnf", "utf"}},
    {"urltest_fallback_runtime_selector_tag", {"vpnf", "utf"}},
    {"urltest_fallback_runtime_check_url", {"vpnf", "utf"}},
    {"urltest_fallback_runtime_probe_timeout", {"vpnf", "utf"}},
    {"failover_runtime_configured", {"fo"}},
    {"failover_runtime_check_url", {"fo"}},
    {"failover_runtime_check_interval", {"fo"}},
    {"failover_runtime_precheck_backup", {"fo"}},
    {"failover_main_tag", {"fo"}},
    {"failover_backup_tag", {"fo"}},
    {"failover_main_outbound_tags", {"fo"}},
    {"failover_backup_outbound_tags", {"fo"}},
    {"total_lists", {"example"}},
    {"missing_lists", {"example"}},
    {"blocked_count", {"kids", "ads"}},
    {"is_catch_all", {"rest"}},
    {"has_exclusions", {"rest"}},
    {"excluded_domains", {"rest"}},
    {"excluded_ips", {"rest"}},
};

// Keys of a section's entry that a healthy apply of this router does not
// write, each written by the kind or state named:
// - helper kinds the sweep leaves out: applied_fptn_port,
//   applied_fptn_api_port, applied_failover_fptn_port,
//   applied_failover_fptn_api_port (FPTN, the API port only with the
//   client's status API), applied_naive_scheme (NaiveProxy),
//   applied_chain_proxy_type (a chain through a proxy),
//   applied_failover_subscription_proxy_source_names (a failover
//   subscription), subscription_extra_links_* (extra links beyond a pool's
//   limit), applied_dscp_value (a DSCP section), premium_interfaces_meta (a
//   Premium interface with an expiry), system_runtime (the whitelist
//   bootstrap's own section), excluded_source_ips and excluded_community (a
//   catch-all with those exclusions);
// - states of one apply rather than kinds: runtime_disabled(_reason),
//   runtime_overridden, runtime_override_code, runtime_override_reason (an
//   option the apply had to change; this router's block section gets one),
//   failover_runtime_disabled(_reason), degraded(_reason), chain_state,
//   chain_cause, skipped (members that could not be built).
// Every key of the table has a writer: none of them is written by no kind.
const char *const kKeysOutsideTheSweep[] = {
    "applied_fptn_port",
    "applied_fptn_api_port",
    "applied_failover_fptn_port",
    "applied_failover_fptn_api_port",
    "applied_naive_scheme",
    "applied_chain_proxy_type",
    "applied_failover_subscription_proxy_source_names",
    "subscription_extra_links_added",
    "subscription_extra_links_skipped",
    "subscription_extra_links_skip_reason",
    "applied_dscp_value",
    "premium_interfaces_meta",
    "system_runtime",
    "excluded_source_ips",
    "excluded_community",
    "runtime_disabled",
    "runtime_disabled_reason",
    "runtime_overridden",
    "runtime_override_code",
    "runtime_override_reason",
    "failover_runtime_disabled",
    "failover_runtime_disabled_reason",
    "degraded",
    "degraded_reason",
    "chain_state",
    "chain_cause",
    "skipped",
};

// The configuration-wide object: every key that is always written, and the
// helpers this router needs.
const char *const kGlobalKeys[] = {
    "domains_count",       "ips_count",          "configured_domains_count", "configured_ips_count",
    "lists_count",         "src_ips_count",      "geoip_count",              "community_count",
    "applied_tproxy_mark", "applied_desync_mark", "applied_proxy_router_traffic", "global_exclude_mode",
    "xray_needed",         "trusttunnel_needed", "openflux_needed",          "naive_needed",
    "fptn_needed",         "opera_needed",       "zapret2_needed",
};

bool has(json_object *object, const char *key) { return object && json_object_object_get_ex(object, key, nullptr); }

TEST(StatusDocumentSweep, EveryKindPublishesEveryKeyItWrites) {
  sandbox sb;
  ASSERT_NO_FATAL_FAILURE(router_sandbox::enter(sb, "\toption log_level 'debug'\n"));
  router_sandbox::dnsmasq_reaper reaper(sb);
  // The service API on loopback, so the daemon's own fetches go direct.
  http_test::peer api = http_test::start_http();
  ASSERT_TRUE(api.ok());
  const std::string fixtures = http_test::temp_dir();
  http_test::peer server = http_test::start_fixture_server(fixtures);
  ASSERT_TRUE(server.ok());
  http_test::fixture_answer answer;
  answer.headers["profile-title"] = "Sweep Provider";
  answer.headers["subscription-userinfo"] = "upload=1024; download=2048; total=1073741824; expire=1893456000";
  ASSERT_TRUE(http_test::write_fixture(fixtures, "subs",
                                       "socks5://127.0.0.1:1088#subs-one\nsocks5://127.0.0.1:1089#subs-two\n", answer));
  mkdirs(sb.state_dir() + "/lists");
  write_text(sb.state_dir() + "/lists/local.txt", "local.example\n192.0.2.0/24\n");
  const std::string base = "http://127.0.0.1:" + std::to_string(api.port());
  sb.write_config(read_text(sb.config()) + "\nconfig settings 'settings'\n\toption api 'v1'\n\toption api_base '" +
                  base + "/api'\n\toption api_fallback_base '" + base + "/fb'\n" +
                  sweep_sections("http://127.0.0.1:" + std::to_string(server.port()) + "/fixture/subs"));

  const pid_t pid = sb.start({"-v", "daemon"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[config_reload] Configuration applied successfully", kApplyWait))
      << log_of(pid);
  const std::string text = read_text(sb.tmp_dir() + "/kestrelix/status.json");
  json_ptr status = json_parse_strict(text);
  ASSERT_TRUE(status) << text;

  // Each key where its kinds write it, and nowhere else.
  std::string missing, stray;
  std::set<std::string> known(std::begin(kKeysOutsideTheSweep), std::end(kKeysOutsideTheSweep));
  for (const key_row &row : kSectionKeys) {
    known.insert(row.key);
    for (const char *section : kAll) {
      const bool writes = std::find_if(row.sections.begin(), row.sections.end(), [section](const char *s) {
                            return std::string(s) == section;
                          }) != row.sections.end();
      const bool holds = has(json_object_object_get(status.get(), section), row.key);
      if (writes && !holds) missing += std::string(section) + "." + row.key + "\n";
      if (!writes && holds) stray += std::string(section) + "." + row.key + "\n";
    }
  }
  EXPECT_EQ(missing, "") << text;
  EXPECT_EQ(stray, "") << text;

  // Nothing outside the table: a key written by no row is a key no reader
  // knows about.
  std::string unknown;
  for (const char *section : kAll) {
    json_object *entry = json_object_object_get(status.get(), section);
    ASSERT_NE(entry, nullptr) << section << " in " << text;
    json_object_object_foreach(entry, key, value) {
      (void)value;
      if (!known.count(key)) unknown += std::string(section) + "." + key + "\n";
    }
  }
  EXPECT_EQ(unknown, "") << text;

  json_object *globals = json_object_object_get(status.get(), "_globals");
  for (const char *key : kGlobalKeys) EXPECT_TRUE(has(globals, key)) << key << " in " << text;
  EXPECT_TRUE(json_object_get_boolean(json_object_object_get(globals, "openflux_needed")));
  EXPECT_TRUE(json_object_get_boolean(json_object_object_get(globals, "trusttunnel_needed")));
  // No credential of the router reaches the document.
  for (const char *secret : {"tunnel-password", "secret-token"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(sb.wait_exit(pid, kStopWait), 0);
}

}  // namespace
