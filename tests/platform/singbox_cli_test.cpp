// The sing-box stand-in (tests/doubles/sing-box): `check` on small config
// trees (exit status and the exact stderr lines), the merge order of several
// files, the test switches, the rule-set codec and `generate`.
#include <gtest/gtest.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "run_binary.h"

namespace {

const std::string kBin = std::string(KX_DOUBLES_BIN_DIR) + "/sing-box";

// A temporary working directory, removed with its files.
struct work_dir {
  std::string path;
  work_dir() {
    char pattern[] = "/tmp/kx-singbox-XXXXXX";
    path = mkdtemp(pattern) ? pattern : "";
  }
  ~work_dir() {
    nftw(
        path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  void write(const std::string &name, const std::string &text) const {
    std::ofstream(path + "/" + name, std::ios::binary) << text;
  }
  std::string read(const std::string &name) const {
    std::ifstream in(path + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

run_result singbox(const work_dir &dir, std::vector<std::string> args, const std::vector<std::string> &env = {}) {
  args.insert(args.begin(), {"-D", dir.path});
  return run_binary(kBin, args, "", env);
}

const char kVlessUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct check_case {
  const char *name;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> args;  // after "check"
  std::vector<std::string> env;
  int status;
  std::string err;  // the whole of stderr
};

std::string fatal(const std::string &text) { return "FATAL[0000] " + text + "\n"; }

std::string impending(const char *what, const char *since, const char *anchor, const char *env) {
  return std::string("ERROR[0000] ") + what + " is deprecated in sing-box " + since +
         " and will be removed in sing-box 1.14.0, checkout documentation for migration: "
         "https://sing-box.sagernet.org/migration/#" +
         anchor + "\nFATAL[0000] to continuing using this feature, set environment variable ENABLE_DEPRECATED_" +
         env + "=true\n";
}

TEST(SingboxCheck, TableOfConfigTrees) {
  const std::vector<check_case> cases = {
      {"comments and a minimal config pass silently",
       {{"config.json", "// top\n{\n  # hash\n  \"log\": {\"level\": \"warn\"}, /* block */\n"
                        "  \"outbounds\": [{\"type\": \"direct\", \"tag\": \"direct\"}]\n}\n"}},
       {},
       {},
       0,
       ""},
      {"syntax error carries row and column",
       {{"c.json", "{\n  \"log\": {},\n}\n"}},
       {"-c", "c.json"},
       {},
       1,
       fatal("decode config at c.json: invalid character '}' looking for beginning of object key string: "
             "row 3, column 1")},
      {"unknown nested key names its path",
       {{"c.json", R"({"dns":{"servers":[{"type":"udp","tag":"a","server":"1.1.1.1","foo":1}]}})"}},
       {"-c", "c.json"},
       {},
       1,
       fatal("decode config at c.json: dns.servers[0].foo: json: unknown field \"foo\"")},
      {"unknown outbound type",
       {{"c.json", R"({"outbounds":[{"type":"direct"},{"type":"zzz","tag":"z"}]})"}},
       {"-c", "c.json"},
       {},
       1,
       fatal("decode config at c.json: outbounds[1]: unknown outbound type: zzz")},
      {"unknown rule action",
       {{"c.json", R"({"route":{"rules":[{"inbound":"x","action":"teleport"}]}})"}},
       {"-c", "c.json"},
       {},
       1,
       fatal("decode config at c.json: route.rules[0]: unknown rule action: teleport")},
      {"port out of range",
       {{"c.json", R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":70000}]})"}},
       {"-c", "c.json"},
       {},
       1,
       fatal("decode config at c.json: inbounds[0].listen_port: json: cannot unmarshal number 70000 into Go "
             "value of type uint16")},
      {"duplicate tag across two files of a directory",
       {{"d/00-a.json", R"({"outbounds":[{"type":"direct","tag":"proxy"}]})"},
        {"d/10-b.json", R"({"outbounds":[{"type":"direct","tag":"proxy"}]})"}},
       {"-C", "d"},
       {},
       1,
       fatal("unmarshal merged config: duplicate outbound/endpoint tag: proxy")},
      {"legacy DNS server address form still decodes in 1.14; its deprecation refuses it",
       {{"c.json", R"({"dns":{"servers":[{"tag":"a","address":"1.1.1.1"}]}})"}},
       {"-c", "c.json"},
       {},
       1,
       impending("legacy DNS servers", "1.12.0", "migrate-to-new-dns-server-formats", "LEGACY_DNS_SERVERS")},
      {"legacy DNS server address form is an impending deprecation in 1.13",
       {{"c.json", R"({"dns":{"servers":[{"tag":"a","address":"1.1.1.1"}]}})"}},
       {"-c", "c.json"},
       {"KX_SINGBOX_VERSION=1.13.3"},
       1,
       impending("legacy DNS servers", "1.12.0", "migrate-to-new-dns-server-formats", "LEGACY_DNS_SERVERS")},
      {"legacy inbound fields are refused by 1.13",
       {{"c.json", R"({"inbounds":[{"type":"tproxy","listen":"::","listen_port":7893,"sniff":true}]})"}},
       {"-c", "c.json"},
       {"KX_SINGBOX_VERSION=1.13.3"},
       1,
       fatal("decode config at c.json: inbounds[0]: legacy inbound fields are deprecated in sing-box 1.11.0 and "
             "removed in sing-box 1.13.0, checkout migration: "
             "https://sing-box.sagernet.org/migration/#migrate-legacy-inbound-fields-to-rule-actions")},
      {"impending deprecation is fatal",
       {{"c.json", R"({"outbounds":[{"type":"direct","tag":"d","domain_strategy":"ipv4_only"}]})"}},
       {"-c", "c.json"},
       {},
       1,
       impending("legacy domain strategy options", "1.12.0", "migrate-domain-strategy-options",
                 "LEGACY_DOMAIN_STRATEGY_OPTIONS")},
      {"impending deprecation only warns when enabled",
       {{"c.json", R"({"outbounds":[{"type":"direct","tag":"d","domain_strategy":"ipv4_only"}]})"}},
       {"-c", "c.json"},
       {"ENABLE_DEPRECATED_LEGACY_DOMAIN_STRATEGY_OPTIONS=true"},
       0,
       "WARN[0000] legacy domain strategy options is deprecated in sing-box 1.12.0 and will be removed in "
       "sing-box 1.14.0, checkout documentation for migration: "
       "https://sing-box.sagernet.org/migration/#migrate-domain-strategy-options\n"},
      {"a domain server without resolver is fatal once there are two DNS servers",
       {{"c.json", R"({"dns":{"servers":[{"type":"local","tag":"l"},{"type":"udp","tag":"u","server":"9.9.9.9"}]},
           "outbounds":[{"type":"trojan","tag":"t","server":"example.com","server_port":443,"password":"p",
           "tls":{"enabled":true}}]})"}},
       {"-c", "c.json"},
       {},
       1,
       impending("missing `route.default_domain_resolver` or `domain_resolver` in dial fields", "1.12.0",
                 "migrate-outbound-dns-rule-items-to-domain-resolver", "MISSING_DOMAIN_RESOLVER")},
      {"a type newer than the running version is unknown",
       {{"c.json", R"({"outbounds":[{"type":"anytls","tag":"a","server":"1.2.3.4","server_port":443,"password":"p",
           "tls":{"enabled":true}}]})"}},
       {"-c", "c.json"},
       {"KX_SINGBOX_VERSION=1.11.3"},
       1,
       fatal("decode config at c.json: outbounds[0]: unknown outbound type: anytls")},
      {"legacy tun address fields fail at create",
       {{"c.json", R"({"inbounds":[{"type":"tun","tag":"tun-in","inet4_address":"172.19.0.1/30"}]})"}},
       {"-c", "c.json"},
       {},
       1,
       fatal("initialize inbound[0]: legacy tun address fields are deprecated in sing-box 1.10.0 and removed in "
             "sing-box 1.12.0")},
      {"empty selector",
       {{"c.json", R"({"outbounds":[{"type":"selector","tag":"s","outbounds":[]}]})"}},
       {"-c", "c.json"},
       {},
       1,
       fatal("initialize outbound[0]: missing tags")},
      {"bad UUID",
       {{"c.json", R"({"outbounds":[{"type":"direct"},{"type":"vless","tag":"v","server":"1.2.3.4",
           "server_port":443,"uuid":"not-a-uuid"}]})"}},
       {"-c", "c.json"},
       {},
       1,
       fatal("initialize outbound[1]: invalid uuid")},
      {"bad reality public key",
       {{"c.json", std::string(R"({"outbounds":[{"type":"vless","tag":"v","server":"1.2.3.4","server_port":443,
           "uuid":")") + kVlessUuid + R"(","tls":{"enabled":true,"reality":{"enabled":true,"public_key":"abc"}}}]})"}},
       {"-c", "c.json"},
       {},
       1,
       fatal("initialize outbound[0]: invalid public_key")},
      {"bad CIDR in a route rule",
       {{"c.json", R"({"route":{"rules":[{"ip_cidr":["10.0.0.0/8","10.0.0.0/33"],"outbound":"direct"}]}})"}},
       {"-c", "c.json"},
       {},
       1,
       fatal("initialize router: parse rule[0]: parse ip_cidr 10.0.0.0/33: netip.ParsePrefix(\"10.0.0.0/33\"): "
             "prefix length out of range")},
      {"missing local rule-set file",
       {{"c.json", R"({"route":{"rule_set":[{"type":"local","tag":"ads","path":"missing.srs"}]}})"}},
       {"-c", "c.json"},
       {},
       1,
       fatal("initialize router: parse rule-set[0]: open missing.srs: no such file or directory")},
      {"duplicate rule-set tag",
       {{"c.json", R"({"route":{"rule_set":[{"tag":"a","rules":[{"domain":"x.org"}]},
                                             {"tag":"a","rules":[{"domain":"y.org"}]}]}})"}},
       {"-c", "c.json"},
       {},
       1,
       fatal("initialize router: duplicate rule-set tag: a")},
      {"start-stage faults are not reported",
       {{"c.json", R"({"dns":{"servers":[{"type":"udp","tag":"u","server":"9.9.9.9","detour":"nowhere"}]},
           "outbounds":[{"type":"selector","tag":"s","outbounds":["gone"],"default":"other"},
                        {"type":"urltest","tag":"a","outbounds":["b"]},{"type":"urltest","tag":"b","outbounds":["a"]}],
           "route":{"final":"missing","rules":[{"rule_set":"undefined","outbound":"absent"}]}})"}},
       {"-c", "c.json"},
       {},
       0,
       ""},
      {"fallback DNS server is a build feature",
       {{"c.json", R"({"dns":{"servers":[{"type":"fallback","tag":"f"}]}})"}},
       {"-c", "c.json"},
       {},
       1,
       fatal("initialize DNS server[0]: fallback DNS server is not included in this build, rebuild with -tags "
             "with_dns_fallback")},
      {"fallback DNS server with its build tag",
       {{"c.json", R"({"dns":{"servers":[{"type":"fallback","tag":"f"}]}})"}},
       {"-c", "c.json"},
       {"KX_SINGBOX_TAGS=with_quic,with_dns_fallback"},
       0,
       ""},
      {"a tagged tproxy takes the UDP NAT fields",
       {{"c.json", R"({"inbounds":[{"type":"tproxy","tag":"tp","listen":"::","listen_port":7893,
           "network":"udp","udp_nat_max":512,"udp_timeout":"5m"}]})"}},
       {"-c", "c.json"},
       {"KX_SINGBOX_TAGS=with_udp_nat"},
       0,
       ""},
      // First file (by sorted path, not flag order) keeps its scalars: the
      // resolver set in 00-a survives the null of 10-b.
      {"sorted merge keeps the first scalar",
       {{"10-b.json", R"({"route":{"default_domain_resolver":null},
           "outbounds":[{"type":"trojan","tag":"t","server":"example.com","server_port":443,"password":"p",
           "tls":{"enabled":true}}]})"},
        {"00-a.json", R"({"dns":{"servers":[{"type":"local","tag":"l"},{"type":"udp","tag":"u","server":"9.9.9.9"}]},
           "route":{"default_domain_resolver":"u"}})"}},
       {"-c", "10-b.json", "-c", "00-a.json"},
       {},
       0,
       ""},
      {"sorted merge: the null comes first",
       {{"00-b.json", R"({"route":{"default_domain_resolver":null},
           "outbounds":[{"type":"trojan","tag":"t","server":"example.com","server_port":443,"password":"p",
           "tls":{"enabled":true}}]})"},
        {"10-a.json", R"({"dns":{"servers":[{"type":"local","tag":"l"},{"type":"udp","tag":"u","server":"9.9.9.9"}]},
           "route":{"default_domain_resolver":"u"}})"}},
       {"-c", "10-a.json", "-c", "00-b.json"},
       {},
       1,
       impending("missing `route.default_domain_resolver` or `domain_resolver` in dial fields", "1.12.0",
                 "migrate-outbound-dns-rule-items-to-domain-resolver", "MISSING_DOMAIN_RESOLVER")},
      {"each file is decoded on its own before the merge",
       {{"00-a.json", R"({"log":{"level":"info"}})"}, {"10-b.json", R"({"log":"loud"})"}},
       {"-c", "00-a.json", "-c", "10-b.json"},
       {},
       1,
       fatal("decode config at 10-b.json: log: json: cannot unmarshal string into Go value of type "
             "option.LogOptions")},
      {"missing file",
       {},
       {"-c", "nope.json"},
       {},
       1,
       fatal("read config at nope.json: open nope.json: no such file or directory")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    work_dir dir;
    for (const auto &[name, text] : c.files) {
      if (name.find('/') != std::string::npos) mkdir((dir.path + "/" + name.substr(0, name.find('/'))).c_str(), 0755);
      dir.write(name, text);
    }
    std::vector<std::string> args = {"check", "--disable-color"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r = singbox(dir, args, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// What an upstream 1.14 build (the default, no extra tags) decodes, against
// a build carrying the tag that adds the member. A refusal names its cause.
TEST(SingboxCheck, MembersOfUpstreamAndTaggedBuilds) {
  struct row {
    const char *name;
    std::string config;
    const char *refusal;  // fragment of the default build's error; nullptr: accepted
    const char *tag;      // the extra tag; nullptr: tags change nothing
    bool tagged_accepts;
  };
  const std::string two_dns = R"("dns":{"servers":[{"type":"local","tag":"l"},{"type":"udp","tag":"u","server":"9.9.9.9"}]})";
  const std::vector<row> rows = {
      {"route tls_spoof", R"({"route":{"rules":[{"domain":"a.org","outbound":"d","tls_spoof":"b.org",
          "tls_spoof_method":"wrong-sequence"}]},"outbounds":[{"type":"direct","tag":"d"}]})",
       "route.rules[0].tls_spoof: json: unknown field \"tls_spoof\"", "with_tls_spoof", true},
      {"route-options ignores members it does not know",
       R"({"route":{"rules":[{"domain":"a.org","action":"route-options","tls_spoof":"b.org","whatever":1}]}})",
       nullptr, nullptr, true},
      {"reject ignores members it does not know",
       R"({"route":{"rules":[{"domain":"a.org","action":"reject","whatever":1}]}})", nullptr, nullptr, true},
      {"route fallback_delay is an integer", R"({"route":{"rules":[{"domain":"a.org","outbound":"d",
          "fallback_delay":300}]},"outbounds":[{"type":"direct","tag":"d"}]})", nullptr, nullptr, true},
      {"route fallback_delay is no duration", R"({"route":{"rules":[{"domain":"a.org","outbound":"d",
          "fallback_delay":"300ms"}]},"outbounds":[{"type":"direct","tag":"d"}]})",
       "route.rules[0].fallback_delay: json: cannot unmarshal string into Go value of type uint32", nullptr, false},
      {"block outbound", R"({"outbounds":[{"type":"block","tag":"b"}]})", nullptr, nullptr, true},
      {"hysteria2 realm", R"({"outbounds":[{"type":"hysteria2","tag":"h","server":"1.2.3.4","server_port":443,
          "password":"p","realm":{"server_url":"https://1.2.3.4","token":"t","realm_id":"r"},
          "tls":{"enabled":true}}]})", "outbounds[0].realm: json: unknown field \"realm\"", "with_quic,with_hysteria2_realm",
       true},
      {"vless encryption", std::string(R"({"outbounds":[{"type":"vless","tag":"v","server":"1.2.3.4",
          "server_port":443,"uuid":")") + kVlessUuid + R"(","encryption":"none"}]})",
       "outbounds[0].encryption: json: unknown field \"encryption\"", "with_vless_encryption", true},
      {"dns optimistic", R"({"dns":{"optimistic":true}})", "dns.optimistic: json: unknown field", "with_dns_optimistic",
       true},
      {"dns timeout", R"({"dns":{"timeout":"5s"}})", "dns.timeout: json: unknown field", "with_dns_optimistic", true},
      {"cache_file store_dns", R"({"experimental":{"cache_file":{"enabled":true,"store_dns":true}}})",
       "store_dns: json: unknown field", "with_dns_optimistic", true},
      {"DNS evaluate action", R"({"dns":{"servers":[{"type":"local","tag":"l"}],"rules":[
          {"domain":"a.org","action":"evaluate","server":"l"},
          {"match_response":true,"ip_cidr":"192.0.2.0/24","server":"l"}]}})",
       "dns.rules[0]: unknown rule action: evaluate", "with_dns_evaluate", true},
      {"mdns DNS server", R"({"dns":{"servers":[{"type":"mdns","tag":"m"}]}})", "unknown DNS server type: mdns",
       nullptr, false},
      {"tproxy UDP NAT table size", R"({"inbounds":[{"type":"tproxy","tag":"tp","listen":"::","listen_port":7893,
          "network":"udp","udp_nat_max":512}]})", "inbounds[0].udp_nat_max: json: unknown field \"udp_nat_max\"",
       "with_udp_nat", true},
      {"tproxy UDP mapping", R"({"inbounds":[{"type":"tproxy","tag":"tp","listen":"::","listen_port":7893,
          "udp_mapping":"address_dependent"}]})", "inbounds[0].udp_mapping: json: unknown field \"udp_mapping\"",
       "with_udp_nat", true},
      {"top-level http_clients", R"({"http_clients":[]})", "http_clients: json: unknown field", "with_http_clients",
       true},
      {"a later DNS server replaces one of the same tag",
       R"({"dns":{"servers":[{"type":"local","tag":"a"},{"type":"udp","tag":"a","server":"9.9.9.9"}]}})", nullptr,
       nullptr, true},
      {"an outbound needs its type", R"({"outbounds":[{"tag":"x"}]})", "outbounds[0]: unknown outbound type: \n",
       nullptr, false},
      {"direct takes no detour", R"({"outbounds":[{"type":"direct","tag":"a"},{"type":"direct","tag":"d",
          "detour":"a"}]})", "initialize outbound[1]: `detour` is not supported in direct context", nullptr, false},
      {"direct needs a resolver beside two DNS servers",
       "{" + two_dns + R"(,"outbounds":[{"type":"direct","tag":"d"}]})",
       "ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER", nullptr, false},
      {"direct with a default resolver beside two DNS servers",
       "{" + two_dns + R"(,"route":{"default_domain_resolver":{"server":"u","whatever":1}},
          "outbounds":[{"type":"direct","tag":"d"}]})", nullptr, nullptr, true},
      {"legacy inbound fields are ignored",
       R"({"inbounds":[{"type":"tproxy","listen":"::","listen_port":7893,"sniff":true}]})", nullptr, nullptr, true},
      {"legacy dns.fakeip decodes but its deprecation refuses it",
       R"({"dns":{"fakeip":{"enabled":true,"inet4_range":"198.18.0.0/15"}}})",
       "ENABLE_DEPRECATED_LEGACY_DNS_FAKEIP_OPTIONS=true", nullptr, false},
  };
  const std::string kUpstreamTags = "with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_acme,with_clash_api";
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    work_dir dir;
    dir.write("c.json", r.config);
    run_result plain = singbox(dir, {"check", "--disable-color", "-c", "c.json"});
    if (r.refusal) {
      EXPECT_EQ(plain.status, 1);
      EXPECT_NE((plain.err + "\n").find(r.refusal), std::string::npos) << plain.err;
    } else {
      EXPECT_EQ(plain.status, 0) << plain.err;
      EXPECT_EQ(plain.err, "");
    }
    if (!r.tag) continue;
    run_result tagged = singbox(dir, {"check", "--disable-color", "-c", "c.json"},
                                {"KX_SINGBOX_TAGS=" + kUpstreamTags + "," + r.tag});
    EXPECT_EQ(tagged.status, r.tagged_accepts ? 0 : 1) << tagged.err;
  }
}

TEST(SingboxCheck, LevelWordIsColouredUnlessDisabled) {
  work_dir dir;
  dir.write("c.json", R"({"outbound_providers":[]})");
  run_result r = singbox(dir, {"check", "-c", "c.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\x1b[31mFATAL\x1b[0m[0000] decode config at c.json: outbound_providers: json: unknown field "
                   "\"outbound_providers\"\n");
}

TEST(SingboxSwitches, VersionCallsAndForcedExit) {
  work_dir dir;
  std::string calls = dir.path + "/calls";
  run_result v = singbox(dir, {"version"}, {"KX_SINGBOX_VERSION=1.13.2", "KX_SINGBOX_TAGS=with_quic",
                                            "KX_SINGBOX_CALLS=" + calls});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.substr(0, v.out.find("Environment")), "sing-box version 1.13.2\n\n");
  EXPECT_NE(v.out.find("\nTags: with_quic\n"), std::string::npos);
  EXPECT_EQ(v.out.substr(v.out.size() - 14), "CGO: disabled\n");
  run_result n = singbox(dir, {"version", "-n"}, {"KX_SINGBOX_CALLS=" + calls});
  EXPECT_EQ(n.out, "1.14.0\n");
  run_result forced = singbox(dir, {"check", "--disable-color"}, {"KX_SINGBOX_EXIT=3", "KX_SINGBOX_SLEEP_MS=1"});
  EXPECT_EQ(forced.status, 3);
  EXPECT_EQ(forced.err, "FATAL[0000] stand-in: forced exit\n");
  EXPECT_EQ(dir.read("calls"), "-D " + dir.path + " version\n-D " + dir.path + " version -n\n");
  run_result run = singbox(dir, {"run", "--disable-color"});
  EXPECT_EQ(run.status, 1);
  // run refuses what check refuses: here, a missing configuration.
  EXPECT_EQ(run.err, "FATAL[0000] read config at config.json: open config.json: no such file or directory\n");
}

TEST(SingboxRuleSet, SourceRoundTripsThroughBinary) {
  work_dir dir;
  dir.write("ads.json", R"({
  // comments are allowed in sources
  "version": 3,
  "rules": [{"domain_suffix": ["ads.example", "track.example"]}, {"ip_cidr": "10.0.0.0/8", "invert": true}]
})");
  run_result c = singbox(dir, {"rule-set", "compile", "ads.json"});
  ASSERT_EQ(c.status, 0) << c.err;
  std::string srs = dir.read("ads.srs");
  ASSERT_GE(srs.size(), 5u);
  EXPECT_EQ(srs.substr(0, 3), "SRS");
  EXPECT_EQ(srs[3], 2) << "lowered to the smallest version holding the items";
  run_result d = singbox(dir, {"rule-set", "decompile", "-o", "back.json", "ads.srs"});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(dir.read("back.json"),
            "{\n  \"version\": 2,\n  \"rules\": [\n    {\n      \"domain_suffix\": [\n        \"ads.example\",\n"
            "        \"track.example\"\n      ]\n    },\n    {\n      \"ip_cidr\": \"10.0.0.0/8\",\n"
            "      \"invert\": true\n    }\n  ]\n}\n");

  dir.write("bad.json", R"({"version": 3, "rules": [{"domain": "x.org", "outbound": "direct"}]})");
  run_result bad = singbox(dir, {"--disable-color", "rule-set", "compile", "bad.json"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "FATAL[0000] rules[0].outbound: json: unknown field \"outbound\"\n");
  dir.write("junk.srs", "not a rule-set");
  run_result junk = singbox(dir, {"--disable-color", "rule-set", "decompile", "junk.srs"});
  EXPECT_EQ(junk.err, "FATAL[0000] invalid sing-box rule-set file\n");
}

TEST(SingboxRuleSet, AdGuardConvertsButDoesNotDecompile) {
  work_dir dir;
  dir.write("filter.txt", "! comment\n||ads.example^\n@@||good.example^\n0.0.0.0 tracker.example\n");
  run_result untyped = singbox(dir, {"--disable-color", "rule-set", "convert", "filter.txt"});
  EXPECT_EQ(untyped.status, 1);
  EXPECT_EQ(untyped.err, "FATAL[0000] source type is required\n");
  run_result other = singbox(dir, {"--disable-color", "rule-set", "convert", "-t", "hosts", "filter.txt"});
  EXPECT_EQ(other.err, "FATAL[0000] unsupported source type: hosts\n");
  run_result c = singbox(dir, {"rule-set", "convert", "--type", "adguard", "filter.txt"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(dir.read("filter.srs").substr(0, 3), "SRS");
  run_result d = singbox(dir, {"--disable-color", "rule-set", "decompile", "filter.srs"});
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.err, "FATAL[0000] unable to decompile binary AdGuard rules to rule-set.\n");
  // A converted set still serves as a local rule-set.
  dir.write("c.json", R"({"route":{"rule_set":[{"type":"local","tag":"ag","path":"filter.srs"}]}})");
  EXPECT_EQ(singbox(dir, {"check", "-c", "c.json"}).status, 0);
}

TEST(SingboxGenerate, Formats) {
  work_dir dir;
  run_result u = singbox(dir, {"generate", "uuid"});
  EXPECT_TRUE(std::regex_match(u.out, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n")))
      << u.out;
  run_result wg = singbox(dir, {"generate", "wg-keypair"});
  EXPECT_TRUE(std::regex_match(wg.out, std::regex("PrivateKey: [A-Za-z0-9+/]{43}=\nPublicKey: [A-Za-z0-9+/]{43}=\n")))
      << wg.out;
  run_result reality = singbox(dir, {"generate", "reality-keypair"});
  EXPECT_TRUE(
      std::regex_match(reality.out, std::regex("PrivateKey: [A-Za-z0-9_-]{43}\nPublicKey: [A-Za-z0-9_-]{43}\n")))
      << reality.out;
  EXPECT_TRUE(std::regex_match(singbox(dir, {"generate", "rand", "4", "--hex"}).out, std::regex("[0-9a-f]{8}\n")));
  EXPECT_EQ(singbox(dir, {"generate", "rand", "3"}).out.size(), 3u);
  // A generated reality key is accepted by check.
  std::string pub = reality.out.substr(reality.out.find("PublicKey: ") + 11, 43);
  dir.write("c.json", std::string(R"({"outbounds":[{"type":"vless","tag":"v","server":"1.2.3.4","server_port":443,
      "uuid":")") + kVlessUuid + R"(","tls":{"enabled":true,"server_name":"a.example",
      "reality":{"enabled":true,"public_key":")" + pub + R"(","short_id":"0123abcd"}}}]})");
  run_result check = singbox(dir, {"check", "--disable-color", "-c", "c.json"});
  EXPECT_EQ(check.status, 0) << check.err;
}

}  // namespace
