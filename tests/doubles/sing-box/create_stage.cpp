// Creation of the decoded configuration, step by step: router (rules and
// rule-sets), DNS servers, DNS rules, endpoints, inbounds, outbounds,
// services, experimental. The first error wins.
#include "create_stage.h"

#include <regex.h>

#include <map>
#include <set>

#include "build_info.h"
#include "deprecations.h"
#include "rule_set.h"
#include "value_checks.h"

namespace {

enum step { router, dns_servers, dns_rules, endpoints, inbounds, outbounds, services, experimental, step_count };

step step_of(const std::string &path) {
  auto starts = [&](const char *p) { return path.rfind(p, 0) == 0; };
  if (starts("route")) return router;
  if (starts("dns.rules")) return dns_rules;
  if (starts("dns")) return dns_servers;
  if (starts("endpoints")) return endpoints;
  if (starts("inbounds")) return inbounds;
  if (starts("outbounds")) return outbounds;
  if (starts("services")) return services;
  return experimental;
}

std::vector<const jvalue *> items_of(const jvalue *list) {
  std::vector<const jvalue *> out;
  if (!list) return out;
  if (list->is_array())
    for (const auto &i : list->items) out.push_back(&i);
  else if (list->is_object())
    out.push_back(list);
  return out;
}

bool bool_of(const jvalue &v, const char *key) {
  const jvalue *b = v.get(key);
  return b && b->k == jvalue::kind::boolean && b->b;
}

std::string not_included(const char *what, const char *tag) {
  return std::string(what) + " is not included in this build, rebuild with -tags " + tag;
}

bool valid_regex(const std::string &pattern) {
  regex_t re;
  if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  regfree(&re);
  return true;
}

bool valid_port_range(const std::string &range) {
  size_t colon = range.find(':');
  if (colon == std::string::npos) return false;
  std::string a = range.substr(0, colon), b = range.substr(colon + 1);
  if (a.empty() && b.empty()) return false;
  for (const std::string &part : {a, b}) {
    if (part.size() > 5) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    if (!part.empty() && std::stoi(part) > 65535) return false;
  }
  return true;
}

}  // namespace

std::string rule_matchers_check(const jvalue &rule) {
  for (const char *key : {"ip_cidr", "source_ip_cidr"})
    for (const auto &cidr : listed_strings(rule.get(key)))
      if (std::string err = parse_prefix(cidr); !err.empty())
        return std::string("parse ") + key + " " + cidr + ": " + err;
  for (const char *key : {"domain_regex", "process_path_regex", "package_name_regex"})
    for (const auto &re : listed_strings(rule.get(key)))
      if (!valid_regex(re)) return "error parsing regexp: invalid regular expression: `" + re + "`";
  for (const char *key : {"port_range", "source_port_range"})
    for (const auto &range : listed_strings(rule.get(key)))
      if (!valid_port_range(range)) return "parse " + std::string(key) + ": bad port range: " + range;
  if (rule.str("type") == "logical") {
    auto inner = items_of(rule.get("rules"));
    for (size_t i = 0; i < inner.size(); ++i)
      if (std::string err = rule_matchers_check(*inner[i]); !err.empty())
        return "parse rule[" + std::to_string(i) + "]: " + err;
  }
  return {};
}

namespace {

// The ":port" an empty server address prints as (the type's default port
// when none is set).
std::string server_port_text(const jvalue &server) {
  const jvalue *port = server.get("server_port");
  if (port && port->k == jvalue::kind::number) return ":" + port->s;
  std::string type = server.str("type");
  if (type == "tls" || type == "quic") return ":853";
  if (type == "https" || type == "h3") return ":443";
  return ":53";
}

bool is_domain(const std::string &server) { return !server.empty() && !parse_ip(server); }

class creator {
 public:
  creator(const jvalue &doc, const std::vector<note_use> &notes) : doc_(doc) {
    for (const auto &use : notes) notes_[step_of(use.path)].push_back(use.note);
    const jvalue *dns = doc.get("dns");
    dns_server_count_ = dns ? items_of(dns->get("servers")).size() : 0;
    const jvalue *route = doc.get("route");
    has_default_resolver_ = route && route->get("default_domain_resolver") &&
                            route->get("default_domain_resolver")->k != jvalue::kind::null;
  }

  std::string run() {
    for (int s = 0; s < step_count; ++s) {
      for (const auto &name : notes_[s])
        if (std::string err = deprecation_report(name); !err.empty()) return err;
      if (std::string err = create(static_cast<step>(s)); !err.empty()) return err;
    }
    return {};
  }

 private:
  const jvalue &doc_;

  std::string create(step s) {
    switch (s) {
      case router: return create_router();
      case dns_servers: return create_dns_servers();
      case dns_rules: return create_dns_rules();
      case endpoints: return create_endpoints();
      case inbounds: return create_inbounds();
      case outbounds: return create_outbounds();
      case services: return create_services();
      case experimental: return create_experimental();
      case step_count: break;
    }
    return {};
  }

  std::map<int, std::vector<std::string>> notes_;
  size_t dns_server_count_ = 0;
  bool has_default_resolver_ = false;

  // A dialer naming a server by domain needs a resolver once several DNS
  // servers exist.
  std::string domain_resolver_needed(const jvalue &item, const std::string &server) {
    if (!is_domain(server)) return {};
    return resolver_missing(item);
  }

  std::string resolver_missing(const jvalue &item) {
    if (has_default_resolver_ || dns_server_count_ <= 1) return {};
    const jvalue *r = item.get("domain_resolver");
    if (r && r->k != jvalue::kind::null) return {};
    return deprecation_report("MISSING_DOMAIN_RESOLVER");
  }

  std::string create_router() {
    const jvalue *route = doc_.get("route");
    if (!route) return {};
    std::set<std::string> tags;
    auto sets = items_of(route->get("rule_set"));
    bool remote = false;
    for (size_t i = 0; i < sets.size(); ++i) {
      const jvalue &set = *sets[i];
      std::string tag = set.str("tag");
      if (!tags.insert(tag).second) return "initialize router: duplicate rule-set tag: " + tag;
      std::string prefix = "initialize router: parse rule-set[" + std::to_string(i) + "]: ";
      std::string type = set.str("type");
      if (type == "remote") remote = true;
      if (type == "inline" || (type.empty() && set.get("rules"))) {
        auto rules = items_of(set.get("rules"));
        for (size_t r = 0; r < rules.size(); ++r)
          if (std::string err = rule_matchers_check(*rules[r]); !err.empty())
            return prefix + "parse rule[" + std::to_string(r) + "]: " + err;
      }
      if (type == "local") {
        if (std::string err = rule_set_check_file(set.str("path"), set.str("format")); !err.empty())
          return prefix + err;
      }
    }
    if (remote && build().minor >= 14 && !doc_.get("http_clients") && !route->get("default_http_client"))
      if (std::string err = deprecation_report("IMPLICIT_DEFAULT_HTTP_CLIENT"); !err.empty()) return err;
    auto rules = items_of(route->get("rules"));
    for (size_t i = 0; i < rules.size(); ++i) {
      std::string prefix = "initialize router: parse rule[" + std::to_string(i) + "]: ";
      if (std::string err = rule_matchers_check(*rules[i]); !err.empty()) return prefix + err;
      std::string action = rules[i]->str("action");
      if ((action.empty() || action == "route") && rules[i]->str("outbound").empty())
        return prefix + "missing outbound field";
    }
    return {};
  }

  std::string create_dns_servers() {
    const jvalue *dns = doc_.get("dns");
    if (!dns) return {};
    std::set<std::string> tags;
    auto servers = items_of(dns->get("servers"));
    for (size_t i = 0; i < servers.size(); ++i) {
      const jvalue &s = *servers[i];
      std::string tag = s.str("tag");
      if (tag.empty()) tag = std::to_string(i);
      // 1.14 lets a later server replace an earlier one of the same tag.
      if (!tags.insert(tag).second && build().minor < 14) return "duplicate dns server tag: " + tag;
      std::string prefix = "initialize DNS server[" + std::to_string(i) + "]: ";
      std::string type = s.str("type");
      const build_info &b = build();
      if ((type == "quic" || type == "h3") && !b.has_tag("with_quic"))
        return prefix + not_included("QUIC", "with_quic");
      if (type == "dhcp" && !b.has_tag("with_dhcp")) return prefix + not_included("DHCP", "with_dhcp");
      if (type == "fallback" && !b.has_tag("with_dns_fallback"))
        return prefix + not_included("fallback DNS server", "with_dns_fallback");
      bool remote = type == "udp" || type == "tcp" || type == "tls" || type == "quic" || type == "https" || type == "h3";
      if (remote && s.str("server").empty()) return prefix + "invalid server address: " + server_port_text(s);
      if (std::string err = domain_resolver_needed(s, s.str("server")); !err.empty()) return err;
    }
    return {};
  }

  std::string create_dns_rules() {
    const jvalue *dns = doc_.get("dns");
    if (!dns) return {};
    auto rules = items_of(dns->get("rules"));
    // Response matching or evaluate/respond actions leave the legacy DNS
    // mode; then address filters need match_response.
    bool new_mode = false;
    for (const jvalue *r : rules) {
      std::string action = r->str("action");
      if (bool_of(*r, "match_response") || action == "evaluate" || action == "respond") new_mode = true;
    }
    for (size_t i = 0; i < rules.size(); ++i) {
      const jvalue &r = *rules[i];
      std::string index = "[" + std::to_string(i) + "]";
      if (std::string err = rule_matchers_check(r); !err.empty())
        return "initialize dns router: parse dns rule" + index + ": " + err;
      std::string action = r.str("action");
      if ((action.empty() || action == "route" || action == "evaluate") && r.str("server").empty())
        return "initialize dns router: parse dns rule" + index + ": missing server field";
      if (bool_of(r, "match_response")) continue;
      bool response = r.get("response_rcode") || r.get("response_answer") || r.get("response_ns") ||
                      r.get("response_extra");
      bool address = r.get("ip_cidr") || r.get("ip_is_private") || r.get("ip_accept_any");
      if (response || (address && new_mode))
        return "initialize dns router: validate dns rule" + index +
               ": Response Match Fields (ip_cidr, ip_is_private, ip_accept_any, response_rcode, response_answer, "
               "response_ns, response_extra) require match_response to be enabled";
      if (address && build().minor >= 14)
        if (std::string err = deprecation_report("LEGACY_DNS_ADDRESS_FILTER"); !err.empty()) return err;
    }
    return {};
  }

  static std::string key_check(const jvalue &item, const char *key) {
    std::string raw;
    std::string text = item.str(key);
    if (text.empty()) return {};
    if (!base64_decode(text, false, raw) || raw.size() != 32) return std::string("invalid ") + key;
    return {};
  }

  std::string create_endpoints() {
    auto list = items_of(doc_.get("endpoints"));
    for (size_t i = 0; i < list.size(); ++i) {
      const jvalue &e = *list[i];
      std::string prefix = "initialize endpoint[" + std::to_string(i) + "]: ";
      if (e.str("type") == "wireguard") {
        if (!build().has_tag("with_wireguard")) return prefix + not_included("WireGuard", "with_wireguard");
        if (std::string err = key_check(e, "private_key"); !err.empty()) return prefix + err;
        for (const jvalue *peer : items_of(e.get("peers"))) {
          for (const char *key : {"public_key", "pre_shared_key"})
            if (std::string err = key_check(*peer, key); !err.empty()) return prefix + err;
          if (std::string err = domain_resolver_needed(e, peer->str("address")); !err.empty()) return err;
        }
      }
    }
    return {};
  }

  std::string create_inbounds() {
    auto list = items_of(doc_.get("inbounds"));
    for (size_t i = 0; i < list.size(); ++i) {
      const jvalue &in = *list[i];
      std::string prefix = "initialize inbound[" + std::to_string(i) + "]: ";
      if (in.str("type") != "tun") continue;
      if (build().minor >= 12 && (in.get("inet4_address") || in.get("inet6_address")))
        return prefix + "legacy tun address fields are deprecated in sing-box 1.10.0 and removed in sing-box 1.12.0";
      if (build().minor >= 12 && in.get("gso"))
        return prefix + "GSO option in tun is deprecated in sing-box 1.11.0 and removed in sing-box 1.12.0";
      std::string stack = in.str("stack");
      if ((stack == "gvisor" || stack == "mixed") && !build().has_tag("with_gvisor"))
        return prefix + not_included("gVisor", "with_gvisor");
    }
    return {};
  }

  static std::string tls_check(const jvalue &out, bool required) {
    const jvalue *tls = out.get("tls");
    bool enabled = tls && bool_of(*tls, "enabled");
    if (required && !enabled) return "TLS required";
    if (!enabled) return {};
    const jvalue *reality = tls->get("reality");
    if (reality && bool_of(*reality, "enabled")) {
      if (!build().has_tag("with_utls")) return not_included("uTLS, which is required by reality,", "with_utls");
      std::string raw;
      if (!base64_decode(reality->str("public_key"), true, raw) || raw.size() != 32) return "invalid public_key";
      std::string short_id = reality->str("short_id");
      if (short_id.size() > 16 || short_id.size() % 2 || !valid_hex(short_id)) return "invalid short_id";
    }
    const jvalue *utls = tls->get("utls");
    if (utls && bool_of(*utls, "enabled") && !build().has_tag("with_utls")) return not_included("uTLS", "with_utls");
    return {};
  }

  std::string outbound_check(const jvalue &out) {
    std::string type = out.str("type");
    const build_info &b = build();
    if (type == "selector" || type == "urltest") {
      if (listed_strings(out.get("outbounds")).empty()) return "missing tags";
      return {};
    }
    // A direct outbound resolves every domain it dials itself.
    if (type == "direct" && build().minor >= 14) {
      if (out.get("detour") && !out.str("detour").empty()) return "`detour` is not supported in direct context";
      return resolver_missing(out);
    }
    if ((type == "vless" || type == "tuic") && !valid_uuid(out.str("uuid"))) return "invalid uuid";
    if (type == "vless") {
      std::string flow = out.str("flow");
      if (!flow.empty() && flow != "xtls-rprx-vision") return "unsupported flow: " + flow;
    }
    if (type == "shadowsocks") {
      static const std::set<std::string> methods = {
          "none", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
          "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
          "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "rc4-md5",
          "chacha20-ietf", "xchacha20"};
      if (!methods.count(out.str("method"))) return "unknown method: " + out.str("method");
    }
    bool quic = type == "hysteria" || type == "hysteria2" || type == "tuic";
    if (quic && !b.has_tag("with_quic")) return not_included("QUIC", "with_quic");
    if (type == "naive" && !b.has_tag("with_naive_outbound")) return not_included("naive outbound", "with_naive_outbound");
    const jvalue *transport = out.get("transport");
    if (transport && transport->str("type") == "quic" && !b.has_tag("with_quic"))
      return not_included("QUIC", "with_quic");
    bool tls_required = quic || type == "anytls" || type == "naive" || type == "shadowtls";
    if (std::string err = tls_check(out, tls_required); !err.empty()) return err;
    return domain_resolver_needed(out, out.str("server"));
  }

  std::string create_outbounds() {
    auto list = items_of(doc_.get("outbounds"));
    for (size_t i = 0; i < list.size(); ++i) {
      std::string err = outbound_check(*list[i]);
      if (err.rfind("to continuing", 0) == 0) return err;
      if (!err.empty()) return "initialize outbound[" + std::to_string(i) + "]: " + err;
    }
    return {};
  }

  std::string create_services() { return {}; }

  std::string create_experimental() {
    const jvalue *exp = doc_.get("experimental");
    const jvalue *clash = exp ? exp->get("clash_api") : nullptr;
    if (!clash || clash->k == jvalue::kind::null) return {};
    for (const char *key : {"store_mode", "store_selected", "store_fakeip", "cache_file", "cache_id"})
      if (clash->get(key))
        return "cache_file and related fields in Clash API is deprecated in sing-box 1.8.0, use "
               "experimental.cache_file instead.";
    if (!build().has_tag("with_clash_api")) return not_included("clash api", "with_clash_api");
    return {};
  }
};

}  // namespace

std::string config_create(const jvalue &doc, const std::vector<note_use> &notes) {
  return creator(doc, notes).run();
}
