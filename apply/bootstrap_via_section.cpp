// Bootstrap via a section (see bootstrap_via_section.h).
#include "apply/bootstrap_via_section.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "apply/bootstrap_carrier.h"
#include "apply/bootstrap_carrier_live.h"
#include "apply/bootstrap_policy.h"
#include "apply/bootstrap_runtime.h"
#include "apply/singbox_process.h"
#include "config/config_loader.h"
#include "config/config_record.h"
#include "config/section_record.h"
#include "config/section_utils.h"
#include "core/daemon_state.h"
#include "core/dns_servers.h"
#include "core/logger.h"
#include "singbox/singbox_dns.h"

namespace {

constexpr const char *kModule = "bootstrap_backend";
constexpr size_t kKeyMax = 255;

const section_record *find_named(const config_record *config, const std::string &name) {
  for (const auto &s : config->sections)
    if (s && s->uci_name == name) return s.get();
  return nullptr;
}

bool usable(const section_record *s, const section_build &b) {
  return s && b.enabled && s->connection_type != SECTION_TYPE_BLOCK;
}

// Whether the section's carrier copies the running main engine's outbounds.
bool live_build(const config_record *config, const char *section) {
  if (!singbox_live_config_present()) return false;
  const std::optional<bootstrap_runtime> merged = bootstrap_runtime_live_merged();
  return bootstrap_target_section_valid(config, section, merged ? merged->mode : BOOTSTRAP_MODE_NONE);
}

// The start of a section carrier: a configuration record of its own, so
// the build may narrow it, parse its proxies and assign runtime tags freely.
int start_section_carrier(const std::string &name, int port, bootstrap_carrier_started *out) {
  config_record_ptr config = config_load_from_uci();
  if (!config) return -1;
  apply_build build(*config);  // what the carrier's private build produces
  const section_record *section = nullptr;
  section_build *section_build_of = nullptr;
  for (auto [s, b] : sections_with_builds(*config, build))
    if (s && s->uci_name == name) {
      section = s;
      section_build_of = &b;
    }
  if (!section || !usable(section, *section_build_of)) return -1;
  out->port = port;
  out->section = name;
  return bootstrap_backend_start_carrier(config.get(), build, section, *section_build_of, nullptr, port);
}

}  // namespace

bool bootstrap_section_eligible(const section_record *section, const section_build &b, bool live) {
  if (!usable(section, b) || text_is(section->proxy_config_type, "openflux")) return false;
  if (!live && text_is(section->chain_type, "proxy") && text_is(section->chain_proxy_type, "subscription"))
    return false;
  return true;
}

int bootstrap_via_section_candidates(const config_record *config, const apply_build &build, bool live,
                                     const char *target, bootstrap_candidates *out) {
  if (!out) return -1;
  *out = bootstrap_candidates{};
  if (!config || config->sections.empty()) return -1;
  if (target && *target) {
    for (auto [s, b] : sections_with_builds(*config, build)) {
      if (!s || s->uci_name != target) continue;
      out->target_matched = true;
      if (bootstrap_section_eligible(s, b, live))
        out->names.push_back(s->uci_name);
      else
        out->target_usable = usable(s, b);
      return 0;
    }
  }
  for (auto [s, b] : sections_with_builds(*config, build))
    if (bootstrap_section_eligible(s, b, live)) out->names.push_back(s->uci_name);
  return 0;
}

std::string bootstrap_section_job_key(const config_record *config, const apply_build &build, const section_record *section,
                                      const section_build &b, int port) {
  if (!config || !section) return "";
  singbox_dns_profile profile;
  singbox_dns_resolve_profile(config, section, &profile);
  auto or_dash = [](const char *text, const char *fallback) { return std::string(text && *text ? text : fallback); };
  const std::string dns_type = or_dash(profile.type, "udp");
  const bool deps = profile.uses_global;
  const bool live = live_build(config, section->uci_name.c_str());
  // A live carrier copies what the engine runs now: its tags are part of it.
  auto live_tag = [&](const config_text &name) -> std::string {
    if (!live || !text_set(name)) return "-";
    const section_record *s = find_named(config, *name);
    std::string tag;
    if (s && bootstrap_section_live_tag(config, build, s, *apply_build_section(build, *config, s), &tag)) return tag;
    return section_format_tag(name->c_str());
  };
  const bool encrypted = dns_type_is_encrypted(dns_type.c_str());
  const std::string main_section =
      deps && text_set(config->dns_main_outbound) ? *config->dns_main_outbound : std::string("-");
  const std::string bootstrap_section =
      deps && encrypted && text_set(config->dns_bootstrap_outbound) ? *config->dns_bootstrap_outbound : std::string("-");
  std::string target_tag = "-";
  if (live && !bootstrap_section_live_tag(config, build, section, b, &target_tag))
    target_tag = section_format_tag(section->uci_name.c_str());
  bootstrap_key_hash hash;
  hash.feed("mode", live ? "live" : "cold");
  hash.feed("port", std::to_string(port));
  hash.feed("target", section->uci_name);
  hash.feed("target_tag", target_tag);
  hash.feed("dns_type", dns_type);
  hash.feed("dns_strategy", or_dash(profile.strategy, "ipv4_only"));
  hash.feed("dns_server", or_dash(profile.server, "-"));
  hash.feed("bootstrap_type", dns_type_is_valid(profile.bootstrap_type) ? profile.bootstrap_type : "udp");
  hash.feed("bootstrap_server", or_dash(profile.bootstrap_server, "-"));
  hash.feed("dns_main_via_target", std::to_string(profile.main_via_outbound ? 1 : 0));
  hash.feed("bootstrap_dns_via_target", std::to_string(profile.bootstrap_via_outbound ? 1 : 0));
  hash.feed("engine_dns_dependencies", std::to_string(deps ? 1 : 0));
  hash.feed("dns_main_section", main_section);
  hash.feed("dns_main_tag", deps ? live_tag(config->dns_main_outbound) : std::string("-"));
  hash.feed("bootstrap_dns_section", bootstrap_section);
  hash.feed("bootstrap_dns_tag", deps && encrypted ? live_tag(config->dns_bootstrap_outbound) : std::string("-"));
  char key[kKeyMax + 64];
  snprintf(key, sizeof key, "section:%s:%s:%016" PRIx64, live ? "live" : "cold", section->uci_name.c_str(), hash.value);
  return strlen(key) > kKeyMax ? "" : std::string(key);
}

int bootstrap_job_acquire_section(const config_record *config, const apply_build &build, const char *section, int port,
                                  bootstrap_carrier_handle *handle) {
  if (!handle) return -1;
  *handle = bootstrap_carrier_handle{};
  if (!config || !section || !*section ||
      (port != BOOTSTRAP_CARRIER_PORT && port != BOOTSTRAP_CARRIER_PORT_LIVE))
    return -1;
  handle->section = section;
  const section_record *record = find_named(config, section);
  const std::string key =
      record ? bootstrap_section_job_key(config, build, record, *apply_build_section(build, *config, record), port) : std::string();
  if (key.empty()) return -1;
  const std::string name = section;
  const int rc = bootstrap_job_acquire(
      BOOTSTRAP_JOB_SECTION, key,
      [&name, port](bootstrap_carrier_started *out) { return start_section_carrier(name, port, out); }, handle);
  if (rc != 0 && handle->section.empty()) handle->section = section;
  return rc;
}

int bootstrap_via_section_acquire(const config_record *config, const apply_build &build, const char *target, int port,
                                  bootstrap_carrier_handle *handle) {
  if (!handle || (port != BOOTSTRAP_CARRIER_PORT && port != BOOTSTRAP_CARRIER_PORT_LIVE)) return -1;
  const bool live = singbox_live_config_present();
  bootstrap_candidates candidates;
  if (bootstrap_via_section_candidates(config, build, live, target, &candidates) != 0) return -1;
  if (candidates.names.empty()) {
    if (candidates.target_matched && candidates.target_usable && !live)
      logger_log(LOG_LEVEL_ERR, kModule,
                 "Bootstrap via section: selected via-section target requires remote subscription state and cannot be "
                 "used on cold start");
    return -1;
  }
  const bool named = target && *target && candidates.target_matched;
  int result = -1;
  bool not_ready = false;
  for (size_t i = 0; i < candidates.names.size(); ++i) {
    if (daemon_shutdown_requested.load()) break;
    result = bootstrap_job_acquire_section(config, build, candidates.names[i].c_str(), port, handle);
    if (result == 0) return 0;
    if (result == -2) not_ready = true;
    if (!named && i + 1 < candidates.names.size())
      logger_log(LOG_LEVEL_ERR, kModule, "Bootstrap via section: failed to start via section %s, trying next enabled section",
                 candidates.names[i].c_str());
  }
  return not_ready ? -2 : result;
}
