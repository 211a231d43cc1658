// Pieces the orchestrator case sections share: the fixed fixture texts,
// fixture records built field by field, JSON lookups by dotted path and the
// detail lines that show a route or a trace under a failed case.
#pragma once

#include "engine/decision_trace.h"
#include "engine/route_selection.h"
#include "platform/json_ptr.h"
#include "proxy/proxy_config.h"
#include "selftest/case_report.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Fixture values: reserved example hosts and fixed texts, never real secrets.
inline constexpr const char *kFixtureHost = "proxy.example.com";
inline constexpr const char *kFixtureUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
inline constexpr const char *kFixturePassword = "fixture-password";
inline constexpr const char *kFixtureRealityKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
inline constexpr const char *kFixtureShortId = "0123456789abcdef";
constexpr int kFixturePort = 443;
// Shadowsocks user information: Base64 of "aes-256-gcm:fixture-password".
inline constexpr const char *kFixtureSsUserinfo = "YWVzLTI1Ni1nY206Zml4dHVyZS1wYXNzd29yZA";

// A fixture text with the fixture values in place of their placeholders
// (${UUID}, ${HOST}, ${PASSWORD}, ${REALITY_KEY}, ${SHORT_ID}, ${SS_USERINFO})
// and `document` in place of ${DOC}, percent-encoded as a link's query
// carries a JSON value.
std::string fixture_text(std::string_view pattern, std::string_view document = {});
// Every byte but [A-Za-z0-9._~-] as %XX.
std::string percent_encode(std::string_view text);

// A record at the fixture host and port with the type's credential (UUID or
// password), the transport and the security word (none or empty: not given);
// TLS and REALITY records carry the host as SNI.
ProxyConfigPtr fixture_record(proxy_type_t type, const char *transport, const char *security);
// A value with its state, as a parser would have stored it.
void fixture_set(proxy_field<std::string> &field, const char *value,
                 proxy_field_state value_state = proxy_field_state::set);

// The member at a dotted path of nested objects ("tls.utls.fingerprint"), or
// none.
json_object *json_at(json_object *root, const char *path);
// Its text when it is a string, else "" (absent, or another type).
std::string json_text_at(json_object *root, const char *path);
bool json_has(json_object *root, const char *path);
int json_int_at(json_object *root, const char *path, int fallback = -1);
// One line of JSON for a detail line (cut to a readable length).
std::string json_preview(json_object *value);

// Detail lines under a failed case.
void detail_selection(selftest_cases &cases, const RouteSelection &s);
void detail_trace(selftest_cases &cases, const DecisionTrace &t);
std::string state_text(const proxy_field<std::string> &field);

// The fields most cases compare, on one line ("(none)" for no record).
std::string record_summary(const ProxyConfig *r);
// A record parsed by a scheme's own parser or the dispatcher.
using link_parser_fn = ProxyConfigPtr (*)(std::string_view link);
ProxyConfigPtr dispatch_parse(std::string_view link);

// One case over one or more links: each link (a fixture_text pattern, with
// its document where it has one) parsed by its parser, then the expectation
// on the records (none where a parser refused); on failure one detail line
// per record. Tables of cases are constant data.
using parsed_records = std::vector<ProxyConfigPtr>;
struct link_input {
  link_parser_fn parse;
  const char *link;
  const char *document = nullptr;
};
struct link_case {
  const char *label;
  std::initializer_list<link_input> links;
  bool (*expect)(const parsed_records &) = nullptr;
};
void run_link_case(selftest_cases &cases, const link_case &c);
bool all_present(const parsed_records &records);
bool all_absent(const parsed_records &records);

// Whether the installed sing-box carries the transport ("xhttp" or "kcp")
// natively, as the orchestrator's own probe sees it: cases whose expected
// route needs it are skipped on a sing-box without it.
bool singbox_carries_natively(const char *transport);
