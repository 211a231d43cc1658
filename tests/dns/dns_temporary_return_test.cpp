// The return document: the owner's kept servers go back into the live
// servers they were replaced in, and only those.
#include "dns/dns_temporary_return.h"

#include <gtest/gtest.h>

#include "core/json_helpers.h"
#include "dns/dns_catalog_fixture.h"
#include "dns/dns_only_patch.h"
#include "json_test_util.h"

namespace {

// The live document after a kept-originals patch of dns-main (a tls
// candidate) and of the bootstrap.
const char *kPatched = R"({"dns":{"servers":[
  {"tag":"dns-main","type":"tls","server":"cand.test","domain_resolver":"bootstrap-dns","detour":"proxy-a"},
  {"tag":"dns-main-health-direct","type":"tls","server":"cand.test","domain_resolver":"bootstrap-health-direct","detour":"direct-out"},
  {"tag":"bootstrap-dns","type":"udp","server":"10.0.0.53","detour":"proxy-a"},
  {"tag":"bootstrap-health-direct","type":"udp","server":"10.0.0.53","detour":"direct-out"},
  {"tag":"endpoint-dns","type":"udp","server":"10.0.0.53","detour":"direct-out"},
  {"tag":"dns-original-main","type":"https","server":"orig.test","path":"/dns-query","domain_resolver":"dns-original-bootstrap","detour":"proxy-a"},
  {"tag":"dns-original-bootstrap","type":"udp","server":"77.88.8.8","detour":"proxy-a"}],
  "final":"dns-main"}})";

std::string field(json_object *doc, const char *tag, const char *key) {
  json_object *servers = json_member(json_member(doc, "dns"), "servers");
  for (size_t i = 0; i < json_object_array_length(servers); ++i) {
    json_object *s = json_object_array_get_idx(servers, i);
    if (std::string(json_get_string(s, "tag")) != tag) continue;
    const char *v = json_get_string(s, key);
    return v ? v : "-";
  }
  return "missing";
}

TEST(DnsTemporaryReturn, ReturnDocumentRestoresTheKeptServers) {
  dns_catalog_root root;
  root.write("tmp/kestrelix/live.json", kPatched);
  const std::string live = root.path("tmp/kestrelix/live.json"), staged = root.path("tmp/kestrelix/staged.json");
  struct expect {
    const char *tag, *key, *value;
  };
  struct row {
    bool main, bootstrap;
    std::vector<expect> fields;
  } rows[] = {
      {true,
       true,
       {{"dns-main", "type", "https"},
        {"dns-main", "server", "orig.test"},
        {"dns-main", "path", "/dns-query"},
        {"dns-main", "domain_resolver", "bootstrap-dns"},
        {"dns-main", "detour", "proxy-a"},
        {"dns-main-health-direct", "server", "orig.test"},
        {"dns-main-health-direct", "domain_resolver", "bootstrap-health-direct"},
        {"dns-main-health-direct", "detour", "direct-out"},
        {"bootstrap-dns", "server", "77.88.8.8"},
        {"bootstrap-health-direct", "server", "77.88.8.8"},
        {"endpoint-dns", "server", "77.88.8.8"},
        {"endpoint-dns", "detour", "direct-out"}}},
      {false,
       true,
       {{"dns-main", "server", "cand.test"}, {"bootstrap-dns", "server", "77.88.8.8"}, {"endpoint-dns", "server", "77.88.8.8"}}},
  };
  for (const row &r : rows) {
    ASSERT_EQ(dns_return_build_document(live.c_str(), staged.c_str(), r.main, r.bootstrap), 0);
    json_ptr doc = parse(slurp(staged).c_str());
    for (const expect &e : r.fields) EXPECT_EQ(field(doc.get(), e.tag, e.key), e.value) << e.tag << "." << e.key;
  }
  EXPECT_EQ(dns_return_build_document(live.c_str(), staged.c_str(), false, false), -1);
  root.write("tmp/kestrelix/live.json", R"({"dns":{"servers":[{"tag":"dns-main","type":"udp","server":"1.1.1.1"}]}})");
  EXPECT_EQ(dns_return_build_document(live.c_str(), staged.c_str(), true, false), -1);
}

TEST(DnsTemporaryReturn, LiveTproxyPortMustBeUnique) {
  dns_catalog_root root;
  std::filesystem::create_directories(root.path("tmp/kestrelix/sing-box.d"));
  struct row {
    const char *inbounds;
    int ok, port;
  } rows[] = {
      {R"([{"tag":"tproxy-in","listen_port":2154}])", 1, 2154},
      {R"([{"tag":"tproxy-in","listen_port":2154},{"tag":"tproxy-in","listen_port":2155}])", 0, 0},
      {R"([{"tag":"tproxy-in","listen_port":0}])", 0, 0},
      {R"([{"tag":"mixed-in","listen_port":2080}])", 0, 0},
  };
  for (const row &r : rows) {
    root.write("tmp/kestrelix/sing-box.d/20-inbounds.json", std::string(R"({"inbounds":)") + r.inbounds + "}");
    int port = 0;
    EXPECT_EQ(dns_live_tproxy_port(&port), r.ok) << r.inbounds;
    EXPECT_EQ(port, r.port) << r.inbounds;
  }
}

}  // namespace
