// Pieces the diagnostics share (see diagnostics_common.h).
#include "cli/diagnostics_common.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "apply/config_apply_lock.h"
#include "config/config_record.h"
#include "core/bash_executor.h"
#include "core/daemon_state.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/uci_access.h"
#include "dns/dns_temporary_return.h"
#include "health/clash_api.h"
#include "health/status_document.h"

namespace {

constexpr const char *kPackage = "kestrelix";
constexpr uint32_t kDefaultTproxyMark = 0x10000;
constexpr const char *kDefaultDesyncMark = "0x40000000";
constexpr size_t kMarkTextMax = 31;
constexpr size_t kNameMax = 63;
constexpr size_t kShellCaptureMax = 255;
constexpr int kArgMax = 256;

// A mark in decimal, "0x" hexadecimal or leading-zero octal, whole text,
// 1..0xffffffff; else nothing.
std::optional<uint32_t> parse_mark(const std::string &text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || !end || *end != '\0' || text[0] == '-' || v < 1 || v > 0xffffffffULL) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::string uci_text(const char *section, const char *option, size_t max) {
  std::string value;
  if (kx_uci_get(kPackage, section, option, value) != 0) return {};
  if (value.size() > max) value.resize(max);
  return value;
}

void read_applied_marks(cli_runtime_marks *out) {
  json_ptr status = status_read_with_failover_state();
  json_object *globals = json_member(status.get(), "_globals");
  if (!json_object_is_type(globals, json_type_object)) return;
  if (json_object *m = json_member(globals, "applied_tproxy_mark")) {
    int64_t v = json_object_get_int64(m);
    if (v >= 1 && v <= 0xffffffffLL) {
      out->applied_tproxy_mark = static_cast<uint32_t>(v);
      out->applied_tproxy_mark_present = true;
    }
  }
  const char *desync = json_get_string(globals, "applied_desync_mark");
  if (desync && *desync) {
    out->applied_desync_mark = std::string(desync).substr(0, kMarkTextMax);
    out->applied_desync_mark_present = true;
  }
  if (json_object *p = json_member(globals, "applied_proxy_router_traffic")) {
    out->applied_proxy_router_traffic = json_object_get_boolean(p) != 0;
    out->applied_proxy_router_traffic_present = true;
  }
}

bool list_has(const cli_name_list *list, const std::string &name) {
  for (int i = 0; i < list->count; ++i)
    if (list->names[i] == name) return true;
  return false;
}

void list_add(cli_name_list *list, const char *name) {
  list->names[list->count++] = std::string(name).substr(0, kNameMax);
}

bool section_enabled(const char *section) { return kx_uci_get_bool(kPackage, section, "enabled", 1) == 1; }

}  // namespace

int cli_diagnostics_runtime_config_load(singbox_runtime_view *view) {
  if (!view) return -1;
  if (!config_apply_trylock()) return CLI_RUNTIME_CHANGING;
  int rc = singbox_runtime_config_load(view);
  config_apply_unlock();
  return rc;
}

cli_runtime_config_state cli_diagnostics_runtime_config_state(int load_result, const singbox_runtime_view &view) {
  cli_runtime_config_state s;
  s.changing = load_result == CLI_RUNTIME_CHANGING;
  s.available = load_result == 0 && view.files_seen > 0;
  s.valid = s.available && view.files_invalid == 0;
  return s;
}

void cli_diagnostics_runtime_marks(cli_runtime_marks *out) {
  if (!out) return;
  *out = cli_runtime_marks{};
  out->configured_tproxy_mark = parse_mark(uci_text("engine", "tproxy_mark", kMarkTextMax)).value_or(kDefaultTproxyMark);
  out->applied_tproxy_mark = out->configured_tproxy_mark;
  out->configured_proxy_router_traffic = kx_uci_get_bool(kPackage, "engine", "proxy_router_traffic", 0) == 1;
  out->applied_proxy_router_traffic = out->configured_proxy_router_traffic;
  std::string desync = uci_text("engine", "desync_mark", kMarkTextMax);
  out->configured_desync_mark = desync.empty() ? kDefaultDesyncMark : desync;
  out->applied_desync_mark = out->configured_desync_mark;
  read_applied_marks(out);
}

int cli_diagnostics_tproxy_port() {
  int port = 0;
  if (dns_live_tproxy_port(&port) == 1) return port;
  return static_cast<int>(CONFIG_TPROXY_PORT);
}

int cli_diagnostics_ipv6_in_fakeip_range(const char *text) {
  in6_addr addr{}, range{};
  if (!text || inet_pton(AF_INET6, text, &addr) != 1) return 0;
  inet_pton(AF_INET6, "2001:2::", &range);
  return memcmp(addr.s6_addr, range.s6_addr, 6) == 0 ? 1 : 0;
}

int cli_diagnostics_ipv4_in_fakeip_range(const char *text) {
  in_addr addr{};
  if (!text || inet_pton(AF_INET, text, &addr) != 1) return 0;
  // 198.18.0.0/15
  return (ntohl(addr.s_addr) & 0xfffe0000u) == 0xc6120000u ? 1 : 0;
}

int cli_diagnostics_arg_is_valid(const char *text) {
  return text && *text && strnlen(text, kArgMax + 1) <= static_cast<size_t>(kArgMax) ? 1 : 0;
}

void cli_diagnostics_clash_release() {
  if (daemon_mode.load() == 0) clash_api_cleanup();
}

int timespec_elapsed_ms(const timespec *from, const timespec *to) {
  if (!from || !to) return 0;
  int64_t ms = (static_cast<int64_t>(to->tv_sec) - from->tv_sec) * 1000 + (to->tv_nsec - from->tv_nsec) / 1000000;
  return static_cast<int>(static_cast<int32_t>(ms));
}

int monotonic_elapsed_ms(const timespec *from) {
  if (!from) return -1;
  const int64_t now = env_monotonic_ns();
  const int64_t then = static_cast<int64_t>(from->tv_sec) * 1000000000 + from->tv_nsec;
  const int64_t ms = (now - then) / 1000000;
  return ms < 0 || ms > INT32_MAX ? -1 : static_cast<int>(ms);
}

int transport_is_udp_word(const char *word) {
  if (!word) return 0;
  return strcmp(word, "quic") == 0 || strcmp(word, "kcp") == 0 || strcmp(word, "mkcp") == 0 ? 1 : 0;
}

std::string cli_diagnostics_dns_kind(const char *type) {
  if (!type || !*type) return {};
  const char *kind = dns_type_from_transport(type);
  return kind && *kind ? kind : type;
}

json_ptr subscription_filter_status_load(const char *key) {
  if (!key || !*key) return nullptr;
  std::string path = env_path("/tmp/kestrelix/subscription_filters_") + key + ".json";
  std::optional<std::string> text = file_read_all(path.c_str());
  return text ? json_parse_object_strict(*text) : nullptr;
}

int cli_diagnostics_shell_capture(const char *command, std::string *out, int timeout_s) {
  if (out) out->clear();
  std::string captured;
  int rc = bash_executor_run_timeout(command ? std::string(command) : std::string(), timeout_s, &captured,
                                     kShellCaptureMax);
  if (rc < 0) return -1;
  if (out) *out = captured;
  return static_cast<int>(captured.size());
}

int cli_diagnostics_section_not_block(const char *section) {
  std::string value;
  if (kx_uci_get(kPackage, section, "connection_type", value) == 0) return value == "block" ? 0 : 1;
  if (kx_uci_get(kPackage, section, "type", value) == 0 && value == "block") return 0;
  return 1;
}

int cli_diagnostics_collect_enabled_section(const char *section, void *user) {
  auto *list = static_cast<cli_name_list *>(user);
  if (!section || !list || !section_enabled(section) || list->count >= CLI_SECTION_LIST_MAX) return 0;
  list_add(list, section);
  return 0;
}

int cli_diagnostics_collect_routed_section(const char *section, void *user) {
  if (!section || !cli_diagnostics_section_not_block(section)) return 0;
  return cli_diagnostics_collect_enabled_section(section, user);
}

int cli_diagnostics_collect_endpoint_host(const char *section, void *user) {
  auto *list = static_cast<cli_name_list *>(user);
  if (!list) return 0;
  if (list->count >= CLI_NAME_LIST_MAX) return -1;
  std::string host;
  if (!section || kx_uci_get("network", section, "endpoint_host", host) != 0) return 0;
  if (host.size() > kNameMax) host.resize(kNameMax);
  if (!host.empty() && !list_has(list, host)) list_add(list, host.c_str());
  return 0;
}

int cli_diagnostics_collect_endpoint_host_typed(const char *section, const char *, void *user) {
  return cli_diagnostics_collect_endpoint_host(section, user);
}

int cli_diagnostics_collect_fakeip_flags(const char *section, void *user) {
  auto *flags = static_cast<cli_fakeip_flags *>(user);
  if (!section || !flags || !section_enabled(section) || !cli_diagnostics_section_not_block(section)) return 0;
  if (kx_uci_get_bool(kPackage, section, "disable_fakeip", 0) == 1) return 0;
  flags->configured = true;
  if (kx_uci_get_bool(kPackage, section, "ipv6_enabled", 0) == 1) flags->configured6 = true;
  return 0;
}

void cli_diagnostics_add_dns_server_keys(json_object *obj, const char *prefix, const singbox_dns_server_info &info) {
  if (!obj || !prefix) return;
  auto key = [prefix](const char *word) { return std::string(prefix).append("_").append(word).substr(0, 95); };
  const bool f = info.found;
  json_object_object_add(obj, key("present").c_str(), json_object_new_boolean(f));
  json_object_object_add(obj, key("type").c_str(),
                         json_object_new_string(f ? cli_diagnostics_dns_kind(info.type.c_str()).c_str() : ""));
  json_object_object_add(obj, key("server").c_str(), json_object_new_string(f ? info.server.c_str() : ""));
  json_object_object_add(obj, key("server_port").c_str(), json_object_new_int(f ? info.server_port : 0));
  json_object_object_add(obj, key("path").c_str(), json_object_new_string(f ? info.path.c_str() : ""));
  json_object_object_add(obj, key("detour").c_str(), json_object_new_string(f ? info.detour.c_str() : ""));
  json_object_object_add(obj, key("domain_resolver").c_str(),
                         json_object_new_string(f ? info.domain_resolver.c_str() : ""));
}

void cli_diagnostics_print_json(json_object *obj) {
  if (!obj) return;
  printf("%s\n", json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED));
}
