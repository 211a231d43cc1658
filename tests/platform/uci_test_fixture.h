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

  uci_temp_tree();
  ~uci_temp_tree();
  uci_temp_tree(const uci_temp_tree &) = delete;
  uci_temp_tree &operator=(const uci_temp_tree &) = delete;

  std::string conf(const std::string &pkg) const { return confdir + "/" + pkg; }
  std::string delta(const std::string &pkg) const { return savedir + "/" + pkg; }

  static void write(const std::string &path, const std::string &text);
  static std::string read(const std::string &path);
  static bool exists(const std::string &path);
};
