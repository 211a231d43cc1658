// Least forms of the apply pipeline's and section runtime's xray services.
#include "singbox/xray_bridge_runtime.h"

#include "core/logger.h"
#include "core/validators.h"

#include <unistd.h>

namespace {

std::mutex g_hooks_mutex;
xray_bootstrap_hooks g_hooks;
std::mutex g_cache_mutex;
xray_version_cache g_cache;

}  // namespace

int proxy_has_xray_bridge_port(const ProxyConfig *proxy) { return proxy && proxy->xray_bridge_port > 0; }

int proxy_xray_bridge_ready(const ProxyConfig *proxy) {
  return proxy_has_xray_bridge_port(proxy) &&
         (proxy->xray_bridge_state == XRAY_BRIDGE_EMITTED || proxy->xray_bridge_state == XRAY_BRIDGE_LIVE);
}

void proxy_xray_bridge_state_reset(ProxyConfig *proxy) {
  if (proxy) proxy->xray_bridge_state = proxy->xray_bridge_port > 0 ? XRAY_BRIDGE_NOT_READY : XRAY_BRIDGE_NONE;
}

void xray_bridge_release(ProxyConfig *proxy) {
  if (!proxy) return;
  proxy->xray_bridge_port = 0;
  proxy->xray_bridge_state = XRAY_BRIDGE_NOT_READY;
}

int section_for_each_proxy(section_record *section, section_proxy_fn fn, void *data) {
  if (!section || !section->enabled || !fn) return 1;
  int result = 1;
  auto visit = [&](ProxyConfig *p) {
    if (!p) return;
    int r = fn(p, section, data);
    if (r != 1) result = r;
  };
  for (ProxyConfigPtr &p : section->parsed_proxies) visit(p.get());
  visit(section->failover_proxy_record.get());
  for (ProxyConfigPtr &p : section->failover_proxy_records) visit(p.get());
  visit(section->chain_proxy_record.get());
  return result;
}

int section_proxy_runtime_is_outside_config(const config_record *config, const section_record *section) {
  if (!section) return 0;
  if (!config) return 1;
  for (const section_record_ptr &s : config->sections)
    if (s.get() == section || s->uci_name == section->uci_name) return 0;
  return 1;
}

int section_proxy_runtime_for_each_proxy(config_record *config, section_record *extra, section_proxy_fn fn,
                                         void *data) {
  int result = 1;
  if (extra && section_proxy_runtime_is_outside_config(config, extra)) {
    int r = section_for_each_proxy(extra, fn, data);
    if (r != 1) result = r;
  }
  for (size_t i = 0; config && i < config->sections.size(); ++i) {
    int r = section_for_each_proxy(config->sections[i].get(), fn, data);
    if (r != 1) result = r;
  }
  return result;
}

void xray_bootstrap_hooks_install(const xray_bootstrap_hooks &hooks) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_hooks = hooks;
}

section_record *xray_bootstrap_section() {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  return g_hooks.section ? g_hooks.section() : nullptr;
}

void bootstrap_runtime_set_xray_flag(bool value) {
  void (*set)(bool) = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    set = g_hooks.set_xray_flag;
  }
  if (set) set(value);
}

void xray_version_cache_set_path(const std::string &path) {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  g_cache.path = path;
}

std::string xray_program_path() {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  return g_cache.path.empty() ? std::string("/usr/bin/xray") : g_cache.path;
}

bool xray_program_usable(std::string *path) {
  *path = xray_program_path();
  if (!is_shell_safe(*path)) {
    logger_log(LOG_LEVEL_ERR, "xray_generator", "engine.xray_path is not a safe program path; xray counts as missing");
    return false;
  }
  return access(path->c_str(), X_OK) == 0;
}
