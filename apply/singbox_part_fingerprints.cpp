// Restart-or-SIGHUP fingerprints of a sing-box configuration directory (see
// singbox_part_fingerprints.h).
#include "apply/singbox_part_fingerprints.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/file_utils.h"
#include "core/logger.h"
#include "dns/dns_artifacts_crc.h"

namespace {

constexpr const char *kModule = "config_reload";
constexpr size_t kLogLevelMax = 31;

bool is_custom_part(const char *name) {
  const size_t n = strlen(name);
  return n >= 6 && strncmp(name, "50-", 3) == 0 && text_ends_with(name, ".json");
}

std::string part_path(const char *dir, const char *name) { return std::string(dir) + "/" + name; }

bool same_globals(const singbox_runtime_globals &a, const singbox_runtime_globals &b) {
  if (a.singbox_logging != b.singbox_logging || a.disable_quic_gso != b.disable_quic_gso ||
      a.memory_max != b.memory_max || a.memory_high != b.memory_high || a.ulimit_v != b.ulimit_v ||
      a.gomemlimit != b.gomemlimit)
    return false;
  // The log level reaches the process only through the system logger.
  return !a.singbox_logging || a.log_level == b.log_level;
}

}  // namespace

uint32_t split_config_part_crc(const char *path) {
  if (!path || !*path) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT)
      logger_log(LOG_LEVEL_ERR, kModule, "Engine reload: cannot open split-config part %s: %s", path, strerror(errno));
    return 0;
  }
  close(fd);
  return dns_artifacts_file_crc32(path);
}

uint32_t singbox_custom_parts_crc32(const char *dir) {
  if (!dir || !*dir) return 0;
  return dns_artifacts_dir_crc32_select(0, dir, is_custom_part);
}

singbox_part_crcs singbox_part_crcs_take(const char *dir) {
  singbox_part_crcs crcs;
  if (!dir || !*dir) return crcs;
  crcs.experimental = split_config_part_crc(part_path(dir, "01-experimental.json").c_str());
  crcs.ntp = split_config_part_crc(part_path(dir, "02-ntp.json").c_str());
  crcs.inbounds = split_config_part_crc(part_path(dir, "20-inbounds.json").c_str());
  crcs.custom = singbox_custom_parts_crc32(dir);
  return crcs;
}

singbox_runtime_globals singbox_runtime_globals_of(const config_record &config) {
  singbox_runtime_globals g;
  g.published = true;
  g.singbox_logging = config.singbox_logging;
  g.disable_quic_gso = config.disable_quic_gso;
  g.memory_max = config.memory_max;
  g.memory_high = config.memory_high;
  g.ulimit_v = config.ulimit_v;
  g.gomemlimit = config.gomemlimit;
  g.log_level = config.log_level.value_or("").substr(0, kLogLevelMax);
  return g;
}

int config_reload_compare_parts(const config_record *config, const char *dir, const singbox_part_crcs &live,
                                const singbox_runtime_globals &applied, int dns_runtime_differs) {
  if (!config || !dir || !*dir) return 1;
  const singbox_part_crcs staged = singbox_part_crcs_take(dir);
  bool restart = staged.experimental != live.experimental || staged.ntp != live.ntp ||
                 staged.inbounds != live.inbounds || staged.custom != live.custom;
  if (applied.published && !same_globals(applied, singbox_runtime_globals_of(*config))) restart = true;
  if (dns_runtime_differs) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "sing-box restart required to acknowledge changed or unknown DNS runtime state");
    restart = true;
  }
  return restart ? 1 : 0;
}
