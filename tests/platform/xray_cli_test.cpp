// The xray stand-in (tests/doubles/xray.cpp): `version`, the merge of a base
// file and a confdir, and the refusals of `run -test` the product relies on.
#include <gtest/gtest.h>
#include <ftw.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "run_binary.h"

namespace {

const std::string kBin = std::string(KX_DOUBLES_BIN_DIR) + "/xray";
constexpr const char *kKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";

struct work_dir {
  std::string path;
  work_dir() {
    char pattern[] = "/tmp/kx-xray-XXXXXX";
    path = mkdtemp(pattern) ? pattern : "";
  }
  ~work_dir() {
    nftw(
        path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  void write(const std::string &name, const std::string &text) const { std::ofstream(path + "/" + name) << text; }
};

run_result xray_test(const work_dir &dir) {
  return run_binary(kBin, {"run", "-test", "-config", dir.path + "/base.json", "-confdir", dir.path + "/d"});
}

std::string bridge(const std::string &outbound) {
  return R"({"inbounds":[{"tag":"in_1","port":20200,"listen":"127.0.0.2","protocol":"socks",)"
         R"("settings":{"auth":"noauth","udp":true}}],"outbounds":[)" +
         outbound + R"(],"routing":{"rules":[{"inboundTag":["in_1"],"outboundTag":"out_1"}]}})";
}

std::string vless(const std::string &user_extra, const std::string &stream) {
  return R"({"tag":"out_1","protocol":"vless","settings":{"vnext":[{"address":"a","port":443,"users":[{"id":"u")" +
         user_extra + "}]}]}" + (stream.empty() ? "" : ",\"streamSettings\":" + stream) + "}";
}

TEST(XrayStandIn, VersionIsTwoLinesAndSettable) {
  run_result r = run_binary(kBin, {"version"}, "", {"KX_XRAY_VERSION=25.1.2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Xray 25.1.2 (Xray, Penetrates Everything.) 1a2b3c4 (go1.26.0 linux/amd64)\n"
                   "A unified platform for anti-censorship.\n");
}

TEST(XrayStandIn, AcceptsWhatXrayAcceptsAndRefusesTheRest) {
  const std::string reality = std::string(R"({"network":"raw","security":"reality","realitySettings":)") +
                              R"({"serverName":"s","fingerprint":"chrome","password":")" + kKey +
                              R"(","shortId":"0a1b"}})";
  struct row {
    const char *name;
    std::string outbound;
    const char *refusal;  // none: accepted
  } rows[] = {
      {"vless reality", vless(R"(,"encryption":"none","flow":"xtls-rprx-vision")", reality), nullptr},
      {"ws with tls", vless(R"(,"encryption":"none")",
                             R"({"network":"ws","wsSettings":{"path":"/"},"security":"tls","tlsSettings":)"
                             R"({"serverName":"s","allowInsecure":false}})"),
       nullptr},
      {"vless without encryption", vless("", ""), "please add/set \"encryption\":\"none\" for every user"},
      {"allowInsecure", vless(R"(,"encryption":"none")", R"({"security":"tls","tlsSettings":{"allowInsecure":true}})"),
       "The feature \"allowInsecure\" has been removed"},
      {"h2", vless(R"(,"encryption":"none")", R"({"network":"h2"})"), "The feature h2 transport"},
      {"quic", vless(R"(,"encryption":"none")", R"({"network":"quic"})"), "The feature quic transport"},
      {"unknown network", vless(R"(,"encryption":"none")", R"({"network":"zz"})"),
       "Config: unknown transport protocol: zz"},
      {"unknown security", vless(R"(,"encryption":"none")", R"({"security":"ssl"})"), "Unknown security \"ssl\"."},
      {"reality on ws", vless(R"(,"encryption":"none")", R"({"network":"ws","security":"reality"})"),
       "REALITY only supports RAW, XHTTP and gRPC for now."},
      {"bad reality key",
       vless(R"(,"encryption":"none")",
             R"({"security":"reality","realitySettings":{"fingerprint":"chrome","password":"short"}})"),
       "invalid \"password\": short"},
      {"unknown protocol", R"({"tag":"out_1","protocol":"vless2"})", "unknown config id: vless2"},
      {"duplicate tag", R"({"tag":"out_1","protocol":"freedom"},{"tag":"out_1","protocol":"freedom"})",
       "existing tag found: out_1"},
  };
  for (const row &r : rows) {
    work_dir dir;
    dir.write("base.json", "{}\n");
    std::string d = dir.path + "/d";
    mkdir(d.c_str(), 0700);
    dir.write("d/20-outbounds.json", bridge(r.outbound));
    run_result res = xray_test(dir);
    EXPECT_EQ(res.out.rfind("Xray ", 0), 0u) << r.name;
    if (!r.refusal) {
      EXPECT_EQ(res.status, 0) << r.name << ": " << res.out;
      EXPECT_NE(res.out.find("\nConfiguration OK.\n"), std::string::npos) << r.name;
    } else {
      EXPECT_EQ(res.status, 23) << r.name;
      EXPECT_NE(res.out.find("Failed to start: "), std::string::npos) << r.name;
      EXPECT_NE(res.out.find(r.refusal), std::string::npos) << r.name << ": " << res.out;
    }
  }
}

TEST(XrayStandIn, MergesOutboundsByTagPrependingNewOnes) {
  // The second file replaces out_1 in place and prepends out_2: a duplicate
  // would be refused, so acceptance shows the merge replaced rather than
  // appended; a "tail" file appends.
  work_dir dir;
  dir.write("base.json", R"({"outbounds":[{"tag":"out_1","protocol":"freedom"}]})");
  std::string d = dir.path + "/d";
  mkdir(d.c_str(), 0700);
  dir.write("d/10-a.json", R"({"outbounds":[{"tag":"out_1","protocol":"blackhole"},{"tag":"out_2","protocol":"freedom"}]})");
  dir.write("d/20-tail.json", R"({"outbounds":[{"tag":"out_3","protocol":"freedom"}]})");
  dir.write("d/30-routing.json", R"({"routing":{"rules":[{"inboundTag":["x"]}]}})");
  run_result res = xray_test(dir);
  EXPECT_EQ(res.status, 23);
  EXPECT_NE(res.out.find("neither outboundTag nor balancerTag"), std::string::npos) << res.out;
  dir.write("d/40-routing.json", R"({"routing":{"rules":[]}})");  // replaces the whole routing object
  res = xray_test(dir);
  EXPECT_EQ(res.status, 0) << res.out;
}

}  // namespace
