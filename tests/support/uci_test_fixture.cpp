// Temporary UCI trees for tests (see tests/platform/uci_test_fixture.h).
#include "tests/platform/uci_test_fixture.h"

#include "log_capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

uci_temp_tree::uci_temp_tree() {
  char tmpl[] = "/tmp/kx-uci-test.XXXXXX";
  char *dir = mkdtemp(tmpl);
  root = dir ? dir : "";
  confdir = root + "/etc/config";
  savedir = root + "/tmp/.uci";
  std::error_code ec;
  std::filesystem::create_directories(confdir, ec);
  std::filesystem::create_directories(savedir, ec);
}

uci_temp_tree::~uci_temp_tree() {
  std::error_code ec;
  if (!root.empty()) std::filesystem::remove_all(root, ec);
}

void uci_temp_tree::write(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string uci_temp_tree::read(const std::string &path) { return slurp(path); }

bool uci_temp_tree::exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
