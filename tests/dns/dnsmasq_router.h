// A router for the dnsmasq tests, private to the test process: fresh network
// and mount namespaces with loopback up; private /tmp, /run, /var (its run a
// link to /run), /etc/config, /etc/init.d and /etc/rc.d; the init-script
// stand-ins from tests/doubles/init.d installed beside /etc/rc.common; the
// real dnsmasq behind /etc/init.d/dnsmasq.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "case_end.h"
#include "core/uci_access.h"
#include "http_test_env.h"
#include "log_capture.h"

namespace dnsmasq_router {

inline int sh(const std::string &command) {
  int rc = system(command.c_str());
  if (rc == -1 || !WIFEXITED(rc)) return -1;
  return WEXITSTATUS(rc);
}

// Standard output of a shell command.
inline std::string sh_out(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline bool write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = fclose(f) == 0 && ok;
  return ok && chmod(path.c_str(), mode) == 0;
}

inline bool tmpfs(const char *path) {
  mkdir(path, 0755);
  return mount("dnsmasqtest", path, "tmpfs", 0, "mode=0755") == 0;
}

// Installs a stand-in of tests/doubles/init.d as /etc/init.d/<name>
// (`source` when it differs from the name).
inline bool install_init_script(const char *name, const char *source = nullptr) {
  return sh(std::string("cp " KX_SOURCE_DIR "/tests/doubles/init.d/") + (source ? source : name) + " /etc/init.d/" +
            name) == 0;
}

// Installs the forwarders' shared part; each forwarder then with
// install_init_script.
inline bool install_forwarder_support() { return install_init_script(".named-service"); }

// What dnsmasq and the stand-ins of one case read beside the router's own
// files: its configuration directory and the planted faults.
inline void forget_case_files() {
  sh("rm -rf /tmp/dnsmasq.d /run/kx-fault/*");
}

// Enters the private router: its files once per process, its network (the
// case's own, as http_test::isolate gives it) in every case, and what dnsmasq
// was given in the case goes when it ends; false when it cannot be made.
inline bool enter() {
  static int state = -1;
  if (getuid() != 0 || !http_test::isolate()) return false;
  at_case_end(forget_case_files);
  if (state >= 0) return state == 1;
  state = 0;
  // The checkout (and the build with its stand-ins) may lie below /tmp: it
  // stays visible through a bind mount on the fresh /tmp.
  const int tree = open(KX_SOURCE_DIR, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (tree < 0) return false;
  for (const char *dir : {"/tmp", "/run", "/var", "/etc/init.d"})
    if (!tmpfs(dir)) return false;
  if (strncmp(KX_SOURCE_DIR, "/tmp/", 5) == 0) {
    const std::string from = "/proc/self/fd/" + std::to_string(tree);
    if (sh("mkdir -p " KX_SOURCE_DIR) != 0 || mount(from.c_str(), KX_SOURCE_DIR, nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return false;
  }
  close(tree);
  mkdir("/tmp/.uci", 0700);
  mkdir("/tmp/kestrelix", 0755);
  mkdir("/tmp/resolv.conf.d", 0755);
  mkdir("/run/kx-fault", 0755);
  mkdir("/etc/rc.d", 0755);
  if (!tmpfs("/etc/rc.d")) return false;
  if (symlink("/run", "/var/run") != 0) return false;
  if (!write_file("/tmp/resolv.conf.d/resolv.conf.auto", "nameserver 127.0.0.77\n")) return false;
  // The same text for every test process; a rename keeps it whole for the
  // scripts of processes running beside this one.
  const std::string tmp = "/etc/.rc.common." + std::to_string(getpid());
  if (sh("cp " KX_SOURCE_DIR "/tests/doubles/init.d/rc.common " + tmp) != 0 || rename(tmp.c_str(), "/etc/rc.common") != 0)
    return false;
  if (!install_init_script("dnsmasq")) return false;
  state = 1;
  return true;
}

// Writes a UCI package and drops the thread's cached copy of it.
inline bool write_package(const char *package, const std::string &text) {
  kx_uci_free_context();
  return write_file(std::string("/etc/config/") + package, text);
}

inline std::string uci_export(const char *package) {
  kx_uci_free_context();
  return sh_out(std::string("uci export ") + package);
}

// dig's short answer for a name asked of the local dnsmasq.
inline std::string dig(const std::string &name, const char *server = "127.0.0.1") {
  std::string out = sh_out(std::string("dig +short +time=2 +tries=2 @") + server + " " + name + " 2>/dev/null");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The generated dnsmasq configuration of the first dnsmasq section.
inline std::string generated_conf() { return sh_out("cat /var/etc/dnsmasq.conf.* 2>/dev/null"); }

inline void stop_dnsmasq() { sh("/etc/init.d/dnsmasq stop >/dev/null 2>&1"); }

}  // namespace dnsmasq_router
