// The out-of-line field group: reads of an empty group, deep copies,
// equality of empty and default groups, dropping default groups; and that a
// record leaves the import with only the groups its source gave.
#include "proxy/proxy_group.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "proxy/clash_importer.h"
#include "proxy/link_parser.h"
#include "proxy/proxy_config.h"

namespace {

struct Sample {
  std::string text;
  int number = 0;
  bool operator==(const Sample &) const = default;
};

TEST(ProxyGroup, ConstReadsOfAnEmptyGroupSeeTheDefaultAndAllocateNothing) {
  proxy_group<Sample> g;
  const proxy_group<Sample> &view = g;
  EXPECT_EQ(view->text, "");
  EXPECT_EQ((*view).number, 0);
  EXPECT_FALSE(g.allocated());
  // Two empty groups share the one default.
  proxy_group<Sample> other;
  EXPECT_EQ(&*std::as_const(other), &*view);

  g->text = "set";
  EXPECT_TRUE(g.allocated());
  EXPECT_EQ(view->text, "set");
  EXPECT_EQ(std::as_const(other)->text, "");
}

TEST(ProxyGroup, CopiesAreDeepAndKeepEmptinessAndEqualityIsByValue) {
  proxy_group<Sample> a;
  a->text = "a";
  a->number = 7;
  proxy_group<Sample> b(a);
  EXPECT_NE(&*std::as_const(b), &*std::as_const(a));
  b->text = "b";
  EXPECT_EQ(std::as_const(a)->text, "a");
  EXPECT_NE(a, b);

  proxy_group<Sample> empty;
  proxy_group<Sample> c(empty);
  EXPECT_FALSE(c.allocated());
  b = empty;
  EXPECT_FALSE(b.allocated());
  b = a;
  EXPECT_EQ(b, a);
  b = b;
  EXPECT_EQ(std::as_const(b)->text, "a");
  proxy_group<Sample> moved(std::move(b));
  EXPECT_EQ(std::as_const(moved)->number, 7);

  // An empty group equals an allocated one that holds the defaults.
  proxy_group<Sample> touched;
  (void)touched->number;
  ASSERT_TRUE(touched.allocated());
  EXPECT_EQ(touched, empty);
  EXPECT_NE(a, empty);
}

TEST(ProxyGroup, DropIfDefaultFreesOnlyDefaultGroups) {
  proxy_group<Sample> touched;
  (void)touched->text;
  touched.drop_if_default();
  EXPECT_FALSE(touched.allocated());

  proxy_group<Sample> set;
  set->number = 1;
  set.drop_if_default();
  ASSERT_TRUE(set.allocated());
  EXPECT_EQ(std::as_const(set)->number, 1);

  ProxyConfig r;
  (void)r.kcp->seed.value;
  r.ws->path.value = "/p";
  proxy_config_drop_empty_groups(&r);
  EXPECT_FALSE(r.kcp.allocated());
  EXPECT_TRUE(r.ws.allocated());
  proxy_config_drop_empty_groups(nullptr);
}

TEST(ProxyGroup, RecordClonesCarryTheirGroups) {
  ProxyConfig r;
  r.reality->public_key.value = "key";
  r.protocol->snell_psk = "psk";
  ProxyConfigPtr copy = proxy_config_clone(&r);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::as_const(*copy).reality->public_key.value, "key");
  EXPECT_EQ(std::as_const(*copy).protocol->snell_psk, "psk");
  EXPECT_FALSE(copy->kcp.allocated());
  r.reality->public_key.value = "changed";
  EXPECT_EQ(std::as_const(*copy).reality->public_key.value, "key");
}

// Which groups a record holds after each import path: the finalisers read
// many groups through non-const records, and must not leave them behind.
TEST(ProxyGroup, ImportedRecordsHoldOnlyTheGroupsTheirSourceGave) {
  auto groups = [](const ProxyConfig &r) {
    std::string held;
    const std::pair<const char *, bool> all[] = {
        {"ws", r.ws.allocated()},         {"http", r.http.allocated()},
        {"h2", r.h2.allocated()},         {"httpupgrade", r.httpupgrade.allocated()},
        {"grpc", r.grpc.allocated()},     {"xhttp", r.xhttp.allocated()},
        {"kcp", r.kcp.allocated()},       {"tls", r.tls.allocated()},
        {"reality", r.reality.allocated()}, {"hysteria", r.hysteria.allocated()},
        {"protocol", r.protocol.allocated()}, {"extra", r.extra.allocated()},
        {"subscription", r.subscription.allocated()},
    };
    for (const auto &[name, allocated] : all)
      if (allocated) held += std::string(held.empty() ? "" : " ") + name;
    return held;
  };

  struct Case {
    const char *link;
    const char *groups;
  } cases[] = {
      {"trojan://pw@t.example.com:443#t", ""},
      {"ss://YWVzLTI1Ni1nY206cHc@s.example.com:8388#s", ""},
      {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@v.example.com:443?security=tls&type=ws&path=%2Fray#v",
       "ws"},
      {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@v.example.com:443?security=reality&pbk=key&sid=ab"
       "&fp=chrome&flow=xtls-rprx-vision#r",
       "tls reality extra"},
  };
  for (const Case &c : cases) {
    ProxyConfigPtr r = proxy_parse_url(c.link);
    ASSERT_NE(r, nullptr) << c.link;
    EXPECT_EQ(groups(*r), c.groups) << c.link;
  }

  std::vector<ProxyConfigPtr> out;
  ASSERT_EQ(clash_parser_parse_yaml_all("proxies:\n"
                                        "  - {name: a, type: ss, server: s.example.com, port: 8388, "
                                        "cipher: aes-256-gcm, password: pw}\n"
                                        "  - {name: b, type: vless, server: v.example.com, port: 443, "
                                        "uuid: b831381d-6324-4d53-ad4f-8cda48b30811, network: grpc, "
                                        "grpc-opts: {grpc-service-name: svc}}\n",
                                        &out, 10),
            0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(groups(*out[0]), "");
  EXPECT_EQ(groups(*out[1]), "grpc");
}

}  // namespace
