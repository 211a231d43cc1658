// Temporary config and delta directories for tests of the UCI store and of
// the layers above it, with small file helpers. They sit where the platform
// keeps them below `root`, so a test environment rooted there finds them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

struct uci_temp_tree {
  std::string root, confdir, savedir;

  uci_temp_tree() {
    char tmpl[] = "/tmp/kx-uci-test.XXXXXX";
    char *dir = mkdtemp(tmpl);
    root = dir ? dir : "";
    confdir = root + "/etc/config";
    savedir = root + "/tmp/.uci";
    std::error_code ec;
    std::filesystem::create_directories(confdir, ec);
    std::filesystem::create_directories(savedir, ec);
  }
  ~uci_temp_tree() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  uci_temp_tree(const uci_temp_tree &) = delete;
  uci_temp_tree &operator=(const uci_temp_tree &) = delete;

  std::string conf(const std::string &pkg) const { return confdir + "/" + pkg; }
  std::string delta(const std::string &pkg) const { return savedir + "/" + pkg; }

  static void write(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }
  static std::string read(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
};
