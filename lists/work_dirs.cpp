// Rule-set and dnsmasq work directories (see work_dirs.h).
#include "lists/work_dirs.h"

#include <errno.h>
#include <sys/stat.h>

#include "core/environment.h"
#include "core/logger.h"
#include "platform/process_wide.h"

namespace {

// The staged directories an apply points the writers at (empty: the live
// ones). Set and read by the apply thread only.
struct work_dir_overrides {
  std::string output_dir;
  std::string rulesets_dir;
};

work_dir_overrides &overrides() { return process_wide<work_dir_overrides>(); }

void set_override(std::string &slot, const char *path) {
  slot = path ? path : "";
  if (slot.size() > 4095) slot.resize(4095);
}

}  // namespace

std::string disable_fakeip_output_dir() { return overrides().output_dir.empty() ? env_path("/tmp/dnsmasq.d") : overrides().output_dir; }

void disable_fakeip_set_output_dir(const char *path) { set_override(overrides().output_dir, path); }

const std::string &disable_fakeip_rulesets_override() { return overrides().rulesets_dir; }

std::string disable_fakeip_rulesets_dir() {
  return overrides().rulesets_dir.empty() ? env_path("/tmp/kestrelix/rulesets") : overrides().rulesets_dir;
}

void disable_fakeip_set_rulesets_dir(const char *path) { set_override(overrides().rulesets_dir, path); }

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
