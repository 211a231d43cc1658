// The pieces the check diagnostics and the global report share: the
// non-waiting snapshot of the running engine configuration, the configured
// and applied packet marks, the status document, the TPROXY port in force,
// UCI walks over the routing sections and small helpers. Nothing here prints.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/json_ptr.h"
#include "singbox/singbox_runtime_view.h"

// The result of a snapshot taken while an apply holds the config apply lock.
constexpr int CLI_RUNTIME_CHANGING = -2;

// Loads the live engine configuration into `view` without waiting for the
// config apply lock: CLI_RUNTIME_CHANGING (view untouched) while an apply
// holds it; else the loader's 0 (also with no files) or -1.
int cli_diagnostics_runtime_config_load(singbox_runtime_view *view);

// What the checks report about one snapshot.
struct cli_runtime_config_state {
  bool changing = false;   // the snapshot returned CLI_RUNTIME_CHANGING
  bool available = false;  // result 0 and at least one file
  bool valid = false;      // available and no malformed file
};
cli_runtime_config_state cli_diagnostics_runtime_config_state(int load_result, const singbox_runtime_view &view);

struct cli_runtime_marks {
  uint32_t configured_tproxy_mark = 0;
  uint32_t applied_tproxy_mark = 0;
  std::string configured_desync_mark;  // 31 characters
  std::string applied_desync_mark;     // 31 characters
  bool configured_proxy_router_traffic = false;
  bool applied_proxy_router_traffic = false;
  bool applied_tproxy_mark_present = false;
  bool applied_desync_mark_present = false;
  bool applied_proxy_router_traffic_present = false;
};
// The configured marks from UCI, the applied ones from the status
// document's "_globals" where it holds them. Never fails.
void cli_diagnostics_runtime_marks(cli_runtime_marks *out);

// The shared TPROXY listener's port: the one the running engine listens on
// (its "tproxy-in" inbound), else the configuration's port.
int cli_diagnostics_tproxy_port();

// 1 when the text parses as IPv6 and lies in the FakeIP range 2001:2::/48.
int cli_diagnostics_ipv6_in_fakeip_range(const char *text);
// 1 when the text is an IPv4 address inside the FakeIP range 198.18.0.0/15.
int cli_diagnostics_ipv4_in_fakeip_range(const char *text);

// 1 for a non-empty text of at most 256 characters.
int cli_diagnostics_arg_is_valid(const char *text);
// Outside the daemon: forgets the Clash API client's address and secret;
// inside it nothing, so the daemon's own client stays set up.
void cli_diagnostics_clash_release();

// (to - from) in ms truncated to 32 bits; 0 without `from`.
int timespec_elapsed_ms(const timespec *from, const timespec *to);
// ms from `from` to the monotonic now; -1 when the clock fails or it is negative.
int monotonic_elapsed_ms(const timespec *from);
// 1 for "quic", "kcp" and "mkcp".
int transport_is_udp_word(const char *word);
// The DNS kind of a type word: "https" -> "doh", "tls" -> "dot", "quic" ->
// "doq"; "" for none or empty; any other word itself.
std::string cli_diagnostics_dns_kind(const char *type);
// /tmp/kestrelix/subscription_filters_<key>.json as an object, or none.
json_ptr subscription_filter_status_load(const char *key);

// Runs a shell command (time-out in seconds) and keeps up to 255 bytes of
// its output; the output's length, or -1 when the command could not run.
// The exit status is not looked at.
int cli_diagnostics_shell_capture(const char *command, std::string *out, int timeout_s);

// Up to 32 names of up to 63 characters, filled by the UCI walks below.
constexpr int CLI_NAME_LIST_MAX = 32;
constexpr int CLI_SECTION_LIST_MAX = 16;
struct cli_name_list {
  std::string names[CLI_NAME_LIST_MAX];
  int32_t count = 0;
};
struct cli_fakeip_flags {
  bool configured = false;
  bool configured6 = false;
};
// kx_uci_foreach_section callbacks (0 goes on).
int cli_diagnostics_collect_enabled_section(const char *section, void *list);
int cli_diagnostics_collect_routed_section(const char *section, void *list);
int cli_diagnostics_collect_endpoint_host(const char *section, void *list);
// The same for kx_uci_foreach_section_prefix.
int cli_diagnostics_collect_endpoint_host_typed(const char *section, const char *type, void *list);
int cli_diagnostics_collect_fakeip_flags(const char *section, void *flags);
// 0 when the section's connection_type (else its type) is "block", else 1.
int cli_diagnostics_section_not_block(const char *section);

// Adds "<prefix>_present", "_type", "_server", "_server_port", "_path",
// "_detour" and "_domain_resolver" for the server.
void cli_diagnostics_add_dns_server_keys(json_object *obj, const char *prefix, const singbox_dns_server_info &info);

// Prints a JSON object pretty and spaced (two-space indentation) and a newline.
void cli_diagnostics_print_json(json_object *obj);
