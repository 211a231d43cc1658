// Shared pieces of the daemon's in-process tests (see
// tests/daemon/daemon_unit_support.h).
#include "tests/daemon/daemon_unit_support.h"

#include "log_capture.h"

namespace daemon_test {

std::vector<std::string> logged() { return logged_lines(); }
int count_logged(const std::string &text) {
  auto lines = logged();
  return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}
void clear_logged() { log_capture_clear(); }

void write_file(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

std::string read_file(const std::string &path) { return slurp(path); }

tree::tree() {
  char tmpl[] = "/tmp/kx-daemon-unit-XXXXXX";
  if (mkdtemp(tmpl)) root_ = tmpl;
  for (const char *sub : {"/etc", "/etc/config", "/tmp", "/tmp/.uci", "/tmp/kestrelix"})
    mkdir((root_ + sub).c_str(), 0755);
  env_.emplace(root_);
  kx_uci_free_context();
  log_capture_start();
  logger_set_level(LOG_LEVEL_DEBUG);
}
tree::~tree() {
  kx_uci_free_context();
  env_.reset();
  log_capture_stop();
  if (!root_.empty())
    nftw(
        root_.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

void tree::write_package(const std::string &text, const char *package) const {
  write_file(package_path(package), text);
  kx_uci_free_context();
}

}  // namespace daemon_test
