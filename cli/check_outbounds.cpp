// check_outbounds: gathers the sections (configured and applied), finds each
// one's main, chain and failover endpoints, probes them in one batch and
// prints the report. Every proxy link it shows is reduced to scheme, host
// and port so that no credential reaches the web interface.
#include "cli/check_outbounds.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <tuple>
#include <cstring>
#include <string>
#include <vector>

#include "apply/singbox_process.h"
#include "cli/debug_commands.h"
#include "cli/diagnostics_common.h"
#include "cli/dns_fallback_plan.h"
#include "cli/outbound_probe_runner.h"
#include "cli/outbound_probe_target.h"
#include "config/apply_build.h"
#include "config/config_record.h"
#include "config/section_parser.h"
#include "config/section_pools.h"
#include "config/status_cache.h"
#include "core/dns_servers.h"
#include "core/interface_control.h"
#include "core/json_helpers.h"
#include "core/netlink_utils.h"
#include "core/process_identity.h"
#include "core/redact.h"
#include "core/string_utils.h"
#include "core/uci_access.h"
#include "health/clash_api.h"
#include "health/status_document.h"
#include "lists/community_index.h"
#include "singbox/singbox_runtime_view.h"

namespace {

constexpr size_t kMaxSections = 32;
constexpr int kMaxInterfaces = 128;
constexpr int kOperaPort = 18080;
constexpr int kTrustTunnelPort = 443;
constexpr int kFailoverIntervalMin = 5;
constexpr int kFailoverIntervalMax = 300;
constexpr int kDscpMin = 1;
constexpr int kDscpMax = 63;
constexpr size_t kSectionNameMax = 63;
constexpr const char *kPkg = "kestrelix";
constexpr const char *kEndpointDnsTag = "endpoint-dns";

// ---- small readers ----------------------------------------------------------

std::string uci_text(const char *section, const char *option) {
  std::string out;
  return kx_uci_get(kPkg, section, option, out) == 0 ? out : "";
}

bool uci_has(const char *section, const char *option, std::string *out) {
  return kx_uci_get(kPkg, section, option, *out) == 0;
}

// The usual boolean words; anything else (and a missing option) is `def`.
bool uci_flag(const char *section, const char *option, bool def) {
  std::string v;
  if (!uci_has(section, option, &v)) return def;
  static constexpr const char *kOn[] = {"1", "true", "yes", "on", "enabled"};
  static constexpr const char *kOff[] = {"0", "false", "no", "off", "disabled"};
  for (const char *on : kOn)
    if (v == on) return true;
  for (const char *off : kOff)
    if (v == off) return false;
  return def;
}

bool uci_is_one(const char *section, const char *option) { return uci_text(section, option) == "1"; }

std::vector<std::string> uci_list(const char *section, const char *option) {
  std::vector<std::string> values, out;
  if (kx_uci_get_list(kPkg, section, option, values) != 0) return out;
  for (const auto &v : values) {
    size_t start = 0;
    while (start <= v.size()) {
      size_t end = v.find('\n', start);
      if (end == std::string::npos) end = v.size();
      if (end > start) out.push_back(v.substr(start, end - start));
      start = end + 1;
    }
  }
  return out;
}

json_object *json_strings(const std::vector<std::string> &values) {
  json_object *a = json_object_new_array();
  for (const auto &v : values) json_object_array_add(a, json_object_new_string(v.c_str()));
  return a;
}

json_object *uci_list_json(const char *section, std::initializer_list<const char *> options) {
  std::vector<std::string> all;
  for (const char *o : options) {
    std::vector<std::string> part = uci_list(section, o);
    all.insert(all.end(), part.begin(), part.end());
  }
  return json_strings(all);
}

void add_str(json_object *o, const char *key, const std::string &v) {
  json_object_object_add(o, key, json_object_new_string(v.c_str()));
}
void add_bool(json_object *o, const char *key, bool v) { json_object_object_add(o, key, json_object_new_boolean(v)); }
void add_int(json_object *o, const char *key, int v) { json_object_object_add(o, key, json_object_new_int(v)); }

json_object *status_section_obj(json_object *status, const char *section) {
  json_object *s = json_member(status, section);
  return s && json_object_is_type(s, json_type_object) ? s : nullptr;
}

json_object *status_section_member(json_object *status, const char *section, const char *key) {
  return json_member(status_section_obj(status, section), key);
}

bool status_section_bool(json_object *status, const char *section, const char *key) {
  json_object *v = status_section_member(status, section, key);
  return v && json_object_get_boolean(v);
}

std::string status_string(json_object *status, const char *section, const char *key) {
  json_object *v = status_section_member(status, section, key);
  return v && json_object_is_type(v, json_type_string) ? json_object_get_string(v) : "";
}

// A link, URL or label as the report may show it: anything with a scheme is
// reduced to scheme, host and port.
std::string shown_link(const std::string &text) {
  if (text.find("://") == std::string::npos) return text;
  return kx_redact_url(text);
}

bool is_ip_literal(const std::string &s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string first_line(const std::string &text, bool cut_at_comma) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  size_t end = text.find_first_of(cut_at_comma ? ",\n" : "\n", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// ---- gathering --------------------------------------------------------------

struct resolver_info {
  bool found = false;
  std::string tag, type, server, detour;
  int port = 0;
};

struct gathered {
  std::vector<std::string> sections;
  std::vector<nl_interface_t> ifaces;
  bool running = false;
  json_ptr status;
  singbox_runtime_view view;
  int snapshot_rc = -1;
  bool snapshot_valid = false;
  json_ptr proxies;
  json_object *outbounds = nullptr;  // borrowed from the view
  resolver_info resolver;
  ~gathered() { singbox_runtime_config_free(&view); }
};

struct section_probe {
  std::string name;
  outbound_probe_target main, chain, failover;
  std::string connection_type;
  bool configured_enabled = false, applied = false, status_known = false, runtime_disabled = false;
  bool degraded = false, hash_mismatch = false, needs_apply = false, chain_filled = false, failover_filled = false;
};

void add_section_name(std::vector<std::string> *list, const std::string &name) {
  if (name.empty() || list->size() >= kMaxSections) return;
  for (const auto &n : *list)
    if (n == name) return;
  list->push_back(name.substr(0, kSectionNameMax));
}

bool section_applied(const gathered &g, const char *name, const std::string &connection_type, bool *status_known,
                     bool *runtime_disabled) {
  json_object *entry = status_section_obj(g.status.get(), name);
  json_object *applied_enabled = json_member(entry, "applied_enabled");
  *status_known = applied_enabled != nullptr;
  if (applied_enabled && !json_object_get_boolean(applied_enabled)) {
    *runtime_disabled = status_section_bool(g.status.get(), name, "runtime_disabled") ||
                        !status_string(g.status.get(), name, "runtime_disabled_reason").empty();
    return false;
  }
  if (connection_type != "block") return singbox_runtime_has_section_outbound(&g.view, entry, name);
  return *status_known && applied_enabled && json_object_get_boolean(applied_enabled);
}

void add_applied_sections(gathered *g) {
  json_object_object_foreach(g->status.get(), name, value) {
    if (name[0] == '_' || strcmp(name, "bootstrap-whitelist") == 0) continue;
    if (!json_object_is_type(value, json_type_object) || json_get_bool(value, "system_runtime")) continue;
    const char *ct = json_get_string(value, "applied_connection_type");
    bool known = false, disabled = false;
    if (section_applied(*g, name, ct ? ct : "", &known, &disabled)) add_section_name(&g->sections, name);
  }
}

void load_default_resolver(gathered *g) {
  json_object *route = singbox_runtime_get_object(&g->view, "route");
  const char *tag = json_get_string(route, "default_domain_resolver");
  if (!tag || !*tag) return;
  singbox_dns_server_info info;
  if (!singbox_runtime_get_dns_server(&g->view, tag, &info)) return;
  g->resolver.found = true;
  g->resolver.tag = std::string(tag).substr(0, 127);
  g->resolver.type = cli_diagnostics_dns_kind(info.type.c_str());
  g->resolver.server = info.server;
  g->resolver.port = info.server_port;
  g->resolver.detour = info.detour;
}

void gather(gathered *g) {
  cli_name_list configured;
  kx_uci_foreach_section(kPkg, "section", cli_diagnostics_collect_enabled_section, &configured);
  for (int i = 0; i < configured.count; ++i) add_section_name(&g->sections, configured.names[i]);
  g->ifaces.resize(kMaxInterfaces);
  const int n = nl_get_all_interfaces(g->ifaces.data(), kMaxInterfaces);
  g->ifaces.resize(n > 0 ? static_cast<size_t>(n) : 0);
  g->running = singbox_is_running() == 1;
  if (g->running) {
    g->status = status_read_with_failover_state();
    g->snapshot_rc = cli_diagnostics_runtime_config_load(&g->view);
    g->snapshot_valid = cli_diagnostics_runtime_config_state(g->snapshot_rc, g->view).valid;
  }
  if (g->status && g->snapshot_valid) add_applied_sections(g);
  if (g->snapshot_valid) load_default_resolver(g);
  if (g->running && clash_api_auto_init() == 0) g->proxies = clash_api_get_proxies();
  if (g->snapshot_rc == 0) g->outbounds = singbox_runtime_get_array(&g->view, "outbounds");
}

// ---- the main endpoint ------------------------------------------------------

void copy_endpoint(outbound_probe_target *t, const probe_endpoint &ep) {
  t->server = ep.server;
  t->port = ep.port;
  if (!ep.protocol.empty()) t->protocol = ep.protocol;
  t->socktype = ep.socktype;
  if (!ep.interface.empty()) t->interface = ep.interface;
}

// The engine's view of the main endpoint; true when it found one.
bool main_from_engine(const gathered &g, section_probe *s) {
  std::string type;
  probe_endpoint ep;
  fptn_client_socket_probe(g.proxies.get(), g.status.get(), g.outbounds, s->name.c_str(), &type, &ep);
  if (type.empty() || (ep.server.empty() && ep.interface.empty())) return false;
  s->main.type = type;
  copy_endpoint(&s->main, ep);
  if (type == "vpn") outbound_probe_target_vpn_details(&s->main, g.ifaces.data(), static_cast<int>(g.ifaces.size()));
  return true;
}

void main_from_link(const std::string &link, section_probe *s) {
  probe_endpoint ep;
  outbound_probe_target_from_link(link.c_str(), s->name.c_str(), &ep);
  copy_endpoint(&s->main, ep);
}

void main_url_way(section_probe *s) { main_from_link(first_line(uci_text(s->name.c_str(), "proxy_string"), true), s); }

bool main_from_outbound_json(section_probe *s) {
  const std::string text = uci_text(s->name.c_str(), "outbound_json");
  if (text.empty()) return false;
  probe_endpoint ep;
  outbound_probe_target_from_outbound_json(text.c_str(), &ep);
  if (ep.server.empty()) return false;
  copy_endpoint(&s->main, ep);
  return true;
}

void main_trusttunnel(section_probe *s) {
  const char *n = s->name.c_str();
  std::string first;
  for (const auto &entry : uci_list(n, "tt_addresses")) {
    size_t start = entry.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    first = entry.substr(start, entry.find_first_of(" \t", start) - start);
    break;
  }
  char host[256] = "";
  int port = kTrustTunnelPort;
  if (!first.empty() && parse_host_port(first.c_str(), host, sizeof host, &port)) {
    s->main.server = host;
    s->main.port = port;
  } else {
    s->main.server = uci_text(n, "tt_hostname");
    s->main.port = kTrustTunnelPort;
  }
  if (uci_text(n, "tt_protocol") == "http3") s->main.socktype = PROBE_SOCKTYPE_UDP;
  const std::string profile = uci_text(n, "tt_tls_profile");
  s->main.tls_profile = profile.empty() ? "chrome" : profile.substr(0, 15);
  s->main.protocol = "trusttunnel";
}

// A mieru section the engine does not run: its endpoint from its own options
// (its link, or its server fields), as the apply would build it.
void main_mieru(section_probe *s) {
  s->main.protocol = "mieru";
  section_record_ptr section = section_parse_from_uci(s->name.c_str());
  if (!section) return;
  section_build build;
  section_build_start(build, *section);
  ProxyConfigPtr proxy = config_proxies_build_mieru_link(section.get(), build);
  if (!proxy || proxy->type != PROXY_TYPE_MIERU) return;
  s->main.server = proxy->server;
  s->main.port = proxy_config_effective_port(proxy.get());
  s->main.socktype = proxy_probe_socktype(proxy.get());
}

void main_manual_server(section_probe *s, const char *server_opt, const char *port_opt, const char *protocol) {
  const char *n = s->name.c_str();
  s->main.server = uci_text(n, server_opt);
  const std::string port = uci_text(n, port_opt);
  if (!port.empty()) s->main.port = safe_atoi_default(port, 0);
  if (s->main.protocol.empty()) s->main.protocol = protocol;
  s->main.socktype = PROBE_SOCKTYPE_TCP;
}

void main_from_uci(const gathered &g, section_probe *s, bool failover_configured) {
  const char *n = s->name.c_str();
  const std::string pct = uci_text(n, "proxy_config_type").substr(0, 31);
  if (failover_configured && main_from_engine(g, s)) return;
  if (pct == "url") {
    main_url_way(s);
  } else if (pct == "outbound") {
    if (!main_from_outbound_json(s)) main_url_way(s);
  } else if (pct == "urltest" || pct == "subscription") {
    main_from_engine(g, s);
    if (s->main.protocol.empty()) s->main.protocol = pct;
  } else if (pct == "xray") {
    if (!main_from_engine(g, s) || s->main.server.empty())
      if (!main_from_outbound_json(s)) main_url_way(s);
    if (s->main.protocol.empty()) s->main.protocol = "xray";
  } else if (pct == "opera") {
    s->main.server = "127.0.0.1";
    s->main.port = kOperaPort;
    s->main.protocol = "opera";
  } else if (pct == "trusttunnel") {
    main_trusttunnel(s);
  } else if (pct == "fptn") {
    s->main.protocol = "fptn";
  } else if (pct == "mieru") {
    main_mieru(s);
  } else if (pct == "snell") {
    main_manual_server(s, "snell_server", "snell_server_port", "snell");
  } else if (pct == "sudoku") {
    if (uci_text(n, "sudoku_manual") == "0")
      main_from_link(uci_text(n, "sudoku_url"), s);
    else
      main_manual_server(s, "sudoku_server", "sudoku_server_port", "sudoku");
    if (s->main.protocol.empty()) s->main.protocol = "sudoku";
    s->main.socktype = PROBE_SOCKTYPE_TCP;
  } else {
    main_from_link(first_line(uci_text(n, "proxy_string"), false), s);
    if (s->main.protocol.empty()) s->main.protocol = pct;
  }
}

void fill_main(const gathered &g, section_probe *s) {
  const char *n = s->name.c_str();
  s->main.type = s->connection_type.substr(0, 15);
  json_object *status = g.status.get();
  if (s->connection_type == "block") {
    json_object *pc = status_section_member(status, n, "applied_parental_control");
    s->main.protocol = (pc ? json_object_get_boolean(pc) : uci_flag(n, "parental_control", false)) ? "pc" : "block";
    return;
  }
  if (s->applied) {
    if (main_from_engine(g, s)) return;
    if (s->connection_type == "vpn") {
      s->main.protocol = "vpn";
      const std::string iface = status_string(status, n, "applied_interface");
      if (status_section_member(status, n, "applied_interface")) {
        s->main.interface = iface.substr(0, 31);
        outbound_probe_target_vpn_details(&s->main, g.ifaces.data(), static_cast<int>(g.ifaces.size()));
      }
    } else {
      const std::string pct = status_string(status, n, "applied_proxy_config_type");
      s->main.protocol = pct.empty() ? "proxy" : pct;
    }
    return;
  }
  const bool failover_configured = status_section_bool(status, n, "failover_runtime_configured");
  if (s->connection_type == "vpn") {
    if ((failover_configured || status_section_bool(status, n, "applied_extra_vpn_interfaces_enabled")) &&
        main_from_engine(g, s))
      return;
    s->main.protocol = "vpn";
    s->main.interface = uci_text(n, "interface").substr(0, 31);
    outbound_probe_target_vpn_details(&s->main, g.ifaces.data(), static_cast<int>(g.ifaces.size()));
    return;
  }
  main_from_uci(g, s, failover_configured);
}

void evaluate_section(const gathered &g, section_probe *s) {
  const char *n = s->name.c_str();
  json_object *status = g.status.get();
  for (auto *t : {&s->main, &s->chain, &s->failover}) outbound_probe_target_init(t, n);
  char type[32] = "";
  s->configured_enabled = kx_uci_get_section_type(kPkg, n, type, sizeof type) == 0 && strcmp(type, "section") == 0 &&
                          uci_flag(n, "enabled", true);
  const std::string applied_ct = status_string(status, n, "applied_connection_type");
  s->connection_type = (applied_ct.empty() ? uci_text(n, "connection_type") : applied_ct).substr(0, 31);
  if (g.snapshot_valid) s->applied = section_applied(g, n, s->connection_type, &s->status_known, &s->runtime_disabled);
  s->degraded = status_section_bool(status, n, "degraded");
  if (s->applied && status_string(status, n, "applied_proxy_config_type") == "trusttunnel") {
    const std::string p = status_string(status, n, "applied_tt_tls_profile");
    s->main.tls_profile = p.empty() ? "chrome" : p.substr(0, 15);
  }
  json_object *hash = status_section_member(status, n, "applied_uci_hash");
  if (s->configured_enabled && hash && json_object_is_type(hash, json_type_int))
    s->hash_mismatch = static_cast<uint32_t>(json_object_get_int64(hash)) != kx_uci_settings_crc(n);
  if (!g.snapshot_valid)
    s->needs_apply = false;
  else if (s->hash_mismatch)
    s->needs_apply = true;
  else
    s->needs_apply = s->applied != s->configured_enabled && !s->runtime_disabled && !s->degraded;
  if (s->applied) {
    if (s->connection_type == "proxy")
      s->chain_filled = outbound_probe_target_from_section(status, g.outbounds, n, &s->chain) == 1;
    s->failover_filled = outbound_probe_target_failover_backup(status, g.outbounds, n, &s->failover) == 1;
  }
  fill_main(g, s);
}

void probe_sections(const gathered &g, std::vector<section_probe> &sections) {
  if (!g.snapshot_valid && g.running) return;
  std::vector<outbound_probe_target *> batch;
  for (auto &s : sections) {
    if (g.running ? !s.applied : !s.configured_enabled) continue;
    batch.push_back(&s.main);
    if (s.chain_filled) batch.push_back(&s.chain);
    if (s.failover_filled) batch.push_back(&s.failover);
  }
  if (!batch.empty()) outbound_probe_run_all(batch.data(), batch.size());
}

// ---- the section object -----------------------------------------------------

void add_endpoint_keys(const gathered &g, const section_probe &s, json_object *o) {
  const outbound_probe_target &m = s.main;
  add_str(o, "type", m.type);
  add_str(o, "protocol", m.protocol);
  if (!m.tls_profile.empty()) add_str(o, "tls_profile", m.tls_profile);
  if (m.type == "vpn") {
    add_str(o, "interface", m.interface);
    if (!m.vpn_kind.empty()) add_str(o, "vpn_kind", m.vpn_kind);
    if (m.mtu_configured > 0) add_int(o, "mtu_configured", m.mtu_configured);
    if (m.mtu_live > 0) add_int(o, "mtu_live", m.mtu_live);
  } else if (m.type != "block") {
    add_str(o, "server", m.server);
    add_int(o, "port", m.port);
    if (!m.server.empty() && m.server != "localhost" && !is_ip_literal(m.server) && g.resolver.found &&
        g.resolver.tag == kEndpointDnsTag) {
      json_object *dns = json_object_new_object();
      add_str(dns, "tag", g.resolver.tag);
      add_str(dns, "type", g.resolver.type);
      add_str(dns, "server", g.resolver.server);
      add_int(dns, "server_port", g.resolver.port);
      add_str(dns, "detour", g.resolver.detour);
      json_object_object_add(o, "endpoint_dns", dns);
    }
  }
  add_int(o, "reachable", m.reachable);
  add_int(o, "latency_ms", m.latency_ms);
  add_str(o, "probe_mode", outbound_probe_mode(&m));
  if (s.chain_filled) json_object_object_add(o, "chain_probe", outbound_probe_target_to_json(&s.chain));
  if (s.failover_filled) json_object_object_add(o, "failover_probe", outbound_probe_target_to_json(&s.failover));
}

std::string community_label(json_object *index, const std::string &name) {
  json_object *lists = json_member(index, "lists");
  for (size_t i = 0; lists && json_object_is_type(lists, json_type_array) && i < json_object_array_length(lists); ++i) {
    json_object *e = json_object_array_get_idx(lists, i);
    const char *n = json_get_string(e, "name"), *label = json_get_string(e, "label");
    if (n && name == n && label && *label) return label;
  }
  return name;
}

json_object *subscription_filter_json(const char *n) {
  const bool main = uci_text(n, "connection_type") == "proxy" && uci_text(n, "proxy_config_type") == "subscription";
  std::string ft = uci_text(n, "failover_type"), fpt = uci_text(n, "failover_proxy_type");
  if (ft.empty()) ft = "proxy";
  if (fpt.empty()) fpt = "url";
  const bool failover = uci_is_one(n, "failover_enabled") && ft == "proxy" && fpt == "subscription";
  json_ptr doc = main ? subscription_filter_status_load(n) : nullptr;
  if (failover) {
    json_ptr extra = subscription_filter_status_load((std::string(n) + "__failover_subscription").c_str());
    if (doc && extra)
      cli_diagnostics_add_filter_counters(doc.get(), extra.get());
    else if (extra)
      doc = std::move(extra);
  }
  if (!doc) return nullptr;
  add_str(doc.get(), "section", n);
  return doc.release();
}

void add_list_keys(json_object *o, const char *n, json_object *community_index) {
  const std::string urltest_url = uci_text(n, "urltest_testing_url");
  if (!urltest_url.empty()) add_str(o, "urltest_testing_url", urltest_url.substr(0, 511));
  const std::vector<std::string> community = uci_list(n, "community_lists");
  json_object_object_add(o, "community_lists", json_strings(community));
  json_object *display = json_object_new_array();
  for (const auto &c : community)
    json_object_array_add(display, json_object_new_string(community_label(community_index, c).c_str()));
  json_object_object_add(o, "community_lists_display", display);
  if (json_object *filter = subscription_filter_json(n)) json_object_object_add(o, "subscription_filter", filter);
  add_bool(o, "community_lists_invert", uci_is_one(n, "community_lists_invert"));
  json_object_object_add(o, "user_domains", uci_list_json(n, {"user_domains", "user_domains_text"}));
  json_object_object_add(o, "user_subnets", uci_list_json(n, {"user_subnets", "user_subnets_text"}));
  static constexpr const char *kUserListKeys[] = {"user_domain_lists", "user_subnet_lists", "user_lists"};
  for (const char *key : kUserListKeys) json_object_object_add(o, key, uci_list_json(n, {key}));
  json_object_object_add(o, "excluded_domains", uci_list_json(n, {"excluded_domains", "excluded_domains_text"}));
  json_object_object_add(o, "excluded_ips", uci_list_json(n, {"excluded_ips", "excluded_ips_text"}));
  static constexpr const char *kOtherListKeys[] = {"excluded_lists", "fully_routed_ips", "list_source_ips",
                                                   "excluded_source_ips"};
  for (const char *key : kOtherListKeys) json_object_object_add(o, key, uci_list_json(n, {key}));
}

void add_behaviour_keys(json_object *o, const char *n) {
  std::string ct = uci_text(n, "connection_type");
  if (ct.empty()) ct = uci_text(n, "type");
  const bool routed = ct == "proxy" || ct == "vpn" || ct == "urltest" ||
                      (ct == "block" && !uci_flag(n, "parental_control", false));
  add_bool(o, "catch_all", uci_flag(n, "catch_all", false) && !uci_is_one(n, "dscp_enabled") && routed);
  add_bool(o, "disable_fakeip", uci_is_one(n, "disable_fakeip"));
  const std::string pct = uci_text(n, "proxy_config_type");
  const bool applicable =
      uci_text(n, "connection_type") == "proxy" && (pct == "url" || pct == "urltest" || pct == "subscription");
  add_bool(o, "runtime_preference_applicable", applicable);
  if (applicable) {
    const char *pref = uci_flag(n, "force_singbox", false) ? "singbox"
                       : uci_flag(n, "force_xray", false) ? "xray"
                                                          : "default";
    add_str(o, "runtime_preference", pref);
  }
}

void add_parental_keys(json_object *o, json_object *status, const char *n, bool status_knows_type) {
  json_object *entry = status_section_obj(status, n);
  const auto text = [&](const char *applied, const char *option, size_t max) {
    std::string v = status_knows_type ? status_string(status, n, applied) : uci_text(n, option);
    return v.substr(0, max);
  };
  json_object *pc = status_knows_type ? json_member(entry, "applied_parental_control") : nullptr;
  add_bool(o, "parental_control", pc ? json_object_get_boolean(pc) : uci_flag(n, "parental_control", false));
  static constexpr std::tuple<const char *, const char *, size_t> kSchedule[] = {
      {"start_time", "applied_start_time", 15}, {"stop_time", "applied_stop_time", 15},
      {"weekdays", "applied_weekdays", 63}};
  for (auto [key, applied, max] : kSchedule) {
    const std::string v = text(applied, key, max);
    if (!v.empty()) add_str(o, key, v);
  }
  add_bool(o, "pc_invert",
           status_knows_type ? json_get_bool(entry, "applied_pc_invert") : uci_flag(n, "pc_invert", false));
  if (json_member(entry, "applied_log_blocked")) {
    static constexpr std::pair<const char *, const char *> kSources[] = {{"source_ips", "applied_source_ips"},
                                                                         {"source_macs", "applied_source_macs"}};
    for (auto [key, applied] : kSources) {
      json_object *a = json_member(entry, applied);
      json_object_object_add(o, key,
                             a && json_object_is_type(a, json_type_array) ? json_object_get(a) : json_object_new_array());
    }
    add_bool(o, "log_blocked", json_get_bool(entry, "applied_log_blocked"));
  } else {
    json_object_object_add(o, "source_ips", uci_list_json(n, {"source_ips"}));
    json_object_object_add(o, "source_macs", uci_list_json(n, {"source_macs"}));
    add_bool(o, "log_blocked", uci_flag(n, "log_blocked", false));
  }
}

void add_dns_keys(json_object *o, const char *n) {
  const std::string type = uci_text(n, "dns_type");
  if (!type.empty()) add_str(o, "dns_type", type);
  std::string server = uci_text(n, "dns_server");
  if (server.empty() && !type.empty()) server = dns_default_server(type.c_str());
  if (!server.empty()) add_str(o, "dns_server", server);
  const bool encrypted = dns_type_is_encrypted(type.c_str());
  std::string bootstrap = uci_text(n, "bootstrap_dns_server");
  if (bootstrap.empty() && encrypted) bootstrap = DNS_DEFAULT_BOOTSTRAP_SERVER;
  if (!bootstrap.empty()) add_str(o, "bootstrap_dns_server", bootstrap);
  if (encrypted) {
    const std::string bt = uci_text(n, "bootstrap_dns_type");
    add_str(o, "bootstrap_dns_type", dns_type_is_valid(bt.c_str()) ? bt : "udp");
  }
  add_bool(o, "dns_via_outbound", uci_is_one(n, "dns_via_outbound"));
  add_bool(o, "bootstrap_via_outbound", uci_is_one(n, "bootstrap_via_outbound"));
}

void add_chain_keys(json_object *o, json_object *status, const char *n, bool status_knows_type) {
  const std::string chain_type =
      status_knows_type ? status_string(status, n, "applied_chain_type") : uci_text(n, "chain_type");
  add_bool(o, "chain_enabled", !chain_type.empty());
  if (chain_type.empty()) return;
  add_str(o, "chain_type", chain_type);
  if (chain_type == "proxy") {
    const std::string v =
        status_knows_type ? status_string(status, n, "applied_chain_proxy_type") : uci_text(n, "chain_proxy_type");
    if (!v.empty()) add_str(o, "chain_proxy_type", v);
  } else if (chain_type == "vpn") {
    const std::string v = (status_knows_type ? status_string(status, n, "applied_chain_interface")
                                             : uci_text(n, "chain_interface"))
                              .substr(0, 63);
    if (!v.empty()) add_str(o, "chain_interface", v);
  }
}

std::string engine_testing_url() {
  const std::string url = uci_text("engine", "testing_url");
  return url.empty() ? CONFIG_DEFAULT_TESTING_URL : url;
}

void add_failover_keys(json_object *o, json_object *status, const char *n, bool status_knows_type) {
  json_object *entry = status_section_obj(status, n);
  json_object *applied_enabled = status_knows_type ? json_member(entry, "applied_failover_enabled") : nullptr;
  const bool failover = applied_enabled ? json_object_get_boolean(applied_enabled) : uci_is_one(n, "failover_enabled");
  if (!failover) return;
  std::string type = uci_text(n, "failover_type");
  if (type.empty()) type = "proxy";
  std::string proxy = uci_text(n, "failover_proxy").substr(0, 4095);
  std::string iface = uci_text(n, "failover_interface").substr(0, 63);
  std::string url = uci_text(n, "failover_check_url").substr(0, 511);
  if (url.empty()) url = engine_testing_url();
  std::string interval_text = uci_text(n, "failover_check_interval");
  int interval = safe_atoi_default(interval_text, kFailoverIntervalMin);
  if (interval < kFailoverIntervalMin || interval > kFailoverIntervalMax) interval = kFailoverIntervalMin;
  bool precheck = uci_is_one(n, "failover_precheck_backup");
  bool use_chain = uci_text(n, "failover_use_chain") != "0";
  bool runtime_disabled = false;
  std::string disabled_reason;
  if (entry) {
    if (const char *v = json_get_string(entry, "applied_failover_type")) type = v;
    if (const char *v = json_get_string(entry, "applied_failover_target_label")) (type == "vpn" ? iface : proxy) = v;
    if (const char *v = json_get_string(entry, "applied_failover_check_url")) url = v;
    runtime_disabled = json_get_bool(entry, "failover_runtime_disabled");
    if (const char *v = json_get_string(entry, "failover_runtime_disabled_reason")) disabled_reason = v;
    if (json_member(entry, "applied_failover_use_chain")) use_chain = json_get_bool(entry, "applied_failover_use_chain");
    if (json_object *v = json_member(entry, "applied_failover_check_interval")) interval = json_object_get_int(v);
    if (json_member(entry, "applied_failover_precheck_backup"))
      precheck = json_get_bool(entry, "applied_failover_precheck_backup");
    if (json_object *v = json_member(entry, "failover_active"); v && json_object_is_type(v, json_type_string))
      add_str(o, "failover_active", json_object_get_string(v));
    static constexpr const char *kStreaks[] = {"failover_main_fail_streak", "failover_main_ok_streak",
                                               "failover_active_ok_streak"};
    for (const char *key : kStreaks)
      if (json_object *v = json_member(entry, key)) add_int(o, key, json_object_get_int(v));
  }
  add_str(o, "failover_type", type);
  if (!proxy.empty()) add_str(o, "failover_proxy", shown_link(proxy));
  if (!iface.empty()) add_str(o, "failover_interface", iface);
  add_str(o, "failover_check_url", shown_link(url));
  add_bool(o, "failover_enabled", !runtime_disabled);
  add_bool(o, "failover_use_chain", use_chain && type != "vpn");
  add_int(o, "failover_check_interval", interval);
  add_bool(o, "failover_precheck_backup", precheck);
  if (runtime_disabled) {
    add_bool(o, "failover_runtime_disabled", true);
    if (!disabled_reason.empty()) add_str(o, "failover_runtime_disabled_reason", disabled_reason);
  }
}

json_object *section_json(const gathered &g, const section_probe &s, json_object *community_index) {
  const char *n = s.name.c_str();
  json_object *status = g.status.get();
  json_object *o = json_object_new_object();
  add_str(o, "name", s.name);
  add_bool(o, "configured_enabled", s.configured_enabled);
  add_bool(o, "applied_state_known", g.snapshot_valid);
  add_bool(o, "applied_enabled", s.applied);
  add_bool(o, "applied_ipv6_enabled", s.applied && status_section_bool(status, n, "applied_ipv6_enabled"));
  add_bool(o, "applied_status_known", s.status_known);
  add_bool(o, "runtime_disabled", s.runtime_disabled);
  add_bool(o, "degraded", s.degraded);
  const std::string reason = status_string(status, n, "degraded_reason");
  if (s.degraded && !reason.empty()) add_str(o, "degraded_reason", reason);
  add_bool(o, "config_hash_mismatch", s.hash_mismatch);
  add_bool(o, "needs_apply", s.needs_apply);
  add_endpoint_keys(g, s, o);
  add_list_keys(o, n, community_index);
  add_behaviour_keys(o, n);
  const bool status_knows_type = !status_string(status, n, "applied_connection_type").empty();
  if (s.connection_type == "block") add_parental_keys(o, status, n, status_knows_type);
  if (uci_is_one(n, "enable_mixed_proxy")) {
    const std::string port = uci_text(n, "mixed_port");
    if (!port.empty()) add_int(o, "mixed_port", safe_atoi_default(port, 0));
  }
  add_bool(o, "per_section_tproxy", uci_is_one(n, "per_section_tproxy"));
  add_bool(o, "no_sniff", uci_is_one(n, "no_sniff"));
  add_dns_keys(o, n);
  if (g.snapshot_valid)
    if (json_ptr plan = cli_diagnostics_dns_fallback_plan_json(&g.view, n))
      json_object_object_add(o, "applied_dns_fallback_candidates", plan.release());
  add_bool(o, "force_cidr_community", uci_is_one(n, "force_cidr_community"));
  add_chain_keys(o, status, n, status_knows_type);
  if (uci_is_one(n, "dscp_enabled")) {
    add_bool(o, "dscp_enabled", true);
    const int dscp = safe_atoi_default(uci_text(n, "dscp_value"), 0);
    if (dscp >= kDscpMin && dscp <= kDscpMax) add_int(o, "dscp_value", dscp);
  }
  add_failover_keys(o, status, n, status_knows_type);
  return o;
}

// ---- globals ----------------------------------------------------------------

void add_global_settings(json_object *report, const gathered &g) {
  add_bool(report, "auto_fallback_two_stage", uci_text("settings", "auto_fallback_two_stage") != "0");
  add_str(report, "auto_fallback_source", uci_text("settings", "auto_fallback_source") == "section" ? "section" : "url");
  std::string v;
  if (uci_has("settings", "auto_fallback_section", &v)) add_str(report, "auto_fallback_section", v);
  if (uci_has("settings", "whitelist_proxy", &v)) add_str(report, "whitelist_proxy", shown_link(v.substr(0, 4095)));
  if (uci_has("settings", "whitelist_bootstrap_dns_server", &v)) add_str(report, "whitelist_bootstrap_dns_server", v);
  const std::string wt = uci_text("settings", "whitelist_bootstrap_dns_type");
  add_str(report, "whitelist_bootstrap_dns_type", dns_type_is_valid(wt.c_str()) ? wt : "udp");
  add_bool(report, "whitelist_bootstrap_dns_via_whitelist", uci_is_one("settings", "whitelist_bootstrap_dns_via_whitelist"));
  add_str(report, "testing_url", shown_link(engine_testing_url()));
  add_bool(report, "disable_output_conntrack_rules", uci_is_one("engine", "disable_output_conntrack_rules"));
  const char *final_tag = json_get_string(singbox_runtime_get_object(&g.view, "route"), "final");
  if (final_tag && *final_tag) add_str(report, "route_final", final_tag);
}

// The zapret option as the init script stores it: quotes and blanks around
// it do not belong to the value.
std::string trimmed_nfqws_opt(std::string v) {
  const size_t start = v.find_first_not_of(" \n\t");
  v = start == std::string::npos ? "" : v.substr(start);
  while (!v.empty() && strchr(" \t\n'", v.back())) v.pop_back();
  if (!v.empty() && v.front() == '\'') v.erase(0, 1);
  return v;
}

std::string zapret2_list_path(const char *strategy, const char *option) {
  std::string list;
  if (kx_uci_get("zapret2", strategy, option, list) != 0 || list.empty()) return "";
  for (char c : list)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return "";
  std::string path;
  return kx_uci_get("zapret2", list.c_str(), "path", path) == 0 && !path.empty() ? path : list;
}

int add_zapret2_strategy(const char *name, void *user) {
  auto *list = static_cast<json_object *>(user);
  json_object *s = json_object_new_object();
  add_str(s, "name", name);
  std::string enabled;
  add_bool(s, "enabled", kx_uci_get("zapret2", name, "enabled", enabled) == 0 && enabled == "1");
  static constexpr const char *kHostlists[] = {"hostlist", "hostlist_exclude"};
  for (const char *key : kHostlists) {
    const std::string path = zapret2_list_path(name, key);
    if (!path.empty()) add_str(s, key, path);
  }
  json_object_array_add(list, s);
  return 0;
}

void add_zapret_state(json_object *report) {
  json_object *zapret = json_object_new_object();
  const bool running = process_is_running("nfqws") == 1;
  add_bool(zapret, "running", running);
  std::string opt;
  if (running && kx_uci_get("zapret", "config", "NFQWS_OPT", opt) == 0) {
    opt = trimmed_nfqws_opt(opt);
    if (!opt.empty()) add_str(zapret, "nfqws_opt", opt);
  }
  json_object_object_add(report, "zapret", zapret);
  json_object *zapret2 = json_object_new_object();
  const bool running2 = process_is_running("nfqws2") == 1;
  add_bool(zapret2, "running", running2);
  json_object *strategies = json_object_new_array();
  if (running2) kx_uci_foreach_section("zapret2", "strategy", add_zapret2_strategy, strategies);
  json_object_object_add(zapret2, "strategies", strategies);
  json_object_object_add(report, "zapret2", zapret2);
}

}  // namespace

json_object *cli_diagnostics_outbounds_report() {
  gathered g;
  gather(&g);
  std::vector<section_probe> sections(g.sections.size());
  for (size_t i = 0; i < sections.size(); ++i) {
    sections[i].name = g.sections[i];
    evaluate_section(g, &sections[i]);
  }
  probe_sections(g, sections);
  json_ptr community_index = ruleset_get_community_lists();
  json_object *report = json_object_new_object();
  add_bool(report, "runtime_changing", g.snapshot_rc == CLI_RUNTIME_CHANGING);
  add_bool(report, "runtime_config_available", g.view.files_seen > 0);
  add_bool(report, "runtime_config_valid", g.snapshot_valid);
  add_str(report, "outbound_source", g.running ? "runtime" : "uci");
  json_object *list = json_object_new_array();
  for (const auto &s : sections) json_object_array_add(list, section_json(g, s, community_index.get()));
  json_object_object_add(report, "sections", list);
  add_global_settings(report, g);
  add_zapret_state(report);
  cli_diagnostics_clash_release();
  return report;
}

void cli_diagnostics_check_outbounds() {
  json_ptr report(cli_diagnostics_outbounds_report());
  if (!report) return;
  printf("%s", json_object_to_json_string_ext(report.get(), JSON_C_TO_STRING_PLAIN));
  fflush(stdout);
}

void debug_cli_cmd_check_outbounds(int, char **) { cli_diagnostics_check_outbounds(); }

void cli_diagnostics_add_filter_counters(json_object *target, json_object *added) {
  static constexpr const char *kCounters[] = {"seen", "allowed", "excluded"};
  for (const char *key : kCounters) {
    json_object *a = json_member(target, key), *b = json_member(added, key);
    const int64_t sum = (a ? json_object_get_int64(a) : 0) + (b ? json_object_get_int64(b) : 0);
    json_object_object_add(target, key, json_object_new_int64(sum));
  }
}
