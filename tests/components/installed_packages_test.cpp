// The installed-package snapshot: what the databases of opkg and apk say, and
// that the database is read again only when it changed, after an
// invalidation, or once a back-off after a held lock has passed.
#include "components/installed_packages.h"

#include <gtest/gtest.h>

#include "alloc_refusal.h"
#include "components/package_manager.h"
#include "core/logger.h"
#include "log_capture.h"
#include "package_test_env.h"

namespace {

using pkg_test::backend;
using pkg_test::lock_holder;

constexpr const char kRefreshed[] = "Installed package snapshot refreshed via";

class InstalledPackagesTest : public ::testing::TestWithParam<backend> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.start(GetParam()));
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
  }
  void TearDown() override { log_capture_stop(); }
  bool apk() const { return GetParam() == backend::apk; }
  std::string lock_path() const { return env.root + (apk() ? "/run/apk/db.lock" : "/var/lock/opkg.lock"); }
  int reads() const { return logged_count(kRefreshed); }

  pkg_test::package_env env;
};

TEST_P(InstalledPackagesTest, ReadAgainOnlyWhenTheDatabaseChanges) {
  env.set_installed({{"foo", "1.0"}, {"bar", "2.0"}});
  EXPECT_EQ(opkg_is_installed("foo"), 1);
  EXPECT_EQ(opkg_is_installed("bar"), 1);
  EXPECT_EQ(opkg_is_installed("baz"), 0);
  std::string version;
  EXPECT_EQ(opkg_get_installed_version("bar", &version), OPKG_SUCCESS);
  EXPECT_EQ(version, "2.0");
  EXPECT_EQ(opkg_get_installed_version("baz", &version), OPKG_NOT_FOUND);
  EXPECT_EQ(reads(), 1);

  env.set_installed({{"foo", "1.1"}, {"baz", "0.1"}});
  EXPECT_EQ(opkg_is_installed("baz"), 1);
  EXPECT_EQ(opkg_is_installed("bar"), 0);
  EXPECT_EQ(opkg_get_installed_version("foo", &version), OPKG_SUCCESS);
  EXPECT_EQ(version, "1.1");
  EXPECT_EQ(reads(), 2);

  opkg_snapshot_invalidate();
  EXPECT_EQ(opkg_is_installed("foo"), 1);
  EXPECT_EQ(reads(), 3);
}

TEST_P(InstalledPackagesTest, HeldLockDefersTheFirstRead) {
  env.set_installed({{"foo", "1.0"}});
  lock_holder holder(lock_path(), apk());
  ASSERT_TRUE(holder.locked());
  EXPECT_EQ(opkg_is_installed("foo"), -1);
  holder.release();
  // Within the back-off the database is left alone, even with the lock free.
  env.machine().advance_ms(4000);
  EXPECT_EQ(opkg_is_installed("foo"), -1);
  EXPECT_EQ(reads(), 0);
  env.machine().advance_ms(1001);
  EXPECT_EQ(opkg_is_installed("foo"), 1);
  EXPECT_EQ(reads(), 1);
}

TEST_P(InstalledPackagesTest, ChangedDatabaseEndsTheBackOff) {
  env.set_installed({{"foo", "1.0"}});
  lock_holder holder(lock_path(), apk());
  ASSERT_TRUE(holder.locked());
  EXPECT_EQ(opkg_is_installed("foo"), -1);
  holder.release();
  env.set_installed({{"foo", "1.0"}, {"bar", "1.0"}});
  EXPECT_EQ(opkg_is_installed("bar"), 1);
}

TEST_P(InstalledPackagesTest, OverlongNameIsUnknown) {
  env.set_installed({{"foo", "1.0"}});
  std::string name(128, 'a');
  EXPECT_EQ(opkg_is_installed(name.c_str()), -1);
  EXPECT_EQ(opkg_is_installed("foo"), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, InstalledPackagesTest, ::testing::Values(backend::opkg, backend::apk),
                         [](const auto &info) { return info.param == backend::opkg ? "opkg" : "apk"; });

TEST(InstalledPackagesOpkgStatus, OnlyInstalledStanzasCount) {
  pkg_test::package_env env;
  ASSERT_TRUE(env.start(backend::opkg));
  pkg_test::write_text(env.database_path(),
                       "Package: kept\nVersion: 1.0\nStatus: install user installed\n\n"
                       "Package: half\nVersion: 1.0\nStatus: install ok half-installed\n\n"
                       "Package: nostatus\nVersion: 1.0\n\n"
                       "Package: fourwords\nStatus: install ok not installed\n\n"
                       "Version: 9\nStatus: install ok installed\n\n"
                       "Package: dup\nStatus: install ok installed\n\n"
                       "Package: dup\nVersion: 3.0\nStatus: install ok installed\n\n"
                       "Package: " + std::string(128, 'x') + "\nStatus: install ok installed\n\n"
                       "Package: last\r\nVersion: 0.1\r\nStatus: install ok installed\r\n");
  std::vector<opkg_installed_package> read;
  ASSERT_EQ(opkg_read_installed(OPKG_BACKEND_OPKG, &read), 0);
  std::vector<std::string> names;
  for (const auto &p : read) names.push_back(p.name + "=" + p.version);
  EXPECT_EQ(names, (std::vector<std::string>{"kept=1.0", "dup=", "dup=3.0", "last=0.1"}));

  opkg_detect_reset();
  opkg_snapshot_invalidate();
  std::string version;
  EXPECT_EQ(opkg_get_installed_version("dup", &version), OPKG_SUCCESS) << "a duplicate lends its version";
  EXPECT_EQ(version, "3.0");
  EXPECT_EQ(opkg_is_installed("half"), 0);
  EXPECT_EQ(opkg_is_installed("nostatus"), 0);
  opkg_detect_reset();
  opkg_snapshot_invalidate();
}

// The database is read with a cap, as the apk list is captured with one: a
// file past it, or one the memory cannot hold, is refused whole and never
// read as a shorter list.
TEST(InstalledPackagesOpkgStatus, ADatabasePastItsCapOrTheMemoryIsRefusedWhole) {
  pkg_test::package_env env;
  ASSERT_TRUE(env.start(backend::opkg));
  const std::string stanza = "Package: kept\nVersion: 1.0\nStatus: install ok installed\n\n";
  const auto padded_to = [&stanza](size_t size) {
    const std::string head = "Package: pad\nDescription: ";
    return stanza + head + std::string(size - stanza.size() - head.size() - 1, 'd') + "\n";
  };
  const struct {
    const char *name;
    std::string text;
    size_t granted;  // 0: all the memory there is
    const char *logged;
  } rows[] = {
      {"at the cap", padded_to(OPKG_STATUS_FILE_MAX), 0, ""},
      {"a byte past it", padded_to(OPKG_STATUS_FILE_MAX + 1), 0, "database is larger than 2097152 bytes; not read"},
      {"a line the memory cannot hold", padded_to(size_t(1) << 20), size_t(64) << 10,
       "Cannot allocate memory for the OPKG installed-package database"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture_start();
    pkg_test::write_text(env.database_path(), row.text);
    std::vector<opkg_installed_package> read;
    int rc;
    {
      alloc_refusal_scope memory(row.granted);
      rc = opkg_read_installed(OPKG_BACKEND_OPKG, &read);
    }
    if (!*row.logged) {
      EXPECT_EQ(rc, 0);
      ASSERT_EQ(read.size(), 1u);
      EXPECT_EQ(read[0].name, "kept");
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(logged(row.logged)) << testing::PrintToString(logged_lines());
    }
    log_capture_stop();
  }
}

TEST(InstalledPackagesApk, MalformedListFailsTheRead) {
  pkg_test::package_env env;
  ASSERT_TRUE(env.start(backend::apk));
  opkg_detect_reset();
  std::vector<opkg_installed_package> read;
  env.set_installed({{"a", "1"}});
  ASSERT_EQ(opkg_read_installed(OPKG_BACKEND_APK, &read), 0);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].version, "1");
  env.set_installed({{std::string(128, 'n'), "1"}});
  EXPECT_EQ(opkg_read_installed(OPKG_BACKEND_APK, &read), -1);
  opkg_detect_reset();
}

}  // namespace
