// The component versions cache. Refreshes and prunes run on several threads;
// each writes only when the cache generation it started from is still the
// current one, so an older snapshot never overwrites a newer one.
#include "components/component_versions.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "components/fptn_manager.h"
#include "components/naive_manager.h"
#include "components/installed_packages.h"
#include "config/singbox_version.h"
#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/singbox_binary.h"
#include "core/thread_annotations.h"
#include "core/uci_access.h"
#include "core/version.h"
#include "platform/process_wide.h"

int singbox_package_installed(const char **package) {
  bool failed = false;
  for (const char *name : SINGBOX_PACKAGES) {
    int state = opkg_is_installed(name);
    if (state == 1) {
      if (package) *package = name;
      return 1;
    }
    if (state < 0) failed = true;
  }
  return failed ? -1 : 0;
}

namespace {

constexpr const char *kModule = "cli_status";
constexpr const char *kInstalled = "installed";
constexpr const char *kLuciPackage = "luci-app-kestrelix";
constexpr const char *kTrustTunnelPath = "/usr/bin/trusttunnel_client";
constexpr const char *kNaivePath = "/usr/bin/naive";
constexpr int kSingboxVersionTimeoutMs = 10000;
constexpr size_t kCommandOutputMax = 4096;
constexpr size_t kVersionTextMax = 63;
constexpr int kVersionCheckTimeoutDefault = 31, kVersionCheckTimeoutMin = 3, kVersionCheckTimeoutMax = 60;

// The components that are exactly one package, in the order of the object.
struct package_component {
  const char *key;
  const char *package;
};
constexpr package_component kLeadingPackages[] = {
    {"xray", "xray-core"}, {"opera_proxy", "opera-proxy"}, {"zapret2", "zapret2"}};
constexpr package_component kTrailingPackages[] = {{"marrowby_bridge", "marrowby-bridge"},
                                                    {"kestrelix_tg", "kestrelix-tg"},
                                                    {"amnezia_premium_importer", "amnezia-premium-importer"},
                                                    {"fptn", "fptn-client"}};

// The cache's generation: each store or prune of the persisted versions moves
// it, under the lock that also serialises those writes.
struct versions_state {
  kx_mutex lock;
  uint64_t generation GUARDED_BY(lock) = 0;
};

versions_state &versions_cache() { return process_wide<versions_state>(); }

uint64_t generation_read() {
  versions_state &v = versions_cache();
  kx_lock_guard guard(v.lock);
  return v.generation;
}

bool file_exists(const char *fixed_path) { return access(env_path(fixed_path).c_str(), F_OK) == 0; }

std::string trim(const std::string &text) {
  const char *ws = " \t\r\n\v\f";
  size_t start = text.find_first_not_of(ws);
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(ws) - start + 1);
}

std::string first_line(const std::string &text) {
  std::string line = text.substr(0, text.find_first_of("\r\n"));
  return trim(line).substr(0, kVersionTextMax);
}

void add_text(json_object *versions, const char *key, const std::string &value) {
  json_object_object_add(versions, key, json_object_new_string(value.c_str()));
}

// The installed version of a package, "" when it cannot be read.
std::string installed_version(const char *package) {
  std::string version;
  if (opkg_get_installed_version(package, &version) != 0) return "";
  return trim(version).substr(0, kVersionTextMax);
}

// Asked of whichever package manager the router runs: "opkg status" finds
// nothing on an apk router, where the app would otherwise never be reported.
void add_luci_app(json_object *versions) {
  const std::string version = first_line(installed_version(kLuciPackage));
  if (!version.empty()) add_text(versions, "luci_app", version);
}


std::atomic<singbox_version_reader_fn> g_singbox_version_reader{singbox_binary_read_version};

// The installed sing-box: the package's version, else what the binary the
// daemon runs reports. A binary installed without a package still decides
// which configuration form it accepts, so it is recorded as well.
void add_sing_box(json_object *versions) {
  const char *package = nullptr;
  const bool packaged = singbox_package_installed(&package) == 1;
  std::string version;
  if (packaged) version = installed_version(package);
  std::string path;
  const bool binary = singbox_binary_path(path) == 1;
  if (version.empty() && binary) g_singbox_version_reader.load()(path, version);
  if (!packaged && !binary) return;
  add_text(versions, "sing_box", version.empty() ? kInstalled : version);
}

int version_check_timeout_s() {
  return kx_uci_get_int("engine", "version_check_timeout", kVersionCheckTimeoutDefault, kVersionCheckTimeoutMin,
                        kVersionCheckTimeoutMax);
}

void add_trusttunnel(json_object *versions) {
  if (!file_exists(kTrustTunnelPath)) return;
  std::string out;
  command_run_argv_timeout({env_path(kTrustTunnelPath), "-v"}, version_check_timeout_s() * 1000, &out,
                           kCommandOutputMax);
  std::string version = trusttunnel_version_from_output(out).substr(0, kVersionTextMax);
  add_text(versions, "trusttunnel", version.empty() ? kInstalled : version);
}

void add_naive(json_object *versions) {
  if (!file_exists(kNaivePath)) return;
  std::string version;
  if (naive_read_version(env_path(kNaivePath).c_str(), version) != 0 || version.empty()) version = kInstalled;
  add_text(versions, "naive", version);
}

const char *string_member(json_object *versions, const char *key) {
  json_object *v = nullptr;
  if (!json_object_object_get_ex(versions, key, &v) || !json_object_is_type(v, json_type_string)) return nullptr;
  return json_object_get_string(v);
}

// Stores the object when the generation is still `seen`: 1 stored (or
// already equal), 0 the generation moved, -1 the store failed.
int store_if_current(json_object *versions, uint64_t seen) {
  versions_state &v = versions_cache();
  kx_lock_guard guard(v.lock);
  if (v.generation != seen) return 0;
  if (runtime_state_put_component_versions(versions) != 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to persist component versions cache");
    return -1;
  }
  ++v.generation;
  return 1;
}

// One rebuild: 1 done (stored or given up), 0 the generation moved.
int refresh_attempt() {
  const uint64_t seen = generation_read();
  json_ptr versions = component_versions_build();
  if (!versions) {
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to allocate component versions cache");
    return 1;
  }
  sing_box_version_update(string_member(versions.get(), "sing_box"));
  fptn_client_version_update(string_member(versions.get(), "fptn"));
  const char *text = json_object_to_json_string_ext(versions.get(), JSON_C_TO_STRING_PLAIN);
  json_ptr parsed = text ? json_parse_object_strict(text) : nullptr;
  if (!parsed) {
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to serialize component versions cache");
    return 1;
  }
  return store_if_current(parsed.get(), seen) != 0 ? 1 : 0;
}

// Installed states for the prune: 1 installed, 0 known not installed, -1
// unknown.
struct component_state {
  const char *key;
  int installed;
};

std::vector<component_state> installed_states() {
  std::vector<component_state> states;
  states.push_back({"luci_app", opkg_is_installed(kLuciPackage)});
  std::string path;
  int sing_box = singbox_package_installed(nullptr);
  if (sing_box != 1 && singbox_binary_path(path) == 1) sing_box = 1;
  states.push_back({"sing_box", sing_box});
  for (const package_component &c : kLeadingPackages) states.push_back({c.key, opkg_is_installed(c.package)});
  states.push_back({"trusttunnel", file_exists(kTrustTunnelPath) ? 1 : 0});
  states.push_back({"naive", file_exists(kNaivePath) ? 1 : 0});
  for (const package_component &c : kTrailingPackages) states.push_back({c.key, opkg_is_installed(c.package)});
  return states;
}

// One prune: 1 done, 0 the generation moved.
int validate_attempt() {
  const uint64_t seen = generation_read();
  std::vector<std::string> gone;
  for (const component_state &s : installed_states())
    if (s.installed == 0) gone.emplace_back(s.key);
  versions_state &v = versions_cache();
  kx_lock_guard guard(v.lock);
  if (v.generation != seen) return 0;
  if (!gone.empty() && runtime_state_delete_component_versions(gone) != 0) return 1;
  ++v.generation;
  return 1;
}

}  // namespace

void component_versions_add_package(json_object *versions, const char *key, const char *package) {
  if (!versions || !key || !package || opkg_is_installed(package) != 1) return;
  const std::string version = installed_version(package);
  add_text(versions, key, version.empty() ? kInstalled : version);
}

json_ptr component_versions_build() {
  json_ptr versions(json_object_new_object());
  if (!versions) return nullptr;
  add_text(versions.get(), "kestrelix", KX_VERSION);
  add_luci_app(versions.get());
  add_sing_box(versions.get());
  for (const package_component &c : kLeadingPackages) component_versions_add_package(versions.get(), c.key, c.package);
  add_trusttunnel(versions.get());
  add_naive(versions.get());
  for (const package_component &c : kTrailingPackages) component_versions_add_package(versions.get(), c.key, c.package);
  return versions;
}

void component_versions_refresh() {
  for (int attempt = 0; attempt < COMPONENT_VERSIONS_ATTEMPTS; ++attempt)
    if (refresh_attempt()) return;
  logger_log(LOG_LEVEL_WARN, kModule,
             "Component versions cache changed repeatedly while refreshing; stale snapshot discarded");
}

void component_versions_validate() {
  for (int attempt = 0; attempt < COMPONENT_VERSIONS_ATTEMPTS; ++attempt)
    if (validate_attempt()) return;
  logger_log(LOG_LEVEL_WARN, kModule, "Component versions cache changed repeatedly while pruning; stale prune discarded");
}

int component_versions_delete(const std::vector<std::string> &keys) {
  versions_state &v = versions_cache();
  kx_lock_guard guard(v.lock);
  if (runtime_state_delete_component_versions(keys) != 0) return -1;
  ++v.generation;
  return 0;
}

void component_versions_install_singbox_version_reader(singbox_version_reader_fn reader) {
  g_singbox_version_reader.store(reader ? reader : singbox_binary_read_version);
}

int singbox_binary_read_version(const std::string &path, std::string &out) {
  out.clear();
  std::string text;
  if (command_run_argv_timeout({path, "version"}, kSingboxVersionTimeoutMs, &text, kCommandOutputMax) != 0) return 0;
  const std::string line = first_line(text);
  constexpr const char kPrefix[] = "sing-box version ";
  if (line.rfind(kPrefix, 0) != 0) return 0;
  std::string version = trim(line.substr(sizeof kPrefix - 1));
  if (version.empty() || version.find_first_of(" \t") != std::string::npos) return 0;
  out = version;
  return 1;
}

std::string trusttunnel_version_from_output(const std::string &output) {
  std::string joined;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = trim(output.substr(start, end - start));
    size_t last = line.find_last_of(" \t\r\v\f");
    joined += last == std::string::npos ? line : line.substr(last + 1);
    start = end + 1;
  }
  return joined;
}
