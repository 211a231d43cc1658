// The row shape of the orchestrator's matrix and hardening case tables: a
// fixture proxy, optional soft matrix documents made active for the row, and
// what the route query and the emitter must then say. One runner prints one
// case line per label of the row.
#pragma once

#include <json-c/json.h>

#include <climits>
#include <cstdint>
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

// A route as the query's selection or the emitter's trace reports it.
struct route_expect {
  int candidates = -1;  // the query only
  uint32_t route = kAnyCode;
  uint32_t reason = kAnyCode;
  int xray_allowed = -1;
  uint32_t xray_reason = kAnyCode;
  const char *xray_rule = nullptr;
  int32_t soft_rule = kAnySoftRule;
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

inline json_expect json_absent(const char *path) { return {path, JSON_ABSENT}; }
inline json_expect json_present(const char *path) { return {path, JSON_PRESENT}; }
inline json_expect json_text(const char *path, const char *text) { return {path, JSON_TEXT, text}; }
inline json_expect json_int(const char *path, int64_t number) { return {path, JSON_INT, nullptr, number}; }
inline json_expect json_true(const char *path) { return {path, JSON_TRUE}; }

struct field_expect {
  uint32_t field = kAnyCode;
  uint32_t decision = DECISION_DROP;
  int reported = -1;
  uint32_t reason = kAnyCode;
};

enum : uint32_t { EMIT_VIA_SINGBOX = 0, EMIT_VIA_XRAY_BRIDGE = 1 };

struct emit_expect {
  uint32_t emitter = EMIT_VIA_SINGBOX;
  const char *tag = nullptr;
  const char *label = nullptr;  // the xray bridge's log label
  uint32_t status = kAnyCode;
  route_expect trace = {};
  std::vector<const char *> soft_subjects = {};  // each must be recorded
  int soft_count = -1;                           // exact number of soft decisions
  field_expect field = {};
  int outbound_present = -1;
  int emit_reject = -1;
  uint32_t emit_reject_reason = kAnyCode;
  const char *emit_reject_rule = nullptr;
  std::vector<json_expect> outbound = {};
};

// A soft matrix document written for the row under the environment's /tmp.
struct matrix_document {
  const char *file = nullptr;  // name under /tmp; none: that matrix stays off
  std::string text = {};
};

// What the installed sing-box must carry natively for the row's expected
// routes; a row whose needs are unmet is printed as skipped.
enum : uint32_t { NEEDS_NOTHING = 0, NEEDS_NATIVE_XHTTP = 1, NEEDS_NATIVE_MKCP = 2, NEEDS_NATIVE_HY2_REALM = 4 };

struct orchestrator_case {
  const char *query_label = nullptr;  // the route query's case, or none
  const char *emit_label = nullptr;   // the emitter's case, or none
  // When set, the emit's soft decisions are a case of their own.
  const char *soft_label = nullptr;
  void (*fixture)(ProxyConfig &) = nullptr;
  matrix_document routing = {};
  matrix_document decision = {};
  uint32_t needs = NEEDS_NOTHING;
  route_expect query = {};
  // With no query case of its own, a row may still check the route query as
  // a step of its emit case.
  bool query_before_emit = false;
  emit_expect emit = {};
};

// The standard fixture: vless to a fixture host on 443 with TLS and an SNI.
void orchestrator_standard_vless(ProxyConfig &p);

void orchestrator_run_cases(selftest_cases &cases, const std::vector<orchestrator_case> &rows);

// The comparisons the runner makes, for cases that do not fit a row.
void route_expect_compare(const route_expect &want, const route_seen &seen, std::vector<std::string> *wrong);
// The route query of the finalised fixture with the soft matrix on.
void route_query_compare(const route_expect &want, const ProxyConfig &fixture, std::vector<std::string> *wrong);
EmitResult emit_run(const emit_expect &want, const ProxyConfig &fixture);
void emit_expect_compare(const emit_expect &want, const EmitResult &r, std::vector<std::string> *wrong);
void json_expect_compare(json_object *root, const std::vector<json_expect> &want, std::vector<std::string> *wrong);
// Prints the case line and, under a failure, every mismatch.
bool orchestrator_report(selftest_cases &cases, const char *label, const std::vector<std::string> &wrong);

// Writes the documents and makes them the active matrices; switches both
// matrices off and removes the files when it ends.
class matrix_files_scope {
 public:
  matrix_files_scope(const matrix_document &routing, const matrix_document &decision);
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

// Soft matrix documents as one JSON line: conditions on facts, then a rule
// of one kind in a schema-1 document.
std::string soft_eq(const char *fact, const char *value);
std::string soft_eq(const char *fact, bool value);
std::string soft_protocol(const char *protocol);
std::string soft_transport(const char *transport);
std::string soft_decision_doc(const std::vector<std::string> &all, const char *action,
                              const std::vector<const char *> &subjects);
std::string soft_decision_doc_any(const std::vector<std::string> &any, const char *action,
                                  const std::vector<const char *> &subjects);
std::string soft_routing_doc(const std::vector<std::string> &all, const char *route);
std::string soft_routing_doc_any(const std::vector<std::string> &any, const char *route);
std::string soft_deny_doc(const std::vector<std::string> &all, const std::vector<const char *> &routes);

// 1 when the installed sing-box carries what the row needs.
bool orchestrator_needs_met(uint32_t needs, const ProxyConfig &fixture);

}  // namespace orchestrator_table
