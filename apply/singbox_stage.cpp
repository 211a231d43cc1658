// The staged sing-box build and its per-proxy fallback (see singbox_stage.h).
#include "apply/singbox_stage.h"

#include "config/status_cache.h"
#include "core/daemon_state.h"
#include "core/logger.h"
#include "engine/config_check_cache.h"
#include "firewall/dnsmasq_nftset_files.h"
#include "firewall/endpoint_inventory.h"
#include "lists/community_mode.h"
#include "lists/work_dirs.h"
#include "singbox/singbox_batch_check.h"
#include "singbox/singbox_fallback.h"
#include "singbox/split_config_stage.h"

namespace {

constexpr const char *kModule = "config_processes";
constexpr int kCommunityApiV2 = 2;

// The rule-set work directory points into the stage for one call only.
struct rulesets_dir_override {
  explicit rulesets_dir_override(const char *dir) { disable_fakeip_set_rulesets_dir(dir); }
  ~rulesets_dir_override() { disable_fakeip_set_rulesets_dir(nullptr); }
  rulesets_dir_override(const rulesets_dir_override &) = delete;
  rulesets_dir_override &operator=(const rulesets_dir_override &) = delete;
};

bool has_section_without_fakeip(const config_record &config, const apply_build &build) {
  for (auto [s, b] : sections_with_builds(config, build))
    if (s && b.enabled && b.disable_fakeip) return true;
  return false;
}

// The dnsmasq set configurations of sections that run without FakeIP,
// written into the stage's rule-set directory. false on failure.
bool prepare_sections_without_fakeip(const config_record &config, const apply_build &build, const char *config_dir,
                                     const char *rulesets_dir) {
  if (!has_section_without_fakeip(config, build) || lists_community_mode() == kCommunityApiV2) return true;
  rulesets_dir_override into_stage(rulesets_dir);
  bool ok = disable_fakeip_prepare_dirs() == 0;
  int prepared = 0;
  for (size_t i = 0; ok && i < config.sections.size(); ++i) {
    int n = disable_fakeip_prepare_section(&config, config.sections[i].get(), build.sections[i], DISABLE_FAKEIP_WILDCARD);
    if (n < 0) ok = false;
    else prepared += n;
  }
  if (!ok) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to prepare disable_fakeip staged configs: config_dir=%s rulesets_dir=%s",
               config_dir, rulesets_dir ? rulesets_dir : "");
    return false;
  }
  logger_log(LOG_LEVEL_DEBUG, "disable_fakeip", "Prepared %d rule_set configs for disable_fakeip sections", prepared);
  return true;
}

}  // namespace

int singbox_stage_generate(const config_record *config, apply_build &build, const char *config_dir, const char *rulesets_dir) {
  if (!config || !config_dir || !*config_dir) return 0;
  if (!prepare_sections_without_fakeip(*config, build, config_dir, rulesets_dir)) return 0;
  rulesets_dir_override into_stage(rulesets_dir);
  logger_trace_enter("singbox_gen", "generate_split_config");
  const int ok = generate_split_config(config, build, config_dir, rulesets_dir);
  logger_trace_exit("singbox_gen", "generate_split_config", ok ? 0 : -1);
  return ok;
}

int singbox_regenerate_config_to_dir(const config_record *config, apply_build &build, const char *config_dir,
                                     const char *rulesets_dir, const char *status_path) {
  // What the build records lands in the stage's status file; the apply
  // publishes it after the cutover.
  struct status_into_stage {
    explicit status_into_stage(const char *path) { status_cache_set_path(path); }
    ~status_into_stage() { status_cache_set_path(nullptr); }
    status_into_stage(const status_into_stage &) = delete;
    status_into_stage &operator=(const status_into_stage &) = delete;
  } into_stage(status_path);
  if (singbox_stage_generate(config, build, config_dir, rulesets_dir) != 1) {
    // Its checks were cut short: there is nothing to fall back from.
    if (daemon_shutdown_requested.load()) {
      logger_log(LOG_LEVEL_INFO, kModule, "sing-box stage build interrupted by shutdown");
      return -1;
    }
    logger_log(LOG_LEVEL_WARN, kModule, "sing-box stage validation failed, trying per-proxy fallback");
    config_check_cache_invalidate(CONFIG_CHECK_SINGBOX);
    if (!config || !config_dir || !*config_dir) return -1;
    // The fallback checks every candidate alone: one batch first, so only
    // the refused ones cost a sing-box run of their own.
    singbox_batch_precheck(config, build, nullptr);
    int kept = 0, removed = 0;
    bool any = false;
    for (auto [s, sb] : sections_with_builds(*config, build))
      if (s && sb.enabled && singbox_section_per_proxy_fallback(s, sb, &kept, &removed) == 1) any = true;
    if (!any) {
      logger_log(LOG_LEVEL_ERR, kModule, "sing-box per-proxy fallback found no removable invalid candidate");
      return -1;
    }
    logger_log(LOG_LEVEL_WARN, kModule, "Per-proxy fallback kept %d sing-box candidate(s), removed %d", kept, removed);
    // The inventory was built from the proxies before the fallback.
    build.endpoint_inventory.reset();
    if (singbox_stage_generate(config, build, config_dir, rulesets_dir) != 1) {
      logger_log(LOG_LEVEL_ERR, kModule, "sing-box config re-generation failed after per-proxy fallback");
      return -1;
    }
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "sing-box config regenerated in %s", config_dir);
  return 0;
}
