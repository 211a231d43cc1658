// The engine DNS backup: the owner's values survive any number of automatic
// replacements and come back in one commit; broken backups are dropped.
#include "dns/engine_dns_backup.h"

#include <gtest/gtest.h>

#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "dns/dns_catalog_fixture.h"
#include "dns/dns_stage.h"

namespace {

std::string engine(const char *option) {
  std::string value;
  kx_uci_get("kestrelix", "engine", option, value);
  return value;
}

class EngineDnsBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.write_package(
        "config engine 'engine'\n\toption dns_type 'udp'\n\toption dns_server '9.9.9.9'\n"
        "\toption bootstrap_dns_type 'tcp'\n\toption bootstrap_dns_server '77.88.8.8'\n");
  }
  // An automatic replacement, as recovery commits it.
  void replace_main(const char *server) {
    ASSERT_EQ(dns_stage_pair(DNS_STAGE_MAIN, nullptr, engine("dns_server").c_str(), "udp", server), 0);
    ASSERT_EQ(kx_uci_commit("kestrelix"), 0);
  }
  dns_catalog_root root_;
};

TEST_F(EngineDnsBackup, FirstReplacementIsKeptAndRestoredInOneCommit) {
  replace_main("10.0.0.1");
  replace_main("10.0.0.2");
  EXPECT_EQ(logged_count("Saved original engine DNS before auto-replace"), 1);
  engine_dns_backup backup;
  ASSERT_EQ(engine_dns_backup_read(&backup), 1);
  EXPECT_EQ(backup.main_server, "9.9.9.9");
  EXPECT_EQ(backup.main_type, "udp");
  EXPECT_FALSE(backup.has_bootstrap_server);

  // A bootstrap change needs a bootstrap pair the backup does not hold.
  EXPECT_EQ(engine_dns_backup_ensure("1.2.3.4", nullptr), 0);
  EXPECT_TRUE(logged("Existing engine DNS backup is incomplete for the pending UCI update"));

  EXPECT_EQ(dns_recovery_restore_original(), 1);
  EXPECT_TRUE(logged("Restored original engine DNS from backup"));
  kx_uci_free_context();
  EXPECT_EQ(engine("dns_server"), "9.9.9.9");
  EXPECT_FALSE(runtime_state_get_dns_recovery_json("engine_backup"));
  EXPECT_EQ(dns_recovery_restore_original(), 0);
}

TEST_F(EngineDnsBackup, RestoreWithNothingToChangeDropsTheBackup) {
  ASSERT_EQ(engine_dns_backup_ensure("77.88.8.8", "9.9.9.9"), 1);
  std::string before = slurp(root_.path("etc/config/kestrelix"));
  EXPECT_EQ(engine_dns_restore_from_backup(), 0);
  EXPECT_FALSE(runtime_state_get_dns_recovery_json("engine_backup"));
  EXPECT_EQ(slurp(root_.path("etc/config/kestrelix")), before);
}

TEST_F(EngineDnsBackup, UnusableBackupsAreDiscarded) {
  struct row {
    const char *stored;
    const char *message;
  } rows[] = {
      {R"("not an object")", "Discarded invalid engine DNS backup"},
      {R"({"bootstrap_dns_type":"smoke","dns_server":7})", "Discarded empty engine DNS backup"},
  };
  for (const row &r : rows) {
    {
      runtime_state_txn txn;
      ASSERT_TRUE(txn.ok());
      json_object_object_add(runtime_state_dns_recovery(true), "engine_backup",
                             json_tokener_parse(r.stored));
      ASSERT_EQ(txn.save(), 0);
    }
    log_capture_clear();
    EXPECT_EQ(engine_dns_backup_read(nullptr), 0) << r.stored;
    EXPECT_TRUE(logged(r.message)) << r.stored;
    EXPECT_FALSE(runtime_state_get_dns_recovery_json("engine_backup")) << r.stored;
  }
  // With the broken backup gone, a new one can be saved.
  EXPECT_EQ(engine_dns_backup_ensure(nullptr, "9.9.9.9"), 1);
  EXPECT_EQ(engine_dns_backup_ensure(nullptr, nullptr), 1);
}

TEST_F(EngineDnsBackup, EmptyRequestSavesNothing) {
  EXPECT_EQ(engine_dns_backup_ensure("", nullptr), 0);
  EXPECT_TRUE(logged("Skipping engine DNS backup with empty values"));
}

TEST_F(EngineDnsBackup, TemporaryModeDropsTheBootstrapOverride) {
  root_.write_package(
      "config engine 'engine'\n\toption bootstrap_dns_server '77.88.8.8'\n"
      "config settings 'settings'\n\toption dns_recovery_mode 'temporary'\n");
  dns_bootstrap_return_t record;
  record.original_type = "udp";
  record.original_server = "77.88.8.8";
  record.active_type = "udp";
  record.active_server = "10.0.0.53";
  record.phase = "fallback_active";
  ASSERT_EQ(runtime_state_store_dns_returns(nullptr, &record), 0);
  EXPECT_EQ(dns_recovery_restore_original(), 1);
  EXPECT_TRUE(logged("Removed temporary bootstrap DNS runtime override"));
  dns_bootstrap_return_t after;
  EXPECT_NE(runtime_state_get_bootstrap_return(&after), 1);
  EXPECT_EQ(dns_recovery_restore_original(), 0);
}

}  // namespace
