// The preparation steps of the helper plan: the proxy parse and the staged
// xray files, then the TrustTunnel, OpenFlux, NaiveProxy and FPTN port
// pools handed out anew on every apply in configuration order (nothing
// persisted, so an unchanged configuration gets the same ports), staged
// helper files, and the FPTN fingerprint.
#include "apply/helper_prepare.h"

#include <json-c/json.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "apply/bootstrap_runtime.h"
#include "apply/helper_launch.h"
#include "components/fptn_manager.h"
#include "components/naive_manager.h"
#include "components/openflux_profile.h"
#include "components/trusttunnel_manager.h"
#include "config/section_pools.h"
#include "config/section_utils.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "engine/decision_trace.h"
#include "engine/route_orchestrator.h"
#include "platform/seeded_hash.h"
#include "singbox/section_proxy_runtime.h"
#include "singbox/singbox_batch_check.h"
#include "xray/xray_bridge_runtime.h"
#include "xray/xray_failover.h"
#include "xray/xray_fallback.h"
#include "xray/xray_split_config.h"

namespace {

constexpr const char *kModule = "config_processes";
constexpr const char *kXrayModule = "xray_generator";

const char *text_or_empty(const config_text &text) { return text ? text->c_str() : ""; }

}  // namespace

// ---- xray -------------------------------------------------------------------

namespace {

int find_ready_bridge(ProxyConfig *proxy, const section_record *, void *data) {
  if (proxy_xray_bridge_ready(proxy)) *static_cast<bool *>(data) = true;
  return 1;
}

int find_bridge_port(ProxyConfig *proxy, const section_record *, void *data) {
  if (proxy_has_xray_bridge_port(proxy)) *static_cast<bool *>(data) = true;
  return 1;
}

bool section_has_xray_routed_proxy(const section_record *section, const section_build &b) {
  for (const ProxyConfigPtr &p : b.parsed_proxies)
    if (p && proxy_orchestrator_route_is(p.get(), ROUTE_XRAY)) return true;
  return false;
}

// The orchestrator's answer for each link of one walk: a link that several
// fields or sections carry is decided once.
class xray_link_routes {
 public:
  bool to_xray(const config_text &link) { return link && to_xray(link->c_str()); }

  bool any_to_xray(const config_list &links) {
    for (const auto &link : links)
      if (to_xray(link.c_str())) return true;
    return false;
  }

 private:
  bool to_xray(const char *link) {
    if (!link || !*link) return false;
    auto [entry, fresh] = decided_.try_emplace(link, false);
    if (fresh) {
      // Only the route is kept; the decision and its model go here.
      OrchestratorDecision decision;
      entry->second = proxy_orchestrator_decide_link(link, &decision) == 1 && decision.selection.candidate_count > 0 &&
                      decision.selection.final_route == ROUTE_XRAY;
    }
    return entry->second;
  }

  std::unordered_map<std::string, bool, seeded_text_hash, std::equal_to<>> decided_;
};

// The section's own source: an xray outbound, a link the orchestrator sends
// to xray, or a subscription that failed (its proxies are unknown), while no
// pool proxy runs on xray. The links are decided last, and only then.
bool main_source_unresolved(const section_record *s, const section_build &b, xray_link_routes &links) {
  if (section_has_xray_routed_proxy(s, b)) return false;
  if (section_type_is(s, "xray") && text_set(section_own_outbound_json(s, b))) return true;
  if (section_type_is(s, "subscription") && !s->subscription_url.empty() && b.subscription_had_failures)
    return true;
  return links.to_xray(section_own_link(s, b)) || links.any_to_xray(s->urltest_proxy_links) ||
         links.any_to_xray(s->subscription_extra_proxy_links);
}

// An empty chain or failover proxy type means a link ("url").
bool link_kind(const config_text &type) { return !text_set(type) || text_is(type, "url"); }

bool chain_source_unresolved(const section_record *s, const section_build &b, xray_link_routes &links) {
  if (!text_is(s->chain_type, "proxy") || b.chain_proxy_record) return false;
  if (text_is(s->chain_proxy_type, "xray")) return text_set(s->chain_outbound_json);
  return link_kind(s->chain_proxy_type) && links.to_xray(s->chain_proxy);
}

bool failover_source_unresolved(const section_record *s, const section_build &b, xray_link_routes &links) {
  if (!b.failover_enabled || !section_failover_type_is_proxy(s) || b.failover_proxy_record ||
      !b.failover_proxy_records.empty())
    return false;
  if (text_is(s->failover_proxy_type, "xray")) return text_set(s->failover_outbound_json);
  return link_kind(s->failover_proxy_type) && links.to_xray(s->failover_proxy);
}

// Generates the staged xray files; on a failed validation keeps the
// candidates the per-proxy check accepts and tries once more.
void generate_xray_stage(const config_record *config, apply_build &build, helper_plan *plan, standalone_section *carrier) {
  std::string dir = helper_plan_xray_dir(plan), base = helper_plan_xray_base(plan);
  auto regenerate_after_policy = [&](const char *message) {
    if (xray_disable_unavailable_failover(config, build) <= 0) return true;
    logger_log(LOG_LEVEL_WARN, kXrayModule, "%s", message);
    if (xray_generate_split_config(config, build, dir.c_str(), base.c_str()) == 0) return true;
    return false;
  };
  if (xray_generate_split_config(config, build, dir.c_str(), base.c_str()) == 0) {
    if (regenerate_after_policy("Xray runtime failover policy changed after emit, regenerating staged config"))
      return;
    logger_log(LOG_LEVEL_ERR, kXrayModule, "Xray config re-generation failed after runtime failover policy update");
    xray_bridges_reset(config, build);
    if (plan->bootstrap_needs_xray) plan->bootstrap_xray_failed = true;
    return;
  }
  logger_log(LOG_LEVEL_WARN, kXrayModule, "Xray stage validation failed, trying per-proxy fallback");
  int kept = 0;
  if (carrier && section_proxy_runtime_is_outside_config(config, carrier->section.get()))
    kept += xray_fallback_check_section(carrier->section.get(), carrier->build, config, build);
  for (auto [s, sb] : sections_with_builds(*config, build)) kept += xray_fallback_check_section(s, sb, config, build);
  if (kept > 0) {
    logger_log(LOG_LEVEL_WARN, kXrayModule, "Per-proxy fallback kept %d xray proxy candidate(s)", kept);
    if (xray_generate_split_config(config, build, dir.c_str(), base.c_str()) == 0 &&
        regenerate_after_policy("Xray runtime failover policy changed after per-proxy fallback, regenerating staged "
                                "config"))
      return;
    logger_log(LOG_LEVEL_ERR, kXrayModule, "Xray config re-generation failed after per-proxy fallback");
  } else {
    logger_log(LOG_LEVEL_ERR, kXrayModule, "No valid xray proxies after per-proxy fallback");
  }
  logger_log(LOG_LEVEL_ERR, kXrayModule, "Xray full config validation failed, staged xray path will be disabled");
  xray_bridges_reset(config, build);
  xray_disable_unavailable_failover(config, build);
  if (plan->bootstrap_needs_xray) plan->bootstrap_xray_failed = true;
}

}  // namespace

bool config_xray_sources_unresolved(const config_record *config, const apply_build &build) {
  if (!config) return false;
  xray_link_routes links;
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    if (!s || !section_counts_for_helpers(s, sb)) continue;
    if (main_source_unresolved(s, sb, links) || chain_source_unresolved(s, sb, links) ||
        failover_source_unresolved(s, sb, links))
      return true;
  }
  return false;
}

int config_prepare_xray(const config_record *config, apply_build &build, helper_plan *plan) {
  if (!config || !plan) return -1;
  plan->xray_sources_unresolved = plan->bootstrap_xray_failed = plan->bootstrap_needs_xray = false;
  plan->xray_needed = false;
  plan->xray_next_port = XRAY_BRIDGE_PORT_FIRST;
  xray_version_cache_set_path(helper_xray_path(config));

  logger_log(LOG_LEVEL_DEBUG, kModule, "STEP 3.1: parsing proxies/subscriptions");
  int rc = config_proxies_parse_all_sections(config, build, plan->cold_via_section_seed);
  if (rc != 0) return rc;
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    section_proxy_runtime_prepare_chain_proxy(s, sb);
    section_proxy_runtime_prepare_failover_proxy(s, sb);
  }

  if (!plan->keep_temporary_bootstrap) bootstrap_runtime_release_temporary();
  plan->xray_sources_unresolved = config_xray_sources_unresolved(config, build);

  logger_log(LOG_LEVEL_DEBUG, kModule, "STEP 3.2: proxies parsed, assigning xray route");
  standalone_section *carrier = xray_bootstrap_section();
  bool carrier_outside = carrier && section_proxy_runtime_is_outside_config(config, carrier->section.get());
  if (carrier_outside) xray_validate_failover(carrier->section.get(), carrier->build);
  for (auto [s, sb] : sections_with_builds(*config, build)) xray_validate_failover(s, sb);

  int overflow = 0;
  section_proxy_runtime_assign_xray_ports(config, build, carrier, &plan->xray_next_port, nullptr, &overflow);
  section_proxy_runtime_xray_probe carrier_probe;
  if (carrier) section_for_each_proxy(carrier->section.get(), carrier->build, section_proxy_runtime_needs_xray_cb, &carrier_probe);
  if (carrier_probe.found) plan->bootstrap_needs_xray = true;
  // A carrier outside the configuration belongs to the live bootstrap
  // runtime, which knows whether its section routes through xray even when
  // no port was handed out this time.
  if (carrier_outside) {
    const bootstrap_runtime_helper_view live = bootstrap_runtime_helper_snapshot();
    if (live.active && live.xray_planned) plan->bootstrap_needs_xray = true;
  }
  // The per-proxy checks below and in the build then find what one batch of
  // sing-box runs already accepted.
  singbox_batch_precheck(config, build, carrier);
  if (carrier_outside) section_proxy_runtime_prepare_chain_artifacts(carrier->section.get(), carrier->build);
  for (auto [s, sb] : sections_with_builds(*config, build)) section_proxy_runtime_prepare_chain_artifacts(s, sb);

  if (!section_proxy_runtime_check_xray_ports(config, build, carrier)) {
    logger_log(LOG_LEVEL_ERR, kXrayModule, "Duplicate or invalid Xray bridge allocation in staged runtime");
    plan->bootstrap_xray_failed = true;
    return -1;
  }
  if (overflow > 0)
    logger_log(LOG_LEVEL_WARN, kXrayModule, "xray port pool exhausted: %d proxies skipped (limit=%d)", overflow,
               XRAY_BRIDGE_POOL_SIZE);

  bool any_port = false;
  section_proxy_runtime_for_each_proxy(config, build, carrier, find_bridge_port, &any_port);
  if (any_port) generate_xray_stage(config, build, plan, carrier);

  bool ready = false;
  section_proxy_runtime_for_each_proxy(config, build, carrier, find_ready_bridge, &ready);
  plan->xray_needed = ready;
  if (!ready && plan->bootstrap_needs_xray) plan->bootstrap_xray_failed = true;
  return 0;
}

// ---- TrustTunnel --------------------------------------------------------------

int config_prepare_trusttunnel(const config_record *config, apply_build &build, helper_plan *plan) {
  if (!config || !plan) return 0;
  plan->trusttunnel_active = plan->trusttunnel_ready = false;
  plan->trusttunnel_present = false;
  plan->trusttunnel_next_port = HELPER_TRUSTTUNNEL_PORT_FIRST;
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    sb.trusttunnel_helper_port = 0;
    if (sb.enabled && section_type_is(s, "trusttunnel")) plan->trusttunnel_present = true;
  }
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    if (!sb.enabled || !section_type_is(s, "trusttunnel")) continue;
    const char *name = s->uci_name.c_str();
    if (!text_set(s->tt.tt_hostname) || !text_set(s->tt.tt_username) || !text_set(s->tt.tt_password)) {
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s: TrustTunnel requires hostname, username, password", name);
      continue;
    }
    if (s->tt.tt_addresses.empty()) {
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s: TrustTunnel requires at least one address in tt_addresses",
                 name);
      continue;
    }
    if (plan->trusttunnel_next_port > HELPER_TRUSTTUNNEL_PORT_LAST) {
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s: TrustTunnel port limit reached (max %d)", name,
                 HELPER_TRUSTTUNNEL_PORT_LAST);
      continue;
    }
    sb.trusttunnel_helper_port = plan->trusttunnel_next_port++;
    plan->trusttunnel_active = true;
  }
  if (!plan->trusttunnel_active) return 0;
  plan->trusttunnel_ready = true;
  std::string program = helper_trusttunnel_path(config);
  if (access(program.c_str(), X_OK) != 0) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "trusttunnel_client not found at %s; preserving section ports in degraded runtime", program.c_str());
    plan->trusttunnel_ready = false;
  }
  if (plan->staged_trusttunnel_dir.empty()) return 0;
  const char *dir = plan->staged_trusttunnel_dir.c_str();
  if (mkdir_p(dir, 0755) != 0) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "Failed to create staged trusttunnel config dir %s; preserving section ports in degraded runtime", dir);
    plan->trusttunnel_ready = false;
    return 0;
  }
  trusttunnel_remove_configs(dir);
  const char *level = helper_log_level_trusttunnel(config->log_level ? config->log_level->c_str() : nullptr);
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    if (!sb.enabled || !section_type_is(s, "trusttunnel") || sb.trusttunnel_helper_port <= 0) continue;
    std::string path = helper_trusttunnel_config_path(dir, s->uci_name.c_str());
    if (trusttunnel_write_client_config(s, sb, path.c_str(), level) != 0) {
      logger_log(LOG_LEVEL_WARN, kModule,
                 "Section %s: failed to generate staged TrustTunnel TOML; helper port will remain unavailable",
                 s->uci_name.c_str());
      unlink(path.c_str());
    }
  }
  return 0;
}

// ---- OpenFlux -----------------------------------------------------------------

void openflux_assign_ports(const config_record *config, apply_build &build, helper_plan *plan) {
  if (!config || !plan) return;
  plan->openflux_active = false;
  plan->openflux_ready = true;
  plan->openflux_next_port = HELPER_OPENFLUX_PORT_FIRST;
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    sb.openflux_port = 0;
    sb.openflux_profile.reset();
  }
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    if (!sb.enabled || !section_type_is(s, "openflux")) continue;
    const char *name = s->uci_name.c_str();
    if (plan->openflux_next_port > HELPER_OPENFLUX_PORT_LAST) {
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s: OpenFlux port limit reached (max %d sections)", name,
                 HELPER_OPENFLUX_PORT_LAST - HELPER_OPENFLUX_PORT_FIRST + 1);
      continue;
    }
    char error[192] = "";
    openflux_profile *profile = nullptr;
    if (openflux_profile_from_section(s, &profile, error, sizeof(error)) != 0 || !profile) {
      openflux_profile_free(profile);
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s: %s", name, error[0] ? error : "invalid OpenFlux profile");
      continue;
    }
    sb.openflux_profile = openflux_profile_ptr(profile, {openflux_profile_free});
    sb.openflux_port = plan->openflux_next_port++;
    plan->openflux_active = true;
  }
  if (!plan->openflux_active) return;
  std::string program = helper_openflux_path(config);
  if (access(program.c_str(), X_OK) != 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "OpenFlux client not found at %s; preserving section ports in degraded runtime",
               program.c_str());
    plan->openflux_ready = false;
  }
}

// ---- NaiveProxy ---------------------------------------------------------------

namespace {

bool section_declares_naive(const section_record *s, section_build &b) {
  if (!section_counts_for_helpers(s, b)) return false;
  for (ProxyConfigPtr &p : b.parsed_proxies)
    if (p && !std::as_const(*p).protocol->naive_scheme.empty()) return true;
  if (section_type_is(s, "naive")) return true;
  if (const config_text &link = section_own_link(s, b); link && link->rfind("naive+", 0) == 0) return true;
  return links_have_naive_scheme(s->subscription_extra_proxy_links) ||
         links_have_naive_scheme(s->urltest_proxy_links);
}

}  // namespace

int config_prepare_naive(const config_record *config, apply_build &build, helper_plan *plan) {
  if (!config || !plan) return 0;
  plan->naive_active = plan->naive_ready = false;
  plan->naive_present = false;
  plan->naive_next_port = HELPER_NAIVE_PORT_FIRST;
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    if (!plan->naive_present && section_declares_naive(s, sb)) plan->naive_present = true;
    for (ProxyConfigPtr &p : sb.parsed_proxies)
      if (p && !std::as_const(*p).protocol->naive_scheme.empty()) p->helper_local_port = 0;
  }
  int overflow = 0;
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    if (!sb.enabled || !section_is_naive(s, sb)) continue;
    ProxyConfig *first = sb.parsed_proxies.empty() ? nullptr : sb.parsed_proxies.front().get();
    if (!first) continue;
    if (plan->naive_next_port > HELPER_NAIVE_PORT_LAST) {
      overflow++;
      continue;
    }
    first->helper_local_port = plan->naive_next_port++;
    plan->naive_active = true;
  }
  if (overflow > 0)
    logger_log(LOG_LEVEL_WARN, kModule, "naive: %d section(s) over port pool limit (max %d slots), skipped", overflow,
               HELPER_NAIVE_PORT_LAST - HELPER_NAIVE_PORT_FIRST + 1);
  if (!plan->naive_active) return 0;
  plan->naive_ready = true;
  std::string program = helper_naive_path(config);
  if (access(program.c_str(), X_OK) != 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "naive binary not found at %s; preserving section ports in degraded runtime",
               program.c_str());
    plan->naive_ready = false;
  }
  std::string path = helper_plan_naive_config_path(plan);
  if (naive_write_config(config, build, path.c_str()) != 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to generate naive config; preserving section ports in degraded runtime");
    plan->naive_ready = false;
    unlink(path.c_str());
  }
  return 0;
}

// ---- FPTN ---------------------------------------------------------------------

namespace {

uint32_t fptn_fold_source(uint32_t crc, const config_record *config, const section_record *s, bool failover,
                          int port) {
  int side = failover ? 1 : 0;
  crc = crc32_fold_text(crc, s->uci_name.c_str());
  crc = crc32_fold_text(crc, failover ? "failover" : "main");
  crc = crc32_fold_text(crc, std::to_string(port).c_str());
  for (int i = 0; i < section_fptn_token_count(s, side); ++i) crc = crc32_fold_text(crc, section_fptn_token_at(s, side, i));
  crc = crc32_fold_text(crc, text_or_empty(s->fptn.fptn_sni));
  crc = crc32_fold_text(crc, text_or_empty(s->fptn.fptn_bypass_method));
  crc = crc32_fold_text(crc, text_or_empty(s->fptn.fptn_connection_strategy));
  crc = crc32_fold_text(crc, text_or_empty(s->fptn.fptn_preferred_server));
  crc = crc32_fold_text(crc, text_or_empty(s->fptn.fptn_exclude_servers));
  crc = crc32_fold_text(crc, text_or_empty(failover ? s->failover_fptn_state_file : s->fptn.fptn_state_file));
  for (int32_t value : {s->fptn.fptn_socks_max_sessions, s->fptn.fptn_max_ping, s->fptn.fptn_switch_tolerance,
                        s->fptn.fptn_probe_interval, s->fptn.fptn_mtu_size})
    crc = crc32_fold_text(crc, std::to_string(value).c_str());
  return crc32_fold_text(crc, text_or_empty(config->desync_mark));
}

}  // namespace

int config_prepare_fptn(const config_record *config, apply_build &build, helper_plan *plan) {
  if (!config || !plan) return -1;
  plan->fptn_active = plan->fptn_client_present = false;
  plan->fptn_present = false;
  plan->fptn_next_port = HELPER_FPTN_PORT_FIRST;
  plan->fptn_config_hash = 0;
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    sb.fptn_main_port = sb.fptn_failover_port = 0;
    if (sb.enabled && (section_type_is(s, "fptn") ||
                       (sb.failover_enabled && section_failover_type_is_proxy(s) &&
                        text_is(s->failover_proxy_type, "fptn"))))
      plan->fptn_present = true;
  }
  uint32_t crc = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    for (bool failover : {false, true}) {
      if (!section_uses_fptn(s, sb, failover)) continue;
      const char *name = s->uci_name.c_str(), *label = failover ? "failover " : "";
      int side = failover ? 1 : 0, count = section_fptn_token_count(s, side);
      if (count <= 0) {
        logger_log(LOG_LEVEL_ERR, kModule, "Section %s: %sFPTN access tokens are missing", name, label);
        continue;
      }
      int empty = 0;
      for (int i = 0; i < count && !empty; ++i) {
        const char *token = section_fptn_token_at(s, side, i);
        if (!token || !*token) empty = i + 1;
      }
      if (empty) {
        logger_log(LOG_LEVEL_ERR, kModule, "Section %s: %sFPTN access token %d is empty", name, label, empty);
        continue;
      }
      if (plan->fptn_next_port > HELPER_FPTN_PORT_LAST) {
        logger_log(LOG_LEVEL_ERR, kModule, "Section %s: %sFPTN runtime limit reached (max %d)", name, label,
                   HELPER_FPTN_PORT_LAST - HELPER_FPTN_PORT_FIRST + 1);
        continue;
      }
      int port = plan->fptn_next_port++;
      (failover ? sb.fptn_failover_port : sb.fptn_main_port) = port;
      plan->fptn_active = true;
      crc = fptn_fold_source(crc, config, s, failover, port);
    }
  }
  if (!plan->fptn_active) return 0;
  bool status_api = fptn_status_api_supported();
  crc = crc32_fold_text(crc, status_api ? "status-api" : "legacy");
  if (status_api) crc = crc32_fold_text(crc, text_or_empty(config->fptn_status_secret));
  plan->fptn_config_hash = crc;
  std::string client = env_path(HELPER_FPTN_CLIENT_PATH);
  plan->fptn_client_present = access(client.c_str(), X_OK) == 0;
  if (!plan->fptn_client_present)
    logger_log(LOG_LEVEL_WARN, kModule, "FPTN client not found at %s; preserving section ports in degraded runtime",
               HELPER_FPTN_CLIENT_PATH);
  return 0;
}
