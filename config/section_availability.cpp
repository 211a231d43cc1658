// Section availability after the pools are built: a section that expected
// subscription proxies and has none is switched off for this apply, and every
// concerned section's state is reported.
#include <atomic>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "config/section_pools.h"
#include "config/section_record.h"
#include "config/section_utils.h"
#include "core/logger.h"
#include "core/validators.h"

namespace {

constexpr const char *kModule = "config_proxies";
std::atomic<config_proxies_report_fn> g_reporter{nullptr};

bool has_fallback_interface(const section_record *s) {
  if (!s->subscription_extra_vpn_interfaces_enabled) return false;
  for (const auto &name : s->subscription_extra_vpn_interfaces)
    if (is_valid_interface_name(name.c_str())) return true;
  return false;
}

bool concerned(const section_record *s, const section_build &b) {
  bool urls = !s->subscription_url.empty();
  bool extras = s->subscription_extra_proxy_links_enabled && !s->subscription_extra_proxy_links.empty();
  return urls || extras || b.subscription_all_filtered;
}

}  // namespace

void config_proxies_set_availability_reporter(config_proxies_report_fn fn) { g_reporter.store(fn); }

int config_proxies_disable_empty_sections(const config_record *config, apply_build &build) {
  if (!config) return 0;
  int count = int(config->sections.size());
  for (auto [s, b] : sections_with_builds(*config, build)) {
    if (!b.enabled || !concerned(s, b) || has_fallback_interface(s)) continue;
    bool empty = b.parsed_proxies.empty();
    if (empty) {
      if (b.subscription_all_filtered) {
        logger_log(LOG_LEVEL_WARN, kModule, "Section %s: all parsed proxies were excluded by filters, disabling section",
                   s->uci_name.c_str());
        section_disable_for_apply(b, "all proxies were excluded by filters");
      } else {
        logger_log(LOG_LEVEL_ERR, kModule,
                   "Section %s: subscription failed — no proxies from selected transport or cache, disabling section",
                   s->uci_name.c_str());
        section_disable_for_apply(b, "subscription failed: no working proxies");
      }
    }
    if (config_proxies_report_fn report = g_reporter.load()) {
      const char *label = s->display_name && !s->display_name->empty() ? s->display_name->c_str() : s->uci_name.c_str();
      report("section.availability", s->uci_name.c_str(), label, 1, empty ? 0 : 1, "no_working_proxies");
    }
  }
  return count;
}
