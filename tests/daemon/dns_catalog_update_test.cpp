// The DNS catalog update: the merge-and-write half (the paired update of the
// two catalog files with local entries kept, the reply checks, the roll-back
// of the main file when the bootstrap write fails), then the whole update
// requested over the bus and downloaded from the service API.
#include "daemon/dns_catalog_update.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "alloc_refusal.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "daemon_sandbox.h"
#include "daemon_unit_support.h"
#include "dns/dns_catalog.h"
#include "http_test_env.h"
#include "json_test_util.h"
#include "log_capture.h"
#include "run_binary.h"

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

// A reply the memory cannot parse now is refused as such, not called
// invalid, and nothing is written; with the memory there it is merged.
TEST_F(DnsCatalogUpdate, AReplyTooLargeToParseNowWritesNothing) {
  seed();
  const std::string main_before = read_file(dir_ + "/dns-main.json");
  const std::string bootstrap_before = read_file(dir_ + "/dns-bootstrap.json");
  const std::string body = reply(k_main, k_bootstrap_plus);
  {
    alloc_refusal_scope refused(body.size());
    EXPECT_EQ(dns_catalog_update_apply(body), -1);
  }
  EXPECT_EQ(count_logged("[dns_list_update] Cannot allocate memory to parse DNS configs API response (" +
                         std::to_string(body.size()) + " bytes)"),
            1);
  EXPECT_EQ(count_logged("DNS configs API returned an invalid response"), 0);
  EXPECT_EQ(read_file(dir_ + "/dns-main.json"), main_before);
  EXPECT_EQ(read_file(dir_ + "/dns-bootstrap.json"), bootstrap_before);
  EXPECT_EQ(dns_catalog_update_apply(body), 0);
  EXPECT_NE(read_file(dir_ + "/dns-bootstrap.json").find("127.0.0.2"), std::string::npos);
}

// A downloaded catalog whose text would pass the catalog limit is refused
// while it is written out for the merge, and so is one whose text the memory
// refuses: the update fails with its line and both files stay.
TEST_F(DnsCatalogUpdate, ACatalogTextPastTheLimitOrRefusedKeepsBothFiles) {
  seed();
  const std::string main_before = read_file(dir_ + "/dns-main.json");
  const std::string bootstrap_before = read_file(dir_ + "/dns-bootstrap.json");
  const std::string padded =
      k_main.substr(0, k_main.size() - 1) + R"j(,"notes":")j" + std::string(DNS_CATALOG_TEXT_MAX, 'n') + "\"}";
  EXPECT_EQ(dns_catalog_update_apply(reply(padded, k_bootstrap_plus)), -1);
  EXPECT_EQ(count_logged("[dns_list_update] Downloaded DNS catalogs failed validation or merge"), 1);
  EXPECT_EQ(read_file(dir_ + "/dns-main.json"), main_before);
  EXPECT_EQ(read_file(dir_ + "/dns-bootstrap.json"), bootstrap_before);

  json_ptr catalog = json_parse_strict(k_bootstrap_plus);
  ASSERT_TRUE(catalog);
  const std::string path = dir_ + "/dns-bootstrap.json";
  std::string previous, merged;
  bool has_previous = false, changed = false;
  {
    alloc_refusal_scope refused(1024);
    EXPECT_EQ(dns_catalog_merge_file(catalog.get(), path.c_str(), previous, has_previous, merged, changed), -1);
  }
  EXPECT_EQ(read_file(path), bootstrap_before);
  ASSERT_EQ(dns_catalog_merge_file(catalog.get(), path.c_str(), previous, has_previous, merged, changed), 0);
  EXPECT_TRUE(changed);
  EXPECT_NE(merged.find("127.0.0.2"), std::string::npos);
}

TEST_F(DnsCatalogUpdate, AFailingBootstrapWriteRestoresMainByteForByte) {
  seed();
  const std::string main_path = dir_ + "/dns-main.json";
  write_file(main_path, read_file(main_path) + "\n\n");  // a local form the merge would not write
  chmod(main_path.c_str(), 0600);
  const std::string main_before = read_file(main_path);
  auto failing_bootstrap = [](const char *path, const std::string &text, mode_t mode) {
    if (std::string(path).ends_with("dns-bootstrap.json")) return -1;
    return file_write_atomic(path, text, mode);
  };
  const std::string main_plus =
      R"j({"version":1,"servers":[{"value":"dns.b.test","label":"B","protocols":["dot"],
    "endpoints":{"dot":{"host":"dns.b.test"}}}],"recovery":{"dot":["dns.b.test"]}})j";
  EXPECT_EQ(dns_catalog_update_apply(reply(main_plus, k_bootstrap_plus), failing_bootstrap), -1);
  EXPECT_EQ(logged_count("[dns_list_update] Failed to update " + dir_ + "/dns-bootstrap.json: "), 1);
  EXPECT_EQ(read_file(main_path), main_before);
  struct stat st {};
  ASSERT_EQ(stat(main_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without a main file before the run, the roll-back removes it.
  std::filesystem::remove(main_path);
  EXPECT_EQ(dns_catalog_update_apply(reply(main_plus, k_bootstrap_plus), failing_bootstrap), -1);
  EXPECT_FALSE(std::filesystem::exists(main_path));
}

// The whole update through the bus: the real daemon, the `ubus` and broker
// stand-ins, the service API on a local HTTPS server with the test CA.
namespace bus {

using daemon_sandbox::sandbox;

// The start-up rebuild (with its DNS start-up check) runs first; the update
// queued behind it may wait that long.
constexpr int kWait = 180000;
constexpr const char *kMac = "02:00:00:aa:bb:cc";

const std::string k_local_main =
    R"j({"version":1,"servers":[{"value":"dns.mine.test","label":"Mine","protocols":["dot"],
  "endpoints":{"dot":{"host":"dns.mine.test"}}}],"recovery":{"dot":["dns.mine.test"]}})j";

class BusCatalogUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    // The device identifier is the LAN link's address.
    ASSERT_EQ(std::system("ip link show br-lan >/dev/null 2>&1 || (ip link add br-lan type veth peer name kxpeer0 && "
                          "ip link set br-lan address 02:00:00:aa:bb:cc)"),
              0);
    pki_ = http_test::make_pki_and_trust();
    ASSERT_TRUE(pki_.ok);
    fixtures_ = http_test::temp_dir();
    api_ = http_test::start_fixture_server(fixtures_, pki_.server_cert, pki_.server_key);
    ASSERT_TRUE(api_.ok());
    const std::string base = "https://127.0.0.1:" + std::to_string(api_.port()) + "/maker";
    daemon_sandbox::write_text(sb_.state_dir() + "/dns-main.json", k_local_main);
    daemon_sandbox::write_text(sb_.state_dir() + "/dns-bootstrap.json", k_local_bootstrap);
    // At the last schema the start-up merge leaves the local catalogs alone.
    sb_.write_config("config settings 'settings'\n\toption schema_version '49'\n\toption log_level 'debug'\n"
                     "\toption api_base '" + base + "'\n\toption api_fallback_base '" + base + "'\n");
    ubusd_ = daemon_sandbox::spawn_ubusd(sb_.bus_socket());
    ASSERT_GT(ubusd_, 0);
    pid_ = sb_.start({"daemon"});
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(sandbox::wait_for(pid_, "[daemon] ubus connected", kWait));
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      sb_.wait_exit(pid_, kWait);
    }
    daemon_sandbox::stop_process(ubusd_);
  }
  void serve(const std::string &body) { write_file(fixtures_ + "/dns-configs.json", body); }
  std::string update() {
    run_result r = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/ubus",
                              {"-s", sb_.bus_socket(), "-S", "call", "kestrelix", "dns_list_update"});
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  json_ptr catalog(const char *name) { return parse(read_file(sb_.state_dir() + "/" + name).c_str()); }
  // The servers' "value" members of a catalog file, sorted.
  std::vector<std::string> values(const char *name) {
    std::vector<std::string> out;
    json_ptr doc = catalog(name);
    json_object *servers = doc ? json_member(doc.get(), "servers") : nullptr;
    for (size_t i = 0; servers && i < json_object_array_length(servers); ++i)
      out.push_back(json_get_string(json_object_array_get_idx(servers, i), "value"));
    std::sort(out.begin(), out.end());
    return out;
  }

  sandbox sb_;
  http_test::test_pki pki_;
  std::string fixtures_;
  http_test::peer api_;
  pid_t ubusd_ = -1, pid_ = -1;
};

TEST_F(BusCatalogUpdate, DownloadedCatalogsAreMergedWithTheLocalEntries) {
  using names = std::vector<std::string>;
  serve(reply(k_main, k_bootstrap));
  EXPECT_EQ(update(), R"({"status":"ok","accepted":true})");
  ASSERT_TRUE(sandbox::wait_for(pid_, "[dns_list_update] DNS catalogs updated (main=merged, bootstrap=merged)", kWait))
      << ::testing::PrintToString(sandbox::texts(pid_));
  EXPECT_EQ(values("dns-main.json"), (names{"dns.a.test", "dns.mine.test"}));
  EXPECT_EQ(values("dns-bootstrap.json"), (names{"127.0.0.1", "127.0.0.9"}));
  // The request named the device, and no log line did.
  EXPECT_EQ(api_.count("path", std::string("/maker/v2/dns/configs?mac=") + kMac), 1);
  for (const std::string &line : sandbox::texts(pid_)) EXPECT_EQ(line.find(kMac), std::string::npos) << line;

  // One more bootstrap server upstream: only that file changes.
  const std::string main_before = read_file(sb_.state_dir() + "/dns-main.json");
  serve(reply(k_main, k_bootstrap_plus));
  EXPECT_EQ(update(), R"({"status":"ok","accepted":true})");
  ASSERT_TRUE(
      sandbox::wait_for(pid_, "[dns_list_update] DNS catalogs updated (main=unchanged, bootstrap=merged)", kWait));
  EXPECT_EQ(read_file(sb_.state_dir() + "/dns-main.json"), main_before);
  EXPECT_EQ(values("dns-bootstrap.json"), (names{"127.0.0.1", "127.0.0.2", "127.0.0.9"}));

  // The same reply again changes nothing.
  EXPECT_EQ(update(), R"({"status":"ok","accepted":true})");
  EXPECT_TRUE(sandbox::wait_for(
      pid_, "[dns_list_update] Latest API DNS catalogs are already merged; local entries retained", kWait));
  EXPECT_EQ(sandbox::count(pid_, "[daemon] DNS list update failed (ret=-1)"), 0);
}

}  // namespace bus

}  // namespace
