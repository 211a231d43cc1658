// Stand-in processes found by program name and command line.
#include "named_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/process_identity.h"

namespace {

constexpr auto kStartPoll = std::chrono::milliseconds(5);

std::string proc_text(pid_t pid, const char *file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> cmdline_words(pid_t pid) {
  std::vector<std::string> words;
  const std::string raw = proc_text(pid, "cmdline");
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    words.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

bool started_as(pid_t pid, const std::string &name, const std::vector<std::string> &argv) {
  if (process_name_matches(std::to_string(pid).c_str(), name.c_str()) != 1) return false;
  const std::vector<std::string> words = cmdline_words(pid);
  const std::ptrdiff_t args = argv.empty() ? 0 : static_cast<std::ptrdiff_t>(argv.size()) - 1;
  if (static_cast<std::ptrdiff_t>(words.size()) <= args) return false;  // the program word comes first
  return std::equal(argv.end() - args, argv.end(), words.end() - args);
}

std::string shown_cmdline(pid_t pid) {
  std::string shown;
  for (const std::string &word : cmdline_words(pid)) shown += (shown.empty() ? "" : " ") + word;
  return shown;
}

}  // namespace

bool named_process_wait_started(pid_t pid, const std::string &name, const std::vector<std::string> &argv) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNamedProcessStartMs);
  while (pid > 0 && named_process_alive(pid)) {
    if (started_as(pid, name, argv)) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kStartPoll);
  }
  std::string comm = pid > 0 ? proc_text(pid, "comm") : "";
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  ADD_FAILURE() << "pid " << pid << " did not start as " << name << " within " << kNamedProcessStartMs
                << " ms: " << (pid > 0 && named_process_alive(pid) ? "" : "ended, ") << "comm '" << comm
                << "', command line '" << (pid > 0 ? shown_cmdline(pid) : "") << "'";
  return false;
}

pid_t named_process_spawn(const std::string &dir, const std::string &name, const std::vector<std::string> &words,
                           bool detached) {
  std::string program = dir + "/" + name;
  if (!std::filesystem::exists(program)) std::filesystem::copy_file("/bin/sh", program);
  std::vector<std::string> argv_words = {program, "-c", "while :; do sleep 1; done", name};
  argv_words.insert(argv_words.end(), words.begin(), words.end());
  std::vector<char *> argv;
  for (std::string &w : argv_words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    close(pipe_fds[0]);
    if (detached && fork() != 0) _exit(0);
    pid_t self = getpid();
    (void)!write(pipe_fds[1], &self, sizeof(self));
    close(pipe_fds[1]);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  pid_t pid = -1;
  if (read(pipe_fds[0], &pid, sizeof(pid)) != sizeof(pid)) pid = -1;
  close(pipe_fds[0]);
  if (detached) waitpid(child, nullptr, 0);
  if (pid > 0 && named_process_wait_started(pid, name, argv_words)) return pid;
  if (pid > 0) {
    kill(pid, SIGKILL);
    if (!detached) waitpid(pid, nullptr, 0);
  }
  return -1;
}

void named_process_kill(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool named_process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}
