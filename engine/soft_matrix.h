// The soft matrices: documents (schema 1) in which an administrator drops
// parts of matching proxies before routing (decision rules) or narrows the
// engines the built-in rules chose (routing rules). Compiling, validating
// with exact issues, and evaluating the compiled rules against a proxy's
// facts.
#pragma once

#include "engine/route_selection.h"
#include "proxy/proxy_caps.h"
#include "proxy/proxy_facts.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : uint32_t { SOFT_MATRIX_DECISION = 0, SOFT_MATRIX_ROUTING = 1 };
enum : uint32_t { SOFT_MATCH_ALL = 0, SOFT_MATCH_ANY = 1 };
enum : uint32_t { SOFT_OP_EQ = 0, SOFT_OP_IN = 1 };
enum : uint32_t { SOFT_ACTION_DROP_FIELD = 0, SOFT_ACTION_DROP_BLOCK = 1, SOFT_ACTION_DROP_FEATURE = 2 };

constexpr size_t SOFT_MATRIX_MAX_BYTES = 262144;

struct SoftMatchValue {
  uint32_t type = PROXY_FACT_BOOL;
  bool boolean = false;
  std::string text;
};

struct SoftCondition {
  uint32_t fact_id = 0;
  uint32_t op = SOFT_OP_EQ;
  uint32_t value_type = PROXY_FACT_BOOL;
  std::vector<SoftMatchValue> values;
};

struct SoftMatchGroup {
  uint32_t mode = SOFT_MATCH_ALL;
  std::vector<SoftCondition> conditions;
};

struct SoftRoutingRule {
  SoftMatchGroup match;
  std::vector<uint32_t> allow_routes;
  std::vector<uint32_t> deny_routes;
  bool has_prefer_route = false;
  uint32_t prefer_route = 0;
  bool has_route = false;
  uint32_t route = 0;
  int32_t rule_number = 0;  // 1-based position in the document
};

struct SoftDecisionRule {
  SoftMatchGroup match;
  uint32_t action_kind = SOFT_ACTION_DROP_FIELD;
  std::vector<uint32_t> subjects;
  int32_t rule_number = 0;
};

struct SoftMatrixRules {
  bool any_file_present = false;
  bool active = false;
  bool routing_file_present = false;
  bool routing_loaded = false;
  std::vector<SoftRoutingRule> routing_rules;
  bool decision_file_present = false;
  bool decision_loaded = false;
  std::vector<SoftDecisionRule> decision_rules;
};

// The first problem found in a document, as the editor reports it.
struct SoftMatrixIssue {
  char code[64] = {};
  char path[192] = {};
  char message[256] = {};
  bool warning = false;
};

// What a condition is evaluated against; each part may be missing.
struct FactContext {
  const ProxyFactSet *facts = nullptr;
  const EngineCapabilitySet *caps = nullptr;
  const RouteRequirements *requirements = nullptr;
};

// Compiles one document into `rules` (its routing or decision part). Strict:
// any problem refuses the document; lenient: a bad rule is skipped with a
// WARN line. 1 accepted, 0 refused.
int proxy_soft_matrix_parse(json_object *document, const char *array_key, uint32_t kind, bool strict,
                            const char *label, SoftMatrixRules *rules);
// Strict validation of an editor text (size, UTF-8, one JSON object, schema).
// 1 valid (possibly with a "semantic_noop" warning in `issue`), 0 invalid.
int proxy_soft_matrix_validate_text(const char *text, size_t length, uint32_t kind, SoftMatrixIssue *issue);

int soft_matrix_route_from_text(const char *text, uint32_t *route);
// "singbox" / "xray" for the matrix documents.
const char *soft_matrix_route_text(uint32_t route);

int proxy_fact_rule_matches(const SoftCondition &condition, const FactContext &context);
int proxy_soft_matrix_group_matches(const SoftMatchGroup &group, const FactContext &context);

// The routing pass on a selection the built-in rules made: the first matching
// rule narrows the candidates and may override the route.
void proxy_soft_matrix_apply_routing(const SoftRoutingRule &rule, RouteSelection *selection);
