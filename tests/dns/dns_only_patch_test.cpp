// The live DNS patch on documents built like the engine's own: only the DNS
// servers the patch names change; everything else stays as it was.
#include "dns/dns_only_patch.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_helpers.h"
#include "json_test_util.h"
#include "log_capture.h"

namespace {

const char *kDocument = R"({"dns":{"servers":[
  {"tag":"dns-main","type":"https","server":"orig.test","path":"/dns-query","domain_resolver":"bootstrap-dns","detour":"proxy-a"},
  {"tag":"dns-main-health-direct","type":"https","server":"orig.test","path":"/dns-query","domain_resolver":"bootstrap-health-direct","detour":"direct-out"},
  {"tag":"bootstrap-dns","type":"udp","server":"77.88.8.8","detour":"proxy-a"},
  {"tag":"bootstrap-health-direct","type":"udp","server":"77.88.8.8","detour":"direct-out"},
  {"tag":"endpoint-dns","type":"udp","server":"77.88.8.8","detour":"direct-out"},
  {"tag":"dns-recovery-main-1","type":"tls","server":"cand.test","domain_resolver":"bootstrap-dns","detour":"proxy-a"},
  {"tag":"dns-recovery-bootstrap-1","type":"udp","server":"10.0.0.53","detour":"proxy-a"},
  {"tag":"section-dns","type":"udp","server":"9.9.9.9"}],
  "rules":[{"inbound":"dns-health-in","server":"dns-main"}],"final":"dns-main","strategy":"ipv4_only"}})";

json_object *server(json_object *doc, const char *tag) {
  json_object *servers = json_member(json_member(doc, "dns"), "servers");
  for (size_t i = 0; i < json_object_array_length(servers); ++i) {
    json_object *s = json_object_array_get_idx(servers, i);
    if (std::string(json_get_string(s, "tag")) == tag) return s;
  }
  return nullptr;
}

std::string field(json_object *doc, const char *tag, const char *key) {
  const char *v = json_get_string(server(doc, tag), key);
  return v ? v : "-";
}

TEST(DnsOnlyPatch, PatchesOnlyTheNamedServers) {
  dns_only_patch_request main;
  main.main_type = "doh";
  main.patch_main = true;
  main.main_tag = "dns-recovery-main-1";
  dns_only_patch_request kept = main;
  kept.keep_originals = true;
  dns_only_patch_request boot;
  boot.main_type = "doh";
  boot.patch_bootstrap = true;
  boot.bootstrap_tag = "dns-recovery-bootstrap-1";

  struct expect {
    const char *tag, *key, *value;
  };
  struct row {
    const char *name;
    const dns_only_patch_request *request;
    bool drop_health_direct;
    std::vector<expect> fields;
  } rows[] = {
      {"main with a tls candidate",
       &main,
       false,
       {{"dns-main", "type", "tls"},
        {"dns-main", "server", "cand.test"},
        {"dns-main", "domain_resolver", "bootstrap-dns"},
        {"dns-main", "detour", "proxy-a"},
        {"dns-main", "path", "-"},
        {"dns-main-health-direct", "server", "cand.test"},
        {"dns-main-health-direct", "domain_resolver", "bootstrap-health-direct"},
        {"dns-main-health-direct", "detour", "direct-out"},
        {"bootstrap-dns", "server", "77.88.8.8"},
        {"endpoint-dns", "server", "77.88.8.8"},
        {"section-dns", "server", "9.9.9.9"}}},
      {"main keeping the originals",
       &kept,
       false,
       {{"dns-main", "server", "cand.test"},
        {"dns-original-main", "server", "orig.test"},
        {"dns-original-main", "domain_resolver", "dns-original-bootstrap"},
        {"dns-original-main", "detour", "proxy-a"},
        {"dns-original-bootstrap", "server", "77.88.8.8"},
        {"dns-original-bootstrap", "domain_resolver", "-"},
        {"dns-original-bootstrap", "detour", "proxy-a"}}},
      {"bootstrap with a udp candidate",
       &boot,
       false,
       {{"bootstrap-dns", "server", "10.0.0.53"},
        {"bootstrap-dns", "detour", "proxy-a"},
        {"bootstrap-health-direct", "server", "10.0.0.53"},
        {"bootstrap-health-direct", "detour", "direct-out"},
        {"endpoint-dns", "server", "10.0.0.53"},
        {"endpoint-dns", "detour", "direct-out"},
        {"dns-main", "server", "orig.test"}}},
      {"main without a bootstrap health copy",
       &main,
       true,
       {{"bootstrap-health-direct", "server", "77.88.8.8"},
        {"bootstrap-health-direct", "domain_resolver", "-"},
        {"bootstrap-health-direct", "detour", "direct-out"},
        {"dns-main", "server", "cand.test"}}},
  };
  for (const row &r : rows) {
    json_ptr doc = parse(kDocument);
    if (r.drop_health_direct) {
      json_object *servers = json_member(json_member(doc.get(), "dns"), "servers");
      json_object_array_del_idx(servers, 3, 1);
    }
    ASSERT_EQ(dns_only_patch_document(doc.get(), *r.request), 0) << r.name;
    for (const expect &e : r.fields) EXPECT_EQ(field(doc.get(), e.tag, e.key), e.value) << r.name << ": " << e.tag << "." << e.key;
    json_object *dns = json_member(doc.get(), "dns");
    EXPECT_STREQ(json_get_string(dns, "final"), "dns-main") << r.name;
    EXPECT_STREQ(json_get_string(dns, "strategy"), "ipv4_only") << r.name;
    const size_t rules = json_object_array_length(json_member(dns, "rules"));
    EXPECT_EQ(rules, r.request->keep_originals ? 3u : 1u) << r.name;
  }
}

TEST(DnsOnlyPatch, RefusesDocumentsItCannotPatchSafely) {
  log_capture_start();
  dns_only_patch_request main;
  main.main_type = "doh";
  main.patch_main = true;
  main.main_tag = "dns-recovery-main-1";
  json_ptr twice = parse(kDocument);
  json_object *servers = json_member(json_member(twice.get(), "dns"), "servers");
  json_object_array_add(servers, dns_server_copy_with_tag(json_object_array_get_idx(servers, 0), "dns-main"));
  EXPECT_EQ(dns_only_patch_document(twice.get(), main), -1);
  EXPECT_TRUE(logged("DNS-only patch rejected: expected exactly one tag 'dns-main', found 2"));

  json_ptr no_copy = parse(kDocument);
  json_object_array_del_idx(json_member(json_member(no_copy.get(), "dns"), "servers"), 1, 1);
  EXPECT_EQ(dns_only_patch_document(no_copy.get(), main), -1);
  EXPECT_TRUE(logged("DNS-only patch rejected: expected exactly one tag 'dns-main-health-direct', found 0"));

  json_ptr no_servers = parse(R"({"dns":{}})");
  EXPECT_EQ(dns_only_patch_document(no_servers.get(), main), -1);
  EXPECT_TRUE(logged("DNS-only patch rejected: invalid split DNS document"));
  dns_only_patch_request nothing;
  json_ptr doc = parse(kDocument);
  EXPECT_EQ(dns_only_patch_document(doc.get(), nothing), -1);
  log_capture_stop();
}

}  // namespace
