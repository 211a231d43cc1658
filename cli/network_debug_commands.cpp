// The network debug commands: ping_check (ICMP probes, optionally through an
// interface), clash_api (the engine's Clash API by hand) and
// bad_interface_check (the monitored interface health test).
#include <json-c/json.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/debug_commands.h"
#include "core/icmp_ping.h"
#include "core/logger.h"
#include "core/string_utils.h"
#include "core/validators.h"
#include "health/clash_api.h"
#include "health/interface_monitor.h"

namespace {

constexpr const char *kPingModule = "ping_check";
constexpr int kPingProbes = 4;
constexpr int kPingTimeoutDefaultS = 5;
constexpr int kRawCountDefault = 4;
constexpr int kRawTimeoutDefaultS = 3;
constexpr int kProxyDelayTimeoutDefaultMs = 5000;
constexpr int kGroupDelayTimeoutDefaultMs = 10000;
constexpr int kDelayTimeoutMinMs = 1000;
constexpr int kDelayTimeoutMaxMs = 60000;
constexpr size_t kClashArgMax = 256;

const char *arg(int argc, char **argv, int index) { return index < argc ? argv[index] : nullptr; }

int number_or(int argc, char **argv, int index, int fallback) {
  const char *text = arg(argc, argv, index);
  return text ? safe_atoi(text) : fallback;
}

void ping_host(int argc, char **argv) {
  const char *iface = arg(argc, argv, 2), *host = arg(argc, argv, 3);
  if (!iface || !host) {
    printf("Usage: ping_check host <interface> <ip/hostname> [timeout]\n");
    return;
  }
  const int timeout = number_or(argc, argv, 4, kPingTimeoutDefaultS);
  printf("\n[TEST] Pinging host: %s on interface %s (timeout %ds)\n", host, iface, timeout);
  const int result = ping_check(iface, host, timeout) ? 1 : 0;
  printf("Result: %d (%s)\n\n", result, result == 1 ? "REACHABLE" : "UNREACHABLE");
}

void ping_internet(int argc, char **argv) {
  const char *iface = arg(argc, argv, 2), *host = arg(argc, argv, 3);
  if (!iface || !host) {
    printf("Usage: ping_check internet <interface> <host> [timeout]\n");
    return;
  }
  const int timeout = number_or(argc, argv, 4, kPingTimeoutDefaultS);
  printf("\n[TEST] Checking internet connectivity on interface: %s to host: %s (timeout %ds)\n", iface, host, timeout);
  bool connected = false;
  if (timeout <= 0) {
    logger_log(LOG_LEVEL_ERR, kPingModule, "Invalid parameters");
  } else {
    logger_log(LOG_LEVEL_INFO, kPingModule, "Checking internet connectivity on interface %s to host %s", iface, host);
    connected = ping_check(iface, host, timeout);
    if (connected)
      logger_log(LOG_LEVEL_INFO, kPingModule, "Internet is available (host %s is reachable)", host);
    else
      logger_log(LOG_LEVEL_ERR, kPingModule, "Internet is not available (host %s is unreachable)", host);
  }
  printf("Result: %d (%s)\n\n", connected ? 1 : 0, connected ? "CONNECTED" : "DISCONNECTED");
}

void ping_stats(int argc, char **argv) {
  const char *iface = arg(argc, argv, 2), *host = arg(argc, argv, 3);
  if (!iface || !host) {
    printf("{\"success\":false,\"error\":\"Usage: ping_check stats <interface> <host> [timeout]\"}\n");
    return;
  }
  const int timeout = number_or(argc, argv, 4, kPingTimeoutDefaultS);
  double min = -1, avg = -1, max = -1, loss = 0;
  int result = 0;
  if (timeout <= 0)
    logger_log(LOG_LEVEL_ERR, kPingModule, "Invalid parameters");
  else if (!is_valid_interface_name(iface))
    logger_log(LOG_LEVEL_ERR, kPingModule, "Invalid interface name: %s", iface);
  else if (!is_valid_ipv4(host))
    logger_log(LOG_LEVEL_ERR, kPingModule, "Invalid host (only IPv4 allowed): %s", host);
  else
    result = icmp_ping(iface, host, kPingProbes, timeout, &min, &avg, &max, &loss);
  if (result == 1 && avg > 0)
    printf("{\"success\":true,\"avg_time\":%.2f,\"min_time\":%.2f,\"max_time\":%.2f,\"packet_loss\":%.1f}\n", avg, min,
           max, loss);
  else
    printf("{\"success\":false,\"error\":\"Host unreachable\"}\n");
}

void ping_raw(int argc, char **argv) {
  const char *host = arg(argc, argv, 2);
  if (!host) {
    printf("{\"success\":false,\"error\":\"Usage: ping_check raw <host> [count] [timeout]\"}\n");
    return;
  }
  const int count = number_or(argc, argv, 3, kRawCountDefault);
  const int timeout = number_or(argc, argv, 4, kRawTimeoutDefaultS);
  double min = 0, avg = 0, max = 0, loss = 0;
  const int result = icmp_ping(nullptr, host, count, timeout, &min, &avg, &max, &loss);
  if (result == 1)
    printf("{\"success\":true,\"received\":true,\"min\":%.2f,\"avg\":%.2f,\"max\":%.2f,\"loss\":%.1f}\n", min, avg, max,
           loss);
  else if (result == 0)
    printf("{\"success\":true,\"received\":false,\"loss\":100.0}\n");
  else
    printf("{\"success\":false,\"error\":\"ICMP ping failed\"}\n");
}

// --- clash_api -------------------------------------------------------------------

void print_reply(const json_ptr &reply, const char *missing) {
  if (reply)
    printf("%s\n", json_object_to_json_string_ext(reply.get(), JSON_C_TO_STRING_SPACED));
  else
    printf("{\"error\":\"%s\"}\n", missing);
}

bool clash_arg_valid(const char *text) { return text && *text && strlen(text) <= kClashArgMax; }

int clamp_delay_timeout(int argc, char **argv, int index, int fallback) {
  if (!arg(argc, argv, index)) return fallback;
  return std::clamp(safe_atoi(arg(argc, argv, index)), kDelayTimeoutMinMs, kDelayTimeoutMaxMs);
}

void clash_get_proxies() {
  if (clash_api_auto_init() != 0) {
    printf("{\"error\":\"Clash API not available\"}\n");
    return;
  }
  print_reply(clash_api_get_proxies(), "Clash API not available");
  clash_api_cleanup();
}

// get_proxy_delay and get_group_latency: a name, an optional time-out and URL.
void clash_delay(int argc, char **argv, bool group) {
  const char *name = argv[2];
  if (!clash_arg_valid(name)) {
    printf(group ? "{\"error\":\"Invalid group name\"}\n" : "{\"error\":\"Invalid proxy name\"}\n");
    return;
  }
  const int timeout =
      clamp_delay_timeout(argc, argv, 3, group ? kGroupDelayTimeoutDefaultMs : kProxyDelayTimeoutDefaultMs);
  const char *url = arg(argc, argv, 4);
  if (clash_api_auto_init() != 0) {
    printf("{\"error\":\"Failed to initialize Clash API\"}\n");
    return;
  }
  print_reply(group ? clash_api_test_group_delay(name, timeout, url) : clash_api_test_proxy_delay_json(name, timeout, url),
              "Request failed");
  clash_api_cleanup();
}

void clash_set_group_proxy(char **argv) {
  const char *group = argv[2], *proxy = argv[3];
  if (!*group || !*proxy) {
    printf("{\"error\":\"Empty group or proxy name\"}\n");
    return;
  }
  if (clash_api_auto_init() != 0) {
    printf("{\"error\":\"Failed to initialize Clash API\"}\n");
    return;
  }
  const bool ok = clash_api_select_proxy(group, proxy) == 0;
  clash_api_cleanup();
  printf(ok ? "{\"ok\":true}\n" : "{\"error\":\"Failed to select proxy\"}\n");
}

}  // namespace

void debug_cli_cmd_ping_check(int argc, char **argv) {
  const char *sub = arg(argc, argv, 1);
  if (!sub) {
    printf("Usage: ping_check <host|internet|stats> ...\n");
    return;
  }
  const struct {
    const char *word;
    void (*run)(int, char **);
  } subcommands[] = {{"host", ping_host}, {"internet", ping_internet}, {"stats", ping_stats}, {"raw", ping_raw}};
  for (const auto &s : subcommands)
    if (strcmp(sub, s.word) == 0) return s.run(argc, argv);
  printf("Unknown subcommand: %s\n", sub);
}

void debug_cli_cmd_clash_api(int argc, char **argv) {
  const char *method = arg(argc, argv, 1);
  if (!method) {
    printf("{\"error\":\"Missing Clash API method\"}\n");
    return;
  }
  if (strcmp(method, "get_proxies") == 0) return clash_get_proxies();
  if (strcmp(method, "get_proxy_delay") == 0 && argc >= 3) return clash_delay(argc, argv, false);
  if (strcmp(method, "get_group_latency") == 0 && argc >= 3) return clash_delay(argc, argv, true);
  if (strcmp(method, "set_group_proxy") == 0 && argc >= 4) return clash_set_group_proxy(argv);
  printf("{\"error\":\"Unknown Clash API method: %s\"}\n", method);
}

void debug_cli_cmd_bad_interface_check(int argc, char **argv) {
  const char *iface = arg(argc, argv, 1);
  if (iface) {
    printf("Checking interface: %s\n", iface);
    if (routing_interface_is_healthy(iface) == INTERFACE_HEALTHY)
      printf("✅ Interface %s is healthy (UP with IP address)\n", iface);
    else
      printf("❌ Interface %s has problems (DOWN or no IP)\n", iface);
    return;
  }
  printf("Checking Monitored Interfaces from UCI configuration...\n\n");
  const int result = routing_bad_interface_cli();
  if (result == 0)
    printf("\n✅ All Monitored Interfaces are healthy\n");
  else if (result == 1)
    printf("\n⚠️  Problems detected on monitored interfaces\n");
  else
    printf("\n❌ Error checking Monitored Interfaces (is monitoring enabled?)\n");
}
