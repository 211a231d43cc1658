// The read-only methods of the bus object (see status_methods.h). All answer
// at once on the loop thread except get_logs, whose worker reads the log.
#include "daemon/status_methods.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>

#include "apply/bootstrap_runtime.h"
#include "apply/helper_launch.h"
#include "apply/singbox_process.h"
#include "components/component_versions.h"
#include "components/fptn_manager.h"
#include "components/installed_packages.h"
#include "components/zapret2_manager.h"
#include "config/config_loader.h"
#include "config/custom_inbounds.h"
#include "config/status_cache.h"
#include "core/device_identity.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/http_transport_state.h"
#include "core/interface_control.h"
#include "core/json_helpers.h"
#include "core/log_reader.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "core/redact.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "core/version.h"
#include "daemon/daemon_settings.h"
#include "core/daemon_state.h"
#include "daemon/status_reply.h"
#include "daemon/ubus_deferred.h"
#include "daemon/ubus_reply.h"
#include "daemon/worker_slot.h"
#include "firewall/dscp_capture.h"
#include "firewall/nft_manager.h"
#include "health/failover_state.h"
#include "platform/blobmsg_json.h"
#include "platform/fallible_alloc.h"
#include "platform/ubus_client.h"
#include "platform/unique_file.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr const char *kStatusDocument = "/tmp/kestrelix/status.json";
constexpr const char *kOutboundsFileName = "/30-outbounds.json";  // in the live configuration
constexpr const char *kXrayInboundsFile = "/tmp/kestrelix/xray.d/10-inbounds.json";
constexpr const char *kLeasesFile = "/tmp/dhcp.leases";
constexpr const char *kDscpLogPath = "/tmp/kestrelix/dscp_check.log";
constexpr const char *kOpenfluxPathDefault = "/usr/bin/universal-bypass-tool";
constexpr const char *kCustomConfigDirDefault = "/etc/kestrelix/sing-box.d";
constexpr size_t kLogBufferSize = 256 * 1024;
constexpr int kLogLines = 500;

int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }

bool marker_set(int marker) { return runtime_state_get_marker(marker) == 1; }

json_ptr read_json_object_file(const char *path) {
  std::optional<std::string> text = file_read_all(path);
  if (!text) return nullptr;
  return json_parse_object_strict(*text);
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers.

const char *json_get_string_or_empty(json_object *obj, const char *key) {
  const char *s = obj ? json_get_string(obj, key) : nullptr;
  return s ? s : "";
}

int path_is_executable(const char *path) { return path && *path && access(path, X_OK) == 0 ? 1 : 0; }

json_ptr component_versions_read() {
  component_versions_validate();
  std::optional<std::string> text = runtime_state_get_component_versions();
  if (!text) return nullptr;
  return json_parse_object_strict(*text);
}


// ---------------------------------------------------------------------------
// status

int ubus_handle_status(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, const blob_attr *) {
  return ubus_reply_buf(ctx, req, status_reply_current());
}

// ---------------------------------------------------------------------------
// system_info, check_installed

namespace {

std::string openwrt_release() {
  std::optional<std::string> text = file_read_all("/etc/openwrt_release");
  if (!text) return "unknown";
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("DISTRIB_RELEASE=", 0) != 0) continue;
    std::string v = line.substr(16);
    if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v.empty() ? "unknown" : v;
  }
  return "unknown";
}

// Components found through the package manager are empty when it cannot
// tell: a reply leaves them out rather than reporting them as missing.
struct components_installed_t {
  std::optional<bool> opera, xray, fptn, marrowby_bridge, kestrelix_tg, amnezia_premium_importer;
  bool trusttunnel = false, openflux = false, naive = false, zapret = false, zapret2 = false;
  bool youtubeunblock = false;
};

std::optional<bool> package_installed(const char *package) {
  int rc = opkg_is_installed(package);
  if (rc < 0) return std::nullopt;
  return rc == 1;
}

void add_installed(blob_buf *b, const char *name, const std::optional<bool> &installed) {
  if (installed) blobmsg_add_bool(b, name, *installed);
}

// The presence of /etc/init.d/zapret, re-probed after 60 s (loop thread).
bool zapret_present_cached() {
  static bool valid = false, present = false;
  static int64_t probed_at = 0;
  int64_t now = now_seconds();
  if (!valid || now < probed_at || now - probed_at >= 60) {
    present = access("/etc/init.d/zapret", F_OK) == 0;
    probed_at = now;
    valid = true;
  }
  return present;
}

void components_installed_probe(components_installed_t *out) {
  *out = components_installed_t{};
  std::string tt = config_get_engine_path("trusttunnel_path", "/usr/bin/trusttunnel_client");
  std::string of = config_get_engine_path("openflux_path", kOpenfluxPathDefault);
  std::string nv = config_get_engine_path("naive_path", "/usr/bin/naive");
  out->opera = package_installed("opera-proxy");
  out->xray = package_installed("xray-core");
  out->trusttunnel = path_is_executable(tt.c_str());
  out->openflux = path_is_executable(of.c_str());
  out->naive = path_is_executable(nv.c_str());
  out->fptn = package_installed("fptn-client");
  out->marrowby_bridge = package_installed("marrowby-bridge");
  out->zapret = zapret_present_cached();
  out->zapret2 = zapret2_init_script_exists() == 1;
  std::string found;
  out->youtubeunblock = find_executable_in_path("youtubeUnblock", found, FILE_PATH_MAX) == 1;
  out->kestrelix_tg = package_installed("kestrelix-tg");
  out->amnezia_premium_importer = package_installed("amnezia-premium-importer");
}

}  // namespace

int ubus_handle_system_info(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                            const blob_attr *) {
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_string(&b, "kestrelix_version", KX_VERSION);
  blobmsg_add_bool(&b, "daemon_mode", daemon_mode.load() != 0);
  char model[256] = "";
  if (!device_board_model(model, sizeof model) || model[0] == '\0') snprintf(model, sizeof model, "unknown");
  blobmsg_add_string(&b, "device_model", model);
  char board[128] = "";
  if (device_board_name(board, sizeof board) && board[0]) blobmsg_add_string(&b, "board", board);
  struct utsname u {};
  if (uname(&u) == 0) {
    blobmsg_add_string(&b, "kernel", u.release);
    blobmsg_add_string(&b, "arch", u.machine);
  }
  blobmsg_add_string(&b, "openwrt_version", openwrt_release().c_str());
  char mac[32] = "";
  if (device_mac(mac, sizeof mac) && mac[0]) blobmsg_add_string(&b, "lan_mac", mac);
  if (json_ptr versions = component_versions_read()) {
    // While the package manager cannot tell, the importer's version is
    // neither reported nor dropped from the cache.
    std::optional<bool> importer = package_installed("amnezia-premium-importer");
    std::vector<std::string> stale;
    json_object_object_foreach(versions.get(), key, value) {
      if (!json_object_is_type(value, json_type_string) || json_object_get_string_len(value) == 0) continue;
      if (strcmp(key, "kestrelix") == 0) continue;
      if (strcmp(key, "amnezia_premium_importer") == 0 && importer != true) {
        if (importer) stale.emplace_back(key);
        continue;
      }
      char name[64];
      snprintf(name, sizeof name, "%s_version", key);
      blobmsg_add_string(&b, name, json_object_get_string(value));
    }
    if (!stale.empty()) component_versions_delete(stale);
  }
  return ubus_reply_buf(ctx, req, b);
}

int ubus_handle_check_installed(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                const blob_attr *) {
  components_installed_t c;
  components_installed_probe(&c);
  // A versions cache naming components that are gone is dropped now, not at
  // the next read of the versions.
  component_versions_validate();
  blob_buf b;
  blobmsg_buf_init(&b);
  add_installed(&b, "opera", c.opera);
  add_installed(&b, "xray", c.xray);
  blobmsg_add_bool(&b, "zapret2", c.zapret2);
  blobmsg_add_bool(&b, "trusttunnel", c.trusttunnel);
  blobmsg_add_bool(&b, "openflux", c.openflux);
  blobmsg_add_bool(&b, "naive", c.naive);
  add_installed(&b, "fptn", c.fptn);
  add_installed(&b, "marrowby_bridge", c.marrowby_bridge);
  blobmsg_add_bool(&b, "youtubeunblock", c.youtubeunblock);
  add_installed(&b, "kestrelix_tg", c.kestrelix_tg);
  add_installed(&b, "amnezia_premium_importer", c.amnezia_premium_importer);
  return ubus_reply_buf(ctx, req, b);
}

int ubus_handle_notification_transport(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                       const blob_attr *) {
  std::optional<std::string> url = bootstrap_runtime_proxy_url();
  bool active = url && !url->empty();
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_bool(&b, "bootstrap_active", active);
  // A local proxy URL carries no credentials; reduced all the same so none can leak.
  if (active) blobmsg_add_string(&b, "proxy_url", kx_redact_url(*url).c_str());
  return ubus_reply_buf(ctx, req, b);
}

// ---------------------------------------------------------------------------
// services_status

namespace {

std::string uci_kx(const char *section, const char *option, size_t size) {
  std::string v;
  if (kx_uci_get("kestrelix", section, option, v) != 0) v.clear();
  return v.substr(0, size - 1);
}
std::string uci_kx(const char *section, const char *option) { return uci_kx(section, option, 256); }

int services_section_needs_cb(const char *name, void *user) {
  services_needs *n = static_cast<services_needs *>(user);
  std::string enabled = uci_kx(name, "enabled");
  if (!enabled.empty() && enabled != "1") return 0;
  std::string type = uci_kx(name, "connection_type");
  if (type.empty()) type = uci_kx(name, "type");
  if (type.empty()) type = "proxy";
  if (type == "block") return 0;
  std::string pct = uci_kx(name, "proxy_config_type", 64);
  std::string cpt = uci_kx(name, "chain_proxy_type", 64);
  std::string ps = uci_kx(name, "proxy_string", 1024);
  // A section may reach the local Opera proxy through any of its outbound
  // texts, the reserve's included.
  std::string outbounds[3] = {uci_kx(name, "outbound_json", 2048), uci_kx(name, "chain_outbound_json", 2048), {}};
  std::string ftype, fpt;
  if (uci_kx(name, "failover_enabled") == "1") {
    ftype = uci_kx(name, "failover_type");
    if (ftype.empty()) ftype = "proxy";
    fpt = uci_kx(name, "failover_proxy_type", 64);
    outbounds[2] = uci_kx(name, "failover_outbound_json", 2048);
  }
  bool *flag = n->flag;
  if (pct == "xray" || cpt == "xray" || fpt == "xray") flag[SERVICE_NEED_XRAY] = true;
  if (pct == "trusttunnel" || cpt == "trusttunnel") flag[SERVICE_NEED_TRUSTTUNNEL] = true;
  if (pct == "openflux") flag[SERVICE_NEED_OPENFLUX] = true;
  if (ps.rfind("naive+", 0) == 0 || pct == "naive") flag[SERVICE_NEED_NAIVE] = true;
  if (pct == "fptn" || (ftype != "vpn" && fpt == "fptn")) flag[SERVICE_NEED_FPTN] = true;
  if (strcmp(name, "opera") == 0 || pct == "opera") flag[SERVICE_NEED_OPERA] = true;
  for (const std::string &text : outbounds)
    if (status_is_opera_proxy_url(text.c_str())) flag[SERVICE_NEED_OPERA] = true;
  for (int i = 0; i < SERVICE_NEED_OPERA + 1; ++i)
    if (!flag[i]) return 0;
  return 1;
}

void services_applied_needs(services_needs *out) {
  *out = services_needs{};
  json_ptr doc = read_json_object_file(env_path(kStatusDocument).c_str());
  json_object *globals = doc ? json_get_or_add_object(doc.get(), "_globals", false) : nullptr;
  if (!globals) return;
  static const char *const keys[SERVICE_NEED_COUNT] = {"xray_needed", "trusttunnel_needed", "openflux_needed",
                                                       "naive_needed", "fptn_needed", "opera_needed",
                                                       "zapret2_needed"};
  for (int i = 0; i < SERVICE_NEED_COUNT; ++i) {
    json_object *v = nullptr;
    out->flag[i] = json_object_object_get_ex(globals, keys[i], &v) && json_object_is_type(v, json_type_boolean) &&
                   json_object_get_boolean(v);
  }
}

}  // namespace

bool services_runtime_applied() {
  if (access(env_path(kStatusDocument).c_str(), F_OK) != 0) return false;
  if (singbox_is_running() != 1) return false;
  return !marker_set(RUNTIME_MARKER_EMPTY_CONFIG_RETRY) && !marker_set(RUNTIME_MARKER_CONFIG_INVALID);
}

services_need_flags services_status_need_flags(bool runtime_applied, const bootstrap_runtime_helper_view &bootstrap) {
  services_need_flags f;
  if (runtime_applied) services_applied_needs(&f.applied);
  kx_uci_foreach_section("kestrelix", "section", services_section_needs_cb, &f.needed);
  for (int i = 0; i < SERVICE_NEED_OPERA + 1; ++i) f.needed.flag[i] = f.needed.flag[i] || f.applied.flag[i];
  // The bootstrap runtime's own proxies may route through xray without any
  // section of the configuration doing so.
  if (bootstrap.active && (bootstrap.xray_planned || bootstrap.xray_bridge_ready)) {
    f.needed.flag[SERVICE_NEED_XRAY] = true;
    f.applied.flag[SERVICE_NEED_XRAY] = true;
  }
  f.needed.flag[SERVICE_NEED_ZAPRET2] = false;
  kx_uci_foreach_section("kestrelix", "section", services_section_needs_cb, &f.configured);
  return f;
}

int ubus_handle_services_status(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                const blob_attr *) {
  bool nfqws = process_is_running("nfqws") == 1;
  bool nfqws2 = process_is_running("nfqws2") == 1;
  bool singbox = singbox_is_running() == 1;

  const services_need_flags f =
      services_status_need_flags(services_runtime_applied(), bootstrap_runtime_helper_snapshot());
  components_installed_t inst;
  components_installed_probe(&inst);
  const std::string openflux = config_get_engine_path("openflux_path", kOpenfluxPathDefault);

  struct row {
    const char *name;
    bool running;
    int need;
    std::optional<bool> installed;
  };
  const row rows[] = {
      {"xray", process_is_running("xray") == 1, SERVICE_NEED_XRAY, inst.xray},
      {"trusttunnel", process_is_running("trusttunnel_client") == 1, SERVICE_NEED_TRUSTTUNNEL, inst.trusttunnel},
      {"openflux", openflux_any_instance_running(openflux.c_str()) == 1, SERVICE_NEED_OPENFLUX, inst.openflux},
      {"naive", process_is_running("naive") == 1, SERVICE_NEED_NAIVE, inst.naive},
      {"fptn", fptn_any_instance_running() == 1, SERVICE_NEED_FPTN, inst.fptn},
      {"opera", process_is_running("opera-proxy") == 1, SERVICE_NEED_OPERA, inst.opera},
  };
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_bool(&b, "sing_box", singbox);
  for (const row &r : rows) {
    std::string n = r.name;
    blobmsg_add_bool(&b, n.c_str(), r.running);
    blobmsg_add_bool(&b, (n + "_needed").c_str(), f.needed.flag[r.need]);
    blobmsg_add_bool(&b, (n + "_configured_needed").c_str(), f.configured.flag[r.need]);
    blobmsg_add_bool(&b, (n + "_applied_needed").c_str(), f.applied.flag[r.need]);
    add_installed(&b, (n + "_installed").c_str(), r.installed);
  }
  blobmsg_add_bool(&b, "zapret", nfqws);
  blobmsg_add_bool(&b, "zapret_needed", false);
  blobmsg_add_bool(&b, "zapret_installed", inst.zapret);
  blobmsg_add_bool(&b, "zapret2", nfqws2);
  blobmsg_add_bool(&b, "zapret2_needed", f.needed.flag[SERVICE_NEED_ZAPRET2]);
  blobmsg_add_bool(&b, "zapret2_installed", inst.zapret2);
  blobmsg_add_bool(&b, "zapret_any", nfqws || nfqws2);
  return ubus_reply_buf(ctx, req, b);
}

// ---------------------------------------------------------------------------
// Applied outbounds, transport, status document, processes.

int ubus_handle_transports(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                           const blob_attr *) {
  blob_buf b;
  blobmsg_buf_init(&b);
  json_ptr doc = read_json_object_file(env_path(std::string(SINGBOX_CONFIG_DIR) + kOutboundsFileName).c_str());
  json_object *outbounds = nullptr;
  if (doc && json_object_object_get_ex(doc.get(), "outbounds", &outbounds) &&
      json_object_is_type(outbounds, json_type_array)) {
    size_t n = json_object_array_length(outbounds);
    for (size_t i = 0; i < n; ++i) {
      json_object *o = json_object_array_get_idx(outbounds, i);
      const char *tag = json_object_is_type(o, json_type_object) ? json_get_string(o, "tag") : nullptr;
      if (!tag) continue;
      const char *type = json_get_string(o, "type");
      const char *server = json_get_string(o, "server");
      const char *transport = "tcp";
      if (!(type && strcmp(type, "socks") == 0 && server && strcmp(server, "127.0.0.2") == 0)) {
        json_object *t = nullptr;
        if (json_object_object_get_ex(o, "transport", &t) && json_object_is_type(t, json_type_object)) {
          if (const char *tt = json_get_string(t, "type")) transport = tt;
        }
      }
      blobmsg_add_string(&b, tag, transport);
    }
  }
  return ubus_reply_buf(ctx, req, b);
}

int ubus_handle_http_transport(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                               const blob_attr *) {
  http_transport_info_t info;
  if (http_transport_get_info(&info) != 0) return KX_UBUS_UNKNOWN_ERROR;
  const char *state = "unknown", *route = "none", *api = "none";
  switch (info.state) {
    case HTTP_TRANSPORT_CHECKING: state = "checking"; break;
    case HTTP_TRANSPORT_DIRECT_PRIMARY: state = "direct_primary"; route = "direct"; api = "primary"; break;
    case HTTP_TRANSPORT_DIRECT_FALLBACK: state = "direct_fallback"; route = "direct"; api = "fallback"; break;
    case HTTP_TRANSPORT_BOOTSTRAP_PRIMARY: state = "bootstrap_primary"; route = "bootstrap"; api = "primary"; break;
    case HTTP_TRANSPORT_BOOTSTRAP_FALLBACK: state = "bootstrap_fallback"; route = "bootstrap"; api = "fallback"; break;
    case HTTP_TRANSPORT_UNAVAILABLE: state = "unavailable"; break;
    default: break;
  }
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_string(&b, "state", state);
  blobmsg_add_string(&b, "route", route);
  blobmsg_add_string(&b, "api", api);
  blobmsg_add_bool(&b, "usable", info.usable);
  // The detail is a proxy URL: only its scheme, host and port ever leave.
  if (!info.detail.empty()) blobmsg_add_string(&b, "proxy_url", kx_redact_url(info.detail).c_str());
  return ubus_reply_buf(ctx, req, b);
}

int ubus_handle_section_status(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                               const blob_attr *) {
  return ubus_reply_json(ctx, req, status_read_with_failover_state());
}

int ubus_handle_singbox_status(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                               const blob_attr *) {
  bool running = singbox_is_running() == 1;
  bool enabled = path_is_executable("/etc/rc.d/S99sing-box");
  const char *status = enabled ? (running ? "running & enabled" : "stopped but enabled")
                               : (running ? "running but disabled" : "stopped & disabled");
  char servers[512] = "";
  bool dns = kx_uci_get_list("dhcp", "@dnsmasq[0]", "server", servers, sizeof servers) == 0 &&
             strstr(servers, "127.0.0.42") != nullptr;
  json_ptr versions = component_versions_read();
  json_ptr out(json_object_new_object());
  if (!out) return KX_UBUS_UNKNOWN_ERROR;
  json_object_object_add(out.get(), "running", json_object_new_int(running ? 1 : 0));
  json_object_object_add(out.get(), "enabled", json_object_new_int(enabled ? 1 : 0));
  json_object_object_add(out.get(), "status", json_object_new_string(status));
  json_object_object_add(out.get(), "dns_configured", json_object_new_int(dns ? 1 : 0));
  json_add_string_or_empty(out.get(), "version", json_get_string_or_empty(versions.get(), "sing_box"));
  return ubus_reply_json(ctx, req, std::move(out));
}

int ubus_handle_xray_status(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                            const blob_attr *) {
  bool running = process_is_running("xray") == 1;
  std::vector<int> ports;
  json_ptr doc = read_json_object_file(kXrayInboundsFile);
  json_object *inbounds = nullptr;
  if (doc && json_object_object_get_ex(doc.get(), "inbounds", &inbounds) &&
      json_object_is_type(inbounds, json_type_array)) {
    size_t n = json_object_array_length(inbounds);
    for (size_t i = 0; i < n; ++i) {
      json_object *in = json_object_array_get_idx(inbounds, i);
      json_object *port = nullptr;
      if (!json_object_is_type(in, json_type_object) || !json_object_object_get_ex(in, "port", &port) ||
          !json_object_is_type(port, json_type_int))
        continue;
      int64_t p = json_object_get_int64(port);
      if (p > 0 && p <= 65535) ports.push_back(static_cast<int>(p));
    }
  }
  bool ports_ok = running && !ports.empty();
  for (size_t i = 0; ports_ok && i < ports.size(); ++i) ports_ok = tcp_port_listening("127.0.0.2", ports[i]);
  json_ptr versions = component_versions_read();
  json_ptr out(json_object_new_object());
  if (!out) return KX_UBUS_UNKNOWN_ERROR;
  json_object_object_add(out.get(), "running", json_object_new_int(running ? 1 : 0));
  json_object_object_add(out.get(), "ports_ok", json_object_new_int(ports_ok ? 1 : 0));
  json_object_object_add(out.get(), "proxy_count", json_object_new_int(static_cast<int>(ports.size())));
  json_add_string_or_empty(out.get(), "version", json_get_string_or_empty(versions.get(), "xray"));
  return ubus_reply_json(ctx, req, std::move(out));
}

int ubus_handle_dhcp_leases(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                            const blob_attr *) {
  blob_buf b;
  blobmsg_buf_init(&b);
  const size_t list = blobmsg_open_array(&b, "leases");
  bool truncated = false;
  if (unique_file f{fopen(kLeasesFile, "re")}) {
    char line[512];
    size_t read = 0;
    while (fgets(line, sizeof line, f.get())) {
      // At most what one reply carries is read, and the reply takes no
      // lease past its room: one more adds 300 bytes at most.
      read += strlen(line);
      if (read > DHCP_LEASES_MAX || b.buf.size() > DHCP_LEASES_MAX) {
        truncated = true;
        break;
      }
      char mac[32] = "", ip[64] = "", host[128] = "";
      if (sscanf(line, "%*d %31s %63s %127s", mac, ip, host) < 2) continue;
      const size_t lease = blobmsg_open_table(&b, nullptr);
      blobmsg_add_string(&b, "ip", ip);
      blobmsg_add_string(&b, "mac", mac);
      if (host[0] && strcmp(host, "*") != 0) blobmsg_add_string(&b, "hostname", host);
      blobmsg_close_table(&b, lease);
    }
  }
  blobmsg_close_array(&b, list);
  if (truncated) blobmsg_add_bool(&b, "truncated", true);
  return ubus_reply_buf(ctx, req, b);
}

int ubus_handle_nft_tables(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                           const blob_attr *) {
  bool exists = nft_table_exists("kestrelix") == 1;
  int chains = nft_count_chains("inet", "kestrelix");
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_bool(&b, "kestrelix_table", exists);
  blobmsg_add_u32(&b, "chains", static_cast<uint32_t>(chains < 0 ? 0 : chains));
  return ubus_reply_buf(ctx, req, b);
}

// ---------------------------------------------------------------------------
// custom_inbounds_status

json_ptr custom_inbounds_collect(const std::string &dir) {
  json_ptr out = json_ok_object(true);
  json_ptr entries(json_object_new_array());
  if (!out || !entries) return nullptr;
  std::set<std::string> seen;
  custom_inbounds_visit(dir, FILE_READ_ALL_MAX, nullptr, [&](const char *, const char *tag, json_object *in) {
    if (!seen.insert(tag).second) return;
    std::string type = json_get_string_or_empty(in, "type");
    std::string transport;
    json_object *t = nullptr;
    if (json_object_object_get_ex(in, "transport", &t) && json_object_is_type(t, json_type_object))
      transport = json_get_string_or_empty(t, "type");
    else if (type == "vless" || type == "vmess" || type == "trojan")
      transport = "tcp";
    json_object *port = nullptr;
    int64_t listen_port = 0;
    if (json_object_object_get_ex(in, "listen_port", &port) && json_object_is_type(port, json_type_int))
      listen_port = std::clamp<int64_t>(json_object_get_int64(port), 0, INT32_MAX);
    std::string display;
    if (!type.empty() && !transport.empty() && type != transport)
      display = type + "/" + transport;
    else
      display = type.empty() ? transport : type;
    if (display.size() > 255) display.resize(255);
    json_ptr entry(json_object_new_object());
    if (!entry) return;
    json_add_string_or_empty(entry.get(), "tag", tag);
    json_add_string_or_empty(entry.get(), "type", type.c_str());
    json_add_string_or_empty(entry.get(), "transport", transport.c_str());
    json_add_string_or_empty(entry.get(), "display_transport", display.c_str());
    json_add_string_or_empty(entry.get(), "listen", json_get_string_or_empty(in, "listen"));
    json_object_object_add(entry.get(), "listen_port", json_object_new_int64(listen_port));
    json_object_array_add(entries.get(), entry.release());
  });
  json_add_string_or_empty(out.get(), "custom_config_dir", dir.c_str());
  json_object_object_add(out.get(), "count", json_object_new_int(static_cast<int>(json_object_array_length(entries.get()))));
  json_object_object_add(out.get(), "entries", entries.release());
  return out;
}

int ubus_handle_custom_inbounds_status(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                       const blob_attr *) {
  json_ptr out = custom_inbounds_collect(config_get_engine_path("custom_config_dir", kCustomConfigDirDefault));
  if (!out) return KX_UBUS_UNKNOWN_ERROR;
  return ubus_reply_json(ctx, req, std::move(out));
}

// ---------------------------------------------------------------------------
// DSCP capture: a short tcpdump run on the LAN interfaces.

int ubus_handle_dscp_capture_start(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                   const blob_attr *) {
  std::string error;
  int rc = dscp_capture_start(error);
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_bool(&b, "success", rc == 0);
  if (rc != 0) {
    blobmsg_add_string(&b, "error", error.c_str());
    return ubus_reply_buf(ctx, req, b);
  }
  dscp_capture_status_info st;
  dscp_capture_get_status(st);
  blobmsg_add_string(&b, "ifaces", st.ifaces.c_str());
  blobmsg_add_u32(&b, "pid_count", static_cast<uint32_t>(st.pid_count));
  blobmsg_add_u32(&b, "duration_sec", DSCP_CAPTURE_DURATION_SEC);
  blobmsg_add_string(&b, "log_path", kDscpLogPath);
  return ubus_reply_buf(ctx, req, b);
}

int ubus_handle_dscp_capture_stop(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                  const blob_attr *) {
  dscp_capture_stop();
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_bool(&b, "success", true);
  return ubus_reply_buf(ctx, req, b);
}

int ubus_handle_dscp_capture_status(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                    const blob_attr *) {
  dscp_capture_status_info st;
  dscp_capture_get_status(st);
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_bool(&b, "running", st.running);
  blobmsg_add_u32(&b, "remaining_sec", static_cast<uint32_t>(st.remaining_sec));
  blobmsg_add_u32(&b, "pid_count", static_cast<uint32_t>(st.pid_count));
  blobmsg_add_u32(&b, "log_size", static_cast<uint32_t>(st.log_size));
  blobmsg_add_string(&b, "ifaces", st.ifaces.c_str());
  blobmsg_add_string(&b, "log_path", kDscpLogPath);
  return ubus_reply_buf(ctx, req, b);
}

// ---------------------------------------------------------------------------
// get_logs

namespace {

struct log_request : ubus_deferred_item {
  std::vector<std::string> patterns;
  get_logs_result read;
  void run() override { read = get_logs_read(patterns); }
  void build_reply(blob_buf *b) override { get_logs_reply(read, b); }
};

ubus_completion_queue &log_queue() {
  static ubus_completion_queue &q = *new ubus_completion_queue(
      kModule, "get_logs ", {GET_LOGS_WORKERS_MAX, 0, GET_LOGS_WORKERS_MAX, WORKER_STACK_256K});
  return q;
}

}  // namespace

get_logs_result get_logs_read(const std::vector<std::string> &patterns) {
  get_logs_result out;
  std::vector<const char *> pats;
  for (const std::string &p : patterns) pats.push_back(p.c_str());
  // The text is read into the buffer's own string: the memory is asked for
  // once, and a refusal fails this request only.
  if (!alloc_try_reserve(&out.text, kLogBufferSize)) {
    out.result = -1;
    out.allocated = false;
    return out;
  }
  out.text.resize(kLogBufferSize);
  out.text[0] = '\0';
  if (log_reader(pats.data(), static_cast<int>(pats.size()), kLogLines, out.text.data(), kLogBufferSize) < 0) {
    out.result = -1;
    out.text.clear();
    return out;
  }
  out.text.resize(strlen(out.text.c_str()));
  return out;
}

void get_logs_reply(const get_logs_result &read, blob_buf *b) {
  if (read.result != 0) {
    blobmsg_add_bool(b, "ok", false);
    blobmsg_add_string(b, "error", read.allocated ? "Failed to read logs" : "Memory allocation failed");
    blobmsg_add_string(b, "logs", "");
  } else {
    blobmsg_add_bool(b, "ok", true);
    blobmsg_add_string(b, "logs", read.text.empty() ? "No logs found" : read.text.c_str());
  }
}

std::vector<std::string> get_logs_patterns() {
  // All nine patterns are kept: with every logging option on, the FPTN one
  // still counts.
  std::vector<std::string> out = {" kestrelix[", " kestrelix-tg[", " amnezia-premium-importer["};
  static const struct {
    const char *option;
    const char *pattern;
  } optional[] = {{"singbox_logging", "sing-box"},       {"xray_logging", "xray"},   {"trusttunnel_logging", "trusttunnel"},
                  {"openflux_logging", "openflux"}, {"naive_logging", "naive"}, {"fptn_logging", "fptn-"}};
  for (const auto &o : optional)
    if (kx_uci_get_bool("kestrelix", "engine", o.option, 0) == 1) out.emplace_back(o.pattern);
  return out;
}

int ubus_handle_get_logs(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                         const blob_attr *) {
  std::unique_ptr<log_request> item(new (std::nothrow) log_request);
  if (!item) return KX_UBUS_UNKNOWN_ERROR;
  item->patterns = get_logs_patterns();
  return log_queue().submit(ctx, req, std::move(item));
}

void ubus_log_requests_close() { log_queue().close(); }
