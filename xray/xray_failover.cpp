// xray failover availability, bridge reset and the version cache check.
#include "xray/xray_failover.h"

#include "config/section_utils.h"
#include "core/logger.h"
#include "engine/route_orchestrator.h"
#include "xray/xray_split_config.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr const char *kChainUnsupported = "failover_xray_chain_unsupported";
constexpr const char *kBackupUnavailable = "failover_xray_backup_unavailable";


bool routed_to_xray(const ProxyConfig *p) { return p && proxy_orchestrator_route_is(p, ROUTE_XRAY) == 1; }

void disable_failover(const section_record *s, section_build &b, const char *reason) {
  b.failover_runtime_disabled = true;
  b.failover_runtime_disabled_reason = reason;
}

}  // namespace

void xray_validate_failover(const section_record *s, section_build &b) {
  if (!s || !b.enabled) return;
  const char *reason = b.failover_runtime_disabled_reason;
  if (!b.failover_runtime_disabled || !reason || !*reason || strcmp(reason, kChainUnsupported) == 0 ||
      strcmp(reason, kBackupUnavailable) == 0) {
    b.failover_runtime_disabled = false;
    b.failover_runtime_disabled_reason = nullptr;
  }
  if (!b.failover_enabled) return;
  bool xray_backup = routed_to_xray(b.failover_proxy_record.get());
  for (const ProxyConfigPtr &p : b.failover_proxy_records) xray_backup = xray_backup || routed_to_xray(p.get());
  if (!xray_backup || !section_failover_uses_chain(s, b) || !text_set(s->chain_type)) return;
  bool url = !text_set(s->chain_proxy_type) || text_is(s->chain_proxy_type, "url");
  const char *message = nullptr;
  if (text_is(s->chain_type, "vpn")) {
    if (text_set(s->chain_interface)) return;
    message = "xray-routed failover requires a non-empty chain_interface for chain_type=vpn";
  } else if (text_is(s->chain_type, "proxy") && text_is(s->chain_proxy_type, "xray") && text_set(s->chain_outbound_json)) {
    return;
  } else if (text_is(s->chain_type, "proxy") && url) {
    if (b.chain_proxy_record) return;
    message = "xray-routed failover requires a valid parsed chain proxy for chain_proxy_type=url";
  } else {
    message = "xray-routed failover supports only chain_type=vpn, chain_proxy_type=xray or chain_proxy_type=url";
  }
  disable_failover(s, b, kChainUnsupported);
  logger_log(LOG_LEVEL_WARN, "config_processes", "Section %s: disabling runtime failover: %s",
             s->uci_name.empty() ? "?" : s->uci_name.c_str(), message ? message : "unsupported xray failover chain");
}

int xray_check_failover_backup(const section_record *s, section_build &b) {
  if (!s || !section_failover_active(s, b) || !b.failover_enabled || text_is(s->failover_type, "vpn")) return 0;
  const char *message = nullptr;
  if (text_is(s->failover_proxy_type, "subscription")) {
    for (const ProxyConfigPtr &p : b.failover_proxy_records)
      if (!routed_to_xray(p.get()) || proxy_xray_bridge_ready(p.get())) return 0;
    message = b.failover_proxy_records.empty() ? "failover subscription has no usable proxies"
                                                : "all xray-routed failover subscription members are unavailable after "
                                                  "xray preparation";
  } else if (!text_set(s->failover_proxy_type) || text_is(s->failover_proxy_type, "url") ||
             text_is(s->failover_proxy_type, "xray")) {
    ProxyConfig *backup = b.failover_proxy_record.get();
    if (!backup || !routed_to_xray(backup) || proxy_xray_bridge_ready(backup)) return 0;
    message = "xray-routed failover backup is unavailable after xray preparation";
  } else {
    return 0;
  }
  const ProxyConfig *described = b.failover_proxy_record ? b.failover_proxy_record.get()
                                 : b.failover_proxy_records.empty() ? nullptr
                                                                     : b.failover_proxy_records.front().get();
  if (!message) message = "xray-routed failover backup unavailable";
  if (described)
    logger_log(LOG_LEVEL_WARN, "xray_generator", "%s: disabling runtime failover: %s",
               xray_describe_member(described, s->uci_name.c_str()).c_str(), message);
  else
    logger_log(LOG_LEVEL_WARN, "xray_generator", "Section %s: disabling runtime failover: %s",
               s->uci_name.empty() ? "?" : s->uci_name.c_str(), message);
  disable_failover(s, b, kBackupUnavailable);
  return 1;
}

int xray_disable_unavailable_failover(const config_record *config, apply_build &build) {
  int changed = 0;
  standalone_section *bootstrap = xray_bootstrap_section();
  if (bootstrap && section_proxy_runtime_is_outside_config(config, bootstrap->section.get()))
    changed |= xray_check_failover_backup(bootstrap->section.get(), bootstrap->build);
  for (size_t i = 0; config && i < config->sections.size(); ++i)
    changed |= xray_check_failover_backup(config->sections[i].get(), build.sections[i]);
  return changed;
}

void xray_bridges_reset(const config_record *config, apply_build &build) {
  section_proxy_runtime_for_each_proxy(
      config, build, xray_bootstrap_section(),
      [](ProxyConfig *p, const section_record *, void *) {
        proxy_xray_bridge_state_reset(p);
        return 1;
      },
      nullptr);
  bootstrap_runtime_set_xray_flag(false);
}

int xray_parse_version(const char *text, int *major, int *minor, int *patch) {
  if (!text) return -1;
  const char *s = text;
  while (isspace(static_cast<unsigned char>(*s))) ++s;
  if (strncasecmp(s, "xray", 4) == 0) {
    s += 4;
    while (isspace(static_cast<unsigned char>(*s))) ++s;
  }
  if (*s == 'v' || *s == 'V') ++s;
  int values[3];
  for (int i = 0; i < 3; ++i) {
    if (!isdigit(static_cast<unsigned char>(*s))) return -1;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (v > 1000000) return -1;
    values[i] = static_cast<int>(v);
    s = end;
    if (i < 2) {
      if (*s != '.') return -1;
      ++s;
    }
  }
  if (*s && !isspace(static_cast<unsigned char>(*s))) return -1;
  *major = values[0];
  *minor = values[1];
  *patch = values[2];
  return 0;
}

int xray_version_cache_valid(const xray_version_cache *r, const char *path, const struct stat *st, time_t now) {
  if (!r || !path || !st || !r->valid || r->path != path) return 0;
  if (r->device != st->st_dev || r->inode != st->st_ino || r->size != st->st_size) return 0;
  if (r->mtime.tv_sec != st->st_mtim.tv_sec || r->mtime.tv_nsec != st->st_mtim.tv_nsec) return 0;
  if (r->ctime.tv_sec != st->st_ctim.tv_sec || r->ctime.tv_nsec != st->st_ctim.tv_nsec) return 0;
  return r->ok || now < r->expiry ? 1 : 0;
}

int selftests_xray_version_cache() {
  int major = 0, minor = 0, patch = 0;
  bool ok = xray_parse_version("Xray 26.3.27 (Xray, Penetrates Everything.)", &major, &minor, &patch) == 0 &&
            major == 26 && minor == 3 && patch == 27;
  ok = ok && xray_parse_version("Xray 26.3.27broken", &major, &minor, &patch) == -1;
  struct stat st{};
  st.st_dev = 1;
  st.st_ino = 2;
  st.st_size = 3;
  xray_version_cache record;
  record.path = "/usr/bin/xray";
  record.device = 1;
  record.inode = 2;
  record.size = 3;
  record.valid = true;
  record.ok = true;
  ok = ok && xray_version_cache_valid(&record, "/usr/bin/xray", &st, 100) == 1;
  record.ok = false;
  record.expiry = 110;
  ok = ok && xray_version_cache_valid(&record, "/usr/bin/xray", &st, 100) == 1;
  ok = ok && xray_version_cache_valid(&record, "/usr/bin/xray", &st, 110) == 0;
  record.ok = true;
  record.size = 4;
  ok = ok && xray_version_cache_valid(&record, "/usr/bin/xray", &st, 100) == 0;
  return ok ? 0 : -1;
}
