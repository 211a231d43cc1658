// Restore of the list metadata indexes (see list_metadata_restore.h).
#include "daemon/list_metadata_restore.h"

#include <unistd.h>

#include "core/file_utils.h"
#include "core/logger.h"

namespace {

constexpr const char *kLists = "lists_loader";
constexpr const char *kModule = "daemon";

struct metadata_row {
  const char *relative;
  const char *label;
};
const metadata_row kRows[] = {
    {"community_lists_cache.json", "community index"},
    {"community_resources_cache.json", "community resources index"},
    {"geoip/index.json", "GeoIP index"},
};

bool readable(const std::string &path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

int list_metadata_restore(const list_metadata_paths &paths) {
  const std::string geoip = paths.live_dir + "/geoip";
  if (mkdir_p(paths.live_dir.c_str(), 0755) != 0 || mkdir_p(geoip.c_str(), 0755) != 0) {
    logger_log(LOG_LEVEL_ERR, kLists, "Failed to prepare metadata cache directories before restore");
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to restore persistent list metadata before ubus startup");
    return -1;
  }
  int restored = 0, failed = 0;
  for (const metadata_row &row : kRows) {
    const std::string live = paths.live_dir + "/" + row.relative;
    const std::string stale = paths.stale_dir + "/" + row.relative;
    if (readable(live) || !readable(stale)) continue;
    if (file_copy_atomic_ex(stale.c_str(), live.c_str(), 0644, true) == 0) {
      restored++;
    } else {
      failed++;
      logger_log(LOG_LEVEL_ERR, kLists, "Failed to restore %s from %s", row.label, stale.c_str());
    }
  }
  if (restored > 0)
    logger_log(LOG_LEVEL_DEBUG, kLists, "Restored %d persistent metadata index file(s)", restored);
  else if (failed > 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to restore persistent list metadata before ubus startup");
  return restored;
}
