// The xray bridge state, the bootstrap carrier hooks and the xray program path.
#include "xray/xray_bridge_runtime.h"

#include "core/logger.h"
#include "core/thread_annotations.h"
#include "core/validators.h"
#include "platform/process_wide.h"

#include <unistd.h>

namespace {

// The unit's state, each part under its own lock: the bootstrap carrier hooks
// the apply installs, and the xray program path.
struct bridge_runtime_state {
  struct {
    kx_mutex lock;
    xray_bootstrap_hooks hooks GUARDED_BY(lock);
  } installed;
  struct {
    kx_mutex lock;
    xray_version_cache cache GUARDED_BY(lock);
  } version;
};

bridge_runtime_state &state() { return process_wide<bridge_runtime_state>(); }

// Whether this thread runs with the hooks hidden.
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
  auto &installed = state().installed;
  kx_lock_guard lock(installed.lock);
  installed.hooks = hooks;
}

xray_bootstrap_hooks_hidden::xray_bootstrap_hooks_hidden() : previous_(t_hooks_hidden) { t_hooks_hidden = true; }

xray_bootstrap_hooks_hidden::~xray_bootstrap_hooks_hidden() { t_hooks_hidden = previous_; }

standalone_section *xray_bootstrap_section() {
  if (t_hooks_hidden) return nullptr;
  auto &installed = state().installed;
  kx_lock_guard lock(installed.lock);
  return installed.hooks.section ? installed.hooks.section() : nullptr;
}

void bootstrap_runtime_set_xray_flag(bool value) {
  if (t_hooks_hidden) return;
  void (*set)(bool) = nullptr;
  {
    auto &installed = state().installed;
    kx_lock_guard lock(installed.lock);
    set = installed.hooks.set_xray_flag;
  }
  if (set) set(value);
}

void xray_version_cache_set_path(const std::string &path) {
  auto &version = state().version;
  kx_lock_guard lock(version.lock);
  version.cache.path = path;
}

std::string xray_program_path() {
  auto &version = state().version;
  kx_lock_guard lock(version.lock);
  return version.cache.path.empty() ? std::string("/usr/bin/xray") : version.cache.path;
}

bool xray_program_usable(std::string *path) {
  *path = xray_program_path();
  if (!is_shell_safe(*path)) {
    logger_log(LOG_LEVEL_ERR, "xray_generator", "engine.xray_path is not a safe program path; xray counts as missing");
    return false;
  }
  return access(path->c_str(), X_OK) == 0;
}
