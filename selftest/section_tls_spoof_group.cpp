// The section TLS spoof group: the route options a section's TLS spoofing
// adds to its route rule, with the engine version gate and the FPTN gates.
#include <json-c/json.h>

#include <cstring>

#include "config/config_record.h"
#include "config/section_record.h"
#include "config/section_utils.h"
#include "platform/json_ptr.h"
#include "selftest/case_report.h"
#include "selftest/selftest_groups.h"

namespace {

constexpr const char *kSni = "allowed.example";

struct tls_spoof_case {
  const char *label;
  bool singbox_1_14;
  const char *method;       // section option; nullptr when unset
  const char *proxy_type;   // nullptr when unset
  bool failover_enabled;
  bool failover_runtime_disabled;
  const char *expected_sni;     // nullptr: no TLS spoof options
  const char *expected_method;
};

constexpr tls_spoof_case kCases[] = {
    {"section TLS spoof route options", true, "wrong-checksum", nullptr, false, false, kSni, "wrong-checksum"},
    {"section TLS spoof default method", true, nullptr, nullptr, false, false, kSni, "wrong-sequence"},
    {"section TLS spoof version gate", false, "wrong-checksum", nullptr, false, false, nullptr, nullptr},
    {"section TLS spoof standalone FPTN gate", true, "wrong-checksum", "fptn", false, false, nullptr, nullptr},
    {"section TLS spoof FPTN failover route", true, "wrong-checksum", "fptn", true, false, kSni, "wrong-checksum"},
    {"section TLS spoof disabled FPTN failover gate", true, "wrong-checksum", "fptn", true, true, nullptr, nullptr},
};

const char *member_text(json_object *object, const char *key) {
  json_object *value = nullptr;
  return json_object_object_get_ex(object, key, &value) ? json_object_get_string(value) : nullptr;
}

bool same_text(const char *seen, const char *expected) {
  if (!seen || !expected) return seen == expected;
  return strcmp(seen, expected) == 0;
}

void run_case(selftest_cases &cases, const tls_spoof_case &c) {
  config_record config;
  config.singbox_at_least_1_14 = c.singbox_1_14;
  config.singbox_tls_spoof = c.singbox_1_14;
  section_record section;
  section.uci_name = "spoof_section";
  section.tls_spoof = kSni;
  if (c.method) section.tls_spoof_method = c.method;
  if (c.proxy_type) section.proxy_config_type = c.proxy_type;
  section.failover_enabled = c.failover_enabled;
  section_build b;
  section_build_start(b, section);
  b.failover_runtime_disabled = c.failover_runtime_disabled;
  json_ptr rule(json_object_new_object());
  if (!rule) {
    cases.fail("%s", c.label);
    return;
  }
  section_add_tls_spoof_options(rule.get(), &config, &section, b);
  const char *sni = member_text(rule.get(), "tls_spoof");
  const char *method = member_text(rule.get(), "tls_spoof_method");
  if (!cases.check(same_text(sni, c.expected_sni) && same_text(method, c.expected_method), "%s", c.label))
    cases.detail("tls_spoof=%s tls_spoof_method=%s", sni ? sni : "(none)", method ? method : "(none)");
}

}  // namespace

int selftests_section_tls_spoof() {
  selftest_cases cases;
  for (const tls_spoof_case &c : kCases) run_case(cases, c);
  return cases.summary("section_tls_spoof");
}
