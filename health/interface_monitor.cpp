// The monitored interface check and its per-interface health test (see
// interface_monitor.h).
#include "health/interface_monitor.h"

#include <curl/curl.h>
#include <json-c/json.h>
#include <net/if.h>

#include <cctype>
#include <memory>
#include <cstring>
#include <vector>

#include "core/http_client.h"
#include "core/interface_control.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/netlink_utils.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "core/validators.h"

namespace {

constexpr const char *kModule = "interface_monitor";
constexpr const char *kSeparators = " \t\n";
constexpr const char *kWarpInterface = "awg10";
constexpr size_t kMonitoredListSize = 1024;
constexpr size_t kTargetListSize = 256;
constexpr size_t kAddressMax = 127;
constexpr long kProbeTimeoutS = 2;
constexpr int kProbeRounds = 31;
constexpr int kProbeWaitMaxMs = 100;
const char *const kDefaultTargets[] = {"1.1.1.1", "8.8.8.8", "9.9.9.9"};

struct curl_multi_deleter {
  void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};
using curl_multi_ptr = std::unique_ptr<CURLM, curl_multi_deleter>;

std::vector<std::string> split(const std::string &text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = text.find_first_not_of(kSeparators, pos)) != std::string::npos) {
    const size_t end = text.find_first_of(kSeparators, pos);
    out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    pos = end == std::string::npos ? text.size() : end;
  }
  return out;
}

// kestrelix.settings.<option> as one text (list values joined by newlines).
std::string settings_text(const char *option, size_t size) {
  std::vector<char> buffer(size, '\0');
  if (kx_uci_get_list("kestrelix", "settings", option, buffer.data(), buffer.size()) != 0) return {};
  return buffer.data();
}

std::vector<std::string> probe_targets() {
  std::vector<std::string> targets;
  for (const std::string &entry : split(settings_text("bad_interface_probe_targets", kTargetListSize))) {
    if (!is_valid_ipv4(entry)) {
      logger_log(LOG_LEVEL_ERR, kModule, "Skipping invalid probe target from UCI: '%s'", entry.c_str());
      continue;
    }
    if (targets.size() < INTERFACE_MONITOR_PROBE_TARGETS_MAX) targets.push_back(entry);
  }
  if (targets.empty()) targets.assign(std::begin(kDefaultTargets), std::end(kDefaultTargets));
  return targets;
}

// Logs an address change and stores the address under interfaces.ips.
void track_address(const char *name, const std::string &address) {
  bool failed = address.size() > kAddressMax || !runtime_state_key_valid(name);
  if (!failed) {
    runtime_state_txn txn;
    json_object *ips = txn.ok() ? json_get_or_add_object(runtime_state_interfaces(true), "ips", true) : nullptr;
    json_object *previous = nullptr;
    std::string old;
    if (ips && json_object_object_get_ex(ips, name, &previous) && json_object_is_type(previous, json_type_string))
      old = json_object_get_string(previous);
    if (!old.empty() && old.size() <= kAddressMax && old != address)
      logger_log(LOG_LEVEL_INFO, kModule, "Interface %s IP changed: %s -> %s (DHCP renew?)", name, old.c_str(),
                 address.c_str());
    if (!ips) {
      failed = true;
    } else if (old != address) {
      json_object_object_add(ips, name, json_object_new_string(address.c_str()));
      failed = txn.save() != 0;
    }
  }
  if (failed) logger_log(LOG_LEVEL_ERR, kModule, "Failed to persist monitored interface IP for %s", name);
}

// Runs the transfers until one connects, all are done or the rounds end.
bool drive_probe(CURLM *multi) {
  int running = 0;
  for (int round = 0; round < kProbeRounds; ++round) {
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE && msg->data.result == CURLE_OK) return true;
    if (running == 0) return false;
    // libcurl shortens the wait to its own next time-out.
    curl_multi_poll(multi, nullptr, 0, kProbeWaitMaxMs, nullptr);
  }
  return false;
}

}  // namespace

void interface_monitor_append_bad_interface(std::string *list, size_t size, const std::string &name) {
  if (!list || name.empty()) return;
  if (list->size() + (list->empty() ? 0 : 1) + name.size() >= size) {
    logger_log(LOG_LEVEL_WARN, kModule, "Bad interface list truncated, skipping %s", name.c_str());
    return;
  }
  if (!list->empty()) list->push_back(' ');
  list->append(name);
}

bool interface_monitor_network_section_exists(const std::string &name) {
  // Only these names can be a UCI section; others are never looked up as one.
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!isalnum(c) && c != '_') return false;
  std::string type;
  return kx_uci_get("network", name.c_str(), nullptr, type) == 0;
}

bool interface_monitor_has_uci_owner(const char *name) {
  if (!is_valid_interface_name(name)) return false;
  if (interface_monitor_network_section_exists(name)) return true;
  char section[KX_UCI_SECTION_NAME_OUT] = {};
  return kx_uci_find_section_by_option("network", "device", name, section) == 0 ||
         kx_uci_find_section_by_option("network", "ifname", name, section) == 0;
}

int routing_interface_exists(const char *name) {
  if (!name || !*name) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments");
    return 0;
  }
  return strlen(name) < IFNAMSIZ && if_nametoindex(name) != 0 ? 1 : 0;
}

int interface_connectivity_probe(const char *name) {
  const std::vector<std::string> targets = probe_targets();
  curl_multi_ptr multi(curl_multi_init());
  if (!multi) {
    logger_log(LOG_LEVEL_ERR, kModule, "curl_multi_init failed for %s - skipping probe (fail-safe)", name);
    return 1;
  }
  std::vector<curl_easy_ptr> transfers;
  for (const std::string &target : targets) {
    curl_easy_ptr easy(curl_easy_init());
    if (!easy) continue;
    const std::string url = "http://" + target + ":" + std::to_string(INTERFACE_MONITOR_PROBE_PORT);
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_INTERFACE, name);
    curl_easy_setopt(easy.get(), CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT, kProbeTimeoutS);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, kProbeTimeoutS);
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) continue;
    transfers.push_back(std::move(easy));
  }
  if (transfers.empty()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Interface %s: no curl handles (libcurl OOM?), skipping probe", name);
    return 1;
  }
  const bool ok = drive_probe(multi.get());
  for (curl_easy_ptr &easy : transfers) curl_multi_remove_handle(multi.get(), easy.get());
  if (ok) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Interface %s: connectivity probe OK", name);
    return 1;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "Interface %s: connectivity probe FAILED (all %d targets unreachable)", name,
             static_cast<int>(targets.size()));
  return 0;
}

int routing_interface_is_healthy(const char *name) {
  if (!name || !*name) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid interface name");
    return INTERFACE_STRUCTURAL;
  }
  if (!is_valid_interface_name(name)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid interface name format: %s", name);
    return INTERFACE_STRUCTURAL;
  }
  if (!routing_interface_exists(name)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Interface %s does not exist", name);
    return INTERFACE_STRUCTURAL;
  }
  if (nl_is_interface_up(name) != 1) {
    logger_log(LOG_LEVEL_INFO, kModule, "Interface %s is DOWN (skipping probe)", name);
    return INTERFACE_STRUCTURAL;
  }
  char address[16] = {};
  if (interface_get_ipv4(name, address) != 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Interface %s has no IP address", name);
    return INTERFACE_STRUCTURAL;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Interface %s has IP: %s", name, address);
  track_address(name, address);
  return interface_connectivity_probe(name) == 1 ? INTERFACE_HEALTHY : INTERFACE_PROBE_FAILED;
}

int routing_check_bad_interfaces(std::string *probe, std::string *structural, std::string *tested) {
  for (std::string *list : {probe, structural, tested})
    if (list) list->clear();
  std::string enabled;
  if (kx_uci_get("kestrelix", "settings", "enable_bad_interface_monitoring", enabled) != 0 || enabled != "1") {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Monitored Interfaces check is disabled");
    return 0;
  }
  const std::string raw = settings_text("bad_interface_monitored_interfaces", kMonitoredListSize);
  const std::vector<std::string> names = split(raw);
  if (names.empty()) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "No interfaces configured for Monitored Interfaces check");
    return 0;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Checking Monitored Interfaces: %s", raw.c_str());
  std::string skipped;
  bool failed = false;
  for (const std::string &name : names) {
    if (name == kWarpInterface) {
      logger_log(LOG_LEVEL_DEBUG, kModule,
                 "Skipping %s in generic interface monitoring; dedicated WARP health handles it", name.c_str());
      continue;
    }
    logger_log(LOG_LEVEL_DEBUG, kModule, "Checking interface: %s", name.c_str());
    if (routing_interface_exists(name.c_str())) {
      interface_monitor_append_bad_interface(tested, INTERFACE_MONITOR_TESTED_SIZE, name);
      const int health = routing_interface_is_healthy(name.c_str());
      if (health == INTERFACE_PROBE_FAILED) interface_monitor_append_bad_interface(probe, INTERFACE_MONITOR_PROBE_SIZE, name);
      if (health == INTERFACE_STRUCTURAL)
        interface_monitor_append_bad_interface(structural, INTERFACE_MONITOR_STRUCTURAL_SIZE, name);
      failed = failed || health != INTERFACE_HEALTHY;
    } else if (interface_monitor_has_uci_owner(name.c_str())) {
      logger_log(LOG_LEVEL_ERR, kModule, "Interface %s does not exist but has UCI owner, treating as recovery-reload condition",
                 name.c_str());
      interface_monitor_append_bad_interface(tested, INTERFACE_MONITOR_TESTED_SIZE, name);
      interface_monitor_append_bad_interface(structural, INTERFACE_MONITOR_STRUCTURAL_SIZE, name);
      failed = true;
    } else {
      logger_log(LOG_LEVEL_WARN, kModule,
                 "Configured monitored interface %s does not exist and has no UCI owner, skipping recovery",
                 name.c_str());
      interface_monitor_append_bad_interface(&skipped, kMonitoredListSize, name);
    }
  }
  if (failed) {
    const bool structural_named = structural && !structural->empty();
    const bool probe_named = probe && !probe->empty();
    if (structural_named)
      logger_log(LOG_LEVEL_ERR, kModule, "Bad interface structural fail detected: %s, signaling caller for recovery reload",
                 structural->c_str());
    if (probe_named)
      logger_log(LOG_LEVEL_ERR, kModule, "Bad interface probe fail detected: %s, signaling caller for interface bounce",
                 probe->c_str());
    if (!structural_named && !probe_named)
      logger_log(LOG_LEVEL_ERR, kModule, "Bad interface detected, signaling caller for recovery");
    return 1;
  }
  if (skipped.empty())
    logger_log(LOG_LEVEL_INFO, kModule, "All Monitored Interfaces are healthy");
  else
    logger_log(LOG_LEVEL_WARN, kModule, "Monitored interfaces skipped (missing, no UCI owner): %s", skipped.c_str());
  return 0;
}

int routing_bad_interface_cli() {
  std::string structural;
  return routing_check_bad_interfaces(nullptr, &structural, nullptr);
}
