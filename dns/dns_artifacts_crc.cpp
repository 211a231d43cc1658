// Content fingerprints of dnsmasq files (see dns_artifacts_crc.h).
#include "dns/dns_artifacts_crc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <json-c/json.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/environment.h"
#include "core/logger.h"
#include "platform/unique_dir.h"
#include "platform/unique_fd.h"

namespace {

bool ends_with(const char *name, const char *suffix) {
  size_t n = strlen(name), s = strlen(suffix);
  return n >= s && memcmp(name + n - s, suffix, s) == 0;
}

constexpr const char *kModule = "utils";
constexpr size_t kReadBlock = 1 << 16;

// A file or directory there that could not be read: its checksum would
// stand for a content nobody knows.
uint32_t not_read(const char *path, bool *unreadable) {
  logger_log(LOG_LEVEL_ERR, kModule, "Cannot read %s for its checksum: %s", path, strerror(errno));
  if (unreadable) *unreadable = true;
  return 0;
}

uint32_t mix_le(uint32_t crc, uint32_t value) {
  unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return static_cast<uint32_t>(crc32(crc, b, 4));
}

}  // namespace

int text_starts_with(const char *text, const char *prefix) {
  return (text && prefix && strncmp(text, prefix, strlen(prefix)) == 0) ? 1 : 0;
}

int dns_artifacts_is_product_conf(const char *name) {
  if (!name || !ends_with(name, ".conf")) return 0;
  return (text_starts_with(name, "kestrelix-") || text_starts_with(name, "kestrelix_global_exclude") ||
          text_starts_with(name, "pc-"))
             ? 1
             : 0;
}

uint32_t dns_artifacts_file_crc32(const char *path, bool *unreadable) {
  if (!path) return 0;
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return 0;
    return not_read(path, unreadable);
  }
  uLong crc = crc32(0, nullptr, 0);
  // Large blocks: the live files hold hundreds of thousands of lines.
  std::vector<unsigned char> buf(kReadBlock);
  for (;;) {
    ssize_t n = read(fd.get(), buf.data(), buf.size());
    if (n == 0) return static_cast<uint32_t>(crc);
    if (n > 0) {
      crc = crc32(crc, buf.data(), static_cast<uInt>(n));
      continue;
    }
    if (errno != EINTR) return not_read(path, unreadable);
  }
}

uint32_t dns_artifacts_dir_crc32_select(uint32_t crc, const char *dir, function_ref<bool(const char *)> select,
                                        bool *unreadable) {
  unique_dir d(dir ? opendir(dir) : nullptr);
  if (!d) {
    if (dir && errno != ENOENT) not_read(dir, unreadable);
    return crc;
  }
  std::vector<std::string> names;
  while (dirent *e = readdir(d.get())) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || !select(e->d_name)) continue;
    names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());  // byte order, as the daemon sets no locale
  return dns_artifacts_names_crc32(crc, dir, names, unreadable);
}

uint32_t dns_artifacts_names_crc32(uint32_t crc, const char *dir, std::span<const std::string> names, bool *unreadable) {
  for (const std::string &name : names) {
    std::string path = std::string(dir) + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef *>(name.data()), name.size()));
    crc = mix_le(crc, dns_artifacts_file_crc32(path.c_str(), unreadable));
  }
  return crc;
}

uint32_t dns_artifacts_dir_crc32(const char *dir) {
  return dns_artifacts_dir_crc32_select(0, dir, [](const char *) { return true; });
}

uint32_t dns_artifacts_dir_crc32_suffixed(const char *dir, const char *suffix, bool *unreadable) {
  if (!suffix) return 0;
  return dns_artifacts_dir_crc32_select(0, dir, [suffix](const char *n) { return ends_with(n, suffix); }, unreadable);
}

uint32_t dns_artifacts_live_crc32() {
  const std::string dir = env_path("/tmp/dnsmasq.d");
  return dns_artifacts_dir_crc32_select(0, dir.c_str(), [](const char *n) { return dns_artifacts_is_product_conf(n) == 1; });
}

uint32_t dns_artifacts_live_fingerprint() { return dns_artifacts_live_crc32(); }

uint32_t dns_artifacts_global_exclude_crc32(const char *dir) {
  const std::string name = "kestrelix_global_exclude.conf";
  return dir ? dns_artifacts_names_crc32(0, dir, {&name, 1}) : 0;
}

uint64_t dns_artifacts_hash_str(uint64_t hash, const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : ""); *p; p++) hash = (hash * 33) ^ *p;
  return (hash * 33) ^ 0x1Fu;
}

uint64_t dns_artifacts_hash_u32(uint64_t hash, uint32_t value) {
  for (int i = 0; i < 4; i++, value >>= 8) hash = (hash * 33) ^ (value & 0xFFu);
  return hash;
}

uint64_t dns_artifacts_hash_json(uint64_t hash, json_object *value) {
  return dns_artifacts_hash_str(hash, value ? json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN) : "");
}

uint64_t dns_artifacts_hash_file(uint64_t hash, const char *path) {
  hash = dns_artifacts_hash_str(hash, path);
  if (!path || access(path, R_OK) != 0) return dns_artifacts_hash_u32(hash, 0);
  bool unreadable = false;
  const uint32_t crc = dns_artifacts_file_crc32(path, &unreadable);
  // A read that failed half-way hashes as a file that cannot be read.
  if (unreadable) return dns_artifacts_hash_u32(hash, 0);
  return dns_artifacts_hash_u32(dns_artifacts_hash_u32(hash, 1), crc);
}
