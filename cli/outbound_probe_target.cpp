// Finding the endpoint of a section's main outbound, chain and failover
// backup, and the target as the report shows it.
#include "cli/outbound_probe_target.h"

#include <strings.h>

#include <cstring>
#include <set>

#include "apply/bootstrap_policy.h"
#include "cli/diagnostics_common.h"
#include "components/fptn_upstream.h"
#include "config/status_cache.h"
#include "core/json_helpers.h"
#include "core/string_utils.h"
#include "core/uci_access.h"
#include "core/validators.h"
#include "proxy/link_parser.h"
#include "proxy/proxy_config.h"
#include "proxy/xray_importer.h"

namespace {

constexpr int kSelectorChainMax = 16;
constexpr int kWalkDepthMax = 9;
constexpr int kFptnPortFirst = 20180;
constexpr int kFptnPortLast = 20199;
constexpr size_t kSectionMax = 63;
constexpr size_t kServerMax = 255;
constexpr size_t kProtocolMax = 31;
constexpr size_t kTypeMax = 15;
constexpr size_t kInterfaceMax = 31;

std::string cut(std::string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

const char *str_member(json_object *obj, const char *key) {
  json_object *v = nullptr;
  if (!obj || !json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, key, &v)) return nullptr;
  return json_object_is_type(v, json_type_string) ? json_object_get_string(v) : nullptr;
}

bool nonempty(const char *s) { return s && *s; }

json_object *member(json_object *obj, const char *key) {
  json_object *v = nullptr;
  if (!obj || !json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, key, &v)) return nullptr;
  return v;
}

bool status_bool(json_object *status, const char *section, const char *key) {
  json_object *v = member(status_doc_section(status, section), key);
  return v && json_object_get_boolean(v);
}

bool ieq(const char *a, const char *b) { return a && b && strcasecmp(a, b) == 0; }

std::string uci_text(const char *section, const char *option, size_t max) {
  std::string out;
  if (kx_uci_get("kestrelix", section, option, out) != 0) return "";
  return cut(out, max);
}

// Walks a selector's or URL test's members; 1 at the first endpoint found.
int walk_group(json_object *outbounds, json_object *ob, int depth, probe_endpoint *out) {
  const char *type = str_member(ob, "type");
  const bool selector = type && strcmp(type, "selector") == 0;
  if (selector && nonempty(str_member(ob, "default")) &&
      singbox_outbound_endpoint_walk(outbounds, str_member(ob, "default"), depth + 1, out))
    return 1;
  if (!selector && !(type && strcmp(type, "urltest") == 0)) return 0;
  json_object *members = member(ob, "outbounds");
  if (!members || !json_object_is_type(members, json_type_array)) return 0;
  for (size_t i = 0; i < json_object_array_length(members); ++i) {
    json_object *m = json_object_array_get_idx(members, i);
    if (json_object_is_type(m, json_type_string) &&
        singbox_outbound_endpoint_walk(outbounds, json_object_get_string(m), depth + 1, out))
      return 1;
  }
  return 0;
}

json_object *find_tagged(json_object *outbounds, const char *tag) {
  for (size_t i = 0; i < json_object_array_length(outbounds); ++i) {
    json_object *ob = json_object_array_get_idx(outbounds, i);
    const char *t = str_member(ob, "tag");
    if (t && strcmp(t, tag) == 0) return ob;
  }
  return nullptr;
}

// Applies what a walk found to the type: "proxy" for a server, "vpn" for an
// interface; 0 when it found neither.
int endpoint_kind(const probe_endpoint &ep, std::string *type) {
  if (!ep.server.empty()) {
    *type = "proxy";
    return 1;
  }
  if (!ep.interface.empty()) {
    *type = "vpn";
    return 2;
  }
  return 0;
}

// A section served by an FPTN client points at the client's local listener;
// what answers for the section is the client's server, when it shows.
void fptn_local_endpoint(const std::string &type, probe_endpoint *out) {
  if (type != "proxy" || out->port < kFptnPortFirst || out->port > kFptnPortLast) return;
  out->protocol = "fptn";
  out->socktype = PROBE_SOCKTYPE_TCP;
  std::string server;
  int port = 0;
  if (!fptn_client_upstream(out->port, &server, &port)) return;
  out->server = cut(server, kServerMax);
  out->port = port;
}

void copy_endpoint(outbound_probe_target *t, const probe_endpoint &ep) {
  t->server = cut(ep.server, kServerMax);
  t->port = ep.port;
  t->protocol = cut(ep.protocol, kProtocolMax);
  t->socktype = ep.socktype;
}

}  // namespace

void outbound_probe_target_init(outbound_probe_target *target, const char *section) {
  outbound_probe_target_free_addrs(target);
  *target = outbound_probe_target{};
  target->section = cut(section ? section : "", kSectionMax);
}

void outbound_probe_target_free_addrs(outbound_probe_target *target) {
  if (!target) return;
  target->addrs.clear();
  target->cursor = 0;
}

int proxy_probe_socktype(const ProxyConfig *proxy) {
  if (!proxy) return PROBE_SOCKTYPE_TCP;
  switch (proxy->type) {
    case PROXY_TYPE_HYSTERIA:
    case PROXY_TYPE_HYSTERIA2:
    case PROXY_TYPE_TUIC:
      return PROBE_SOCKTYPE_UDP;
    case PROXY_TYPE_MIERU:
      if (ieq(proxy->protocol->mieru_transport.c_str(), "UDP")) return PROBE_SOCKTYPE_UDP;
      break;
    case PROXY_TYPE_NAIVE:
      if (proxy->protocol->naive_scheme == "quic") return PROBE_SOCKTYPE_UDP;
      break;
    default:
      break;
  }
  return transport_is_udp_word(proxy->transport.value.c_str()) ? PROBE_SOCKTYPE_UDP : PROBE_SOCKTYPE_TCP;
}

int outbound_json_probe_socktype(json_object *ob) {
  if (!ob || !json_object_is_type(ob, json_type_object)) return PROBE_SOCKTYPE_TCP;
  const char *word = str_member(ob, "type");
  if (!member(ob, "type")) word = str_member(ob, "protocol");
  const std::string w = word ? word : "";
  if (w == "hysteria" || w == "hysteria2" || w == "hy2" || w == "tuic" || (w == "naive" && member(ob, "quic")))
    return PROBE_SOCKTYPE_UDP;
  if (json_object *transport = member(ob, "transport")) {
    if (w == "mieru" && json_object_is_type(transport, json_type_string) &&
        ieq(json_object_get_string(transport), "UDP"))
      return PROBE_SOCKTYPE_UDP;
    if (transport_is_udp_word(str_member(transport, "type"))) return PROBE_SOCKTYPE_UDP;
  }
  if (transport_is_udp_word(str_member(member(ob, "streamSettings"), "network"))) return PROBE_SOCKTYPE_UDP;
  if (member(ob, "quicSettings") || member(ob, "kcpSettings")) return PROBE_SOCKTYPE_UDP;
  return PROBE_SOCKTYPE_TCP;
}

std::string clash_selector_resolve_chain(json_object *doc, const char *group) {
  json_object *proxies = member(doc, "proxies");
  if (!proxies || !nonempty(group)) return "";
  std::set<std::string> visited;
  std::string name = group, reached;
  for (int i = 0; i < kSelectorChainMax; ++i) {
    if (!visited.insert(name).second) break;
    const char *now = str_member(member(proxies, name.c_str()), "now");
    if (!nonempty(now)) break;
    reached = now;
    name = now;
  }
  return reached;
}

int singbox_outbound_endpoint_walk(json_object *outbounds, const char *tag, int depth, probe_endpoint *out) {
  if (!outbounds || !json_object_is_type(outbounds, json_type_array) || !nonempty(tag) || depth >= kWalkDepthMax)
    return 0;
  json_object *ob = find_tagged(outbounds, tag);
  if (!ob) return 0;
  out->interface.clear();
  const char *type = str_member(ob, "type");
  if (nonempty(str_member(ob, "server"))) {
    out->server = cut(str_member(ob, "server"), kServerMax);
    if (json_object *p = member(ob, "server_port")) out->port = json_object_get_int(p);
    if (nonempty(type)) out->protocol = cut(type, kProtocolMax);
    out->socktype = outbound_json_probe_socktype(ob);
    return 1;
  }
  if (type && strcmp(type, "direct") == 0 && nonempty(str_member(ob, "bind_interface"))) {
    out->interface = cut(str_member(ob, "bind_interface"), kInterfaceMax);
    out->protocol = "vpn";
    out->socktype = PROBE_SOCKTYPE_TCP;
    return 1;
  }
  return walk_group(outbounds, ob, depth, out);
}

int status_probe_target_lookup(json_object *status, const char *section, const char *tag, probe_endpoint *out) {
  json_object *entry = member(member(status_doc_section(status, section), "outbound_probe_targets"), tag ? tag : "");
  if (!entry || !json_object_is_type(entry, json_type_object)) return 0;
  const char *server = str_member(entry, "server");
  json_object *port = member(entry, "port");
  if (!nonempty(server) || !port) return 0;
  if (json_object_get_int(port) <= 0) {
    out->server.clear();
    return 0;
  }
  out->server = cut(server, kServerMax);
  out->port = json_object_get_int(port);
  if (nonempty(str_member(entry, "protocol"))) out->protocol = cut(str_member(entry, "protocol"), kProtocolMax);
  if (json_object *s = member(entry, "socktype")) out->socktype = json_object_get_int(s);
  return 1;
}

void fptn_client_socket_probe(json_object *proxies_doc, json_object *status, json_object *outbounds,
                              const char *section, std::string *type, probe_endpoint *out) {
  type->clear();
  *out = probe_endpoint{};
  const char *wrapper = status_doc_get_string(status, section, "wrapper_tag");
  const char *primary = status_doc_get_string(status, section, "primary_outbound_tag");
  const char *first = status_section_first_outbound_tag(status, section);
  const std::string candidates[] = {
      clash_selector_resolve_chain(proxies_doc, wrapper), clash_selector_resolve_chain(proxies_doc, section),
      primary ? primary : "", wrapper ? wrapper : "", first ? first : "", section_format_tag(section)};
  std::set<std::string> seen;
  for (const std::string &tag : candidates) {
    if (tag.empty() || !seen.insert(tag).second) continue;
    if (status_probe_target_lookup(status, section, tag.c_str(), out)) {
      *type = "proxy";
      break;
    }
    probe_endpoint walked;
    if (outbounds && singbox_outbound_endpoint_walk(outbounds, tag.c_str(), 0, &walked)) {
      const int kind = endpoint_kind(walked, type);
      *out = walked;
      if (kind == 2) return;
      if (kind == 1) break;
    }
  }
  if (type->empty() && outbounds) {
    const std::string names[] = {std::string(section) + "-0", section};
    for (const std::string &tag : names) {
      probe_endpoint walked;
      if (singbox_outbound_endpoint_walk(outbounds, tag.c_str(), 0, &walked) && endpoint_kind(walked, type)) {
        *out = walked;
        break;
      }
    }
  }
  fptn_local_endpoint(*type, out);
}

int outbound_probe_target_from_section(json_object *status, json_object *outbounds, const char *section,
                                       outbound_probe_target *target) {
  if (!nonempty(section)) return 0;
  outbound_probe_target_init(target, section);
  const bool known = nonempty(status_doc_get_string(status, section, "applied_connection_type"));
  std::string chain_type;
  if (known) {
    const char *applied = status_doc_get_string(status, section, "applied_chain_type");
    if (!applied) return 0;
    chain_type = applied;
  } else if (kx_uci_get("kestrelix", section, "chain_type", chain_type) != 0) {
    return 0;
  }
  if (chain_type.empty()) return 0;
  const std::string tag = "detour_" + std::string(section);
  probe_endpoint walked;
  if (known) {
    if (!outbounds || !singbox_outbound_endpoint_walk(outbounds, tag.c_str(), 0, &walked)) return 0;
    if (walked.server.empty() && walked.interface.empty()) return 0;
  }
  if (chain_type == "vpn") {
    target->type = "vpn";
    target->protocol = "vpn";
    target->interface = known ? walked.interface : uci_text(section, "chain_interface", kInterfaceMax);
    return target->interface.empty() ? 0 : 1;
  }
  if (chain_type != "proxy") return 0;
  target->type = "proxy";
  probe_endpoint recorded;
  if (status_probe_target_lookup(status, section, tag.c_str(), &recorded)) {
    copy_endpoint(target, recorded);
    return 1;
  }
  if (known) {
    copy_endpoint(target, walked);
  } else if (outbounds && singbox_outbound_endpoint_walk(outbounds, tag.c_str(), 0, &walked)) {
    copy_endpoint(target, walked);
  } else {
    return 0;
  }
  return !target->server.empty() && target->port > 0 ? 1 : 0;
}

int outbound_probe_target_failover_backup(json_object *status, json_object *outbounds, const char *section,
                                          outbound_probe_target *target) {
  if (!nonempty(section) || !outbounds || !status_bool(status, section, "failover_runtime_configured")) return 0;
  const char *failover_type = status_doc_get_string(status, section, "applied_failover_type");
  if (failover_type && strcmp(failover_type, "proxy") != 0) return 0;
  const char *tag = status_doc_get_string(status, section, "failover_backup_tag");
  if (!nonempty(tag)) return 0;
  probe_endpoint walked;
  if (!singbox_outbound_endpoint_walk(outbounds, tag, 0, &walked) || walked.server.empty() || walked.port <= 0)
    return 0;
  outbound_probe_target_init(target, section);
  target->type = "proxy";
  probe_endpoint recorded;
  copy_endpoint(target, status_probe_target_lookup(status, section, tag, &recorded) ? recorded : walked);
  return 1;
}

void outbound_probe_target_from_link(const char *link, const char *section, probe_endpoint *out) {
  *out = probe_endpoint{};
  if (!nonempty(link)) return;
  ProxyConfigPtr proxy = proxy_parse_url_labeled(link, section);
  if (!proxy) return;
  out->server = cut(proxy->server, kServerMax);
  out->port = proxy->port;
  out->protocol = proxy_type_name(proxy->type);
  out->socktype = proxy_probe_socktype(proxy.get());
}

void outbound_probe_target_from_outbound_json(const char *text, probe_endpoint *out) {
  *out = probe_endpoint{};
  json_ptr document;
  json_parse_kept(text, "check_outbounds", "an outbound's JSON", &document);
  json_object *root = document.get();
  if (!root) return;
  json_object *ob = root;
  json_object *list = member(root, "outbounds");
  if (list && json_object_is_type(list, json_type_array) && json_object_array_length(list) > 0 &&
      json_object_is_type(json_object_array_get_idx(list, 0), json_type_object))
    ob = json_object_array_get_idx(list, 0);
  out->socktype = outbound_json_probe_socktype(ob);
  if (nonempty(str_member(ob, "server"))) out->server = cut(str_member(ob, "server"), kServerMax);
  if (json_object *p = member(ob, "server_port")) out->port = json_object_get_int(p);
  if (nonempty(str_member(ob, "type"))) out->protocol = cut(str_member(ob, "type"), kProtocolMax);
  if (out->server.empty()) {
    json_object *xray = xray_parser_select_outbound(root);
    const char *address = nullptr;
    int port = 0;
    if (nonempty(str_member(xray, "protocol")) && xray_parser_outbound_endpoint(xray, &address, &port) == 1 &&
        nonempty(address)) {
      out->server = cut(address, kServerMax);
      out->port = port;
      out->protocol = cut(str_member(xray, "protocol"), kProtocolMax);
      out->socktype = outbound_json_probe_socktype(xray);
    }
  }
}

void outbound_probe_target_vpn_details(outbound_probe_target *target, const nl_interface_t *entries, int count) {
  if (target->interface.empty()) return;
  target->vpn_kind.clear();
  target->mtu_configured = -1;
  const char *name = target->interface.c_str();
  std::string proto;
  if (is_valid_interface_name(name) && kx_uci_get("network", name, "proto", proto) == 0 &&
      (proto == "wireguard" || proto == "amneziawg")) {
    target->vpn_kind = proto;
    std::string mtu;
    const int value = kx_uci_get("network", name, "mtu", mtu) == 0 ? safe_atoi_default(mtu, -1) : -1;
    if (value > 0) target->mtu_configured = value;
  }
  target->mtu_live = -1;
  for (int i = 0; entries && i < count; ++i)
    if (strcmp(entries[i].name, name) == 0 && entries[i].mtu > 0) {
      target->mtu_live = entries[i].mtu;
      break;
    }
}

const char *outbound_probe_mode(const outbound_probe_target *t) {
  return t->socktype == PROBE_SOCKTYPE_UDP && t->reachable == PROBE_NOT_PROBED && !t->server.empty() && t->port > 0
             ? "udp_unchecked"
             : "default";
}

json_object *outbound_probe_target_to_json(const outbound_probe_target *t) {
  json_object *o = json_object_new_object();
  if (!o) return nullptr;
  json_object_object_add(o, "type", json_object_new_string(cut(t->type, kTypeMax).c_str()));
  json_object_object_add(o, "protocol", json_object_new_string(t->protocol.c_str()));
  if (t->type != "vpn") {
    json_object_object_add(o, "server", json_object_new_string(t->server.c_str()));
    json_object_object_add(o, "port", json_object_new_int(t->port));
  } else {
    json_object_object_add(o, "interface", json_object_new_string(t->interface.c_str()));
  }
  json_object_object_add(o, "reachable", json_object_new_int(t->reachable));
  json_object_object_add(o, "latency_ms", json_object_new_int(t->latency_ms));
  json_object_object_add(o, "probe_mode", json_object_new_string(outbound_probe_mode(t)));
  return o;
}
