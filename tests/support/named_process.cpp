// Stand-in processes found by program name and command line.
#include "named_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

pid_t named_process_spawn(const std::string &dir, const std::string &name, const std::vector<std::string> &words,
                           bool detached) {
  std::string program = dir + "/" + name;
  if (!std::filesystem::exists(program)) std::filesystem::copy_file("/bin/sh", program);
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
    std::vector<char *> argv = {const_cast<char *>(program.c_str()), const_cast<char *>("-c"),
                                const_cast<char *>("while :; do sleep 1; done"), const_cast<char *>(name.c_str())};
    for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  pid_t pid = -1;
  if (read(pipe_fds[0], &pid, sizeof(pid)) != sizeof(pid)) pid = -1;
  close(pipe_fds[0]);
  if (detached) waitpid(child, nullptr, 0);
  // Until the exec is done the process still carries the test's name.
  for (int i = 0; i < 500 && pid > 0; ++i) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name.substr(0, 15)) break;
    usleep(10000);
  }
  return pid;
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
