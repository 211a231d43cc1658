// The subject catalogue and the drop pass on a proxy's copy, including the
// rewriting of xhttp extra key paths.
#include "engine/decision_subjects.h"

#include "engine/engine_test_util.h"
#include "json_test_util.h"

#include <gtest/gtest.h>

namespace {

using engine_test::parse;
using engine_test::uuid;

TEST(DecisionSubjects, Catalogue) {
  ASSERT_NE(proxy_subject_get(165), nullptr);
  EXPECT_EQ(proxy_subject_get(166), nullptr);
  const struct {
    const char *name;
    uint32_t id, kind, first_field, count;
  } rows[] = {
      {"tls.insecure", 3, SUBJECT_KIND_FIELD, 3, 1},
      {"transport.xhttp.padding.x_padding_key", 30, SUBJECT_KIND_FIELD, 23, 1},
      {"transport.xhttp.download.xhttp.session.seq_key", 101, SUBJECT_KIND_FIELD, 85, 1},
      {"transport.kcp.finalmask", 154, SUBJECT_KIND_FIELD, 125, 1},
      {"hysteria2.finalmask", 165, SUBJECT_KIND_FIELD, 133, 1},
      {"tls.cert_pin", 9, SUBJECT_KIND_FEATURE, 9, 2},
      {"transport.xhttp.download.xhttp", 83, SUBJECT_KIND_BLOCK, 70, 31},
      {"xhttp.extra", 120, SUBJECT_KIND_FEATURE, 17, 1},
  };
  for (const auto &r : rows) {
    const DecisionSubject *s = proxy_subject_find(r.name);
    ASSERT_NE(s, nullptr) << r.name;
    EXPECT_EQ(s->id, r.id) << r.name;
    EXPECT_EQ(s->kind, r.kind) << r.name;
    EXPECT_EQ(s->first_field, r.first_field) << r.name;
    EXPECT_EQ(s->field_count, r.count) << r.name;
  }
  for (uint32_t id = 0; id < PROXY_SUBJECT_COUNT; ++id) {
    const DecisionSubject *s = proxy_subject_get(id);
    EXPECT_EQ(s->id, id);
    if (s->kind == SUBJECT_KIND_FIELD) {
      EXPECT_EQ(s->field_count, 1) << s->name;
    }
  }
  EXPECT_EQ(proxy_subject_find(""), nullptr);
  EXPECT_EQ(proxy_subject_find("tls"), nullptr);
  uint8_t short_set[PROXY_MODEL_FIELD_COUNT - 1] = {};
  EXPECT_EQ(proxy_subject_mark_fields(3, short_set, sizeof short_set), 0);
  EXPECT_EQ(short_set[3], 0);
}

CanonicalProxyPtr model_of(const std::string &link) { return proxy_canonical_wrap(parse(link)); }

int drop(CanonicalProxy *m, std::initializer_list<const char *> subjects) {
  FieldDropSet set;
  for (const char *name : subjects) {
    const DecisionSubject *s = proxy_subject_find(name);
    EXPECT_NE(s, nullptr) << name;
    if (s) proxy_subject_mark_fields(s->id, set.drop, sizeof set.drop);
  }
  return proxy_canonical_drop_fields(m, set.drop, sizeof set.drop);
}

TEST(DecisionSubjects, TlsDrops) {
  CanonicalProxyPtr m = model_of("vless://" + uuid() + "@h.example:443?security=tls&sni=a.example&fp=chrome#n");
  ASSERT_TRUE(drop(m.get(), {"tls.fingerprint"}));
  EXPECT_TRUE(m->config->tls->fingerprint.value.empty());
  EXPECT_EQ(m->config->tls->fingerprint.state, proxy_field_state::empty) << "given empty, not absent";

  ProxyConfig &r = *m->config;
  r.tls->ech_config = "AEX+DQBB";
  r.tls->ech_state = proxy_toggle::off;
  ASSERT_TRUE(drop(m.get(), {"tls.ech.config"}));
  EXPECT_EQ(r.tls->ech_state, proxy_toggle::off) << "a disabled ECH stays disabled";
  r.tls->ech_state = proxy_toggle::on;
  r.tls->ech_config = "AEX+DQBB";
  r.tls->ech_query_server_name = "q.example";
  ASSERT_TRUE(drop(m.get(), {"tls.ech.config"}));
  EXPECT_EQ(r.tls->ech_state, proxy_toggle::on);
  ASSERT_TRUE(drop(m.get(), {"tls.ech.query_server_name"}));
  EXPECT_EQ(r.tls->ech_state, proxy_toggle::unset);
}

std::string xhttp_link() {
  return "vless://" + uuid() + "@h.example:443?security=tls&sni=a.example&type=xhttp&path=%2Fx#n";
}

std::string extra_after(const char *extra, std::initializer_list<const char *> subjects) {
  CanonicalProxyPtr m = model_of(xhttp_link());
  m->config->xhttp->extra.value = extra;
  m->config->xhttp->extra.state = proxy_field_state::set;
  EXPECT_TRUE(drop(m.get(), subjects));
  return !m->config->xhttp->extra.present() ? "(none)" : m->config->xhttp->extra.value;
}

TEST(DecisionSubjects, XhttpExtraKeyPaths) {
  EXPECT_EQ(extra_after(R"({"xmux":{"max_connections":4},"x_padding_bytes":"100-200"})",
                        {"transport.xhttp.xmux.max_connections"}),
            R"({"x_padding_bytes":"100-200"})")
      << "an emptied parent goes too";
  EXPECT_EQ(extra_after(R"({"xmux":{"max_connections":4}})", {"transport.xhttp.xmux.max_connections"}), "(none)");
  EXPECT_EQ(extra_after(R"({"download":{"network":"xhttp","path":"/a","xhttp_settings":{"path":"/b","host":"h"}}})",
                        {"transport.xhttp.download.xhttp.path"}),
            R"({"download":{"network":"xhttp","xhttp_settings":{"host":"h"}}})");
  EXPECT_EQ(extra_after(R"({"download":{"network":"xhttp","address":"d.example","sockopt":{"mark":1},)"
                        R"("xhttp_settings":{"path":"/b"}}})",
                        {"transport.xhttp.download.wrapper.xray_only"}),
            R"({"download":{"network":"xhttp","xhttp_settings":{"path":"/b"}}})");
  EXPECT_EQ(extra_after(R"({"x_padding_bytes":"100-200"})", {"transport.xhttp.extra", "transport.xhttp.padding"}),
            "(none)");
}

TEST(DecisionSubjects, SubjectForADroppedField) {
  CanonicalProxyPtr m = model_of("vless://" + uuid() + "@h.example:443?security=tls&sni=a.example&type=grpc&"
                                 "serviceName=s&authority=a.example#n");
  FieldDecision d;
  d.decision = DECISION_DROP;
  const struct {
    uint32_t route, field, reason;
    const char *subject;
  } rows[] = {
      {ROUTE_SINGBOX, 1, 40, "tls.utls"},
      {ROUTE_SINGBOX, 1, 15, "tls.fingerprint"},
      {ROUTE_XRAY, 5, 34, "tls.ech"},
      {ROUTE_XRAY, 5, 31, "tls.ech.query_server_name"},
      {ROUTE_XRAY, 14, 27, "transport.xhttp.parameters"},
      {ROUTE_SINGBOX, 14, 28, "transport.xhttp.download.wrapper.xray_only"},
      {ROUTE_XRAY, 14, 28, "transport.xhttp.extra"},
      {ROUTE_SINGBOX, 24, 36, "transport.grpc.xray_only"},
      {ROUTE_XRAY, 24, 36, "transport.grpc.extended"},
      {ROUTE_SINGBOX, 22, 14, "transport.kcp"},
  };
  for (const auto &r : rows) {
    d.reason = r.reason;
    const DecisionSubject *s = proxy_subject_get(proxy_decision_subject_for_field(m.get(), r.route, r.field, d));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, r.subject) << "field " << r.field << " reason " << r.reason;
  }
}

}  // namespace
