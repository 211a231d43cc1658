// The command `check` (see check_config.h): load the configuration, run the
// offline part of the apply's section and proxy parse on it, and report what
// it holds and which sections the apply would skip or degrade.
#include "cli/check_config.h"

#include <json-c/json.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/catch_all.h"
#include "config/config_loader.h"
#include "config/section_pools.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "singbox/build_facts.h"
#include "singbox/config_build.h"
#include "singbox/section_build.h"
#include "singbox/section_groups.h"
#include "singbox/section_list_loaders.h"
#include "singbox/singbox_config_model.h"

namespace {

constexpr const char *kModule = "check";
constexpr const char *kPackage = "kestrelix";

// What the apply would do to one section, with the reasons it would log.
struct section_verdict {
  std::string name;
  bool skipped = false;
  std::vector<std::string> reasons;
};

// The loader answers a missing or empty package with an empty record; the
// daemon refuses both, so the check does too, naming the file.
bool package_holds_sections() {
  std::string reason;
  if (kx_uci_package_loads(kPackage, &reason, true) == 0) return true;
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to load UCI package kestrelix: %s", reason.c_str());
  return false;
}

void add_reason(section_verdict &verdict, const std::string &reason) {
  if (!reason.empty()) verdict.reasons.push_back(reason);
}

// A single-proxy section gets its pool as the apply fills it, then its proxy
// as the build takes it; without one the build skips the section.
void judge_single_proxy(const section_record *s, section_build &b, const config_record *config, section_verdict &verdict) {
  config_proxies_build_single_source(s, b, config);
  if (!b.enabled) return;
  ProxyConfigPtr parsed;
  std::string refusal;
  if (singbox_section_single_proxy(s, b, parsed, refusal)) return;
  verdict.skipped = true;
  add_reason(verdict, refusal);
}

// The build refuses a custom outbound whose JSON it cannot take.
void judge_custom_outbound(const section_record *s, const section_build &b, section_verdict &verdict) {
  std::string refusal;
  if (singbox_section_custom_outbound(s, b, s->uci_name.c_str(), refusal)) return;
  verdict.skipped = true;
  add_reason(verdict, refusal);
}

bool urltest_has_interfaces(const section_record *s) {
  return s->urltest_extra_vpn_interfaces_enabled && !s->urltest_extra_vpn_interfaces.empty();
}

// Each link the member build cannot parse is dropped from the group; with no
// link left and no interface to join it, the group has no member and the
// build skips the section.
void judge_urltest(const section_record *s, section_verdict &verdict) {
  int parsed = 0;
  const std::vector<std::string> refusals = singbox_urltest_link_refusals(s, &parsed);
  for (const std::string &refusal : refusals) add_reason(verdict, refusal);
  if (!refusals.empty() && parsed == 0 && !urltest_has_interfaces(s)) verdict.skipped = true;
}

section_verdict judge_section(const section_record *s, section_build &b, const config_record *config,
                              const apply_build &build) {
  section_verdict verdict;
  verdict.name = s->uci_name;
  if (singbox_section_builds_single_proxy(s, b)) judge_single_proxy(s, b, config, verdict);
  if (singbox_section_builds_custom_outbound(s, b)) judge_custom_outbound(s, b, verdict);
  if (singbox_section_builds_urltest_group(s, b)) judge_urltest(s, verdict);
  if (verdict.skipped && s == config_find_catch_all_section(config, build)) add_reason(verdict, SINGBOX_CATCH_ALL_BUILD_FAILED);
  // Switched off for this apply, at load or by the pool (never by the user).
  if (!b.enabled && b.runtime_disabled) {
    verdict.skipped = true;
    add_reason(verdict, b.runtime_disabled_reason ? *b.runtime_disabled_reason : std::string());
  }
  if (!b.enabled || verdict.skipped) return verdict;
  for (bool from_text : {false, true})
    for (const std::string &entry : section_user_subnet_entries(s, from_text).invalid)
      add_reason(verdict, section_subnet_refusal(entry));
  return verdict;
}

std::string fakeip_line(const config_record *config, const apply_build &build) {
  if (!config_fakeip_in_use(config, build)) return "disabled";
  std::string line = std::string("enabled (") + SING_BOX_FAKEIP_INET4_RANGE;
  if (build.global.ipv6_effective) line += std::string(", ") + SING_BOX_FAKEIP_INET6_RANGE;
  return line + ")";
}

// The names of the sections the loader refused; the number of them.
int print_loader_skipped(const config_record *config) {
  const config_list &skipped = config->invalid_sections_skipped;
  if (skipped.empty()) return 0;
  size_t n = skipped.size();
  printf("Warning: skipped invalid sections: %d\n", static_cast<int>(n));
  for (const auto &name : skipped)
    if (!name.empty()) printf("  - %s\n", name.c_str());
  return static_cast<int>(n);
}

// One line per section the apply would skip or degrade; the number skipped.
int print_verdicts(const std::vector<section_verdict> &verdicts) {
  int skipped = 0;
  for (const section_verdict &v : verdicts) {
    if (!v.skipped && v.reasons.empty()) continue;
    std::string reasons;
    for (const std::string &r : v.reasons) reasons += (reasons.empty() ? "" : "; ") + r;
    printf("Warning: section %s would be %s: %s\n", v.name.c_str(), v.skipped ? "skipped" : "degraded",
           reasons.c_str());
    if (v.skipped) ++skipped;
  }
  return skipped;
}

}  // namespace

int cli_check_config(int verbose) {
  if (verbose) printf("Checking Kestrelix configuration...\n");
  config_record_ptr config = config_load_from_uci();
  if (config && !package_holds_sections()) config.reset();
  if (!config) {
    fprintf(stderr, "Error: Failed to load configuration\n");
    return 1;
  }
  std::vector<section_verdict> verdicts;
  apply_build build(*config);  // what the load marked, as an apply would start from it
  for (auto [s, sb] : sections_with_builds(*config, build))
    if (s) verdicts.push_back(judge_section(s, sb, config.get(), build));

  printf("Configuration valid\n");
  printf("  Sections: %d\n", config->section_count());
  printf("  FakeIP: %s\n", fakeip_line(config.get(), build).c_str());
  printf("  Clash API: %s (port %d)\n", config->clash_api_enabled ? "enabled" : "disabled", config->clash_api_port);
  printf("  TPROXY port: %d\n", static_cast<int>(config->tproxy_port));
  const int skipped = print_loader_skipped(config.get()) + print_verdicts(verdicts);
  if (skipped == 0) return 0;
  fflush(stdout);
  fprintf(stderr, "Error: %d section(s) would be skipped by the apply\n", skipped);
  return 1;
}
