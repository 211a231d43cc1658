// The package manager is not part of this build yet: every operation answers
// its failure result.
#include "components/package_manager.h"

#include "core/unavailable.h"

namespace {
constexpr const char *kModule = "opkg_manager";
int unavailable(opkg_result *result) {
  feature_unavailable(kModule, "the package manager");
  if (result) *result = opkg_result{OPKG_ERROR, "No supported package manager found", -1};
  return OPKG_ERROR;
}
}  // namespace

opkg_backend_t opkg_detect_manager() { return OPKG_BACKEND_UNKNOWN; }
const char *opkg_manager_name() { return "unknown"; }
const char *opkg_result_name(int code) {
  switch (code) {
    case OPKG_SUCCESS: return "Success";
    case OPKG_ERROR: return "Error";
    case OPKG_NOT_FOUND: return "Not found";
    case OPKG_TIMEOUT: return "Timeout";
    case OPKG_INVALID_ARGS: return "Invalid arguments";
    case OPKG_NO_SPACE: return "No space left";
    default: return "Unknown status";
  }
}
int opkg_run_network_command(const std::vector<std::string> &, opkg_result *result) { return unavailable(result); }
int opkg_run_command(const std::string &, const std::vector<std::string> &, int, opkg_result *result) {
  return unavailable(result);
}
int opkg_exec(const std::string &, const std::vector<std::string> &, int, opkg_result *result) {
  return unavailable(result);
}
int opkg_apk_run(const std::vector<std::string> &, opkg_result *result) { return unavailable(result); }
int opkg_apk_list(const std::vector<std::string> &, std::string *) { return unavailable(nullptr); }
std::vector<std::string> opkg_apk_command(const std::vector<std::string> &command) { return command; }
int opkg_classify_error(std::string_view) { return OPKG_ERROR; }
std::string opkg_failure_excerpt(std::string_view) { return "no package manager output"; }
void opkg_log_failure(const char *, const char *, const opkg_result &) {}
int opkg_update(opkg_result *result) { return unavailable(result); }
int opkg_install(const char *, opkg_result *result) { return unavailable(result); }
int opkg_install_file(const char *, opkg_result *result) { return unavailable(result); }
int opkg_remove(const char *, opkg_result *result) { return unavailable(result); }
int opkg_upgrade(const char *, opkg_result *result) { return unavailable(result); }
int opkg_get_available_version(const char *, std::string *) { return unavailable(nullptr); }
int opkg_package_available(const char *) { return unavailable(nullptr); }
int opkg_list_upgradable(std::vector<opkg_package_info> *, int) { return unavailable(nullptr); }
int opkg_is_upgradable(const char *) { return unavailable(nullptr); }
int opkg_lock_probe() { return 0; }
int opkg_wait_lock(int) { return 0; }
int opkg_lock_busy() { return 0; }
int opkg_parse_list_line(std::string_view, opkg_package_info *) { return -1; }
int opkg_parse_apk_list(std::string_view, std::vector<opkg_package_info> *, int, int, int) { return -1; }
int opkg_apk_find_package(std::string_view, const char *, opkg_package_info *) { return -1; }
int opkg_list_installed(std::vector<opkg_package_info> *, int) { return unavailable(nullptr); }
int opkg_get_package_info(const char *, opkg_package_info *) { return unavailable(nullptr); }
int opkg_check_and_install(const char *, const char *, int, opkg_check_result *result) {
  if (result) *result = opkg_check_result{};
  return unavailable(nullptr);
}
