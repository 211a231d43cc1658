// The post-apply operations (see post_apply.h). Their log lines keep the
// module of the reloads that run them.
#include "apply/post_apply.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "apply/bootstrap_carrier_live.h"
#include "apply/bootstrap_policy.h"
#include "apply/bootstrap_runtime.h"
#include "apply/singbox_process.h"
#include "config/section_utils.h"
#include "config/subscription_cache_gc.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/thread_annotations.h"
#include "health/clash_api.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "config_reload";

// The incident reporter the daemon installs at start-up, and the engine
// globals the last apply put in force under their lock. Never destroyed: a
// worker abandoned at shutdown may still read them while the process exits.
struct post_apply_state {
  std::atomic<config_incident_reporter> incident_reporter{nullptr};
  kx_mutex globals_lock;
  singbox_runtime_globals applied_globals GUARDED_BY(globals_lock);
};

post_apply_state &post_apply() { return process_wide<post_apply_state>(); }

}  // namespace

void config_apply_install_incident_reporter(config_incident_reporter reporter) {
  post_apply().incident_reporter.store(reporter);
}

void config_apply_emit_event(int result, bool running_at_entry, bool applied) {
  config_incident_reporter report = post_apply().incident_reporter.load();
  if (!report) return;
  if (result == 0 && applied)
    report("config.apply", "", "", 1, 1, "apply_succeeded");
  else if (result < 0 && running_at_entry && singbox_is_running() == 1)
    report("config.apply", "", "", 1, 0, "apply_failed");
}

void config_publish_runtime_globals(const config_record *config) {
  if (!config) return;
  singbox_runtime_globals globals = singbox_runtime_globals_of(*config);
  kx_lock_guard lock(post_apply().globals_lock);
  post_apply().applied_globals = globals;
}

singbox_runtime_globals config_applied_runtime_globals() {
  kx_lock_guard lock(post_apply().globals_lock);
  return post_apply().applied_globals;
}

void config_reload_gc_subscription_cache(const config_record *config, const apply_build &build, const char *label) {
  if (!config || config->sections.empty()) return;
  // The merged whitelist runtime may still need the subscription entries it
  // was built from until a probe through it confirms it.
  if (bootstrap_whitelist_uses_subscription(config) && !bootstrap_runtime_confirmed()) {
    logger_log(LOG_LEVEL_DEBUG, kModule,
               "%s: subscription cache cleanup deferred until the merged whitelist bootstrap runtime is confirmed", label);
    return;
  }
  if (subscription_cache_gc(config, build) < 0)
    logger_log(LOG_LEVEL_WARN, kModule, "%s: failed to garbage-collect the subscription cache", label);
}

int config_confirm_whitelist_subscription_cache(const config_record *config) {
  if (!config || bootstrap_via_section_configured(config)) return 0;
  const bool whitelist = bootstrap_whitelist_configured(config) != 0;
  // One copy of the live record answers every question below.
  const std::optional<bootstrap_runtime> live = bootstrap_runtime_live_merged();
  if (whitelist && (!live || !bootstrap_runtime_live_matches_config(config))) {
    logger_log(LOG_LEVEL_DEBUG, kModule,
               "Whitelist subscription cache confirmation skipped: active runtime does not match current configuration");
    return 0;
  }
  const bool has_section = live && live->section_snapshot;
  if (bootstrap_whitelist_uses_subscription(config)) {
    if (!live || !live->confirmed) {
      logger_log(LOG_LEVEL_DEBUG, kModule,
                 "Whitelist subscription cache confirmation deferred until the merged bootstrap runtime passes its HTTP "
                 "probe");
      return 0;
    }
    if (!has_section) return 0;
    if (live->whitelist_external_fallback_used) {
      logger_log(LOG_LEVEL_WARN, kModule, "Whitelist runtime uses the previous subscription cache; preserving it as fallback");
      return 0;
    }
  } else if (whitelist && !has_section) {
    return 0;
  }
  if (subscription_whitelist_cache_mark_active(config) != 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to record the applied whitelist subscription cache");
    return 0;
  }
  return 1;
}

namespace {

constexpr int kDelayCheckConnectAttempts = 10;
constexpr int kDelayCheckConnectWaitMs = 200;
constexpr int kDelayCheckRetrySleepMs = 300;
constexpr int kDelayCheckTimeoutMs = 5000;

// One non-blocking connection to the engine's Clash API on loopback,
// completed within the wait.
bool clash_api_port_answers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    connected = env_poll(&p, 1, env_deadline_ns(kDelayCheckConnectWaitMs)) == 1 &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  close(fd);
  return connected;
}

bool section_has_extra_vpn(const section_record *s) {
  return s->connection_type == SECTION_TYPE_VPN && s->extra_vpn_interfaces_enabled &&
         !s->extra_vpn_interfaces.empty();
}

// The delay test one section asks for after a reload.
void trigger_section_delay_check(const config_record *config, const section_record *s, const section_build &b) {
  if (s->connection_type == SECTION_TYPE_BLOCK) return;
  const bool pool = section_is_proxy_pool(s, b) == 1;
  if (pool && s->only_selector) return;
  const bool grouped = text_is(s->proxy_config_type, "urltest") || pool || section_has_extra_vpn(s);
  std::string tag;
  if (grouped && section_failover_active(s, b) == 1) {
    char main_tag[SECTION_TAG_MAX];
    section_format_main_tag(s->uci_name.c_str(), main_tag, sizeof main_tag);
    tag = main_tag;
  } else {
    const char *outbound = section_get_outbound_tag(s, b);
    if (!outbound || !*outbound) return;
    tag = outbound;
  }
  if (grouped) {
    if (s->urltest_fallback_mode != 1) tag += "__auto";
    std::string url = text_set(s->urltest_testing_url) ? *s->urltest_testing_url : std::string();
    if (url.empty()) url = text_set(config->testing_url) ? *config->testing_url : CONFIG_DEFAULT_TESTING_URL;
    clash_api_test_group_delay(tag.c_str(), kDelayCheckTimeoutMs, url.c_str());
  } else {
    const std::string url = text_set(config->testing_url) ? *config->testing_url : CONFIG_DEFAULT_TESTING_URL;
    clash_api_test_proxy_delay_json(tag.c_str(), kDelayCheckTimeoutMs, url.c_str());
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Triggered delay check for %s", tag.c_str());
}

}  // namespace

void config_reload_trigger_delay_checks(const config_record *config, const apply_build &build) {
  if (!config || config->sections.empty()) return;
  const int port = static_cast<int>(config->clash_api_port);
  bool answered = false;
  for (int attempt = 0; attempt < kDelayCheckConnectAttempts && !answered; ++attempt) {
    answered = clash_api_port_answers(port);
    if (!answered && attempt + 1 < kDelayCheckConnectAttempts) env_sleep_ms(kDelayCheckRetrySleepMs);
  }
  if (!answered) return;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const config_text &api_secret = build.global.clash_api_secret;
  const char *secret = text_set(api_secret) ? api_secret->c_str() : nullptr;
  if (clash_api_init(base.c_str(), secret) != 0) return;
  // The whitelist member the reloaded runtime carries now is the one the
  // next carrier tries first.
  bootstrap_whitelist_log_live(config, build);
  for (auto [section, sb] : sections_with_builds(*config, build))
    if (section && sb.enabled) trigger_section_delay_check(config, section, sb);
}
