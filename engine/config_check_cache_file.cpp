// The validated-config cache file (see config_check_cache_file.h). Format, one
// record per line:
//   kestrelix-config-check-cache 1
//   slot <engine> <dev> <ino> <size> <mtime s> <mtime ns> <ctime s> <ctime ns> <count> <path>
//   <digest as 64 hex digits>          (count lines)
#include "engine/config_check_cache_file.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "core/logger.h"
#include "core/private_file.h"
#include "core/thread_annotations.h"
#include "engine/config_check_cache.h"

namespace {

constexpr const char *kModule = "config_check_cache";
constexpr const char *kHeader = "kestrelix-config-check-cache 1";
// Two full slots with their digests in hex and a long path fit well inside.
constexpr size_t kFileMax = 4u * 1024 * 1024;

// The attached cache file, and the lock that lets one writer at a time save
// it.
struct cache_file_state {
  kx_mutex attached_lock;
  std::string attached GUARDED_BY(attached_lock);
  kx_mutex save_lock;
};
cache_file_state g_file;

bool hex_digest(const std::string &line, ConfigCheckDigest *out) {
  if (line.size() != 2 * CONFIG_CHECK_DIGEST_SIZE) return false;
  for (size_t i = 0; i < CONFIG_CHECK_DIGEST_SIZE; ++i) {
    unsigned value = 0;
    for (size_t k = 0; k < 2; ++k) {
      const char c = line[2 * i + k];
      int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (nibble < 0) return false;
      value = value * 16 + static_cast<unsigned>(nibble);
    }
    (*out)[i] = static_cast<uint8_t>(value);
  }
  return true;
}

bool parse_slot_line(const std::string &line, ConfigCheckSlotImage *image, uint64_t *count) {
  int engine_end = -1;
  if (std::sscanf(line.c_str(), "slot %" SCNu32 " %n", &image->engine, &engine_end) != 1 || engine_end < 0)
    return false;
  const size_t identity_at = static_cast<size_t>(engine_end);
  const size_t identity_end = identity_at + binary_identity_parse(line.c_str() + identity_at, &image->identity);
  int path_at = -1;
  if (identity_end == identity_at ||
      std::sscanf(line.c_str() + identity_end, "%" SCNu64 " %n", count, &path_at) != 1 || path_at < 0)
    return false;
  image->path = line.substr(identity_end + static_cast<size_t>(path_at));
  return image->engine <= CONFIG_CHECK_XRAY && !image->path.empty() && *count <= CONFIG_CHECK_MAX_DIGESTS;
}

// The slot images of a well-formed file; false for anything else.
bool parse(const std::string &text, std::vector<ConfigCheckSlotImage> *images) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return false;
  while (std::getline(in, line)) {
    ConfigCheckSlotImage image;
    uint64_t count = 0;
    if (!parse_slot_line(line, &image, &count)) return false;
    image.digests.resize(count);
    for (ConfigCheckDigest &digest : image.digests)
      if (!std::getline(in, line) || !hex_digest(line, &digest)) return false;
    images->push_back(std::move(image));
  }
  return true;
}

std::string format(const std::vector<ConfigCheckSlotImage> &images) {
  std::string text = std::string(kHeader) + "\n";
  char hex[3];
  for (const ConfigCheckSlotImage &image : images) {
    // A path that would break the line format is not kept.
    if (image.path.find_first_of("\r\n") != std::string::npos) continue;
    text += "slot " + std::to_string(image.engine) + " " + binary_identity_format(image.identity) + " " +
            std::to_string(image.digests.size()) + " ";
    text += image.path + "\n";
    for (const ConfigCheckDigest &digest : image.digests) {
      for (uint8_t byte : digest) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += hex;
      }
      text += '\n';
    }
  }
  return text;
}

void save_attached() {
  std::string path;
  {
    kx_lock_guard lock(g_file.attached_lock);
    path = g_file.attached;
  }
  if (!path.empty()) config_check_cache_file_save(path);
}

}  // namespace

int config_check_cache_file_load(const std::string &path) {
  std::string text;
  const private_file_status read = private_file_read(path, kFileMax, &text);
  if (read == private_file_status::refused)
    logger_log(LOG_LEVEL_WARN, kModule, "Ignoring %s: not private to this user", path.c_str());
  if (read != private_file_status::read) return 0;
  std::vector<ConfigCheckSlotImage> images;
  if (!parse(text, &images)) {
    logger_log(LOG_LEVEL_WARN, kModule, "Ignoring malformed %s", path.c_str());
    return 0;
  }
  int restored = 0;
  for (const ConfigCheckSlotImage &image : images) restored += config_check_cache_restore(image);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Restored %d validated-config slot(s) from %s", restored, path.c_str());
  return restored;
}

int config_check_cache_file_save(const std::string &path) {
  if (path.empty()) return -1;
  // One writer at a time, each with the latest snapshot: two commits in a
  // row must not leave the older one on disk.
  kx_lock_guard lock(g_file.save_lock);
  return private_file_write(path, format(config_check_cache_snapshot()));
}

void config_check_cache_file_attach(const std::string &path) {
  {
    kx_lock_guard lock(g_file.attached_lock);
    g_file.attached = path;
  }
  config_check_cache_file_load(path);
  config_check_cache_set_commit_hook(path.empty() ? nullptr : save_attached);
}
