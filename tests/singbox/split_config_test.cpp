// Split files: which files a document gives, how a stage directory is
// cleared, which fragments are copied, and the one-outbound directory.
#include "singbox/split_config.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_test_util.h"
#include "log_capture.h"
#include "platform/uci_test_fixture.h"

namespace {

std::vector<std::string> listing(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

using names = std::vector<std::string>;

TEST(SplitConfig, PartsBecomeFilesAndAMissingExperimentalFailsTheSave) {
  uci_temp_tree tree;
  std::string dir = tree.root + "/stage/sing-box.d";
  json_ptr doc = sing_box_config_init();
  json_object_object_add(doc.get(), "experimental", json_object_new_object());
  split_config_t *split = split_config_from_document(std::move(doc));
  ASSERT_EQ(split_config_save(split, dir.c_str()), 0);
  split_config_free(split);
  EXPECT_EQ(listing(dir), (names{"00-log.json", "01-experimental.json", "10-dns.json", "20-inbounds.json",
                                 "30-outbounds.json", "40-route.json"}));
  EXPECT_EQ(compact(parse(uci_temp_tree::read(dir + "/00-log.json").c_str()).get()),
            R"({"log":{"level":"info","timestamp":true}})");

  log_capture_start();
  split = split_config_from_document(sing_box_config_init());
  EXPECT_EQ(split_config_save(split, dir.c_str()), -1);
  split_config_free(split);
  EXPECT_TRUE(logged("Failed to save staged split file " + dir + "/01-experimental.json"));
  log_capture_stop();
  EXPECT_EQ(listing(dir), (names{"00-log.json"}));
}

TEST(SplitConfig, ClearingRemovesOnlyJsonFiles) {
  uci_temp_tree tree;
  std::string dir = tree.root + "/d";
  mkdir(dir.c_str(), 0755);
  for (const char *name : {"old.json", "50-custom-x.json", ".json", "keep.txt"}) uci_temp_tree::write(dir + "/" + name, "{}");
  split_config_remove_json_files(dir.c_str());
  EXPECT_EQ(listing(dir), (names{".json", "keep.txt"}));

  uci_temp_tree::write(dir + "/older.json", "{}");
  json_ptr outbound = parse(R"({"type":"direct","tag":"probe"})");
  ASSERT_EQ(split_config_save_single_outbound(dir.c_str(), outbound.get()), 0);
  EXPECT_EQ(listing(dir), (names{".json", "30-outbounds.json", "keep.txt"}));
  EXPECT_EQ(compact(parse(uci_temp_tree::read(dir + "/30-outbounds.json").c_str()).get()),
            R"({"outbounds":[{"type":"direct","tag":"probe"}]})");
}

TEST(SplitConfig, FragmentsAreCopiedWithThePrefixAndLinksNeverReachTheStage) {
  uci_temp_tree tree;
  std::string custom = tree.root + "/custom";
  std::string stage = tree.root + "/stage";
  mkdir(custom.c_str(), 0755);
  mkdir(stage.c_str(), 0755);
  uci_temp_tree::write(custom + "/not-add-in.json", R"({"inbounds":[]})");
  uci_temp_tree::write(custom + "/a.json", "{}");  // the shortest name taken
  uci_temp_tree::write(custom + "/notes.txt", "x");
  mkdir((custom + "/dir.json").c_str(), 0755);
  uci_temp_tree::write(tree.root + "/secret", "not for the engine");
  ASSERT_EQ(symlink((tree.root + "/secret").c_str(), (custom + "/link.json").c_str()), 0);
  chmod((custom + "/not-add-in.json").c_str(), 0644);

  log_capture_start();
  EXPECT_EQ(split_config_copy_custom_files(custom.c_str(), stage.c_str()), 2);
  EXPECT_TRUE(logged("link.json"));
  log_capture_stop();
  EXPECT_EQ(listing(stage), (names{"50-custom-a.json", "50-custom-not-add-in.json"}));
  EXPECT_EQ(uci_temp_tree::read(stage + "/50-custom-not-add-in.json"), R"({"inbounds":[]})");
  struct stat st {};
  ASSERT_EQ(stat((stage + "/50-custom-not-add-in.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(split_config_copy_custom_files((tree.root + "/missing").c_str(), stage.c_str()), 0);
}

}  // namespace
