// The DNS catalog update's merge-and-write half: the paired update of the two
// catalog files with local entries kept, the reply checks, and the roll-back
// of the main file when the bootstrap write fails.
#include "daemon/dns_catalog_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/file_utils.h"
#include "daemon_unit_support.h"
#include "log_capture.h"

namespace {

using daemon_test::count_logged;
using daemon_test::read_file;
using daemon_test::write_file;

const std::string k_main =
    R"j({"version":1,"servers":[{"value":"dns.a.test","label":"A","protocols":["doh"],
  "endpoints":{"doh":{"host":"dns.a.test","path":"/dns-query"}}}],"recovery":{"doh":["dns.a.test"]}})j";
const std::string k_bootstrap =
    R"j({"version":1,"servers":[{"value":"127.0.0.1","label":"One","protocols":["udp"]}],"recovery":{"udp":["127.0.0.1"]}})j";
const std::string k_bootstrap_plus =
    R"j({"version":1,"servers":[{"value":"127.0.0.1","label":"One","protocols":["udp"]},
  {"value":"127.0.0.2","label":"Two","protocols":["udp"]}],"recovery":{"udp":["127.0.0.1","127.0.0.2"]}})j";
const std::string k_local_bootstrap =
    R"j({"version":1,"servers":[{"value":"127.0.0.9","label":"Mine","protocols":["udp"]}],"recovery":{"udp":["127.0.0.9"]}})j";

std::string reply(const std::string &main_doc, const std::string &bootstrap_doc) {
  return R"j({"main":)j" + main_doc + R"j(,"bootstrap":)j" + bootstrap_doc + "}";
}

class DnsCatalogUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tree_.root() + "/etc/kestrelix";
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { dns_catalog_update_set_writer(nullptr); }
  // Brings both files to the merged form of k_main and k_bootstrap + the local entry.
  void seed() {
    write_file(dir_ + "/dns-bootstrap.json", k_local_bootstrap);
    ASSERT_EQ(dns_catalog_update_apply(reply(k_main, k_bootstrap)), 0);
    daemon_test::clear_logged();
  }
  daemon_test::tree tree_;
  std::string dir_;
};

TEST_F(DnsCatalogUpdate, OnlyTheChangedFileIsWrittenAndLocalEntriesStay) {
  seed();
  EXPECT_EQ(dns_catalog_update_apply(reply(k_main, k_bootstrap)), 0);
  EXPECT_EQ(count_logged("[dns_list_update] Latest API DNS catalogs are already merged; local entries retained"), 1);

  std::string main_before = read_file(dir_ + "/dns-main.json");
  EXPECT_EQ(dns_catalog_update_apply(reply(k_main, k_bootstrap_plus)), 0);
  EXPECT_EQ(count_logged("[dns_list_update] DNS catalogs updated (main=unchanged, bootstrap=merged)"), 1);
  EXPECT_EQ(read_file(dir_ + "/dns-main.json"), main_before);
  std::string bootstrap = read_file(dir_ + "/dns-bootstrap.json");
  EXPECT_NE(bootstrap.find("127.0.0.2"), std::string::npos);
  EXPECT_NE(bootstrap.find("127.0.0.9"), std::string::npos);  // the local entry
}

TEST_F(DnsCatalogUpdate, BadRepliesWriteNothing) {
  seed();
  std::string main_before = read_file(dir_ + "/dns-main.json");
  std::string bootstrap_before = read_file(dir_ + "/dns-bootstrap.json");
  EXPECT_EQ(dns_catalog_update_apply(R"j({"main":)j" + k_main + "}"), -1);
  EXPECT_EQ(count_logged("[dns_list_update] DNS configs API returned an invalid response"), 1);
  EXPECT_EQ(dns_catalog_update_apply(reply(k_main, R"j({"version":2})j")), -1);
  EXPECT_EQ(count_logged("[dns_list_update] Downloaded DNS catalogs failed validation or merge"), 1);
  EXPECT_EQ(read_file(dir_ + "/dns-main.json"), main_before);
  EXPECT_EQ(read_file(dir_ + "/dns-bootstrap.json"), bootstrap_before);
}

TEST_F(DnsCatalogUpdate, AFailingBootstrapWriteRestoresMainByteForByte) {
  seed();
  const std::string main_path = dir_ + "/dns-main.json";
  write_file(main_path, read_file(main_path) + "\n\n");  // a local form the merge would not write
  chmod(main_path.c_str(), 0600);
  const std::string main_before = read_file(main_path);
  dns_catalog_update_set_writer([](const char *path, const std::string &text, mode_t mode) {
    if (std::string(path).ends_with("dns-bootstrap.json")) return -1;
    return file_write_atomic(path, text, mode);
  });
  const std::string main_plus =
      R"j({"version":1,"servers":[{"value":"dns.b.test","label":"B","protocols":["dot"],
    "endpoints":{"dot":{"host":"dns.b.test"}}}],"recovery":{"dot":["dns.b.test"]}})j";
  EXPECT_EQ(dns_catalog_update_apply(reply(main_plus, k_bootstrap_plus)), -1);
  EXPECT_EQ(logged_count("[dns_list_update] Failed to update " + dir_ + "/dns-bootstrap.json: "), 1);
  EXPECT_EQ(read_file(main_path), main_before);
  struct stat st {};
  ASSERT_EQ(stat(main_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without a main file before the run, the roll-back removes it.
  std::filesystem::remove(main_path);
  EXPECT_EQ(dns_catalog_update_apply(reply(main_plus, k_bootstrap_plus)), -1);
  EXPECT_FALSE(std::filesystem::exists(main_path));
}

}  // namespace
