// The installed-package snapshot. The database is read outside the lock by
// one thread at a time; the others answer from the snapshot as it stands. A
// generation counter keeps a read that overlapped an invalidation from being
// installed, and failed reads back off instead of re-running the package
// manager on every question.
#include "components/installed_packages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/environment.h"
#include "core/file_lines.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/thread_annotations.h"
#include "core/validators.h"
#include "platform/fallible_alloc.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "opkg_manager";
constexpr const char *kOpkgStatusPaths[] = {"/usr/lib/opkg/status", "/var/lib/opkg/status"};
constexpr const char *kApkInstalledPaths[] = {"/lib/apk/db/installed", "/usr/lib/apk/db/installed"};
// Back-off after a read that met a held lock or a changing database, and
// after one that failed outright.
constexpr int64_t kRetryShortNs = 5LL * 1000000000;
constexpr int64_t kRetryLongNs = 30LL * 1000000000;
constexpr size_t kStatusWordMax = 31;

struct snapshot_state {
  std::vector<opkg_installed_package> entries;  // sorted by name, unique
  opkg_backend_t backend = OPKG_BACKEND_UNKNOWN;
  bool valid = false;
  bool stale = false;
  bool has_identity = false;
  pkg_db_identity identity;
  bool refreshing = false;
  uint64_t generation = 0;
  bool retry_armed = false;
  int64_t retry_due_ns = 0;
  bool retry_db_present = false;
  pkg_db_identity retry_identity;
};

// The snapshot under its lock.
struct guarded_snapshot {
  kx_mutex lock;
  snapshot_state data GUARDED_BY(lock);
};

guarded_snapshot &installed_snapshot() { return process_wide<guarded_snapshot>(); }

// ---------------------------------------------------------------------------
// Database readers.

struct opkg_stanza {
  std::string name;
  std::string version;
  bool named = false;
  bool installed = false;

  // False when the memory for one more entry was refused.
  bool finish(std::vector<opkg_installed_package> *out) {
    const bool kept = !(named && installed) || alloc_grow_for(out, 1);
    if (kept && named && installed) out->push_back({name, version});
    *this = opkg_stanza{};
    return kept;
  }
};

std::string_view after_key(std::string_view line, std::string_view key) {
  line.remove_prefix(key.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// "Status: want flag state": three words, the third "installed".
bool status_is_installed(std::string_view value) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < value.size()) {
    size_t start = value.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    size_t end = value.find_first_of(" \t", start);
    std::string_view word = value.substr(start, end == std::string_view::npos ? end : end - start);
    words.emplace_back(word.substr(0, kStatusWordMax));
    pos = end == std::string_view::npos ? value.size() : end;
  }
  return words.size() == 3 && words[2] == "installed";
}

// The stanza's line: false when the entry it finished could not be kept.
bool read_status_line(std::string_view line, opkg_stanza &stanza, std::vector<opkg_installed_package> *out) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return stanza.finish(out);
  if (line.starts_with("Package:")) {
    if (!stanza.finish(out)) return false;
    std::string_view name = after_key(line, "Package:");
    if (name.size() <= OPKG_PACKAGE_NAME_MAX) {
      stanza.name = std::string(name);
      stanza.named = !name.empty();
    }
  } else if (stanza.named && line.starts_with("Version:")) {
    stanza.version = std::string(after_key(line, "Version:").substr(0, OPKG_PACKAGE_VERSION_MAX));
  } else if (stanza.named && line.starts_with("Status:")) {
    stanza.installed = status_is_installed(after_key(line, "Status:"));
  }
  return true;
}

int read_opkg_status(std::vector<opkg_installed_package> *out) {
  std::string path;
  for (const char *fixed : kOpkgStatusPaths) {
    path = env_path(fixed);
    if (access(path.c_str(), R_OK) == 0) break;
  }
  opkg_stanza stanza;
  size_t read = 0;
  bool kept = true;
  const file_lines_status status = file_for_each_line(path.c_str(), [&](std::string_view line) {
    read += line.size() + 1;
    return read <= OPKG_STATUS_FILE_MAX && (kept = read_status_line(line, stanza, out));
  });
  if (status == file_lines_status::unreadable) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot read OPKG installed-package database");
    return -1;
  }
  if (status == file_lines_status::no_memory || !kept || (status == file_lines_status::ok && !stanza.finish(out))) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot allocate memory for the OPKG installed-package database");
    return -1;
  }
  if (status == file_lines_status::stopped) {
    logger_log(LOG_LEVEL_ERR, kModule, "OPKG installed-package database is larger than %zu bytes; not read",
               OPKG_STATUS_FILE_MAX);
    return -1;
  }
  return 0;
}

int read_apk_installed(std::vector<opkg_installed_package> *out) {
  std::string json;
  if (opkg_apk_list({"list-installed"}, &json) != OPKG_SUCCESS) return -1;
  json_ptr root = json_parse_strict(json);
  if (!root) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse installed APK package snapshot");
    return -1;
  }
  auto take = [&](json_object *item) {
    json_object *name = json_member(item, "name");
    json_object *version = json_member(item, "version");
    if (!json_object_is_type(item, json_type_object) || !json_is_plain_string(name) ||
        (version && !json_is_plain_string(version)) || strlen(json_object_get_string(name)) > OPKG_PACKAGE_NAME_MAX) {
      logger_log(LOG_LEVEL_ERR, kModule, "Malformed installed APK package snapshot entry");
      return false;
    }
    std::string v = version ? json_object_get_string(version) : "";
    if (v.size() > OPKG_PACKAGE_VERSION_MAX) v.resize(OPKG_PACKAGE_VERSION_MAX);
    out->push_back({json_object_get_string(name), v});
    return true;
  };
  if (!json_object_is_type(root.get(), json_type_array)) return take(root.get()) ? 0 : -1;
  size_t n = json_object_array_length(root.get());
  for (size_t i = 0; i < n; ++i)
    if (!take(json_object_array_get_idx(root.get(), i))) return -1;
  return 0;
}

// Sorted by name, one entry per name; a kept entry without a version takes
// one from a duplicate.
void sort_unique(std::vector<opkg_installed_package> *entries) {
  std::stable_sort(entries->begin(), entries->end(),
                   [](const auto &a, const auto &b) { return a.name < b.name; });
  std::vector<opkg_installed_package> out;
  for (auto &entry : *entries) {
    if (!out.empty() && out.back().name == entry.name) {
      if (out.back().version.empty()) out.back().version = entry.version;
      continue;
    }
    out.push_back(std::move(entry));
  }
  *entries = std::move(out);
}

// ---------------------------------------------------------------------------
// The snapshot: the helpers below are given it by a caller that holds its lock.

const opkg_installed_package *lookup_locked(const snapshot_state &s, const char *package, opkg_backend_t backend) {
  auto it = std::lower_bound(s.entries.begin(), s.entries.end(), package,
                             [](const opkg_installed_package &e, const char *name) { return e.name < name; });
  if (backend != s.backend || it == s.entries.end() || it->name != package) return nullptr;
  return &*it;
}

int answer_locked(const snapshot_state &s, const char *package, opkg_backend_t backend) {
  if (!s.valid || s.backend != backend || strlen(package) > OPKG_PACKAGE_NAME_MAX) return -1;
  return lookup_locked(s, package, backend) ? 1 : 0;
}

void arm_retry_locked(snapshot_state &s, int64_t delay_ns, bool present, const pkg_db_identity &identity) {
  s.retry_armed = true;
  s.retry_due_ns = env_monotonic_ns() + delay_ns;
  s.retry_db_present = present;
  s.retry_identity = identity;
}

bool fresh_locked(const snapshot_state &s, opkg_backend_t backend, bool present, const pkg_db_identity &identity) {
  return s.valid && s.backend == backend && !s.stale && s.has_identity && present && identity == s.identity;
}

bool backing_off_locked(const snapshot_state &s, bool present, const pkg_db_identity &identity) {
  if (!s.retry_armed || env_monotonic_ns() >= s.retry_due_ns || present != s.retry_db_present) return false;
  return !present || identity == s.retry_identity;
}

// What one read outside the lock found.
struct read_outcome {
  bool lock_held = false;
  bool read_ok = false;
  bool unchanged = false;
  bool present_after = false;
  pkg_db_identity identity_after;
  std::vector<opkg_installed_package> entries;
};

read_outcome read_database(opkg_backend_t backend, bool present_before, const pkg_db_identity &before) {
  read_outcome r;
  if (opkg_lock_probe()) {
    r.lock_held = true;
    r.present_after = pkg_db_stat(backend, &r.identity_after) == 0;
    return r;
  }
  r.read_ok = opkg_read_installed(backend, &r.entries) == 0;
  r.present_after = pkg_db_stat(backend, &r.identity_after) == 0;
  r.unchanged = present_before == r.present_after && (!present_before || before == r.identity_after);
  return r;
}

void install_outcome_locked(snapshot_state &s, opkg_backend_t backend, read_outcome &r) {
  if (r.lock_held) {
    arm_retry_locked(s, kRetryShortNs, r.present_after, r.identity_after);
    return;
  }
  if (!r.read_ok) {
    s.stale = true;
    arm_retry_locked(s, kRetryLongNs, r.present_after, r.identity_after);
    return;
  }
  if (!r.unchanged) {
    s.stale = true;
    arm_retry_locked(s, kRetryShortNs, r.present_after, r.identity_after);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Installed package snapshot changed during refresh; retry deferred");
    return;
  }
  sort_unique(&r.entries);
  s.entries = std::move(r.entries);
  s.backend = backend;
  s.valid = true;
  s.has_identity = r.present_after;
  s.identity = r.identity_after;
  s.stale = !r.present_after;
  if (r.present_after) s.retry_armed = false;
  else arm_retry_locked(s, kRetryLongNs, false, r.identity_after);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Installed package snapshot refreshed via %s: %zu package(s)",
             backend == OPKG_BACKEND_APK ? "apk" : "opkg", s.entries.size());
}

}  // namespace

int pkg_db_stat(opkg_backend_t backend, pkg_db_identity *identity) {
  if (!identity) return -1;
  std::vector<const char *> paths;
  if (backend == OPKG_BACKEND_OPKG) paths.assign(std::begin(kOpkgStatusPaths), std::end(kOpkgStatusPaths));
  else if (backend == OPKG_BACKEND_APK) paths.assign(std::begin(kApkInstalledPaths), std::end(kApkInstalledPaths));
  for (const char *fixed : paths) {
    struct stat st {};
    if (stat(env_path(fixed).c_str(), &st) != 0) continue;
    *identity = pkg_db_identity{st.st_dev,        st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                                st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    return 0;
  }
  return -1;
}

int opkg_read_installed(opkg_backend_t backend, std::vector<opkg_installed_package> *packages) {
  if (!packages) return -1;
  packages->clear();
  packages->reserve(64);
  if (backend == OPKG_BACKEND_OPKG) return read_opkg_status(packages);
  if (backend == OPKG_BACKEND_APK) return read_apk_installed(packages);
  return -1;
}

int opkg_snapshot_is_installed(const char *package, opkg_backend_t backend) {
  if (!package || (backend != OPKG_BACKEND_OPKG && backend != OPKG_BACKEND_APK)) return -1;
  pkg_db_identity before;
  bool present = pkg_db_stat(backend, &before) == 0;
  uint64_t generation;
  {
    guarded_snapshot &g = installed_snapshot();
    kx_lock_guard guard(g.lock);
    snapshot_state &s = g.data;
    if (fresh_locked(s, backend, present, before) || s.refreshing || backing_off_locked(s, present, before))
      return answer_locked(s, package, backend);
    s.retry_armed = false;
    s.refreshing = true;
    generation = s.generation;
  }
  read_outcome outcome = read_database(backend, present, before);
  guarded_snapshot &g = installed_snapshot();
  kx_lock_guard guard(g.lock);
  snapshot_state &s = g.data;
  if (s.generation == generation) install_outcome_locked(s, backend, outcome);
  s.refreshing = false;
  return answer_locked(s, package, backend);
}

int opkg_is_installed(const char *package) {
  if (!is_valid_package_name(package)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid package name");
    return -1;
  }
  return opkg_snapshot_is_installed(package, opkg_detect_manager());
}

void opkg_snapshot_invalidate() {
  guarded_snapshot &g = installed_snapshot();
  kx_lock_guard guard(g.lock);
  snapshot_state &s = g.data;
  ++s.generation;
  s.stale = true;
  s.retry_armed = false;
}

void opkg_snapshot_forget() {
  guarded_snapshot &g = installed_snapshot();
  kx_lock_guard guard(g.lock);
  // A read still running belongs to the forgotten snapshot.
  const uint64_t generation = g.data.generation + 1;
  g.data = snapshot_state{};
  g.data.generation = generation;
}

int opkg_get_installed_version(const char *package, std::string *version) {
  if (!package || !version) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments");
    return OPKG_INVALID_ARGS;
  }
  if (!is_valid_package_name(package)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid package name: %s", package);
    return OPKG_INVALID_ARGS;
  }
  opkg_backend_t backend = opkg_detect_manager();
  int installed = opkg_snapshot_is_installed(package, backend);
  if (installed == 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Package '%s' is not installed", package);
    return OPKG_NOT_FOUND;
  }
  if (installed == 1) {
    guarded_snapshot &g = installed_snapshot();
    kx_lock_guard guard(g.lock);
    const opkg_installed_package *entry = lookup_locked(g.data, package, backend);
    if (entry && !entry->version.empty()) {
      *version = entry->version;
      logger_log(LOG_LEVEL_DEBUG, kModule, "Installed version for '%s': %s", package, version->c_str());
      return OPKG_SUCCESS;
    }
  }
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to read cached installed version for '%s'", package);
  return OPKG_ERROR;
}
