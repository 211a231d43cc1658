// Amnezia Premium against importer programs written by the test: what goes
// to the importer (arguments, request, environment), how its answers and
// exit statuses are read, and the state files kept per interface.
#include "components/amnezia_premium.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "alloc_refusal.h"
#include "core/environment.h"
#include "core/json_helpers.h"
#include "tests/platform/uci_test_fixture.h"

namespace {

const std::string kSource = "vpn://premium-source-AAAA";
const std::string kConfig = "[Interface]\\nPrivateKey = k\\n";

class AmneziaPremiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((tree.root + "/usr").c_str(), 0755);
    mkdir((tree.root + "/usr/bin").c_str(), 0755);
    mkdir((tree.root + "/etc/kestrelix").c_str(), 0700);
    env.emplace(tree.root, env_time::instant_sleep);
  }
  // The importer: records its arguments, request and proxy variables, then
  // runs `body`.
  void importer(const std::string &body) {
    std::string path = tree.root + "/usr/bin/amnezia-premium-importer";
    std::ofstream(path) << "#!/bin/sh\necho \"$*\" > '" << tree.root << "/args'\ncat > '" << tree.root
                        << "/request'\nenv | grep -i _proxy= | sort > '" << tree.root << "/proxies'\n"
                        << body << "\n";
    chmod(path.c_str(), 0755);
  }
  std::string recorded(const char *name) { return uci_temp_tree::read(tree.root + "/" + name); }
  int fetch(const char *country = nullptr, const char *proxy = nullptr, std::function<bool()> cancel = nullptr) {
    return amnezia_premium_fetch(kSource, country, proxy, AMNEZIA_PREMIUM_RESOLVE, cancel, &config, &expires, &meta,
                                 &error, &retry);
  }

  uci_temp_tree tree;
  std::optional<env_fake_scope> env;
  std::string config, expires, error;
  amnezia_premium_meta meta;
  bool retry = false;
};

TEST_F(AmneziaPremiumTest, AResolvedAnswerGivesConfigExpiryAndCountries) {
  importer("printf '%s' '{\"status\":\"success\",\"config\":\"" + kConfig +
           "\",\"expires_at\":\"2030-01-02T03:04:05.5Z\",\"server_country_name\":\"Finland\","
           "\"available_countries\":[{\"server_country_code\":\"fi\",\"server_country_name\":\"Finland\","
           "\"available_protocols\":[\"awg\"]}]}'");
  setenv("HTTPS_PROXY", "http://daemon-proxy:1", 1);
  ASSERT_EQ(fetch("fi", "http://127.0.0.1:8080"), 0) << error;
  unsetenv("HTTPS_PROXY");
  EXPECT_EQ(config, "[Interface]\nPrivateKey = k\n");
  EXPECT_EQ(expires, "2030-01-02T03:04:05Z");
  EXPECT_EQ(meta.server_country_code.value_or(""), "fi");  // the chosen country stays
  EXPECT_EQ(meta.server_country_name.value_or(""), "Finland");
  EXPECT_NE(meta.available_countries.value_or("").find("\"fi\""), std::string::npos);
  EXPECT_EQ(recorded("args"), "resolve\n");
  EXPECT_EQ(recorded("request"), "{\"source\":\"" + kSource + "\",\"server_country_code\":\"fi\"}");
  EXPECT_EQ(recorded("proxies"), "http_proxy=http://127.0.0.1:8080\n");

  ASSERT_EQ(amnezia_premium_fetch(kSource, nullptr, nullptr, AMNEZIA_PREMIUM_REFRESH, nullptr, &config, &expires,
                                  &meta, &error, &retry),
            0);
  EXPECT_EQ(recorded("args"), "refresh\n");
  EXPECT_EQ(recorded("request"), kSource);
  EXPECT_EQ(recorded("proxies"), "");
}

TEST_F(AmneziaPremiumTest, ExitStatusesAndAnswersThatFail) {
  std::string countries129 = "[";
  for (int i = 0; i < 129; ++i) countries129 += std::string(i ? "," : "") + "{\"server_country_code\":\"fi\",\"server_country_name\":\"F\"}";
  countries129 += "]";
  struct row {
    std::string body;
    int code;
    const char *message;
    bool retry;
  } rows[] = {
      {"exit 10", 1, "", false},
      {"echo '{\"status\":\"not_handled\"}'", 1, "", false},
      {"exit 12", -1, "Invalid Amnezia Premium link", false},
      {"exit 14", -1, "Failed to connect to the Amnezia Premium service", true},
      {"exit 16", -1, "Amnezia Premium service returned an invalid response", true},
      {"echo '{\"error\":\"plain reason\"}'; exit 99", -1, "plain reason", false},
      {"echo '{\"error\":\"bad link " + kSource + "\"}'; exit 99", -1, "amnezia-premium-importer failed", false},
      {"echo '{\"status\":\"failed\",\"error\":\"see vpn://x\"}'", -1, "amnezia-premium-importer failed", false},
      {"echo '{\"status\":\"failed\",\"error\":\"quota\"}'", -1, "quota", false},
      {"echo '{\"status\":\"success\"}'", -1, "amnezia-premium-importer returned an invalid config", false},
      {"echo 'not json'", -1, "amnezia-premium-importer returned an invalid config", false},
      {"echo '{\"config\":\"x\",\"available_countries\":" + countries129 + "}'", -1,
       "amnezia-premium-importer returned invalid country metadata", false},
      {"echo '{\"config\":\"x\",\"available_countries\":[{\"server_country_code\":\"f\",\"server_country_name\":\"F\"}]}'",
       -1, "amnezia-premium-importer returned invalid country metadata", false},
      {"kill -9 $$", -1, "", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.body.substr(0, 80));
    importer(r.body);
    EXPECT_EQ(fetch(), r.code);
    EXPECT_EQ(error, r.message);
    EXPECT_EQ(retry, r.retry);
    EXPECT_EQ(config, "");
  }
}

TEST_F(AmneziaPremiumTest, RefusedBeforeAnyProcessAndStoppedWhenLate) {
  EXPECT_EQ(fetch(), -3);
  EXPECT_EQ(error, "amnezia-premium-importer is not installed");

  importer("echo '{\"config\":\"x\"}'");
  std::string at_limit = "vpn://" + std::string(131072 - 6, 'a');
  EXPECT_EQ(amnezia_premium_fetch(at_limit + "a", nullptr, nullptr, 0, nullptr, &config, &expires, &meta, &error,
                                  &retry),
            -1);
  EXPECT_EQ(error, "Invalid Amnezia Premium source");
  EXPECT_FALSE(uci_temp_tree::exists(tree.root + "/args"));
  EXPECT_EQ(amnezia_premium_fetch(at_limit, nullptr, nullptr, 0, nullptr, &config, &expires, &meta, &error, &retry), 0)
      << error;
  EXPECT_EQ(fetch("x"), -1);  // a country code of one character
  EXPECT_EQ(error, "Invalid Amnezia Premium source");

  importer("exec sleep 1000");
  EXPECT_EQ(fetch(nullptr, nullptr, [] { return true; }), -4);
  EXPECT_EQ(error, "Amnezia Premium refresh cancelled");
  // The minute of the environment's clock passes on the first pass.
  EXPECT_EQ(fetch(nullptr, nullptr, [this] {
              (*env)->advance_ms(60001);
              return false;
            }),
            -1);
  EXPECT_EQ(error, "amnezia-premium-importer timed out");
  EXPECT_TRUE(retry);
}

TEST_F(AmneziaPremiumTest, StateFilesAreValidOrIgnored) {
  std::string list;
  EXPECT_EQ(amnezia_premium_state_list(&list, 4096), 0);  // no directory yet
  EXPECT_EQ(list, "");

  amnezia_premium_meta m;
  m.server_country_code = "de";
  m.available_countries = "[{\"server_country_code\":\"de\",\"server_country_name\":\"Germany\"}]";
  ASSERT_EQ(amnezia_premium_state_save("awg1", kSource, "2031-05-06T07:08:09Z", m), 0);
  ASSERT_EQ(amnezia_premium_state_save("awg2", kSource, "2031-02-30T00:00:00Z", {}), 0);
  std::string dir = tree.root + "/etc/kestrelix/amnezia-premium";
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/awg1.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(uci_temp_tree::read(dir + "/awg2.json").find("expires_at"), std::string::npos);
  m.available_countries = "{}";
  EXPECT_EQ(amnezia_premium_state_save("awg3", kSource, "", m), -1);
  // A state whose text the memory refuses is not written: the one before
  // stays whole.
  const std::string awg2 = uci_temp_tree::read(dir + "/awg2.json");
  {
    alloc_refusal_scope refused(1024);
    EXPECT_EQ(amnezia_premium_state_save("awg2", kSource + std::string(2048, 'A'), "", {}), -1);
  }
  EXPECT_EQ(uci_temp_tree::read(dir + "/awg2.json"), awg2);

  uci_temp_tree::write(dir + "/awg4.json", "{\"schema\":2,\"source\":\"s\"}");
  uci_temp_tree::write(dir + "/awg5.json", "{\"schema\":1,\"source\":\"\"}");
  uci_temp_tree::write(dir + "/bad-name.json", "{\"schema\":1,\"source\":\"s\"}");
  ASSERT_EQ(amnezia_premium_state_list(&list, 4096), 0);
  std::string sorted = list;
  EXPECT_TRUE(sorted == "awg1\nawg2" || sorted == "awg2\nawg1") << list;

  int64_t expiry = 0;
  EXPECT_EQ(amnezia_premium_get_expiry("awg1", &expiry), 1);
  EXPECT_EQ(expiry, 1935817689);
  EXPECT_EQ(amnezia_premium_get_expiry("awg2", &expiry), 0);
  EXPECT_EQ(amnezia_premium_get_expiry("awg4", &expiry), 0);
  std::string source;
  EXPECT_EQ(amnezia_premium_get_source("awg5", &source), -1);
  ASSERT_EQ(amnezia_premium_get_source("awg1", &source), 0);
  EXPECT_EQ(source, kSource);
  amnezia_premium_meta loaded;
  ASSERT_EQ(amnezia_premium_meta_load("awg1", &loaded), 0);
  EXPECT_EQ(loaded.server_country_code.value_or(""), "de");
  EXPECT_EQ(amnezia_premium_state_remove("awg1"), 0);
  EXPECT_EQ(amnezia_premium_state_remove("awg1"), 0);
  EXPECT_EQ(amnezia_premium_state_exists("awg1"), 0);

  EXPECT_EQ(amnezia_premium_import("awg1", kSource, "", "", {}, &error), -1);
  EXPECT_EQ(error, "Invalid resolved Amnezia Premium configuration");
}

}  // namespace
