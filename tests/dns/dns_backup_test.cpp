// The restore of dnsmasq's servers: what it decides to write, and a
// takeover with its restore giving back the owner's file exactly.
#include "dns/dns_backup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/logger.h"
#include "dns/dnsmasq_servers.h"
#include "dns/dnsmasq_takeover.h"
#include "dnsmasq_router.h"

namespace {

using namespace dnsmasq_router;
using list = std::vector<std::string>;

std::string read_file(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DnsRestorePlan, TheFallbackOnlyWhereNothingElseGivesAnUpstream) {
  const std::string none = "";
  const std::string two = "127.0.0.77\n9.9.9.9";
  const std::string invalid = "dns.example";
  const std::string mixed = "127.0.0.77 dns.example";
  struct row {
    const char *name;
    bool held;
    const std::string *recorded;
    list current;
    bool noresolv_on;
    list servers;
    bool fallback;
  };
  const row rows[] = {
      {"backup recorded no servers", true, nullptr, {}, true, {}, false},
      {"backup recorded an empty text", true, &none, {}, false, {}, false},
      {"backup recorded servers", true, &two, {"127.0.0.42"}, true, {"127.0.0.77", "9.9.9.9"}, false},
      {"invalid entries are left out", true, &mixed, {}, true, {"127.0.0.77"}, false},
      {"backup recorded only invalid servers", true, &invalid, {}, false, {"77.88.8.8"}, true},
      {"no backup, no server, noresolv on", false, nullptr, {}, true, {"77.88.8.8"}, true},
      {"no backup, the resolv file serves", false, nullptr, {}, false, {}, false},
      {"no backup, a server of the owner's stays", false, nullptr, {"9.9.9.9"}, true, {"9.9.9.9"}, false},
  };
  for (const row &r : rows) {
    const dns_restored_servers plan = dns_plan_restored_servers(r.held, r.recorded, r.current, r.noresolv_on);
    EXPECT_EQ(plan.servers, r.servers) << r.name;
    EXPECT_EQ(plan.fallback, r.fallback) << r.name;
  }
}

class DnsBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enter()) GTEST_SKIP() << "needs root in the router sandbox";
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
    sh("rm -rf /tmp/dnsmasq.d");
  }
  void TearDown() override { log_capture_stop(); }
};

// The owner's file goes through a backup, a takeover (committed) and the
// restore with the clearing of the backup; it comes back byte for byte.
TEST_F(DnsBackup, TakeoverAndRestoreGiveTheOwnersFileBack) {
  struct row {
    const char *name;
    const char *dhcp;
  };
  const row rows[] = {
      {"no server list: the resolv file serves",
       "\nconfig dnsmasq\n\toption domainneeded '1'\n\toption resolvfile '/tmp/resolv.conf.d/resolv.conf.auto'\n"
       "\toption port '53'\n\nconfig dhcp 'lan'\n\toption interface 'lan'\n\n"},
      {"only a domain-scoped server",
       "\nconfig dnsmasq\n\tlist server '/lan.test/127.0.0.77'\n\toption port '53'\n\n"},
      {"global servers among domain-scoped ones, list in the middle",
       "\nconfig dnsmasq\n\toption strictorder '1'\n\toption noresolv '1'\n\tlist server '127.0.0.77'\n"
       "\tlist server '/corp.example/127.0.0.78'\n\tlist server '9.9.9.9'\n\tlist server '/b.example/127.0.0.78'\n"
       "\toption cachesize '500'\n\toption confdir '/tmp/owner.d'\n\n"},
      {"already in the default order",
       "\nconfig dnsmasq\n\tlist server '/corp.example/127.0.0.78'\n\tlist server '127.0.0.77'\n\n"},
      {"the engine listener itself, left by a lost backup",
       "\nconfig dnsmasq\n\toption noresolv '1'\n\tlist server '127.0.0.42'\n\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(write_package("dhcp", r.dhcp));
    dns_auto_backup();
    ASSERT_EQ(dns_configure_singbox_forward(), 0);
    kx_uci_free_context();
    ASSERT_EQ(dns_dnsmasq_points_to_runtime(), 1);
    ASSERT_EQ(dns_restore_config(true), 0);
    dns_clear_completed_backups();
    kx_uci_free_context();
    const std::string after = read_file("/etc/config/dhcp");
    if (std::string(r.dhcp).find("127.0.0.42") == std::string::npos) {
      EXPECT_EQ(after, r.dhcp);
    } else {
      // The engine's listener is never given back as the owner's.
      EXPECT_EQ(after, "\nconfig dnsmasq\n\toption noresolv '1'\n\tlist server '77.88.8.8'\n\n");
    }
  }
}

// The owner deletes or empties dhcp after the daemon read it, before the
// backup is committed: the refused commit is never logged as a backup made,
// and the file stays as the owner left it.
TEST_F(DnsBackup, ARefusedCommitIsNoBackupMade) {
  const std::string dhcp = "\nconfig dnsmasq\n\tlist server '127.0.0.77'\n\toption cachesize '500'\n\n";
  for (const char *left : {static_cast<const char *>(nullptr), ""}) {
    SCOPED_TRACE(left ? "emptied" : "deleted");
    ASSERT_TRUE(write_package("dhcp", dhcp));
    ASSERT_FALSE(dns_dnsmasq_backup_exists());  // read while it loads
    if (left)
      ASSERT_TRUE(write_file("/etc/config/dhcp", left));
    else
      ASSERT_EQ(unlink("/etc/config/dhcp"), 0);
    log_capture_clear();
    dns_auto_backup();
    EXPECT_TRUE(logged("Refusing to commit package dhcp"));
    EXPECT_FALSE(logged("DNS configuration backed up successfully"));
    EXPECT_FALSE(logged("Committed changes to package: dhcp"));
    if (left)
      EXPECT_EQ(read_file("/etc/config/dhcp"), left);
    else
      EXPECT_NE(access("/etc/config/dhcp", F_OK), 0);
  }
  ASSERT_TRUE(write_package("dhcp", dhcp));
}

// No backup at all while dnsmasq points at the dead engine listener: the
// listener goes, noresolv is off so the resolv file serves, and no stranger
// server is added.
TEST_F(DnsBackup, WithoutABackupTheResolvFileServes) {
  ASSERT_TRUE(write_package("dhcp",
                            "\nconfig dnsmasq\n\toption noresolv '1'\n\tlist server '/lan.test/127.0.0.77'\n"
                            "\tlist server '127.0.0.42'\n\toption cachesize '0'\n\n"));
  log_capture_clear();
  ASSERT_EQ(dns_restore_dnsmasq_flow(), 0);
  EXPECT_TRUE(logged("No dnsmasq backup found, restoring fallback baseline"));
  kx_uci_free_context();
  EXPECT_EQ(read_file("/etc/config/dhcp"),
            "\nconfig dnsmasq\n\toption noresolv '0'\n\tlist server '/lan.test/127.0.0.77'\n\toption cachesize '150'\n\n");
}

}  // namespace
