// Tests of the DNS catalogs (dns/dns_catalog.h): the format's rejections,
// the recovery order, the file caches with their fallbacks, the queries, the
// shipped catalogs, and the merge.
#include "dns/dns_catalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "alloc_refusal.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "log_capture.h"

#include "core/json_helpers.h"
#include "json_test_util.h"

namespace {

const char *k_base = R"j({"servers":[{"value":"1.1.1.1","protocols":["udp","tcp"]},
  {"value":"dns.example","protocols":["doh"]}],"recovery":{"udp":["1.1.1.1"]}})j";
const char *k_existing = R"j({"servers":[{"value":"1.1.1.1","protocols":["udp"]},
  {"value":"9.9.9.9","protocols":["udp","dot"]},{"value":"DNS.example","protocols":["dot"]}],
  "recovery":{"udp":["9.9.9.9","1.1.1.1"],"dot":["9.9.9.9","dns.example"]}})j";

// The same catalogs in the full file format (the whole-text merge validates).
const char *k_valid_base = R"j({"version":1,"servers":[
  {"value":"1.1.1.1","label":"1.1.1.1 (Acme)","protocols":["udp","tcp"]},
  {"value":"dns.example","label":"Example","protocols":["doh"],
   "endpoints":{"doh":{"host":"dns.example","path":"/dns-query"}}}],"recovery":{"udp":["1.1.1.1"]}})j";
const char *k_valid_existing = R"j({"version":1,"servers":[
  {"value":"1.1.1.1","label":"1.1.1.1","protocols":["udp"]},
  {"value":"9.9.9.9","label":"9.9.9.9 (Quad)","protocols":["udp","dot"],"endpoints":{"dot":{"host":"9.9.9.9"}}}],
  "recovery":{"udp":["9.9.9.9","1.1.1.1"],"dot":["9.9.9.9"]}})j";

}  // namespace

TEST(DnsCatalogMerge, MergeStepAddsServersAndRecoveryOnce) {
  json_ptr result = parse(k_base);
  json_ptr existing = parse(k_existing);
  ASSERT_TRUE(dns_catalog_merge_documents(result.get(), existing.get()));
  ASSERT_TRUE(dns_catalog_merge_documents(result.get(), existing.get()));  // idempotent
  json_ptr expected = parse(R"j({"servers":[{"value":"1.1.1.1","protocols":["udp","tcp"]},
    {"value":"dns.example","protocols":["doh"]},{"value":"9.9.9.9","protocols":["udp","dot"]}],
    "recovery":{"udp":["1.1.1.1","9.9.9.9"],"dot":["9.9.9.9"]}})j");
  EXPECT_TRUE(json_object_equal(result.get(), expected.get())) << compact(result.get());

  json_ptr bad_proto = parse(R"j({"servers":[],"recovery":{"smtp":[]}})j");
  EXPECT_FALSE(dns_catalog_merge_documents(result.get(), bad_proto.get()));
  json_ptr no_value = parse(R"j({"servers":[{"protocols":["udp"]}],"recovery":{}})j");
  EXPECT_FALSE(dns_catalog_merge_documents(result.get(), no_value.get()));
  json_ptr no_servers = parse(R"j({"recovery":{}})j");
  EXPECT_FALSE(dns_catalog_merge_documents(result.get(), no_servers.get()));
}

TEST(DnsCatalogMerge, WholeTexts) {
  std::string out = "untouched";
  ASSERT_EQ(dns_catalog_merge(k_valid_existing, k_valid_base, out), 0);
  EXPECT_EQ(out.back(), '\n');
  json_ptr merged = json_parse_strict(out);
  ASSERT_TRUE(merged);
  std::string again;
  ASSERT_EQ(dns_catalog_merge(k_valid_existing, out.c_str(), again), 0);
  EXPECT_EQ(again, out);
  EXPECT_EQ(dns_catalog_merge(nullptr, k_valid_base, out), 0);
  out = "untouched";
  EXPECT_EQ(dns_catalog_merge("{", k_valid_base, out), -1);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(dns_catalog_merge(nullptr, "{", out), -1);
}


namespace {

// A catalog text built from server objects and a recovery object.
std::string doc(const std::string &servers, const std::string &recovery = "{}", const std::string &version = "1") {
  return R"j({"version":)j" + version + R"j(,"servers":[)j" + servers + R"j(],"recovery":)j" + recovery + "}";
}

const std::string k_plain = R"j({"value":"1.1.1.1","label":"1.1.1.1 (Acme)","protocols":["udp","tcp"]})j";
const std::string k_doh = R"j({"value":"dns.a.test","label":"A","protocols":["doh","dot"],
  "endpoints":{"doh":{"host":"dns.a.test","path":"/q"},"dot":{"host":"dns.a.test"}}})j";

int parses(const std::string &text) {
  json_ptr d = json_parse_strict(text);
  dns_catalog c;
  return d ? dns_catalog_parse(d.get(), &c) : -1;
}

std::string servers_of(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"j({"value":"10.0.0.)j" + std::to_string(i) + R"j(","label":"x","protocols":["udp"]})j";
  }
  return out;
}

}  // namespace

TEST(DnsCatalogParse, AcceptsAndRejects) {
  std::string recovery41 = R"j({"udp":[)j";
  for (int i = 0; i < 41; ++i) recovery41 += std::string(i ? "," : "") + "\"10.0.0." + std::to_string(i) + "\"";
  recovery41 += "]}";
  struct row {
    std::string text;
    int ok;
    const char *why;
  } rows[] = {
      {doc(k_plain + "," + k_doh, R"j({"udp":["1.1.1.1"],"dot":["dns.a.test"]})j"), 1, "valid"},
      {doc(k_plain, "{}", "2"), 0, "version 2"},
      {doc(k_plain, "{}", "\"1\""), 0, "string version"},
      {R"j({"version":1,"servers":[)j" + k_plain + "]}", 0, "no recovery"},
      {doc(k_plain, "[]"), 0, "recovery as an array"},
      {doc(""), 0, "no servers"},
      {doc(servers_of(96)), 1, "96 servers"},
      {doc(servers_of(97)), 0, "97 servers"},
      {doc(k_plain + R"j(,{"value":"1.1.1.1","label":"B","protocols":["udp"]})j"), 0, "duplicate value"},
      {doc(R"j({"value":"dns.Q","label":"x","protocols":["udp"]},{"value":"DNS.q","label":"y","protocols":["udp"]})j"),
       0, "values differing in case"},
      {doc(k_plain, R"j({"udp":["1.1.1.1 "]})j"), 0, "recovery not exactly a value"},
      {doc(R"j({"value":"A.b","label":"x","protocols":["udp"]})j", R"j({"udp":["a.b"]})j"), 0, "recovery in other case"},
      {doc(R"j({"value":"a b","label":"x","protocols":["udp"]})j"), 0, "white space in value"},
      {doc(R"j({"value":"a","label":"","protocols":["udp"]})j"), 0, "empty label"},
      {doc(R"j({"value":"a","label":"x","protocols":[]})j"), 0, "no protocols"},
      {doc(R"j({"value":"a","label":"x","protocols":["smtp"]})j"), 0, "unknown protocol"},
      {doc(R"j({"value":"a","label":"x","protocols":["doh"]})j"), 0, "doh without endpoint"},
      {doc(R"j({"value":"a","label":"x","protocols":["doh"],"endpoints":{"doh":{"host":"a"}}})j"), 0, "doh no path"},
      {doc(R"j({"value":"a","label":"x","protocols":["doh"],"endpoints":{"doh":{"host":"a","path":"q"}}})j"), 0,
       "path without slash"},
      {doc(R"j({"value":"a","label":"x","protocols":["doh"],"endpoints":{"doh":{"host":"a","path":""}}})j"), 0,
       "empty path"},
      {doc(R"j({"value":"a","label":"x","protocols":["dot"],"endpoints":{"dot":{"host":"a","port":0}}})j"), 0,
       "port 0"},
      {doc(R"j({"value":"a","label":"x","protocols":["udp"],"endpoints":{"dot":{"host":"a"}}})j"), 0,
       "endpoint for an unlisted protocol"},
      {doc(R"j({"value":"a","label":"x","protocols":["udp"],"aliases":["b c"]})j"), 0, "alias with a blank"},
      {doc(servers_of(41), recovery41), 0, "41 recovery entries"},
      {doc(servers_of(1), R"j({"udp":["10.0.0.0","10.0.0.0"]})j"), 0, "longer than the server list"},
      {doc(servers_of(2), R"j({"udp":["10.0.0.0","10.0.0.0"]})j"), 0, "a server twice"},
      {doc(k_plain, R"j({"doh":["1.1.1.1"]})j"), 0, "server lacks the protocol"},
      {doc(k_plain, R"j({"smtp":[]})j"), 0, "unknown recovery protocol"},
  };
  for (const row &r : rows) EXPECT_EQ(parses(r.text), r.ok) << r.why;

  json_ptr d = json_parse_strict(doc(R"j({"value":"a","label":"x","protocols":["dot"],"endpoints":{"dot":{"host":"h"}}})j"));
  dns_catalog c;
  ASSERT_EQ(dns_catalog_parse(d.get(), &c), 1);
  EXPECT_EQ(c.servers[0].endpoints[3].port, 853u);
  EXPECT_EQ(c.servers[0].endpoints[3].path, "");
}

TEST(DnsCatalogParse, RecoveryListsSortByLabelOrProvider) {
  json_ptr d = json_parse_strict(doc(
      R"j({"value":"a.test","label":"Zeta","protocols":["doh"],"endpoints":{"doh":{"host":"a.test","path":"/q"}}},
         {"value":"b.test","label":"alpha","protocols":["doh"],"endpoints":{"doh":{"host":"b.test","path":"/q"}}},
         {"value":"9.9.9.9","label":"9.9.9.9 (Quad)","protocols":["udp"]},
         {"value":"1.1.1.1","label":"1.1.1.1 (Acme)","protocols":["udp"]})j",
      R"j({"doh":["a.test","b.test"],"udp":["9.9.9.9","1.1.1.1"]})j"));
  dns_catalog c;
  ASSERT_EQ(dns_catalog_parse(d.get(), &c), 1);
  EXPECT_EQ(c.recovery[2], (std::vector<size_t>{1, 0}));  // alpha before Zeta
  EXPECT_EQ(c.recovery[0], (std::vector<size_t>{3, 2}));  // Acme before Quad
}

TEST(DnsCatalogParse, EndpointSplitting) {
  struct row {
    const char *text;
    int protocol;
    int ok;
    const char *host;
    int port;
    const char *path;
  } rows[] = {
      {"https://dns.a.test:8443/q", 2, 1, "dns.a.test", 8443, "/q"},
      {"dns.a.test", 3, 1, "dns.a.test", 853, ""},
      {"dns.a.test:", 3, 0, "", 0, ""},
      {"dns.a.test:0", 3, 0, "", 0, ""},
      {"2001:db8::1", 0, 1, "2001:db8::1", 53, ""},
      {"1.1.1.1:5353", 0, 1, "1.1.1.1", 5353, ""},
      {"/only-path", 2, 0, "", 0, ""},
  };
  for (const row &r : rows) {
    dns_endpoint ep;
    ASSERT_EQ(dns_endpoint_parse(r.text, r.protocol, &ep), r.ok) << r.text;
    if (!r.ok) continue;
    EXPECT_EQ(ep.host, r.host) << r.text;
    EXPECT_EQ(ep.port, r.port) << r.text;
    EXPECT_EQ(ep.path, r.path) << r.text;
  }
}

class DnsCatalogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("kx-dnscat-" + std::to_string(getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "etc/kestrelix");
    std::filesystem::create_directories(root_ / "usr/share/kestrelix/defaults");
    env_.emplace(root_.string());
    dns_catalog_reset_caches();
    log_capture_start();
  }
  void TearDown() override {
    log_capture_stop();
    dns_catalog_reset_caches();
    env_.reset();
    std::filesystem::remove_all(root_);
  }
  void write(const std::string &rel, const std::string &text) {
    // A new inode each time, as an editor or an atomic write would leave.
    std::string path = (root_ / rel).string();
    ASSERT_EQ(file_write_atomic(path.c_str(), text, 0644), 0);
  }
  std::string active() const { return (root_ / "etc/kestrelix/dns-main.json").string(); }
  static std::string one(const char *value) {
    return doc(std::string(R"j({"value":")j") + value + R"j(","label":"x","protocols":["udp"]})j",
               std::string(R"j({"udp":[")j") + value + R"j("]})j");
  }
  static std::string first(int role) {
    char out[DNS_CATALOG_OUT_SIZE];
    return dns_catalog_recovery_server(role, "udp", 0, out) ? out : "<none>";
  }

  std::filesystem::path root_;
  std::optional<env_fake_scope> env_;
};

TEST_F(DnsCatalogFiles, ActiveFileReloadsKeepsLastGoodAndFallsBackToFactory) {
  EXPECT_EQ(first(0), "<none>");  // no file at all
  write("usr/share/kestrelix/defaults/dns-main.json", one("10.0.0.1"));
  EXPECT_EQ(first(0), "10.0.0.1");  // active missing: factory, no warning
  EXPECT_FALSE(logged("Using factory"));

  write("etc/kestrelix/dns-main.json", one("10.0.0.2"));
  EXPECT_EQ(first(0), "10.0.0.2");
  write("etc/kestrelix/dns-main.json", one("10.0.0.3"));
  EXPECT_EQ(first(0), "10.0.0.3");  // a rewrite reloads

  write("etc/kestrelix/dns-main.json", "{ broken");
  EXPECT_EQ(first(0), "10.0.0.3");  // the last good catalog stays
  EXPECT_EQ(first(0), "10.0.0.3");
  EXPECT_EQ(logged_count("[dns_catalog] Rejected invalid main DNS catalog " + active()), 1);

  ASSERT_EQ(unlink(active().c_str()), 0);
  EXPECT_EQ(first(0), "10.0.0.1");  // deleted: the factory copy
  EXPECT_EQ(first(1), "<none>");    // the bootstrap role is separate
}

// A catalog the memory cannot parse now is not a broken one: the last good
// catalog answers meanwhile, and the file is read again on the next lookup
// (a rejection would keep it out until it changed).
TEST_F(DnsCatalogFiles, ACatalogTooLargeToParseNowIsReadAgainLater) {
  write("etc/kestrelix/dns-main.json", one("10.0.0.2"));
  EXPECT_EQ(first(0), "10.0.0.2");
  const std::string text = one("10.0.0.3");
  write("etc/kestrelix/dns-main.json", text);
  {
    alloc_refusal_scope refused(text.size());
    EXPECT_EQ(first(0), "10.0.0.2");
  }
  EXPECT_TRUE(logged("[dns_catalog] Cannot allocate memory to parse " + active()));
  EXPECT_FALSE(logged("Rejected invalid"));
  EXPECT_EQ(first(0), "10.0.0.3");
}

// One candidate list makes thousands of lookups: within a batch the files
// are looked at once, so all of them see one catalog; the next batch (or a
// lookup outside any) sees the change. Another thread is not held by it.
TEST_F(DnsCatalogFiles, BatchLooksAtTheFilesOnceAndTheNextLookupSeesChanges) {
  write("etc/kestrelix/dns-main.json", one("10.0.0.2"));
  {
    dns_catalog_batch batch;
    EXPECT_EQ(first(0), "10.0.0.2");
    write("etc/kestrelix/dns-main.json", one("10.0.0.3"));
    {
      dns_catalog_batch nested;
      EXPECT_EQ(first(0), "10.0.0.2");
    }
    EXPECT_EQ(first(0), "10.0.0.2");
    EXPECT_EQ(first(1), "<none>");  // looked at once as well, found nothing
    write("etc/kestrelix/dns-bootstrap.json", one("10.0.0.4"));
    EXPECT_EQ(first(1), "<none>");
    std::string other;
    std::thread([&] { other = first(0); }).join();
    EXPECT_EQ(other, "10.0.0.3");
  }
  EXPECT_EQ(first(0), "10.0.0.3");
  EXPECT_EQ(first(1), "10.0.0.4");
}

TEST_F(DnsCatalogFiles, BrokenActiveFileAtFirstUseUsesTheFactoryCopy) {
  write("usr/share/kestrelix/defaults/dns-bootstrap.json", one("10.0.0.1"));
  write("etc/kestrelix/dns-bootstrap.json", doc(k_plain, "{}", "2"));
  EXPECT_EQ(first(1), "10.0.0.1");
  EXPECT_EQ(first(1), "10.0.0.1");
  EXPECT_EQ(logged_count("[dns_catalog] Using factory bootstrap DNS catalog after active catalog failure"), 1);
  EXPECT_EQ(logged_count("[dns_catalog] Rejected invalid bootstrap DNS catalog"), 1);
}

TEST_F(DnsCatalogFiles, QueriesAnswerForTheCatalogsOwnForms) {
  write("etc/kestrelix/dns-main.json",
        doc(k_plain + "," + k_doh, R"j({"udp":["1.1.1.1"],"doh":["dns.a.test"],"dot":["dns.a.test"]})j"));
  char out[DNS_CATALOG_OUT_SIZE], host[DNS_CATALOG_OUT_SIZE], path[DNS_CATALOG_OUT_SIZE];
  int found = -1, port = 0;
  EXPECT_EQ(dns_catalog_resolve_server(0, "dot", "https://DNS.a.test:853", out, &found), 1);
  EXPECT_STREQ(out, "dns.a.test");
  EXPECT_EQ(dns_catalog_resolve_server(0, "doq", "dns.a.test", out, &found), 0);
  EXPECT_EQ(found, 1);  // known, but not for doq
  EXPECT_EQ(dns_catalog_resolve_server(0, "udp", "8.8.8.8", out, &found), 0);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(dns_catalog_server_default("doh", "dns.a.test/q", out), 1);
  EXPECT_STREQ(out, "dns.a.test");
  EXPECT_EQ(dns_catalog_server_default("udp", "1.1.1.1", out), 0);  // plain types have no catalog form
  ASSERT_EQ(dns_catalog_server_endpoint(0, "doh", "dns.a.test", host, &port, path), 1);
  EXPECT_STREQ(host, "dns.a.test");
  EXPECT_EQ(port, 443);
  EXPECT_STREQ(path, "/q");
  EXPECT_EQ(dns_catalog_recovery_count(0, "invalid"), 0u);
  EXPECT_EQ(dns_catalog_recovery_server(0, "udp", 1, out), 0);
}

TEST_F(DnsCatalogFiles, ShippedCatalogsPassTheSelfCheck) {
  for (const char *name : {"dns-main.json", "dns-bootstrap.json"}) {
    std::optional<std::string> text = file_read_all((std::string(KX_SOURCE_DIR) + "/files/defaults/" + name).c_str());
    ASSERT_TRUE(text) << name;
    write(std::string("usr/share/kestrelix/defaults/") + name, *text);
  }
  EXPECT_EQ(dns_catalog_self_check(0), 1);
  EXPECT_EQ(dns_catalog_self_check(1), 1);
  EXPECT_GT(dns_catalog_recovery_count(0, "doh"), 0u);
  EXPECT_FALSE(logged("Rejected"));
}
