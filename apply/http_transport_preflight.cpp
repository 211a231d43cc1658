// The HTTP transport preflight and the bootstrap confirmation (see
// http_transport_preflight.h).
#include "apply/http_transport_preflight.h"

#include <optional>
#include <string>

#include "apply/bootstrap_carrier.h"
#include "apply/bootstrap_carrier_live.h"
#include "apply/bootstrap_jobs.h"
#include "apply/bootstrap_policy.h"
#include "apply/bootstrap_runtime.h"
#include "apply/bootstrap_via_section.h"
#include "apply/config_apply_lock.h"
#include "apply/post_apply.h"
#include "apply/singbox_process.h"
#include "config/config_loader.h"
#include "config/config_record.h"
#include "config/section_record.h"
#include "config/whitelist_source.h"
#include "core/daemon_state.h"
#include "core/dns_servers.h"
#include "core/http_client.h"
#include "core/http_fallback.h"
#include "core/http_transport_state.h"
#include "core/logger.h"
#include "singbox/singbox_dns.h"

namespace {

constexpr const char *kModule = "config_reload";
constexpr int kBootstrapConnectS = 5, kBootstrapTotalS = 10;

struct probe_outcome {
  bool ok = false;
  std::string base;
  bool fallback = false;
  long http_code = 0;
  http_error_info_t error;
};

probe_outcome probe(const char *proxy, int connect_s, int total_s) {
  probe_outcome out;
  out.ok = generate204_probe(proxy, connect_s, total_s, &out.base, &out.fallback, &out.error, &out.http_code);
  return out;
}

// What one run found and where it ends.
struct preflight_run {
  std::string label;
  config_record_ptr config;
  bool forced = false;
  bool direct_ok = false;
  int level = LOG_LEVEL_ERR;  // WARN when direct works (the bootstrap is optional)
  int port = BOOTSTRAP_CARRIER_PORT;
  std::string previous_section;
  std::string mode = "bootstrap";
  std::string section;
  probe_outcome last;  // the last bootstrap probe
  bool have_last = false;
};

bool bootstrap_probe(preflight_run &run, const std::string &proxy) {
  run.last = probe(proxy.c_str(), kBootstrapConnectS, kBootstrapTotalS);
  run.have_last = true;
  return run.last.ok;
}

// Step: no verified bootstrap.
void finish_unverified(preflight_run &run) {
  const char *l = run.label.c_str();
  if (!run.direct_ok) {
    http_transport_set_state(HTTP_TRANSPORT_UNAVAILABLE);
    const bool details = run.have_last && run.last.error.set;
    const http_error_info_t &e = run.last.error;
    if (run.forced && details)
      logger_log(LOG_LEVEL_ERR, kModule, "HTTP transport preflight (%s): forced Via Section unavailable: %s (curl %ld, http %ld, url %s)",
                 l, e.message.c_str(), long(e.curl_code), e.http_code, e.url.c_str());
    else if (run.forced)
      logger_log(LOG_LEVEL_ERR, kModule, "HTTP transport preflight (%s): forced Via Section unavailable", l);
    else if (details)
      logger_log(LOG_LEVEL_ERR, kModule, "HTTP transport preflight (%s): direct and bootstrap unavailable: %s (curl %ld, http %ld, url %s)",
                 l, e.message.c_str(), long(e.curl_code), e.http_code, e.url.c_str());
    else
      logger_log(LOG_LEVEL_ERR, kModule, "HTTP transport preflight (%s): direct and configured bootstrap unavailable", l);
    return;
  }
  if (bootstrap_runtime_unconfirmed_matches(run.config.get())) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "HTTP transport preflight (%s): optional bootstrap is not ready yet; retaining it in the main runtime for "
               "URLTest recovery",
               l);
    return;
  }
  // Pending with nothing: the apply omits the bootstrap.
  bootstrap_runtime_omit_prepared();
  logger_log(LOG_LEVEL_WARN, kModule,
             "HTTP transport preflight (%s): optional bootstrap is unavailable and will be omitted; keeping direct selected", l);
}

// Step: a verified bootstrap.
void finish_verified(preflight_run &run) {
  const char *via = run.last.base.empty() ? "<unknown>" : run.last.base.c_str();
  const char *section = run.section.empty() ? "n/a" : run.section.c_str();
  if (run.direct_ok) {
    logger_log(LOG_LEVEL_INFO, kModule,
               "HTTP transport preflight (%s): verified optional bootstrap mode=%s section=%s via %s (HTTP %ld); keeping "
               "direct selected",
               run.label.c_str(), run.mode.c_str(), section, via, run.last.http_code);
    return;
  }
  http_transport_set_state(run.last.fallback ? HTTP_TRANSPORT_BOOTSTRAP_FALLBACK : HTTP_TRANSPORT_BOOTSTRAP_PRIMARY);
  logger_log(LOG_LEVEL_WARN, kModule, "HTTP transport preflight (%s): selected bootstrap mode=%s section=%s via %s (HTTP %ld)",
             run.label.c_str(), run.mode.c_str(), section, via, run.last.http_code);
}

// The live merged runtime, when it can serve: true when verified.
enum class live_result { none, verified, unconfirmed_stop, failed };

live_result try_live_merged(preflight_run &run) {
  std::optional<bootstrap_runtime> live = bootstrap_runtime_live_merged();
  if (!live || (run.direct_ok && !bootstrap_runtime_live_matches_config(run.config.get()))) return live_result::none;
  run.mode = live->mode == BOOTSTRAP_MODE_VIA_SECTION ? "via_section" : "whitelist";
  run.section = run.previous_section;
  const std::string proxy = bootstrap_runtime_proxy_url().value_or(BOOTSTRAP_PROXY_URL);
  const bool unconfirmed = bootstrap_runtime_unconfirmed_matches(run.config.get());
  if (bootstrap_probe(run, proxy)) {
    if (unconfirmed) bootstrap_runtime_confirm("lifecycle generate_204 probe");
    logger_log(LOG_LEVEL_DEBUG, kModule, "Startup bootstrap connectivity probe reused live merged runtime (mode=%s)",
               run.mode.c_str());
    return live_result::verified;
  }
  if (unconfirmed) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "Startup bootstrap connectivity probe: merged bootstrap runtime is still unconfirmed; skipping duplicate "
               "temporary runtime acquisition");
    return live_result::unconfirmed_stop;
  }
  logger_log(run.level, kModule,
             "Startup bootstrap connectivity probe through live merged runtime failed; trying configured bootstrap "
             "acquisition");
  return live_result::failed;
}

// Via-section: true when a candidate's carrier was verified and retained.
bool try_via_section(preflight_run &run) {
  const config_record *config = run.config.get();
  const apply_build build(*config);  // nothing is built for the preflight's own record
  run.mode = "via_section";
  const std::string target = (run.forced ? config->download_lists_via_proxy_section : config->auto_fallback_section)
                                 .value_or("");
  const bool named = !target.empty();
  bootstrap_candidates candidates;
  if (bootstrap_via_section_candidates(config, build, singbox_live_config_present(), target.c_str(), &candidates) != 0 ||
      candidates.names.empty()) {
    logger_log(run.level, kModule, "Startup bootstrap connectivity probe unavailable: via-section bootstrap has no compatible target");
    return false;
  }
  std::string not_ready;
  auto remember = [&](const std::string &name) {
    if (!name.empty() && (not_ready.empty() || name == run.previous_section)) not_ready = name;
  };
  for (size_t i = 0; i < candidates.names.size(); ++i) {
    const std::string &name = candidates.names[i];
    const bool more = !named && i + 1 < candidates.names.size();
    bootstrap_carrier_handle handle;
    const int rc = bootstrap_via_section_acquire(config, build, name.c_str(), run.port, &handle);
    if (rc != 0) {
      if (rc == -2) remember(handle.section.empty() ? name : handle.section);
      bootstrap_job_release(&handle);
      if (more)
        logger_log(LOG_LEVEL_WARN, kModule,
                   rc == -2 ? "Startup bootstrap connectivity probe: via-section bootstrap on %s is not ready, trying next enabled section"
                            : "Startup bootstrap connectivity probe: failed to start via-section bootstrap on %s, trying next enabled section",
                   name.c_str());
      continue;
    }
    run.section = handle.section.empty() ? name : handle.section;
    bool verified = false;
    if (bootstrap_probe(run, handle.proxy_url)) {
      if (bootstrap_runtime_retain_startup_probe(config, BOOTSTRAP_MODE_VIA_SECTION, &handle) != 0)
        logger_log(run.level, kModule,
                   "Startup bootstrap connectivity probe succeeded, but retaining bootstrap runtime for startup apply failed");
      else
        verified = true;
    } else {
      remember(run.section);
    }
    if (handle.attached) bootstrap_job_release(&handle);
    if (verified) return true;
    if (more)
      logger_log(LOG_LEVEL_WARN, kModule,
                 "Startup bootstrap connectivity probe: via-section %s failed connectivity check, trying next enabled section",
                 run.section.c_str());
  }
  if (!not_ready.empty()) {
    bootstrap_carrier_handle handle;
    handle.section = not_ready;
    if (bootstrap_runtime_retain_unconfirmed(config, BOOTSTRAP_MODE_VIA_SECTION, &handle) == 0) {
      run.section = not_ready;
      logger_log(LOG_LEVEL_WARN, kModule,
                 "Startup bootstrap connectivity probe retained via-section %s for main runtime URLTest recovery",
                 not_ready.c_str());
    }
  }
  return false;
}

// The whitelist carrier's start: its own configuration record and the
// section built from the whitelist source.
int start_whitelist_carrier(const bootstrap_whitelist_plan &plan, bootstrap_carrier_started *out) {
  if (plan.source.empty()) return -1;
  config_record_ptr config = config_load_from_uci();
  if (!config) return -1;
  apply_build build(*config);  // what the carrier's private build produces
  standalone_section_ptr section = bootstrap_whitelist_section_build(config.get(), plan, nullptr, true, false);
  if (!section) return -1;
  singbox_dns_profile profile;
  const std::string dns_type = dns_type_is_valid(plan.dns_type.c_str()) ? plan.dns_type : "udp";
  const std::string server = plan.dns_server.empty() ? "77.88.8.8" : plan.dns_server;
  const std::string strategy = plan.dns_strategy.empty() ? "ipv4_only" : plan.dns_strategy;
  profile.type = profile.bootstrap_type = dns_type.c_str();
  profile.server = profile.bootstrap_server = server.c_str();
  profile.strategy = strategy.c_str();
  profile.main_via_outbound = plan.dns_via_whitelist;
  profile.bootstrap_via_outbound = false;
  profile.uses_global = false;
  int rc = bootstrap_backend_start_carrier(config.get(), build, section->section.get(), section->build, &profile, plan.port);
  bool from_cache = section->build.subscription_used_whitelist_cache;
  if (rc == -2 && whitelist_source_kind(plan.source) == WHITELIST_SOURCE_SUBSCRIPTION && !from_cache &&
      !daemon_shutdown_requested.load()) {
    standalone_section_ptr cached = bootstrap_whitelist_section_build(config.get(), plan, nullptr, false, true);
    if (cached && cached->build.subscription_used_whitelist_cache) {
      logger_log(LOG_LEVEL_WARN, "bootstrap_backend",
                 "Bootstrap whitelist: current subscription runtime is unavailable; retrying with the last applied "
                 "subscription cache");
      if (bootstrap_backend_start_carrier(config.get(), build, cached->section.get(), cached->build, &profile, plan.port) == 0) {
        rc = 0;
        section = cached;
        from_cache = true;
      }
    }
  }
  out->port = plan.port;
  out->section = section->section->uci_name;
  out->snapshot = section;
  out->snapshot_fallback_used = from_cache;
  return rc;
}

bool try_whitelist(preflight_run &run) {
  const config_record *config = run.config.get();
  run.mode = "whitelist";
  bootstrap_whitelist_plan plan;
  bootstrap_whitelist_plan_load(&plan, config);
  plan.port = run.port;
  std::optional<std::string> key = bootstrap_whitelist_fingerprint(plan, config);
  if (!key) {
    logger_log(run.level, kModule, "Startup bootstrap connectivity probe failed to start whitelist bootstrap");
    return false;
  }
  bootstrap_carrier_handle handle;
  const int rc = bootstrap_job_acquire(
      BOOTSTRAP_JOB_WHITELIST, *key, [&plan](bootstrap_carrier_started *out) { return start_whitelist_carrier(plan, out); },
      &handle);
  if (rc != 0) {
    if (rc == -2 && handle.snapshot && bootstrap_runtime_retain_unconfirmed(config, BOOTSTRAP_MODE_WHITELIST, &handle) == 0) {
      run.section = BOOTSTRAP_WHITELIST_SECTION;
      logger_log(LOG_LEVEL_WARN, kModule,
                 "Startup bootstrap connectivity probe retained the built whitelist runtime for main runtime URLTest recovery");
    } else {
      bootstrap_job_release(&handle);
      logger_log(run.level, kModule, "Startup bootstrap connectivity probe failed to start whitelist bootstrap");
    }
    return false;
  }
  if (!handle.snapshot) {
    logger_log(LOG_LEVEL_WARN, "bootstrap_backend", "Bootstrap whitelist acquired, but section snapshot was not retained");
    bootstrap_job_release(&handle);
    logger_log(run.level, kModule, "Startup bootstrap connectivity probe failed to start whitelist bootstrap");
    return false;
  }
  run.section = handle.section.empty() ? BOOTSTRAP_WHITELIST_SECTION : handle.section;
  bool verified = false;
  if (bootstrap_probe(run, handle.proxy_url)) {
    if (bootstrap_runtime_retain_startup_probe(config, BOOTSTRAP_MODE_WHITELIST, &handle) != 0)
      logger_log(run.level, kModule,
                 "Startup bootstrap connectivity probe succeeded, but retaining bootstrap runtime for startup apply failed");
    else
      verified = true;
  } else if (bootstrap_runtime_retain_unconfirmed(config, BOOTSTRAP_MODE_WHITELIST, &handle) == 0) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "Startup bootstrap connectivity probe retained the built whitelist runtime for main runtime URLTest recovery");
  }
  if (handle.attached) bootstrap_job_release(&handle);
  return verified;
}

void run_preflight(preflight_run &run) {
  const char *l = run.label.c_str();
  run.config = config_load_from_uci();
  if (!run.config) {
    logger_log(LOG_LEVEL_ERR, kModule, "HTTP transport preflight (%s): failed to load configuration", l);
    http_transport_set_state(HTTP_TRANSPORT_UNAVAILABLE);
    return;
  }
  const config_record *config = run.config.get();
  run.forced = config->download_lists_via_proxy;
  if (!run.forced) {
    const int timeout = int(config->startup_direct_probe_timeout);
    const probe_outcome direct = probe(nullptr, timeout, timeout);
    run.direct_ok = direct.ok;
    if (direct.ok) {
      direct_internet_set_state(DIRECT_INTERNET_REACHABLE);
      http_transport_set_state(direct.fallback ? HTTP_TRANSPORT_DIRECT_FALLBACK : HTTP_TRANSPORT_DIRECT_PRIMARY);
      logger_log(LOG_LEVEL_INFO, kModule, "HTTP transport preflight (%s): selected direct via %s (HTTP %ld)", l,
                 direct.base.empty() ? "<unknown>" : direct.base.c_str(), direct.http_code);
    } else {
      direct_internet_set_state(DIRECT_INTERNET_UNREACHABLE);
      if (direct.error.set)
        logger_log(LOG_LEVEL_WARN, kModule,
                   "HTTP transport preflight (%s): both Corvantis API servers are unavailable directly: %s (curl %ld, "
                   "http %ld, last=%s)",
                   l, direct.error.message.c_str(), long(direct.error.curl_code), direct.error.http_code,
                   direct.error.url.c_str());
      else
        logger_log(LOG_LEVEL_WARN, kModule, "HTTP transport preflight (%s): both Corvantis API servers are unavailable directly", l);
    }
  } else {
    logger_log(LOG_LEVEL_DEBUG, kModule, "HTTP transport preflight (%s): forced Via Section, skipping direct probe", l);
  }
  run.level = run.direct_ok ? LOG_LEVEL_WARN : LOG_LEVEL_ERR;
  run.port = singbox_is_running() == 1 ? BOOTSTRAP_CARRIER_PORT_LIVE : BOOTSTRAP_CARRIER_PORT;
  run.previous_section = bootstrap_runtime_section_name().value_or("");

  switch (try_live_merged(run)) {
    case live_result::verified: finish_verified(run); return;
    case live_result::unconfirmed_stop: finish_unverified(run); return;
    case live_result::none:
    case live_result::failed: break;
  }
  if (bootstrap_via_section_configured(config)) {
    if (try_via_section(run)) finish_verified(run);
    else finish_unverified(run);
    return;
  }
  if (!bootstrap_whitelist_configured(config)) {
    if (run.direct_ok) return;
    logger_log(LOG_LEVEL_ERR, kModule, "HTTP transport preflight (%s): direct unavailable and bootstrap is not configured", l);
    http_transport_set_state(HTTP_TRANSPORT_UNAVAILABLE);
    return;
  }
  if (try_whitelist(run)) finish_verified(run);
  else finish_unverified(run);
}

}  // namespace

void http_transport_preflight(const char *label, bool reset) {
  preflight_run run;
  run.label = label && *label ? label : "lifecycle";
  config_apply_guard lock;
  http_transport_set_state(HTTP_TRANSPORT_CHECKING);
  direct_internet_set_state(DIRECT_INTERNET_UNKNOWN);
  if (reset) bootstrap_runtime_discard_all();
  run_preflight(run);
}

void bootstrap_runtime_confirm(const char *label) {
  std::optional<bootstrap_runtime> current = bootstrap_runtime_current();
  if (!current || !current->active || current->confirmed) return;
  if (config_apply_trylock() != 1) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap runtime confirmation deferred: configuration apply is active");
    return;
  }
  config_record_ptr config = config_load_from_uci();
  if (!config || !bootstrap_runtime_live_matches_config(config.get()))
    logger_log(LOG_LEVEL_WARN, kModule, "Bootstrap runtime confirmation ignored: active runtime no longer matches UCI");
  else if (bootstrap_runtime_mark_confirmed()) {
    logger_log(LOG_LEVEL_INFO, "bootstrap_runtime", "Bootstrap runtime confirmed by %s (mode=%s)",
               label && *label ? label : "runtime probe", bootstrap_mode_name(current->mode));
    if (config_confirm_whitelist_subscription_cache(config.get()) == 1)
      config_reload_gc_subscription_cache(config.get(), apply_build(*config), "Bootstrap runtime confirmation");
  }
  config_apply_unlock();
}
