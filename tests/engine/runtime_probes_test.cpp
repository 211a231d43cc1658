// The sing-box capability probes against the stand-in: answers per binary
// identity, the 15-second retry of unknown answers, and call counts.
#include "engine/runtime_probes.h"

#include "engine/engine_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using engine_test::EngineEnv;

class RuntimeProbes : public EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    calls_file = tree.root + "/calls";
    setenv("KX_SINGBOX_CALLS", calls_file.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KX_SINGBOX_CALLS");
    unsetenv("KX_SINGBOX_EXIT");
    unsetenv("KX_SINGBOX_SLEEP_MS");
    EngineEnv::TearDown();
  }

  int calls() const {
    std::ifstream in(calls_file);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.rfind("check", 0) == 0 ? 1 : 0;
    return n;
  }

  EngineCapabilitySet measure() {
    EngineCapabilitySet caps;
    proxy_caps_probe_singbox(nullptr, &caps);
    return caps;
  }

  std::string calls_file;
};

TEST_F(RuntimeProbes, MissingBinaryMeansNothingNative) {
  EngineCapabilitySet caps = measure();
  EXPECT_EQ(caps.engine, ENGINE_CAPS_SINGBOX);
  EXPECT_FALSE(caps.native_xhttp || caps.native_mkcp || caps.native_tuic || caps.native_mieru ||
               caps.mieru_traffic_pattern || caps.native_snell || caps.native_sudoku);
  EXPECT_TRUE(caps.xhttp_extra_supported);
  EXPECT_FALSE(caps.xray_xhttp_extras);
  EXPECT_EQ(proxy_runtime_support_probe_sudoku(), 0);
}

TEST_F(RuntimeProbes, FullMeasurementRunsOncePerBinary) {
  install_singbox();
  EngineCapabilitySet first = measure();
  // The stand-in's default build carries TUIC (with_quic) and none of the
  // fork-only outbounds or members, so mieru fails and its traffic-pattern
  // probe is never run.
  EXPECT_TRUE(first.native_tuic);
  EXPECT_FALSE(first.native_xhttp);
  EXPECT_FALSE(first.native_mieru);
  EXPECT_FALSE(first.mieru_traffic_pattern);
  EXPECT_FALSE(first.native_hysteria2_realm || first.native_vless_encryption || first.hysteria2_chrome_parrot);
  EXPECT_EQ(calls(), 9);
  measure();
  EXPECT_EQ(calls(), 9) << "answers 1 and 0 are cached for the same binary";
}

TEST_F(RuntimeProbes, MembersOfExtraBuildTagsAreSeenOnlyWhereTheBuildHasThem) {
  install_singbox();
  setenv("KX_SINGBOX_TAGS", "with_quic,with_hysteria2_realm,with_vless_encryption,with_disable_chrome_parrot", 1);
  EngineCapabilitySet caps = measure();
  unsetenv("KX_SINGBOX_TAGS");
  EXPECT_TRUE(caps.native_hysteria2_realm);
  EXPECT_TRUE(caps.native_vless_encryption);
  EXPECT_TRUE(caps.hysteria2_chrome_parrot);
}

// Each configuration member an upstream build lacks is refused by the
// stand-in's upstream build and seen once a build carries its tag.
TEST_F(RuntimeProbes, MembersOfOtherBuildsAreSeenOnlyWithTheirTags) {
  const std::string binary = install_singbox();
  for (int m = 0; m < SINGBOX_MEMBER_COUNT; ++m) EXPECT_EQ(singbox_runtime_accepts(m), 0) << m;
  setenv("KX_SINGBOX_TAGS", "with_dns_optimistic,with_dns_fallback,with_tls_spoof,with_dns_evaluate,with_udp_nat", 1);
  struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(utimensat(AT_FDCWD, binary.c_str(), times, 0), 0);
  for (int m = 0; m < SINGBOX_MEMBER_COUNT; ++m) EXPECT_EQ(singbox_runtime_accepts(m), 1) << m;
  unsetenv("KX_SINGBOX_TAGS");
}

const char kTuicTemplate[] = "/tmp/kx-test-probe-XXXXXX.json";
const char kTuicDocument[] =
    R"({"outbounds":[{"type":"tuic","tag":"probe","server":"127.0.0.1","server_port":443,)"
    R"("uuid":"00000000-0000-0000-0000-000000000000","password":"probe","tls":{"enabled":true,"insecure":true}}]})"
    "\n";

TEST_F(RuntimeProbes, ATouchedBinaryIsAskedAgain) {
  const std::string binary = install_singbox();
  RuntimeProbeEntry entry;
  EXPECT_EQ(proxy_runtime_support_probe(&entry, kTuicTemplate, kTuicDocument), 1);
  EXPECT_EQ(proxy_runtime_support_probe(&entry, kTuicTemplate, kTuicDocument), 1);
  EXPECT_EQ(calls(), 1);
  // The build without QUIC refuses the document, but only a new identity
  // makes the probe ask.
  setenv("KX_SINGBOX_TAGS", "with_gvisor", 1);
  EXPECT_EQ(proxy_runtime_support_probe(&entry, kTuicTemplate, kTuicDocument), 1);
  struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(utimensat(AT_FDCWD, binary.c_str(), times, 0), 0);
  EXPECT_EQ(proxy_runtime_support_probe(&entry, kTuicTemplate, kTuicDocument), 0);
  unsetenv("KX_SINGBOX_TAGS");
  EXPECT_EQ(entry.result, 0);
  EXPECT_EQ(calls(), 2);
}

TEST_F(RuntimeProbes, UnknownAnswersAreRetriedAfterFifteenSeconds) {
  install_singbox();
  (*env)->set_wall_time(1'800'000'000);
  setenv("KX_SINGBOX_EXIT", "2", 1);
  RuntimeProbeEntry entry;
  EXPECT_EQ(proxy_runtime_support_probe(&entry, kTuicTemplate, kTuicDocument), 0);
  EXPECT_EQ(entry.result, -1);
  unsetenv("KX_SINGBOX_EXIT");
  (*env)->advance_ms(14'000);
  EXPECT_EQ(proxy_runtime_support_probe(&entry, kTuicTemplate, kTuicDocument), 0)
      << "an unknown answer stands as 'unsupported' for 15 s";
  EXPECT_EQ(calls(), 1);
  (*env)->advance_ms(1'000);
  EXPECT_EQ(proxy_runtime_support_probe(&entry, kTuicTemplate, kTuicDocument), 1);
  EXPECT_EQ(calls(), 2);
}

TEST_F(RuntimeProbes, ACheckThatDoesNotFinishIsUnknown) {
  install_singbox();
  write_uci("config engine 'engine'\n\toption singbox_transport_check_timeout '3'\n");
  setenv("KX_SINGBOX_SLEEP_MS", "20000", 1);
  RuntimeProbeEntry entry;
  const int64_t now = env_wall_time();
  EXPECT_EQ(proxy_runtime_support_probe(&entry, kTuicTemplate, kTuicDocument), 0);
  EXPECT_EQ(entry.result, -1);
  EXPECT_GE(entry.expiry, now + 15);
}

TEST_F(RuntimeProbes, XhttpExtraSupportIsThePerProxyFlag) {
  ProxyConfigPtr p = engine_test::parse("vless://" + engine_test::uuid() +
                                        "@h.example:443?security=tls&sni=a.example&type=xhttp&path=%2Fx#n");
  ASSERT_NE(p, nullptr);
  p->xhttp->extra.value = R"({"download":{"network":"xhttp","xhttp_settings":{"path":"/d"},"sockopt":{}}})";
  p->xhttp->extra.state = proxy_field_state::set;
  CanonicalProxyPtr model = proxy_canonical_wrap(std::move(p));
  EngineCapabilitySet caps;
  proxy_caps_probe_singbox(model.get(), &caps);
  EXPECT_FALSE(caps.xhttp_extra_supported) << "a download block with xray-only keys is beyond sing-box";
}

}  // namespace
