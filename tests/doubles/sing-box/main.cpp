// Test stand-in for the sing-box engine: its command line (global flags,
// version, check, run, generate, rule-set) and the test switches listed in
// the usage text. What it does not implement fails loudly rather than
// pretending.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "build_info.h"
#include "create_stage.h"
#include "file_io.h"
#include "generate.h"
#include "json_value.h"
#include "merge.h"
#include "platform/unique_dir.h"
#include "rule_set.h"
#include "run.h"
#include "schema.h"

namespace {

struct command_line {
  std::vector<std::string> config_files;
  std::vector<std::string> config_dirs;
  std::string directory;
  std::vector<std::string> positional;  // subcommand and its arguments
};

constexpr const char *kUsage =
    "Usage: sing-box [command] [-c file]... [-C dir]... [-D dir] [--disable-color]\n"
    "Commands (test stand-in): version [-n], check, run, generate, rule-set\n"
    "run binds direct (DNS), tproxy (TCP relay; UDP refused) and mixed (SOCKS5, HTTP CONNECT)\n"
    "inbounds and the Clash API; SIGHUP re-checks and restarts in-process, SIGTERM exits 0.\n"
    "Test switches (environment):\n"
    "  KX_SINGBOX_VERSION    version to claim (default 1.14.0)\n"
    "  KX_SINGBOX_TAGS       build tags (comma list); without extra tags the schema is upstream 1.14's.\n"
    "                        Members of other builds each need theirs: with_hysteria2_realm,\n"
    "                        with_disable_chrome_parrot, with_vless_encryption, with_dns_optimistic\n"
    "                        (dns optimistic/timeout, store_dns, disable_optimistic_cache),\n"
    "                        with_network_type, with_tls_spoof (route tls_spoof/tls_spoof_method),\n"
    "                        with_dns_evaluate (DNS evaluate/respond actions), with_http_clients,\n"
    "                        with_certificate_providers, with_dns_fallback, with_mieru, with_snell,\n"
    "                        with_sudoku, with_xhttp, with_mkcp, with_udp_nat (udp_mapping,\n"
    "                        udp_filtering, udp_nat_max on tproxy and tun inbounds)\n"
    "  KX_SINGBOX_CALLS      file to append each call's arguments to\n"
    "  KX_SINGBOX_SLEEP_MS   sleep this long before doing anything\n"
    "  KX_SINGBOX_EXIT       then exit with this status (\"forced exit\")\n"
    "  KX_SINGBOX_NO_LISTEN  1: run binds nothing (never becomes ready)\n"
    "  KX_SINGBOX_RUN_FATAL  run logs this FATAL line and exits 1 at once (check still passes)\n"
    "  KX_SINGBOX_CHECK_FATAL  check of a sound configuration logs this FATAL line and exits 1\n";

int usage_error(const std::string &text) {
  fprintf(stderr, "Error: %s\nRun 'sing-box --help' for usage.\n", text.c_str());
  log_line("FATAL", text);
  return 1;
}

// Splits the global flags (valid anywhere) from the rest. The flags of the
// subcommands (version -n, rule-set -o/-t, generate rand --hex) stay in
// `positional` for the subcommand to read.
std::string parse_flags(int argc, char **argv, command_line &cl) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char *name, std::string &out) -> std::string {
      if (i + 1 >= argc) return std::string("flag needs an argument: ") + name;
      out = argv[++i];
      return {};
    };
    std::string v, err;
    if (a == "-c" || a == "--config") {
      err = value(a == "-c" ? "'c' in -c" : "--config", v);
      cl.config_files.push_back(v);
    } else if (a.rfind("--config=", 0) == 0) {
      cl.config_files.push_back(a.substr(9));
    } else if (a == "-C" || a == "--config-directory") {
      err = value(a == "-C" ? "'C' in -C" : "--config-directory", v);
      cl.config_dirs.push_back(v);
    } else if (a.rfind("--config-directory=", 0) == 0) {
      cl.config_dirs.push_back(a.substr(19));
    } else if (a == "-D" || a == "--directory") {
      err = value(a == "-D" ? "'D' in -D" : "--directory", cl.directory);
    } else if (a.rfind("--directory=", 0) == 0) {
      cl.directory = a.substr(12);
    } else if (a == "--disable-color") {
      build().color = false;
    } else {
      cl.positional.push_back(a);
    }
    if (!err.empty()) return err;
  }
  return {};
}

void record_call(int argc, char **argv) {
  const char *calls = getenv("KX_SINGBOX_CALLS");
  if (!calls || !*calls) return;
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  if (FILE *f = fopen(calls, "ae")) {
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
  }
}

void sleep_if_asked() {
  const char *ms = getenv("KX_SINGBOX_SLEEP_MS");
  if (!ms || !*ms) return;
  long n = atol(ms);
  struct timespec ts = {n / 1000, (n % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// cobra's words for a flag no command knows.
std::string unknown_flag(const std::string &arg) {
  if (arg.rfind("--", 0) == 0) return "unknown flag: " + arg.substr(0, arg.find('='));
  return std::string("unknown shorthand flag: '") + arg[1] + "' in " + arg;
}

int version_command(const std::vector<std::string> &args) {
  bool name_only = false;
  for (const auto &a : args) {
    if (a == "-n" || a == "--name") name_only = true;
    else if (a.size() > 1 && a[0] == '-') return usage_error(unknown_flag(a));
    else return usage_error("unknown command \"" + a + "\" for \"sing-box version\"");
  }
  const build_info &b = build();
  if (name_only) {
    printf("%s\n", b.version.c_str());
    return 0;
  }
  printf("sing-box version %s\n\nEnvironment: go1.26.0 linux/amd64\n", b.version.c_str());
  if (!b.tags.empty()) printf("Tags: %s\n", b.tags_text().c_str());
  printf("Revision: 0000000000000000000000000000000000000000\nCGO: disabled\n");
  return 0;
}

std::string lower_first(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool ends_with(const std::string &s, const char *suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string join_path(const std::string &dir, const std::string &name) {
  if (dir.empty() || dir == ".") return name;
  return ends_with(dir, "/") ? dir + name : dir + "/" + name;
}

// The config paths: -c files plus the .json regular files of each -C dir,
// sorted byte-wise; config.json when neither flag is given.
std::string config_paths(const command_line &cl, std::vector<std::string> &paths) {
  paths = cl.config_files;
  for (const auto &dir : cl.config_dirs) {
    unique_dir d(opendir(dir.c_str()));
    if (!d) return "read config directory at " + dir + ": open " + dir + ": " + lower_first(strerror(errno));
    while (struct dirent *e = readdir(d.get())) {
      std::string name = e->d_name;
      std::string path = join_path(dir, name);
      struct stat st;
      if (!ends_with(name, ".json") || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      paths.push_back(path);
    }
  }
  if (cl.config_files.empty() && cl.config_dirs.empty()) paths.push_back("config.json");
  std::sort(paths.begin(), paths.end());
  return {};
}

// Read, decode and merge all files, then create: the work of `check`.
std::string check_config(const command_line &cl) {
  std::vector<std::string> paths;
  if (std::string err = config_paths(cl, paths); !err.empty()) return err;
  jvalue merged;
  std::vector<note_use> notes;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string text;
    if (std::string err = file_read(paths[i], text); !err.empty()) return "read config at " + paths[i] + ": " + err;
    jvalue doc;
    std::vector<note_use> file_notes;
    std::string err = json_parse(text, doc);
    if (err.empty()) err = config_decode(doc, file_notes);
    if (!err.empty()) return "decode config at " + paths[i] + ": " + err;
    if (i == 0) {
      merged = std::move(doc);
      notes = std::move(file_notes);
    } else if (std::string merge_err = config_merge(merged, doc); !merge_err.empty()) {
      return "merge config at " + paths[i] + ": " + merge_err;
    }
  }
  if (paths.size() > 1) {
    notes.clear();
    if (std::string err = config_decode(merged, notes); !err.empty()) return "unmarshal merged config: " + err;
  }
  return config_create(merged, notes);
}

int check_command(const command_line &cl, const std::vector<std::string> &args) {
  if (!args.empty() && args[0].size() > 1 && args[0][0] == '-') return usage_error(unknown_flag(args[0]));
  if (!args.empty()) return usage_error("unknown command \"" + args[0] + "\" for \"sing-box check\"");
  std::string err = check_config(cl);
  // A refusal the check names in words the test chose (a configuration
  // that is sound to the stand-in).
  if (const char *fatal = getenv("KX_SINGBOX_CHECK_FATAL"); err.empty() && fatal && *fatal) err = fatal;
  if (err.empty()) return 0;
  log_line("FATAL", err);
  return 1;
}

std::string enter_directory(const std::string &dir) {
  if (dir.empty()) return {};
  std::string partial;
  for (size_t pos = 0; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (!partial.empty()) mkdir(partial.c_str(), 0755);
  }
  if (chdir(dir.c_str()) != 0) return "chdir " + dir + ": " + lower_first(strerror(errno));
  return {};
}

}  // namespace

int main(int argc, char **argv) {
  command_line cl;
  std::string flag_err = parse_flags(argc, argv, cl);
  record_call(argc, argv);
  sleep_if_asked();
  if (const char *code = getenv("KX_SINGBOX_EXIT"); code && *code) {
    log_line("FATAL", "stand-in: forced exit");
    return atoi(code);
  }
  if (!flag_err.empty()) return usage_error(flag_err);
  if (std::string err = enter_directory(cl.directory); !err.empty()) {
    log_line("FATAL", err);
    return 1;
  }
  if (cl.positional.empty()) return usage_error("stand-in: a subcommand is required");
  std::string sub = cl.positional[0];
  std::vector<std::string> args(cl.positional.begin() + 1, cl.positional.end());
  if (sub == "help" || sub == "--help" || sub == "-h") return fputs(kUsage, stdout), 0;
  if (sub == "version") return version_command(args);
  if (sub == "check") return check_command(cl, args);
  if (sub == "generate") return generate_command(args);
  if (sub == "rule-set") return rule_set_command(args);
  if (sub == "run" && args.empty()) {
    // A configuration the engine refuses only when it starts it: the
    // check passed, the run ends at once.
    if (const char *fatal = getenv("KX_SINGBOX_RUN_FATAL"); fatal && *fatal) {
      log_line("FATAL", fatal);
      return 1;
    }
    // Run as `check` would, and again on every SIGHUP.
    auto checked_paths = [&cl](std::vector<std::string> &paths) {
      paths.clear();
      std::string err = check_config(cl);
      if (err.empty()) err = config_paths(cl, paths);
      return err;
    };
    return run_command(checked_paths);
  }
  if (sub == "run" || sub == "format" || sub == "merge" || sub == "tools") {
    log_line("FATAL", "sing-box stand-in: " + sub + " is not implemented");
    return 1;
  }
  if (sub.size() > 1 && sub[0] == '-') return usage_error(unknown_flag(sub));
  return usage_error("unknown command \"" + sub + "\" for \"sing-box\"");
}
