// Restores the list metadata indexes (community lists, community resources,
// GeoIP) from their persistent copies under /etc/kestrelix/stale_cache when
// the live copies under /tmp/kestrelix are missing, before the bus starts.
#pragma once

#include <string>

struct list_metadata_paths {
  std::string live_dir = "/tmp/kestrelix";
  std::string stale_dir = "/etc/kestrelix/stale_cache";
};

// The number of files restored; -1 when the cache directories could not be
// prepared. Logs each failure.
int list_metadata_restore(const list_metadata_paths &paths = list_metadata_paths());
