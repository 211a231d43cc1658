// A private root with the shipped factory catalogs (and optional active
// ones) for tests of the units that read the DNS catalogs.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/uci_access.h"
#include "dns/dns_catalog.h"
#include "log_capture.h"

class dns_catalog_root {
 public:
  dns_catalog_root() {
    static int serial = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("kx-dnsroot-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
    std::filesystem::remove_all(root_);
    for (const char *dir : {"etc/kestrelix", "etc/config", "tmp/.uci", "tmp/kestrelix", "usr/share/kestrelix/defaults"})
      std::filesystem::create_directories(root_ / dir);
    for (const char *name : {"dns-main.json", "dns-bootstrap.json"})
      std::filesystem::copy_file(std::string(KX_SOURCE_DIR) + "/files/defaults/" + name,
                                 root_ / "usr/share/kestrelix/defaults" / name);
    env_.emplace(root_.string());
    dns_catalog_reset_caches();
    kx_uci_free_context();
    log_capture_start();
  }
  ~dns_catalog_root() {
    log_capture_stop();
    kx_uci_free_context();
    dns_catalog_reset_caches();
    env_.reset();
    std::filesystem::remove_all(root_);
  }
  std::string path(const std::string &rel) const { return (root_ / rel).string(); }
  void write(const std::string &rel, const std::string &text) const {
    file_write_atomic(path(rel).c_str(), text, 0644);
  }
  // /etc/config/kestrelix, with this thread's cached package dropped.
  void write_package(const std::string &text) const {
    write("etc/config/kestrelix", text);
    kx_uci_free_context();
  }

 private:
  std::filesystem::path root_;
  std::optional<env_fake_scope> env_;
};
