// Clean-up of deleted managed interfaces against real UCI packages in a
// temporary tree: only what the record says this system created goes, and
// an owner's zone of the same shape stays.
#include "components/awg_cleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "components/awg_detector.h"
#include "components/awg_managed_record.h"
#include "core/environment.h"
#include "core/json_helpers.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "tests/platform/uci_test_fixture.h"
#include "tests/support/log_capture.h"

namespace {

constexpr const char *kFirewall =
    "config zone 'z_gone'\n\toption name 'wg_gone'\n\tlist network 'wg_gone'\n"
    "config zone 'guest'\n\toption name 'guest'\n\tlist network 'guest'\n"
    "config zone 'z_shared'\n\toption name 'wg_shared'\n\tlist network 'wg_shared'\n\tlist network 'wan'\n"
    "config zone 'z_kept'\n\toption name 'wg_kept'\n\toption network 'wg_kept'\n"
    "config zone 'awg'\n\toption name 'awg'\n\tlist network 'awg10'\n"
    "config forwarding 'f_gone'\n\toption src 'lan'\n\toption dest 'wg_gone'\n"
    "config forwarding 'f_owner'\n\toption src 'guest'\n\toption dest 'wg_gone'\n"
    "config forwarding 'f_shared'\n\toption src 'lan'\n\toption dest 'wg_shared'\n"
    "config forwarding 'f_awg'\n\toption name 'awg'\n\toption src 'lan'\n\toption dest 'awg'\n";

constexpr const char *kDetector =
    "config instance 'wg_gone'\n\toption iface 'wg_gone'\n"
    "config instance 'WARP'\n\toption iface 'awg10'\n"
    "config instance 'wg_shared'\n\toption iface 'lan'\n"
    "config instance 'guest'\n\toption iface 'guest'\n";

struct recorded {
  awg_managed_kind kind;
  const char *section, *iface;
};
constexpr recorded kCreated[] = {
    {awg_managed_kind::firewall_zone, "z_gone", "wg_gone"},
    {awg_managed_kind::firewall_zone, "z_shared", "wg_shared"},
    {awg_managed_kind::firewall_zone, "z_kept", "wg_kept"},
    {awg_managed_kind::firewall_zone, "awg", "awg10"},
    {awg_managed_kind::firewall_forwarding, "f_gone", "wg_gone"},
    {awg_managed_kind::firewall_forwarding, "f_shared", "wg_shared"},
    {awg_managed_kind::firewall_forwarding, "f_awg", "awg10"},
    {awg_managed_kind::detector_instance, "wg_gone", "wg_gone"},
    {awg_managed_kind::detector_instance, "WARP", "awg10"},
    {awg_managed_kind::detector_instance, "wg_shared", "lan"},
};

class AwgCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    log_capture_start();
    uci_temp_tree::write(tree_.conf("firewall"), kFirewall);
    uci_temp_tree::write(tree_.conf("internet-detector"), kDetector);
    // wg_kept still exists in the network package, so it is no deleted one.
    uci_temp_tree::write(tree_.conf("network"), "config interface 'wg_kept'\n\toption proto 'wireguard'\n");
    for (const recorded &r : kCreated) ASSERT_EQ(awg_managed_record_add(r.kind, r.section, r.iface), 0);
    kx_uci_free_context();
  }
  void TearDown() override {
    kx_uci_free_context();
    log_capture_stop();
  }
  static bool exists(const char *package, const char *section) {
    kx_uci_free_context();
    return kx_uci_exists(package, section, nullptr) == 1;
  }
  uci_temp_tree tree_;
  env_fake_scope env_{tree_.root};
};

TEST_F(AwgCleanup, RemovesOnlyRecordedStateOfDeletedInterfaces) {
  {
    runtime_state_txn txn;
    ASSERT_TRUE(txn.ok());
    json_object *ips = json_object_new_object();
    json_object_object_add(ips, "wg_gone", json_object_new_string("10.9.0.2"));
    json_object_object_add(ips, "lan", json_object_new_string("192.168.1.1"));
    json_object_object_add(runtime_state_interfaces(true), "ips", ips);
    ASSERT_EQ(txn.save(), 0);
  }
  ASSERT_EQ(awg_cleanup_deleted_interfaces(), 0);

  struct row {
    const char *package, *section;
    bool stays;
  } rows[] = {
      {"firewall", "z_gone", false},       // recorded, only the deleted interface
      {"firewall", "guest", true},         // the owner's zone of the same shape
      {"firewall", "z_shared", true},      // holds wan too: only detached
      {"firewall", "z_kept", true},        // interface still in UCI network
      {"firewall", "awg", false},          // WARP's zone, made for awg10, which is gone
      {"firewall", "f_awg", false},        // and its forwarding
      {"firewall", "f_gone", false},       // recorded forwarding to the removed zone
      {"firewall", "f_owner", true},       // the owner's forwarding
      {"firewall", "f_shared", true},      // its zone stays
      {"internet-detector", "wg_gone", false},
      {"internet-detector", "WARP", false},       // awg10 is gone
      {"internet-detector", "wg_shared", true},   // watches another interface
      {"internet-detector", "guest", true},       // not created by us
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.package) + "." + r.section);
    EXPECT_EQ(exists(r.package, r.section), r.stays);
  }
  std::vector<std::string> networks;
  ASSERT_EQ(kx_uci_get_list("firewall", "z_shared", "network", networks), 0);
  EXPECT_EQ(networks, std::vector<std::string>{"wan"});
  EXPECT_EQ(awg_managed_record_holds(awg_managed_kind::firewall_zone, "z_gone"), 0);
  EXPECT_EQ(awg_managed_record_holds(awg_managed_kind::detector_instance, "WARP"), 0);
  EXPECT_EQ(awg_managed_record_holds(awg_managed_kind::firewall_zone, "z_kept"), 1);

  runtime_state_txn txn;
  ASSERT_TRUE(txn.ok());
  json_object *ips = json_member(runtime_state_interfaces(false), "ips");
  EXPECT_FALSE(json_has_key(ips, "wg_gone"));
  EXPECT_TRUE(json_has_key(ips, "lan"));

  struct stat st {};
  ASSERT_EQ(stat(awg_managed_record_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An interface the kernel still knows is no deleted one, even without a
// network section.
TEST_F(AwgCleanup, KernelInterfaceIsLeftAlone) {
  uci_temp_tree::write(tree_.conf("firewall"), "config zone 'z_lo'\n\toption name 'lo'\n\tlist network 'lo'\n");
  ASSERT_EQ(awg_managed_record_add(awg_managed_kind::firewall_zone, "z_lo", "lo"), 0);
  ASSERT_EQ(awg_cleanup_deleted_interfaces(), 0);
  EXPECT_TRUE(exists("firewall", "z_lo"));
}

TEST_F(AwgCleanup, NoPackagesIsNoFailure) {
  std::remove(tree_.conf("firewall").c_str());
  std::remove(tree_.conf("internet-detector").c_str());
  kx_uci_free_context();
  EXPECT_EQ(awg_cleanup_deleted_interfaces(), 0);
}

TEST_F(AwgCleanup, DetectorWriterNeedsTheProgramAndRecordsTheInstance) {
  EXPECT_EQ(awg_configure_internet_detector_instance("wg_new", "wg;reboot"), -1);
  EXPECT_TRUE(logged("awg_configure_internet_detector_instance: invalid instance/interface name"));
  EXPECT_EQ(awg_configure_internet_detector_instance("", "wg_new"), -1);

  const std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(awg_configure_internet_detector_instance("wg_new", "wg_new"), -1);
  EXPECT_TRUE(logged("internet-detector executable not found in PATH or /etc/init.d/internet-detector"));
  setenv("PATH", saved_path.c_str(), 1);

  mkdir((tree_.root + "/etc/init.d").c_str(), 0755);
  uci_temp_tree::write(tree_.root + "/etc/init.d/internet-detector", "#!/bin/sh\nexit 0\n");
  chmod((tree_.root + "/etc/init.d/internet-detector").c_str(), 0755);
  ASSERT_EQ(awg_configure_internet_detector_instance("wg_new", "wg_new"), 0);
  kx_uci_free_context();
  std::string value;
  ASSERT_EQ(kx_uci_get("internet-detector", "wg_new", "iface", value), 0);
  EXPECT_EQ(value, "wg_new");
  std::vector<std::string> hosts;
  ASSERT_EQ(kx_uci_get_list("internet-detector", "wg_new", "hosts", hosts), 0);
  EXPECT_EQ(hosts, (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));
  ASSERT_EQ(kx_uci_get("internet-detector", "wg_new", "mod_reboot_enabled", value), 0);
  EXPECT_EQ(value, "0");
  EXPECT_EQ(awg_managed_record_holds(awg_managed_kind::detector_instance, "wg_new", "wg_new"), 1);
  // Written again: the host list does not grow.
  ASSERT_EQ(awg_configure_internet_detector_instance("wg_new", "wg_new"), 0);
  kx_uci_free_context();
  ASSERT_EQ(kx_uci_get_list("internet-detector", "wg_new", "hosts", hosts), 0);
  EXPECT_EQ(hosts.size(), 2u);
  EXPECT_EQ(awg_warp_detector_is_configured(), 1);
}

}  // namespace
