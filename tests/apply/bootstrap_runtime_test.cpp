// The bootstrap runtime slots: the 30 s carrier-failure cooldown against the
// injected clock, a failing temporary carrier, promotion of a prepared
// runtime, the snapshot's xray flag, readers keeping a section snapshot
// alive, and the rebuild block.
#include "apply/bootstrap_runtime.h"

#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "config/apply_build.h"
#include "json_test_util.h"
#include "log_capture.h"
#include "named_process.h"

#include "apply/bootstrap_prepare.h"
#include "apply/singbox_process.h"
#include "engine/engine_test_util.h"
#include "config/config_record.h"
#include "config/section_record.h"
#include "core/daemon_state.h"
#include "core/environment.h"
#include "core/http_transport_state.h"
#include "core/logger.h"
#include "core/runtime_state.h"

namespace fs = std::filesystem;

namespace {

class BootstrapRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
    char tmpl[] = "/tmp/bootstrap_runtime_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    env_.emplace(root_, env_time::frozen);
    fs::create_directories(root_ + "/tmp/kestrelix");
    bootstrap_runtime_discard_all();
    bootstrap_runtime_install_route();
  }
  void TearDown() override {
    bootstrap_runtime_discard_all();
    bootstrap_route_install(nullptr);
    named_process_kill(main_singbox_);
    log_capture_stop();
    env_.reset();
    fs::remove_all(root_);
  }

  // A merged runtime works only while the main sing-box runs.
  void start_main_singbox() {
    std::string dir = root_ + "/tmp/kestrelix/sing-box.d";
    fs::create_directories(dir);
    main_singbox_ = named_process_spawn(root_, "sing-box", {"run", "-C", dir}, false);
    ASSERT_GT(main_singbox_, 0);
    ASSERT_EQ(runtime_state_set_pid(SINGBOX_PROCESS_KEY, main_singbox_), 0);
    ASSERT_EQ(singbox_is_running(), 1);
  }

  static bootstrap_runtime merged_whitelist() {
    bootstrap_runtime r;
    r.active = r.merged = r.confirmed = true;
    r.mode = BOOTSTRAP_MODE_WHITELIST;
    r.section = "bootstrap-whitelist";
    r.source = "vless://example";
    r.whitelist_fingerprint = "whitelist:0000000000000001";
    return r;
  }

  std::string root_;
  std::optional<env_fake_scope> env_;
  pid_t main_singbox_ = -1;
};

TEST_F(BootstrapRuntimeTest, CarrierFailureCoolsDownForThirtySeconds) {
  start_main_singbox();
  bootstrap_runtime_set_active(merged_whitelist());
  ASSERT_EQ(bootstrap_route_retry_proxy_url(), std::optional<std::string>(BOOTSTRAP_PROXY_URL));

  bootstrap_runtime_mark_transport_failed("probe failed");
  EXPECT_TRUE(logged("Bootstrap runtime carrier marked failed for 30 sec (probe failed)"));
  EXPECT_EQ(bootstrap_route_retry_proxy_url(), std::nullopt) << "no retry through a cooling runtime";
  EXPECT_EQ(bootstrap_runtime_proxy_url(), std::optional<std::string>(BOOTSTRAP_PROXY_URL)) << "the runtime stays";

  // A second failure 10 s later starts the 30 s again.
  (*env_)->advance_ms(10000);
  log_capture_clear();
  bootstrap_runtime_mark_transport_failed("again");
  EXPECT_TRUE(logged("Bootstrap runtime carrier marked failed for 30 sec (again)"));
  (*env_)->advance_ms(29000);
  unsigned remaining = 0;
  auto record = bootstrap_runtime_current();
  ASSERT_TRUE(record);
  EXPECT_TRUE(bootstrap_runtime_cooldown_active(*record, &remaining));
  EXPECT_EQ(remaining, 1u);
  EXPECT_EQ(bootstrap_route_retry_proxy_url(), std::nullopt);

  (*env_)->advance_ms(1001);
  EXPECT_EQ(bootstrap_route_retry_proxy_url(), std::optional<std::string>(BOOTSTRAP_PROXY_URL));
  EXPECT_TRUE(logged("Bootstrap runtime cooldown cleared (bootstrap cooldown expired)"));
}

TEST_F(BootstrapRuntimeTest, FailingTemporaryCarrierIsDropped) {
  bootstrap_runtime temporary;
  temporary.active = true;
  temporary.mode = BOOTSTRAP_MODE_WHITELIST;
  temporary.carrier.attached = true;
  temporary.carrier.proxy_url = "socks5://127.0.0.2:20001";
  bootstrap_runtime_set_active(temporary);
  EXPECT_EQ(bootstrap_runtime_proxy_url(), std::optional<std::string>("socks5://127.0.0.2:20001"));
  bootstrap_runtime_mark_transport_failed("");
  EXPECT_TRUE(logged("Bootstrap temporary carrier failed and was removed from the active runtime (unknown)"));
  EXPECT_EQ(bootstrap_runtime_proxy_url(), std::nullopt);
}

TEST_F(BootstrapRuntimeTest, PromotionAndTheDroppedTwinOfAFailedRuntime) {
  start_main_singbox();
  bootstrap_runtime_set_active(merged_whitelist());
  bootstrap_runtime prepared;
  prepared.mode = BOOTSTRAP_MODE_VIA_SECTION;
  prepared.section = "s1";
  prepared.confirmed = true;
  bootstrap_runtime_stage_prepared(prepared, BOOTSTRAP_PREPARED_REACQUIRE);
  EXPECT_EQ(bootstrap_runtime_section_name(), std::optional<std::string>("s1")) << "the prepared record is current";
  bootstrap_runtime_promote();
  for (const char *line : {"Bootstrap runtime promoted to main config (mode=via_section)",
                           "Bootstrap runtime reacquired in main config on socks5://127.0.0.2:19999 (mode=via_section)",
                           "Bootstrap runtime mode changed: whitelist -> via_section",
                           "Bootstrap runtime selected section changed: bootstrap-whitelist -> s1"})
    EXPECT_TRUE(logged(line)) << line;
  auto active = bootstrap_runtime_active();
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->merged);
  EXPECT_EQ(active->section, "s1");

  // The same runtime prepared again must not come back after it failed.
  bootstrap_runtime_stage_prepared(prepared, BOOTSTRAP_PREPARED_REUSED);
  bootstrap_runtime_mark_transport_failed("down");
  EXPECT_TRUE(logged("Prepared bootstrap runtime dropped after transport failure to avoid immediate re-promotion"));
  bool pending = true;
  EXPECT_EQ(bootstrap_runtime_prepared_kind(&pending), BOOTSTRAP_PREPARED_NONE);
  EXPECT_FALSE(pending);

  // Without a policy the apply leaves no runtime: the promotion clears it
  // and its diagnostics leave the state document.
  config_record_ptr config(new config_record());
  ASSERT_EQ(bootstrap_runtime_prepare(config.get(), apply_build(*config), false), 0);
  bootstrap_runtime_promote();
  EXPECT_TRUE(logged("Bootstrap runtime cleared from main config"));
  EXPECT_EQ(bootstrap_runtime_current(), std::nullopt);
  json_ptr doc = runtime_state_load_file(runtime_state_document_path());
  EXPECT_FALSE(doc && json_object_object_get_ex(doc.get(), "bootstrap", nullptr));
}

TEST_F(BootstrapRuntimeTest, WhitelistLinkIsPreparedAndPromoted) {
  config_record_ptr config(new config_record());
  config->auto_fallback_source = std::string("url");
  config->whitelist_proxy = std::string("socks5://127.0.0.1:1080");
  // Tags an earlier whitelist subscription left must not filter this one.
  {
    runtime_state_txn txn;
    ASSERT_TRUE(txn.ok());
    json_object *tags = json_object_new_object();
    json_object_object_add(tags, "bootstrap-whitelist", json_object_new_string("de"));
    json_object *subscriptions = json_object_new_object();
    json_object_object_add(subscriptions, "tags", tags);
    json_object_object_add(txn.doc(), "subscriptions", subscriptions);
    ASSERT_EQ(txn.save(), 0);
  }
  ASSERT_EQ(bootstrap_runtime_prepare(config.get(), apply_build(*config), false), 0);
  {
    runtime_state_txn txn;
    ASSERT_TRUE(txn.ok());
    EXPECT_FALSE(json_object_object_get_ex(txn.doc(), "subscriptions", nullptr));
  }
  bool pending = false;
  EXPECT_EQ(bootstrap_runtime_prepared_kind(&pending), BOOTSTRAP_PREPARED_ACQUIRED);
  EXPECT_TRUE(pending);
  auto section = bootstrap_runtime_section();
  ASSERT_TRUE(section);
  EXPECT_EQ(section->build.parsed_proxies.size(), 1u);
  bootstrap_runtime_promote();
  auto current = bootstrap_runtime_current();
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->merged);
  EXPECT_EQ(current->mode, BOOTSTRAP_MODE_WHITELIST);
  EXPECT_EQ(current->whitelist_fingerprint.rfind("whitelist:", 0), 0u);

  // A section in the reserved namespace fails the bootstrap step.
  section_record_ptr reserved(new section_record());
  reserved->uci_name = "bootstrap-mine";
  config->sections.push_back(std::move(reserved));
  EXPECT_EQ(bootstrap_runtime_prepare(config.get(), apply_build(*config), false), -1);
  EXPECT_TRUE(logged("Section bootstrap-mine uses reserved runtime namespace 'bootstrap*'"));
}

// Preparations that must fail, each with the line that says why.
TEST_F(BootstrapRuntimeTest, PreparationRefusals) {
  struct row {
    const char *what;
    const char *source;  // auto_fallback_source
    const char *whitelist;
    bool daemon;
    int transport;
    const char *line;
  } rows[] = {
      {"unsupported whitelist source", "url", "ftp://example.org/list", false, HTTP_TRANSPORT_DIRECT_PRIMARY,
       "Bootstrap runtime: unsupported whitelist_proxy source"},
      // The lifecycle fetches through the merged bootstrap proxy, whose live
      // outbounds are gone, and no preflight carrier was kept.
      {"via-section fetches without a retained carrier", "section", nullptr, true, HTTP_TRANSPORT_BOOTSTRAP_PRIMARY,
       "Bootstrap runtime: Via Section preflight carrier was not retained"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    log_capture_clear();
    bootstrap_runtime_discard_all();
    if (r.daemon) {
      if (main_singbox_ <= 0) start_main_singbox();
      bootstrap_runtime_set_active(merged_whitelist());
    }
    config_record_ptr config(new config_record());
    config->auto_fallback_source = std::string(r.source);
    if (r.whitelist) config->whitelist_proxy = std::string(r.whitelist);
    section_record_ptr target(new section_record());
    target->uci_name = "main";
    target->enabled = true;
    target->connection_type = SECTION_TYPE_PROXY;
    config->sections.push_back(std::move(target));
    daemon_mode.store(r.daemon ? 1 : 0);
    http_transport_set_state(r.transport);
    EXPECT_EQ(bootstrap_runtime_prepare(config.get(), apply_build(*config), false), -1);
    std::string lines;
    for (const std::string &l : logged_lines()) lines += l + "\n";
    EXPECT_TRUE(logged(r.line)) << lines;
    bool pending = false;
    bootstrap_runtime_prepared_kind(&pending);
    EXPECT_FALSE(pending);
  }
  daemon_mode.store(0);
  http_transport_set_state(HTTP_TRANSPORT_DIRECT_PRIMARY);
}

// The daemon's via-section runtime (carried by the main engine) takes its
// section by the rule the preflight uses: a named target that exists
// decides alone; otherwise the first eligible section, where OpenFlux
// sections and, while the main engine is down, chains through a
// subscription are refused and VPN sections may carry.
TEST_F(BootstrapRuntimeTest, TheDaemonPicksTheViaSectionTargetByTheCandidateRule) {
  struct row {
    const char *target;
    const char *section;  // nullptr: refused
  } rows[] = {
      {nullptr, "vpn1"},    {"absent", "vpn1"},  {"vpn1", "vpn1"},
      {"chain", nullptr},   {"off", nullptr},    {"flux", nullptr},
  };
  daemon_mode.store(1);
  http_transport_set_state(HTTP_TRANSPORT_DIRECT_PRIMARY);
  for (const row &r : rows) {
    SCOPED_TRACE(r.target ? r.target : "(no target)");
    log_capture_clear();
    bootstrap_runtime_discard_all();
    config_record_ptr config(new config_record());
    config->auto_fallback_source = std::string("section");
    if (r.target) config->auto_fallback_section = std::string(r.target);
    auto add = [&](const char *name, uint32_t type, bool enabled) -> section_record & {
      section_record_ptr s(new section_record());
      s->uci_name = name;
      s->enabled = enabled;
      s->connection_type = type;
      config->sections.push_back(std::move(s));
      return *config->sections.back();
    };
    add("off", SECTION_TYPE_PROXY, false);
    add("flux", SECTION_TYPE_PROXY, true).proxy_config_type = std::string("openflux");
    section_record &chain = add("chain", SECTION_TYPE_PROXY, true);
    chain.chain_type = std::string("proxy");
    chain.chain_proxy_type = std::string("subscription");
    add("vpn1", SECTION_TYPE_VPN, true);
    add("proxy2", SECTION_TYPE_PROXY, true);
    const int rc = bootstrap_runtime_prepare(config.get(), apply_build(*config), false);
    if (!r.section) {
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(logged("Bootstrap runtime: failed to resolve live via-section target"));
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(bootstrap_runtime_section_name().value_or("(none)"), r.section);
  }
  daemon_mode.store(0);
}

// The snapshot records whether its proxies run on xray, so the helper plan
// can keep xray wanted for a carrier outside the configuration.
TEST_F(BootstrapRuntimeTest, WhitelistSnapshotTellsWhetherItNeedsXray) {
  const struct {
    std::string link;
    bool xray;
  } cases[] = {{"socks5://127.0.0.1:1080", false}, {engine_test::vmess_ws_tls(), true}};
  for (const auto &c : cases) {
    config_record_ptr config(new config_record());
    config->auto_fallback_source = std::string("url");
    config->whitelist_proxy = c.link;
    ASSERT_EQ(bootstrap_runtime_prepare(config.get(), apply_build(*config), false), 0) << c.link;
    const bootstrap_runtime_helper_view live = bootstrap_runtime_helper_snapshot();
    EXPECT_TRUE(live.active) << c.link;
    EXPECT_EQ(live.xray_planned, c.xray) << c.link;
    bootstrap_runtime_discard_all();
  }
}

TEST_F(BootstrapRuntimeTest, ReaderKeepsTheSectionSnapshot) {
  bootstrap_runtime record = merged_whitelist();
  record.merged = false;
  auto snapshot = std::make_shared<standalone_section>();
  snapshot->section.reset(new section_record());
  snapshot->section->uci_name = "bootstrap-whitelist";
  record.section_snapshot = snapshot;
  snapshot.reset();
  bootstrap_runtime_stage_prepared(record, BOOTSTRAP_PREPARED_ACQUIRED);
  standalone_section_ptr held = bootstrap_runtime_section();
  ASSERT_TRUE(held);
  bootstrap_runtime_discard_all();  // what a failing worker may do meanwhile
  EXPECT_EQ(bootstrap_runtime_section(), nullptr);
  EXPECT_EQ(held->section->uci_name, "bootstrap-whitelist");
}

TEST_F(BootstrapRuntimeTest, RebuildBlockIsAMarkerUntilUnblocked) {
  bootstrap_rebuild_blocked(nullptr);
  EXPECT_TRUE(logged("Bootstrap rebuild blocked: bootstrap transport failure"));
  EXPECT_TRUE(bootstrap_rebuild_is_blocked());
  std::string reason;
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_BOOTSTRAP_REBUILD_BLOCKED, &reason), 1);
  EXPECT_EQ(reason, "bootstrap transport failure");
  bootstrap_rebuild_unblock();
  EXPECT_TRUE(logged("Bootstrap rebuild blocked marker cleared"));
  EXPECT_FALSE(bootstrap_rebuild_is_blocked());
  log_capture_clear();
  bootstrap_rebuild_unblock();
  EXPECT_FALSE(logged("Bootstrap rebuild blocked marker cleared")) << "only a set marker is reported";
}

}  // namespace
