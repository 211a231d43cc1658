// What the xray generator needs of the apply pipeline: the bridge-state
// helpers, the bootstrap carrier section and its xray flag (reached through
// hooks the apply pipeline installs), and the xray program path with its
// version cache record. The walk over the sections' proxies comes with it
// (config/section_proxy_traversal.h).
#pragma once

#include "config/apply_build.h"
#include "config/config_record.h"
#include "config/section_proxy_traversal.h"
#include "proxy/proxy_config.h"

#include <ctime>
#include <mutex>
#include <string>
#include <sys/stat.h>

enum : int32_t {
  XRAY_BRIDGE_NONE = 0,
  XRAY_BRIDGE_ASSIGNED = 1,
  XRAY_BRIDGE_EMITTED = 2,
  XRAY_BRIDGE_LIVE = 3,
  XRAY_BRIDGE_NOT_READY = 4,
};

int proxy_has_xray_bridge_port(const ProxyConfig *proxy);
int proxy_xray_bridge_ready(const ProxyConfig *proxy);
void proxy_xray_bridge_state_reset(ProxyConfig *proxy);
// Gives the proxy's bridge port up (the port is cleared, the state is not
// ready).
void xray_bridge_release(ProxyConfig *proxy);

// The apply pipeline's bootstrap runtime, which sits above this layer.
struct xray_bootstrap_hooks {
  standalone_section *(*section)() = nullptr;  // the carrier section, or none
  void (*set_xray_flag)(bool value) = nullptr;
};
void xray_bootstrap_hooks_install(const xray_bootstrap_hooks &hooks);
// None without an installed hook.
standalone_section *xray_bootstrap_section();
void bootstrap_runtime_set_xray_flag(bool value);
// While one lives, the hooks are out of reach on this thread: no carrier
// section, and the flag is not written. A private configuration (a
// carrier's own helper stage) is prepared and run under it, so it never
// hands the runtime's shared section a bridge of its own plan.
class xray_bootstrap_hooks_hidden {
 public:
  xray_bootstrap_hooks_hidden();
  ~xray_bootstrap_hooks_hidden();
  xray_bootstrap_hooks_hidden(const xray_bootstrap_hooks_hidden &) = delete;
  xray_bootstrap_hooks_hidden &operator=(const xray_bootstrap_hooks_hidden &) = delete;

 private:
  bool previous_;
};

// The xray version cache record, one per process under its mutex.
struct xray_version_cache {
  std::string path;
  std::string version;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  time_t expiry = 0;
  bool valid = false;
  bool ok = false;
};
// Records the program path the apply pipeline prepared xray with.
void xray_version_cache_set_path(const std::string &path);
// The recorded program path, "/usr/bin/xray" when none is recorded.
std::string xray_program_path();
// The program path when it is executable and safe to hand to a shell;
// otherwise false, with ERR naming engine.xray_path when it is unsafe.
bool xray_program_usable(std::string *path);
