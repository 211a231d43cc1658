// What a running process holds (see process_stats.h).
#include "process_stats.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace {

std::string proc(pid_t pid) { return "/proc/" + std::to_string(pid); }

// The fields of /proc/<pid>/stat after the name: state is field 0, ppid 1.
bool stat_of(const std::string &dir, std::string *comm, pid_t *ppid) {
  std::ifstream in(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  *comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  rest >> state >> *ppid;
  return static_cast<bool>(rest);
}

}  // namespace

int process_thread_count(pid_t pid) {
  int n = 0;
  if (DIR *d = opendir((proc(pid) + "/task").c_str())) {
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

int process_descendants(pid_t pid, const std::string &name) {
  struct entry {
    pid_t pid, ppid;
    std::string comm;
  };
  std::vector<entry> all;
  if (DIR *d = opendir("/proc")) {
    while (dirent *e = readdir(d)) {
      entry x{static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)), 0, ""};
      if (x.pid > 0 && stat_of(std::string("/proc/") + e->d_name, &x.comm, &x.ppid)) all.push_back(x);
    }
    closedir(d);
  }
  std::set<pid_t> tree{pid};
  for (bool grew = true; grew;) {
    grew = false;
    for (const entry &x : all)
      if (tree.count(x.ppid) && tree.insert(x.pid).second) grew = true;
  }
  int n = 0;
  for (const entry &x : all) n += x.pid != pid && tree.count(x.pid) && (name.empty() || x.comm == name);
  return n;
}

int64_t process_peak_rss_kib(pid_t pid) {
  std::ifstream in(proc(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  return 0;
}

int process_reset_peak_rss(pid_t pid) {
  std::ofstream out(proc(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return out ? 0 : -1;
}

int64_t process_thread_cpu_ns(pid_t pid, pid_t tid) {
  std::ifstream in(proc(pid) + "/task/" + std::to_string(tid) + "/schedstat");
  int64_t ns = 0;
  in >> ns;
  return ns;
}
