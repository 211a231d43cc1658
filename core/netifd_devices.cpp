// netifd's interface devices from one dump (see netifd_devices.h).
#include "core/netifd_devices.h"

#include "core/bash_executor.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/validators.h"

namespace {

constexpr int kUbusTimeoutMs = 5000;
// netifd's status of every interface: a few KiB each.
constexpr size_t kDumpMax = 1 << 20;

}  // namespace

const std::string *netifd_devices::find(std::string_view iface) {
  if (!dumped_) dump();
  const uint32_t known = interfaces_.find(iface);
  return known == unique_texts::NOT_FOUND ? nullptr : &devices_[known];
}

void netifd_devices::dump() {
  dumped_ = true;
  std::string output;
  const std::vector<std::string> argv = {"ubus", "call", "network.interface", "dump"};
  if (command_run_argv_timeout(argv, kUbusTimeoutMs, &output, kDumpMax) != 0) return;
  if (output.size() >= kDumpMax) {
    logger_log(LOG_LEVEL_WARN, "netifd", "network.interface dump is larger than %zu bytes: interface devices come "
               "from the network package", kDumpMax);
    return;
  }
  json_ptr dump = json_parse_strict(output);
  json_object *list = json_member(dump.get(), "interface");
  const size_t count = list && json_object_is_type(list, json_type_array) ? json_object_array_length(list) : 0;
  for (size_t i = 0; i < count; ++i) {
    json_object *status = json_object_array_get_idx(list, i);
    const char *name = json_get_string(status, "interface");
    const char *device = json_get_string(status, "l3_device");
    if (!device || !*device) device = json_get_string(status, "device");
    if (!name || !device || !is_valid_interface_name(device) || interfaces_.contains(name)) continue;
    if (interfaces_.add(name) == unique_texts::NOT_FOUND) return;
    devices_.emplace_back(device);
  }
}
