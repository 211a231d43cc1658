// The DNS availability report (see dns_available_check.h).
#include "cli/dns_available_check.h"

#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "apply/bootstrap_policy.h"
#include "cli/outbound_probe_target.h"
#include "cli/diagnostics.h"
#include "cli/diagnostics_common.h"
#include "cli/dns_fallback_plan.h"
#include "cli/dns_query_timeout.h"
#include "cli/dnsmasq_upstreams.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/json_helpers.h"
#include "core/string_utils.h"
#include "core/uci_access.h"
#include "core/validators.h"
#include "dns/dns_bootstrap_recovery.h"
#include "dns/dns_candidates.h"
#include "dns/dns_client.h"
#include "dns/dns_effective.h"
#include "dns/dns_endpoints.h"
#include "dns/dns_probe_pool.h"
#include "health/clash_api.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char *kPackage = "kestrelix";
constexpr const char *kDirect = "direct-out";
// A well-known host that resolves everywhere.
constexpr const char *kProbeName = "openwrt.org";
constexpr int kQtypeA = 1;
constexpr int kDnsPort = 53;
constexpr int kRunTimeoutMs = 5000;
constexpr const char *kEngineListener = "127.0.0.42";
constexpr const char *kMainListener = "127.0.0.50";
constexpr const char *kBootstrapListener = "127.0.0.43";
constexpr const char *kWhitelistListener = "127.0.0.45";
constexpr const char *kHealthListener = "127.0.0.49";
constexpr const char *kDnsmasqListener = "127.0.0.1";
constexpr const char *kFailsafeProxy = "/usr/bin/dns-failsafe-proxy";
constexpr const char *kDefaultBootstrap = "77.88.8.8";
constexpr size_t kReplyMax = 512;
constexpr size_t kReportKeyMax = 95;

struct configured_dns {
  std::string server = "8.8.8.8", type = "udp", bootstrap_server, bootstrap_type = "udp";
  bool main_via = false, bootstrap_via = false, use_directly = false, dont_touch_dhcp = false;
  std::string main_outbound, bootstrap_outbound;
};

std::string uci_text(const char *option, size_t max, const char *def) {
  std::string v;
  if (kx_uci_get(kPackage, "engine", option, v) != 0) return def;
  return v.substr(0, max);
}

configured_dns read_configured() {
  configured_dns c;
  c.server = uci_text("dns_server", 127, "8.8.8.8");
  c.type = uci_text("dns_type", 31, "udp");
  c.bootstrap_server = uci_text("bootstrap_dns_server", 127, "");
  c.bootstrap_type = uci_text("bootstrap_dns_type", 15, "udp");
  if (!dns_type_is_valid(c.bootstrap_type.c_str())) c.bootstrap_type = "udp";
  c.main_via = kx_uci_get_bool(kPackage, "engine", "dns_main_via_outbound", 0) == 1;
  c.bootstrap_via = kx_uci_get_bool(kPackage, "engine", "dns_bootstrap_via_outbound", 0) == 1;
  c.use_directly = kx_uci_get_bool(kPackage, "engine", "use_kestrelix_dns_directly", 0) == 1;
  c.dont_touch_dhcp = kx_uci_get_bool(kPackage, "engine", "dont_touch_dhcp", 0) == 1;
  c.main_outbound = uci_text("dns_main_outbound", 127, "");
  c.bootstrap_outbound = uci_text("dns_bootstrap_outbound", 127, "");
  return c;
}

bool query(const char *server, int port, const char *transport = nullptr) {
  char out[64] = {0};
  return cli_diagnostics_dns_query_transport(kProbeName, server, port, transport, kQtypeA, out, sizeof out) == 0;
}

// A query of a listener with its latency; status 1/0, latency -1 unless it answered.
void timed_query(const char *listener, int *status, int *latency) {
  const int64_t start = env_monotonic_ns();
  *status = query(listener, kDnsPort) ? 1 : 0;
  *latency = *status ? static_cast<int>((env_monotonic_ns() - start) / 1000000) : -1;
}

const char *detour_or_direct(const std::string &d) { return d.empty() ? kDirect : d.c_str(); }

// Every candidate with a probe inbound is asked once, all at the same time,
// within one shared wait.
void probe_fallback_candidates(std::vector<dns_fallback_probe_entry> &entries, size_t count) {
  uint8_t packet[512];
  const int len = dns_build_query_packet(kProbeName, kQtypeA, 0x4b58, packet, sizeof packet);
  if (len <= 0) return;
  const int64_t start = env_monotonic_ns();
  for (size_t i = 0; i < count; ++i) {
    dns_fallback_probe_entry &e = entries[i];
    if (!e.probe_inbound) continue;
    e.status = DNS_PROBE_NO_ANSWER;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(e.probe_port));
    inet_pton(AF_INET, DNS_FALLBACK_PROBE_LISTEN, &to.sin_addr);
    const int64_t sent = env_monotonic_ns();
    e.sent_at = timespec{static_cast<time_t>(sent / 1000000000), static_cast<long>(sent % 1000000000)};
    if (sendto(fd, packet, static_cast<size_t>(len), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to) !=
        len) {
      close(fd);
      continue;
    }
    e.fd = fd;
  }
  const int64_t deadline = start + static_cast<int64_t>(dns_query_timeout_ms()) * 1000000;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<size_t> owners;
    for (size_t i = 0; i < count; ++i)
      if (entries[i].fd >= 0) fds.push_back({entries[i].fd, POLLIN, 0}), owners.push_back(i);
    if (fds.empty() || env_ms_until(deadline) < 1) break;
    int n = env_poll(fds.data(), fds.size(), deadline);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      dns_fallback_probe_entry &e = entries[owners[k]];
      uint8_t reply[kReplyMax];
      ssize_t got = recv(e.fd, reply, sizeof reply, 0);
      char answer[64] = {0};
      if (got > 0 && dns_parse_response_address(reply, static_cast<size_t>(got), kQtypeA, answer, sizeof answer) == 0) {
        e.status = DNS_PROBE_ANSWERED;
        e.latency_ms = monotonic_elapsed_ms(&e.sent_at);
      }
      close(e.fd);
      e.fd = -1;
    }
  }
  for (size_t i = 0; i < count; ++i)
    if (entries[i].fd >= 0) close(entries[i].fd), entries[i].fd = -1;
}

const char *redirect_flow(int state) {
  switch (state) {
    case DNSMASQ_REDIRECT_SINGBOX: return "singbox";
    case DNSMASQ_REDIRECT_EXPECTED: return "failsafe";
    case DNSMASQ_REDIRECT_OTHER: return "other";
    default: return "none";
  }
}

struct report {
  json_ptr obj{json_object_new_object()};
  void add_int(const char *k, int v) { json_object_object_add(obj.get(), k, json_object_new_int(v)); }
  void add_bool(const char *k, bool v) { json_object_object_add(obj.get(), k, json_object_new_boolean(v)); }
  void add_string(const char *k, const std::string &v) {
    json_object_object_add(obj.get(), k, json_object_new_string(v.c_str()));
  }
};

// The report's state, gathered step by step before it is printed.
struct dns_run {
  cli_runtime_config_state state;
  singbox_runtime_view view;
  singbox_dns_server_info main, boot, whitelist, endpoint;
  std::vector<dns_fallback_probe_entry> plan;
  size_t plan_count = 0;
  configured_dns conf;
  std::string main_detour, boot_detour;
  char eff_type[16] = "udp", eff_server[256] = "";
  bool eff_known = false;
  int bootstrap_required = 0, bootstrap_missing = 0, bootstrap_invalid = 0, bootstrap_status = -1;
  int dns_status = 0, dns_on_router = 0, dns_server_invalid = 0;
  int applied_status = 0, applied_latency = -1, applied_boot_status = 0, applied_boot_latency = -1;
  int whitelist_status = -1, whitelist_latency = -1, dnsmasq_status = 0;
  bool failsafe_installed = false;
  std::string failsafe_primary, failsafe_listen;
  dnsmasq_upstream_check upstreams;
  json_ptr proxies;
  bool clash_set_up = false;
};

bool plain(const char *type) { return strcmp(type, "udp") == 0 || strcmp(type, "tcp") == 0; }

void step_main_probe(dns_run &r) {
  const std::string &type = r.conf.type;
  if (type == "udp" || type == "tcp") {
    char ip[64] = {0};
    int port = kDnsPort;
    const bool parsed = dns_parse_ipv4_server(r.conf.server.c_str(), ip, sizeof ip, &port);
    r.dns_server_invalid = parsed ? 0 : 1;
    r.dns_status = parsed && *ip && is_shell_safe_n(r.conf.server.c_str(), 256) && query(ip, port, type.c_str());
    r.dns_on_router = query(kEngineListener, kDnsPort);
  } else if (dns_type_is_encrypted(type.c_str())) {
    r.dns_status = r.dns_on_router = query(kEngineListener, kDnsPort);
    if (!r.dns_on_router) r.dns_on_router = query(kEngineListener, kDnsPort);
  } else {
    r.dns_on_router = query(kEngineListener, kDnsPort);
  }
}

void step_bootstrap(dns_run &r) {
  r.eff_known = dns_effective_bootstrap(r.eff_type, r.eff_server, sizeof r.eff_server) == 1;
  r.bootstrap_required = dns_type_is_encrypted(r.conf.type.c_str()) ? 1 : 0;
  if (r.bootstrap_required) {
    r.bootstrap_missing = r.conf.bootstrap_server.empty();
    r.bootstrap_invalid = !r.bootstrap_missing && !dns_parse_ipv4_server(r.conf.bootstrap_server.c_str(), nullptr, 0, nullptr);
  }
  if (r.eff_known && plain(r.eff_type)) {
    char ip[64] = {0};
    int port = kDnsPort;
    r.bootstrap_status = dns_parse_ipv4_server(r.eff_server, ip, sizeof ip, &port) ? query(ip, port, r.eff_type) : 0;
  }
}

void step_encrypted_bootstrap(dns_run &r) {
  if (!r.state.valid || !r.eff_known || plain(r.eff_type)) return;
  if (cli_diagnostics_dns_server_matches(r.eff_type, r.eff_server, r.boot_detour.c_str(), r.boot, true)) {
    r.bootstrap_status = r.applied_boot_status;
    return;
  }
  int port = 0;
  if (cli_diagnostics_bootstrap_candidate_port(&r.view, r.eff_type, r.eff_server, r.boot_detour.c_str(), &port))
    r.bootstrap_status = query(kHealthListener, port);
}

void step_failsafe(dns_run &r) {
  r.failsafe_installed = access(env_path(kFailsafeProxy).c_str(), X_OK) == 0;
  std::string listen_ip, listen_port;
  if (r.failsafe_installed) {
    auto get = [](const char *o, size_t max) {
      std::string v;
      if (kx_uci_get("dns-failsafe-proxy", "main", o, v) != 0) return std::string();
      return v.substr(0, max);
    };
    const std::string dns_ip = get("dns_ip", 63), dns_port = get("dns_port", 15);
    listen_ip = get("listen_ip", 63);
    listen_port = get("listen_port", 15);
    if (!dns_ip.empty() && !dns_port.empty()) r.failsafe_primary = dns_ip + "#" + dns_port;
    if (!listen_ip.empty() && !listen_port.empty()) r.failsafe_listen = listen_ip + "#" + listen_port;
  }
  cli_diagnostics_dnsmasq_upstreams(&r.upstreams, listen_ip.c_str(), safe_atoi_default(listen_port, 0));
}

void step_clash(dns_run &r) {
  if (!r.state.valid) return;
  const bool proxied = dns_server_info_has_proxy_detour(r.main) || dns_server_info_has_proxy_detour(r.boot) ||
                       dns_server_info_has_proxy_detour(r.whitelist) || dns_server_info_has_proxy_detour(r.endpoint);
  if (!proxied || clash_api_auto_init() != 0) return;
  r.clash_set_up = true;
  r.proxies = clash_api_get_proxies();
}

void print_report(dns_run &r) {
  report o;
  o.add_bool("runtime_changing", r.state.changing);
  o.add_bool("runtime_config_available", r.state.available);
  o.add_bool("runtime_config_valid", r.state.valid);
  cli_diagnostics_add_dns_server_keys(o.obj.get(), "applied_dns", r.main);
  cli_diagnostics_add_dns_server_keys(o.obj.get(), "applied_bootstrap_dns", r.boot);
  cli_diagnostics_add_dns_server_keys(o.obj.get(), "applied_whitelist_dns", r.whitelist);
  cli_diagnostics_add_dns_server_keys(o.obj.get(), "applied_endpoint_dns", r.endpoint);
  cli_diagnostics_add_active_detour(o.obj.get(), "applied_dns", r.main, r.proxies.get());
  cli_diagnostics_add_active_detour(o.obj.get(), "applied_bootstrap_dns", r.boot, r.proxies.get());
  cli_diagnostics_add_active_detour(o.obj.get(), "applied_whitelist_dns", r.whitelist, r.proxies.get());
  cli_diagnostics_add_active_detour(o.obj.get(), "applied_endpoint_dns", r.endpoint, r.proxies.get());
  o.add_bool("applied_dns_matches_configured",
             cli_diagnostics_dns_server_matches(r.conf.type.c_str(), r.conf.server.c_str(), r.main_detour.c_str(), r.main,
                                                false));
  const std::string boot_server = r.conf.bootstrap_server.empty() ? kDefaultBootstrap : r.conf.bootstrap_server;
  o.add_bool("applied_bootstrap_dns_matches_configured",
             cli_diagnostics_dns_server_matches(r.conf.bootstrap_type.c_str(), boot_server.c_str(),
                                                r.boot_detour.c_str(), r.boot, true));
  o.add_bool("applied_bootstrap_dns_required",
             r.main.found && dns_type_is_encrypted(cli_diagnostics_dns_kind(r.main.type.c_str()).c_str()));
  json_object *dns = singbox_runtime_get_object(&r.view, "dns");
  const char *final_tag = r.state.valid ? json_get_string(dns, "final") : nullptr;
  const char *strategy = r.state.valid ? json_get_string(dns, "strategy") : nullptr;
  o.add_string("applied_dns_final", final_tag ? final_tag : "");
  o.add_string("applied_dns_strategy", strategy ? strategy : "");
  o.add_int("dns_status", r.dns_status);
  o.add_int("applied_dns_status", r.applied_status);
  o.add_int("applied_dns_latency_ms", r.applied_latency);
  json_ptr candidates = cli_diagnostics_dns_fallback_entries_json(r.plan.data(), r.plan_count);
  json_object_object_add(o.obj.get(), "applied_dns_fallback_candidates",
                         candidates ? candidates.release() : json_object_new_array());
  o.add_int("dns_on_router", r.dns_on_router);
  o.add_int("dnsmasq_status", r.dnsmasq_status);
  o.add_string("dns_server", r.conf.server);
  o.add_string("dns_type", r.conf.type);
  o.add_int("dns_main_via_outbound", r.conf.main_via);
  o.add_int("dns_bootstrap_via_outbound", r.conf.bootstrap_via);
  o.add_string("dns_main_outbound", r.conf.main_outbound);
  o.add_string("dns_bootstrap_outbound", r.conf.bootstrap_outbound);
  o.add_int("use_kestrelix_dns_directly", r.conf.use_directly);
  o.add_int("dont_touch_dhcp", r.conf.dont_touch_dhcp);
  o.add_int("dns_server_invalid", r.dns_server_invalid);
  o.add_int("bootstrap_dns_required", r.bootstrap_required);
  o.add_int("bootstrap_dns_status", r.bootstrap_status);
  o.add_int("applied_bootstrap_dns_status", r.applied_boot_status);
  o.add_int("applied_bootstrap_dns_latency_ms", r.applied_boot_latency);
  o.add_int("applied_whitelist_dns_status", r.whitelist_status);
  o.add_int("applied_whitelist_dns_latency_ms", r.whitelist_latency);
  o.add_string("bootstrap_dns_type", r.conf.bootstrap_type);
  o.add_string("bootstrap_dns_type_effective", r.eff_type);
  o.add_string("bootstrap_dns_server", r.conf.bootstrap_server);
  o.add_string("bootstrap_dns_server_effective", r.eff_server);
  o.add_int("bootstrap_dns_missing", r.bootstrap_missing);
  o.add_int("bootstrap_dns_invalid", r.bootstrap_invalid);
  o.add_int("dhcp_config_status", r.upstreams.upstream_count > 0);
  o.add_string("dnsmasq_server", r.upstreams.first_upstream);
  json_object *servers = json_object_new_array();
  size_t from = 0;
  const std::string &all = r.upstreams.all_upstreams;
  while (from <= all.size() && !all.empty()) {
    size_t nl = all.find('\n', from);
    std::string one = all.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    if (!one.empty()) json_object_array_add(servers, json_object_new_string(one.c_str()));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  json_object_object_add(o.obj.get(), "dnsmasq_servers", servers);
  o.add_string("dnsmasq_redirect_flow", redirect_flow(r.upstreams.redirect_state));
  o.add_string("dnsmasq_redirect_match", r.upstreams.matched_upstream);
  o.add_int("dnsmasq_redirect_ok", r.upstreams.redirect_state == DNSMASQ_REDIRECT_SINGBOX ||
                                       r.upstreams.redirect_state == DNSMASQ_REDIRECT_EXPECTED);
  o.add_int("failsafe_installed", r.failsafe_installed);
  o.add_string("failsafe_primary_dns", r.failsafe_primary);
  o.add_string("failsafe_listen", r.failsafe_listen);
  cli_diagnostics_print_json(o.obj.get());
}

void run_check(dns_run &r) {
  const int rc = cli_diagnostics_runtime_config_load(&r.view);
  r.state = cli_diagnostics_runtime_config_state(rc, r.view);
  if (r.state.valid) {
    singbox_runtime_get_dns_server(&r.view, "dns-main", &r.main);
    singbox_runtime_get_dns_server(&r.view, "bootstrap-dns", &r.boot);
    singbox_runtime_get_dns_server(&r.view, "bootstrap-runtime-dns", &r.whitelist);
    singbox_runtime_get_dns_server(&r.view, "endpoint-dns", &r.endpoint);
    r.plan.resize(DNS_FALLBACK_PLAN_MAX);
    r.plan_count =
        cli_diagnostics_dns_fallback_plan(&r.view, "dns-main-runtime", "dns-main", true, r.plan.data(), r.plan.size());
    if (r.plan_count > 0) probe_fallback_candidates(r.plan, r.plan_count);
  }
  r.conf = read_configured();
  r.main_detour = cli_diagnostics_expected_detour(r.conf.main_via, r.conf.main_outbound.c_str());
  r.boot_detour = cli_diagnostics_expected_detour(r.conf.bootstrap_via, r.conf.bootstrap_outbound.c_str());
  step_bootstrap(r);
  step_main_probe(r);
  if (r.state.valid) {
    if (r.main.found) timed_query(kMainListener, &r.applied_status, &r.applied_latency);
    if (r.boot.found) timed_query(kBootstrapListener, &r.applied_boot_status, &r.applied_boot_latency);
    if (r.whitelist.found) timed_query(kWhitelistListener, &r.whitelist_status, &r.whitelist_latency);
  }
  step_encrypted_bootstrap(r);
  char out[64] = {0}, host[256] = {0};
  r.dnsmasq_status = dns_probe_via_listener(kDnsmasqListener, kDnsPort, out, sizeof out, host, sizeof host) == 0;
  step_failsafe(r);
  step_clash(r);
  print_report(r);
}

}  // namespace

void cli_diagnostics_check_dns_available() {
  const int saved = dns_query_timeout_ms();
  if (saved > kRunTimeoutMs) dns_query_timeout_set_ms(kRunTimeoutMs);
  dns_run r;
  run_check(r);
  if (r.clash_set_up) cli_diagnostics_clash_release();
  singbox_runtime_config_free(&r.view);
  dns_query_timeout_set_ms(saved);
}

int cli_diagnostics_dns_server_matches(const char *type, const char *server, const char *expected_detour,
                                       const singbox_dns_server_info &applied, bool strict) {
  if (!type || !server || !applied.found) return 0;
  const std::string kind = cli_diagnostics_dns_kind(applied.type.c_str());
  if (kind != type) return 0;
  char host[DNS_ENDPOINT_HOST_SIZE] = {0}, path[DNS_ENDPOINT_PATH_SIZE] = {0};
  int port = 0;
  if (!dns_server_parse_endpoint(type, server, host, &port, path, strict ? 1 : 0)) return 0;
  std::string expected_path = applied.path;
  if (expected_path.empty() && (kind == "doh" || kind == "h3")) expected_path = "/dns-query";
  if (strcasecmp(host, applied.server.c_str()) != 0 || port != applied.server_port || expected_path != path) return 0;
  return strcmp(detour_or_direct(applied.detour), expected_detour && *expected_detour ? expected_detour : kDirect) == 0
             ? 1
             : 0;
}

int dns_server_info_has_proxy_detour(const singbox_dns_server_info &info) {
  return info.found && !info.detour.empty() && info.detour != kDirect ? 1 : 0;
}

void cli_diagnostics_add_active_detour(json_object *obj, const char *prefix, const singbox_dns_server_info &info,
                                       json_object *proxies_doc) {
  if (!obj || !prefix || !info.found || info.detour.empty() || !proxies_doc) return;
  const std::string member = clash_selector_resolve_chain(proxies_doc, info.detour.c_str());
  if (member.empty() || member == info.detour) return;
  const std::string key = (std::string(prefix) + "_active_detour").substr(0, kReportKeyMax);
  json_object_object_add(obj, key.c_str(), json_object_new_string(member.c_str()));
}

std::string cli_diagnostics_expected_detour(bool via_outbound, const char *outbound_section) {
  if (!via_outbound || !outbound_section || !*outbound_section) return kDirect;
  return section_format_tag(outbound_section).substr(0, 191);
}

int cli_diagnostics_bootstrap_candidate_port(const singbox_runtime_view *view, const char *type, const char *server,
                                             const char *expected_detour, int *port) {
  std::vector<dns_candidate> candidates(DNS_BOOTSTRAP_CANDIDATE_MAX);
  candidates.resize(dns_recovery_bootstrap_candidates(candidates.data()));
  const int at = dns_candidates_find(candidates.data(), candidates.size(), type, server);
  return at >= 0 && cli_diagnostics_find_dns_health_inbound(view, candidates[at].tag, expected_detour, port) ? 1 : 0;
}

int cli_diagnostics_find_dns_health_inbound(const singbox_runtime_view *view, const char *tag,
                                            const char *expected_detour, int *port) {
  if (!view || !tag || !*tag) return 0;
  json_object *rules = singbox_config_dns_array(view, "rules");
  json_object *inbounds = singbox_runtime_get_array(view, "inbounds");
  if (!rules || !inbounds) return 0;
  singbox_dns_server_info server;
  if (!singbox_runtime_get_dns_server(view, tag, &server) || !server.found) return 0;
  if (strcmp(detour_or_direct(server.detour), expected_detour && *expected_detour ? expected_detour : kDirect) != 0)
    return 0;
  for (size_t i = 0; i < json_object_array_length(rules); ++i) {
    json_object *rule = json_object_array_get_idx(rules, i);
    const char *rule_server = json_get_string(rule, "server");
    const char *inbound_tag = json_get_string(rule, "inbound");
    if (!rule_server || strcmp(rule_server, tag) != 0 || !inbound_tag || !*inbound_tag) continue;
    json_object *inbound = singbox_json_find_tagged(inbounds, inbound_tag);
    if (!inbound) continue;
    const char *listen = json_get_string(inbound, "listen");
    if (!listen || strcmp(listen, kHealthListener) != 0) continue;
    const int p = json_get_int_member(inbound, "listen_port");
    if (p < 1 || p > 65535) return 0;
    if (port) *port = p;
    return 1;
  }
  return 0;
}
