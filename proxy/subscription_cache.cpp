// The on-disk subscription cache: directory, key hash, file names, reads and
// atomic writes.
#include "platform/process_wide.h"
#include "platform/unique_dir.h"
#include "proxy/subscription_cache.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/thread_annotations.h"
#include "platform/fallible_alloc.h"
#include "platform/unique_fd.h"
#include "proxy/subscription_request.h"

namespace {

constexpr const char *kModule = "subscription";
constexpr const char *kDefaultDir = "/etc/kestrelix/subscriptions";
constexpr const char *kLegacyDir = "/etc/sing-box/subscriptions";
constexpr size_t kPathMax = 4095;

// The cache directory when one was set in place of the default, under its
// lock.
struct cache_dir_state {
  kx_mutex lock;
  std::string override_dir GUARDED_BY(lock);
};

cache_dir_state &cache_dir() { return process_wide<cache_dir_state>(); }

// The older layout kept only "<hex>.cache" files there: those go, anything
// else the user may have put there stays, and the directory goes only when
// it is empty afterwards.
void remove_legacy_dir() {
  std::string legacy = env_path(kLegacyDir);
  struct stat st {};
  if (lstat(legacy.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  unique_dir dir(opendir(legacy.c_str()));
  if (!dir) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to remove legacy subscription cache dir %s: %s", legacy.c_str(),
               strerror(errno));
    return;
  }
  while (dirent *entry = readdir(dir.get())) {
    if (!subscription_cache_name_valid(entry->d_name)) continue;
    std::string path = legacy + "/" + entry->d_name;
    struct stat file {};
    if (lstat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode)) unlink(path.c_str());
  }
  if (rmdir(legacy.c_str()) == 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "Removed legacy subscription cache dir %s", legacy.c_str());
  } else if (errno != ENOTEMPTY && errno != EEXIST) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to remove legacy subscription cache dir %s: %s", legacy.c_str(),
               strerror(errno));
  }
}

}  // namespace

std::string subscription_cache_dir() {
  cache_dir_state &d = cache_dir();
  kx_lock_guard lock(d.lock);
  return d.override_dir.empty() ? env_path(kDefaultDir) : d.override_dir;
}

int subscription_cache_set_dir(const char *path) {
  cache_dir_state &d = cache_dir();
  kx_lock_guard lock(d.lock);
  if (!path) {
    d.override_dir.clear();
    return 0;
  }
  if (path[0] != '/' || strlen(path) >= 4096) return -1;
  d.override_dir = path;
  return 0;
}

int subscription_cache_dir_ensure() {
  std::string dir = subscription_cache_dir();
  bool is_default;
  {
    cache_dir_state &d = cache_dir();
    kx_lock_guard lock(d.lock);
    is_default = d.override_dir.empty();
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to stat cache dir %s: %s", dir.c_str(), strerror(errno));
      return -1;
    }
    std::string parent = dir.substr(0, dir.find_last_of('/'));
    if (!parent.empty() && mkdir_p(parent.c_str(), 0755) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to create cache parent dir %s", parent.c_str());
      return -1;
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to create cache dir %s: %s", dir.c_str(), strerror(errno));
      return -1;
    }
    if (stat(dir.c_str(), &st) != 0) return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    logger_log(LOG_LEVEL_WARN, kModule, "Subscription cache path is not a directory: %s", dir.c_str());
    return -1;
  }
  if ((st.st_mode & 07777) != 0700) chmod(dir.c_str(), 0700);
  if (is_default) remove_legacy_dir();
  return 0;
}

uint64_t subscription_cache_hash(const char *text) {
  uint64_t h = 5381;
  if (!text) return h;
  for (const char *p = text; *p; p++) h = h * 33 + uint64_t(int64_t(static_cast<signed char>(*p)));
  return h;
}

std::string subscription_cache_file_name(uint64_t hash) {
  char name[40];
  snprintf(name, sizeof name, "%" PRIx64 ".cache", hash);
  return name;
}

int subscription_cache_name_valid(const char *name) {
  if (!name || !*name || strchr(name, '/')) return 0;
  size_t length = strlen(name);
  constexpr size_t suffix = 6;  // ".cache"
  if (length <= suffix || strcmp(name + length - suffix, ".cache") != 0) return 0;
  const char *last_dot = strrchr(name, '.');
  for (const char *p = name; p < last_dot; p++)
    if (!isxdigit(static_cast<unsigned char>(*p))) return 0;
  return 1;
}

int subscription_cache_file_usable(const char *path) {
  if (!path || !*path) return 0;
  struct stat st {};
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size >= 1 && uint64_t(st.st_size) <= SUBSCRIPTION_CACHE_MAX ? 1 : 0;
}

std::string subscription_cache_file_path(const char *key_text) {
  std::string path = subscription_cache_dir() + "/" + subscription_cache_file_name(subscription_cache_hash(key_text));
  return path.size() <= kPathMax ? path : std::string();
}

int subscription_cache_write(const char *key_text, const std::string &body, const char *log_label) {
  if (!key_text) return -1;
  if (subscription_cache_dir_ensure() != 0) return -1;
  std::string target = subscription_cache_file_path(key_text);
  if (target.empty()) return -1;
  size_t length = strnlen(body.data(), body.size());
  if (file_write_atomic(target.c_str(), body.data(), length, 0600) != 0) return -1;
  logger_log(LOG_LEVEL_INFO, kModule, "%s%sSaved subscription cache: %s (%zu bytes)", subscription_label(log_label),
             subscription_label_sep(log_label), target.c_str(), length);
  return 0;
}

std::optional<std::string> subscription_cache_read(const char *path, bool *refused) {
  if (refused) *refused = false;
  if (!path || !*path) return std::nullopt;
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "No cache found: %s", path);
    return std::nullopt;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size <= 0 || uint64_t(st.st_size) > SUBSCRIPTION_CACHE_MAX) {
    logger_log(LOG_LEVEL_WARN, kModule, "Invalid cache size: %ld", long(st.st_size));
    return std::nullopt;
  }
  std::string body;
  if (!alloc_try_resize(&body, size_t(st.st_size))) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot allocate memory for cached subscription: %s (%ld bytes)", path,
               long(st.st_size));
    if (refused) *refused = true;
    return std::nullopt;
  }
  size_t got = 0;
  while (got < body.size()) {
    ssize_t n = read(fd.get(), body.data() + got, body.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  if (got == 0) return std::nullopt;
  body.resize(got);
  for (char &c : body)
    if (c == '\0') c = '\n';
  logger_log(LOG_LEVEL_INFO, kModule, "Loaded subscription from cache: %s (%zu bytes)", path, body.size());
  return body;
}

std::optional<std::string> subscription_cache_path_for_url(const char *url, const SubscriptionOptions *options,
                                                           const char *log_label, std::string *out_normalised,
                                                           int *out_status, char *message, size_t message_size) {
  auto status = [&](int code) {
    if (out_status) *out_status = code;
  };
  if (!url || !*url) {
    status(2);
    return std::nullopt;
  }
  std::string normalised;
  int rc = subscription_resolve_ssconf(url, &normalised, message, message_size);
  if (rc != 0) {
    status(rc);
    return std::nullopt;
  }
  std::string key = subscription_cache_key_text(normalised.c_str(), options, log_label);
  if (key.empty()) {
    if (message && message_size) snprintf(message, message_size, "Failed to prepare subscription cache key");
    status(4);
    return std::nullopt;
  }
  if (out_normalised) *out_normalised = std::move(normalised);
  status(0);
  return key;
}

int subscription_cache_hash_for_url(const char *url, const SubscriptionOptions *options, const char *log_label,
                                    uint64_t *out_hash) {
  if (!url || !*url) return 0;
  char message[256];
  auto key = subscription_cache_path_for_url(url, options, log_label, nullptr, nullptr, message, sizeof message);
  if (out_hash) *out_hash = subscription_cache_hash(key ? key->c_str() : url);
  return 1;
}

int subscription_cache_store_for_url(const char *url, const char *body, const SubscriptionOptions *options) {
  char message[256];
  constexpr const char *kLabel = "subscription filter selftest";
  auto key = subscription_cache_path_for_url(url, options, kLabel, nullptr, nullptr, message, sizeof message);
  if (!key || !body) return -1;
  return subscription_cache_write(key->c_str(), body, kLabel);
}

int subscription_cache_remove_for_url(const char *url, const SubscriptionOptions *options) {
  char message[256];
  auto key = subscription_cache_path_for_url(url, options, "subscription filter selftest", nullptr, nullptr, message,
                                             sizeof message);
  if (!key) return -1;
  std::string path = subscription_cache_file_path(key->c_str());
  if (path.empty()) return -1;
  return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

namespace {
constexpr const char *kMarker = ".whitelist-active-cache";
}

int subscription_whitelist_marker_read(std::string *out_name) {
  if (out_name) out_name->clear();
  std::string path = subscription_cache_dir() + "/" + kMarker;
  std::string line;
  if (file_read_first_line(path.c_str(), line, 64) != 0) return 0;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!subscription_cache_name_valid(line.c_str())) return 0;
  if (out_name) *out_name = line;
  return 1;
}

int subscription_whitelist_marker_write(const std::string &name) {
  std::string path = subscription_cache_dir() + "/" + kMarker;
  if (name.empty()) return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
  if (!subscription_cache_name_valid(name.c_str())) return -1;
  if (!subscription_cache_file_usable((subscription_cache_dir() + "/" + name).c_str())) return -1;
  return file_write_atomic(path.c_str(), name + "\n", 0600) == 0 ? 0 : -1;
}
