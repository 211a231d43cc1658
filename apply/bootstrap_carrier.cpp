// The bootstrap carrier start and its readiness gate (see
// bootstrap_carrier.h). The gate talks to the carrier's temporary Clash API
// through a client of its own: the process-wide client keeps pointing at the
// main sing-box, so no other thread's request reaches the carrier.
#include "apply/bootstrap_carrier.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>
#include <cstring>
#include <vector>

#include "apply/bootstrap_carrier_helpers.h"
#include "apply/bootstrap_carrier_live.h"
#include "apply/bootstrap_jobs.h"
#include "apply/bootstrap_policy.h"
#include "apply/bootstrap_runtime.h"
#include "apply/helper_launch.h"
#include "apply/helper_plan.h"
#include "apply/helper_reconcile.h"
#include "apply/singbox_process.h"
#include "config/config_record.h"
#include "config/section_record.h"
#include "config/section_utils.h"
#include "core/daemon_state.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/interface_control.h"
#include "core/logger.h"
#include "core/process_spawn.h"
#include "core/random_secret.h"
#include "core/redact.h"
#include "core/singbox_binary.h"
#include "core/thread_annotations.h"
#include "core/uci_access.h"
#include "platform/process_wide.h"
#include "platform/unique_fd.h"
#include "health/clash_api.h"
#include "health/urltest_refresh.h"
#include "platform/json_ptr.h"
#include "singbox/bootstrap_outbounds.h"
#include "singbox/singbox_check.h"
#include "singbox/singbox_config_model.h"
#include "singbox/singbox_dns.h"
#include "singbox/singbox_fallback.h"
#include "xray/xray_bridge_runtime.h"

namespace {

constexpr const char *kModule = "bootstrap_backend";
constexpr const char *kWhitelistSection = "bootstrap-whitelist";
constexpr int kPortChecks = 25, kPortCheckMs = 200;
constexpr int kClashChecks = 20, kClashCheckMs = 300;
constexpr int kRouteProbeS = 3;

// The route probe tests put in place of the default one. Never destroyed:
// an apply worker abandoned at shutdown may still probe while the process
// exits.
struct probe_slot {
  kx_mutex lock;
  bootstrap_route_probe_fn probe GUARDED_BY(lock);
};

probe_slot &replaced_probe() { return process_wide<probe_slot>(); }

int default_probe(int port, const std::string &url, int timeout_s, http_error_info_t *error) {
  return http_probe_via_proxy(BOOTSTRAP_CARRIER_LISTEN, port, url.c_str(), timeout_s, error) == 0 ? 0 : -1;
}

int route_probe(int port, const std::string &url, int timeout_s, http_error_info_t *error) {
  bootstrap_route_probe_fn probe;
  {
    probe_slot &slot = replaced_probe();
    kx_lock_guard lock(slot.lock);
    probe = slot.probe;
  }
  return probe ? probe(port, url, timeout_s, error) : default_probe(port, url, timeout_s, error);
}

bool shutdown_requested() { return daemon_shutdown_requested.load() != 0; }

std::string stage_path(const char *leaf = nullptr) {
  std::string dir = env_path(BOOTSTRAP_SECTION_CARRIER_DIR);
  return leaf ? dir + "/" + leaf : dir;
}

const char *carrier_label(const section_record *target) {
  return target->uci_name == kWhitelistSection ? "Bootstrap whitelist" : "Bootstrap via section";
}


bool is_helper_socks(json_object *outbound, int *port) {
  json_object *type = nullptr, *server = nullptr, *server_port = nullptr;
  if (!json_object_object_get_ex(outbound, "type", &type) || strcmp(json_object_get_string(type), "socks") != 0)
    return false;
  if (!json_object_object_get_ex(outbound, "server", &server) ||
      strcmp(json_object_get_string(server), BOOTSTRAP_CARRIER_LISTEN) != 0)
    return false;
  if (!json_object_object_get_ex(outbound, "server_port", &server_port)) return false;
  *port = json_object_get_int(server_port);
  return *port >= 1;
}

// Every local helper port the configuration dials must listen, but for the
// local helper pools, which their own reconcile waits for.
int check_helper_ports(json_object *doc, const char *label) {
  json_object *outbounds = nullptr;
  if (!json_object_object_get_ex(doc, "outbounds", &outbounds)) return 0;
  for (size_t i = 0; i < json_object_array_length(outbounds); ++i) {
    int port = 0;
    if (!is_helper_socks(json_object_array_get_idx(outbounds, i), &port)) continue;
    if (helper_port_in_local_pool(port)) continue;
    if (!tcp_port_listening(BOOTSTRAP_CARRIER_LISTEN, port)) {
      logger_log(LOG_LEVEL_WARN, kModule, "%s: local helper port %d is not ready", label, port);
      return -1;
    }
  }
  return 0;
}

// The carrier in the daemon's group, its output into the stage's log (or
// nowhere when that cannot be opened).
pid_t launch(const std::string &binary, const std::string &stage, const std::string &log_path, int port,
             const char *label) {
  unique_fd log_fd(open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!log_fd) log_fd.reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::string a0 = binary, a1 = "run", a2 = "-C", a4 = "-D", dir = stage;
  char *argv[] = {a0.data(), a1.data(), a2.data(), dir.data(), a4.data(), dir.data(), nullptr};
  spawn_request request;
  request.program = binary.c_str();
  request.argv = argv;
  request.stdout_fd = request.stderr_fd = log_fd.get();
  const spawn_result spawned = process_spawn(request);
  if (spawned.exec_failed) {
    // As a forked carrier whose exec failed would be reported.
    logger_log(LOG_LEVEL_WARN, kModule, "%s sing-box exited with status %d before port %d became ready", label, 127,
               port);
  } else if (spawned.pid < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: fork() failed: %s", label, strerror(spawned.error));
  }
  return spawned.pid;
}

// Waits up to 5 s for the carrier's port; logs why it did not come.
bool wait_for_port(pid_t pid, int port, const char *label) {
  for (int i = 0; i < kPortChecks; ++i) {
    if (tcp_port_listening(BOOTSTRAP_CARRIER_LISTEN, port)) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      bootstrap_carrier_pid_set(-1);
      if (WIFEXITED(status))
        logger_log(LOG_LEVEL_WARN, kModule, "%s sing-box exited with status %d before port %d became ready", label,
                   WEXITSTATUS(status), port);
      else if (WIFSIGNALED(status))
        logger_log(LOG_LEVEL_ERR, kModule, "%s sing-box killed by signal %d before port %d became ready", label,
                   WTERMSIG(status), port);
      else
        logger_log(LOG_LEVEL_WARN, kModule, "%s sing-box exited before port %d became ready", label, port);
      return false;
    }
    env_sleep_ms(kPortCheckMs);
  }
  if (tcp_port_listening(BOOTSTRAP_CARRIER_LISTEN, port)) return true;
  logger_log(LOG_LEVEL_WARN, kModule, "%s sing-box: port %d not listening after 5s", label, port);
  return false;
}

void log_stderr(const char *label, const char *format) {
  std::string summary;
  if (bootstrap_carrier_stderr_summary(stage_path("sing-box.stderr.log").c_str(), &summary))
    logger_log(LOG_LEVEL_ERR, kModule, format, label, summary.c_str());
}

// The member a route group selects now when it is a concrete one.
std::string selected_member(const clash_api_endpoint &api, const bootstrap_readiness_target &target) {
  std::string member = clash_api_endpoint_selected(api, target.group_tag.c_str());
  if (member == target.route_tag || member == target.group_tag) return "";
  return member;
}

void log_probe_failure(const char *label, const http_error_info_t &error, const bootstrap_readiness_target &target) {
  if (error.set)
    logger_log(LOG_LEVEL_DEBUG, kModule,
               "%s: current bootstrap route probe failed: %s (curl %ld, http %ld, url %s); refreshing URLTest group %s",
               label, error.message.c_str(), long(error.curl_code), error.http_code, error.url.c_str(),
               target.group_tag.c_str());
  else
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s: current bootstrap route probe failed; refreshing URLTest group %s", label,
               target.group_tag.c_str());
}

// Whether the temporary Clash API answers before the checks run out (false
// on shutdown too).
bool wait_for_clash_api(const clash_api_endpoint &api, const char *label) {
  bool answered = false;
  for (int i = 0; i < kClashChecks && !shutdown_requested(); ++i) {
    if ((answered = clash_api_endpoint_version(api))) break;
    env_sleep_ms(kClashCheckMs);
  }
  if (shutdown_requested()) return false;
  if (!answered) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: temporary Clash API did not become ready on %s", label, api.base.c_str());
    return false;
  }
  return true;
}

// The group test through the carrier's own controller (the endpoint rides
// in `user`); the controller answers once every member was tested.
json_ptr endpoint_group_delay(const char *group, int timeout_ms, const char *url, bool (*)(void *), void *,
                              void *user) {
  return clash_api_endpoint_group_delay(*static_cast<const clash_api_endpoint *>(user), group, url, timeout_ms);
}

bool shutdown_cancel(void *) { return shutdown_requested(); }

// Re-tests the group within its refresh budget under a lease (waiting out a
// test already in flight); an ordered group then selects its first
// responsive member.
void refresh_group(const clash_api_endpoint &api, const bootstrap_readiness_target &target, const char *label,
                   int timeout_s) {
  logger_log(LOG_LEVEL_DEBUG, kModule, "%s: probing bootstrap group %s via route %s (timeout=%ds)", label,
             target.group_tag.c_str(), target.route_tag.c_str(), timeout_s);
  json_ptr group = clash_api_endpoint_proxy(api, target.group_tag.c_str());
  json_object *all = nullptr;
  if (group) json_object_object_get_ex(group.get(), "all", &all);
  const urltest_refresh_budget budget = urltest_refresh_time_budget(group.get());
  logger_log(LOG_LEVEL_DEBUG, kModule, "%s: refreshing bootstrap URLTest group %s (members=%zu, timeout=%d s)", label,
             target.group_tag.c_str(), budget.members, budget.budget_ms / 1000);
  failover_clash_ops ops;
  ops.test_group_delay = endpoint_group_delay;
  ops.sleep_ms = [](int ms, void *) { env_sleep_ms(ms); };
  ops.user = const_cast<clash_api_endpoint *>(&api);
  failover_cancel_ctx cancel;
  cancel.is_cancelled = shutdown_cancel;
  urltest_wait_result waited;
  const int64_t lease = urltest_refresh_lease_acquire_for_budget(budget.budget_ms);
  const int rc = urltest_group_delay_wait(budget.budget_ms, target.group_tag.c_str(), target.probe_url.c_str(), ops,
                                          &cancel, &waited);
  urltest_refresh_lease_release(lease);
  if (rc == 1 || shutdown_requested()) return;
  if (waited.no_results)
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s: URLTest group %s returned no results; waited up to %u s for an in-flight check",
               label, target.group_tag.c_str(), static_cast<unsigned>((waited.waited_ms + 999) / 1000));
  if (waited.result && target.ordered) {
    const std::string first = bootstrap_first_responsive_member(all, waited.result.get());
    if (!first.empty() && clash_api_endpoint_select(api, target.route_tag.c_str(), first.c_str()))
      logger_log(LOG_LEVEL_DEBUG, kModule, "%s: bootstrap readiness selected first available ordered member %s (group=%s)",
                 label, first.c_str(), target.route_tag.c_str());
    else
      logger_log(LOG_LEVEL_WARN, kModule, "%s: ordered bootstrap group %s has no selectable responsive member", label,
                 target.route_tag.c_str());
  } else if (!waited.result) {
    logger_log(LOG_LEVEL_WARN, kModule,
               rc < 0 ? "%s: failed to run URLTest refresh for bootstrap group %s"
                      : "%s: delay trigger for bootstrap group %s did not return a result",
               label, target.group_tag.c_str());
  }
}

// What the stability loop saw, for the line that reports its timeout.
struct stability_watch {
  std::string candidate;
  std::string last_failed_member;
  http_error_info_t last_error;
  bool ever_selected = false;
  bool changed = false;
};

// The stability loop: a member must hold through one probe. True once one
// did; false at the deadline or on shutdown.
bool wait_for_stable_member(const clash_api_endpoint &api, const bootstrap_readiness_target &target, int port,
                            const char *label, bool whitelist, int timeout_s, stability_watch &w) {
  const int64_t deadline = env_deadline_ns(int64_t(timeout_s) * 1000);
  while (!shutdown_requested()) {
    const int64_t pass_end = env_deadline_ns(1000);
    const std::string member = selected_member(api, target);
    if (!member.empty()) {
      w.ever_selected = true;
      if (member != w.candidate)
        logger_log(LOG_LEVEL_DEBUG, kModule, "%s: bootstrap readiness selected member candidate %s (group=%s route=%s)",
                   label, member.c_str(), target.group_tag.c_str(), target.route_tag.c_str());
      w.candidate = member;
      const int left_s = int(std::max<int64_t>(env_ms_until(deadline), 0) / 1000);
      http_error_info_t probe_error;
      if (route_probe(port, target.probe_url, std::clamp(left_s, 1, 5), &probe_error) == 0) {
        const std::string again = selected_member(api, target);
        if (again == member) {
          logger_log(LOG_LEVEL_DEBUG, kModule, "%s: bootstrap readiness verified member %s (group=%s route=%s)", label,
                     member.c_str(), target.group_tag.c_str(), target.route_tag.c_str());
          if (whitelist) bootstrap_whitelist_remember_member(member.c_str(), label);
          return true;
        }
        logger_log(LOG_LEVEL_WARN, kModule, "%s: bootstrap readiness member changed during probe (%s -> %s)", label,
                   member.c_str(), again.empty() ? "(none)" : again.c_str());
        w.candidate = again;
        w.changed = true;
      } else {
        w.last_error = probe_error;
        w.last_failed_member = member;
      }
    }
    if (env_ms_until(deadline) <= 0) break;
    const int wait = env_ms_until(pass_end);
    if (wait > 0) env_sleep_ms(wait);
  }
  return false;
}

void log_readiness_timeout(const char *label, const bootstrap_readiness_target &target, int timeout_s,
                           const stability_watch &w) {
  const char *last = w.candidate.empty() ? "(none)" : w.candidate.c_str();
  if (!w.ever_selected)
    logger_log(LOG_LEVEL_WARN, kModule,
               "%s: bootstrap readiness timed out: group %s did not select a member (route=%s, timeout=%ds)", label,
               target.group_tag.c_str(), target.route_tag.c_str(), timeout_s);
  else if (w.last_error.set)
    logger_log(LOG_LEVEL_WARN, kModule,
               "%s: bootstrap readiness timed out: member %s was selected, but HTTP probe failed: %s (curl %ld, http "
               "%ld, url %s, timeout=%ds)",
               label, w.last_failed_member.c_str(), w.last_error.message.c_str(), long(w.last_error.curl_code),
               w.last_error.http_code, w.last_error.url.c_str(), timeout_s);
  else if (w.changed)
    logger_log(LOG_LEVEL_WARN, kModule,
               "%s: bootstrap readiness timed out: selected member in group %s did not remain stable (last=%s, "
               "route=%s, timeout=%ds)",
               label, target.group_tag.c_str(), last, target.route_tag.c_str(), timeout_s);
  else
    logger_log(LOG_LEVEL_WARN, kModule,
               "%s: bootstrap readiness timed out waiting for stable member in group %s (last=%s, route=%s, "
               "timeout=%ds)",
               label, target.group_tag.c_str(), last, target.route_tag.c_str(), timeout_s);
}

}  // namespace

int bootstrap_backend_probe_current_route(int port, const bootstrap_readiness_target &target, const char *label,
                                          const bootstrap_route_probe_fn &probe) {
  http_error_info_t error;
  if (probe(port, target.probe_url, kRouteProbeS, &error) == 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s: current bootstrap route passed readiness probe; skipping URLTest refresh",
               label);
    return 1;
  }
  log_probe_failure(label, error, target);
  return 0;
}

int bootstrap_readiness_gate(const config_record *config, const bootstrap_readiness_target &target,
                             const std::string &secret, int port, const char *label, bool whitelist) {
  if (bootstrap_backend_probe_current_route(port, target, label, route_probe) == 1) return 0;
  if (shutdown_requested()) return -2;

  clash_api_endpoint api;
  api.base = std::string("http://") + BOOTSTRAP_CARRIER_LISTEN + ":" + std::to_string(target.clash_port);
  api.secret = secret;
  if (!wait_for_clash_api(api, label)) return -2;

  const int timeout_s = std::max(10, int(config->bootstrap_readiness_timeout));
  refresh_group(api, target, label, timeout_s);
  if (shutdown_requested()) return -2;

  stability_watch w;
  if (wait_for_stable_member(api, target, port, label, whitelist, timeout_s, w)) return 0;
  if (shutdown_requested()) return -2;
  log_readiness_timeout(label, target, timeout_s, w);
  return -2;
}

void bootstrap_carrier_set_probe(bootstrap_route_probe_fn probe) {
  probe_slot &slot = replaced_probe();
  kx_lock_guard lock(slot.lock);
  slot.probe = std::move(probe);
}

namespace {

bool has_helper_socks(json_object *doc) {
  json_object *outbounds = nullptr;
  if (!json_object_object_get_ex(doc, "outbounds", &outbounds)) return false;
  int port = 0;
  for (size_t i = 0; i < json_object_array_length(outbounds); ++i)
    if (is_helper_socks(json_object_array_get_idx(outbounds, i), &port)) return true;
  return false;
}

// After sing-box refused a cold carrier: drops the candidates it refuses
// from every enabled section; true when something was dropped, with the
// number of candidates kept in *kept_out.
bool prune_refused(const config_record *config, apply_build &build, const char *label, int *kept_out) {
  int kept = 0, removed = 0;
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    if (!s || !sb.enabled) continue;
    int checked = 0, dropped = 0;
    if (singbox_section_per_proxy_fallback(s, sb, &checked, &dropped) == 1 && dropped > 0)
      logger_log(LOG_LEVEL_ERR, kModule, "%s: pruned invalid candidates from dependency %s (kept %d, removed %d)", label,
                 s->uci_name.c_str(), checked, dropped);
    kept += checked;
    removed += dropped;
  }
  if (removed > 0)
    logger_log(LOG_LEVEL_ERR, kModule, "%s: validation failed for %s, retrying after dependency fallback (kept %d, removed %d)",
               label, config->sections.empty() ? "(unknown)" : config->sections.front()->uci_name.c_str(), kept,
               removed);
  *kept_out = kept;
  return removed > 0;
}

// The document of a live build, or none when the carrier must be built
// cold; *refused when neither may be.
json_ptr live_document(const config_record *config, const apply_build &build, const section_record *target,
                       const section_build &target_build, const singbox_dns_profile *profile, int port, const char *label,
                       bool *refused) {
  *refused = false;
  if (!singbox_live_config_present()) return nullptr;
  const std::optional<bootstrap_runtime> merged = bootstrap_runtime_live_merged();
  if (!bootstrap_target_section_valid(config, target->uci_name.c_str(), merged ? merged->mode : 0)) return nullptr;
  json_ptr doc = bootstrap_live_carrier_config(config, build, target, target_build, profile, port);
  if (doc) return doc;
  // Beside a running main engine a cold build would have to change the
  // helper processes that engine uses: refused.
  if (singbox_live_config_present()) {
    logger_log(LOG_LEVEL_WARN, kModule, "%s: live runtime path for %s is unavailable; refusing warm cold-helper fallback",
               label, target->uci_name.c_str());
    *refused = true;
  } else {
    logger_log(LOG_LEVEL_WARN, kModule, "%s: live runtime path for %s is unavailable, falling back to cold build", label,
               target->uci_name.c_str());
  }
  return nullptr;
}

// A temporary Clash API for the gate, with a secret of its own per carrier:
// the controller listens on 127.0.0.2 only, yet it is never open without
// one, and the owner's dashboard secret never lands in the carrier's files.
bool add_gate_controller(json_object *doc, const bootstrap_readiness_target &readiness, std::string *secret,
                         const char *label) {
  *secret = random_hex_secret();
  if (secret->empty()) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: failed to create a Clash API secret for the readiness gate", label);
    return false;
  }
  json_object *experimental = sing_box_cm_get_or_create_object(doc, "experimental");
  json_object *clash = json_object_new_object();
  const std::string controller = std::string(BOOTSTRAP_CARRIER_LISTEN) + ":" + std::to_string(readiness.clash_port);
  json_object_object_add(clash, "external_controller", json_object_new_string(controller.c_str()));
  json_object_object_add(clash, "secret", json_object_new_string(secret->c_str()));
  json_object_object_add(experimental, "clash_api", clash);
  logger_log(LOG_LEVEL_DEBUG, "sing_box_experimental", "Configured Clash API (full): controller=%s", controller.c_str());
  logger_log(LOG_LEVEL_DEBUG, kModule, "%s: temporary Clash API enabled on %s for readiness gate", label,
             controller.c_str());
  return true;
}

// One carrier start: what its steps share. `target` and `target_b` turn into
// the scoped record's target when the carrier is built cold.
struct carrier_start {
  config_record *config;
  apply_build &build;
  const section_record *target;
  section_build *target_b;
  const singbox_dns_profile *profile;
  int port;
  const char *label;
  bool live = false;
  bool cutover = false;  // the cold helpers were reconciled for the carrier
  bootstrap_helper_stage helpers;
  json_ptr doc;
  const std::string stage = stage_path();
  const std::string config_path = stage + "/config.json";
  bootstrap_readiness_target readiness;
  std::string secret, binary;

  carrier_start(config_record *c, apply_build &b, const section_record *t, section_build *tb, const singbox_dns_profile *p,
                int port_, const char *l)
      : config(c), build(b), target(t), target_b(tb), profile(p), port(port_), label(l) {}
};

bool generate_cold_document(carrier_start &c) {
  c.doc = singbox_sections_build_bootstrap_config(c.config, c.build, c.target, *c.target_b, c.profile, c.port,
                                                  singbox_is_running() == 1);
  if (c.doc) return true;
  logger_log(LOG_LEVEL_ERR, kModule, "%s: failed to generate sing-box config", c.label);
  return false;
}

// A live carrier on another port than the daemon's runtime one serves a
// command-line user of the running engine: no gate.
bool arm_readiness_gate(carrier_start &c) {
  const bool gate = !c.live || c.port == BOOTSTRAP_CARRIER_PORT_LIVE;
  c.readiness = bootstrap_readiness_target{};
  if (gate && bootstrap_find_readiness_group(c.doc.get(), c.config, &c.readiness) == 1 && c.readiness.clash_port >= 1)
    return add_gate_controller(c.doc.get(), c.readiness, &c.secret, c.label);
  c.readiness.found = false;
  return true;
}

// The configuration holds the Clash API secret: a private directory.
bool save_stage(const carrier_start &c) {
  fs_remove_tree(c.stage.c_str());
  if (mkdir_p(env_path("/tmp/kestrelix").c_str(), 0755) != 0 || mkdir_one(c.stage.c_str(), 0700) != 0 ||
      chmod(c.stage.c_str(), 0700) != 0 || sing_box_config_save_to_file(c.doc.get(), c.config_path.c_str()) != 0) {
    fs_remove_tree(c.stage.c_str());
    logger_log(LOG_LEVEL_ERR, kModule, "%s: failed to save config", c.label);
    return false;
  }
  return true;
}

bool find_binary(carrier_start &c) {
  if (singbox_binary_path(c.binary) == 1) return true;
  fs_remove_tree(c.stage.c_str());
  logger_log(LOG_LEVEL_ERR, kModule, "%s: sing-box binary was not found", c.label);
  return false;
}

// After sing-box refused the configuration: a cold build drops the refused
// candidates and prepares what is left for another try. Each retry must
// leave fewer candidates than the one before, so a candidate that comes back
// after its removal cannot loop forever.
bool prune_for_retry(carrier_start &c, int *last_kept) {
  int kept = 0;
  if (c.live || !prune_refused(c.config, c.build, c.label, &kept) || kept >= *last_kept) return false;
  *last_kept = kept;
  // What is left gets its helper files prepared again.
  c.doc.reset();
  if (bootstrap_helper_stage_prepare(&c.helpers) < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: cold helper runtime became unavailable after per-proxy fallback", c.label);
    return false;
  }
  return true;
}

// Builds (when cold), stages and validates the carrier's configuration until
// sing-box accepts it: 0, or -1 when it never will.
int stage_checked_config(carrier_start &c) {
  int last_kept = INT_MAX;
  for (;;) {
    if (!c.live && !generate_cold_document(c)) return -1;
    if (!arm_readiness_gate(c) || !save_stage(c) || !find_binary(c)) return -1;
    if (singbox_gen_check_config_with(c.binary.c_str(), c.stage.c_str(), c.label) == 0) return 0;
    fs_remove_tree(c.stage.c_str());
    if (!prune_for_retry(c, &last_kept)) return -1;
  }
}

// The cold helpers the carrier dials are started for it (the cutover).
int reconcile_cold_helpers(carrier_start &c) {
  if (!c.helpers.reconcile_needed || !has_helper_socks(c.doc.get())) return 0;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap via section: preparing cold helper runtime (%s)",
             c.helpers.reason.empty() ? "helper_runtime_change" : c.helpers.reason.c_str());
  if (config_reconcile_helpers(c.config, c.build, &c.helpers.plan) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Bootstrap via section: helper reconcile failed, returning helpers to baseline");
    helpers_stop_all();
    fs_remove_tree(c.stage.c_str());
    return -1;
  }
  c.cutover = true;
  return 0;
}

// Launches the carrier once its helpers listen and waits for its port.
int launch_carrier(const carrier_start &c) {
  pid_t pid = -1;
  if (check_helper_ports(c.doc.get(), c.label) != 0 ||
      (pid = launch(c.binary, c.stage, c.stage + "/sing-box.stderr.log", c.port, c.label)) < 0) {
    fs_remove_tree(c.stage.c_str());
    return -1;
  }
  bootstrap_carrier_pid_set(pid);
  if (!wait_for_port(pid, c.port, c.label)) {
    log_stderr(c.label, "%s sing-box stderr: %s");
    bootstrap_section_carrier_stop();
    return -1;
  }
  return 0;
}

int pass_readiness_gate(const carrier_start &c) {
  if (!c.readiness.found) return 0;
  const bool whitelist = c.target->uci_name == kWhitelistSection;
  if (bootstrap_readiness_gate(c.config, c.readiness, c.secret, c.port, c.label, whitelist) == 0) return 0;
  if (!shutdown_requested()) log_stderr(c.label, "%s sing-box stderr after readiness failure: %s");
  bootstrap_section_carrier_stop();
  return -2;
}

int run_carrier(carrier_start &c) {
  if (stage_checked_config(c) != 0 || reconcile_cold_helpers(c) != 0 || launch_carrier(c) != 0) return -1;
  if (pass_readiness_gate(c) != 0) return -2;
  logger_log(LOG_LEVEL_INFO, kModule, "%s started on %s:%d", c.label, BOOTSTRAP_CARRIER_LISTEN, c.port);
  return 0;
}

// The started carrier owns the cold helpers it was cut over to; every
// failure after the start reconciled them gives them back.
int settle_cold_helpers(const carrier_start &c, int rc) {
  if (rc == 0) {
    bootstrap_cold_helpers_owned_set(c.cutover);
    return 0;
  }
  if (c.cutover) {
    logger_log(LOG_LEVEL_ERR, kModule,
               "Bootstrap via section: startup failed after cold helper cutover, returning helpers to baseline");
    helpers_stop_all();
  }
  bootstrap_cold_helpers_owned_set(false);
  return rc;
}

}  // namespace

int bootstrap_backend_start_carrier(config_record *config, apply_build &build, const section_record *target,
                                    section_build &target_build, const singbox_dns_profile *profile, int port) {
  if (!config || !target || port < 1 || port > 65535) return -1;
  // The carrier's helpers serve its own configuration only: the runtime's
  // carrier section (shared with the main apply) stays out of its plan.
  xray_bootstrap_hooks_hidden private_helpers;
  bootstrap_section_carrier_stop();
  const char *label = carrier_label(target);
  if (target->uci_name.empty()) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: target section has no valid name", label);
    return -1;
  }
  singbox_dns_profile resolved;
  if (!profile) {
    singbox_dns_resolve_profile(config, target, &resolved);
    profile = &resolved;
  }
  carrier_start c(config, build, target, &target_build, profile, port, label);
  bool refused = false;
  c.doc = live_document(config, build, target, target_build, profile, port, label, &refused);
  if (refused) return -1;
  c.live = c.doc != nullptr;
  // A cold build runs on a helper stage of its own, built from the target
  // scoped with its DNS dependencies; the carrier is built from that scoped
  // target.
  if (!c.live && bootstrap_via_section_scope_cold(config, build, target, target_build, profile, &c.helpers, &c.target,
                                                  &c.target_b) != 0)
    return -1;
  return settle_cold_helpers(c, run_carrier(c));
}

int bootstrap_find_readiness_group(json_object *document, const config_record *config,
                                   bootstrap_readiness_target *out) {
  if (!out) return 0;
  *out = bootstrap_readiness_target{};
  json_object *route = nullptr, *final_tag = nullptr, *outbounds = nullptr;
  if (!document || !json_object_object_get_ex(document, "route", &route) ||
      !json_object_object_get_ex(route, "final", &final_tag) || !json_object_is_type(final_tag, json_type_string))
    return 0;
  const char *route_tag = json_object_get_string(final_tag);
  if (!route_tag || !*route_tag || !json_object_object_get_ex(document, "outbounds", &outbounds)) return 0;
  out->route_tag = out->group_tag = route_tag;
  out->probe_url = CONFIG_DEFAULT_TESTING_URL;
  auto type_of = [](json_object *o) {
    json_object *t = nullptr;
    return o && json_object_object_get_ex(o, "type", &t) ? std::string(json_object_get_string(t)) : std::string();
  };
  auto url_of = [](json_object *o, std::string *url) {
    json_object *u = nullptr;
    if (json_object_object_get_ex(o, "url", &u) && json_object_get_string_len(u) > 0) *url = json_object_get_string(u);
  };
  json_object *route_outbound = sing_box_cm_find_by_tag(outbounds, route_tag);
  const std::string type = type_of(route_outbound);
  if (type == "urltest") {
    out->found = true;
    url_of(route_outbound, &out->probe_url);
    return 1;
  }
  if (type != "selector") return 0;
  json_object *members = nullptr;
  if (!json_object_object_get_ex(route_outbound, "outbounds", &members) || json_object_array_length(members) == 0)
    return 0;
  for (size_t i = 0; i < json_object_array_length(members); ++i) {
    const char *tag = json_object_get_string(json_object_array_get_idx(members, i));
    json_object *member = sing_box_cm_find_by_tag(outbounds, tag);
    if (type_of(member) == "urltest") {
      out->found = true;
      out->group_tag = tag;
      url_of(member, &out->probe_url);
      return 1;
    }
  }
  out->found = true;
  out->ordered = true;
  if (config && text_set(config->testing_url)) out->probe_url = *config->testing_url;
  return 1;
}

std::string bootstrap_first_responsive_member(json_object *members, json_object *delays) {
  for (size_t i = 0; members && delays && i < json_object_array_length(members); ++i) {
    const char *name = json_object_get_string(json_object_array_get_idx(members, i));
    json_object *delay = nullptr;
    if (name && json_object_object_get_ex(delays, name, &delay) && json_object_is_type(delay, json_type_int) &&
        json_object_get_int(delay) >= 0)
      return name;
  }
  return "";
}

bool bootstrap_carrier_stderr_summary(const char *path, std::string *out) {
  std::optional<std::string> text = path ? file_read_all(path) : std::nullopt;
  if (!text) return false;
  std::vector<std::string> lines;
  size_t start = 0;
  redact_carry carry = redact_carry::none;  // a key whose value is on the next line
  while (start <= text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string line = kx_redact_line(std::string_view(*text).substr(start, end - start), &carry);
    const size_t first = line.find_first_not_of(' ');
    if (first != std::string::npos) lines.push_back(line.substr(first));
    start = end + 1;
  }
  if (lines.empty()) return false;
  auto lower = [](std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
  };
  auto first_with = [&](std::initializer_list<const char *> words) -> const std::string * {
    for (const std::string &line : lines) {
      const std::string l = lower(line);
      for (const char *w : words)
        if (l.find(w) != std::string::npos) return &line;
    }
    return nullptr;
  };
  const std::string *chosen = first_with({"invalid", "unsupported", "missing", "cannot", "unable", "denied", "refused",
                                          "timeout", "timed out", "no such", "not found"});
  if (!chosen) chosen = first_with({"error", "fatal", "panic", "failed"});
  if (!chosen) chosen = &lines.back();
  if (out) *out = chosen->substr(0, 223);
  return true;
}
