// dnsmasq's runtime configuration (see dnsmasq_runtime_conf.h).
#include "dns/dnsmasq_runtime_conf.h"

#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <optional>

#include "core/environment.h"
#include "core/file_lines.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "dns/dnsmasq_control.h"
#include "dns/dnsmasq_servers.h"
#include "platform/unique_dir.h"

namespace {

constexpr const char *kModule = "dns_manager";
constexpr const char *kConfDir = "/var/etc";
constexpr const char *kConfPrefix = "dnsmasq.conf.";
constexpr const char *kPidDir = "/var/run/dnsmasq";

// The instance names of the runtime files (the init script's own
// "<file>.<pid>" scratch copies left out).
std::vector<std::string> instances() {
  std::vector<std::string> out;
  unique_dir dir(opendir(env_path(kConfDir).c_str()));
  if (!dir) return out;
  const std::string prefix = kConfPrefix;
  while (dirent *e = readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) continue;
    if (name.find('.', prefix.size()) == std::string::npos) out.push_back(name.substr(prefix.size()));
  }
  return out;
}

// The file with the baseline in place of the takeover's lines; nothing when
// it cannot be read or no global server of it is the engine's listener.
std::optional<std::string> repointed(const std::string &conf, const dnsmasq_baseline &baseline) {
  std::string out;
  bool engine = false;
  const file_lines_status read = file_for_each_line(conf.c_str(), [&](std::string_view line) {
    if (line.starts_with("server=") && dns_is_runtime_server_text(std::string(line.substr(7)))) {
      if (!engine)
        for (const std::string &server : baseline.servers) out += "server=" + server + "\n";
      engine = true;
    } else if (line == "no-resolv" && !baseline.noresolv) {
      out += "resolv-file=" + baseline.resolv_file + "\n";
    } else if (line.starts_with("cache-size=")) {
      if (!baseline.cachesize.empty()) out += "cache-size=" + baseline.cachesize + "\n";
    } else {
      out.append(line).push_back('\n');
    }
    return true;
  });
  if (read != file_lines_status::ok || !engine) return std::nullopt;
  return out;
}

// Ends the instance that runs on `conf` (its supervisor starts it again):
// false when it still runs after the wait.
bool end_instance(const std::string &instance, const std::string &conf) {
  const std::string pid_file = env_path(std::string(kPidDir) + "/dnsmasq." + instance + ".pid");
  const std::optional<std::string> pid_text = file_read_all(pid_file.c_str());
  const long pid = pid_text ? strtol(pid_text->c_str(), nullptr, 10) : 0;
  if (pid <= 0) return true;
  const pid_t instance_pid = static_cast<pid_t>(pid);
  if (process_signal_verified(instance_pid, "dnsmasq", conf.c_str(), nullptr, SIGTERM) != PROCESS_SIGNAL_SENT)
    return true;
  return process_wait_exit(instance_pid, dnsmasq_poll_count() * 100) == 0;
}

}  // namespace

int dnsmasq_runtime_point_at(const dnsmasq_baseline &baseline) {
  int result = 0;
  for (const std::string &instance : instances()) {
    // The instance knows its file by the system path.
    const std::string name = std::string(kConfDir) + "/" + kConfPrefix + instance, conf = env_path(name);
    const std::optional<std::string> now = repointed(conf, baseline);
    if (!now) continue;
    if (file_write_atomic(conf.c_str(), *now, 0644) != 0 || !end_instance(instance, name)) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to point dnsmasq instance %s away from the Kestrelix DNS listener",
                 instance.c_str());
      return -1;
    }
    logger_log(LOG_LEVEL_WARN, kModule, "Pointed dnsmasq instance %s at the baseline DNS through its runtime file",
               instance.c_str());
    result = 1;
  }
  if (result == 1 && dns_wait_dnsmasq_port() != 0) return -1;
  return result;
}
