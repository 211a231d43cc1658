// The recovery gate (see dns_recovery_gate.h).
#include "health/dns_recovery_gate.h"

#include <sstream>
#include <vector>

#include "core/http_fallback.h"
#include "core/logger.h"
#include "core/tcp_probe.h"
#include "core/uci_access.h"

namespace {

constexpr const char *kModule = "health_monitor";
constexpr const char *kProbeModule = "generate204_probe";
constexpr int kProbeTimeoutS = 2;
constexpr size_t kPingTargetsMax = 8;
constexpr const char *kDefaultPingTargets = "77.88.8.8 8.8.8.8";

health_bootstrap_proxy_fn installed_proxy = nullptr;

bool via_bootstrap() {
  const std::optional<std::string> proxy = installed_proxy ? installed_proxy() : std::nullopt;
  if (!proxy || proxy->empty()) {
    logger_log(LOG_LEVEL_DEBUG, kProbeModule, "Control connectivity probe has no active bootstrap fallback");
    return false;
  }
  std::string label;
  long code = 0;
  if (generate204_probe(proxy->c_str(), kProbeTimeoutS, kProbeTimeoutS, &label, nullptr, nullptr, &code)) {
    logger_log(LOG_LEVEL_DEBUG, kProbeModule, "Control connectivity probe succeeded via active bootstrap (%s, HTTP %ld)",
               label.empty() ? "<unknown>" : label.c_str(), code);
    return true;
  }
  logger_log(LOG_LEVEL_DEBUG, kProbeModule, "Control connectivity probe failed through both direct and active bootstrap paths");
  return false;
}

// The health ping targets, port 443 of each: 1 one connected, 0 none, -1 no
// target or no probe made.
int via_ping_targets() {
  std::string text = kDefaultPingTargets;
  kx_uci_get("kestrelix", "settings", "health_ping_ip", text);
  std::vector<tcp_probe_target> targets;
  std::istringstream words(text);
  for (std::string word; words >> word && targets.size() < kPingTargetsMax;) {
    tcp_probe_target t;
    t.address = word;
    t.port = 443;
    targets.push_back(t);
  }
  if (targets.empty()) return -1;
  return tcp_probe_any(targets.data(), targets.size());
}

}  // namespace

void health_install_bootstrap_proxy(health_bootstrap_proxy_fn fn) { installed_proxy = fn; }

std::optional<std::string> health_bootstrap_proxy() { return installed_proxy ? installed_proxy() : std::nullopt; }

int health_dns_recovery_should_defer(int cause, const char *action) {
  if (cause != 1 && cause != 2) return 0;
  const int direct = generate204_direct_tcp_probe();
  if (direct == 1) return 0;
  if (via_bootstrap()) return 0;
  const int targets = via_ping_targets();
  if (targets == 1) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "DNS recovery connectivity confirmed by health target TCP probe");
    return 0;
  }
  const char *connectivity = direct == 0 && targets == 0 ? "unavailable" : "not verifiable";
  logger_log(LOG_LEVEL_WARN, kModule,
             "%s deferred: direct control, bootstrap, and health target TCP connectivity is %s; keeping the current "
             "DNS state",
             action ? action : "DNS recovery", connectivity);
  return 1;
}
