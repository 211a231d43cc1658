// What one apply produces for one routing section, kept apart from the
// section as the parser read it (config/section_record.h): the proxy records
// and pool, the generated outbounds, tags and statuses, the chain state,
// helper ports, the assigned TPROXY port, runtime disabling and overrides,
// the pool-build results and the excluded-lists results. The stages of the
// apply fill it; the status document and the runtime read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config_list.h"
#include "config/config_text.h"
#include "platform/json_ptr.h"
#include "platform/opaque_ptr.h"
#include "proxy/proxy_config.h"

// The OpenFlux client profile built at apply (components/openflux_profile.h).
struct openflux_profile;
using openflux_profile_ptr = opaque_ptr<openflux_profile>;

// Why the section is disabled or overridden for this apply. The load's
// normalisation (catch-all, FakeIP) decides the first marks; the build of an
// apply starts from them and its stages add theirs.
struct section_runtime_marks {
  bool runtime_disabled = false;
  config_text runtime_disabled_reason;  // reasons joined with "; "
  bool runtime_overridden = false;
  config_text runtime_override_code;    // codes joined with ";"
  config_text runtime_override_reason;  // messages joined with "; "
};

struct section_build : section_runtime_marks {
  // Settings the apply settles for this run, starting from the loaded ones
  // (section_build_start, config/apply_build.h); a default build matches a
  // default section.
  // The failover is switched off when its sing-box backup is unavailable.
  bool failover_enabled = false;
  // The section takes part in this apply until a stage that cannot build it
  // switches it off (section_disable_for_apply, config/section_utils.h).
  bool enabled = true;
  // FakeIP is off for the section, as loaded or forced while ranges of
  // excluded countries need the real destination addresses.
  bool disable_fakeip = false;
  // The per-proxy check refused the section's own link or raw outbound: the
  // rest of the apply takes it as not given (section_own_link,
  // section_own_outbound_json in config/section_utils.h).
  bool own_link_refused = false;
  bool own_outbound_json_refused = false;
  // A fully routed client stays with the first section that lists it, and
  // every other section excludes it as a source.
  config_list fully_routed_ips;
  config_list excluded_source_ips;

  // Pool results of the subscription pool build.
  int32_t subscription_extra_links_added = 0;
  int32_t subscription_extra_links_skipped = 0;

  // Proxy records.
  ProxyConfigPtr main_proxy_record;
  ProxyConfigPtr chain_proxy_record;
  ProxyConfigPtr failover_proxy_record;
  std::vector<ProxyConfigPtr> failover_proxy_records;

  // Generation results.
  json_ptr main_outbound;
  json_ptr failover_outbound;
  config_text outbound_tag;
  int32_t route_status = 0;
  const char *route_status_reason = nullptr;  // constant text
  // The per-build runtime of the sing-box configuration: the inbound tags
  // that route to the section (mixed inbounds) and the member outbound tags
  // behind its group (selector, URL test or failover). Both are released at
  // the start of every build of the section.
  json_ptr runtime_inbound_tags;
  json_ptr member_tags;
  json_ptr chain_outbound;
  json_ptr chain_xray_outbound;
  int32_t chain_singbox_status = 0;
  int32_t chain_xray_status = 0;
  const char *chain_singbox_reason = nullptr;  // constant text
  const char *chain_xray_reason = nullptr;     // constant text
  // The chain as the sing-box build left it: 0 none, 1 skipped or partly
  // applied by policy, 2 failed (the section is left out of this apply).
  int32_t chain_state = 0;
  config_text chain_cause;

  // Failover.
  int32_t fptn_failover_port = 0;
  bool failover_runtime_disabled = false;
  const char *failover_runtime_disabled_reason = nullptr;  // constant text

  // Pool build results.
  config_text subscription_name;
  bool subscription_upload_bytes_set = false;
  uint64_t subscription_upload_bytes = 0;
  bool subscription_download_bytes_set = false;
  uint64_t subscription_download_bytes = 0;
  bool subscription_total_bytes_set = false;
  uint64_t subscription_total_bytes = 0;
  bool subscription_expire_at_set = false;
  uint64_t subscription_expire_at = 0;
  json_ptr subscription_sources_meta;
  bool subscription_had_failures = false;
  bool bootstrap_transport_failed = false;     // the two further pool-build flags
  bool bootstrap_transport_succeeded = false;
  bool subscription_all_filtered = false;
  bool subscription_used_whitelist_cache = false;
  bool whitelist_cache_only = false;

  // Helper ports and the OpenFlux profile.
  int32_t trusttunnel_helper_port = 0;
  int32_t openflux_port = 0;
  openflux_profile_ptr openflux_profile;
  int32_t fptn_main_port = 0;

  // Runtime state (never read from UCI).
  int32_t tproxy_port = 0;
  bool excluded_lists_present = false;
  int32_t excluded_lists_entry_count = 0;
  bool excluded_lists_domain_ruleset = false;
  bool excluded_lists_ip_ruleset = false;

  // The section's proxy pool, with the generated display names ("proxy_<n>")
  // of unnamed subscription proxies by position.
  std::vector<ProxyConfigPtr> parsed_proxies;
  std::vector<std::string> parsed_proxy_names;
  // The pool is final: the proxy parse keeps it instead of building it from
  // the sources again (a carrier's private record whose pool came with it or
  // was already pruned by the fallback).
  bool pool_kept = false;

  int failover_proxy_count() const { return static_cast<int>(failover_proxy_records.size()); }
  int parsed_proxy_count() const { return static_cast<int>(parsed_proxies.size()); }
};
