// The daemon's files in /tmp/dnsmasq.d (see dnsmasq_files.h).
#include "dns/dnsmasq_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "dns/dns_artifacts_crc.h"
#include "platform/unique_dir.h"

namespace {

constexpr const char *kModule = "dns_manager";

// A leftover temporary of ours: ".<own or product name>.<random>".
bool own_temporary(const char *name) {
  if (name[0] != '.') return false;
  return text_starts_with(name + 1, "kestrelix") || text_starts_with(name + 1, "pc-");
}

}  // namespace

int dns_is_own_dnsmasq_conf(const char *name) { return (name && strcmp(name, "kestrelix.conf") == 0) ? 1 : 0; }

int dnsmasq_files_write(const char *name, const std::string &text) {
  const std::string dir = env_path("/tmp/dnsmasq.d");
  if (mkdir_p(dir.c_str(), 0755) != 0) return -1;
  std::string tmp = dir + "/." + name + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to open config file: %s", (dir + "/" + name).c_str());
    return -1;
  }
  bool ok = fchmod(fd, 0644) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) ok = false;
  if (!ok) {
    logger_log(LOG_LEVEL_ERR, kModule, "Write error: %s", strerror(errno));
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

void dnsmasq_files_remove_own() {
  const std::string dir = env_path("/tmp/dnsmasq.d");
  unique_dir d(opendir(dir.c_str()));
  if (!d) return;
  std::vector<std::string> doomed;
  while (dirent *e = readdir(d.get())) {
    if (dns_is_own_dnsmasq_conf(e->d_name) || dns_artifacts_is_product_conf(e->d_name) || own_temporary(e->d_name))
      doomed.emplace_back(e->d_name);
  }
  for (const std::string &name : doomed) {
    const std::string path = dir + "/" + name;
    if (unlink(path.c_str()) == 0) logger_log(LOG_LEVEL_DEBUG, kModule, "Removed dnsmasq config: %s", path.c_str());
  }
}
