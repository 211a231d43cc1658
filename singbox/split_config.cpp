// Split configuration files: the document cut into its per-member files and
// the custom fragments copied after them.
#include "singbox/split_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/file_utils.h"
#include "core/logger.h"
#include "platform/unique_dir.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char *kGen = "singbox_gen";
constexpr const char *kSplit = "split_config";

struct part_file {
  const char *member;
  const char *file;
  json_ptr split_config_t::*part;
  bool required;
};

constexpr part_file kParts[] = {
    {"log", "00-log.json", &split_config_t::log, true},
    {"experimental", "01-experimental.json", &split_config_t::experimental, true},
    {"ntp", "02-ntp.json", &split_config_t::ntp, false},
    {"dns", "10-dns.json", &split_config_t::dns, true},
    {"inbounds", "20-inbounds.json", &split_config_t::inbounds, true},
    {"outbounds", "30-outbounds.json", &split_config_t::outbounds, true},
    {"route", "40-route.json", &split_config_t::route, true},
};

bool is_json_name(const char *name, size_t min_len) {
  size_t n = strlen(name);
  return n >= min_len && strcmp(name + n - 5, ".json") == 0;
}

// Copies one fragment; false on any failure, the partial copy removed.
bool copy_fragment(const std::string &src, const std::string &dst) {
  unique_fd in(open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return false;
  unique_fd out(open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return false;
  char block[4096];
  for (;;) {
    ssize_t n = read(in.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.reset();
      unlink(dst.c_str());
      return false;
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = write(out.get(), block + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        out.reset();
        unlink(dst.c_str());
        return false;
      }
      done += w;
    }
  }
  // An existing destination keeps its old mode through O_TRUNC.
  fchmod(out.get(), 0600);
  return true;
}

}  // namespace

split_config_t *split_config_from_document(json_ptr document) {
  auto *split = new (std::nothrow) split_config_t;
  if (!split) {
    logger_log(LOG_LEVEL_ERR, kGen, "Failed to allocate split_config_t");
    return nullptr;
  }
  for (const part_file &p : kParts) {
    json_object *member = nullptr;
    if (!document || !json_object_object_get_ex(document.get(), p.member, &member)) continue;
    json_ptr holder(json_object_new_object());
    json_object_object_add(holder.get(), p.member, json_object_get(member));
    split->*p.part = std::move(holder);
  }
  return split;
}

void split_config_free(split_config_t *split) { delete split; }

void split_config_remove_json_files(const char *dir) {
  if (!dir || !*dir) return;
  unique_dir d(opendir(dir));
  if (!d) return;
  while (dirent *entry = readdir(d.get())) {
    if (!is_json_name(entry->d_name, 6)) continue;
    unlink((std::string(dir) + "/" + entry->d_name).c_str());
  }
}

int split_config_save(const split_config_t *split, const char *dir) {
  if (!split || !dir || !*dir || mkdir_p(dir, 0755) != 0) return -1;
  split_config_remove_json_files(dir);
  for (const part_file &p : kParts) {
    const json_ptr &part = split->*p.part;
    if (!part && !p.required) continue;
    std::string path = std::string(dir) + "/" + p.file;
    if (!part || sing_box_config_save_to_file(part.get(), path.c_str()) != 0) {
      logger_log(LOG_LEVEL_ERR, kSplit, "Failed to save staged split file %s", path.c_str());
      return -1;
    }
  }
  return 0;
}

int split_config_copy_custom_files(const char *custom_dir, const char *config_dir) {
  if (!custom_dir || !*custom_dir || !config_dir || !*config_dir) return 0;
  unique_dir d(opendir(custom_dir));
  if (!d) return 0;
  int copied = 0;
  bool failed = false;
  while (dirent *entry = readdir(d.get())) {
    const char *name = entry->d_name;
    if (!is_json_name(name, 6)) continue;
    std::string src = std::string(custom_dir) + "/" + name;
    // lstat: a link is no regular file; its target (anywhere on the system)
    // never reaches the engine's configuration.
    struct stat st {};
    if (lstat(src.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      logger_log(LOG_LEVEL_WARN, kSplit, "Skipping custom config %s: symbolic link", name);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    std::string dst = std::string(config_dir) + "/50-custom-" + name;
    if (!copy_fragment(src, dst)) {
      logger_log(LOG_LEVEL_ERR, kSplit, "Failed to copy custom config: %s", name);
      failed = true;
      continue;
    }
    copied++;
  }
  if (copied > 0) logger_log(LOG_LEVEL_DEBUG, kSplit, "Custom config: copied %d files from %s", copied, custom_dir);
  return failed ? -1 : copied;
}

int split_config_save_single_outbound(const char *dir, json_object *outbound) {
  if (!dir || !*dir || !outbound || mkdir_p(dir, 0755) != 0) return -1;
  json_object *dup = nullptr;
  if (json_object_deep_copy(outbound, &dup, nullptr) != 0) return -1;
  json_ptr holder(json_object_new_object());
  json_object *array = json_object_new_array();
  if (!holder || !array) {
    json_object_put(dup);
    json_object_put(array);
    return -1;
  }
  json_object_array_add(array, dup);
  json_object_object_add(holder.get(), "outbounds", array);
  split_config_remove_json_files(dir);
  return sing_box_config_save_to_file(holder.get(), (std::string(dir) + "/30-outbounds.json").c_str());
}
