// Rule-set and dnsmasq work directories (see work_dirs.h).
#include "lists/work_dirs.h"

#include <errno.h>
#include <sys/stat.h>

#include "core/environment.h"
#include "core/logger.h"

namespace {

std::string g_output_dir;
std::string g_rulesets_dir;

void set_override(std::string &slot, const char *path) {
  slot = path ? path : "";
  if (slot.size() > 4095) slot.resize(4095);
}

}  // namespace

std::string disable_fakeip_output_dir() { return g_output_dir.empty() ? env_path("/tmp/dnsmasq.d") : g_output_dir; }

void disable_fakeip_set_output_dir(const char *path) { set_override(g_output_dir, path); }

const std::string &disable_fakeip_rulesets_override() { return g_rulesets_dir; }

std::string disable_fakeip_rulesets_dir() {
  return g_rulesets_dir.empty() ? env_path("/tmp/kestrelix/rulesets") : g_rulesets_dir;
}

void disable_fakeip_set_rulesets_dir(const char *path) { set_override(g_rulesets_dir, path); }

int disable_fakeip_mkdir(const char *path) {
  if (!path || !*path) return -1;
  if (mkdir(path, 0755) == 0 || errno == EEXIST) return 0;
  logger_log(LOG_LEVEL_ERR, "disable_fakeip", "Failed to create directory: %s", path);
  return -1;
}

int disable_fakeip_prepare_dirs() {
  const std::string dirs[] = {env_path("/tmp/kestrelix"), env_path("/tmp/kestrelix/cache"),
                              disable_fakeip_rulesets_dir(), disable_fakeip_output_dir()};
  for (const auto &d : dirs)
    if (disable_fakeip_mkdir(d.c_str()) != 0) return -1;
  return 0;
}
