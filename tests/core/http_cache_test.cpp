// The HTTP cache and file downloads against a local server: fresh, stale and
// revalidated answers, size checks, the prune, atomic replacement of files,
// and the release-page helpers.
#include "core/http_cache.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "core/github_release.h"
#include "core/http_transport_state.h"
#include "http_test_env.h"
#include "log_capture.h"

namespace {

constexpr size_t kDownloadMax = 1u << 20;

class HttpCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    http_global_init();
    server = http_test::start_http();
    ASSERT_TRUE(server.ok());
    base = "http://127.0.0.1:" + std::to_string(server.port());
  }

  int cached(const std::string &url, const char *key, http_response_t &response, int max_age,
             bool stale_only = false, bool no_stale = false) {
    auto request = http_request_create(url.c_str(), "GET");
    http_request_set_timeouts(request.get(), 2, 5);
    request->stale_only = stale_only;
    request->no_stale_fallback = no_stale;
    return http_get_cached(request.get(), key, &response, max_age);
  }

  // Make the copy of a key look older than it is.
  void age_meta(const char *key, long long seconds) {
    http_cache_meta_t meta;
    ASSERT_EQ(http_cache_meta_read(key, &meta), 0);
    meta.timestamp -= seconds;
    ASSERT_EQ(http_cache_meta_write(key, meta), 0);
  }

  http_test::peer server;
  std::string base;
};

TEST_F(HttpCacheTest, FileNamesAreReadableAndDistinct) {
  std::string name = http_cache_file_name("https://host.example:8443/a/b?x=1&y=2");
  EXPECT_EQ(name.rfind("https___host.example_8443_a_bx1y2-", 0), 0u) << name;
  EXPECT_EQ(name.find_first_of("?&/:"), std::string::npos);
  // Two long keys that agree in their first 255 characters.
  std::string a = std::string(300, 'k') + "a", b = std::string(300, 'k') + "b";
  EXPECT_NE(http_cache_file_name(a.c_str()), http_cache_file_name(b.c_str()));
  EXPECT_LE(http_cache_file_name(a.c_str()).size(), 255u);
  EXPECT_NE(http_cache_file_name("a?b"), http_cache_file_name("ab"));
  EXPECT_NE(http_cache_file_name("..")[0], '.');
  // Keys that are plain names already are their own file names.
  EXPECT_EQ(http_cache_file_name("list_h00000000deadbeef"), "list_h00000000deadbeef");
  EXPECT_EQ(http_cache_data_path("geoip_de_v4"), std::string(HTTP_CACHE_DIR) + "/geoip_de_v4.data");
}

TEST_F(HttpCacheTest, FreshStaleAndRevalidated) {
  const char *key = "lists/one";
  std::string url = base + "/file/64";
  http_response_t response;
  ASSERT_EQ(cached(url, key, response, 3600), HTTP_CACHE_DOWNLOADED);
  EXPECT_EQ(response.body.size(), 64u);
  struct stat st {};
  ASSERT_EQ(stat(http_cache_data_path(key).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Fresh: no request at all.
  ASSERT_EQ(cached(url, key, response, 3600), HTTP_CACHE_FRESH);
  EXPECT_EQ(response.body.size(), 64u);
  EXPECT_EQ(server.count("path", "/file/64"), 1);

  // Max age 0 never answers fresh but revalidates with both validators.
  ASSERT_EQ(cached(url, key, response, 0), HTTP_CACHE_NOT_MODIFIED);
  EXPECT_EQ(response.body.size(), 64u);
  auto records = server.records();
  ASSERT_EQ(records.size(), 2u);
  json_object *headers = nullptr, *value = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(records[1].get(), "headers", &headers));
  ASSERT_TRUE(json_object_object_get_ex(headers, "If-None-Match", &value));
  EXPECT_STREQ(json_object_get_string(value), "\"v1\"");
  ASSERT_TRUE(json_object_object_get_ex(headers, "If-Modified-Since", &value));
  EXPECT_STREQ(json_object_get_string(value), "Wed, 21 Oct 2015 07:28:00 GMT");

  // The network fails: a stale copy answers, unless the caller forbids it.
  std::string dead = "http://127.0.0.3:9/file/64";
  ASSERT_EQ(cached(dead, key, response, 0), HTTP_CACHE_STALE);
  EXPECT_EQ(response.body.size(), 64u);
  EXPECT_EQ(cached(dead, key, response, 0, false, true), -1);
  // Stale-only never touches the network.
  ASSERT_EQ(cached(dead, key, response, 0, true), HTTP_CACHE_STALE);
  EXPECT_EQ(cached(dead, "lists/none", response, 0, true), -1);
}

TEST_F(HttpCacheTest, ASizeMismatchMakesTheCopyUnusable) {
  const char *key = "lists/two";
  http_response_t response;
  ASSERT_EQ(cached(base + "/file/32", key, response, 3600), HTTP_CACHE_DOWNLOADED);
  http_cache_meta_t meta;
  ASSERT_EQ(http_cache_meta_read(key, &meta), 0);
  meta.size = 31;
  ASSERT_EQ(http_cache_meta_write(key, meta), 0);
  // No fresh answer, no validators sent, no stale answer.
  ASSERT_EQ(cached(base + "/file/32", key, response, 3600), HTTP_CACHE_DOWNLOADED);
  auto records = server.records();
  json_object *headers = nullptr, *value = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(records.back().get(), "headers", &headers));
  EXPECT_FALSE(json_object_object_get_ex(headers, "If-None-Match", &value));
  ASSERT_EQ(http_cache_meta_read(key, &meta), 0);
  meta.size = 99;
  ASSERT_EQ(http_cache_meta_write(key, meta), 0);
  EXPECT_EQ(cached("http://127.0.0.3:9/x", key, response, 0), -1);
}

TEST_F(HttpCacheTest, NotModifiedWithoutABodyAsksOnceMoreWithoutValidators) {
  http_response_t response;
  // A server that answers 304 although no copy exists to revalidate.
  EXPECT_EQ(cached(base + "/always304", "lists/three", response, 0), -1);
  EXPECT_EQ(server.count("path", "/always304"), 2);
  // A copy whose data file vanished is not offered for revalidation.
  ASSERT_EQ(cached(base + "/file/16", "lists/four", response, 3600), HTTP_CACHE_DOWNLOADED);
  ASSERT_EQ(unlink(http_cache_data_path("lists/four").c_str()), 0);
  ASSERT_EQ(cached(base + "/file/16", "lists/four", response, 0), HTTP_CACHE_DOWNLOADED);
  EXPECT_EQ(response.body.size(), 16u);
}

TEST_F(HttpCacheTest, StatusRulesAndThePrune) {
  http_response_t response;
  EXPECT_EQ(cached(base + "/status/404", "k404", response, 60), -1);
  EXPECT_EQ(cached(base + "/status/500", "k500", response, 60), -1);
  EXPECT_EQ(cached(base + "/empty", "kempty", response, 60), -1);
  EXPECT_FALSE(http_cache_body_usable("k404", nullptr));

  // The uncached path (the cache directory refused) judges the status alike.
  ASSERT_EQ(chmod(HTTP_CACHE_DIR, 0777), 0);
  EXPECT_EQ(cached(base + "/status/404", "k404", response, 60), -1);
  EXPECT_EQ(cached(base + "/file/5", "k5", response, 60), 0);
  ASSERT_EQ(chmod(HTTP_CACHE_DIR, 0755), 0);

  ASSERT_EQ(cached(base + "/file/8", "old", response, 60), 0);
  ASSERT_EQ(cached(base + "/file/9", "new", response, 60), 0);
  struct timeval old_times[2] = {{time(nullptr) - 8 * 86400, 0}, {time(nullptr) - 8 * 86400, 0}};
  ASSERT_EQ(utimes(http_cache_data_path("old").c_str(), old_times), 0);
  ASSERT_EQ(utimes(http_cache_meta_path("old").c_str(), old_times), 0);
  EXPECT_EQ(http_cache_prune(), 2);
  EXPECT_FALSE(http_cache_body_usable("old", nullptr));
  EXPECT_TRUE(http_cache_body_usable("new", nullptr));
}

// The names in a directory.
std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// A download never outgrows the caller's limit nor the room where it lands
// (/tmp is the router's memory): the transfer is cut off, the file that was
// there stays, nothing partial is left, and one line says which bound it hit.
TEST_F(HttpCacheTest, DownloadsStopAtTheirLimitAndAtTheFreeSpace) {
  const std::string fixtures = http_test::temp_dir();
  http_test::peer site = http_test::start_fixture_server(fixtures);
  ASSERT_TRUE(site.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(site.port()) + "/fixture/";
  constexpr size_t kLimit = 256 * 1024;
  constexpr size_t kRoomy = 5u << 20;  // under the limit below, over what the small file system spares
  http_test::fixture_answer endless;
  endless.endless = true;
  http_test::fixture_answer tall;
  tall.headers["Content-Length"] = "9000000000";
  ASSERT_TRUE(http_test::write_fixture(fixtures, "exact", std::string(kLimit, 'e')));
  ASSERT_TRUE(http_test::write_fixture(fixtures, "over", std::string(kLimit + 1, 'o')));
  ASSERT_TRUE(http_test::write_fixture(fixtures, "tall", "t", tall));
  ASSERT_TRUE(http_test::write_fixture(fixtures, "endless", "z", endless));
  ASSERT_TRUE(http_test::write_fixture(fixtures, "roomy", std::string(kRoomy, 'r')));

  // 8 MiB of room, of which the download must leave the reserve.
  const std::string small = http_test::temp_dir();
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m"), 0);
  const std::string roomy = http_test::temp_dir();
  log_capture_start();
  const struct {
    const char *fixture;
    const std::string &dir;
    size_t limit;
    int rc;
    std::string logged;
  } cases[] = {
      {"exact", roomy, kLimit, 0, ""},
      {"over", roomy, kLimit, HTTP_DOWNLOAD_TOO_LARGE, "it announces 262145 bytes, over the limit of 262144 bytes"},
      {"tall", roomy, kLimit, HTTP_DOWNLOAD_TOO_LARGE, "it announces 9000000000 bytes, over the limit of 262144"},
      {"endless", roomy, kLimit, HTTP_DOWNLOAD_TOO_LARGE, "Aborted download of asset: it passed the limit of 262144"},
      {"exact", small, kLimit, 0, ""},
      {"roomy", small, 32u << 20, HTTP_DOWNLOAD_NO_SPACE, "it announces 5242880 bytes but only"},
      {"endless", small, 32u << 20, HTTP_DOWNLOAD_NO_SPACE, "bytes are free for " + small + "/asset"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " into " + c.dir);
    log_capture_clear();
    const std::string path = c.dir + "/asset";
    EXPECT_EQ(http_download_to_file((url + c.fixture).c_str(), path.c_str(), 60, c.limit, nullptr, nullptr, false,
                                    "asset", nullptr),
              c.rc);
    EXPECT_EQ(http_test::read_file(path), std::string(kLimit, 'e')) << "the earlier download stays";
    EXPECT_EQ(names_in(c.dir), std::vector<std::string>{"asset"}) << "nothing partial is left";
    if (!c.logged.empty()) {
      EXPECT_TRUE(logged(c.logged)) << testing::PrintToString(logged_lines());
    }
  }
  // Through the release chain the refusal is said once and not retried.
  http_transport_set_state_detail(HTTP_TRANSPORT_DIRECT_PRIMARY, nullptr);
  log_capture_clear();
  const int before = site.count("path", "/fixture/endless");
  EXPECT_EQ(github_release_download((url + "endless").c_str(), (roomy + "/asset").c_str(), 60, kLimit, "asset"), -1);
  EXPECT_EQ(logged_count("it passed the limit of 262144 bytes"), 1);
  EXPECT_EQ(site.count("path", "/fixture/endless") - before, 1);
  http_transport_set_state(HTTP_TRANSPORT_UNKNOWN);
  log_capture_stop();
  umount(small.c_str());
}

TEST_F(HttpCacheTest, DownloadToFileReplacesAtomically) {
  std::string dir = http_test::temp_dir();
  std::string path = dir + "/list.txt";
  http_error_info_t error;
  ASSERT_EQ(http_download_to_file((base + "/file/50").c_str(), path.c_str(), 10, kDownloadMax, nullptr, nullptr, true,
                                  "list", &error),
            0);
  EXPECT_EQ(http_test::read_file(path).size(), 50u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1445412480);  // the answer's Last-Modified

  // Sent back as If-Modified-Since: 304 keeps the file.
  ASSERT_EQ(http_download_to_file((base + "/file/51").c_str(), path.c_str(), 10, kDownloadMax, nullptr, nullptr, true,
                                  "list", &error),
            0);
  EXPECT_EQ(http_test::read_file(path).size(), 50u);

  // An error answer and an empty answer keep the good file; so does a dead host.
  EXPECT_EQ(http_download_to_file((base + "/status/500").c_str(), path.c_str(), 10, kDownloadMax, nullptr, nullptr,
                                  true, nullptr, &error),
            -1);
  EXPECT_EQ(error.http_code, 500);
  EXPECT_EQ(http_download_to_file((base + "/empty").c_str(), path.c_str(), 10, kDownloadMax, nullptr, nullptr, true,
                                  nullptr, &error),
            -1);
  EXPECT_EQ(http_download_to_file("http://127.0.0.3:9/x", path.c_str(), 5, kDownloadMax, nullptr, nullptr, false,
                                  nullptr, &error),
            -1);
  EXPECT_EQ(error.curl_code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(http_test::read_file(path).size(), 50u);
  // An empty answer the caller accepts.
  std::string empty_path = dir + "/empty.txt";
  EXPECT_EQ(http_download_to_file((base + "/empty").c_str(), empty_path.c_str(), 10, kDownloadMax, nullptr, nullptr,
                                  true, nullptr, &error, true),
            0);
  EXPECT_EQ(http_test::read_file(empty_path), "");

  EXPECT_EQ(http_download_to_file("ftp://x/y", path.c_str(), 10, kDownloadMax, nullptr, nullptr, true, nullptr, &error),
            -3);
  EXPECT_EQ(http_download_to_file(nullptr, path.c_str(), 10, kDownloadMax, nullptr, nullptr, true, nullptr, &error),
            -3);
  // No temporary file is left behind.
  int entries = 0;
  for (const char *name : {"list.txt", "empty.txt"}) entries += access((dir + "/" + name).c_str(), F_OK) == 0;
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(http_test::read_file(dir).size(), 0u);
  std::string listing;
  FILE *ls = popen(("ls -A " + dir).c_str(), "r");
  char buf[256];
  while (fgets(buf, sizeof buf, ls)) listing += buf;
  pclose(ls);
  EXPECT_EQ(listing, "empty.txt\nlist.txt\n");
}

TEST_F(HttpCacheTest, ListsTlsPolicyHasOneOptOut) {
  http_test::test_pki untrusted = http_test::make_pki_and_trust();
  http_test::test_pki trusted = http_test::make_pki_and_trust();
  ASSERT_TRUE(untrusted.ok && trusted.ok);
  http_test::peer tls = http_test::start_https(untrusted.server_cert, untrusted.server_key);
  ASSERT_TRUE(tls.ok());
  std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/file/10";
  std::string path = http_test::temp_dir() + "/x";
  http_error_info_t error;
  ASSERT_TRUE(http_test::write_settings({}));
  EXPECT_EQ(
      http_download_to_file(url.c_str(), path.c_str(), 10, kDownloadMax, nullptr, nullptr, false, nullptr, &error), -1);
  EXPECT_EQ(error.curl_code, CURLE_PEER_FAILED_VERIFICATION);
  ASSERT_TRUE(http_test::write_settings({{"lists_tls_insecure", "1"}}));
  EXPECT_EQ(
      http_download_to_file(url.c_str(), path.c_str(), 10, kDownloadMax, nullptr, nullptr, false, nullptr, &error), 0);
  // The opt-out is for list downloads only: a plain request still verifies.
  http_response_t response;
  auto request = http_request_create(url.c_str(), "GET");
  EXPECT_EQ(http_execute(request.get(), &response, false, &error), -4);
}

TEST_F(HttpCacheTest, ReleaseHelpers) {
  std::string tag;
  const char *latest = "https://example.org/example/project/releases/latest";
  EXPECT_EQ(github_release_tag_from_url(latest,
                                        "https://example.org/example/project/releases/tag/openwrt-client-0.4.27",
                                        tag, 64),
            0);
  EXPECT_EQ(tag, "openwrt-client-0.4.27");
  EXPECT_EQ(github_release_tag_from_url(latest, "https://example.org/example/other/releases/tag/v1", tag, 64), -1);
  EXPECT_EQ(github_release_tag_from_url(latest, "https://example.org/example/project/releases/tag/", tag, 64), -1);
  EXPECT_EQ(github_release_tag_from_url(latest, "https://example.org/example/project/releases/tag/a/b", tag, 64), -1);
  EXPECT_EQ(github_release_tag_from_url("/releases/latest", "/releases/tag/v1", tag, 64), -1);
  EXPECT_EQ(github_release_tag_from_url(latest, "https://example.org/example/project/releases/tag/v1.2.3", tag, 6),
            -1);

  // Through the fallback chain, direct.
  http_transport_set_state_detail(HTTP_TRANSPORT_DIRECT_PRIMARY, nullptr);
  std::string latest_url = base + "/example/project/releases/latest";
  // The local server has no such page: the request fails cleanly.
  EXPECT_EQ(github_release_latest_tag(latest_url.c_str(), "project", tag, 64), -1);
  std::string path = http_test::temp_dir() + "/asset";
  EXPECT_EQ(github_release_download((base + "/file/77").c_str(), path.c_str(), 10, kDownloadMax, "asset"), 0);
  EXPECT_EQ(http_test::read_file(path).size(), 77u);
  EXPECT_EQ(github_release_download((base + "/file/77").c_str(), "", 10, kDownloadMax, "asset"), -3);
  http_response_t response;
  EXPECT_EQ(github_api_request((base + "/file/3").c_str(), nullptr, nullptr, true, &response), 0);
  EXPECT_EQ(response.body, "abc");
  EXPECT_EQ(github_api_request((base + "/status/403").c_str(), nullptr, nullptr, true, &response), -1);
  EXPECT_TRUE(response.body.empty());
  http_transport_set_state(HTTP_TRANSPORT_UNKNOWN);
}

}  // namespace
