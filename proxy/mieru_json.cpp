// The mieru client JSON configuration of a routing section: its active
// profile becomes a mieru record; anything a single sing-box mieru outbound
// cannot express is refused with a WARN.
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/validators.h"
#include "proxy/link_fields.h"
#include "proxy/link_mieru.h"
#include "proxy/link_parser.h"
#include "proxy/proxy_finalise.h"

namespace {

constexpr size_t kImportLimit = 65535;
constexpr int kFixedMtu = 1400;

// Present: the member exists and is not JSON null.
json_object *present(json_object *obj, const char *key) {
  json_object *v = nullptr;
  if (!obj || !json_object_object_get_ex(obj, key, &v)) return nullptr;
  return v;
}

bool is_str(json_object *v) { return json_is_plain_string(v); }

std::nullptr_t warn(const char *message) {
  proxy_parser_log(LOG_LEVEL_WARN, "%s", message);
  return nullptr;
}

bool refuse(const char *message) {
  warn(message);
  return false;
}

// The profile the configuration names active; root keeps it alive.
json_object *mieru_active_profile(std::string_view text, json_ptr *root_out) {
  if (text.size() > kImportLimit) {
    proxy_parser_log(LOG_LEVEL_WARN, "mieru: JSON config exceeds the %d-byte import limit", static_cast<int>(kImportLimit));
    return nullptr;
  }
  std::string_view t = text;
  while (!t.empty() && char_is_c_space(t.front())) t.remove_prefix(1);
  if (t.empty() || t.front() != '{') return nullptr;
  json_ptr &root = *root_out;
  link_count_fields(2 * t.size());  // the estimate and the parse
  root = json_parse_strict(std::string(t));
  if (!root) return warn("mieru: invalid JSON config");
  if (json_object_get_type(root.get()) != json_type_object) return warn("mieru: JSON root must be an object");
  json_object *profiles = present(root.get(), "profiles");
  if (!profiles || json_object_get_type(profiles) != json_type_array || json_object_array_length(profiles) == 0)
    return warn("mieru: JSON config missing profiles[]");
  json_object *active = present(root.get(), "activeProfile");
  if (!is_str(active) || json_object_get_string_len(active) == 0) return warn("mieru: JSON config missing activeProfile");
  std::string active_name = json_object_get_string(active);
  json_object *profile = nullptr;
  size_t n = json_object_array_length(profiles);
  for (size_t i = 0; i < n; ++i) {
    json_object *p = json_object_array_get_idx(profiles, i);
    if (!p || json_object_get_type(p) != json_type_object) continue;
    json_object *pn = present(p, "profileName");
    if (is_str(pn) && active_name == json_object_get_string(pn)) {
      profile = p;
      break;
    }
  }
  if (!profile) {
    std::string shown = proxy_log_sanitize(active_name, 128);
    proxy_parser_log(LOG_LEVEL_WARN, "mieru: activeProfile '%s' is not present in profiles[]", shown.c_str());
    return nullptr;
  }
  return profile;
}

// Options of the profile one sing-box mieru outbound can or cannot carry.
bool mieru_read_profile_options(json_object *profile, ProxyConfig *r) {
  if (json_object *hm = present(profile, "handshakeMode")) {
    if (!is_str(hm)) return refuse("mieru: invalid handshakeMode type in JSON config");
    std::string_view mode = json_object_get_string(hm);
    if (mode != "HANDSHAKE_DEFAULT" && mode != "HANDSHAKE_STANDARD") {
      std::string shown = proxy_log_sanitize(mode, 64);
      proxy_parser_log(LOG_LEVEL_WARN, "mieru: unsupported handshakeMode '%s' in JSON config", shown.c_str());
      return false;
    }
  }
  json_object *user = present(profile, "user");
  if (user && json_object_get_type(user) == json_type_object) {
    if (json_object *v = present(user, "name"); is_str(v)) r->username = json_object_get_string(v);
    if (json_object *v = present(user, "password"); is_str(v)) r->password = json_object_get_string(v);
    json_object *hashed = present(user, "hashedPassword");
    if (hashed && !(is_str(hashed) && json_object_get_string_len(hashed) == 0))
      return refuse("mieru: hashedPassword is not exposed by sing-box Mieru outbound");
    json_object *quotas = present(user, "quotas");
    if (quotas && !(json_object_get_type(quotas) == json_type_array && json_object_array_length(quotas) == 0))
      return refuse("mieru: client quotas are not supported");
  }
  if (present(profile, "dialer")) return refuse("mieru: client dialer from JSON config is not exposed by sing-box Mieru outbound");
  if (present(profile, "trafficPattern"))
    return refuse("mieru: JSON trafficPattern cannot be converted without data loss; use a sharing URL");
  if (json_object *mux = present(profile, "multiplexing")) {
    if (is_str(mux)) {
      r->protocol->mieru_multiplexing = json_object_get_string(mux);
    } else if (json_object_get_type(mux) == json_type_object) {
      if (json_object *level = present(mux, "level")) {
        if (!is_str(level)) return refuse("mieru: invalid multiplexing.level in JSON config");
        r->protocol->mieru_multiplexing = json_object_get_string(level);
      }
    } else {
      return refuse("mieru: invalid multiplexing in JSON config");
    }
    ascii_upper_inplace(&r->protocol->mieru_multiplexing);
  }
  if (json_object *mtu = present(profile, "mtu")) {
    int64_t v = json_object_get_type(mtu) == json_type_int ? json_object_get_int64(mtu) : -1;
    if (json_object_get_type(mtu) != json_type_int || v < 0 || v > 2147483647 || (v > 0 && (v < 1280 || v > 1500)))
      return refuse("mieru: JSON config has invalid MTU");
    if (v > 0 && v != kFixedMtu) {
      proxy_parser_log(LOG_LEVEL_WARN, "mieru: MTU value %ld differs from the fixed sing-box default %d",
                       static_cast<long>(v), kFixedMtu);
      return false;
    }
  }
  return true;
}

// The one server of the profile: its address and the port bindings of one protocol.
bool mieru_read_server(json_object *profile, ProxyConfig *r) {
  json_object *servers = present(profile, "servers");
  if (!servers || json_object_get_type(servers) != json_type_array)
    return refuse("mieru: JSON config has no supported portBindings");
  if (json_object_array_length(servers) != 1) return refuse("mieru: JSON profile must contain exactly one server for sing-box");
  json_object *server = json_object_array_get_idx(servers, 0);
  if (!server || json_object_get_type(server) != json_type_object) return false;
  std::string address;
  if (json_object *ip = present(server, "ipAddress")) {
    if (!is_str(ip)) return refuse("mieru: JSON config has invalid ipAddress");
    std::string_view ipv = json_object_get_string(ip);
    if (!ipv.empty() && !is_valid_ip(ipv)) return refuse("mieru: JSON config has invalid ipAddress");
    address.assign(ipv);
  }
  if (json_object *dn = present(server, "domainName")) {
    if (!is_str(dn)) return false;
    if (json_object_get_string_len(dn) > 0) address = json_object_get_string(dn);
  }
  if (address.empty()) return false;
  json_object *bindings = present(server, "portBindings");
  if (!bindings || json_object_get_type(bindings) != json_type_array || json_object_array_length(bindings) == 0)
    return false;
  std::string protocol;
  int first_port = 0;
  size_t nb = json_object_array_length(bindings);
  for (size_t i = 0; i < nb; ++i) {
    json_object *b = json_object_array_get_idx(bindings, i);
    if (!b || json_object_get_type(b) != json_type_object) return false;
    json_object *proto = present(b, "protocol");
    std::string p = is_str(proto) ? json_object_get_string(proto) : std::string();
    ascii_upper_inplace(&p);
    if ((p != "TCP" && p != "UDP") || (!protocol.empty() && p != protocol))
      return refuse("mieru: mixed TCP/UDP JSON portBindings cannot be represented by one outbound");
    protocol = p;
    json_object *port = present(b, "port");
    json_object *range = present(b, "portRange");
    if ((port != nullptr) == (range != nullptr)) return false;
    if (port) {
      if (json_object_get_type(port) != json_type_int) return false;
      int64_t v = json_object_get_int64(port);
      if (v < 1 || v > 65535) return false;
      if (first_port == 0) {
        first_port = static_cast<int>(v);
      } else if (v != first_port) {
        std::string item = std::to_string(v) + "-" + std::to_string(v);
        if (!mieru_port_list_append(&r->protocol->mieru_port_ranges, item)) return false;
      }
    } else {
      if (!is_str(range) || json_object_get_string_len(range) == 0) return false;
      if (!mieru_port_list_append(&r->protocol->mieru_port_ranges, json_object_get_string(range))) return false;
    }
  }
  r->server = address;
  r->port = first_port;
  r->protocol->mieru_transport = protocol == "UDP" ? "UDP" : "TCP";
  return true;
}

}  // namespace

ProxyConfigPtr proxy_parse_mieru_json(std::string_view text) {
  json_ptr root;
  json_object *profile = mieru_active_profile(text, &root);
  if (!profile) return nullptr;
  ProxyConfigPtr r = proxy_config_new();
  if (!r) return nullptr;
  r->type = PROXY_TYPE_MIERU;
  r->name = json_object_get_string(present(profile, "profileName"));
  if (r->name.empty()) return warn("mieru: active JSON profile has no profileName");
  if (!mieru_read_profile_options(profile, r.get()) || !mieru_read_server(profile, r.get())) return nullptr;
  if (!mieru_config_check(r.get(), "JSON")) return nullptr;
  return proxy_config_finalize_or_free(std::move(r));
}
