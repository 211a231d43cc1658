// The program's entry (see command_line.h): every invocation sets up logging
// from UCI, scans the options wherever they stand, and runs the first word
// that is not an option as its command.
#include "daemon/command_line.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "apply/restore_defaults.h"
#include "cli/check_config.h"
#include "cli/debug_cli.h"
#include "cli/decode_vpn.h"
#include "cli/input_reader.h"
#include "cli/premium_country_json.h"
#include "cli/premium_rescan.h"
#include "cli/transport_snapshot.h"
#include "cli/usage.h"
#include "components/amnezia_premium.h"
#include "components/amnezia_vpn_link.h"
#include "components/wg_import.h"
#include "config/config_loader.h"
#include "core/http_client.h"
#include "core/interface_control.h"
#include "core/logger.h"
#include "core/out_of_memory.h"
#include "core/process_exit.h"
#include "core/unavailable.h"
#include "core/version.h"
#include "core/worker_thread.h"
#include "daemon/daemon_startup.h"
#include "daemon/event_loop.h"
#include "daemon/layer_hooks.h"
#include "daemon/startup_settings.h"
#include "dns/dns_backup.h"
#include "firewall/pc_conntrack_flush.h"
#include "platform/json_ptr.h"
#include "platform/malloc_policy.h"

namespace {

constexpr size_t kPremiumInputMax = 131072;
constexpr const char *kBootstrapHost = "127.0.0.2";
constexpr int kBootstrapPort = 19999;

struct command_line {
  int argc = 0;
  char **argv = nullptr;
  const char *program = "kestrelix";
  bool verbose = false;
  bool quiet = false;
  const char *command = nullptr;
  int command_index = 0;  // position of the command word in argv
};

bool is_option(const char *word) { return word[0] == '-' && word[1] != '\0'; }

int run_ct_flush() {
  config_record_ptr config = config_load_from_uci();
  if (!config) {
    fprintf(stderr, "Error: Failed to load configuration\n");
    return 1;
  }
  time_t now = time(nullptr);
  struct tm local {};
  char hhmm[6] = "";
  if (!localtime_r(&now, &local) || strftime(hhmm, sizeof hhmm, "%H:%M", &local) == 0) {
    fprintf(stderr, "Error: Failed to get current local time\n");
    return 1;
  }
  if (hhmm[0] == '\0' || local.tm_wday > 6) return 1;
  return pc_ct_flush_run(config.get(), hhmm, local.tm_wday) != 0 ? 1 : 0;
}

int run_dns_restore() {
  struct outcome {
    int result;
    const char *text;
    int status;
  };
  static const outcome kOutcomes[] = {
      {0, "No DNS backup found", 0},
      {1, "DNS configuration restored", 0},
      {-2, "DNS restore failed (dnsmasq restart succeeded)", 1},
      {-3, "DNS restore completed, but dnsmasq restart failed", 1},
  };
  int result = dns_auto_restore_with_retry("CLI dns_restore");
  for (const auto &o : kOutcomes) {
    if (o.result == result) {
      printf("%s\n", o.text);
      return o.status;
    }
  }
  printf("DNS restore failed\n");
  return 1;
}

// The result line is built as JSON so that any error text stays valid JSON.
int run_restore_defaults() {
  config_restore_result result;
  std::string error;
  const bool ok = config_restore_defaults(&result, &error) == 0;
  error = error.substr(0, CONFIG_RESTORE_ERROR_MAX);
  json_ptr doc(json_object_new_object());
  json_object_object_add(doc.get(), "success", json_object_new_boolean(ok));
  if (!ok && !error.empty()) json_object_object_add(doc.get(), "error", json_object_new_string(error.c_str()));
  printf("%s%s", json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE),
         !ok && !error.empty() ? "\n" : "");
  return ok ? 0 : -1;
}

int run_premium_interface_list() {
  std::string names;
  if (amnezia_premium_state_list(&names, 2048) != 0) {
    fprintf(stderr, "Failed to list Amnezia Premium interfaces\n");
    return 1;
  }
  if (!names.empty()) printf("%s", names.c_str());
  return 0;
}

int run_premium_interface_show(const command_line &cl, bool with_state) {
  const char *name = nullptr;
  for (int i = 1; i < cl.argc && !name; ++i) {
    if (strcmp(cl.argv[i], cl.command) != 0 && !is_option(cl.argv[i])) name = cl.argv[i];
  }
  if (!name) {
    fprintf(stderr, "Usage: %s %s <name>\n", cl.program, cl.command);
    return 1;
  }
  std::string source;
  bool ok = amnezia_premium_get_source(name, &source) == 0;
  if (ok && with_state) {
    amnezia_premium_meta meta;
    ok = amnezia_premium_meta_load(name, &meta) == 0 && cli_premium_country_json(source.c_str(), meta) == 0;
  } else if (ok) {
    printf("%s\n", source.c_str());
  }
  if (!ok) {
    fprintf(stderr, "Interface is not managed by Amnezia Premium\n");
    return 1;
  }
  return 0;
}

// The bootstrap runtime's local proxy, when asked for and listening.
std::string premium_lookup_proxy(bool via_bootstrap) {
  if (!via_bootstrap || !tcp_port_listening(kBootstrapHost, kBootstrapPort)) return {};
  return "http://" + std::string(kBootstrapHost) + ":" + std::to_string(kBootstrapPort);
}

int run_premium_country_list(const command_line &cl) {
  bool via_bootstrap = false, skipped_command = false, bad = false;
  const char *country = nullptr;
  std::vector<const char *> words;
  for (int i = 1; i < cl.argc && !bad; ++i) {
    const char *arg = cl.argv[i];
    if (!skipped_command && strcmp(arg, cl.command) == 0) {
      skipped_command = true;
    } else if (strcmp(arg, "--via-bootstrap") == 0) {
      via_bootstrap = true;
    } else if (strcmp(arg, "--server-country-code") == 0) {
      if (i + 1 >= cl.argc) bad = true;
      else country = cl.argv[++i];
    } else if (is_option(arg)) {
      bad = true;
    } else {
      words.push_back(arg);
    }
  }
  if (bad || words.size() != 1) {
    fprintf(stderr, "Usage: %s premium-country-list [--via-bootstrap] [--server-country-code code] <file|->\n",
            cl.program);
    return 1;
  }

  std::string text;
  if (cli_read_input(words[0], kPremiumInputMax, &text) != input_read_status::ok) {
    fprintf(stderr, "Failed to read Premium input\n");
    return 1;
  }

  std::string config, error;
  if (amnezia_vpn_link_to_config(text, &config, &error) == 0)
    return cli_premium_country_json(nullptr, amnezia_premium_meta{}) == 0 ? 0 : 1;

  std::string proxy = premium_lookup_proxy(via_bootstrap);
  std::string expires;
  amnezia_premium_meta meta;
  error.clear();
  int rc = amnezia_premium_fetch(text, country, proxy.empty() ? nullptr : proxy.c_str(), AMNEZIA_PREMIUM_RESOLVE,
                                 nullptr, &config, &expires, &meta, &error, nullptr);
  if (rc == 0 && cli_premium_country_json(nullptr, meta) == 0) return 0;
  fprintf(stderr, "%s\n", error.empty() ? "Premium country lookup failed" : error.c_str());
  return 1;
}

// The arguments of import-interface: the options, then the interface name,
// its protocol and the input path (fewer than three words: a usage error).
struct import_arguments {
  bool via_bootstrap = false;
  const char *country = nullptr;
  std::vector<const char *> words;
};

import_arguments parse_import_arguments(const command_line &cl) {
  import_arguments args;
  bool skipped_command = false;
  for (int i = 1; i < cl.argc; ++i) {
    const char *arg = cl.argv[i];
    if (strcmp(arg, "--via-bootstrap") == 0) {
      args.via_bootstrap = true;
    } else if (strcmp(arg, "--server-country-code") == 0) {
      if (i + 1 >= cl.argc) {
        args.words.clear();
        break;
      }
      args.country = cl.argv[++i];
    } else if (is_option(arg)) {
      continue;
    } else if (!skipped_command && strcmp(arg, cl.command) == 0) {
      skipped_command = true;
    } else {
      args.words.push_back(arg);
    }
  }
  return args;
}

bool read_import_input(const std::string &path, std::string *text) {
  switch (cli_read_input(path, kPremiumInputMax, text)) {
    case input_read_status::ok:
      return true;
    case input_read_status::open_failed:
      fprintf(stderr, "Cannot open: %s\n", path.c_str());
      return false;
    case input_read_status::read_failed:
      fprintf(stderr, "Failed to read import input\n");
      return false;
    case input_read_status::too_large:
      fprintf(stderr, "Import input is too large\n");
      return false;
  }
  return true;
}

// A vpn:// link: imported as a Premium interface when the importer takes
// it, else decoded into a plain configuration in *config. False with the
// reason when neither works.
bool import_vpn_link(const std::string &name, const std::string &text, const char *country, const std::string &proxy,
                     std::string *config, bool *premium_import, std::string *error) {
  std::string premium_error;
  bool premium_tried = false;
  if (amnezia_premium_importer_available()) {
    premium_tried = true;
    std::string resolved, expires;
    amnezia_premium_meta meta;
    if (amnezia_premium_fetch(text, country, proxy.empty() ? nullptr : proxy.c_str(), AMNEZIA_PREMIUM_RESOLVE,
                              nullptr, &resolved, &expires, &meta, &premium_error, nullptr) == 0 &&
        amnezia_premium_import(name, text, resolved, expires, meta, &premium_error) == 0) {
      *premium_import = true;
      return true;
    }
  }
  std::string link_error;
  if (amnezia_vpn_link_to_config(text, config, &link_error) == 0) return true;
  *error = premium_tried ? premium_error : link_error;
  return false;
}

// A plain configuration replaces whatever Premium state the name had.
bool import_plain_config(const std::string &name, const std::string &proto, const std::string &config,
                         std::string *error) {
  if (wg_import_interface(name, proto, config, error) != 0) return false;
  if (amnezia_premium_state_remove(name) == 0) return true;
  *error = "Interface imported, but stale Premium state could not be removed";
  return false;
}

bool is_vpn_link(const std::string &text) {
  size_t start = text.find_first_not_of(" \t\r\n\f\v");
  return start != std::string::npos && text.compare(start, 6, "vpn://") == 0;
}

int run_import_interface(const command_line &cl) {
  const import_arguments args = parse_import_arguments(cl);
  if (args.words.size() < 3) {
    fprintf(stderr,
            "Usage: %s import-interface [--via-bootstrap] [--server-country-code code] <name> "
            "<amneziawg|wireguard> <file|->\n",
            cl.program);
    return 1;
  }
  const std::string name = args.words[0], proto = args.words[1], path = args.words[2];
  const char *country = args.country;
  std::string text;
  if (!read_import_input(path, &text)) return 1;

  const bool had_premium_state = amnezia_premium_state_exists(name) == 1;
  std::string proxy = premium_lookup_proxy(args.via_bootstrap);
  std::string error;
  bool premium_import = false;
  bool ok = amnezia_premium_iface_name_valid(name) &&
            (!country || !*country || amnezia_premium_country_code_valid(country));
  if (!ok) error = "Invalid import arguments";
  std::string config = text;
  if (ok && is_vpn_link(text)) ok = import_vpn_link(name, text, country, proxy, &config, &premium_import, &error);
  if (ok && !premium_import) ok = import_plain_config(name, proto, config, &error);
  if (!ok) {
    fprintf(stderr, "%s\n", error.empty() ? "import failed" : error.c_str());
    return 1;
  }
  if (had_premium_state || premium_import) cli_request_premium_rescan(name);
  printf("OK\n");
  return 0;
}

// The debug commands the command line hands to the dispatcher; the rest of
// its table (the diagnostics among them) is the daemon's diagnose method's.
constexpr const char *kForwardedCommands[] = {"force_update_lists", "parse_subscription", "test", "opera_proxy",
                                              "zapret2"};

bool forwarded(const char *word) {
  for (const char *command : kForwardedCommands)
    if (strcmp(command, word) == 0) return true;
  return false;
}

int run_forwarded(const command_line &cl) {
  logger_init();
  logger_set_level(LOG_LEVEL_ERR);
  // The self-tests' results own standard output; whatever the code under
  // test logs (from the first step on) goes to standard error alone.
  if (strcmp(cl.command, "test") == 0) logger_set_sinks(LOGGER_SINK_STDERR);
  http_global_init();
  cli_transport_snapshot_take();
  // Options may stand before the command word: the dispatcher gets the
  // vector from the command word on.
  int result = debug_cli_dispatch(cl.argc - cl.command_index, cl.argv + cl.command_index);
  http_global_cleanup();
  return debug_cli_usage_error_reached() ? 1 : result;
}

int dispatch(const command_line &cl) {
  const std::string cmd = cl.command;
  if (cmd == "daemon") return daemon_run(cl.verbose);
  // A one-shot command has no handlers of its own: a stop signal ends it as
  // it would any program.
  daemon_signals_release();
  if (cmd == "check") return cli_check_config(cl.verbose);
  if (cmd == "ct_flush") return run_ct_flush();
  if (cmd == "dns_restore") return run_dns_restore();
  if (cmd == "restore_to_default" || cmd == "reset_defaults") return run_restore_defaults();
  if (cmd == "decode-vpn") return cli_decode_vpn(cl.argc, cl.argv);
  if (cmd == "premium-interface-list") return run_premium_interface_list();
  if (cmd == "premium-interface-source") return run_premium_interface_show(cl, false);
  if (cmd == "premium-interface-state") return run_premium_interface_show(cl, true);
  if (cmd == "premium-country-list") return run_premium_country_list(cl);
  if (cmd == "import-interface") return run_import_interface(cl);
  if (forwarded(cl.command)) return run_forwarded(cl);
  fprintf(stderr, "Unknown command: %s\n", cl.command);
  fprintf(stderr, "Use '%s --help' for usage information\n", cl.program);
  return 1;
}

int run(int argc, char **argv) {
  command_line cl;
  cl.argc = argc;
  cl.argv = argv;
  if (argc > 0 && argv[0]) cl.program = argv[0];

  startup_settings_apply();

  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (strcmp(arg, "-v") == 0) {
      cl.verbose = true;
    } else if (strcmp(arg, "-q") == 0) {
      cl.quiet = true;
    } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
      cli_usage(cl.program);
      return 0;
    } else if (strcmp(arg, "--version") == 0) {
      printf("Kestrelix v%s\n", KX_VERSION);
      return 0;
    } else if (arg[0] != '-' && !cl.command) {
      cl.command = arg;
      cl.command_index = i;
    }
  }
  if (cl.verbose)
    logger_set_level(LOG_LEVEL_DEBUG);
  else if (cl.quiet)
    logger_set_level(LOG_LEVEL_ERR);

  if (!cl.command) {
    cli_usage(cl.program);
    return 1;
  }
  int status = dispatch(cl);
  // A one-shot command that reached work this build does not have has not
  // done its job. The daemon's status is that of its own stop: what it could
  // not do while running was logged when it happened.
  if (status == 0 && strcmp(cl.command, "daemon") != 0 && feature_unavailable_reached()) status = 1;
  return status;
}

}  // namespace

int main_run(int argc, char **argv) {
  malloc_policy_apply();
  // Before any allocation that might be refused; the daemon adds its stop.
  out_of_memory_install();
  daemon_install_layer_hooks();
  openlog("kestrelix", LOG_PID | LOG_NDELAY, LOG_DAEMON);
  int status = run(argc, argv);
  fflush(stdout);
  logger_shutdown();
  closelog();
  // A worker let go (abandoned at the stop, a deferred request still
  // running, a resolver past its deadline) may still use the process-wide
  // state that exit's destructors would free.
  if (worker_thread_any_let_go()) process_exit_without_destructors(status);
  return status;
}
