// Runtime failover with xray-routed backups, the bridge reset and the xray
// version parser and cache check.
#include "config/apply_build.h"
#include "xray/xray_failover.h"

#include "engine/engine_test_util.h"
#include "log_capture.h"

#include <gtest/gtest.h>

namespace {

ProxyConfigPtr backup(bool xray, int port = 0, int state = 0) {
  ProxyConfigPtr p = engine_test::parse("trojan://pw@example.com:443?security=tls&sni=a.example.org#b");
  p->force_xray = xray;
  p->xray_bridge_port = port;
  p->xray_bridge_state = state;
  return p;
}

class XrayFailover : public engine_test::EngineEnv {
 protected:
  section_record_ptr section() {
    section_record_ptr s(new section_record{});
    s->uci_name = "main";
    s->failover_enabled = true;
    return s;
  }
};

TEST_F(XrayFailover, ChainThatXrayCannotExpressDisablesFailover) {
  section_record_ptr s = section();
  section_build b;
  section_build_start(b, *s);
  b.failover_proxy_record = backup(true);
  s->chain_type = "vpn";
  log_capture_start();
  xray_validate_failover(s.get(), b);
  EXPECT_TRUE(logged("Section main: disabling runtime failover: xray-routed failover requires a non-empty "
                     "chain_interface for chain_type=vpn"));
  log_capture_stop();
  EXPECT_TRUE(b.failover_runtime_disabled);
  EXPECT_STREQ(b.failover_runtime_disabled_reason, "failover_xray_chain_unsupported");

  // A disable for another reason survives the next validation.
  s->chain_interface = "wg0";
  b.failover_runtime_disabled_reason = "other_reason";
  xray_validate_failover(s.get(), b);
  EXPECT_TRUE(b.failover_runtime_disabled);
  EXPECT_STREQ(b.failover_runtime_disabled_reason, "other_reason");
  b.failover_runtime_disabled_reason = "failover_xray_chain_unsupported";
  xray_validate_failover(s.get(), b);
  EXPECT_FALSE(b.failover_runtime_disabled);
}

TEST_F(XrayFailover, BackupWithoutReadyBridgeDisablesFailover) {
  config_record_ptr config(new config_record{});
  config->sections.push_back(section());
  apply_build build(*config);
  section_build &b = build.sections.back();
  b.failover_proxy_record = backup(true, 20200, XRAY_BRIDGE_NOT_READY);
  log_capture_start();
  EXPECT_EQ(xray_disable_unavailable_failover(config.get(), build), 1);
  EXPECT_TRUE(logged("disabling runtime failover: xray-routed failover backup is unavailable after xray preparation"));
  log_capture_stop();
  EXPECT_STREQ(b.failover_runtime_disabled_reason, "failover_xray_backup_unavailable");

  // A ready bridge keeps it.
  b.failover_runtime_disabled = false;
  b.failover_proxy_record->xray_bridge_state = XRAY_BRIDGE_EMITTED;
  EXPECT_EQ(xray_disable_unavailable_failover(config.get(), build), 0);

  xray_bridges_reset(config.get(), build);
  EXPECT_EQ(b.failover_proxy_record->xray_bridge_state, XRAY_BRIDGE_NOT_READY);
}

TEST(XrayVersion, ParserAndCache) {
  struct row {
    const char *text;
    int ok;
    int major, minor, patch;
  } rows[] = {
      {"Xray 26.3.27 (Xray, Penetrates Everything.)", 0, 26, 3, 27},
      {"  v1.8.24", 0, 1, 8, 24},
      {"XRAY V2.0.1\n", 0, 2, 0, 1},
      {"Xray 26.3.27broken", -1, 0, 0, 0},
      {"1.8", -1, 0, 0, 0},
      {"", -1, 0, 0, 0},
  };
  for (const row &r : rows) {
    int a = 0, b = 0, c = 0;
    EXPECT_EQ(xray_parse_version(r.text, &a, &b, &c), r.ok) << r.text;
    if (r.ok == 0) {
      EXPECT_EQ(std::vector<int>({a, b, c}), std::vector<int>({r.major, r.minor, r.patch})) << r.text;
    }
  }
  EXPECT_EQ(selftests_xray_version_cache(), 0);
}

}  // namespace
