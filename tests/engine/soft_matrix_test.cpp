// Soft matrix documents: the editor's strict validation with its exact
// issues, the "semantic_noop" warning, lenient loading, and evaluation.
#include "engine/soft_matrix.h"

#include "engine/decision_subjects.h"
#include "engine/engine_test_util.h"
#include "platform/json_ptr.h"

#include <gtest/gtest.h>

#include <string>

namespace {

SoftMatrixIssue validate(const std::string &text, uint32_t kind, int *result = nullptr) {
  SoftMatrixIssue issue;
  int rc = proxy_soft_matrix_validate_text(text.data(), text.size(), kind, &issue);
  if (result) *result = rc;
  return issue;
}

const std::string kRoute = R"("match":{"all":[{"fact":"proxy.protocol","eq":"vless"}]})";

TEST(SoftMatrix, IssuesOfInvalidDocuments) {
  const struct {
    const char *what;
    std::string text;
    uint32_t kind;
    const char *code, *path, *message;
  } rows[] = {
      {"not JSON", "{", SOFT_MATRIX_ROUTING, "invalid_json", "$", "Content must be one complete JSON object"},
      {"trailing data", R"({"schema":1,"routing_rules":[]} x)", SOFT_MATRIX_ROUTING, "trailing_data", "$",
       "Unexpected data after the JSON object at byte 32"},
      {"array", "[]", SOFT_MATRIX_ROUTING, "invalid_type", "$", "Matrix document must be a JSON object"},
      {"bad UTF-8", "{\"schema\":1,\"x\":\"\xC0\xAF\"}", SOFT_MATRIX_ROUTING, "invalid_utf8", "$",
       "Invalid UTF-8 sequence at byte 17"},
      {"schema", R"({"schema":2,"routing_rules":[]})", SOFT_MATRIX_ROUTING, "unsupported_schema", "$.schema",
       "Unsupported schema 2; expected 1"},
      {"schema type", R"({"schema":"1","routing_rules":[]})", SOFT_MATRIX_ROUTING, "invalid_schema", "$.schema",
       "schema must be an integer"},
      {"unknown top key", R"({"schema":1,"routing_rules":[],"x":1})", SOFT_MATRIX_ROUTING, "unknown_key", "$.x",
       "Unknown key 'x'"},
      {"rules missing", R"({"schema":1})", SOFT_MATRIX_DECISION, "missing_rules", "$.decision_rules",
       "decision_rules array is required"},
      {"conflicting route", R"({"schema":1,"routing_rules":[{)" + kRoute + R"(,"route":"xray","prefer_route":"xray"}]})",
       SOFT_MATRIX_ROUTING, "conflicting_actions", "$.routing_rules[0]",
       "route cannot be combined with allow_routes, deny_routes, or prefer_route"},
      {"unknown route in array", R"({"schema":1,"routing_rules":[{)" + kRoute + R"(,"deny_routes":["xray","v2"]}]})",
       SOFT_MATRIX_ROUTING, "unknown_route", "$.routing_rules[0].deny_routes[1]", "Unknown route 'v2'"},
      {"no action", R"({"schema":1,"routing_rules":[{)" + kRoute + R"(}]})", SOFT_MATRIX_ROUTING, "missing_action",
       "$.routing_rules[0]", "At least one routing action is required"},
      {"string for a bool fact",
       R"({"schema":1,"decision_rules":[{"match":{"all":[{"fact":"proxy.tls.has_ech","eq":"true"}]},)"
       R"("action_kind":"drop_block","subjects":["tls.ech"]}]})",
       SOFT_MATRIX_DECISION, "invalid_type", "$.decision_rules[0].match.all[0].eq", "Expected a boolean value"},
      {"both all and any", R"({"schema":1,"routing_rules":[{"match":{"all":[],"any":[]},"route":"xray"}]})",
       SOFT_MATRIX_ROUTING, "invalid_match_group", "$.routing_rules[0].match", "Exactly one of all or any is required"},
      {"neq", R"({"schema":1,"routing_rules":[{"match":{"any":[{"fact":"proxy.protocol","neq":"vless"}]},"route":"xray"}]})",
       SOFT_MATRIX_ROUTING, "unsupported_operator", "$.routing_rules[0].match.any[0]",
       "Operators neq and not_in are not supported"},
      {"unknown fact", R"({"schema":1,"routing_rules":[{"match":{"any":[{"fact":"proxy.colour","eq":"red"}]},"route":"xray"}]})",
       SOFT_MATRIX_ROUTING, "unknown_fact", "$.routing_rules[0].match.any[0].fact", "Unknown fact 'proxy.colour'"},
      {"incompatible subject",
       R"({"schema":1,"decision_rules":[{)" + kRoute + R"(,"action_kind":"drop_field","subjects":["tls.utls"]}]})",
       SOFT_MATRIX_DECISION, "incompatible_subject", "$.decision_rules[0].subjects[0]",
       "Action 'drop_field' is incompatible with subject 'tls.utls'"},
      {"unknown subject",
       R"({"schema":1,"decision_rules":[{)" + kRoute + R"(,"action_kind":"drop_field","subjects":["tls.insecure","x"]}]})",
       SOFT_MATRIX_DECISION, "unknown_subject", "$.decision_rules[0].subjects[1]", "Unknown subject 'x'"},
      {"empty subjects", R"({"schema":1,"decision_rules":[{)" + kRoute + R"(,"action_kind":"drop_field","subjects":[]}]})",
       SOFT_MATRIX_DECISION, "empty_array", "$.decision_rules[0].subjects", "Subjects must not be empty"},
  };
  for (const auto &r : rows) {
    int rc = -1;
    SoftMatrixIssue issue = validate(r.text, r.kind, &rc);
    EXPECT_EQ(rc, 0) << r.what;
    EXPECT_STREQ(issue.code, r.code) << r.what;
    EXPECT_STREQ(issue.path, r.path) << r.what;
    EXPECT_STREQ(issue.message, r.message) << r.what;
    EXPECT_FALSE(issue.warning) << r.what;
  }
}

TEST(SoftMatrix, SizeLimitAndValidDocuments) {
  int rc = 0;
  validate(R"({"schema":1,"routing_rules":[]})", SOFT_MATRIX_ROUTING, &rc);
  EXPECT_EQ(rc, 1);
  std::string body = R"({"schema":1,"routing_rules":[]})";
  std::string padded = body + std::string(SOFT_MATRIX_MAX_BYTES - body.size(), ' ');
  SoftMatrixIssue at_limit = validate(padded, SOFT_MATRIX_ROUTING, &rc);
  EXPECT_EQ(rc, 1) << at_limit.code;
  SoftMatrixIssue over = validate(padded + " ", SOFT_MATRIX_ROUTING, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(over.code, "document_too_large");
  SoftMatrixIssue none;
  EXPECT_EQ(proxy_soft_matrix_validate_text(nullptr, 0, SOFT_MATRIX_ROUTING, &none), 0);
  EXPECT_STREQ(none.code, "missing_content");
}

TEST(SoftMatrix, SemanticNoopIsAWarningOnlyForMatchAll) {
  const std::string rule =
      R"({"schema":1,"decision_rules":[{"match":{"%s":[{"fact":"proxy.transport","eq":"grpc"}]},)"
      R"("action_kind":"drop_field","subjects":["transport.ws.path"]}]})";
  auto with = [&](const char *mode) {
    std::string t = rule;
    t.replace(t.find("%s"), 2, mode);
    return t;
  };
  int rc = 0;
  SoftMatrixIssue all = validate(with("all"), SOFT_MATRIX_DECISION, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(all.warning);
  EXPECT_STREQ(all.code, "semantic_noop");
  EXPECT_STREQ(all.path, "$.decision_rules[0].subjects[0]");
  EXPECT_STREQ(all.message,
               "Subject 'transport.ws.path' requires proxy.transport='ws' and will be a no-op for this match.all");
  SoftMatrixIssue any = validate(with("any"), SOFT_MATRIX_DECISION, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_STREQ(any.code, "");

  SoftMatrixIssue any_of = validate(
      R"({"schema":1,"decision_rules":[{"match":{"all":[{"fact":"proxy.reality.has_spider_x","eq":false},)"
      R"({"fact":"proxy.reality.has_pqv","eq":false}]},"action_kind":"drop_block","subjects":["tls.reality.extras"]}]})",
      SOFT_MATRIX_DECISION, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_STREQ(any_of.message,
               "Subject 'tls.reality.extras' requires at least one of [proxy.reality.has_spider_x=true, "
               "proxy.reality.has_pqv=true] and will be a no-op for this match.all");
}

TEST(SoftMatrix, LenientParseSkipsBadRulesAndKeepsNumbers) {
  json_ptr doc(json_tokener_parse(R"({"schema":1,"routing_rules":[
      {"match":{"all":[{"fact":"proxy.protocol","eq":"vless"}]},"route":"xray"},
      {"match":{"all":[{"fact":"proxy.protocol","eq":"vless"}]},"route":"v2ray"},
      {"match":{"any":[{"fact":"proxy.protocol","in":["vmess","trojan"]}]},"allow_routes":["singbox"]}]})"));
  SoftMatrixRules rules;
  ASSERT_EQ(proxy_soft_matrix_parse(doc.get(), "routing_rules", SOFT_MATRIX_ROUTING, false, "soft routing matrix",
                                    &rules),
            1);
  ASSERT_EQ(rules.routing_rules.size(), 2u);
  EXPECT_EQ(rules.routing_rules[0].rule_number, 1);
  EXPECT_EQ(rules.routing_rules[1].rule_number, 3);
  SoftMatrixRules strict;
  EXPECT_EQ(proxy_soft_matrix_parse(doc.get(), "routing_rules", SOFT_MATRIX_ROUTING, true, "soft routing matrix",
                                    &strict),
            0);
}

TEST(SoftMatrix, EvaluationByFactScope) {
  ProxyConfigPtr p = engine_test::parse("vless://" + engine_test::uuid() + "@h.example:443?security=tls&sni=a.example#n");
  CanonicalProxyPtr m = proxy_canonical_wrap(std::move(p));
  ProxyFactSet facts;
  ASSERT_TRUE(proxy_fact_set_build(m.get(), &facts));
  EngineCapabilitySet caps{};
  caps.native_tuic = 1;
  RouteRequirements q;
  q.xhttp_profile = XHTTP_PROFILE_WITH_EXTRA;
  FactContext ctx{&facts, &caps, &q};
  auto cond = [](const char *fact, SoftMatchValue v) {
    SoftCondition c;
    c.fact_id = proxy_fact_lookup_name(fact)->id;
    c.value_type = v.type;
    c.values.push_back(v);
    return c;
  };
  SoftMatchValue yes{PROXY_FACT_BOOL, true, ""};
  SoftMatchValue vless{PROXY_FACT_STRING, false, "vless"};
  SoftMatchValue with_extra{PROXY_FACT_STRING, false, "with_extra"};
  EXPECT_TRUE(proxy_fact_rule_matches(cond("proxy.protocol", vless), ctx));
  EXPECT_TRUE(proxy_fact_rule_matches(cond("runtime.singbox.native_tuic", yes), ctx));
  EXPECT_TRUE(proxy_fact_rule_matches(cond("route.xhttp_profile", with_extra), ctx));
  EXPECT_FALSE(proxy_fact_rule_matches(cond("proxy.flow", vless), ctx)) << "an absent fact never matches";
  FactContext no_caps{&facts, nullptr, &q};
  EXPECT_FALSE(proxy_fact_rule_matches(cond("runtime.singbox.native_tuic", yes), no_caps));
  SoftMatchGroup empty;
  EXPECT_FALSE(proxy_soft_matrix_group_matches(empty, ctx));
}

TEST(SoftMatrix, RoutingRuleNarrowsCandidates) {
  RouteSelection s;
  route_selection_add_candidate(&s, ROUTE_SINGBOX);
  route_selection_add_candidate(&s, ROUTE_XRAY);
  s.builtin_route = s.final_route = ROUTE_SINGBOX;
  s.xray_path_allowed = 1;
  SoftRoutingRule rule;
  rule.rule_number = 4;
  rule.deny_routes = {ROUTE_SINGBOX};
  proxy_soft_matrix_apply_routing(rule, &s);
  EXPECT_EQ(s.candidate_count, 1u);
  EXPECT_EQ(s.final_route, ROUTE_XRAY);
  EXPECT_STREQ(s.rule, "soft_route_override");
  EXPECT_EQ(s.soft_route_rule, 4);
  EXPECT_TRUE(s.xray_path_allowed);
}

}  // namespace
