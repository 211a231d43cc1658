// Runs the real kestrelix daemon inside the router sandbox, each instance in
// a mount namespace of its own whose /etc/config, /etc/kestrelix,
// /etc/init.d, /usr/share/kestrelix, the package database /lib/apk/db, /run
// (and so /var/run) and /tmp are directories of one private temporary tree,
// so daemons of parallel tests never share a lock, a package or a runtime
// state. Its log lines are read
// back from the sandbox's syslog stand-in ($KX_SYSLOG) by pid.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bus_calls.h"

extern char **environ;

namespace daemon_sandbox {

struct log_line {
  std::string priority;  // "daemon.info"
  std::string text;      // "[module] message"
};

void write_text(const std::string &path, const std::string &text, mode_t mode = 0644);

std::string read_text(const std::string &path);
// How many lines of the file read exactly `line`.
int count_lines(const std::string &path, const std::string &line);

void mkdirs(const std::string &path);

// Whether the daemons of a sandbox use the test run's network (its
// loopback peers, and the nft tables and routes every parallel test's daemon
// may change) or one of their own with only a loopback interface, where what
// the daemon finds of its firewall and routing is what the test put there.
enum class network { shared, own };

class sandbox {
 public:
  explicit sandbox(network net = network::shared);
  ~sandbox();
  sandbox(const sandbox &) = delete;
  sandbox &operator=(const sandbox &) = delete;

  const std::string &root() const { return root_; }
  // Paths as the test sees them.
  std::string config(const char *package = "kestrelix") const { return root_ + "/etc-config/" + package; }
  std::string state_dir() const { return root_ + "/etc-kestrelix"; }
  std::string init_script(const char *name) const { return root_ + "/initd/" + name; }
  std::string run_dir() const { return root_ + "/run"; }
  std::string tmp_dir() const { return root_ + "/tmp"; }
  // apk's installed-package database (the apk stand-in's text form).
  std::string package_db() const { return root_ + "/apk-db/installed"; }
  std::string bus_socket() const { return root_ + "/run/ubus/ubus.sock"; }
  std::string out_path(pid_t pid) const { return root_ + "/out." + std::to_string(pid); }
  std::string err_path(pid_t pid) const { return root_ + "/err." + std::to_string(pid); }

  void write_config(const std::string &text, const char *package = "kestrelix") const {
    write_text(config(package), text);
  }
  // An executable init script stand-in.
  void write_init_script(const char *name, const std::string &body) const {
    write_text(init_script(name), "#!/bin/sh\n" + body, 0755);
  }

  // Starts `kestrelix <args>` in the sandbox's private mount namespace (made
  // by the first start and shared by every later one, as one router's
  // daemons share one; likewise its network namespace with network::own)
  // with its periods divided by `divisor`; the pid, or -1.
  pid_t start(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {},
              int divisor = 20);

  // Starts another program the same way, in the same namespaces, as a
  // process of this router that the daemon did not start.
  pid_t start_program(const std::string &path, const std::vector<std::string> &args,
                      const std::vector<std::string> &extra_env = {});

  // The exit status (128 + signal when killed), or -1 after the time-out.
  int wait_exit(pid_t pid, int timeout_ms);

  // The log lines of that process, in order.
  static std::vector<log_line> log(pid_t pid);
  static std::vector<std::string> texts(pid_t pid);
  static int count(pid_t pid, const std::string &text);
  // How many of its log lines start with `prefix`.
  static int count_prefix(pid_t pid, const std::string &prefix);
  // Waits until the line was logged `times` times.
  static bool wait_for(pid_t pid, const std::string &text, int timeout_ms, int times = 1);

 private:
  void forget(pid_t pid);
  // The environment entry every process started in this sandbox inherits.
  std::string tree_mark() const { return "KX_TEST_DAEMON_TREE=" + root_; }
  std::string root_;
  std::vector<pid_t> children_;
  const network network_;
  int mount_ns_fd_ = -1;  // the namespaces of the first start
  int net_ns_fd_ = -1;    // with network::own
};

// The log of that process as text, a line each, for failure messages and
// searches; the UCI store's own lines (many, rarely the point) left out.
std::string log_of(pid_t pid);

// 64 URL-test sections of 50 proxies each (3,200 links): on a cold apply
// the engine checks every one of them.
std::string large_urltest_sections();

// Waits until `done` holds, checking every 200 ms, for at most `timeout_ms`.
bool eventually(const std::function<bool()> &done, int timeout_ms);

// The texts appear in `lines` in this order (others may come between).
::testing::AssertionResult in_order(const std::vector<std::string> &lines, const std::vector<std::string> &expected);

// Starts the broker stand-in on `socket` and waits for the socket file;
// `extra_env` ("NAME=value") is added to its environment.
pid_t spawn_ubusd(const std::string &socket, const std::vector<std::string> &extra_env = {});

void stop_process(pid_t pid);

// How an edit leaves the configuration file, and the reason the daemon
// names for a file left so.
struct unloadable_file {
  const char *name;
  const char *text;  // added to the file's text; "": the file is emptied; nullptr: deleted
  const char *reason;
};

inline void PrintTo(const unloadable_file &edit, std::ostream *os) { *os << edit.name; }

inline constexpr unloadable_file kUnloadableFiles[] = {
    {"Unparsable", "\nconfig section 'oops\n", "Parse error (EOF with unterminated ')"},
    {"Missing", nullptr, "/etc/config/kestrelix is missing; run `kestrelix restore_to_default` for the defaults"},
    {"Empty", "", "/etc/config/kestrelix is empty; run `kestrelix restore_to_default` for the defaults"},
};

// Leaves the sandbox's configuration file, whose text is `text`, as the edit does.
inline void leave_config(const sandbox &sb, const unloadable_file &edit, const std::string &text) {
  if (edit.text)
    sb.write_config(*edit.text ? text + edit.text : "");
  else
    unlink(sb.config().c_str());
}

// The stop of a daemon with bus calls under way: SIGTERM, then the seconds
// until every call the broker handed on to it is answered (a call the
// broker dropped, traced as "drop <method>" in `trace`, it never saw) and
// until it is gone (-1: not within `timeout_ms`). `pid` is forgotten.
struct stop_timing {
  double answered_s = -1;
  double exited_s = -1;
  size_t dropped = 0;
};
stop_timing stop_with_calls(sandbox &sb, pid_t &pid, bus_calls &calls, const std::string &trace,
                            const std::string &method, int timeout_ms);

}  // namespace daemon_sandbox
