// A fresh sing-box stand-in per test (see singbox_build.h).
#include "singbox_build.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

singbox_build::singbox_build(const char *tags) {
  char pattern[] = "/tmp/kx-singbox-build-XXXXXX";
  if (!mkdtemp(pattern)) return;
  std::error_code error;
  std::filesystem::copy_file(KX_DOUBLES_BIN_DIR "/sing-box", std::string(pattern) + "/sing-box", error);
  if (error) {
    std::filesystem::remove_all(pattern, error);
    return;
  }
  dir_ = pattern;
  const char *path = getenv("PATH");
  setenv("PATH", (dir_ + (path ? std::string(":") + path : std::string())).c_str(), 1);
  if (tags) setenv("KX_SINGBOX_TAGS", tags, 1);
  else unsetenv("KX_SINGBOX_TAGS");
}

singbox_build::~singbox_build() {
  if (dir_.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(dir_, error);
}
