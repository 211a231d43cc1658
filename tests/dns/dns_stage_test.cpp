// Staging a DNS pair: refusals, the staged-but-uncommitted result, and the
// rollback of a half-done step through recording operations.
#include "dns/dns_stage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/uci_access.h"
#include "dns/dns_catalog_fixture.h"

namespace {

struct recorder {
  std::vector<std::string> calls;
  std::string fail_set;  // the option whose set fails
  bool fail_revert = false;
};

recorder *rec(void *ctx) { return static_cast<recorder *>(ctx); }

constexpr dns_stage_ops kRecording = {
    [](void *c, const char *, const char *) {
      rec(c)->calls.push_back("backup");
      return 0;
    },
    [](void *c, const char *option, const char *value) {
      rec(c)->calls.push_back(std::string("set ") + option + "=" + value);
      return rec(c)->fail_set == option ? -1 : 0;
    },
    [](void *c) {
      rec(c)->calls.push_back("commit");
      return 0;
    },
    [](void *c, const char *option) {
      rec(c)->calls.push_back(std::string("revert ") + option);
      return rec(c)->fail_revert ? -1 : 0;
    },
    [](void *c) {
      rec(c)->calls.push_back("discard");
      return 0;
    },
    [](void *c) {
      rec(c)->calls.push_back("drop");
      return 0;
    },
};

TEST(DnsStage, RefusesWhatTheEngineCannotUse) {
  dns_catalog_root root;
  struct row {
    int target;
    const char *type, *server;
  } rows[] = {
      {DNS_STAGE_MAIN, "doh", "1.1.1.1"},
      {DNS_STAGE_MAIN, "udp", "dns.test"},
      {DNS_STAGE_BOOTSTRAP, "dot", "dns.test"},
      {DNS_STAGE_BOOTSTRAP, "smtp", "1.1.1.1"},
  };
  for (const row &r : rows) {
    recorder calls;
    EXPECT_EQ(dns_stage_pair_with(&kRecording, &calls, r.target, "77.88.8.8", "9.9.9.9", r.type, r.server), -1);
    EXPECT_TRUE(calls.calls.empty()) << r.type << " " << r.server;
  }
  EXPECT_TRUE(logged("Refusing to stage invalid main DNS pair doh/1.1.1.1"));
  recorder calls;
  EXPECT_EQ(dns_stage_pair_with(&kRecording, &calls, DNS_STAGE_BOOTSTRAP, "77.88.8.8", nullptr, "dot", "1.1.1.1:853"),
            0);
}

TEST(DnsStage, HalfDoneStepIsRolledBack) {
  dns_catalog_root root;
  struct row {
    const char *fail_set;
    bool fail_revert;
    const char *type;
    int result;
    std::vector<std::string> calls;
    const char *message;
  } rows[] = {
      {"", false, "tcp", 0, {"backup", "set dns_type=tcp", "set dns_server=1.1.1.1"}, ""},
      {"", false, nullptr, 0, {"backup", "set dns_server=1.1.1.1"}, ""},
      {"dns_server",
       false,
       "tcp",
       -1,
       {"backup", "set dns_type=tcp", "set dns_server=1.1.1.1", "revert dns_type", "revert dns_server", "drop"},
       "Failed to stage main DNS pair tcp/1.1.1.1 (type_status=0, server_status=-1)"},
      {"dns_type",
       true,
       "tcp",
       -2,
       {"backup", "set dns_type=tcp", "set dns_server=1.1.1.1", "revert dns_type", "revert dns_server", "discard"},
       "Failed to roll back partially staged main DNS update"},
  };
  for (const row &r : rows) {
    recorder calls;
    calls.fail_set = r.fail_set;
    calls.fail_revert = r.fail_revert;
    log_capture_clear();
    EXPECT_EQ(dns_stage_pair_with(&kRecording, &calls, DNS_STAGE_MAIN, nullptr, "9.9.9.9", r.type, "1.1.1.1"),
              r.result);
    EXPECT_EQ(calls.calls, r.calls) << r.fail_set;
    if (*r.message) {
      EXPECT_TRUE(logged(r.message)) << r.message;
    }
  }
}

TEST(DnsStage, StagedPairStaysInThisThreadUntilCommitted) {
  dns_catalog_root root;
  root.write_package("config engine 'engine'\n\toption bootstrap_dns_type 'udp'\n\toption bootstrap_dns_server "
                     "'77.88.8.8'\n");
  const std::string before = slurp(root.path("etc/config/kestrelix"));
  ASSERT_EQ(dns_stage_pair(DNS_STAGE_BOOTSTRAP, "77.88.8.8", nullptr, "tcp", "10.0.0.53:5353"), 0);
  std::string value;
  ASSERT_EQ(kx_uci_get("kestrelix", "engine", "bootstrap_dns_server", value), 0);
  EXPECT_EQ(value, "10.0.0.53:5353");
  EXPECT_EQ(slurp(root.path("etc/config/kestrelix")), before);

  dns_stage_ctx stage;
  stage.ops = dns_stage_default_ops();
  stage.target = DNS_STAGE_BOOTSTRAP;
  ASSERT_EQ(dns_stage_revert_pair(&stage), 0);
  ASSERT_EQ(kx_uci_get("kestrelix", "engine", "bootstrap_dns_server", value), 0);
  EXPECT_EQ(value, "77.88.8.8");

  ASSERT_EQ(dns_stage_pair(DNS_STAGE_BOOTSTRAP, "77.88.8.8", nullptr, "tcp", "10.0.0.53:5353"), 0);
  EXPECT_EQ(dns_stage_commit(&stage), 0);
  kx_uci_free_context();
  ASSERT_EQ(kx_uci_get("kestrelix", "engine", "bootstrap_dns_type", value), 0);
  EXPECT_EQ(value, "tcp");
}

}  // namespace
