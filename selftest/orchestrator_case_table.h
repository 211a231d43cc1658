// The row shape of the orchestrator's matrix and hardening case tables: a
// fixture proxy, optional soft matrix documents made active for the row, and
// what the route query and the emitter must then say. One runner prints one
// case line per label of the row. Rows are constant data: their lists are
// std::initializer_list members, whose arrays live as long as a table that
// is a constant at namespace scope.
#pragma once

#include <json-c/json.h>

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "engine/decision_trace.h"
#include "engine/emit_result.h"
#include "engine/route_selection.h"
#include "proxy/proxy_config.h"
#include "selftest/case_report.h"

namespace orchestrator_table {

// A value a row leaves unchecked.
constexpr uint32_t kAnyCode = UINT32_MAX;
constexpr int32_t kAnySoftRule = INT32_MIN;

// A route as the query's selection or the emitter's trace reports it. The
// numbers come before the texts, so that a row of a table carries no
// padding.
struct route_expect {
  int candidates = -1;  // the query only
  uint32_t route = kAnyCode;
  uint32_t reason = kAnyCode;
  int xray_allowed = -1;
  uint32_t xray_reason = kAnyCode;
  int32_t soft_rule = kAnySoftRule;
  const char *xray_rule = nullptr;
  const char *rule = nullptr;  // the route rule
};

// What a route query or an emitter's trace reported.
struct route_seen {
  int candidates = -1;
  uint32_t route = ROUTE_REJECT;
  uint32_t reason = REASON_NONE;
  const char *rule = nullptr;
  uint8_t xray_allowed = 0;
  uint32_t xray_reason = REASON_NONE;
  const char *xray_rule = nullptr;
  int32_t soft_rule = -1;
};
route_seen route_seen_of(const RouteSelection &s);
route_seen route_seen_of(const DecisionTrace &t);

enum : uint32_t { JSON_ABSENT, JSON_PRESENT, JSON_TEXT, JSON_INT, JSON_TRUE, JSON_ARRAY_OF_ONE_TEXT };

// One value of an emitted outbound, by a '/'-separated path.
struct json_expect {
  const char *path;
  uint32_t kind;
  const char *text = nullptr;
  int64_t number = 0;
};

constexpr json_expect json_absent(const char *path) { return {path, JSON_ABSENT}; }
constexpr json_expect json_present(const char *path) { return {path, JSON_PRESENT}; }
constexpr json_expect json_text(const char *path, const char *text) { return {path, JSON_TEXT, text}; }
constexpr json_expect json_int(const char *path, int64_t number) { return {path, JSON_INT, nullptr, number}; }
constexpr json_expect json_true(const char *path) { return {path, JSON_TRUE}; }

struct field_expect {
  uint32_t field = kAnyCode;
  uint32_t decision = DECISION_DROP;
  int reported = -1;
  uint32_t reason = kAnyCode;
};

enum : uint32_t { EMIT_VIA_SINGBOX = 0, EMIT_VIA_XRAY_BRIDGE = 1 };

struct emit_expect {
  const char *tag = nullptr;
  const char *label = nullptr;  // the xray bridge's log label
  uint32_t emitter = EMIT_VIA_SINGBOX;
  uint32_t status = kAnyCode;
  route_expect trace = {};
  std::initializer_list<const char *> soft_subjects = {};  // each must be recorded
  int soft_count = -1;                                     // exact number of soft decisions
  field_expect field = {};
  int outbound_present = -1;
  int emit_reject = -1;
  uint32_t emit_reject_reason = kAnyCode;
  const char *emit_reject_rule = nullptr;
  std::initializer_list<json_expect> outbound = {};
};

// One condition of a soft matrix rule: a fact equal to a text or to a flag,
// or (no fact) a condition written out as JSON, for those the load refuses.
struct soft_condition {
  const char *fact = nullptr;
  const char *text = nullptr;
  int flag = -1;
  const char *json = nullptr;
};

constexpr soft_condition soft_eq(const char *fact, const char *value) { return {.fact = fact, .text = value}; }
constexpr soft_condition soft_eq(const char *fact, bool value) { return {.fact = fact, .flag = value}; }
constexpr soft_condition soft_protocol(const char *protocol) { return soft_eq("proxy.protocol", protocol); }
constexpr soft_condition soft_transport(const char *transport) { return soft_eq("proxy.transport", transport); }
constexpr soft_condition soft_condition_json(const char *json) { return {.json = json}; }

// A soft matrix document of one rule, written for the row under the
// environment's /tmp: a decision rule (an action on subjects) goes to the
// decision matrix, a routing rule (a route, or routes denied) to the routing
// matrix. The rule matches all of its conditions, or any of `any`.
struct matrix_document {
  const char *file = nullptr;  // name under /tmp
  std::initializer_list<soft_condition> all = {};
  std::initializer_list<soft_condition> any = {};
  const char *action = nullptr;
  std::initializer_list<const char *> subjects = {};
  const char *route = nullptr;
  std::initializer_list<const char *> deny_routes = {};
};

// The document as the matrix file holds it.
std::string matrix_document_text(const matrix_document &doc);

// What the installed sing-box must carry natively for the row's expected
// routes; a row whose needs are unmet is printed as skipped.
enum : uint32_t { NEEDS_NOTHING = 0, NEEDS_NATIVE_XHTTP = 1, NEEDS_NATIVE_MKCP = 2, NEEDS_NATIVE_HY2_REALM = 4 };

struct orchestrator_case {
  const char *query_label = nullptr;  // the route query's case, or none
  const char *emit_label = nullptr;   // the emitter's case, or none
  // When set, the emit's soft decisions are a case of their own.
  const char *soft_label = nullptr;
  void (*fixture)(ProxyConfig &) = nullptr;
  // The soft matrices made active for the row (none: both stay off).
  std::initializer_list<matrix_document> matrices = {};
  uint32_t needs = NEEDS_NOTHING;
  // With no query case of its own, a row may still check the route query as
  // a step of its emit case.
  bool query_before_emit = false;
  route_expect query = {};
  emit_expect emit = {};
};

// The standard fixture: vless to a fixture host on 443 with TLS and an SNI.
void orchestrator_standard_vless(ProxyConfig &p);

void orchestrator_run_cases(selftest_cases &cases, std::span<const orchestrator_case> rows);

// The comparisons the runner makes, for cases that do not fit a row.
void route_expect_compare(const route_expect &want, const route_seen &seen, std::vector<std::string> *wrong);
// The route query of the finalised fixture with the soft matrix on.
void route_query_compare(const route_expect &want, const ProxyConfig &fixture, std::vector<std::string> *wrong);
EmitResult emit_run(const emit_expect &want, const ProxyConfig &fixture);
void emit_expect_compare(const emit_expect &want, const EmitResult &r, std::vector<std::string> *wrong);
void json_expect_compare(json_object *root, std::initializer_list<json_expect> want, std::vector<std::string> *wrong);
// Prints the case line and, under a failure, every mismatch.
bool orchestrator_report(selftest_cases &cases, const char *label, const std::vector<std::string> &wrong);

// Writes the documents and makes them the active matrices; switches both
// matrices off and removes the files when it ends.
class matrix_files_scope {
 public:
  explicit matrix_files_scope(std::initializer_list<matrix_document> documents);
  ~matrix_files_scope();
  matrix_files_scope(const matrix_files_scope &) = delete;
  matrix_files_scope &operator=(const matrix_files_scope &) = delete;
  // Empty when every file was written, else the path that failed.
  const std::string &failed_path() const { return failed_; }

 private:
  std::string routing_path_;
  std::string decision_path_;
  std::string failed_;
};

// 1 when the installed sing-box carries what the row needs.
bool orchestrator_needs_met(uint32_t needs, const ProxyConfig &fixture);

}  // namespace orchestrator_table
