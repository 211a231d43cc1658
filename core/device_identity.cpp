// Board and device identity (see device_identity.h).
#include "core/device_identity.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/interface_control.h"
#include "core/json_helpers.h"

namespace {

constexpr const char *kDeviceTreeModel = "/proc/device-tree/model";
constexpr const char *kSysinfoModel = "/tmp/sysinfo/model";
constexpr const char *kSysinfoBoardName = "/tmp/sysinfo/board_name";
constexpr const char *kBoardCommand = "ubus call system board";
constexpr const char *kBoardNameCommand =
    "ubus call system board 2>/dev/null | jsonfilter -e '@.board_name' 2>/dev/null";
constexpr size_t kCommandOutputSize = 512; // at most 511 characters of output
constexpr int kCommandTimeoutSeconds = 30;
const char *const kMacInterfaces[] = {"br-lan", "eth0", "lan1", "lan2", "lan3", "eth1"};

void copy_out(char *out, size_t size, const std::string &value) { snprintf(out, size, "%s", value.c_str()); }

// A file of the board's identity; device-tree strings end in a NUL, which is
// not part of the value. False when the file is missing, unreadable or empty.
bool read_identity_file(const char *path, char *out, size_t size) {
  std::string value;
  if (file_read_text(env_path(path).c_str(), value, size) != FILE_READ_OK) return false;
  value.resize(strnlen(value.c_str(), value.size()));
  if (!value.empty() && value.back() == '\n') value.pop_back();
  if (value.empty()) return false;
  copy_out(out, size, value);
  return true;
}

} // namespace

bool device_board_model(char *out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  if (read_identity_file(kDeviceTreeModel, out, size)) return true;
  if (read_identity_file(kSysinfoModel, out, size)) return true;
  std::string board;
  if (file_run_command(kBoardCommand, board, kCommandOutputSize) != FILE_READ_OK) return false;
  std::string model;
  if (json_text_find_value(board, "model", model, size) != 0 || model.empty()) return false;
  copy_out(out, size, model);
  return true;
}

bool device_board_name(char *out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  if (read_identity_file(kSysinfoBoardName, out, size)) return true;
  std::string printed;
  if (bash_executor_run_timeout(kBoardNameCommand, kCommandTimeoutSeconds, &printed, kCommandOutputSize - 1) != 0)
    return false;
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
  if (printed.empty()) return false;
  copy_out(out, size, printed);
  return true;
}

bool device_mac(char *out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  char mac[18];
  for (const char *name : kMacInterfaces) {
    if (!interface_get_mac(name, mac, sizeof mac)) continue;
    copy_out(out, size, mac);
    return true;
  }
  return false;
}
