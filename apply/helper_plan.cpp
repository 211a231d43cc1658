// Helper processes are not part of this build yet: the preparation parses
// the sections' proxies (which the engine's configuration needs) and refuses
// a configuration that needs a helper.
#include "apply/helper_plan.h"

#include <cstring>

#include "config/section_pools.h"
#include "core/logger.h"
#include "core/unavailable.h"

namespace {

bool section_needs_helper(const section_record &section) {
  static const char *const kHelperTypes[] = {"xray", "trusttunnel", "naive", "openflux", "fptn"};
  if (!section.enabled || !section.proxy_config_type) return false;
  for (const char *type : kHelperTypes)
    if (*section.proxy_config_type == type) return true;
  return false;
}

}  // namespace

int config_prepare_xray(config_record *config, helper_plan *plan) {
  if (!config || !plan) return -1;
  const int parsed = config_proxies_parse_all_sections(config, plan->cold_via_section_seed);
  if (parsed != 0) return parsed;
  for (const auto &section : config->sections) {
    if (section && section_needs_helper(*section)) {
      logger_log(LOG_LEVEL_ERR, "config_reload", "Section %s needs a helper process, which this build cannot run",
                 section->uci_name.c_str());
      feature_unavailable("config_reload", "helper processes");
      return -1;
    }
  }
  return 0;
}

int config_prepare_trusttunnel(config_record *, helper_plan *) { return 0; }
void openflux_assign_ports(config_record *, helper_plan *) {}
int config_prepare_naive(config_record *, helper_plan *) { return 0; }
int config_prepare_fptn(config_record *config, helper_plan *) { return config ? 0 : -1; }
