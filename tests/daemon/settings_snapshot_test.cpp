// The settings snapshot and its diff bits: which UCI change sets which bit,
// the terms that depend on the stored snapshot, and the fingerprint hash.
#include "daemon/settings_snapshot.h"

#include <gtest/gtest.h>

#include "core/uci_access.h"
#include "daemon_unit_support.h"

namespace {

using daemon_test::tree;

TEST(SettingsHash, ChainsSignedBytes) {
  EXPECT_EQ(settings_hash_chain(SETTINGS_HASH_SEED, ""), 5381u);
  EXPECT_EQ(settings_hash_chain(SETTINGS_HASH_SEED, "a"), (5381u * 33u) ^ 97u);
  // A byte above 0x7f enters sign-extended.
  EXPECT_EQ(settings_hash_chain(SETTINGS_HASH_SEED, "\xe9"), (5381u * 33u) ^ 0xffffffe9u);
  EXPECT_EQ(settings_hash_chain(7, nullptr), 7u);
}

TEST(SettingsCompare, TermsThatDependOnTheStoredSnapshot) {
  struct row {
    const char *what;
    settings_snapshot stored, now;
    bool dns_return_exists, dns_return_pending;
    uint32_t diff;
  };
  settings_snapshot base;
  auto with = [&](auto change) {
    settings_snapshot s = base;
    change(s);
    return s;
  };
  const row rows[] = {
      {"identical", base, base, false, false, 0},
      {"api cleared", with([](auto &s) { s.api = "v2"; }), base, false, false, SETTINGS_DIFF_API},
      {"api set from empty", base, with([](auto &s) { s.api = "v2"; }), false, false, 0},
      {"api changed", with([](auto &s) { s.api = "v1"; }), with([](auto &s) { s.api = "v2"; }), false, false,
       SETTINGS_DIFF_API},
      {"exclude mode without excludes", base, with([](auto &s) { s.global_exclude_mode = "block"; }), false, false, 0},
      {"exclude mode empty counts as route", with([](auto &s) { s.global_excludes_present = true; }),
       with([](auto &s) {
         s.global_excludes_present = true;
         s.global_exclude_mode = "route";
       }),
       false, false, 0},
      {"exclude mode changed", with([](auto &s) { s.global_excludes_present = true; }),
       with([](auto &s) { s.global_exclude_mode = "block"; }), false, false, SETTINGS_DIFF_GLOBAL_EXCLUDE_MODE},
      {"auto fallback without bootstrap policy", base, with([](auto &s) { s.auto_fallback = 9; }), false, false, 0},
      {"auto fallback with bootstrap policy before", with([](auto &s) { s.bootstrap_policy_active = true; }),
       with([](auto &s) { s.auto_fallback = 9; }), false, false, SETTINGS_DIFF_AUTO_FALLBACK},
      {"temporary recovery flag without return", base, with([](auto &s) { s.temporary_dns_recovery = true; }),
       false, false, 0},
      {"temporary recovery flag with return", base, with([](auto &s) { s.temporary_dns_recovery = true; }), true,
       false, SETTINGS_DIFF_ENGINE},
      {"pending DNS return", base, base, true, true, SETTINGS_DIFF_ENGINE},
      {"every fingerprint", base, with([](auto &s) {
         s.settings_crc = s.engine_crc = s.sections_crc = s.auto_config_crc = 1;
         s.excluded_geoip = s.download_via_proxy = s.download_cidr = s.lists_failure_mode = 1;
       }),
       false, false, 0x2ef},
  };
  for (const row &r : rows)
    EXPECT_EQ(settings_snapshot_compare(r.stored, r.now, r.dns_return_exists, r.dns_return_pending), r.diff)
        << r.what;
}

class SettingsDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write_package(
        "config settings 'settings'\n\toption api 'v2'\n\toption update_time '09:00'\n"
        "config engine 'engine'\n\toption dns_type 'doh'\n\toption dns_server 'dns.example'\n"
        "config auto_config 'auto_config'\n");
    settings_snapshot_reset();
    commit_now();
  }
  void TearDown() override { settings_snapshot_reset(); }
  void commit_now() {
    settings_snapshot s;
    settings_snapshot_take(&s);
    settings_snapshot_commit(s);
  }
  static uint32_t diff_now() {
    uint32_t diff = 0xdeadu;
    EXPECT_EQ(settings_diff(&diff), 0);
    return diff;
  }
  void set(const char *section, const char *option, const char *value) {
    ASSERT_EQ(kx_uci_set("kestrelix", section, option, value), 0);
    ASSERT_EQ(kx_uci_commit("kestrelix"), 0);
    kx_uci_free_context();
  }
  tree tree_;
};

TEST_F(SettingsDiffTest, NothingChangedNothingSet) { EXPECT_EQ(diff_now(), 0u); }

// A file that does not parse, or is gone after a good load, gives neither a
// snapshot nor a diff (read as defaults it would differ in every
// fingerprint and in the API).
TEST_F(SettingsDiffTest, AFileThatDoesNotParseHasNoSnapshot) {
  const settings_snapshot stored = settings_snapshot_stored();
  tree_.write_package("config settings 'settings'\n\toption api 'v2'\nconfig section 'oops\n");
  kx_uci_free_context();
  settings_snapshot s = stored;
  s.api = "kept";
  std::string error;
  EXPECT_EQ(settings_snapshot_take(&s, &error), -1);
  EXPECT_EQ(s.api, "kept");
  EXPECT_EQ(error.rfind("Parse error (", 0), 0u) << error;
  uint32_t diff = 0xdeadu;
  EXPECT_EQ(settings_diff(&diff), -1);
  EXPECT_EQ(diff, 0xdeadu);
  EXPECT_EQ(settings_snapshot_stored().api, "v2");

  ASSERT_EQ(unlink(tree_.package_path().c_str()), 0);
  kx_uci_free_context();
  EXPECT_EQ(settings_snapshot_take(&s, &error), -1);
  EXPECT_EQ(s.api, "kept");
  EXPECT_EQ(error, "/etc/config/kestrelix is missing; run `kestrelix restore_to_default` for the defaults");
  EXPECT_EQ(settings_diff(&diff), -1);
  EXPECT_EQ(settings_snapshot_stored().api, "v2");
}

TEST_F(SettingsDiffTest, EachChangeSetsItsBit) {
  struct row {
    const char *section, *option, *value;
    uint32_t diff;
  };
  const row rows[] = {
      {"settings", "update_time", "03:30", SETTINGS_DIFF_SETTINGS},
      {"engine", "dns_server", "other.example", SETTINGS_DIFF_ENGINE},  // through the DNS fingerprint
      {"engine", "log_level", "debug", SETTINGS_DIFF_ENGINE},
      {"auto_config", "sections_auto_load", "1", SETTINGS_DIFF_AUTO_CONFIG},
      {"settings", "download_lists_via_proxy", "1", SETTINGS_DIFF_SETTINGS | SETTINGS_DIFF_DOWNLOAD_VIA_PROXY},
      {"settings", "lists_failure_mode", "strict", SETTINGS_DIFF_SETTINGS | SETTINGS_DIFF_LISTS_FAILURE_MODE},
      {"settings", "api", "v1", SETTINGS_DIFF_API},  // api is left out of the settings CRC
  };
  for (const row &r : rows) {
    set(r.section, r.option, r.value);
    EXPECT_EQ(diff_now(), r.diff) << r.section << "." << r.option;
    commit_now();
  }
}

TEST_F(SettingsDiffTest, EveryDnsRuntimeOptionChangesTheDnsFingerprint) {
  for (const settings_option_ref &o : settings_dns_runtime_options()) {
    settings_snapshot before;
    settings_snapshot_take(&before);
    set(o.section, o.option, "changed-value");
    settings_snapshot after;
    settings_snapshot_take(&after);
    EXPECT_NE(before.dns_options, after.dns_options) << o.section << "." << o.option;
  }
}

TEST_F(SettingsDiffTest, ListsAndTheExcludeModeAfterThem) {
  ASSERT_EQ(kx_uci_add_list("kestrelix", "engine", "excluded_geoip", "ru"), 0);
  ASSERT_EQ(kx_uci_commit("kestrelix"), 0);
  kx_uci_free_context();
  EXPECT_EQ(diff_now(), SETTINGS_DIFF_ENGINE | SETTINGS_DIFF_EXCLUDED_GEOIP);
  commit_now();

  ASSERT_EQ(kx_uci_add_list("kestrelix", "engine", "excluded_domains", "example.com"), 0);
  ASSERT_EQ(kx_uci_commit("kestrelix"), 0);
  kx_uci_free_context();
  EXPECT_EQ(diff_now(), SETTINGS_DIFF_ENGINE);
  commit_now();

  // Unset and "route" are the same mode.
  set("engine", "global_exclude_mode", "route");
  EXPECT_EQ(diff_now(), SETTINGS_DIFF_ENGINE);
  commit_now();
  set("engine", "global_exclude_mode", "block");
  EXPECT_EQ(diff_now(), SETTINGS_DIFF_ENGINE | SETTINGS_DIFF_GLOBAL_EXCLUDE_MODE);
}

TEST_F(SettingsDiffTest, PartialCommitsStoreOnlyTheirField) {
  settings_snapshot before = settings_snapshot_stored();
  settings_snapshot_commit_api("v1");
  settings_snapshot_commit_dns(12345);
  settings_snapshot after = settings_snapshot_stored();
  EXPECT_EQ(after.api, "v1");
  EXPECT_EQ(after.dns_options, 12345u);
  EXPECT_EQ(after.settings_crc, before.settings_crc);
  EXPECT_EQ(after.engine_crc, before.engine_crc);
}

TEST_F(SettingsDiffTest, FingerprintsOfOptions) {
  // The option name enters the fingerprint: a missing option differs from
  // one of another name.
  EXPECT_NE(uci_option_fingerprint(SETTINGS_HASH_SEED, "settings", "nope_a"),
            uci_option_fingerprint(SETTINGS_HASH_SEED, "settings", "nope_b"));
  EXPECT_EQ(uci_option_fingerprint(SETTINGS_HASH_SEED, "settings", "api"),
            settings_hash_chain(SETTINGS_HASH_SEED, "api=v2|"));
  EXPECT_EQ(uci_list_hash("settings", "download_cidr"), 0u);
  EXPECT_EQ(global_excludes_present(), 0);
  ASSERT_EQ(kx_uci_add_list("kestrelix", "engine", "excluded_ips", "  "), 0);
  EXPECT_EQ(global_excludes_present(), 0);  // blanks only
  ASSERT_EQ(kx_uci_add_list("kestrelix", "engine", "excluded_ips", "10.0.0.1"), 0);
  EXPECT_EQ(global_excludes_present(), 1);
  // Via-proxy: off counts as "0" whether unset or empty.
  EXPECT_EQ(download_via_proxy_fingerprint(), settings_hash_chain(SETTINGS_HASH_SEED, "0"));
}

}  // namespace
