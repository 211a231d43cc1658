// Shared pieces of the daemon's in-process tests (see
// tests/daemon/daemon_unit_support.h).
#include "tests/daemon/daemon_unit_support.h"

namespace daemon_test {

std::mutex &log_mutex() {
  static std::mutex m;
  return m;
}
std::vector<captured_line> &log_lines() {
  static std::vector<captured_line> lines;
  return lines;
}
void capture(int priority, const char *text) {
  std::lock_guard<std::mutex> lock(log_mutex());
  log_lines().push_back({priority, text});
}

std::vector<std::string> logged() {
  std::lock_guard<std::mutex> lock(log_mutex());
  std::vector<std::string> out;
  for (const auto &l : log_lines()) out.push_back(l.text);
  return out;
}
int count_logged(const std::string &text) {
  auto lines = logged();
  return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}
void clear_logged() {
  std::lock_guard<std::mutex> lock(log_mutex());
  log_lines().clear();
}

void write_file(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

std::string read_file(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

tree::tree() {
  char tmpl[] = "/tmp/kx-daemon-unit-XXXXXX";
  if (mkdtemp(tmpl)) root_ = tmpl;
  for (const char *sub : {"/config", "/delta", "/state"}) mkdir((root_ + sub).c_str(), 0755);
  kx_uci_free_context();
  kx_uci_set_dirs(config_dir().c_str(), (root_ + "/delta").c_str());
  runtime_state_set_directory(root_ + "/state");
  clear_logged();
  logger_set_syslog_writer(capture);
  logger_init();
  logger_set_sinks(LOGGER_SINK_SYSLOG);
  logger_set_level(LOG_LEVEL_DEBUG);
}
tree::~tree() {
  kx_uci_free_context();
  kx_uci_set_dirs(nullptr, nullptr);
  runtime_state_reset_paths();
  logger_set_syslog_writer(nullptr);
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
