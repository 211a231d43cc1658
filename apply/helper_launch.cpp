// Helper launchers and identity-checked stops. Every launcher stops the
// previous instance first, so repeated launches never leave duplicates; a
// pid whose identity no longer matches is never signalled.
#include "apply/helper_launch.h"

#include <json-c/json.h>
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "apply/config_apply_lock.h"
#include "components/fptn_manager.h"
#include "components/fptn_server_cache.h"
#include "components/naive_manager.h"
#include "components/openflux_profile.h"
#include "components/trusttunnel_manager.h"
#include "config/section_utils.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/interface_control.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "core/proxy_launcher.h"
#include "core/redact.h"
#include "core/runtime_state.h"
#include "core/thread_annotations.h"
#include "core/validators.h"
#include "platform/json_ptr.h"
#include "platform/process_wide.h"
#include "xray/xray_bridge_runtime.h"
#include "xray/xray_split_config.h"

namespace {

constexpr const char *kModule = "config_processes";
// The NaiveProxy client's messages, whichever unit holds its state.
constexpr const char *kNaiveModule = "naive_mgr";
constexpr int kStopTermWaitMs = 2000;  // 40 checks 50 ms apart
constexpr int kPortPollMs = 50;
constexpr const char *kFptnDefaultSni = "www.wikipedia.org";

// What each helper was last launched with, and the hash of the Naive
// binary in force, each under its lock. Never destroyed: a worker abandoned
// at shutdown may still ask while the process exits.
struct launch_state {
  kx_mutex records_lock;
  std::array<helper_launch_record, HELPER_KIND_COUNT> records GUARDED_BY(records_lock);
  kx_mutex naive_hash_lock;
  std::string naive_hash GUARDED_BY(naive_hash_lock);
};

launch_state &launches() { return process_wide<launch_state>(); }

std::string option_or(const config_text &value, const char *fallback) {
  return value && !value->empty() ? *value : std::string(fallback);
}

const char *engine_level(const config_record *config) {
  return config && config->log_level ? config->log_level->c_str() : nullptr;
}

bool section_name_ok(const section_record *s) { return is_safe_name(s->uci_name) && s->uci_name.find("..") == std::string::npos; }

std::string live(const char *fixed) { return env_path(fixed); }

std::vector<std::string> toml_files(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent *e = readdir(d))
    if (file_name_matches(e->d_name, ".toml", nullptr) && strlen(e->d_name) >= 6) out.emplace_back(e->d_name);
  closedir(d);
  return out;
}

int count_ready_bridges(const ProxyConfig *proxy, const section_record *, void *data) {
  if (proxy_xray_bridge_ready(proxy)) ++*static_cast<int *>(data);
  return 1;
}

}  // namespace

helper_launch_record helper_launch_record_get(helper_kind kind) {
  kx_lock_guard lock(launches().records_lock);
  return launches().records[kind];
}

void helper_launch_record_set(helper_kind kind, const helper_launch_record &record) {
  kx_lock_guard lock(launches().records_lock);
  launches().records[kind] = record;
  launches().records[kind].valid = true;
}

void helper_runtime_state_clear(helper_kind kind) {
  kx_lock_guard lock(launches().records_lock);
  launches().records[kind] = helper_launch_record{};
}

std::string helper_xray_path(const config_record *c) { return option_or(c ? c->xray_path : config_text{}, "/usr/bin/xray"); }
std::string helper_trusttunnel_path(const config_record *c) {
  return option_or(c ? c->trusttunnel_path : config_text{}, "/usr/bin/trusttunnel_client");
}
std::string helper_naive_path(const config_record *c) { return option_or(c ? c->naive_path : config_text{}, "/usr/bin/naive"); }
std::string helper_openflux_path(const config_record *c) {
  return option_or(c ? c->openflux_path : config_text{}, "/usr/bin/universal-bypass-tool");
}

std::string helper_openflux_name(const char *client_path) {
  std::string path = client_path && *client_path ? client_path : "/usr/bin/universal-bypass-tool";
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string helper_openflux_socks_word(int port) {
  return std::string("--socks5=") + HELPER_LISTEN_ADDRESS + ":" + std::to_string(port);
}

std::string helper_trusttunnel_config_path(const char *dir, const char *section) {
  std::string base = dir && *dir ? std::string(dir) : live(HELPER_LIVE_TRUSTTUNNEL_DIR);
  return base + "/" + section + ".toml";
}

std::string naive_config_hash_cached() {
  kx_lock_guard lock(launches().naive_hash_lock);
  return launches().naive_hash;
}
void naive_config_hash_store(const std::string &hash) {
  kx_lock_guard lock(launches().naive_hash_lock);
  launches().naive_hash = hash.size() == 64 ? hash : std::string();
}
void naive_config_hash_invalidate() {
  naive_config_hash_store(std::string());
  logger_log(LOG_LEVEL_DEBUG, kNaiveModule, "config-hash cache invalidated");
}

void port_wait_free(const char *address, int port, int timeout_ms) {
  int64_t deadline = env_deadline_ns(timeout_ms);
  while (tcp_port_listening(address, port) && env_ms_until(deadline) > 0) env_sleep_ms(kPortPollMs);
}

int helper_kill_tracked(const char *key, const char *program, const char *word) {
  if (!key || !*key) return 0;
  int pid = 0;
  if (runtime_state_get_pid(key, &pid) != 1 || pid <= 0) {
    int adopted = process_track_unique_pid(program, word, nullptr, key);
    if (adopted <= 0) return adopted;
    pid = adopted;
  }
  int identity = process_verify_pid(pid, program, word, nullptr);
  if (identity < 0)
    logger_log(LOG_LEVEL_WARN, "utils", "Refusing to kill PID %d from runtime key %s: process identity mismatch", pid,
               key);
  else if (identity > 0)
    process_stop_verified(pid, program, word, nullptr, kStopTermWaitMs);
  return runtime_state_delete_pid(key);
}

// ---- stops ------------------------------------------------------------------

void xray_stop() {
  helper_runtime_state_clear(HELPER_XRAY);
  helper_kill_tracked("xray", "xray", live(HELPER_LIVE_XRAY_DIR).c_str());
}

void naive_stop() {
  helper_runtime_state_clear(HELPER_NAIVE);
  helper_kill_tracked("naive", "naive", live(HELPER_LIVE_NAIVE_CONFIG).c_str());
}

void trusttunnel_stop_all() {
  helper_runtime_state_clear(HELPER_TRUSTTUNNEL);
  trusttunnel_kill_all_tracked();
}

void trusttunnel_kill_all_tracked() {
  std::vector<std::string> names;
  runtime_state_lock();
  if (runtime_state_open() == 0) {
    if (json_object *processes = runtime_state_processes(false)) {
      json_object_object_foreach(processes, key, value) {
        (void)value;
        if (strncmp(key, "trusttunnel:", 12) == 0 && key[12]) names.emplace_back(key + 12);
      }
    }
    runtime_state_close();
  }
  runtime_state_unlock();
  std::string dir = live(HELPER_LIVE_TRUSTTUNNEL_DIR);
  for (const std::string &name : names) {
    std::string path = helper_trusttunnel_config_path(dir.c_str(), name.c_str());
    helper_kill_tracked(("trusttunnel:" + name).c_str(), "trusttunnel_client", path.c_str());
  }
  // Clients that were never tracked are found by their configuration file.
  for (const std::string &file : toml_files(dir)) {
    std::string name = file.substr(0, file.size() - 5), key = "trusttunnel:" + name;
    std::string path = dir + "/" + file;
    if (process_track_unique_pid("trusttunnel_client", path.c_str(), nullptr, key.c_str()) > 0)
      helper_kill_tracked(key.c_str(), "trusttunnel_client", path.c_str());
  }
}

int openflux_instance_running(const char *client_path, int port) {
  std::string name = helper_openflux_name(client_path), word = helper_openflux_socks_word(port);
  std::string key = "openflux:" + std::to_string(port);
  if (process_tracked_is_running(key.c_str(), name.c_str(), word.c_str(), "--client") == 1) return 1;
  std::vector<pid_t> pids;
  return process_find_pids(name.c_str(), word.c_str(), "--client", &pids) == 0 && !pids.empty() ? 1 : 0;
}

int openflux_any_instance_running(const char *client_path) {
  for (int port = HELPER_OPENFLUX_PORT_FIRST; port <= HELPER_OPENFLUX_PORT_LAST; ++port)
    if (openflux_instance_running(client_path, port) == 1) return 1;
  return 0;
}

void openflux_kill_all_tracked(const char *client_path) {
  std::string name = helper_openflux_name(client_path);
  for (int port = HELPER_OPENFLUX_PORT_FIRST; port <= HELPER_OPENFLUX_PORT_LAST; ++port) {
    std::string key = "openflux:" + std::to_string(port), word = helper_openflux_socks_word(port);
    if (process_tracked_is_running(key.c_str(), name.c_str(), word.c_str(), "--client") != 1)
      process_track_unique_pid(name.c_str(), word.c_str(), "--client", key.c_str());
    // The word already names the port: no program-name check is needed for
    // a process found under the key.
    helper_kill_tracked(key.c_str(), nullptr, word.c_str());
  }
}

void fptn_kill_all_tracked() {
  for (int port = HELPER_FPTN_PORT_FIRST; port <= HELPER_FPTN_PORT_LAST; ++port) {
    fptn_instance layout;
    if (!fptn_instance_layout(port, &layout)) continue;
    helper_kill_tracked(("fptn:" + std::to_string(port)).c_str(), "fptn-client-cli", layout.config_path.c_str());
  }
}

void fptn_stop_all() {
  // No server names of a stopped client may land after the clean-up below.
  fptn_server_cache_stop();
  runtime_state_lock();
  if (runtime_state_open() == 0) {
    json_object *doc = runtime_state_doc();
    if (doc && json_object_object_get_ex(doc, "fptn", nullptr)) {
      json_object_object_del(doc, "fptn");
      if (runtime_state_save() != 0) logger_log(LOG_LEVEL_WARN, kModule, "Failed to clear cached FPTN server names");
    }
    runtime_state_close();
  } else {
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to clear cached FPTN server names");
  }
  runtime_state_unlock();
  helper_runtime_state_clear(HELPER_FPTN);
  fptn_kill_all_tracked();
  fs_remove_tree(live(FPTN_RUNTIME_DIR).c_str());
}

void naive_runtime_cleanup() {
  std::string dir = live(HELPER_LIVE_NAIVE_DIR);
  unlink(live(HELPER_LIVE_NAIVE_CONFIG).c_str());
  runtime_state_delete_pid("naive");
  int rc = dir_remove_files(dir.c_str(), nullptr,
                            [](const char *name) { return name[0] != '.' && strcmp(name, "version") != 0; }, nullptr);
  if (rc == 0 && access(dir.c_str(), F_OK) == 0) naive_config_hash_invalidate();
}

void helpers_stop_all() {
  config_apply_guard lock;
  xray_stop();
  dir_remove_files(live(HELPER_LIVE_XRAY_DIR).c_str(), ".json", nullptr, nullptr);
  unlink(live(HELPER_LIVE_XRAY_BASE).c_str());
  trusttunnel_stop_all();
  trusttunnel_remove_configs(live(HELPER_LIVE_TRUSTTUNNEL_DIR).c_str());
  openflux_kill_all_tracked("/usr/bin/universal-bypass-tool");
  naive_stop();
  naive_config_hash_invalidate();
  naive_runtime_cleanup();
  fptn_stop_all();
}

// ---- launches ---------------------------------------------------------------

int xray_launch(const config_record *config, const apply_build &build, bool wanted) {
  if (!config || !wanted) return 0;
  std::string base = live(HELPER_LIVE_XRAY_BASE), dir = live(HELPER_LIVE_XRAY_DIR);
  if (xray_write_base_config(base.c_str()) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to prepare xray base config");
    return -1;
  }
  xray_stop();
  std::string program = helper_xray_path(config), args = "run -config " + base + " -confdir " + dir;
  proxy_launch_spec_t spec;
  spec.name = "xray";
  spec.path = program.c_str();
  spec.args = args.c_str();
  spec.shell_prefix = config->disable_quic_gso ? "QUIC_GO_DISABLE_GSO=true " : nullptr;
  spec.log_tag = "xray";
  spec.track_name = "xray";
  spec.track_arg = dir.c_str();
  spec.track_key = "xray";
  spec.log_to_syslog = config->xray_logging;
  if (proxy_launcher_spawn(spec) <= 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to launch xray-core");
    xray_stop();
    return -1;
  }
  int bridges = 0;
  section_proxy_runtime_for_each_proxy_view(config, build, xray_bootstrap_section(), count_ready_bridges, &bridges);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Xray-core launched with %d proxies (port wait deferred)", bridges);
  helper_launch_record record;
  record.binary = program;
  record.logging = config->xray_logging;
  record.quic_gso = config->disable_quic_gso;
  record.log_level = helper_log_level_xray(engine_level(config));
  helper_launch_record_set(HELPER_XRAY, record);
  return 0;
}

int trusttunnel_start(const config_record *config, const apply_build &build, helper_plan *plan) {
  if (!config || !plan || !plan->trusttunnel_active) return 0;
  trusttunnel_stop_all();
  if (plan->trusttunnel_ready) return trusttunnel_launch(config, build, plan);
  trusttunnel_remove_configs(live(HELPER_LIVE_TRUSTTUNNEL_DIR).c_str());
  logger_log(LOG_LEVEL_DEBUG, kModule, "TrustTunnel launch skipped because staged artifacts are unavailable");
  return 1;
}

int trusttunnel_launch(const config_record *config, const apply_build &build, helper_plan *plan) {
  if (!config || !plan) return 0;
  // Every assigned port must be free, not only the first: a client still
  // closing on a later port would make the new one fail to bind.
  for (auto [s, sb] : sections_with_builds(*config, build))
    if (sb.trusttunnel_helper_port > 0)
      port_wait_free(HELPER_LISTEN_ADDRESS, sb.trusttunnel_helper_port, static_cast<int>(config->bootstrap_port_free_timeout));
  std::string dir = live(HELPER_LIVE_TRUSTTUNNEL_DIR);
  mkdir_p(dir.c_str(), 0700);
  bool write_here = plan->staged_trusttunnel_dir.empty();
  if (write_here) trusttunnel_remove_configs(dir.c_str());
  std::string program = helper_trusttunnel_path(config);
  const char *level = helper_log_level_trusttunnel(engine_level(config));
  int started = 0, unavailable = 0;
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    if (!sb.enabled || !section_type_is(s, "trusttunnel") || sb.trusttunnel_helper_port <= 0) continue;
    const char *name = s->uci_name.c_str();
    int port = sb.trusttunnel_helper_port;
    if (!section_name_ok(s)) {
      unavailable++;
      continue;
    }
    std::string path = helper_trusttunnel_config_path(dir.c_str(), name);
    if (write_here && trusttunnel_write_client_config(s, sb, path.c_str(), level) != 0) {
      logger_log(LOG_LEVEL_WARN, kModule,
                 "Section %s: failed to generate TrustTunnel TOML; helper port %d will remain unavailable", name, port);
      unlink(path.c_str());
      unavailable++;
      continue;
    }
    if (access(path.c_str(), R_OK) != 0) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: TrustTunnel TOML is unavailable; launch skipped", name);
      unavailable++;
      continue;
    }
    std::string args = "-c " + path, tag = std::string("trusttunnel-") + name, key = std::string("trusttunnel:") + name;
    proxy_launch_spec_t spec;
    spec.name = "trusttunnel_client";
    spec.path = program.c_str();
    spec.args = args.c_str();
    spec.log_tag = tag.c_str();
    spec.track_name = "trusttunnel_client";
    spec.track_arg = path.c_str();
    spec.track_key = key.c_str();
    spec.log_to_syslog = config->trusttunnel_logging;
    spec.track_attempts = 1;
    if (proxy_launcher_spawn(spec) <= 0) {
      logger_log(LOG_LEVEL_WARN, kModule,
                 "Section %s: failed to launch TrustTunnel helper; port %d will remain unavailable", name, port);
      unavailable++;
      continue;
    }
    started++;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "TrustTunnel launch completed: %d started, %d unavailable (port wait deferred)",
             started, unavailable);
  if (started > 0) {
    helper_launch_record record;
    record.binary = program;
    record.logging = config->trusttunnel_logging;
    record.log_level = level;
    helper_launch_record_set(HELPER_TRUSTTUNNEL, record);
  }
  return unavailable;
}

int naive_launch(const config_record *config, const helper_plan *plan, const char *known_hash) {
  if (!config || !plan) return -1;
  naive_stop();
  for (int port = HELPER_NAIVE_PORT_FIRST; port < plan->naive_next_port; ++port)
    port_wait_free(HELPER_LISTEN_ADDRESS, port, static_cast<int>(config->bootstrap_port_free_timeout));
  std::string program = helper_naive_path(config), path = live(HELPER_LIVE_NAIVE_CONFIG);
  int level = helper_log_level_naive(engine_level(config));
  std::string prefix = "NAIVE_VLOG_LEVEL=" + std::to_string(level) + " ";
  proxy_launch_spec_t spec;
  spec.name = "naive";
  spec.path = program.c_str();
  spec.args = path.c_str();
  spec.shell_prefix = prefix.c_str();
  spec.log_tag = "naive";
  spec.track_name = "naive";
  spec.track_arg = path.c_str();
  spec.track_key = "naive";
  spec.log_to_syslog = config->naive_logging;
  int pid = proxy_launcher_spawn(spec);
  if (pid <= 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Naive helper failed to start; preserving helper ports in degraded runtime");
    naive_stop();
    naive_config_hash_invalidate();
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "naive launched (pid=%d, %d listener(s))", pid,
             plan->naive_next_port - HELPER_NAIVE_PORT_FIRST);
  std::string hash = known_hash && *known_hash ? known_hash : std::string();
  if (hash.empty()) naive_config_hash(&hash);
  naive_config_hash_store(hash);
  helper_launch_record record;
  record.binary = program;
  record.logging = config->naive_logging;
  record.log_level_number = level;
  helper_launch_record_set(HELPER_NAIVE, record);
  return 0;
}

namespace {

// The client's argument vector as it requires it: the token and URLs are
// part of it (the client takes no configuration file).
bool openflux_argv(const config_record *config, const std::string &program, const openflux_profile &profile, int port,
                   std::vector<std::string> *argv) {
  if (program.empty() || profile.transport.empty() || port < HELPER_OPENFLUX_PORT_FIRST ||
      port > HELPER_OPENFLUX_PORT_LAST)
    return false;
  const std::string &t = profile.transport;
  *argv = {program, "--client", helper_openflux_socks_word(port), "--transport=" + (t == "max" ? std::string("oneme") : t)};
  if (t == "max") {
    argv->push_back("--maxToken=" + profile.max_token);
    argv->push_back("--maxUid=" + std::to_string(profile.max_uid));
    argv->push_back("--codec=" + profile.codec);
  } else if (t == "yandex_multistream") {
    std::string joined;
    for (const std::string &url : profile.urls) joined += (joined.empty() ? "" : ",") + url;
    argv->push_back("--urls=" + joined);
  } else if (t == "yandex") {
    argv->push_back("--url=" + profile.url);
  } else {
    argv->push_back("--url=" + profile.url);
    argv->push_back("--codec=" + profile.codec);
  }
  const char *level = engine_level(config);
  if (level && (strcmp(level, "debug") == 0 || strcmp(level, "trace") == 0)) argv->push_back("--debug");
  return argv->size() <= 11;
}

// The argument vector for a log line: token and URLs redacted.
std::string openflux_argv_redacted(const std::vector<std::string> &argv) {
  std::string out;
  for (const std::string &word : argv) {
    std::string shown = word;
    if (word.rfind("--maxToken=", 0) == 0) shown = "--maxToken=<redacted>";
    else if (word.rfind("--url=", 0) == 0) shown = "--url=" + kx_redact_url(word.substr(6));
    else if (word.rfind("--urls=", 0) == 0) shown = "--urls=<redacted>";
    out += (out.empty() ? "" : " ") + shown;
  }
  return out;
}

}  // namespace

int openflux_launch(const config_record *config, const apply_build &build) {
  if (!config) return 0;
  std::string program = helper_openflux_path(config), name = helper_openflux_name(program.c_str());
  int started = 0, unavailable = 0;
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    if (!sb.enabled || sb.openflux_port < 1 || !sb.openflux_profile || !section_type_is(s, "openflux")) continue;
    const char *section = s->uci_name.empty() ? "section" : s->uci_name.c_str();
    int port = sb.openflux_port;
    std::vector<std::string> argv;
    if (!section_name_ok(s) || !openflux_argv(config, program, *sb.openflux_profile, port, &argv)) {
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: failed to build OpenFlux client arguments", section);
      unavailable++;
      continue;
    }
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: OpenFlux client %s", section, openflux_argv_redacted(argv).c_str());
    std::string tag = std::string("openflux-") + section, word = helper_openflux_socks_word(port);
    std::string key = "openflux:" + std::to_string(port);
    proxy_launch_spec_t spec;
    spec.name = "OpenFlux";
    spec.path = program.c_str();
    spec.argv = argv;
    spec.log_tag = tag.c_str();
    spec.track_name = name.c_str();
    spec.track_arg = word.c_str();
    spec.track_arg2 = "--client";
    spec.track_key = key.c_str();
    spec.log_to_syslog = config->openflux_logging;
    if (proxy_launcher_spawn(spec) <= 0) {
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: failed to launch OpenFlux helper; port %d will remain unavailable",
                 section, port);
      unavailable++;
      continue;
    }
    started++;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "OpenFlux launch completed: %d started, %d unavailable", started, unavailable);
  return unavailable;
}

namespace {

const char *text_or(const config_text &text, const char *fallback) {
  return text && !text->empty() ? text->c_str() : fallback;
}

// The client configuration of one FPTN source; none when it cannot be built.
json_ptr fptn_client_config(const config_record *config, const section_record *s, bool failover,
                            const fptn_instance &layout) {
  int side = failover ? 1 : 0;
  if (section_fptn_token_count(s, side) <= 0 || !config->desync_mark || config->desync_mark->empty()) return nullptr;
  json_ptr doc(json_object_new_object());
  json_object *o = doc.get();
  json_object_object_add(o, "socks_listen", json_object_new_string(layout.socks_listen.c_str()));
  json_object_object_add(o, "socks_route_table", json_object_new_int(layout.route_table));
  json_object_object_add(o, "tun_interface_name", json_object_new_string(layout.tun_name.c_str()));
  json_object_object_add(o, "tun_interface_ip", json_object_new_string(layout.tun_ipv4.c_str()));
  json_object_object_add(o, "tun_interface_ipv6", json_object_new_string(layout.tun_ipv6.c_str()));
  json_object_object_add(o, "sni", json_object_new_string(text_or(s->fptn.fptn_sni, kFptnDefaultSni)));
  json_object_object_add(o, "bypass_method",
                         json_object_new_string(text_or(s->fptn.fptn_bypass_method, "obfuscation")));
  json_object_object_add(o, "connection_strategy",
                         json_object_new_string(text_or(s->fptn.fptn_connection_strategy, "rolling-tunnel")));
  json_object_object_add(o, "routing_mark", json_object_new_string(config->desync_mark->c_str()));
  json_object *tokens = json_object_new_array();
  for (int i = 0; i < section_fptn_token_count(s, side); ++i)
    json_object_array_add(tokens, json_object_new_string(section_fptn_token_at(s, side, i)));
  json_object_object_add(o, "access_token", tokens);
  if (s->fptn.fptn_socks_max_sessions > 0)
    json_object_object_add(o, "socks_max_sessions", json_object_new_int(s->fptn.fptn_socks_max_sessions));
  if (s->fptn.fptn_preferred_server && !s->fptn.fptn_preferred_server->empty())
    json_object_object_add(o, "preferred_server", json_object_new_string(s->fptn.fptn_preferred_server->c_str()));
  if (s->fptn.fptn_exclude_servers && !s->fptn.fptn_exclude_servers->empty())
    json_object_object_add(o, "exclude_servers", json_object_new_string(s->fptn.fptn_exclude_servers->c_str()));
  json_object_object_add(o, "max_ping", json_object_new_int(s->fptn.fptn_max_ping));
  json_object_object_add(o, "switch_tolerance", json_object_new_int(s->fptn.fptn_switch_tolerance));
  json_object_object_add(o, "probe_interval", json_object_new_int(s->fptn.fptn_probe_interval));
  json_object_object_add(o, "mtu_size", json_object_new_int(s->fptn.fptn_mtu_size));
  const config_text &state = failover ? s->failover_fptn_state_file : s->fptn.fptn_state_file;
  if (state && !state->empty()) json_object_object_add(o, "state_file", json_object_new_string(state->c_str()));
  const char *secret = config->fptn_status_secret ? config->fptn_status_secret->c_str() : nullptr;
  if (fptn_status_api_enabled(secret)) {
    json_object_object_add(o, "status_listen", json_object_new_string(layout.status_listen.c_str()));
    json_object_object_add(o, "status_secret", json_object_new_string(secret));
  }
  return doc;
}

}  // namespace

void fptn_launch(const config_record *config, const apply_build &build, const helper_plan *plan) {
  if (!config || !plan) return;
  fptn_stop_all();
  if (!plan->fptn_client_present) return;
  std::string dir = live(FPTN_RUNTIME_DIR);
  if (mkdir_p(dir.c_str(), 0700) != 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to create FPTN runtime config directory");
    return;
  }
  std::string program = live(HELPER_FPTN_CLIENT_PATH);
  const char *secret = config->fptn_status_secret ? config->fptn_status_secret->c_str() : nullptr;
  int timeout = static_cast<int>(config->bootstrap_port_free_timeout);
  int started = 0, unavailable = 0;
  std::vector<fptn_server_cache_entry> status_entries;
  const bool status_api = fptn_status_api_enabled(secret) == 1;
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    for (bool failover : {false, true}) {
      int port = failover ? sb.fptn_failover_port : sb.fptn_main_port, side = failover ? 1 : 0;
      if (!section_uses_fptn(s, sb, failover) || section_fptn_token_count(s, side) < 1 || port <= 0) continue;
      const char *name = s->uci_name.empty() ? "section" : s->uci_name.c_str(), *label = failover ? "failover " : "";
      fptn_instance layout;
      if (!fptn_instance_layout(port, &layout) || !section_name_ok(s)) {
        unavailable++;
        continue;
      }
      json_ptr doc = fptn_client_config(config, s, failover, layout);
      std::string text = doc ? json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PRETTY) : "";
      if (!doc || file_write_atomic(layout.config_path.c_str(), text, 0600) != 0) {
        logger_log(LOG_LEVEL_WARN, kModule, "Section %s: failed to write %sFPTN client config", name, label);
        unavailable++;
        continue;
      }
      port_wait_free(HELPER_LISTEN_ADDRESS, port, timeout);
      if (fptn_status_api_enabled(secret)) port_wait_free(nullptr, layout.status_port, timeout);
      std::string tag = std::string("fptn-") + name + (failover ? "-failover" : "");
      std::string key = "fptn:" + std::to_string(port);
      proxy_launch_spec_t spec;
      spec.name = "fptn-client-cli";
      spec.path = program.c_str();
      spec.argv = {program, "-c", layout.config_path};
      spec.log_tag = tag.c_str();
      spec.track_name = "fptn-client-cli";
      spec.track_arg = layout.config_path.c_str();
      spec.track_key = key.c_str();
      spec.log_to_syslog = config->fptn_logging;
      if (proxy_launcher_spawn(spec) <= 0) {
        logger_log(LOG_LEVEL_WARN, kModule,
                   "Section %s: failed to launch %sFPTN helper with %d token(s); port %d will remain unavailable", name,
                   label, section_fptn_token_count(s, side), port);
        unavailable++;
        continue;
      }
      started++;
      if (status_api && status_entries.size() < FPTN_SERVER_CACHE_MAX_ENTRIES)
        status_entries.push_back({s->uci_name, failover, layout.status_port});
    }
  }
  if (!status_entries.empty()) fptn_server_cache_start(secret ? secret : "", std::move(status_entries));
  if (started > 0) {
    helper_launch_record record;
    record.binary = HELPER_FPTN_CLIENT_PATH;
    record.logging = config->fptn_logging;
    record.fingerprint = plan->fptn_config_hash;
    helper_launch_record_set(HELPER_FPTN, record);
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "FPTN launch completed: %d started, %d unavailable", started, unavailable);
}
