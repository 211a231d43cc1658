// The package manager test environment (see package_test_env.h).
#include "package_test_env.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "components/installed_packages.h"
#include "components/package_manager.h"
#include "core/http_transport_state.h"
#include "log_capture.h"

namespace pkg_test {

namespace {

void make_dirs(const std::string &dir) {
  for (size_t i = 1; i <= dir.size(); ++i)
    if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
}

std::string file_name(backend kind, const offered &p) {
  return kind == backend::opkg ? p.name + "_" + p.version + "_" + p.arch + ".ipk" : p.name + "-" + p.version + ".apk";
}

std::string join(const std::vector<std::string> &v, const char *sep) {
  std::string out;
  for (const auto &s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

// "all" is opkg's word for a package of any architecture; apk says "noarch".
std::string arch_of(backend kind, const offered &p) {
  return kind == backend::apk && p.arch == "all" ? "noarch" : p.arch;
}

// The stand-ins' archive: the control stanza, then the payload.
std::string archive_text(backend kind, const offered &p) {
  std::string text = "Package: " + p.name + "\nVersion: " + p.version + "\nArchitecture: " + arch_of(kind, p) + "\n";
  if (!p.depends.empty()) text += "Depends: " + join(p.depends, ", ") + "\n";
  if (!p.files.empty()) text += "\n";
  for (const auto &f : p.files) {
    char mode[16];
    snprintf(mode, sizeof mode, "%o", f.mode);
    text += "File: " + f.path + " " + mode + " " + std::to_string(f.data.size()) + "\n" + f.data + "\n";
  }
  return text;
}

}  // namespace

bool write_text(const std::string &path, const std::string &text) {
  make_dirs(path.substr(0, path.rfind('/')));
  FILE *f = fopen(path.c_str(), "we");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

std::string path_without(const std::string &path, const std::string &program, const std::string &links_dir,
                         const std::string &links_entry) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(links_dir, ec);
  std::string out = links_entry, entry;
  std::istringstream dirs(path);
  while (std::getline(dirs, entry, ':')) {
    if (entry.find("doubles") == std::string::npos) {
      out += ":" + entry;
      continue;
    }
    for (const auto &file : fs::directory_iterator(entry, ec)) {
      const std::string name = file.path().filename().string();
      if (name != program && !fs::exists(links_dir + "/" + name)) fs::create_symlink(file.path(), links_dir + "/" + name, ec);
    }
  }
  return out;
}

bool package_env::start(backend k) {
  kind = k;
  if (!http_test::isolate()) return false;
  root = http_test::temp_dir();
  fixtures_ = http_test::temp_dir();
  if (root.empty() || fixtures_.empty()) return false;
  server = http_test::start_fixture_server(fixtures_);
  if (!server.ok()) return false;
  fake_ = std::make_unique<env_fake_scope>(root, env_time::instant_sleep);
  setenv("KX_PKG_ROOT", root.c_str(), 1);
  setenv("KX_PKG_CALLS", (root + "/calls.log").c_str(), 1);
  unsetenv("KX_PKG_NO_SPACE");
  make_dirs(root + "/var/lock");
  make_dirs(root + "/run/apk");
  if (kind == backend::opkg) {
    write_text(root + "/etc/opkg.conf", "dest root /\ndest ram /tmp\nlists_dir ext /var/opkg-lists\n"
                                        "option overlay_root /overlay\narch all 1\narch noarch 1\narch " +
                                            std::string(kArch) + " 10\n");
    write_text(root + "/etc/opkg/distfeeds.conf", "src/gz kx_base " + feed_url() + "\n");
  } else {
    write_text(root + "/etc/apk/repositories.d/distfeeds.list", feed_url() + "\n");
    write_text(root + "/etc/apk/arch", std::string(kArch) + "\n");
  }
  set_installed({});
  offer({});
  // Every test starts from a manager detected afresh on this root, an
  // unread snapshot and a direct transport for the network verbs.
  opkg_detect_reset();
  opkg_snapshot_forget();
  http_transport_set_state(HTTP_TRANSPORT_DIRECT_PRIMARY);
  return true;
}

package_env::~package_env() {
  http_transport_set_state(HTTP_TRANSPORT_UNKNOWN);
  opkg_detect_reset();
  opkg_snapshot_forget();
  fake_.reset();
  unsetenv("KX_PKG_ROOT");
  unsetenv("KX_PKG_CALLS");
  unsetenv("KX_PKG_NO_SPACE");
}

std::string package_env::feed_url() const {
  return "http://127.0.0.1:" + std::to_string(server.port()) + "/fixture";
}

void package_env::offer(const std::vector<offered> &packages) { write_feed(kind, fixtures_, packages); }

void write_feed(backend kind, const std::string &fixtures_dir, const std::vector<offered> &packages,
                const http_test::fixture_answer &archive_answer) {
  std::string index;
  for (const auto &p : packages) {
    std::string file = file_name(kind, p);
    if (kind == backend::opkg) {
      index += "Package: " + p.name + "\nVersion: " + p.version + "\n";
      if (!p.depends.empty()) index += "Depends: " + join(p.depends, ", ") + "\n";
      index += "Architecture: " + p.arch + "\nFilename: " + file + "\n\n";
    } else {
      index += "P:" + p.name + "\nV:" + p.version + "\nA:" + arch_of(kind, p) + "\n";
      if (!p.depends.empty()) index += "D:" + join(p.depends, " ") + "\n";
      index += "\n";
    }
    http_test::write_fixture(fixtures_dir, file, archive_text(kind, p), archive_answer);
  }
  http_test::write_fixture(fixtures_dir, kind == backend::opkg ? "Packages" : "APKINDEX", index);
}

void package_env::break_feed() {
  http_test::fixture_answer missing;
  missing.status = 404;
  http_test::write_fixture(fixtures_, kind == backend::opkg ? "Packages" : "APKINDEX", "", missing);
}

void package_env::set_installed(const std::vector<offered> &packages) {
  std::string db;
  for (const auto &p : packages) {
    if (kind == backend::opkg) {
      db += "Package: " + p.name + "\nVersion: " + p.version + "\n";
      if (!p.depends.empty()) db += "Depends: " + join(p.depends, ", ") + "\n";
      db += "Status: install user installed\nArchitecture: " + p.arch + "\n\n";
    } else {
      db += "P:" + p.name + "\nV:" + p.version + "\nA:" + arch_of(kind, p) + "\n";
      if (!p.depends.empty()) db += "D:" + join(p.depends, " ") + "\n";
      db += "\n";
    }
  }
  write_text(database_path(), db);
}

std::string package_env::archive(const offered &p, const std::string &name) {
  std::string path = root + "/tmp/" + (name.empty() ? file_name(kind, p) : name);
  write_text(path, archive_text(kind, p));
  return path;
}

std::vector<std::string> package_env::calls() const {
  std::vector<std::string> out;
  std::string text = slurp(root + "/calls.log");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    out.push_back(text.substr(pos, lf - pos));
    pos = lf == std::string::npos ? text.size() : lf + 1;
  }
  return out;
}

int package_env::count_calls(const std::string &needle) const {
  int n = 0;
  for (const auto &c : calls()) n += c.find(needle) != std::string::npos;
  return n;
}

std::string package_env::database_path() const {
  return root + (kind == backend::opkg ? "/usr/lib/opkg/status" : "/lib/apk/db/installed");
}

std::string package_env::database() const { return slurp(database_path()); }

lock_holder::lock_holder(const std::string &path, bool use_flock) {
  int ready[2], hold[2];
  if (pipe(ready) != 0 || pipe(hold) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // A process of its own: a lockf lock of the test process would not show.
    close(ready[0]);
    close(hold[1]);
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    bool locked = fd >= 0 && (use_flock ? flock(fd, LOCK_EX) == 0 : lockf(fd, F_LOCK, 0) == 0);
    char c = locked ? '1' : '0';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    ssize_t n = read(hold[0], &c, 1);  // until the parent closes its end
    (void)n;
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  hold_fd_ = hold[1];
  char c = 0;
  locked_ = read(ready[0], &c, 1) == 1 && c == '1';
  close(ready[0]);
}

// Returns once the holder has exited, so the lock is free.
void lock_holder::release() {
  if (pid_ <= 0) return;
  close(hold_fd_);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace pkg_test
