// The private helper stage of a cold carrier (see bootstrap_carrier_helpers.h).
#include "apply/bootstrap_carrier_helpers.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "apply/bootstrap_carrier_live.h"
#include "apply/bootstrap_policy.h"
#include "apply/helper_prepare.h"
#include "apply/helper_reconcile.h"
#include "config/config_record.h"
#include "config/section_record.h"
#include "config/section_utils.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "singbox/singbox_dns.h"
#include "xray/xray_bridge_runtime.h"

namespace {

constexpr const char *kModule = "bootstrap_backend";

bool usable(const section_record *s, const section_build &b) {
  return s && b.enabled && s->connection_type != SECTION_TYPE_BLOCK;
}

bool owns(const config_record *config, const section_record *section) {
  for (const auto &s : config->sections)
    if (s.get() == section) return true;
  return false;
}

// The position of the named section in the record; none when absent.
std::optional<size_t> find_owned(const config_record *config, const std::string &name) {
  for (size_t i = 0; i < config->sections.size(); ++i)
    if (config->sections[i] && config->sections[i]->uci_name == name) return i;
  return std::nullopt;
}

bool helpers_wanted(const helper_plan &plan) {
  return plan.xray_needed || plan.trusttunnel_active || plan.naive_active || plan.fptn_active;
}

// The fresh directory and its helper subdirectories; the helper files hold
// credentials, so everything is owner-only.
bool make_dirs(bootstrap_helper_stage *stage) {
  if (mkdir_p(env_path("/tmp/kestrelix").c_str(), 0755) != 0) return false;
  std::string path = env_path(BOOTSTRAP_HELPER_STAGE_TEMPLATE);
  if (!mkdtemp(path.data())) return false;
  stage->dir = path;
  for (const char *sub : {"xray.d", "trusttunnel", "naive"})
    if (mkdir_one((path + "/" + sub).c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

bootstrap_helper_stage::~bootstrap_helper_stage() { bootstrap_helper_stage_reset(this); }

void bootstrap_helper_stage_reset(bootstrap_helper_stage *stage) {
  if (!stage) return;
  if (!stage->dir.empty()) fs_remove_tree(stage->dir.c_str());
  stage->dir.clear();
  stage->plan = helper_plan{};
  stage->reconcile_needed = false;
  stage->reason.clear();
}

int bootstrap_helper_stage_prepare(bootstrap_helper_stage *stage) {
  if (!stage || !stage->config || !stage->build || stage->target.empty() || stage->config->sections.empty()) return -1;
  // The scoped configuration is the whole of the stage: the runtime's
  // carrier section gets no bridge of this plan and its xray state is not
  // written from here.
  xray_bootstrap_hooks_hidden private_helpers;
  const bool first = !stage->prepared;
  bootstrap_helper_stage_reset(stage);
  stage->prepared = true;
  if (!make_dirs(stage)) {
    bootstrap_helper_stage_reset(stage);
    logger_log(LOG_LEVEL_ERR, kModule, "Bootstrap via section: failed to initialize helper stage dirs");
    return -1;
  }
  helper_plan &plan = stage->plan;
  plan.staged_xray_dir = stage->dir + "/xray.d";
  plan.staged_trusttunnel_dir = stage->dir + "/trusttunnel";
  plan.staged_naive_config = stage->dir + "/naive/config.json";
  // The runtime carrying the daemon now is not this start's to drop.
  plan.keep_temporary_bootstrap = true;
  plan.cold_via_section_seed = first && stage->target != BOOTSTRAP_WHITELIST_SECTION;
  config_record *config = stage->config;
  apply_build &build = *stage->build;
  // A later preparation follows a per-proxy fallback: the pools it pruned
  // must not be parsed back from their sources.
  if (!first)
    for (section_build &b : build.sections) b.pool_kept = true;
  if (config_prepare_xray(config, build, &plan) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Bootstrap via section: failed to prepare helper proxy runtime");
    bootstrap_helper_stage_reset(stage);
    return -1;
  }
  config_prepare_trusttunnel(config, build, &plan);
  config_prepare_naive(config, build, &plan);
  config_prepare_fptn(config, build, &plan);

  if (singbox_live_config_present()) {
    if (!helpers_wanted(plan)) return 0;
    stage->reason = "warm bootstrap requires helper changes deferred to full cutover";
    logger_log(LOG_LEVEL_WARN, kModule,
               "Bootstrap via section: refusing helper-backed temporary runtime while main sing-box is active");
    bootstrap_helper_stage_reset(stage);
    return -1;
  }
  char reason[HELPER_REASON_MAX] = "";
  if (helper_runtime_changes(config, build, &plan, reason) != 1 && helper_readiness_check(config, build, &plan, reason) != 1)
    return 0;
  if (runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED) == 1) {
    logger_log(LOG_LEVEL_WARN, kModule, "Bootstrap via section: helper reconcile skipped (sing-box manually stopped, reason=%s)",
               reason[0] ? reason : "helper_runtime_unavailable");
    bootstrap_helper_stage_reset(stage);
    return -1;
  }
  stage->reconcile_needed = true;
  stage->reason = reason;
  return 1;
}

int bootstrap_via_section_scope_cold(config_record *config, apply_build &build, const section_record *target,
                                     const section_build &b, const singbox_dns_profile *profile,
                                     bootstrap_helper_stage *stage, const section_record **effective,
                                     section_build **effective_build) {
  if (!config || !target || !profile || !stage || !effective || !effective_build) return -1;
  *effective = nullptr;
  *effective_build = nullptr;
  bootstrap_helper_stage_reset(stage);
  std::vector<std::string> names{target->uci_name};
  auto add = [&](const std::string &name) {
    for (const std::string &n : names)
      if (n == name) return;
    names.push_back(name);
  };
  if (profile->uses_global && text_set(config->dns_main_outbound)) {
    std::optional<size_t> s = find_owned(config, *config->dns_main_outbound);
    if (!s || !usable(config->sections[*s].get(), build.sections[*s])) {
      logger_log(LOG_LEVEL_WARN, kModule, "Bootstrap via section: dns-main dependency %s is unavailable",
                 config->dns_main_outbound->c_str());
      return -1;
    }
    add(*config->dns_main_outbound);
  }
  if (profile->uses_global && dns_type_is_encrypted(profile->type ? profile->type : "udp") &&
      text_set(config->dns_bootstrap_outbound)) {
    std::optional<size_t> s = find_owned(config, *config->dns_bootstrap_outbound);
    if (!s || !usable(config->sections[*s].get(), build.sections[*s])) {
      logger_log(LOG_LEVEL_ERR, kModule, "Bootstrap via section: bootstrap-dns dependency %s is unavailable",
                 config->dns_bootstrap_outbound->c_str());
      return -1;
    }
    add(*config->dns_bootstrap_outbound);
  }
  // The starter's record becomes the scoped one: only the dependencies, so
  // the helper plan covers nothing the carrier does not dial. A target that
  // is not one of its sections (the whitelist carrier's, shared with its
  // caller's snapshot) goes in as a private copy whose pool stays as built.
  std::vector<config_section_ptr> scoped;
  std::vector<section_build> scoped_builds;
  for (const std::string &name : names) {
    std::optional<size_t> s =
        name == target->uci_name && !owns(config, target) ? std::nullopt : find_owned(config, name);
    if (s) {
      scoped.push_back(std::move(config->sections[*s]));
      scoped_builds.push_back(std::move(build.sections[*s]));
    } else if (name == target->uci_name) {
      standalone_section copy = bootstrap_section_clone(target, b);
      if (!copy.section) {
        logger_log(LOG_LEVEL_ERR, kModule, "Bootstrap via section: failed to clone dependency %s", name.c_str());
        return -1;
      }
      copy.build.pool_kept = true;
      scoped.push_back(std::move(copy.section));
      scoped_builds.push_back(std::move(copy.build));
    } else {
      continue;
    }
    scoped.back()->failover_enabled = false;
    scoped_builds.back().failover_enabled = false;
  }
  if (scoped.empty() || scoped.front()->uci_name != target->uci_name) {
    logger_log(LOG_LEVEL_ERR, kModule, "Bootstrap via section: failed to scope cold dependencies");
    return -1;
  }
  config->sections = std::move(scoped);
  build.sections = std::move(scoped_builds);
  *effective = config->sections.front().get();
  *effective_build = &build.sections.front();
  stage->config = config;
  stage->build = &build;
  stage->target = target->uci_name;
  stage->prepared = false;
  if (bootstrap_helper_stage_prepare(stage) < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Bootstrap via section: cold helper runtime is unavailable, skipping via section");
    return -1;
  }
  return 0;
}
