// The single list fetch and the download run against list servers on
// loopback: revalidation, forced refresh, failing servers, atomic
// replacement, the stale-cache restore and the failure modes.
#include "config/apply_build.h"
#include "lists/download_run.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "alloc_refusal.h"
#include "apply/section_lists_check.h"
#include "config/config_record.h"
#include "config/section_record.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/http_cache.h"
#include "core/http_transport_state.h"
#include "core/logger.h"
#include "http_test_env.h"
#include "lists/list_converter.h"
#include "lists/list_fetch.h"
#include "lists/list_names.h"
#include "lists/list_registries.h"
#include "core/string_utils.h"
#include "log_capture.h"
#include "platform/fallible_alloc.h"
#include "srs_bodies.h"

namespace {

std::string url_escape(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '.' || c == '-' || c == '_')
      out.push_back(static_cast<char>(c));
    else
      out += str_format("%%%02X", c);
  }
  return out;
}

// A port nothing listens on.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

config_list array_of(std::initializer_list<std::string> items) { return config_list(items.begin(), items.end()); }

bool has_temporaries(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  bool found = false;
  while (dirent *e = d ? readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n.find(".tmp") != std::string::npos || n.find(".json.") != std::string::npos) found = true;
  }
  if (d) closedir(d);
  return found;
}

class ListDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    // The stale-cache snapshot lives under /etc/kestrelix, which the other
    // tests of this program, run side by side in the same sandbox, clear in
    // their own set-up: each test gets a private one.
    mkdir("/etc/kestrelix", 0755);
    ASSERT_EQ(mount("kx-lists-test", "/etc/kestrelix", "tmpfs", 0, "mode=0755"), 0);
    http_global_init();
    fs_remove_tree("/tmp/kestrelix/cache");
    fs_remove_tree("/tmp/kestrelix/rulesets");
    fs_remove_tree("/etc/kestrelix/stale_cache");
    server = http_test::start_http();
    ASSERT_TRUE(server.ok());
    base = "http://127.0.0.1:" + std::to_string(server.port());
    http_transport_set_state_detail(HTTP_TRANSPORT_DIRECT_PRIMARY, nullptr);
    // v1 runs take the repository from the local peer, never from the network.
    ASSERT_TRUE(http_test::write_settings({{"api", "v1"}, {"community_v1_mirror", base + "/repo"}}));
    lists_install_sections_without_lists_check(config_proxies_disable_sections_without_lists);
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
  }
  void TearDown() override {
    log_capture_stop();
  }

  std::string body_url(const std::string &name, const std::string &text, const char *version = "1") {
    return base + "/body/" + name + "?b=" + url_escape(text) + "&v=" + version;
  }

  // A configuration with one enabled section named s1.
  config_record_ptr config_with(const char *type_option, std::initializer_list<std::string> lists,
                                uint32_t connection_type = SECTION_TYPE_PROXY) {
    config_record_ptr config(new config_record());
    section_record_ptr section(new section_record());
    section->uci_name = "s1";
    section->connection_type = connection_type;
    config_list value = array_of(lists);
    if (std::string(type_option) == "user_domain_lists") section->user_domain_lists = std::move(value);
    else if (std::string(type_option) == "user_subnet_lists") section->user_subnet_lists = std::move(value);
    else section->user_lists = std::move(value);
    config->sections.push_back(std::move(section));
    return config;
  }

  http_test::peer server;
  std::string base;
};

TEST_F(ListDownloadTest, FetchCountsRevalidationAndForcedRefresh) {
  std::string url = body_url("a.txt", "a.example\n");
  lists_source_counters counters;
  lists_download_context ctx;
  ctx.network_allowed = true;
  ctx.counters = &counters;
  std::string body;
  ASSERT_EQ(lists_download_one(&ctx, url.c_str(), nullptr, &body, "t"), 0);
  EXPECT_EQ(body, "a.example\n");
  EXPECT_TRUE(file_exists((std::string("/tmp/kestrelix/cache/") + lists_cache_key(url.c_str()) + ".data").c_str()));
  EXPECT_EQ(lists_cache_key(url.c_str()).size(), 22u);
  ASSERT_EQ(lists_download_one(&ctx, url.c_str(), nullptr, &body, "t"), 0);  // fresh: no request
  ctx.forced = true;
  ASSERT_EQ(lists_download_one(&ctx, url.c_str(), nullptr, &body, "t"), 0);  // revalidated
  EXPECT_EQ(body, "a.example\n");
  EXPECT_EQ(counters.downloaded, 1);
  EXPECT_EQ(counters.fresh_cache, 1);
  EXPECT_EQ(counters.revalidated, 1);
  EXPECT_EQ(server.count("path", "/body/a.txt"), 2);
  EXPECT_EQ(lists_download_describe_route(nullptr, &counters), "direct (cache-assisted)");
  lists_source_counters only304;
  only304.revalidated = 2;
  EXPECT_EQ(lists_download_describe_route(nullptr, &only304), "direct (304 revalidated)");
}

TEST_F(ListDownloadTest, FailingServersNeverReplaceTheLastGoodFile) {
  std::string dir = http_test::temp_dir();
  std::string path = dir + "/list.txt";
  ASSERT_EQ(file_write_text(path.c_str(), "previous\n"), 0);
  lists_download_context ctx;
  ctx.network_allowed = true;
  ctx.connect_timeout_s = 2;
  ctx.total_timeout_s = 4;
  const std::string failing[] = {
      base + "/empty/x", base + "/cut/50", base + "/status/500", base + "/stall/10",
      "http://127.0.0.1:" + std::to_string(closed_port()) + "/refused.txt",
  };
  for (const auto &url : failing) {
    int64_t start = env_monotonic_ms();
    EXPECT_EQ(lists_download_one(&ctx, url.c_str(), path.c_str(), nullptr, "t"), LISTS_FETCH_FAILED) << url;
    EXPECT_LT(env_monotonic_ms() - start, 30000) << url;  // the short time-out held
    EXPECT_EQ(http_test::read_file(path), "previous\n") << url;
  }
  EXPECT_FALSE(has_temporaries(dir));
  EXPECT_TRUE(logged("Failed to download: http://127.0.0.1"));
  // A stale copy without the cache-only stage is delivered but reported.
  ctx.network_allowed = false;
  std::string url = body_url("s.txt", "s.example\n");
  ASSERT_EQ(lists_download_one(&ctx, url.c_str(), nullptr, nullptr, "t"), 0);
  http_cache_meta_t meta;
  std::string key = lists_cache_key(url.c_str());
  ASSERT_EQ(http_cache_meta_read(key.c_str(), &meta), 0);
  meta.timestamp -= 7200;
  ASSERT_EQ(http_cache_meta_write(key.c_str(), meta), 0);
  server.stop();
  std::string body;
  EXPECT_EQ(lists_download_one(&ctx, url.c_str(), nullptr, &body, "t"), LISTS_FETCH_STALE);
  EXPECT_EQ(body, "s.example\n");
}

// The URL of a failed list is shown without path, query or credentials,
// so each line names its list as well: two lists of one server never read
// the same.
TEST_F(ListDownloadTest, FailedListsOfOneServerAreNamedApart) {
  const std::string host = base.substr(std::strlen("http://"));
  const std::string lists[] = {base + "/status/500", "http://user:secret@" + host + "/status/404?token=hidden"};
  config_record_ptr config = config_with("user_domain_lists", {lists[0], lists[1]});
  apply_build build(*config);
  EXPECT_GT(config_lists_download(config.get(), build, false), 0);
  for (const std::string &url : lists) {
    const std::string tag = build_list_tag("remote", "s1", url.c_str());
    EXPECT_TRUE(logged("Failed to download: " + base + " (list " + tag + ")")) << tag;
    EXPECT_EQ(tag.find("secret"), std::string::npos) << tag;
  }
  for (const char *secret : {"secret", "hidden", "/status/"}) EXPECT_FALSE(logged(secret)) << secret;
}

TEST_F(ListDownloadTest, RunPublishesRuleSetsAndRevalidatesWhenForced) {
  std::string url = body_url("domains.lst", "example.com\nsub.example.org\n");
  config_record_ptr config = config_with("user_domain_lists", {url, "/etc/kestrelix/missing.lst"});
  apply_build build(*config);
  ASSERT_EQ(config_lists_download(config.get(), build, false), 0);
  std::string tag = build_list_tag("remote", "s1", url.c_str());
  EXPECT_EQ(http_test::read_file(lists_ruleset_file(tag, ".json")),
            R"({"version":2,"rules":[{"domain_suffix":["example.com","sub.example.org"]}]})");
  EXPECT_TRUE(file_exists(http_cache_data_path(lists_cache_key(url.c_str()).c_str()).c_str()));
  log_capture_clear();
  build = apply_build(*config);
  ASSERT_EQ(config_lists_download(config.get(), build, true), 0);
  EXPECT_TRUE(logged("Lists download: external full URL sources completed on direct (304 revalidated)"));
  EXPECT_FALSE(has_temporaries(lists_rulesets_dir()));
}

TEST_F(ListDownloadTest, BadContentKeepsThePreviousRuleSetAndNotesTheTag) {
  struct {
    const char *option;
    const char *kind;
    std::string url;
  } cases[] = {
      {"user_subnet_lists", "remote-ip", body_url("ips.lst", "no ranges here\n")},
      {"user_domain_lists", "remote", body_url("ads.txt", "||a.example^\n||b.example^\n")},
      {"user_lists", "remote-mixed", body_url("broken.json", "{\"a\":")},
      {"user_domain_lists", "remote", base + "/cut/40"},
  };
  ASSERT_EQ(lists_loader_ensure_dirs(), 0);
  for (const auto &c : cases) {
    std::string tag = build_list_tag(c.kind, "s1", c.url.c_str());
    std::string previous = lists_ruleset_file(tag, ".json");
    ASSERT_EQ(file_write_text(previous.c_str(), "previous"), 0);
    config_record_ptr config = config_with(c.option, {c.url});
    apply_build build(*config);
    EXPECT_GT(config_lists_download(config.get(), build, false), 0) << c.url;
    EXPECT_EQ(http_test::read_file(previous), "previous") << c.url;
    std::lock_guard<std::mutex> lock(lists_download_registry_mutex());
    ASSERT_EQ(lists_download_registry_count(), 1);
    json_object *failed = lists_download_registry_failed(0);
    ASSERT_NE(failed, nullptr) << c.url;
    EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(failed, 0)), tag.c_str());
  }
  EXPECT_FALSE(has_temporaries(lists_rulesets_dir()));
  EXPECT_TRUE(logged("Unknown format: http://127.0.0.1"));
}

TEST_F(ListDownloadTest, StaleSnapshotCarriesABootWithTheServerDown) {
  std::string url = body_url("d.lst", "boot.example\n");
  config_record_ptr config = config_with("user_domain_lists", {url});
  apply_build build(*config);
  ASSERT_EQ(config_lists_download(config.get(), build, false), 0);
  // Snapshot what the daemon would have saved, then a fresh /tmp.
  ASSERT_EQ(mkdir_p("/etc/kestrelix/stale_cache", 0755), 0);
  int copied = 0;
  ASSERT_EQ(fs_copy_tree("/tmp/kestrelix/cache", "/etc/kestrelix/stale_cache/cache", false, &copied), 0);
  ASSERT_EQ(fs_copy_tree("/tmp/kestrelix/rulesets", "/etc/kestrelix/stale_cache/rulesets", false, &copied), 0);
  fs_remove_tree("/tmp/kestrelix/cache");
  fs_remove_tree("/tmp/kestrelix/rulesets");
  server.stop();
  log_capture_clear();
  config = config_with("user_domain_lists", {url});
  build = apply_build(*config);
  EXPECT_EQ(config_lists_download(config.get(), build, false), 0);
  EXPECT_TRUE(logged("Lists download: network stage failed, retrying with stale cache only"));
  EXPECT_TRUE(logged("missing stale cache entries across 2 snapshot paths"));
  EXPECT_TRUE(logged("Lists download: degraded success via stale cache after network failure"));
  std::string tag = build_list_tag("remote", "s1", url.c_str());
  EXPECT_EQ(http_test::read_file(lists_ruleset_file(tag, ".json")),
            R"({"version":2,"rules":[{"domain_suffix":["boot.example"]}]})");
  EXPECT_TRUE(build.sections[0].enabled);
}

TEST_F(ListDownloadTest, FailureModes) {
  std::string dead = "http://127.0.0.1:" + std::to_string(closed_port()) + "/gone.lst";
  // continue: only the block section without usable lists sits out.
  config_record_ptr config = config_with("user_lists", {dead}, SECTION_TYPE_BLOCK);
  section_record_ptr proxy(new section_record());
  proxy->uci_name = "s2";
  config->sections.push_back(std::move(proxy));
  fs_remove_tree("/etc/kestrelix/stale_cache");
  // A URL entry counts as usable data for the section check; only local
  // lists that are missing leave a block section empty.
  config->sections[0]->user_lists = array_of({"/etc/kestrelix/nope.lst"});
  config->excluded_lists = array_of({dead});
  apply_build build(*config);
  EXPECT_GT(config_lists_download(config.get(), build, false), 0);
  EXPECT_TRUE(logged("Lists download failed ("));
  EXPECT_FALSE(build.sections[0].enabled);
  EXPECT_TRUE(build.sections[1].enabled);

  config = config_with("user_domain_lists", {"/etc/kestrelix/own.lst"});
  config->excluded_lists = array_of({dead});
  config->lists_failure_mode = "teardown";
  build = apply_build(*config);
  EXPECT_GT(config_lists_download(config.get(), build, false), 0);
  EXPECT_FALSE(build.sections[0].enabled);
  EXPECT_TRUE(config->sections[0]->enabled);  // the loaded record stays as read
  EXPECT_TRUE(logged("lists_failure_mode=teardown - disabling ALL sections"));
}

// A list server that turns hostile after a good answer: a body that is not
// sound for its format is refused whole, with one ERR that names the list
// (its URL without the query) and why; the good rule set stays, and the
// refused copy is not kept in the cache.
TEST_F(ListDownloadTest, AnUnsoundBodyAfterAGoodOneKeepsTheGoodRuleSet) {
  const std::string dir = http_test::temp_dir();
  http_test::peer lists = http_test::start_fixture_server(dir);
  ASSERT_TRUE(lists.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(lists.port()) + "/fixture/domains?token=s3cr3t";
  const std::string tag = build_list_tag("remote", "s1", url.c_str());
  const std::string json = lists_ruleset_file(tag, ".json");
  const std::string good = R"({"version":2,"rules":[{"domain_suffix":["good.example","kept.example"]}]})";
  ASSERT_TRUE(http_test::write_fixture(dir, "domains", "good.example\nkept.example\n"));
  config_record_ptr config = config_with("user_domain_lists", {url});
  apply_build build(*config);
  ASSERT_EQ(config_lists_download(config.get(), build, true), 0);
  ASSERT_EQ(http_test::read_file(json), good);

  const struct {
    std::string body;
    const char *why;
  } hostile[] = {
      {std::string("good.example\n\0evil.example\n", 27), "NUL byte at offset 13"},
      {"good.example\n\xff\xfe\n", "not UTF-8 text"},
      {std::string("SRS\x03not-a-rule-set", 19), "binary rule set data is damaged"},
      // 1 MiB of zlib stream that would inflate to a GiB.
      {srs_bodies::bomb(size_t(1) << 20), "binary rule set inflates past 10 MiB"},
  };
  for (const auto &h : hostile) {
    SCOPED_TRACE(h.why);
    ASSERT_TRUE(http_test::write_fixture(dir, "domains", h.body));
    log_capture_clear();
    build = apply_build(*config);
    EXPECT_GT(config_lists_download(config.get(), build, true), 0);
    EXPECT_EQ(http_test::read_file(json), good);
    EXPECT_FALSE(file_exists(lists_ruleset_file(tag, ".srs").c_str()));
    EXPECT_TRUE(logged("Refused downloaded remote domain list ")) << testing::PrintToString(logged_lines());
    EXPECT_TRUE(logged(h.why));
    EXPECT_FALSE(logged("s3cr3t"));
    EXPECT_FALSE(logged("evil.example"));
    EXPECT_FALSE(file_exists(http_cache_data_path(lists_cache_key(url.c_str()).c_str()).c_str()));
  }
  EXPECT_FALSE(has_temporaries(lists_rulesets_dir()));
}

// A sound list whose conversion needs more memory than the system gives now
// is refused the way an unsound one is: one ERR per attempt that names the
// list and what converting it takes, the good rule set stays, the process
// goes on. The cached copy stays, so once the memory is back the next run
// converts it without downloading it again.
TEST_F(ListDownloadTest, AListTheMemoryCannotConvertKeepsTheGoodRuleSet) {
  const std::string dir = http_test::temp_dir();
  http_test::peer lists = http_test::start_fixture_server(dir);
  ASSERT_TRUE(lists.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(lists.port()) + "/fixture/mixed?token=s3cr3t";
  const std::string tag = build_list_tag("remote-mixed", "s1", url.c_str());
  const std::string json = lists_ruleset_file(tag, ".json");
  const std::string good = R"({"version":2,"rules":[{"domain_suffix":["good.example"]}]})";
  config_record_ptr config = config_with("user_lists", {url});

  // A grouped JSON list is read a token at a time: converting it takes the
  // buffer the rule set is written through, as a text list does.
  const std::string grouped = R"({"names":["new.example"]})";
  const struct {
    const char *what;
    std::string body;
    size_t limit;
    const char *converted;
  } rows[] = {
      {"grouped JSON", grouped, FILE_ATOMIC_WRITER_BUFFER / 2, "\"new.example\"]}]}"},
      {"plain text", "new.example\n", FILE_ATOMIC_WRITER_BUFFER / 2, "[\"new.example\"]}]}"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(http_test::write_fixture(dir, "mixed", "good.example\n"));
    apply_build build(*config);
    ASSERT_EQ(config_lists_download(config.get(), build, true), 0);
    ASSERT_EQ(http_test::read_file(json), good);

    ASSERT_TRUE(http_test::write_fixture(dir, "mixed", row.body));
    log_capture_clear();
    {
      alloc_refusal_scope limit(row.limit);
      build = apply_build(*config);
      EXPECT_GT(config_lists_download(config.get(), build, true), 0);
    }
    EXPECT_EQ(http_test::read_file(json), good);
    // The network stage and the cache-only stage each refuse it once.
    EXPECT_EQ(logged_count("Refused downloaded mixed list "), 2) << testing::PrintToString(logged_lines());
    EXPECT_EQ(logged_count("converting it takes about"), 2);
    EXPECT_FALSE(logged("Failed to normalize"));
    EXPECT_FALSE(logged("s3cr3t"));
    EXPECT_FALSE(has_temporaries(lists_rulesets_dir()));
    ASSERT_TRUE(file_exists(http_cache_data_path(lists_cache_key(url.c_str()).c_str()).c_str()));

    int fetched = lists.count("path", "/fixture/mixed");
    build = apply_build(*config);
    EXPECT_EQ(config_lists_download(config.get(), build, false), 0);
    EXPECT_EQ(lists.count("path", "/fixture/mixed"), fetched);
    std::string converted = http_test::read_file(json);
    EXPECT_NE(converted.find(row.converted), std::string::npos) << converted.substr(0, 200);
  }
}

}  // namespace
