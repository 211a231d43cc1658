// The internet-detector instances of the managed interfaces: writing one,
// collecting and removing those this system created (see awg_detector.h).
#include "components/awg_detector.h"

#include <unistd.h>

#include <cstring>

#include "components/awg_managed_record.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/interface_control.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "core/validators.h"

namespace {

constexpr const char *kModule = "awg_configurator";
constexpr const char *kPackage = "internet-detector";
constexpr const char *kInitScript = "/etc/init.d/internet-detector";
constexpr const char *kWarpInstance = "WARP";
constexpr const char *kWarpIface = "awg10";

struct detector_option {
  const char *name;
  const char *value;
};

// Watching: ICMP checks of two public resolvers, quick to notice a drop.
// Every module that could act on the router (LED, reboot, network restart,
// public IP, scripts) stays off: the instance only reports.
constexpr detector_option kInstanceOptions[] = {
    {"check_type", "1"},
    {"icmp_packet_size", "1"},
    {"enabled", "1"},
    {"interval_up", "30"},
    {"interval_down", "5"},
    {"connection_attempts", "2"},
    {"connection_timeout", "2"},
    {"mod_led_control_enabled", "0"},
    {"mod_led_control_led1_name", "blue:lan-1"},
    {"mod_led_control_led1_action_1", "2"},
    {"mod_led_control_led1_action_2", "1"},
    {"mod_reboot_enabled", "0"},
    {"mod_reboot_disconnected_at_startup", "0"},
    {"mod_reboot_dead_period", "3600"},
    {"mod_reboot_force_reboot_delay", "300"},
    {"mod_network_restart_enabled", "0"},
    {"mod_network_restart_device_timeout", "0"},
    {"mod_network_restart_disconnected_at_startup", "0"},
    {"mod_network_restart_dead_period", "900"},
    {"mod_network_restart_attempts", "1"},
    {"mod_network_restart_attempt_interval", "60"},
    {"mod_public_ip_enabled", "0"},
    {"mod_public_ip_qtype", "0"},
    {"mod_public_ip_enable_ip_script", "0"},
    {"mod_public_ip_provider", "opendns1"},
    {"mod_public_ip_interval", "600"},
    {"mod_public_ip_interval_failed", "60"},
    {"mod_public_ip_request_attempts", "2"},
    {"mod_public_ip_timeout", "3"},
    {"mod_user_scripts_enabled", "0"},
    {"mod_user_scripts_alive_period", "0"},
    {"mod_user_scripts_connected_at_startup", "0"},
    {"mod_user_scripts_dead_period", "0"},
    {"mod_user_scripts_disconnected_at_startup", "0"},
    {"mod_user_scripts_up_script_attempts", "1"},
    {"mod_user_scripts_down_script_attempts", "1"},
    {"mod_user_scripts_up_script_attempt_interval", "60"},
    {"mod_user_scripts_down_script_attempt_interval", "60"},
    {"mod_regular_script_enabled", "0"},
    {"mod_regular_script_interval", "3600"},
    {"mod_regular_script_inet_state", "2"},
};
constexpr const char *kHosts[] = {"8.8.8.8", "1.1.1.1"};

bool detector_present() {
  std::string found;
  if (find_executable_in_path("internet-detector", found, 4096) == 1) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "internet-detector binary found at %s", found.c_str());
    return true;
  }
  if (access(env_path(kInitScript).c_str(), X_OK) == 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "internet-detector init script found at %s", kInitScript);
    return true;
  }
  logger_log(LOG_LEVEL_ERR, kModule,
             "internet-detector executable not found in PATH or /etc/init.d/internet-detector");
  return false;
}

bool stage_instance(const char *instance, const char *iface) {
  bool ok = kx_uci_set(kPackage, instance, nullptr, "instance") == 0 &&
            kx_uci_set(kPackage, instance, "description", instance) == 0 &&
            kx_uci_set(kPackage, instance, "iface", iface) == 0;
  for (const detector_option &o : kInstanceOptions) ok = ok && kx_uci_set(kPackage, instance, o.name, o.value) == 0;
  ok = ok && kx_uci_delete(kPackage, instance, "hosts") == 0;
  for (const char *host : kHosts) ok = ok && kx_uci_add_list(kPackage, instance, "hosts", host) == 0;
  return ok;
}

}  // namespace

int awg_configure_internet_detector_instance(const char *instance, const char *iface) {
  if (!instance || !*instance || !iface || !*iface) {
    logger_log(LOG_LEVEL_ERR, kModule, "awg_configure_internet_detector_instance: invalid arguments");
    return -1;
  }
  if (!is_safe_name(instance) || !is_safe_name(iface)) {
    logger_log(LOG_LEVEL_ERR, kModule, "awg_configure_internet_detector_instance: invalid instance/interface name");
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Configuring internet-detector instance %s for interface %s", instance, iface);
  if (!detector_present()) return -1;
  // Recorded before the commit: an instance on disk that the record does
  // not know would never be cleaned up.
  if (!stage_instance(instance, iface) || awg_managed_record_add(awg_managed_kind::detector_instance, instance, iface) != 0 ||
      kx_uci_commit(kPackage) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to commit internet-detector configuration");
    kx_uci_discard(kPackage);
    return AWG_RESULT_UCI_FAILED;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Restarting internet-detector service...");
  network_service_restart(kPackage);
  logger_log(LOG_LEVEL_INFO, kModule, "Internet-detector instance %s configured successfully", instance);
  return 0;
}

int awg_warp_detector_is_configured() {
  std::string iface;
  return kx_uci_get(kPackage, kWarpInstance, "iface", iface) == 0 && iface == kWarpIface ? 1 : 0;
}

int awg_detector_instance_collect(awg_detector_instance_list &list, const char *instance, const char *iface) {
  if (!instance || !iface) return 0;
  int exists = kx_uci_exists(kPackage, instance, nullptr);
  if (exists < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to check internet-detector instance %s", instance);
    return AWG_RESULT_UCI_FAILED;
  }
  if (exists == 0) return 0;
  std::string watched;
  if (kx_uci_get(kPackage, instance, "iface", watched) != 0 || watched != iface) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Keeping internet-detector instance %s: iface does not match %s", instance,
               iface);
    return 0;
  }
  if (!awg_managed_record_holds(awg_managed_kind::detector_instance, instance)) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Keeping internet-detector instance %s: not created by kestrelix", instance);
    return 0;
  }
  if (static_cast<int>(list.names.size()) >= AWG_DETECTOR_INSTANCES_MAX) return -1;
  list.names.emplace_back(instance);
  return 0;
}

int awg_detector_instances_remove(awg_detector_instance_list &list) {
  if (list.names.empty()) return 0;
  for (const std::string &name : list.names) {
    if (kx_uci_delete(kPackage, name.c_str(), nullptr) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to delete internet-detector instance %s", name.c_str());
      kx_uci_discard(kPackage);
      return AWG_RESULT_UCI_FAILED;
    }
  }
  if (kx_uci_commit(kPackage) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to commit internet-detector instance removal");
    kx_uci_discard(kPackage);
    return AWG_RESULT_UCI_FAILED;
  }
  if (network_service_restart(kPackage) != 0)
    logger_log(LOG_LEVEL_WARN, kModule, "Internet-detector instances removed, but service restart failed");
  for (const std::string &name : list.names) {
    awg_managed_record_forget(awg_managed_kind::detector_instance, name.c_str());
    logger_log(LOG_LEVEL_DEBUG, kModule, "Internet-detector instance %s removed", name.c_str());
  }
  list.names.clear();
  return 0;
}
