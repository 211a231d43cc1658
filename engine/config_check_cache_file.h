// The validated-config cache between daemon runs: the committed digests of
// each slot, with the binary path and identity they belong to, in one file
// the daemon alone may read and write. A binary that changed while the
// daemon was down does not take its old digests back.
#pragma once

#include <string>

// In the runtime directory (RAM on a router): written after every apply, so
// it must not wear the flash; lost on reboot, when one cold apply refills it.
inline constexpr const char *CONFIG_CHECK_CACHE_FILE = "/tmp/kestrelix/config-check-cache";

// The number of slots restored from `path`. A file that is missing, not
// ours, readable or writable by others, or malformed restores nothing.
int config_check_cache_file_load(const std::string &path);
// Writes the committed sets to `path` (0600, atomic replace); 0 or -1.
int config_check_cache_file_save(const std::string &path);
// Loads `path` and from then on saves there after every committing batch end.
void config_check_cache_file_attach(const std::string &path);
