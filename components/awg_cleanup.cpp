// Clean-up of deleted managed interfaces (see awg_cleanup.h). Only sections
// in the record of created state are candidates: a zone of the owner that
// happens to be named after its own network is never touched.
#include "components/awg_cleanup.h"

#include <net/if.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "components/awg_detector.h"
#include "components/awg_managed_record.h"
#include "core/interface_control.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"

namespace {

constexpr const char *kModule = "awg_configurator";
constexpr const char *kDetector = "internet-detector";
constexpr const char *kFirewall = "firewall";
constexpr const char *kWarpInstance = "WARP";
constexpr const char *kWarpIface = "awg10";
constexpr int kInspectFailed = AWG_RESULT_UCI_FAILED;

// Names collected once each, up to a bound; a name beyond it marks the
// collection as overflowed.
struct name_table {
  explicit name_table(size_t bound) : max(bound) {}
  std::vector<std::string> names;
  size_t max;
  bool overflow = false;
  bool failed = false;
  bool add(const std::string &name) {
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    if (names.size() >= max) {
      overflow = true;
      return false;
    }
    names.push_back(name);
    return true;
  }
};

std::string option_text(const char *package, const char *section, const char *option) {
  std::string value;
  if (kx_uci_get(package, section, option, value) != 0) value.clear();
  return value;
}

// The values of a list option, a plain option's words included (the
// firewall reads `network` either way). -1 when it cannot be read.
int option_words(const char *package, const char *section, const char *option, std::vector<std::string> &out) {
  out.clear();
  std::vector<std::string> values;
  int rc = kx_uci_get_list(package, section, option, values);
  if (rc == -2) return 0;
  if (rc != 0) return -1;
  for (const std::string &v : values) {
    std::istringstream words(v);
    for (std::string w; words >> w;) out.push_back(w);
  }
  return 0;
}

bool holds(const std::vector<std::string> &values, const std::string &name) {
  return std::find(values.begin(), values.end(), name) != values.end();
}

int collect_detector_candidate(const char *section, void *user) {
  auto &table = *static_cast<name_table *>(user);
  const std::string iface = option_text(kDetector, section, "iface");
  const bool own_name = !iface.empty() && iface == section;
  const bool warp = iface == kWarpIface && std::string_view(section) == kWarpInstance;
  if (!own_name && !warp) return 0;
  if (!awg_managed_record_holds(awg_managed_kind::detector_instance, section, iface.c_str())) return 0;
  return table.add(iface) ? 0 : 1;
}

// A zone recorded for an interface (named after it, or another name such
// as WARP's `awg`) that still lists that interface.
int collect_zone_candidate(const char *section, void *user) {
  auto &table = *static_cast<name_table *>(user);
  const std::string owner = awg_managed_record_owner(awg_managed_kind::firewall_zone, section);
  if (owner.empty()) return 0;
  std::vector<std::string> networks;
  if (option_words(kFirewall, section, "network", networks) != 0) {
    table.failed = true;
    return 1;
  }
  if (!holds(networks, owner)) return 0;
  return table.add(owner) ? 0 : 1;
}

// Walks the sections of a type; an absent package yields nothing.
bool walk(const char *package, const char *type, kx_uci_section_cb cb, name_table &table) {
  int rc = kx_uci_foreach_section(package, type, cb, &table);
  return (rc >= 0 || rc == -2) && !table.failed && !table.overflow;
}

// The firewall sections of one deleted interface, sorted by what happens.
struct firewall_plan {
  const char *iface;
  name_table delete_zones{AWG_CLEANUP_SECTIONS_MAX};
  name_table detach_zones{AWG_CLEANUP_SECTIONS_MAX};
  name_table delete_forwardings{AWG_CLEANUP_SECTIONS_MAX};
  // Zones per name, and those of them that go: a forwarding into a name
  // goes only with the last zone of that name.
  std::map<std::string, int> zones_named, zones_going;
};

int classify_zone(const char *section, void *user) {
  auto &plan = *static_cast<firewall_plan *>(user);
  const std::string name = option_text(kFirewall, section, "name");
  plan.zones_named[name]++;
  // A zone the owner made is the owner's to keep, whatever its name.
  if (awg_managed_record_owner(awg_managed_kind::firewall_zone, section) != plan.iface) return 0;
  std::vector<std::string> networks, devices;
  if (option_words(kFirewall, section, "network", networks) != 0 ||
      option_words(kFirewall, section, "device", devices) != 0) {
    plan.delete_zones.failed = true;
    return 1;
  }
  const bool listed = holds(networks, plan.iface);
  const bool others = networks.size() > (listed ? 1u : 0u) || !devices.empty();
  bool fits = true;
  if (!others) {
    fits = plan.delete_zones.add(section);
    plan.zones_going[name]++;
  } else if (listed)
    fits = plan.detach_zones.add(section);
  return fits ? 0 : 1;
}

int collect_forwarding(const char *section, void *user) {
  auto &plan = *static_cast<firewall_plan *>(user);
  const std::string dest = option_text(kFirewall, section, "dest");
  auto going = plan.zones_going.find(dest);
  if (going == plan.zones_going.end() || going->second != plan.zones_named[dest]) return 0;
  if (awg_managed_record_owner(awg_managed_kind::firewall_forwarding, section) != plan.iface) return 0;
  return plan.delete_forwardings.add(section) ? 0 : 1;
}

// Removes the interface from a zone's `network`, whichever form it has.
bool detach(const char *zone, const char *iface) {
  std::string plain;
  if (kx_uci_get(kFirewall, zone, "network", plain) != 0) return kx_uci_del_list(kFirewall, zone, "network", iface) == 0;
  std::vector<std::string> words;
  if (option_words(kFirewall, zone, "network", words) != 0) return false;
  std::string rest;
  for (const std::string &w : words)
    if (w != iface) rest += (rest.empty() ? "" : " ") + w;
  return kx_uci_set(kFirewall, zone, "network", rest.c_str()) == 0;
}

// Every failure drops what was staged: a half-done clean-up never lands.
int abandon_firewall() {
  kx_uci_discard(kFirewall);
  return kInspectFailed;
}

int fail_firewall(const char *format, const char *arg) {
  logger_log(LOG_LEVEL_ERR, kModule, format, arg);
  return abandon_firewall();
}

bool delete_sections(const std::vector<std::string> &sections) {
  for (const std::string &s : sections) {
    if (kx_uci_delete(kFirewall, s.c_str(), nullptr) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to delete firewall section %s", s.c_str());
      return false;
    }
  }
  return true;
}

void forget_sections(awg_managed_kind kind, const std::vector<std::string> &sections) {
  for (const std::string &s : sections) awg_managed_record_forget(kind, s.c_str());
}

// The monitored addresses of the interface in the runtime state.
void forget_monitored_ips(const char *iface) {
  runtime_state_txn txn;
  if (!txn.ok()) {
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to remove monitored IP state for deleted interface %s", iface);
    return;
  }
  json_object *interfaces = runtime_state_interfaces(false);
  json_object *ips = nullptr;
  if (!interfaces || !json_object_object_get_ex(interfaces, "ips", &ips) ||
      !json_object_is_type(ips, json_type_object) || !json_object_object_get_ex(ips, iface, nullptr))
    return;
  json_object_object_del(ips, iface);
  if (json_object_object_length(ips) == 0) json_object_object_del(interfaces, "ips");
  if (json_object_object_length(interfaces) == 0) json_object_object_del(txn.doc(), "interfaces");
  if (txn.save() != 0)
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to remove monitored IP state for deleted interface %s", iface);
}

// 1 when the interface still exists in UCI network or the kernel, 0 when
// gone, -3 when the UCI check failed.
int interface_still_exists(const std::string &iface) {
  int in_uci = kx_uci_exists("network", iface.c_str(), nullptr);
  if (in_uci < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to verify interface %s in network UCI", iface.c_str());
    return kInspectFailed;
  }
  return in_uci == 1 || if_nametoindex(iface.c_str()) != 0 ? 1 : 0;
}

int cleanup_one(const std::string &iface) {
  logger_log(LOG_LEVEL_DEBUG, kModule, "Cleaning managed state for deleted interface %s", iface.c_str());
  awg_detector_instance_list instances;
  int rc = awg_detector_instance_collect(instances, iface.c_str(), iface.c_str());
  if (rc == 0 && iface == kWarpIface) rc = awg_detector_instance_collect(instances, kWarpInstance, kWarpIface);
  if (rc != 0) return rc;
  if ((rc = awg_firewall_cleanup_deleted_interface(iface.c_str())) != 0) return rc;
  if ((rc = awg_detector_instances_remove(instances)) != 0) return rc;
  forget_monitored_ips(iface.c_str());
  return 0;
}

}  // namespace

int awg_firewall_cleanup_deleted_interface(const char *iface) {
  kx_uci_discard(kFirewall);
  firewall_plan plan;
  plan.iface = iface;
  int rc = kx_uci_foreach_section(kFirewall, "zone", classify_zone, &plan);
  if ((rc < 0 && rc != -2) || plan.delete_zones.failed || plan.delete_zones.overflow || plan.detach_zones.overflow)
    return fail_firewall("Failed to inspect firewall zones for deleted interface %s", iface);
  if (!plan.zones_going.empty()) {
    rc = kx_uci_foreach_section(kFirewall, "forwarding", collect_forwarding, &plan);
    if ((rc < 0 && rc != -2) || plan.delete_forwardings.overflow)
      return fail_firewall("Failed to inspect firewall forwarding for deleted interface %s", iface);
  }
  if (plan.delete_zones.names.empty() && plan.detach_zones.names.empty()) return 0;

  if (!delete_sections(plan.delete_zones.names)) return abandon_firewall();
  for (const std::string &zone : plan.detach_zones.names) {
    if (!detach(zone.c_str(), iface)) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to detach interface %s from firewall zone %s", iface, zone.c_str());
      return abandon_firewall();
    }
  }
  if (!delete_sections(plan.delete_forwardings.names)) return abandon_firewall();
  if (kx_uci_commit(kFirewall) != 0)
    return fail_firewall("Failed to commit firewall cleanup for deleted interface %s", iface);
  forget_sections(awg_managed_kind::firewall_zone, plan.delete_zones.names);
  forget_sections(awg_managed_kind::firewall_forwarding, plan.delete_forwardings.names);
  if (network_service_restart(kFirewall) != 0)
    logger_log(LOG_LEVEL_WARN, kModule, "Firewall state for deleted interface %s was updated, but service restart failed",
               iface);
  logger_log(LOG_LEVEL_DEBUG, kModule,
             "Cleaned firewall state for deleted interface %s (zones removed=%zu, zones detached=%zu, forwarding "
             "removed=%zu)",
             iface, plan.delete_zones.names.size(), plan.detach_zones.names.size(),
             plan.delete_forwardings.names.size());
  return 0;
}

int awg_cleanup_deleted_interfaces() {
  for (const char *package : {"network", kDetector, kFirewall}) kx_uci_discard(package);
  name_table candidates(AWG_CLEANUP_INTERFACES_MAX);
  if (!walk(kDetector, "instance", collect_detector_candidate, candidates)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to inspect managed internet-detector instances");
    return kInspectFailed;
  }
  if (!walk(kFirewall, "zone", collect_zone_candidate, candidates)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to inspect managed firewall zones");
    return kInspectFailed;
  }
  for (const std::string &iface : candidates.names) {
    int exists = interface_still_exists(iface);
    if (exists < 0) return exists;
    if (exists == 1) continue;
    int rc = cleanup_one(iface);
    if (rc != 0) return rc;
  }
  return 0;
}
