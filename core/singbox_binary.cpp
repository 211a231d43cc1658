#include "core/singbox_binary.h"

#include <unistd.h>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/uci_access.h"
#include "core/validators.h"

namespace {
constexpr size_t kPathSize = 4096;

struct scoped_answer {
  int depth = 0;
  int found = 0;
  std::string path;
};
thread_local scoped_answer t_scope;

int resolve(std::string &out) {
  if (find_executable_in_path("sing-box", out, kPathSize) != 1) {
    out = env_path("/usr/bin/sing-box");
    if (access(out.c_str(), X_OK) != 0) out.clear();
  }
  if (!out.empty() && is_shell_safe_n(out, kPathSize - 1)) return 1;
  out.clear();
  return 0;
}

}  // namespace

int singbox_binary_path(std::string &out) {
  if (t_scope.depth == 0) return resolve(out);
  out = t_scope.path;
  return t_scope.found;
}

singbox_binary_scope::singbox_binary_scope() {
  if (t_scope.depth++ == 0) t_scope.found = resolve(t_scope.path);
}

singbox_binary_scope::~singbox_binary_scope() {
  if (--t_scope.depth == 0) t_scope.path.clear();
}

int singbox_check_timeout_ms() {
  return kx_uci_get_int_logged("settings", "timeout_singbox_check", 15, 5, 120, "config_processes") * 1000;
}
