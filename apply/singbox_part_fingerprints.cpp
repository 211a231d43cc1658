// Restart-or-SIGHUP fingerprints of a sing-box configuration directory (see
// singbox_part_fingerprints.h).
#include "apply/singbox_part_fingerprints.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "core/file_utils.h"
#include "core/logger.h"
#include "dns/dns_artifacts_crc.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char *kModule = "config_reload";
constexpr size_t kLogLevelMax = 31;
constexpr size_t kPartReadBlock = 4096;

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

uint32_t split_config_part_crc(const char *path, bool *unreadable) {
  if (unreadable) *unreadable = false;
  if (!path || !*path) return 0;
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return 0;
    logger_log(LOG_LEVEL_ERR, kModule, "Engine reload: cannot open split-config part %s: %s", path, strerror(errno));
    if (unreadable) *unreadable = true;
    return 0;
  }
  uLong crc = crc32(0, nullptr, 0);
  unsigned char block[kPartReadBlock];
  for (;;) {
    const ssize_t n = read(fd.get(), block, sizeof block);
    if (n == 0) return static_cast<uint32_t>(crc);
    if (n > 0) {
      crc = crc32(crc, block, static_cast<uInt>(n));
      continue;
    }
    if (errno == EINTR) continue;
    // The checksum of what was read so far would stand for a content
    // nobody knows.
    logger_log(LOG_LEVEL_ERR, kModule, "Engine reload: cannot read split-config part %s: %s", path,
               errno ? strerror(errno) : "I/O error");
    if (unreadable) *unreadable = true;
    return 0;
  }
}

uint32_t singbox_custom_parts_crc32(const char *dir, bool *unreadable) {
  if (!dir || !*dir) return 0;
  return dns_artifacts_dir_crc32_select(0, dir, is_custom_part, unreadable);
}

singbox_part_crcs singbox_part_crcs_take(const char *dir) {
  singbox_part_crcs crcs;
  if (!dir || !*dir) return crcs;
  bool unreadable[4] = {};
  crcs.experimental = split_config_part_crc(part_path(dir, "01-experimental.json").c_str(), &unreadable[0]);
  crcs.ntp = split_config_part_crc(part_path(dir, "02-ntp.json").c_str(), &unreadable[1]);
  crcs.inbounds = split_config_part_crc(part_path(dir, "20-inbounds.json").c_str(), &unreadable[2]);
  crcs.custom = singbox_custom_parts_crc32(dir, &unreadable[3]);
  crcs.unreadable = unreadable[0] || unreadable[1] || unreadable[2] || unreadable[3];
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
  g.startup_timeout_ms = config.singbox_startup_timeout;
  return g;
}

int config_reload_compare_parts(const config_record *config, const char *dir, const singbox_part_crcs &live,
                                const singbox_runtime_globals &applied, int dns_runtime_differs) {
  if (!config || !dir || !*dir) return 1;
  const singbox_part_crcs staged = singbox_part_crcs_take(dir);
  // A part that could not be read on either side is taken as changed: its
  // 0 would otherwise equal a part missing on the other side.
  bool restart = staged.unreadable || live.unreadable || staged.experimental != live.experimental ||
                 staged.ntp != live.ntp || staged.inbounds != live.inbounds || staged.custom != live.custom;
  if (applied.published && !same_globals(applied, singbox_runtime_globals_of(*config))) restart = true;
  if (dns_runtime_differs) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "sing-box restart required to acknowledge changed or unknown DNS runtime state");
    restart = true;
  }
  return restart ? 1 : 0;
}
