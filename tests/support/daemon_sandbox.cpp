// Runs the real kestrelix daemon inside the router sandbox (see
// tests/daemon/daemon_sandbox.h).
#include <gtest/gtest.h>

#include <sstream>

#include "tests/daemon/daemon_sandbox.h"

#include "log_capture.h"
#include "process_tree.h"

namespace daemon_sandbox {

void write_text(const std::string &path, const std::string &text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return;
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  fchmod(fd, mode);
  close(fd);
}

std::string read_text(const std::string &path) { return slurp(path); }

int count_lines(const std::string &path, const std::string &line) {
  std::istringstream in(slurp(path));
  int n = 0;
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

void mkdirs(const std::string &path) {
  std::string cur;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      cur = path.substr(0, i);
      mkdir(cur.c_str(), 0755);
    }
  }
}

sandbox::sandbox(network net) : network_(net) {
  char tmpl[] = "/tmp/kx-daemon-XXXXXX";
  if (mkdtemp(tmpl)) root_ = tmpl;
  for (const char *sub : {"/etc-config", "/etc-kestrelix", "/initd", "/share", "/run/ubus", "/tmp", "/apk-db"})
    mkdirs(root_ + sub);
  for (const char *mp : {"/etc/config", "/etc/kestrelix", "/etc/init.d", "/usr/share/kestrelix", "/usr/lib/apk/db"})
    mkdirs(mp);
  // The router's package database (apk's), empty: nothing is installed.
  write_text(package_db(), "");
  // The package's factory DNS catalogs, installed as on a router.
  mkdirs(root_ + "/share/defaults");
  for (const char *name : {"dns-main.json", "dns-bootstrap.json"})
    write_text(root_ + "/share/defaults/" + name, slurp(std::string(KX_SOURCE_DIR) + "/files/defaults/" + name));
}

sandbox::~sandbox() {
  if (mount_ns_fd_ >= 0) close(mount_ns_fd_);
  if (net_ns_fd_ >= 0) close(net_ns_fd_);
  // The daemons and whatever they started (engines, dnsmasq, helpers in
  // sessions of their own), also when the test failed halfway: nothing of
  // this router outlives it.
  process_tree_kill_marked(tree_mark());
  for (pid_t pid : children_) waitpid(pid, nullptr, 0);
  if (!root_.empty())
    nftw(
        root_.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

namespace {

// Brings up the loopback interface of a new network namespace; only system
// calls, for the child between fork and exec.
bool loopback_up() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  memcpy(ifr.ifr_name, "lo", 3);
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return up;
}

}  // namespace

pid_t sandbox::start(const std::vector<std::string> &args, const std::vector<std::string> &extra_env,
                     int divisor) {
  std::vector<std::string> env{"KX_TEST_PERIOD_DIVISOR=" + std::to_string(divisor)};
  for (const auto &e : extra_env) {
    env.push_back(e);
    // The engine stand-in plays another engine by its environment, one
    // binary for several versions and builds; on a router another engine is
    // another binary, which the daemon's answers kept per binary notice. A
    // start that picks the engine this way begins without those answers.
    if (e.rfind("KX_SINGBOX_VERSION=", 0) == 0 || e.rfind("KX_SINGBOX_TAGS=", 0) == 0)
      unlink((tmp_dir() + "/kestrelix/runtime-probes").c_str());
  }
  return start_program(KX_BINARY, args, env);
}

pid_t sandbox::start_program(const std::string &path, const std::vector<std::string> &args,
                             const std::vector<std::string> &extra_env) {
  std::vector<std::string> argv_store{path};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<std::string> env_store;
  for (char **e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.push_back(tree_mark());
  env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
  std::vector<char *> argv, envp;
  for (auto &a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto &e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  struct bind {
    std::string from;
    std::string to;
    unsigned long flags = MS_BIND;
  };
  struct stat var_run {};
  bool var_run_is_dir = lstat("/var/run", &var_run) == 0 && S_ISDIR(var_run.st_mode);
  std::vector<bind> binds = {{root_ + "/etc-config", "/etc/config"},
                             {root_ + "/etc-kestrelix", "/etc/kestrelix"},
                             {root_ + "/initd", "/etc/init.d"},
                             {root_ + "/share", "/usr/share/kestrelix"},
                             {root_ + "/apk-db", "/usr/lib/apk/db"},
                             {root_ + "/run", "/run"}};
  if (var_run_is_dir) binds.push_back({root_ + "/run", "/var/run"});
  // Source and build trees under /tmp (the binary, the stand-ins on PATH)
  // stay where they are inside the private /tmp, which carries them along.
  const char *const trees[] = {KX_SOURCE_DIR, getenv("KX_BUILD_DIR")};
  for (const char *tree : trees) {
    if (!tree || strncmp(tree, "/tmp/", 5) != 0) continue;
    std::error_code ec;
    std::filesystem::create_directories(root_ + tree, ec);
    binds.push_back({tree, root_ + tree});
  }
  binds.push_back({root_ + "/tmp", "/tmp", MS_BIND | MS_REC});  // last: the tree itself lies under /tmp
  std::string out_tmp = root_ + "/out.tmp", err_tmp = root_ + "/err.tmp";
  int out_fd = open(out_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = open(err_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

  // The child tells when its mounts are in place, so that the first start's
  // namespace can be kept for the later ones.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // Only system calls from here to exec.
    if (mount_ns_fd_ >= 0) {
      // The kernel lets only a process that shares its file-system context
      // with no other thread change mount namespace; a sanitizer's runtime
      // may restart its own thread in the child after fork.
      if (unshare(CLONE_FS) != 0 || setns(mount_ns_fd_, CLONE_NEWNS) != 0) _exit(126);
      if (net_ns_fd_ >= 0 && setns(net_ns_fd_, CLONE_NEWNET) != 0) _exit(126);
    } else {
      const int own_net = network_ == network::own ? CLONE_NEWNET : 0;
      if (unshare(CLONE_NEWNS | own_net) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(126);
      for (const bind &b : binds)
        if (mount(b.from.c_str(), b.to.c_str(), nullptr, b.flags, nullptr) != 0) _exit(126);
      if (own_net && !loopback_up()) _exit(126);
    }
    if (write(ready[1], "m", 1) != 1) _exit(126);
    if (out_fd >= 0) dup2(out_fd, STDOUT_FILENO);
    if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    // Nothing of the test runner's reaches the daemon: whatever it holds
    // besides 0..2 it opened itself.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(ready[1]);
  char mounted = 0;
  if (pid > 0 && read(ready[0], &mounted, 1) == 1 && mount_ns_fd_ < 0) {
    mount_ns_fd_ = open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (network_ == network::own)
      net_ns_fd_ = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  }
  close(ready[0]);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  if (pid > 0) {
    children_.push_back(pid);
    rename(out_tmp.c_str(), out_path(pid).c_str());
    rename(err_tmp.c_str(), err_path(pid).c_str());
  }
  return pid;
}

int sandbox::wait_exit(pid_t pid, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      forget(pid);
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<log_line> sandbox::log(pid_t pid) {
  std::vector<log_line> out;
  const char *path = getenv("KX_SYSLOG");
  if (!path) return out;
  const std::string tag = " kestrelix[" + std::to_string(pid) + "]: ";
  std::string text = read_text(path);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;  // a line still being written
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t at = line.find(tag);
    if (at == std::string::npos) continue;
    size_t prio_end = at;
    size_t prio_start = line.rfind(' ', prio_end - 1);
    log_line l;
    l.priority = prio_start == std::string::npos ? "" : line.substr(prio_start + 1, prio_end - prio_start - 1);
    l.text = line.substr(at + tag.size());
    out.push_back(l);
  }
  return out;
}

std::vector<std::string> sandbox::texts(pid_t pid) {
  std::vector<std::string> out;
  for (const log_line &l : log(pid)) out.push_back(l.text);
  return out;
}

int sandbox::count(pid_t pid, const std::string &text) {
  int n = 0;
  for (const log_line &l : log(pid)) n += l.text == text;
  return n;
}

int sandbox::count_prefix(pid_t pid, const std::string &prefix) {
  int n = 0;
  for (const log_line &l : log(pid)) n += l.text.rfind(prefix, 0) == 0;
  return n;
}

bool sandbox::wait_for(pid_t pid, const std::string &text, int timeout_ms, int times) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (count(pid, text) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void sandbox::forget(pid_t pid) {
  for (auto it = children_.begin(); it != children_.end(); ++it)
    if (*it == pid) {
      children_.erase(it);
      return;
    }
}


// The texts appear in `lines` in this order (others may come between).
::testing::AssertionResult in_order(const std::vector<std::string> &lines, const std::vector<std::string> &expected) {
  size_t at = 0;
  for (const std::string &want : expected) {
    bool found = false;
    while (at < lines.size()) {
      if (lines[at++] == want) {
        found = true;
        break;
      }
    }
    if (!found) {
      std::string all;
      for (const auto &l : lines) all += "  " + l + "\n";
      return ::testing::AssertionFailure() << "missing or out of order: " << want << "\nlog:\n" << all;
    }
  }
  return ::testing::AssertionSuccess();
}

std::string large_urltest_sections() {
  std::string text;
  for (int s = 0; s < 64; ++s) {
    text += "\nconfig section 'big" + std::to_string(s) + "'\n\toption connection_type 'proxy'\n"
            "\toption proxy_config_type 'urltest'\n\toption disable_fakeip '1'\n\tlist user_domains 'd" +
            std::to_string(s) + ".example'\n";
    for (int i = 0; i < 50; ++i)
      text += "\tlist urltest_proxy_links 'trojan://pw" + std::to_string(i) + "@198.18." + std::to_string(s) + "." +
              std::to_string(i + 1) + ":443?sni=n" + std::to_string(i) + ".example.com#node-" + std::to_string(i) + "'\n";
  }
  return text;
}

std::string log_of(pid_t pid) {
  std::string out;
  for (const std::string &line : sandbox::texts(pid))
    if (line.rfind("[uci_manager]", 0) != 0) out += line + "\n";
  return out;
}

bool eventually(const std::function<bool()> &done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// Starts the broker stand-in on `socket` and waits for the socket file.
pid_t spawn_ubusd(const std::string &socket, const std::vector<std::string> &extra_env) {
  std::string bin = std::string(KX_DOUBLES_BIN_DIR) + "/ubusd";
  std::vector<std::string> args = {bin, "-s", socket};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char **e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
  std::vector<char *> envp;
  for (auto &e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  for (int i = 0; i < 200 && access(socket.c_str(), F_OK) != 0; ++i) usleep(10000);
  return pid;
}

void stop_process(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

stop_timing stop_with_calls(sandbox &sb, pid_t &pid, bus_calls &calls, const std::string &trace,
                            const std::string &method, int timeout_ms) {
  stop_timing t;
  const auto start = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  kill(pid, SIGTERM);
  t.dropped = static_cast<size_t>(count_lines(trace, "drop " + method));
  if (calls.wait_completed(calls.sent() - t.dropped, timeout_ms)) t.answered_s = since();
  if (sb.wait_exit(pid, timeout_ms) >= 0) t.exited_s = since();
  pid = -1;
  return t;
}

}  // namespace daemon_sandbox
