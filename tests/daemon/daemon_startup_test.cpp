// Start-up values and steps that can be checked without a running daemon:
// the TPROXY mark parser, the low-memory threshold and the restore of the
// list metadata indexes.
#include "daemon/daemon_startup.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "daemon/list_metadata_restore.h"
#include "daemon_unit_support.h"

namespace {

using daemon_test::count_logged;
using daemon_test::read_file;
using daemon_test::tree;
using daemon_test::write_file;

TEST(DaemonStartup, TproxyMarkNeedsAWholeNumberInRange) {
  struct row {
    const char *text;
    uint32_t mark;
  };
  const row rows[] = {{"0x20000", 0x20000},    {"131072", 0x20000},   {"0400000", 0x20000}, {"4294967295", 0xffffffff},
                      {"0", 0x10000},          {"abc", 0x10000},      {"12abc", 0x10000},   {"", 0x10000},
                      {"4294967296", 0x10000}, {"-1", 0x10000},       {"-4294967295", 0x10000},
                      {" 5", 0x10000},         {"0x", 0x10000},       {"99999999999999999999999", 0x10000}};
  for (const row &r : rows) EXPECT_EQ(daemon_tproxy_mark_parse(r.text), r.mark) << '"' << r.text << '"';
  EXPECT_EQ(daemon_tproxy_mark_parse(nullptr), 0x10000u);
}

TEST(DaemonStartup, LowMemoryModeUpTo256MiB) {
  EXPECT_EQ(daemon_low_memory_for(262144), 1);
  EXPECT_EQ(daemon_low_memory_for(262145), 0);
  EXPECT_EQ(daemon_low_memory_for(1), 1);
  EXPECT_EQ(daemon_low_memory_for(0), 0);  // unknown is not low
}

TEST(ListMetadataRestore, OnlyMissingLiveCopiesAreRestored) {
  tree t;
  list_metadata_paths paths;
  paths.live_dir = t.root() + "/live";
  paths.stale_dir = t.root() + "/stale";
  mkdir(paths.stale_dir.c_str(), 0755);
  mkdir((paths.stale_dir + "/geoip").c_str(), 0755);
  write_file(paths.stale_dir + "/community_lists_cache.json", "{\"stale\":1}");
  write_file(paths.stale_dir + "/geoip/index.json", "{\"stale\":2}");
  chmod((paths.stale_dir + "/community_lists_cache.json").c_str(), 0600);
  struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
  utimensat(AT_FDCWD, (paths.stale_dir + "/community_lists_cache.json").c_str(), times, 0);
  // A live GeoIP index, even an old one, is kept.
  mkdir(paths.live_dir.c_str(), 0755);
  mkdir((paths.live_dir + "/geoip").c_str(), 0755);
  write_file(paths.live_dir + "/geoip/index.json", "{\"live\":1}");

  EXPECT_EQ(list_metadata_restore(paths), 1);
  EXPECT_EQ(read_file(paths.live_dir + "/community_lists_cache.json"), "{\"stale\":1}");
  EXPECT_EQ(read_file(paths.live_dir + "/geoip/index.json"), "{\"live\":1}");
  struct stat st {};
  ASSERT_EQ(stat((paths.live_dir + "/community_lists_cache.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
  EXPECT_EQ(count_logged("[lists_loader] Restored 1 persistent metadata index file(s)"), 1);

  // Nothing left to restore the second time.
  EXPECT_EQ(list_metadata_restore(paths), 0);
}

TEST(ListMetadataRestore, UnpreparedDirectoriesSkipTheRestore) {
  tree t;
  list_metadata_paths paths;
  write_file(t.root() + "/file", "");
  paths.live_dir = t.root() + "/file/live";  // below a regular file
  paths.stale_dir = t.root() + "/stale";
  EXPECT_EQ(list_metadata_restore(paths), -1);
  EXPECT_EQ(count_logged("[lists_loader] Failed to prepare metadata cache directories before restore"), 1);
  EXPECT_EQ(count_logged("[daemon] Failed to restore persistent list metadata before ubus startup"), 1);
}

}  // namespace
