// Kernel parameter writes and the route_localnet baseline.
#include "core/sysctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/environment.h"
#include "core/file_utils.h"
#include "platform/unique_fd.h"

namespace {

bool key_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

} // namespace

int sysctl_key_to_path(const char *key, std::string *out) {
  if (!out) return -1;
  out->clear();
  if (!key || !*key) return -1;
  // Dots become slashes, so ".." cannot climb; a "/" or anything else outside
  // the names the kernel uses would let the key pick another file.
  for (const char *p = key; *p; ++p)
    if (!key_char_ok(*p)) return -1;
  std::string path = std::string(SYSCTL_PROC_ROOT) + "/" + key;
  for (size_t i = path.size() - strlen(key); i < path.size(); ++i)
    if (path[i] == '.') path[i] = '/';
  // The limit is the kernel's view of the path, whatever tree holds it.
  if (path.size() > SYSCTL_PATH_MAX) return -1;
  *out = env_path(path);
  return 0;
}

int sysctl_write(const char *key, const char *value) {
  if (!value) return -1;
  std::string path;
  if (sysctl_key_to_path(key, &path) != 0) return -1;
  unique_fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return -1;
  size_t len = strlen(value);
  if (len == 0) return -1;
  ssize_t n;
  do {
    n = write(fd.get(), value, len);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? 0 : -1;
}

int route_localnet_read_baseline(std::string *out) {
  if (!out) return -1;
  out->clear();
  std::string path;
  if (sysctl_key_to_path(SYSCTL_ROUTE_LOCALNET_KEY, &path) != 0) return -1;
  std::string text;
  if (file_read_first_line(path.c_str(), text, SYSCTL_BASELINE_MAX + 1) != 0) return -1;
  while (!text.empty() && strchr(" \t\r\n", text.back())) text.pop_back();
  *out = std::move(text);
  return 0;
}

int route_localnet_read_baseline(char *out, size_t out_size) {
  if (!out || out_size == 0) return -1;
  out[0] = '\0';
  std::string text;
  if (route_localnet_read_baseline(&text) != 0) return -1;
  size_t n = std::min(text.size(), out_size - 1);
  memcpy(out, text.data(), n);
  out[n] = '\0';
  return 0;
}
