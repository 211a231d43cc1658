// Start-up migrations: every default written into a fresh package (compared
// with a golden file), existing values kept, the schema-versioned steps and
// the legacy auto-install markers, and the time-of-day parser.
#include "daemon/migrations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "components/auto_install_state.h"
#include "core/json_helpers.h"
#include "dns/dns_catalog.h"
#include "daemon_unit_support.h"

namespace {

using daemon_test::count_logged;
using daemon_test::read_file;
using daemon_test::tree;
using daemon_test::write_file;

const char kFactoryCatalog[] =
    R"({"version":1,"servers":[{"value":"77.88.8.8","label":"Yandex","protocols":["udp","tcp"]}],
  "recovery":{"udp":["77.88.8.8"]}})";

class MigrationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_dir_ = tree_.root() + "/etc/kestrelix";
    factory_dir_ = tree_.root() + "/usr/share/kestrelix/defaults";
    std::filesystem::create_directories(state_dir_);
    std::filesystem::create_directories(factory_dir_);
    write_file(factory_dir_ + "/dns-bootstrap.json", kFactoryCatalog);
  }

  std::string get(const char *section, const char *option) {
    std::string v;
    kx_uci_free_context();
    if (kx_uci_get("kestrelix", section, option, v) != 0) return "<missing>";
    return v;
  }
  std::string package_text() {
    // The per-device secret is random: compare it by its form only.
    std::string text = read_file(tree_.package_path());
    std::regex secret("option fptn_status_secret '[0-9a-f]{32}'");
    return std::regex_replace(text, secret, "option fptn_status_secret '<secret>'");
  }

  tree tree_;
  std::string state_dir_, factory_dir_;
};

TEST_F(MigrationsTest, AFreshPackageGetsEveryDefault) {
  std::filesystem::remove_all(state_dir_);  // a fresh router has no state directory yet
  tree_.write_package("");
  startup_migrations_run();
  std::string golden = read_file(std::string(KX_SOURCE_DIR) + "/tests/daemon/golden/migrations_fresh.uci");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(count_logged("[kestrelix] Bootstrap DNS catalog updated from package defaults; local entries retained"), 1);
  struct stat st {};
  ASSERT_EQ(stat((state_dir_ + "/dns-bootstrap.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(package_text(), golden);
}

TEST_F(MigrationsTest, ExistingValuesStayAndEmptyOnesAreFilled) {
  tree_.write_package(
      "config settings 'settings'\n\toption log_level 'debug'\n\toption api ''\n\toption update_time '03:30'\n"
      "config engine 'engine'\n\toption fptn_status_secret 'keep-me'\n\tlist source_network_interfaces 'br-guest'\n");
  startup_migrations_run();
  EXPECT_EQ(get("settings", "log_level"), "debug");
  EXPECT_EQ(get("settings", "api"), "v2");
  EXPECT_EQ(get("settings", "update_time"), "03:30");
  EXPECT_EQ(get("engine", "fptn_status_secret"), "keep-me");
  std::vector<std::string> interfaces;
  ASSERT_EQ(kx_uci_get_list("kestrelix", "engine", "source_network_interfaces", interfaces), 0);
  EXPECT_EQ(interfaces, std::vector<std::string>{"br-guest"});
  EXPECT_EQ(get("engine", "bootstrap_dns_server"), "77.88.8.8");
}

TEST_F(MigrationsTest, SubscriptionMimicryBelowVersion47) {
  const std::string sections =
      "config section 'with_agent'\n\toption subscription_user_agent 'Happ'\n"
      "config section 'already'\n\toption subscription_hwid 'x'\n\toption subscription_mimicry_enabled '1'\n"
      "config section 'plain'\n\toption enabled '1'\n";
  tree_.write_package("config settings 'settings'\n\toption schema_version '46'\n" + sections);
  startup_migrations_run();
  EXPECT_EQ(get("with_agent", "subscription_mimicry_enabled"), "1");
  EXPECT_EQ(get("plain", "subscription_mimicry_enabled"), "<missing>");
  EXPECT_EQ(count_logged("[kestrelix] Subscription mimicry migration enabled existing parameters in 1 section(s)"), 1);

  // From version 47 on the step is done and does not run again.
  tree_.write_package("config settings 'settings'\n\toption schema_version '47'\n" + sections);
  startup_migrations_run();
  EXPECT_EQ(get("with_agent", "subscription_mimicry_enabled"), "<missing>");
}

TEST_F(MigrationsTest, ExistingSoftMatricesAreSwitchedOnBelowVersion48) {
  write_file(state_dir_ + "/soft_routing_matrix.json", "{}");
  tree_.write_package("config settings 'settings'\n\toption schema_version '47'\n");
  startup_migrations_run();
  EXPECT_EQ(get("settings", "soft_routing_matrix_enabled"), "1");
  EXPECT_EQ(get("settings", "soft_decision_matrix_enabled"), "0");  // the default

  tree_.write_package("config settings 'settings'\n\toption schema_version '48'\n");
  startup_migrations_run();
  EXPECT_EQ(get("settings", "soft_routing_matrix_enabled"), "0");
}

TEST_F(MigrationsTest, SchemaVersionMovesOnlyWhenEveryStepSucceeded) {
  // Version 48: only the catalog step runs; without a factory catalog it
  // fails and the version stays.
  unlink((factory_dir_ + "/dns-bootstrap.json").c_str());
  tree_.write_package("config settings 'settings'\n\toption schema_version '48'\n");
  startup_migrations_run();
  EXPECT_EQ(get("settings", "schema_version"), "48");
  EXPECT_EQ(count_logged("[kestrelix] Bootstrap DNS catalog migration failed; it will retry on next startup"), 1);

  // Version 49: nothing runs, and 49 is written again.
  daemon_test::clear_logged();
  tree_.write_package("config settings 'settings'\n\toption schema_version '49'\n");
  startup_migrations_run();
  EXPECT_EQ(get("settings", "schema_version"), "49");
  for (const std::string &line : daemon_test::logged()) EXPECT_EQ(line.find("migration"), std::string::npos) << line;
}

TEST_F(MigrationsTest, LocalCatalogEntriesAreKeptWithTheFilesMode) {
  write_file(state_dir_ + "/dns-bootstrap.json",
             R"({"version":1,"servers":[{"value":"9.9.9.9","label":"Quad9","protocols":["udp"]}],
               "recovery":{"udp":["9.9.9.9"]}})");
  chmod((state_dir_ + "/dns-bootstrap.json").c_str(), 0600);
  tree_.write_package("config settings 'settings'\n\toption schema_version '48'\n");
  startup_migrations_run();
  EXPECT_EQ(get("settings", "schema_version"), "49");
  std::string merged = read_file(state_dir_ + "/dns-bootstrap.json");
  EXPECT_NE(merged.find("9.9.9.9"), std::string::npos);
  EXPECT_NE(merged.find("77.88.8.8"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((state_dir_ + "/dns-bootstrap.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MigrationsTest, LegacyMarkersStayUntilTheStateIsSafelyMigrated) {
  const std::string marker = state_dir_ + "/.auto_component_xray_managed";
  const std::string seeded = state_dir_ + "/.auto_template_awg10_present";
  write_file(marker, "");
  write_file(seeded, "");
  tree_.write_package(
      "config auto_config 'auto_config'\n\toption xray_ownership_repair_pending 'pending'\n");
  // A directory where the state document belongs: it can be neither read
  // nor replaced.
  std::filesystem::create_directories(state_dir_ + "/state.json");
  startup_migrations_run();
  // No state document could be written: nothing legacy is thrown away.
  struct stat st {};
  EXPECT_EQ(stat(marker.c_str(), &st), 0);
  EXPECT_EQ(stat(seeded.c_str(), &st), 0);
  EXPECT_EQ(get("auto_config", "xray_ownership_repair_pending"), "pending");
  EXPECT_EQ(get("auto_config", "awg10_suppressed"), "<missing>");
  EXPECT_EQ(count_logged("[auto_install] Failed to persist migrated auto-install state json"), 1);
  EXPECT_EQ(count_logged("[auto_install] Auto-install legacy state migration incomplete - will retry on next startup"),
            1);
}

TEST_F(MigrationsTest, LegacyMarkersMoveIntoTheStateDocument) {
  write_file(state_dir_ + "/.auto_component_xray_managed", "");
  write_file(state_dir_ + "/.auto_component_naive_repair_stale", "");
  write_file(state_dir_ + "/.auto_template_awg10_present", "");
  tree_.write_package(
      "config auto_config 'auto_config'\n\toption opera_ownership_repair_pending 'pending'\n");
  startup_migrations_run();

  json_ptr doc(json_tokener_parse(read_file(state_dir_ + "/state.json").c_str()));
  ASSERT_TRUE(doc);
  auto_install_state state;
  ASSERT_EQ(auto_install_state_from_json(doc.get(), &state), 1);
  EXPECT_TRUE(state.section_seeded[0]);
  EXPECT_TRUE(state.components[3].managed);  // xray
  EXPECT_EQ(state.components[1].repair_state, AUTO_INSTALL_REPAIR_PENDING);  // opera
  EXPECT_TRUE(state.components[5].tombstone);  // naive
  struct stat st {};
  EXPECT_NE(stat((state_dir_ + "/.auto_component_xray_managed").c_str(), &st), 0);
  EXPECT_NE(stat((state_dir_ + "/.auto_template_awg10_present").c_str(), &st), 0);
  EXPECT_EQ(get("auto_config", "opera_ownership_repair_pending"), "<missing>");
  // The awg10 section it had seeded is gone: it stays away.
  EXPECT_EQ(get("auto_config", "awg10_suppressed"), "1");
}

TEST(TimeOfDay, AcceptsOnlyHourColonTwoDigitMinutes) {
  struct row {
    const char *text;
    bool ok;
    int hour, minute;
  };
  const row rows[] = {{"9:05", true, 9, 5},    {"23:59", true, 23, 59}, {"00:00", true, 0, 0},
                      {"24:00", false, 1, 2},  {"9:5", false, 1, 2},    {"09:60", false, 1, 2},
                      {"1:2:3", false, 1, 2},  {"ab:cd", false, 1, 2},  {"", false, 1, 2},
                      {"123:00", false, 1, 2}, {":00", false, 1, 2},    {"9:05 ", false, 1, 2}};
  for (const row &r : rows) {
    int h = 1, m = 2;
    EXPECT_EQ(time_of_day_parse(r.text, &h, &m), r.ok) << r.text;
    EXPECT_EQ(h, r.hour) << r.text;
    EXPECT_EQ(m, r.minute) << r.text;
  }
}

}  // namespace
