// Program runner for tests (see run_binary.h).
#include "run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/unique_fd.h"

extern char **environ;

namespace {

struct pipe_pair {
  unique_fd read_end, write_end;
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
  }
};

}  // namespace

run_result run_binary(const std::string &path, const std::vector<std::string> &args, const std::string &input,
                      const std::vector<std::string> &extra_env) {
  run_result result;
  pipe_pair in, out, err;
  if (!in.open() || !out.open() || !err.open()) return result;

  std::vector<std::string> env_store;
  for (char **e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto &e : extra_env) env_store.push_back(e);
  std::vector<char *> envp;
  for (auto &e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_store;
  argv_store.push_back(path);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    dup2(in.read_end.get(), STDIN_FILENO);
    dup2(out.write_end.get(), STDOUT_FILENO);
    dup2(err.write_end.get(), STDERR_FILENO);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();

  // Feed the input and drain both outputs together so a large input or
  // output cannot dead-lock the child.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (input.empty()) in.write_end.reset();
  while (out.read_end || err.read_end) {
    std::vector<pollfd> fds;
    if (in.write_end) fds.push_back({in.write_end.get(), POLLOUT, 0});
    if (out.read_end) fds.push_back({out.read_end.get(), POLLIN, 0});
    if (err.read_end) fds.push_back({err.read_end.get(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (const auto &p : fds) {
      if (!p.revents) continue;
      if (in.write_end && p.fd == in.write_end.get()) {
        ssize_t n = write(p.fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 || written == input.size()) in.write_end.reset();
        continue;
      }
      char buf[8192];
      ssize_t n = read(p.fd, buf, sizeof buf);
      bool is_out = out.read_end && p.fd == out.read_end.get();
      if (n > 0) {
        (is_out ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (is_out ? out.read_end : err.read_end).reset();
      }
    }
  }
  in.write_end.reset();

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

run_result run_kestrelix(const std::vector<std::string> &args, const std::string &input) {
  return run_binary(KX_BINARY, args, input);
}

run_result run_in_sandbox(const std::vector<std::string> &command, const std::string &input) {
  const char *build = getenv("KX_BUILD_DIR");
  std::vector<std::string> args;
  if (build) args = {"--build", build};
  args.insert(args.end(), command.begin(), command.end());
  return run_binary(std::string(KX_SOURCE_DIR) + "/tests/sandbox/run", args, input);
}

run_result run_self_with_fixture_bus(const std::vector<std::pair<std::string, std::string>> &objects,
                                     const std::string &gtest_filter) {
  static const char kScript[] = R"(
    set -e
    self=$1 filter=$2
    shift 2
    mkdir -p /tmp/fixtures
    while [ $# -ge 2 ]; do printf '%s\n' "$2" > "/tmp/fixtures/$1.json"; shift 2; done
    ubusd >/dev/null 2>&1 &
    for i in $(seq 100); do [ -S /var/run/ubus/ubus.sock ] && break; sleep 0.05; done
    ubus_fixtures /tmp/fixtures > /tmp/fixtures.out &
    for i in $(seq 100); do grep -q ready /tmp/fixtures.out && break; sleep 0.05; done
    KX_TEST_PRIVATE_BUS=1 "$self" --gtest_filter="$filter"
  )";
  std::string self(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  self.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::vector<std::string> command = {"sh", "-c", kScript, "sh", self, gtest_filter};
  for (const auto &[path, json] : objects) {
    command.push_back(path);
    command.push_back(json);
  }
  return run_in_sandbox(command);
}
