// The xray bridge state, the bootstrap carrier hooks and the xray program path.
#include "xray/xray_bridge_runtime.h"

#include "core/logger.h"
#include "core/validators.h"

#include <unistd.h>

namespace {

std::mutex g_hooks_mutex;
xray_bootstrap_hooks g_hooks;
std::mutex g_cache_mutex;
xray_version_cache g_cache;
thread_local bool t_hooks_hidden = false;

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

void xray_bootstrap_hooks_install(const xray_bootstrap_hooks &hooks) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_hooks = hooks;
}

xray_bootstrap_hooks_hidden::xray_bootstrap_hooks_hidden() : previous_(t_hooks_hidden) { t_hooks_hidden = true; }

xray_bootstrap_hooks_hidden::~xray_bootstrap_hooks_hidden() { t_hooks_hidden = previous_; }

section_record *xray_bootstrap_section() {
  if (t_hooks_hidden) return nullptr;
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  return g_hooks.section ? g_hooks.section() : nullptr;
}

void bootstrap_runtime_set_xray_flag(bool value) {
  if (t_hooks_hidden) return;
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
