// Staging and publishing of the daemon's dnsmasq files (see dnsmasq_stage.h).
#include "dns/dnsmasq_stage.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/logger.h"
#include "dns/dns_artifacts_crc.h"
#include "platform/function_ref.h"
#include "platform/unique_dir.h"
#include "platform/unique_texts.h"

namespace {

constexpr const char *kGlobalExclude = "kestrelix_global_exclude.conf";

std::string live_dir() { return env_path("/tmp/dnsmasq.d"); }

// The names of the directory's entries that `select` accepts; false when the
// directory cannot be opened (errno kept).
bool list_names(const char *dir, function_ref<bool(const char *name)> select, std::vector<std::string> &out) {
  unique_dir d(opendir(dir));
  if (!d) return false;
  while (dirent *e = readdir(d.get()))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && select(e->d_name)) out.emplace_back(e->d_name);
  return true;
}

// The temporary of a copy in flight: "." + product name + "." + the six
// characters mkstemp chose. One left by a publish that was killed is only
// ever half a file.
constexpr size_t kTempTail = 7;  // ".XXXXXX"
std::string publish_temp_template(const std::string &dir, const std::string &name) { return dir + "/." + name + ".XXXXXX"; }
bool is_publish_temp(const char *name) {
  size_t n = strlen(name);
  if (name[0] != '.' || n <= 1 + kTempTail || name[n - kTempTail] != '.') return false;
  return dns_artifacts_is_product_conf(std::string(name + 1, n - 1 - kTempTail).c_str()) == 1;
}

uint32_t mix_name(uint32_t crc, const std::string &name, const std::string &path) {
  crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef *>(name.data()), static_cast<uInt>(name.size())));
  uint32_t v = dns_artifacts_file_crc32(path.c_str());
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
                        static_cast<unsigned char>(v >> 24)};
  return static_cast<uint32_t>(crc32(crc, b, 4));
}

}  // namespace

int dns_artifacts_keep_contains(const dnsmasq_stage &stage, const char *name) {
  if (!name) return 0;
  return std::find(stage.keep.begin(), stage.keep.end(), name) != stage.keep.end() ? 1 : 0;
}

int dns_artifacts_keep_add(dnsmasq_stage &stage, const char *name) {
  if (!name || !*name) return -1;
  if (!dns_artifacts_keep_contains(stage, name)) stage.keep.emplace_back(name);
  return 0;
}

int dns_artifacts_is_regular_file(const char *dir, const char *name) {
  if (!dir || !name) return 0;
  struct stat st;
  return (lstat((std::string(dir) + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) ? 1 : 0;
}

dnsmasq_listing dnsmasq_listing_read(const std::string &dir) {
  dnsmasq_listing listing;
  list_names(dir.c_str(), [&](const char *n) { return dns_artifacts_is_product_conf(n) && dns_artifacts_is_regular_file(dir.c_str(), n); },
             listing.names);
  std::sort(listing.names.begin(), listing.names.end());  // byte order, as the fingerprints take them
  return listing;
}

std::span<const std::string> dnsmasq_listing_run(const dnsmasq_listing &listing, std::string_view prefix) {
  if (prefix.empty()) return {};
  const auto &names = listing.names;
  auto first = std::lower_bound(names.begin(), names.end(), prefix);
  auto last = first;
  while (last != names.end() && std::string_view(*last).starts_with(prefix)) ++last;
  return {first, last};
}

void dns_artifacts_keep_run(dnsmasq_stage &stage, std::span<const std::string> run) {
  stage.keep.insert(stage.keep.end(), run.begin(), run.end());
}

int dns_artifacts_keep_live_global_exclude(dnsmasq_stage &stage) {
  if (!dns_artifacts_is_regular_file(live_dir().c_str(), kGlobalExclude)) return 0;
  return dns_artifacts_keep_add(stage, kGlobalExclude);
}

int dns_artifacts_staged_fingerprint(const dnsmasq_stage &stage, uint32_t *out) {
  if (stage.path.empty() || !out) return -1;
  const char *sdir = stage.path.c_str();
  std::vector<std::string> names;
  if (!list_names(sdir, [&](const char *n) { return dns_artifacts_is_product_conf(n) && dns_artifacts_is_regular_file(sdir, n); }, names))
    return -1;
  const std::string ldir = live_dir();
  for (const auto &k : stage.keep)
    if (dns_artifacts_is_product_conf(k.c_str()) && !dns_artifacts_is_regular_file(sdir, k.c_str()) &&
        dns_artifacts_is_regular_file(ldir.c_str(), k.c_str()))
      names.push_back(k);
  std::sort(names.begin(), names.end());  // byte order, as strcmp: file names hold no NUL
  uint32_t crc = 0;
  for (const auto &n : names) {
    const std::string &dir = dns_artifacts_is_regular_file(sdir, n.c_str()) ? stage.path : ldir;
    crc = mix_name(crc, n, dir + "/" + n);
  }
  *out = crc;
  return 0;
}

int dns_artifacts_publish_stage(const dnsmasq_stage &stage, bool *changed) {
  if (stage.path.empty()) return -1;
  const std::string ldir = live_dir();
  if (mkdir_p(ldir.c_str(), 0755) != 0) return -1;
  const char *sdir = stage.path.c_str();
  std::vector<std::string> staged, leftovers;
  if (!list_names(sdir, [&](const char *n) { return dns_artifacts_is_product_conf(n) && dns_artifacts_is_regular_file(sdir, n); }, staged))
    return -1;
  // Temporaries of a publish that was killed midway: nothing reads them.
  list_names(ldir.c_str(), [&](const char *n) { return is_publish_temp(n) && dns_artifacts_is_regular_file(ldir.c_str(), n); }, leftovers);
  for (const auto &n : leftovers) unlink((ldir + "/" + n).c_str());
  for (const auto &n : staged) {
    // The temporary begins with '.', a name dnsmasq never loads from its
    // directory: a publish killed midway leaves whole files only, old or new.
    std::string tmp = publish_temp_template(ldir, n);
    int fd = mkstemp(tmp.data());
    if (fd < 0) return -1;
    close(fd);
    if (file_copy((stage.path + "/" + n).c_str(), tmp.c_str()) != 0 || chmod(tmp.c_str(), 0644) != 0 ||
        rename(tmp.c_str(), (ldir + "/" + n).c_str()) != 0) {
      unlink(tmp.c_str());
      return -1;
    }
    if (changed) *changed = true;
  }
  unique_texts kept;
  for (const auto &k : stage.keep)
    if (kept.add(k) == unique_texts::NOT_FOUND) return -1;
  std::vector<std::string> stale;
  if (!list_names(ldir.c_str(),
                  [&](const char *n) {
                    return dns_artifacts_is_product_conf(n) && !dns_artifacts_is_regular_file(sdir, n) &&
                           !kept.contains(n) && dns_artifacts_is_regular_file(ldir.c_str(), n);
                  },
                  stale))
    return -1;
  for (const auto &n : stale) {
    if (unlink((ldir + "/" + n).c_str()) != 0 && errno != ENOENT) return -1;
    if (changed) *changed = true;
  }
  return 0;
}

int dns_artifacts_remove_live() {
  const std::string ldir = live_dir();
  std::vector<std::string> names;
  if (!list_names(ldir.c_str(), [&](const char *n) { return dns_artifacts_is_product_conf(n) && dns_artifacts_is_regular_file(ldir.c_str(), n); },
                  names))
    return errno == ENOENT ? 0 : -1;
  int removed = 0;
  for (const auto &n : names) {
    const std::string path = ldir + "/" + n;
    if (unlink(path.c_str()) != 0) {
      logger_log(LOG_LEVEL_ERR, "config_reload", "%s: failed to remove stale dnsmasq config %s: %s", "Manual stop dnsmasq cleanup", path.c_str(),
                 strerror(errno));
      return -1;
    }
    removed++;
  }
  return removed;
}
