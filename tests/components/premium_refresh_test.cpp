// Premium refresh against state files, a UCI tree and importer programs
// written by the test, on the environment's wall clock: when the scheduler
// comes back, the retry back-off, an import that keeps the endpoint, and the
// expiry written into the status document.
#include "components/premium_refresh.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "components/amnezia_premium.h"
#include "config/status_cache.h"
#include "core/environment.h"
#include "core/http_transport_state.h"
#include "core/uci_access.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/uci_test_fixture.h"

using namespace net_test;

namespace {

constexpr int64_t kNow = 1900000000;
const std::string kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

class PremiumRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(enter_private_netns());
    for (const char *dir : {"/usr", "/usr/bin", "/etc/kestrelix", "/tmp", "/tmp/kestrelix"})
      mkdir((tree.root + dir).c_str(), 0755);
    uci_temp_tree::write(tree.conf("network"), "config interface 'awg1'\n\toption proto 'amneziawg'\n"
                                               "config amneziawg_awg1 'awg1_peer'\n"
                                               "\toption endpoint_host 'vpn.example'\n\toption endpoint_port '443'\n");
    uci_temp_tree::write(tree.conf("firewall"), "");
    env.emplace(tree.root, env_time::instant_sleep);
    (*env)->set_wall_time(kNow);
    kx_uci_free_context();
    premium_refresh_hooks hooks;
    hooks.apply_trylock = [] { return 0; };
    hooks.apply_unlock = [] {};
    hooks.request_reload = [this](uint32_t reasons) { reloads.push_back(reasons); };
    premium_refresh_install_hooks(hooks);
    http_transport_set_state(HTTP_TRANSPORT_DIRECT_PRIMARY);
    program("ifup", "ip link add \"$1\" type veth peer name \"$1p\" 2>/dev/null; ip link set \"$1p\" up; "
                    "ip link set \"$1\" up");
    program("ifdown", "true");
  }
  void TearDown() override {
    premium_refresh_slot_clear("awg1");
    premium_refresh_install_hooks({});
    kx_uci_free_context();
    env.reset();
    if (!saved_path.empty()) setenv("PATH", saved_path.c_str(), 1);
  }
  void program(const std::string &name, const std::string &body) {
    std::string path = tree.root + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    if (saved_path.empty()) {
      saved_path = getenv("PATH");
      setenv("PATH", (tree.root + ":" + saved_path).c_str(), 1);
    }
  }
  void importer(const std::string &body) {
    std::string path = tree.root + "/usr/bin/amnezia-premium-importer";
    std::ofstream(path) << "#!/bin/sh\ncat >/dev/null\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }
  void save_state(int64_t expiry) {
    char text[32];
    time_t t = expiry;
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", gmtime(&t));
    ASSERT_EQ(amnezia_premium_state_save("awg1", "vpn://source", text, {}), 0);
  }
  // One scheduled refresh to its completion.
  void refresh_once() {
    ASSERT_EQ(premium_refresh_scan(), -1);
    ASSERT_EQ(premium_refresh_worker_active(), 1);
    while (!premium_refresh_worker_done()) usleep(10000);
    premium_refresh_complete();
  }

  uci_temp_tree tree;
  std::optional<env_fake_scope> env;
  std::string saved_path;
  std::vector<uint32_t> reloads;
  log_capture logs;
};

TEST_F(PremiumRefreshTest, TheSchedulerComesBackWhenTheNextRefreshIsDue) {
  EXPECT_EQ(premium_refresh_scan(), 3600000);  // nothing to refresh
  save_state(kNow + 7200);
  EXPECT_EQ(premium_refresh_scan(), 3600000);
  (*env)->set_wall_time(kNow + 3600);
  EXPECT_EQ(premium_refresh_scan(), 3000000);
  // Due (ten minutes before the expiry), but no importer yet.
  (*env)->set_wall_time(kNow + 6600);
  EXPECT_EQ(premium_refresh_scan(), 60000);
  importer("exit 14");
  http_transport_set_state(HTTP_TRANSPORT_CHECKING);
  EXPECT_EQ(premium_refresh_scan(), 1000);
  EXPECT_EQ(premium_refresh_worker_active(), 0);

  // The interface gone from the network package: its state goes.
  uci_temp_tree::write(tree.conf("network"), "config interface 'lan'\n");
  kx_uci_free_context();
  EXPECT_EQ(premium_refresh_scan(), 3600000);
  EXPECT_EQ(amnezia_premium_state_exists("awg1"), 0);
  EXPECT_TRUE(logs.has("Removed orphan Amnezia Premium state for awg1"));
}

TEST_F(PremiumRefreshTest, RepeatedFailuresBackOffAndANewErrorStartsAgain) {
  save_state(kNow + 60);
  importer("exit 14");
  int64_t clock = kNow;
  for (int64_t delay : {300, 900, 3600, 3600}) {
    SCOPED_TRACE(delay);
    refresh_once();
    std::optional<premium_refresh_slot_view> slot = premium_refresh_slot_get("awg1");
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->next_refresh, clock + delay);
    EXPECT_EQ(slot->last_error, "Failed to connect to the Amnezia Premium service");
    clock += delay;
    (*env)->set_wall_time(clock);
  }
  EXPECT_EQ(logs.count("Premium interface awg1 refresh failed: Failed to connect"), 1);
  importer("exit 12");
  refresh_once();
  EXPECT_EQ(premium_refresh_slot_get("awg1")->next_refresh, clock + 300);
  EXPECT_TRUE(reloads.empty());
}

TEST_F(PremiumRefreshTest, AnUnchangedEndpointImportsWithoutARebuild) {
  save_state(kNow + 60);
  uci_temp_tree::write(tree.root + "/tmp/kestrelix/status.json",
                       "{\"main\":{\"applied_interface\":\"awg1\"},\"other\":{\"applied_interface\":\"wan\"}}");
  std::string config = "[Interface]\\nPrivateKey = " + kPriv + "\\n[Peer]\\nPublicKey = " + kPub +
                       "\\nEndpoint = VPN.example:443\\n";
  importer("printf '%s' '{\"config\":\"" + config + "\",\"expires_at\":\"2030-06-01T00:00:00Z\"}'");
  refresh_once();
  EXPECT_TRUE(logs.has("Premium interface awg1 config refreshed; endpoint unchanged, config reload skipped"));
  EXPECT_TRUE(reloads.empty());
  EXPECT_FALSE(premium_refresh_slot_get("awg1"));
  int64_t expiry = 0;
  EXPECT_EQ(amnezia_premium_get_expiry("awg1", &expiry), 1);
  EXPECT_EQ(expiry, 1906502400);
  std::string status = uci_temp_tree::read(tree.root + "/tmp/kestrelix/status.json");
  EXPECT_NE(status.find("1906502400"), std::string::npos) << status;
  EXPECT_EQ(status.find("\"wan\""), status.rfind("\"wan\""));

  // A moved endpoint asks for a full rebuild.
  std::string moved = "[Interface]\\nPrivateKey = " + kPriv + "\\n[Peer]\\nPublicKey = " + kPub +
                      "\\nEndpoint = other.example:443\\n";
  importer("printf '%s' '{\"config\":\"" + moved + "\",\"expires_at\":\"2030-06-01T00:00:00Z\"}'");
  ASSERT_EQ(premium_refresh_queue_now("awg1"), 0);
  refresh_once();
  EXPECT_EQ(reloads, std::vector<uint32_t>{0x1});
}

TEST_F(PremiumRefreshTest, AnExpiryTwoMinutesAheadIsRefreshedOnceUnderTheApplyLock) {
  save_state(kNow + 120);
  int locks = 0, unlocks = 0;
  int64_t expiry_while_locked = 0;
  premium_refresh_hooks hooks;
  hooks.apply_trylock = [&] { return ++locks, 0; };
  hooks.apply_unlock = [&] {
    ++unlocks;
    amnezia_premium_get_expiry("awg1", &expiry_while_locked);
  };
  hooks.request_reload = [this](uint32_t reasons) { reloads.push_back(reasons); };
  premium_refresh_install_hooks(hooks);
  std::string moved = "[Interface]\\nPrivateKey = " + kPriv + "\\n[Peer]\\nPublicKey = " + kPub +
                      "\\nEndpoint = other.example:443\\n";
  importer("printf '%s' '{\"config\":\"" + moved + "\",\"expires_at\":\"2030-06-01T00:00:00Z\"}'");
  refresh_once();
  EXPECT_EQ(locks, 1);
  EXPECT_EQ(unlocks, 1);
  EXPECT_EQ(expiry_while_locked, 1906502400) << "the import ran outside the apply lock";
  EXPECT_EQ(reloads, std::vector<uint32_t>{0x1});  // one full apply for the moved endpoint
  // Nothing more before the old expiry passes, nor right after it.
  for (int64_t at : {kNow + 60, kNow + 121}) {
    (*env)->set_wall_time(at);
    EXPECT_NE(premium_refresh_scan(), -1);
    EXPECT_EQ(premium_refresh_worker_active(), 0);
  }
  EXPECT_EQ(locks, 1);
  EXPECT_EQ(reloads.size(), 1u);
}

TEST_F(PremiumRefreshTest, StatusExpiryWithoutADocumentWritesNothing) {
  EXPECT_EQ(premium_status_set_expiry("awg1", 5), 0);
  EXPECT_FALSE(uci_temp_tree::exists(tree.root + "/tmp/kestrelix/status.json"));
  EXPECT_EQ(premium_status_set_expiry("", 5), -1);
  EXPECT_EQ(premium_status_set_expiry("awg1", 0), -1);
}

// The slot table is the process's: every slot a case claims is emptied
// when it ends, however it ends.
class PremiumRefreshSlots : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char *name : {"awg1", "awg2", "extra"}) premium_refresh_slot_clear(name);
    for (int i = 0; i < PREMIUM_REFRESH_SLOTS; ++i) premium_refresh_slot_clear(full_table_name(i));
  }
  static std::string full_table_name(int i) { return "p" + std::to_string(i); }
};

// The slots: a lookup without create finds nothing new, a claim takes the
// first free slot and keeps it for the same name, and a queued refresh is
// due at once with the rescan request raised.
TEST_F(PremiumRefreshSlots, ClaimOnceAndQueueARefreshDueNow) {
  EXPECT_EQ(premium_refresh_slot_find("awg1", false), -1);
  const int slot = premium_refresh_slot_find("awg1", true);
  ASSERT_GE(slot, 0);
  EXPECT_EQ(premium_refresh_slot_find("awg1", true), slot);
  EXPECT_EQ(premium_refresh_slot_find("awg1", false), slot);
  EXPECT_NE(premium_refresh_slot_find("awg2", true), slot);
  EXPECT_FALSE(premium_refresh_slot_due(slot));

  premium_refresh_rescan_requested.store(0);
  ASSERT_EQ(premium_refresh_queue_now("awg1"), 0);
  EXPECT_TRUE(premium_refresh_slot_due(slot));
  EXPECT_EQ(premium_refresh_rescan_requested.load(), 1);

  // An unusable name is never queued.
  EXPECT_EQ(premium_refresh_queue_now(std::string(16, 'a').c_str()), -1);
  EXPECT_EQ(premium_refresh_queue_now(""), -1);
}

TEST_F(PremiumRefreshSlots, AFullTableClaimsNoMore) {
  for (int i = 0; i < PREMIUM_REFRESH_SLOTS; ++i) ASSERT_GE(premium_refresh_slot_find(full_table_name(i).c_str(), true), 0);
  EXPECT_EQ(premium_refresh_slot_find("extra", true), -1);
  EXPECT_EQ(premium_refresh_queue_now("extra"), -1);
  EXPECT_GE(premium_refresh_slot_find("p5", true), 0);
}

}  // namespace
