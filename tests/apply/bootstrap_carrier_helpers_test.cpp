// A cold carrier whose section runs on an xray bridge: its helper files are
// staged in an owner-only directory of its own, the xray stand-in is started
// for it on the bridge port the helper plan hands out, and both go when the
// carrier stops; an xray that dies at once fails the start and leaves
// nothing behind.
#include "apply/bootstrap_carrier_helpers.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/apply_build.h"
#include "http_test_env.h"
#include "json_test_util.h"
#include "log_capture.h"
#include "main_engine.h"

#include "apply/bootstrap_carrier.h"
#include "apply/bootstrap_jobs.h"
#include "apply/bootstrap_policy.h"
#include "apply/bootstrap_runtime.h"
#include "apply/bootstrap_via_section.h"
#include "apply/helper_launch.h"
#include "apply/singbox_process.h"
#include "config/config_loader.h"
#include "config/config_record.h"
#include "config/section_record.h"
#include "core/bootstrap_route.h"
#include "core/http_client.h"
#include "core/interface_control.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "proxy/proxy_config.h"
#include "singbox/singbox_dns.h"
#include "xray/xray_bridge_runtime.h"

namespace {

std::vector<std::string> leftovers(const char *pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (glob(pattern, 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(g.gl_pathv[i]);
  globfree(&g);
  return out;
}

int tracked_xray() {
  int pid = 0;
  return runtime_state_get_pid("xray", &pid) == 1 ? pid : 0;
}

// A download of `size` bytes from `origin` ("host:port") through the
// carrier's proxy arrives whole.
void expect_download_via(const std::string &origin, size_t size, const std::string &proxy) {
  http_response_t response;
  const std::string url = "http://" + origin + "/file/" + std::to_string(size);
  EXPECT_EQ(http_get_via(url.c_str(), &response, 10, proxy.c_str(), nullptr), 0);
  EXPECT_EQ(response.http_code, 200);
  EXPECT_EQ(response.body.size(), size);
}

class BootstrapCarrierHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (std::string(KX_DOUBLES_BIN_DIR) + ":" + saved_path_).c_str(), 1);
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
    server_ = http_test::start_http();
    ASSERT_TRUE(server_.ok());
    std::ofstream out("/etc/config/kestrelix", std::ios::trunc);
    out << "config settings 'settings'\n"
        << "\nconfig engine 'engine'\n\toption xray_path '" << KX_DOUBLES_BIN_DIR << "/xray'\n"
        << "\nconfig section 'x'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'xray'\n"
        << "\toption outbound_json '{\"protocol\":\"trojan\",\"settings\":{\"servers\":[{\"address\":"
           "\"x.example.net\",\"port\":443,\"password\":\"pw-of-x\"}]}}'\n";
    out.close();
    kx_uci_free_context();
    config_ = config_load_from_uci();
    ASSERT_TRUE(config_);
    ASSERT_FALSE(config_->sections.empty());
    target_ = config_->sections.front().get();
    build_ = apply_build(*config_);
  }
  void TearDown() override {
    if (HasFailure())
      for (const std::string &line : logged_lines()) fprintf(stderr, "  log: %s\n", line.c_str());
    unsetenv("KX_XRAY_MODE");
    unsetenv("KX_SINGBOX_EXIT");
    bootstrap_section_carrier_stop();
    helpers_stop_all();
    // Only the engine this test started: other folders run engines too.
    if (const int pid = singbox_get_pid(); pid > 0) singbox_stop_pid(pid, 5000);
    log_capture_stop();
    setenv("PATH", saved_path_.c_str(), 1);
  }

  standalone_section_ptr whitelist_section(const char *link) {
    bootstrap_whitelist_plan plan;
    plan.source = link;
    return bootstrap_whitelist_section_build(config_.get(), plan, nullptr, true, false);
  }
  // The whitelist carrier's start as the preflight makes it: DNS of its own.
  int start_whitelist(standalone_section *section) {
    singbox_dns_profile profile;
    profile.type = profile.bootstrap_type = "udp";
    profile.server = profile.bootstrap_server = "77.88.8.8";
    profile.strategy = "ipv4_only";
    profile.uses_global = false;
    return bootstrap_backend_start_carrier(config_.get(), build_, section->section.get(), section->build, &profile, 19999);
  }

  std::string saved_path_;
  http_test::peer server_;
  config_record_ptr config_;
  apply_build build_;  // beside config_
  section_record *target_ = nullptr;
  section_build &target_build() { return build_.sections.front(); }
};

TEST_F(BootstrapCarrierHelpers, StageIsOwnerOnlyAndGoesWithItsReset) {
  singbox_dns_profile profile;
  singbox_dns_resolve_profile(config_.get(), target_, &profile);
  bootstrap_helper_stage stage;
  const section_record *scoped = nullptr;
  section_build *scoped_build = nullptr;
  ASSERT_EQ(bootstrap_via_section_scope_cold(config_.get(), build_, target_, target_build(), &profile, &stage, &scoped,
                                             &scoped_build),
            0);
  EXPECT_TRUE(stage.reconcile_needed) << "no xray runs yet";
  EXPECT_EQ(config_->sections.size(), 1u);
  EXPECT_EQ(scoped, target_) << "a configured section is scoped as itself";
  ASSERT_EQ(target_build().parsed_proxies.size(), 1u);
  EXPECT_EQ(target_build().parsed_proxies[0]->xray_bridge_port, 20200);
  struct stat st {};
  ASSERT_EQ(stat(stage.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(stage.dir.rfind("/tmp/kestrelix/section-helper-stage.", 0), 0u) << stage.dir;
  const std::vector<std::string> files = leftovers((stage.dir + "/xray.d/*").c_str());
  ASSERT_FALSE(files.empty());
  for (const std::string &file : files) {
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << file;
  }
  // The running helpers are untouched by a preparation.
  EXPECT_EQ(tracked_xray(), 0);
  const std::string dir = stage.dir;
  bootstrap_helper_stage_reset(&stage);
  EXPECT_NE(access(dir.c_str(), F_OK), 0);
}

TEST_F(BootstrapCarrierHelpers, ColdXrayCarrierRunsItsOwnHelperUntilItStops) {
  ASSERT_EQ(bootstrap_backend_start_carrier(config_.get(), build_, target_, target_build(), nullptr, 19999), 0);
  EXPECT_EQ(logged_count("Bootstrap via section: preparing cold helper runtime ("), 1);
  EXPECT_TRUE(logged("Bootstrap via section started on 127.0.0.2:19999"));
  EXPECT_TRUE(tcp_port_listening("127.0.0.2", 20200));
  const int xray = tracked_xray();
  EXPECT_GT(xray, 0);
  EXPECT_NE(http_test::read_file("/tmp/kestrelix/section-bootstrap/config.json").find("\"server_port\": 20200"),
            std::string::npos);
  EXPECT_TRUE(leftovers("/tmp/kestrelix/section-helper-stage.*").empty());
  EXPECT_EQ(logged_count("pw-of-x"), 0);
  expect_download_via("127.0.0.1:" + std::to_string(server_.port()), 32, "socks5://127.0.0.2:19999");

  // The carrier's stop gives back the helper it started.
  bootstrap_section_carrier_stop();
  EXPECT_TRUE(logged("Bootstrap via section: stopping helper runtime owned by cold bootstrap"));
  EXPECT_FALSE(tcp_port_listening("127.0.0.2", 20200));
  EXPECT_FALSE(tcp_port_listening("127.0.0.2", 19999));
  EXPECT_EQ(tracked_xray(), 0);
  EXPECT_NE(kill(xray, 0), 0);
}

TEST_F(BootstrapCarrierHelpers, HelperThatDiesFailsTheStartAndLeavesNothing) {
  setenv("KX_XRAY_MODE", "exit", 1);
  EXPECT_EQ(bootstrap_backend_start_carrier(config_.get(), build_, target_, target_build(), nullptr, 19999), -1);
  EXPECT_TRUE(logged("Bootstrap via section: helper reconcile failed, returning helpers to baseline"));
  EXPECT_FALSE(logged("Bootstrap via section started on"));
  EXPECT_EQ(bootstrap_carrier_pid(), -1);
  EXPECT_FALSE(tcp_port_listening("127.0.0.2", 19999));
  EXPECT_EQ(tracked_xray(), 0);
  EXPECT_TRUE(leftovers("/tmp/kestrelix/section-helper-stage.*").empty());
  EXPECT_TRUE(leftovers("/tmp/kestrelix/section-bootstrap").empty());
  EXPECT_TRUE(leftovers("/tmp/kestrelix/xray.d/*.json").empty());
}

// A cold carrier whose configuration sing-box refuses for the section's
// chain outbound: the per-proxy fallback keeps the member and drops the
// chain, and the retry builds without it. A section whose chain is refused
// has no carrier (never an unchained one), so the start fails there, with
// the refused chain sent to sing-box only once, and leaves nothing behind.
// (Members are checked one by one as they are emitted, so only raw outbounds
// like this chain can fail the whole configuration.)
TEST_F(BootstrapCarrierHelpers, RefusedChainIsPrunedAndNotBuiltAgainOnTheRetry) {
  const std::string origin = "127.0.0.1:" + std::to_string(server_.port());
  std::ofstream out("/etc/config/kestrelix", std::ios::trunc);
  out << "config settings 'settings'\n"
      << "\nconfig section 'v'\n\toption connection_type 'urltest'\n"
      << "\toption urltest_testing_url 'http://" << origin << "/generate_204'\n"
      << "\tlist urltest_proxy_links 'socks5://kept.example.net:1080#kept'\n"
      << "\toption chain_type 'proxy'\n\toption chain_proxy_type 'outbound'\n"
      << "\toption chain_outbound_json '{\"type\":\"socks\",\"server\":\"hop.example.net\",\"server_port\":1080,"
         "\"no_such_field\":1}'\n";
  out.close();
  kx_uci_free_context();
  config_record_ptr config = config_load_from_uci();
  ASSERT_TRUE(config);
  ASSERT_EQ(config->sections.size(), 1u);

  apply_build build(*config);
  EXPECT_EQ(bootstrap_backend_start_carrier(config.get(), build, config->sections.front().get(), build.sections.front(),
                                            nullptr, 19999),
            -1);

  EXPECT_EQ(logged_count("Bootstrap via section: pruned invalid candidates from dependency v (kept 1, removed 1)"), 1);
  EXPECT_EQ(logged_count("Bootstrap via section: validation failed for v, retrying after dependency fallback (kept 1, "
                         "removed 1)"),
            1);
  EXPECT_EQ(logged_count("Section v chain raw outbound - disabled by sing-box per-proxy fallback"), 1);
  EXPECT_EQ(logged_count("Bootstrap via section config check failed"), 1);
  EXPECT_TRUE(logged("Section v bootstrap: failed to add chain outbound"));
  EXPECT_TRUE(logged("Bootstrap via section: failed to generate sing-box config"));
  EXPECT_FALSE(logged("Bootstrap via section started on"));
  EXPECT_EQ(bootstrap_carrier_pid(), -1);
  EXPECT_FALSE(tcp_port_listening("127.0.0.2", 19999));
  EXPECT_TRUE(leftovers("/tmp/kestrelix/section-helper-stage.*").empty());
  EXPECT_TRUE(leftovers("/tmp/kestrelix/section-bootstrap").empty());
}

// When the fallback finds nothing it may drop (the section's only proxy runs
// on xray, outside sing-box's check), the start fails and leaves nothing.
TEST_F(BootstrapCarrierHelpers, RefusedColdConfigurationWithNothingToPruneLeavesNothing) {
  setenv("KX_SINGBOX_EXIT", "1", 1);  // the stand-in refuses every check
  const int rc = bootstrap_backend_start_carrier(config_.get(), build_, target_, target_build(), nullptr, 19999);
  unsetenv("KX_SINGBOX_EXIT");
  EXPECT_EQ(rc, -1);
  EXPECT_FALSE(logged("retrying after dependency fallback"));
  EXPECT_FALSE(logged("Bootstrap via section started on"));
  EXPECT_EQ(bootstrap_carrier_pid(), -1);
  EXPECT_FALSE(tcp_port_listening("127.0.0.2", 19999));
  EXPECT_EQ(tracked_xray(), 0);
  EXPECT_FALSE(tcp_port_listening("127.0.0.2", 20200));
  EXPECT_TRUE(leftovers("/tmp/kestrelix/section-helper-stage.*").empty());
  EXPECT_TRUE(leftovers("/tmp/kestrelix/section-bootstrap").empty());
}

// The whitelist carrier's section is built from one link outside the
// configuration's sections. A link only xray speaks gets the same private
// stage and its own bridge; one sing-box speaks natively stages nothing.
// Either way the carrier moves a download and its stop leaves nothing.
TEST_F(BootstrapCarrierHelpers, WhitelistLinkGetsAPrivateStageOnlyWhenItNeedsAHelper) {
  struct row {
    const char *what;
    const char *link;
    bool xray;
  };
  const row rows[] = {
      {"xray-only link",
       "vless://b831381d-6324-4d53-ad4f-8cda48b30811@wl.example.net:443?type=xhttp&security=tls&sni=wl.example.net"
       "&path=%2Fwl&mode=packet-up#wl",
       true},
      {"native link", nullptr, false},
  };
  // The native link's proxy is a real SOCKS5 server the engine relays through.
  http_test::peer socks = http_test::start_socks5();
  ASSERT_TRUE(socks.ok());
  const std::string native = "socks5://wl:pw-of-wl@127.0.0.1:" + std::to_string(socks.port()) + "#wl";
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    log_capture_clear();
    standalone_section_ptr section = whitelist_section(r.link ? r.link : native.c_str());
    ASSERT_TRUE(section);
    ASSERT_EQ(start_whitelist(section.get()), 0);
    EXPECT_TRUE(logged("Bootstrap whitelist started on 127.0.0.2:19999"));
    EXPECT_EQ(logged_count("Bootstrap via section: preparing cold helper runtime ("), r.xray ? 1 : 0);
    EXPECT_EQ(tcp_port_listening("127.0.0.2", 20200), r.xray);
    const int xray = tracked_xray();
    EXPECT_EQ(xray > 0, r.xray);
    const std::string carrier = http_test::read_file("/tmp/kestrelix/section-bootstrap/config.json");
    EXPECT_EQ(carrier.find("\"server_port\": 20200") != std::string::npos, r.xray) << carrier;
    // The stage worked on a copy: the caller's section (the snapshot the
    // bootstrap runtime keeps) got no bridge port of the carrier's plan.
    ASSERT_EQ(section->build.parsed_proxies.size(), 1u);
    EXPECT_EQ(section->build.parsed_proxies[0]->xray_bridge_port, 0);
    EXPECT_TRUE(leftovers("/tmp/kestrelix/section-helper-stage.*").empty());
    EXPECT_EQ(logged_count("b831381d"), 0);
    EXPECT_EQ(logged_count("pw-of-wl"), 0);

    expect_download_via("127.0.0.1:" + std::to_string(server_.port()), 48, "socks5://127.0.0.2:19999");

    bootstrap_section_carrier_stop();
    EXPECT_FALSE(tcp_port_listening("127.0.0.2", 19999));
    EXPECT_FALSE(tcp_port_listening("127.0.0.2", 20200));
    EXPECT_EQ(tracked_xray(), 0);
    if (xray > 0) {
      EXPECT_NE(kill(xray, 0), 0);
    }
    EXPECT_TRUE(leftovers("/tmp/kestrelix/section-bootstrap").empty());
    EXPECT_TRUE(leftovers("/tmp/kestrelix/section-helper-stage.*").empty());
  }
}

// A URL-test section whose members dial through a chain proxy that only
// xray speaks, as the carrier while no main engine runs: the carrier chains
// every member through "detour_c", which is the xray bridge of the chain
// proxy, passes its readiness gate, relays a download, and leaves nothing
// once its job is released.
TEST_F(BootstrapCarrierHelpers, ChainedSectionCarrierRunsItsChainOnXray) {
  struct row {
    const char *what;
    std::string chain;
  };
  const row rows[] = {
      {"xray outbound chain",
       "\toption chain_proxy_type 'xray'\n\toption chain_outbound_json '{\"protocol\":\"trojan\",\"settings\":"
       "{\"servers\":[{\"address\":\"hop.example.net\",\"port\":443,\"password\":\"pw-of-hop\"}]}}'\n"},
      {"link chain routed to xray",
       "\toption chain_proxy_type 'url'\n\toption chain_proxy 'vless://b831381d-6324-4d53-ad4f-8cda48b30811@"
       "hop.example.net:443?type=xhttp&security=tls&sni=hop.example.net&path=%2Fhop&mode=packet-up#hop'\n"},
  };
  const std::string origin = "127.0.0.1:" + std::to_string(server_.port());
  // The members are a real SOCKS5 server, reached through the chain hop (on
  // an address of its own: loopback proxies are local bridges, never chained).
  ASSERT_EQ(system("ip addr add 192.0.2.50/32 dev lo"), 0);
  http_test::peer socks = http_test::start_socks5("192.0.2.50");
  ASSERT_TRUE(socks.ok());
  const std::string member = "192.0.2.50:" + std::to_string(socks.port());
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    log_capture_clear();
    std::ofstream out("/etc/config/kestrelix", std::ios::trunc);
    out << "config settings 'settings'\n"
        << "\nconfig engine 'engine'\n\toption xray_path '" << KX_DOUBLES_BIN_DIR << "/xray'\n"
        << "\nconfig section 'c'\n\toption connection_type 'urltest'\n"
        << "\tlist urltest_proxy_links 'socks5://c:pw-of-c@" << member << "#c1'\n"
        << "\tlist urltest_proxy_links 'socks5://c:pw-of-c@" << member << "#c2'\n"
        << "\toption urltest_testing_url 'http://" << origin << "/generate_204'\n"
        << "\toption chain_type 'proxy'\n"
        << r.chain;
    out.close();
    kx_uci_free_context();
    config_record_ptr config = config_load_from_uci();
    ASSERT_TRUE(config);

    bootstrap_carrier_handle handle;
    ASSERT_EQ(bootstrap_via_section_acquire(config.get(), apply_build(*config), "c", 19999, &handle), 0);
    EXPECT_TRUE(logged("Bootstrap via section: temporary Clash API enabled on 127.0.0.2:20003 for readiness gate"));
    EXPECT_TRUE(logged("Bootstrap via section: current bootstrap route passed readiness probe"));
    EXPECT_TRUE(logged("Bootstrap via section started on 127.0.0.2:19999"));
    EXPECT_EQ(logged_count("Bootstrap via section: preparing cold helper runtime ("), 1);
    EXPECT_TRUE(tcp_port_listening("127.0.0.2", 20200));
    const int xray = tracked_xray();
    EXPECT_GT(xray, 0);
    // The main outbound dials through the chain hop, and the hop is the
    // xray bridge.
    json_ptr carrier = parse(http_test::read_file("/tmp/kestrelix/section-bootstrap/config.json").c_str());
    ASSERT_TRUE(carrier);
    json_object *outbounds = nullptr, *hop = nullptr;
    std::vector<json_object *> chained;
    ASSERT_TRUE(json_object_object_get_ex(carrier.get(), "outbounds", &outbounds));
    for (size_t i = 0; i < json_object_array_length(outbounds); ++i) {
      json_object *o = json_object_array_get_idx(outbounds, i), *v = nullptr;
      if (json_object_object_get_ex(o, "tag", &v) && std::string(json_object_get_string(v)) == "detour_c") hop = o;
      if (json_object_object_get_ex(o, "detour", &v) && std::string(json_object_get_string(v)) == "detour_c")
        chained.push_back(o);
    }
    ASSERT_TRUE(hop) << compact(carrier.get());
    ASSERT_EQ(chained.size(), 2u) << compact(carrier.get());
    for (json_object *chained_member : chained)
      EXPECT_EQ(compact(json_object_object_get(chained_member, "type")), "\"socks\"");
    EXPECT_EQ(compact(json_object_object_get(hop, "type")), "\"socks\"");
    EXPECT_EQ(compact(json_object_object_get(hop, "server_port")), "20200");

    expect_download_via(origin, 40, handle.proxy_url);
    EXPECT_NE(http_test::read_file("/tmp/kestrelix/section-bootstrap/sing-box.stderr.log").find(" -> " + origin),
              std::string::npos);
    for (const char *secret : {"pw-of-c", "pw-of-hop", "b831381d"}) EXPECT_EQ(logged_count(secret), 0) << secret;

    bootstrap_job_release(&handle);
    EXPECT_EQ(bootstrap_carrier_pid(), -1);
    EXPECT_FALSE(tcp_port_listening("127.0.0.2", 19999));
    EXPECT_FALSE(tcp_port_listening("127.0.0.2", 20200));
    EXPECT_EQ(tracked_xray(), 0);
    EXPECT_NE(kill(xray, 0), 0);
    EXPECT_TRUE(leftovers("/tmp/kestrelix/section-bootstrap").empty());
    EXPECT_TRUE(leftovers("/tmp/kestrelix/section-helper-stage.*").empty());
    EXPECT_TRUE(leftovers("/tmp/kestrelix/xray.d/*.json").empty());
  }
}

// Beside a running main engine that does not run the whitelist carrier, the
// carrier is built cold: a link that needs xray is refused (the engine's
// helpers are never changed for a carrier), one sing-box speaks starts.
TEST_F(BootstrapCarrierHelpers, WhitelistBesideARunningMainEngineNeverTouchesItsHelpers) {
  std::ofstream out("/etc/config/kestrelix", std::ios::trunc);
  out << "config settings 'settings'\n"
      << "\nconfig engine 'engine'\n\toption xray_path '" << KX_DOUBLES_BIN_DIR << "/xray'\n"
      << "\nconfig section 'm'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'url'\n"
      << "\toption disable_fakeip '1'\n"
      << "\toption proxy_string 'trojan://pw-of-m@m.example.net:443?sni=m.example.net#m'\n";
  out.close();
  kx_uci_free_context();
  config_ = config_load_from_uci();
  ASSERT_TRUE(config_);
  build_ = apply_build(*config_);
  const int main_pid = start_main_engine(config_.get());
  ASSERT_GT(main_pid, 0);

  standalone_section_ptr xray_only = whitelist_section(
      "vless://b831381d-6324-4d53-ad4f-8cda48b30811@wl.example.net:443?type=xhttp&security=tls&sni=wl.example.net"
      "&path=%2Fwl&mode=packet-up#wl");
  ASSERT_TRUE(xray_only);
  EXPECT_EQ(start_whitelist(xray_only.get()), -1);
  EXPECT_TRUE(logged("Bootstrap via section: refusing helper-backed temporary runtime while main sing-box is active"));
  EXPECT_FALSE(logged("Bootstrap whitelist started on"));
  EXPECT_EQ(tracked_xray(), 0);
  EXPECT_FALSE(tcp_port_listening("127.0.0.2", 19999));
  EXPECT_TRUE(leftovers("/tmp/kestrelix/section-helper-stage.*").empty());
  EXPECT_TRUE(leftovers("/tmp/kestrelix/section-bootstrap").empty());

  standalone_section_ptr native = whitelist_section("trojan://pw-of-wl@wl.example.net:443?sni=wl.example.net#wl");
  ASSERT_TRUE(native);
  EXPECT_EQ(start_whitelist(native.get()), 0);
  EXPECT_TRUE(logged("Bootstrap whitelist started on 127.0.0.2:19999"));
  EXPECT_EQ(tracked_xray(), 0);
  bootstrap_section_carrier_stop();
  EXPECT_EQ(singbox_get_pid(), main_pid);
}

// The bootstrap runtime holds a whitelist section (the carrier outside the
// configuration that the main apply gives an xray bridge). A cold section
// carrier's private stage covers its own scoped configuration only: it
// neither hands the runtime's shared section a bridge port of its plan nor
// writes the runtime's xray state.
TEST_F(BootstrapCarrierHelpers, ColdStageLeavesTheRuntimeCarrierSectionAlone) {
  standalone_section_ptr retained = whitelist_section(
      "vless://b831381d-6324-4d53-ad4f-8cda48b30811@wl.example.net:443?type=xhttp&security=tls&sni=wl.example.net"
      "&path=%2Fwl&mode=packet-up#wl");
  ASSERT_TRUE(retained);
  bootstrap_runtime_install_route();
  bootstrap_runtime record;
  record.mode = BOOTSTRAP_MODE_WHITELIST;
  record.section = BOOTSTRAP_WHITELIST_SECTION;
  record.section_snapshot = retained;
  record.xray_bridge_ready = true;
  bootstrap_runtime_stage_prepared(std::move(record), BOOTSTRAP_PREPARED_ACQUIRED);
  ASSERT_EQ(bootstrap_runtime_section(), retained);

  ASSERT_EQ(bootstrap_backend_start_carrier(config_.get(), build_, target_, target_build(), nullptr, 19999), 0);
  EXPECT_TRUE(tcp_port_listening("127.0.0.2", 20200));
  EXPECT_FALSE(tcp_port_listening("127.0.0.2", 20201)) << "a bridge for the runtime's section";
  EXPECT_EQ(retained->build.parsed_proxies[0]->xray_bridge_port, 0);
  EXPECT_TRUE(bootstrap_runtime_helper_snapshot().xray_bridge_ready);
  bootstrap_section_carrier_stop();
  bootstrap_runtime_discard_all();
  bootstrap_route_install(nullptr);
  xray_bootstrap_hooks_install(xray_bootstrap_hooks{});
}

}  // namespace
