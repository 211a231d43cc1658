// FinalMask checks on the full, UDP and narrow QUIC surfaces, and storing a
// FinalMask text into a proxy record.
#include "proxy/xray_finalmask.h"

#include "core/json_helpers.h"
#include "core/logger.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"
#include "proxy/proxy_values.h"

#include <cmath>
#include <string>

namespace {

bool is_type(json_object *v, json_type t) { return v && json_object_get_type(v) == t; }

std::string_view str_of(json_object *v) {
  return std::string_view(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
}

bool only_keys(json_object *obj, std::initializer_list<const char *> keys) {
  json_object_object_foreach(obj, key, val) {
    (void)val;
    if (!text_list_contains(key, keys)) return false;
  }
  return true;
}

json_object *member(json_object *obj, const char *key) {
  json_object *v = nullptr;
  if (!json_object_object_get_ex(obj, key, &v)) return nullptr;
  return v;
}

bool has_member(json_object *obj, const char *key) {
  json_object *v = nullptr;
  return json_object_object_get_ex(obj, key, &v);
}

bool number_or_range(json_object *v, int64_t min, int64_t max) {
  return xray_finalmask_number_or_range_valid(v, min, max) != 0;
}

bool array_of_number_or_range(json_object *v, int64_t min) {
  if (!is_type(v, json_type_array)) return false;
  size_t n = json_object_array_length(v);
  for (size_t i = 0; i < n; ++i)
    if (!number_or_range(json_object_array_get_idx(v, i), min, -1)) return false;
  return true;
}

bool packet_step_valid(json_object *step, bool delays_allowed) {
  if (!is_type(step, json_type_object)) return false;
  if (delays_allowed ? !only_keys(step, {"rand", "randRange", "type", "packet", "delay"})
                     : !only_keys(step, {"rand", "randRange", "type", "packet"}))
    return false;
  if (has_member(step, "delay") && !number_or_range(member(step, "delay"), 0, -1)) return false;
  if (has_member(step, "rand") && !number_or_range(member(step, "rand"), 0, -1)) return false;
  if (has_member(step, "randRange")) {
    json_object *rr = member(step, "randRange");
    if (!is_type(rr, json_type_string) || !range_text_parse(str_of(rr), 0, nullptr, nullptr)) return false;
  }
  if (has_member(step, "type")) {
    json_object *t = member(step, "type");
    if (!is_type(t, json_type_string) || !text_list_contains(str_of(t), {"array", "str", "hex", "base64"}))
      return false;
  }
  if (has_member(step, "packet") && !is_type(member(step, "packet"), json_type_array)) return false;
  if (has_member(step, "rand") && has_member(step, "packet")) return false;
  return true;
}

bool settings_object(json_object *mask, bool required, json_object **out) {
  *out = nullptr;
  if (!has_member(mask, "settings")) return !required;
  json_object *s = member(mask, "settings");
  if (!is_type(s, json_type_object)) return false;
  *out = s;
  return true;
}

bool tcp_mask_valid(json_object *mask) {
  if (!is_type(mask, json_type_object) || !only_keys(mask, {"type", "settings"})) return false;
  json_object *type = member(mask, "type");
  if (!is_type(type, json_type_string)) return false;
  std::string t(str_of(type));
  json_object *s = nullptr;
  if (t == "header-custom") {
    if (!settings_object(mask, false, &s)) return false;
    if (!s) return true;
    if (!only_keys(s, {"clients", "servers", "errors"})) return false;
    for (const char *k : {"clients", "servers", "errors"})
      if (has_member(s, k) && !finalmask_validate_sequence_list(member(s, k))) return false;
    return true;
  }
  if (t == "fragment") {
    if (!settings_object(mask, true, &s)) return false;
    if (!only_keys(s, {"packets", "lengths", "delays", "maxSplit"})) return false;
    if (has_member(s, "packets")) {
      json_object *p = member(s, "packets");
      if (!is_type(p, json_type_string) || json_object_get_string_len(p) == 0) return false;
      std::string_view pv = str_of(p);
      if (pv != "tlshello" && !range_text_parse(pv, 1, nullptr, nullptr)) return false;
    }
    if (!array_of_number_or_range(member(s, "lengths"), 0)) return false;
    if (!array_of_number_or_range(member(s, "delays"), 0)) return false;
    if (has_member(s, "maxSplit") && !number_or_range(member(s, "maxSplit"), 0, -1)) return false;
    return true;
  }
  if (t == "sudoku") {
    if (!settings_object(mask, false, &s)) return false;
    return finalmask_sudoku_mask_valid(s) != 0;
  }
  proxy_value_in_list_or_warn(t.c_str(), {"header-custom", "fragment", "sudoku"}, "fm.tcp.type");
  return false;
}

bool string_array_nonempty_items_or_empty(json_object *v) {
  if (!is_type(v, json_type_array)) return false;
  if (json_object_array_length(v) == 0) return true;
  return json_string_array_nonempty_items(v) != 0;
}

// The settings of each UDP mask kind; those whose settings are optional
// accept none.
bool header_custom_settings_valid(json_object *s) {
  if (!s) return true;
  if (!only_keys(s, {"client", "server"})) return false;
  for (const char *k : {"client", "server"})
    if (has_member(s, k) && !xray_finalmask_packet_list_valid(member(s, k), false)) return false;
  return true;
}

bool mkcp_legacy_settings_valid(json_object *s) {
  if (!s) return true;
  if (!only_keys(s, {"header", "value"})) return false;
  if (has_member(s, "header")) {
    json_object *h = member(s, "header");
    if (!is_type(h, json_type_string) ||
        !text_list_contains(str_of(h), {"", "dns", "dtls", "srtp", "utp", "wechat", "wireguard"}))
      return false;
  }
  return !has_member(s, "value") || is_type(member(s, "value"), json_type_string);
}

bool noise_settings_valid(json_object *s) {
  if (!s) return true;
  if (!only_keys(s, {"reset", "noise"})) return false;
  if (has_member(s, "reset") && !number_or_range(member(s, "reset"), 0, -1)) return false;
  return !has_member(s, "noise") || xray_finalmask_packet_list_valid(member(s, "noise"), true);
}

bool realm_settings_valid(json_object *s) {
  if (!only_keys(s, {"url", "stunServers", "tlsConfig"})) return false;
  json_object *url = member(s, "url");
  if (!is_type(url, json_type_string) || !finalmask_realm_url_valid(str_of(url))) return false;
  if (has_member(s, "stunServers")) {
    json_object *st = member(s, "stunServers");
    if (!is_type(st, json_type_array)) return false;
    size_t n = json_object_array_length(st);
    for (size_t i = 0; i < n; ++i) {
      json_object *e = json_object_array_get_idx(st, i);
      if (!json_is_plain_string(e) || !proxy_endpoint_text_valid(json_object_get_string(e))) return false;
    }
  }
  return !has_member(s, "tlsConfig") || is_type(member(s, "tlsConfig"), json_type_object);
}

bool salamander_settings_valid(json_object *s) {
  if (!only_keys(s, {"password", "packetSize"})) return false;
  json_object *pw = member(s, "password");
  if (!is_type(pw, json_type_string) || json_object_get_string_len(pw) == 0) return false;
  return !has_member(s, "packetSize") || number_or_range(member(s, "packetSize"), 1, 2048);
}

bool sudoku_settings_valid(json_object *s) { return finalmask_sudoku_mask_valid(s) != 0; }

// At least one of domains and resolvers, each a non-empty list of texts.
bool xdns_settings_valid(json_object *s) {
  if (!only_keys(s, {"domains", "resolvers"})) return false;
  bool any = false;
  for (const char *k : {"domains", "resolvers"}) {
    if (!has_member(s, k)) continue;
    any = true;
    json_object *v = member(s, k);
    if (!is_type(v, json_type_array) || json_object_array_length(v) == 0 || !json_string_array_nonempty_items(v))
      return false;
  }
  return any;
}

bool xicmp_settings_valid(json_object *s) {
  if (!s) return true;
  if (!only_keys(s, {"dgram", "ips"})) return false;
  if (has_member(s, "dgram") && !is_type(member(s, "dgram"), json_type_boolean)) return false;
  return !has_member(s, "ips") || string_array_nonempty_items_or_empty(member(s, "ips"));
}

struct udp_mask_kind {
  const char *type;
  bool settings_required;
  bool (*settings_valid)(json_object *settings);
};

constexpr udp_mask_kind kUdpMaskKinds[] = {
    {"header-custom", false, header_custom_settings_valid},
    {"mkcp-legacy", false, mkcp_legacy_settings_valid},
    {"noise", false, noise_settings_valid},
    {"realm", true, realm_settings_valid},
    {"salamander", true, salamander_settings_valid},
    {"sudoku", false, sudoku_settings_valid},
    {"xdns", true, xdns_settings_valid},
    {"xicmp", false, xicmp_settings_valid},
};

bool udp_mask_valid(json_object *mask) {
  if (!is_type(mask, json_type_object) || !only_keys(mask, {"type", "settings"})) return false;
  json_object *type = member(mask, "type");
  if (!is_type(type, json_type_string)) return false;
  std::string t(str_of(type));
  for (const udp_mask_kind &kind : kUdpMaskKinds)
    if (t == kind.type) {
      json_object *s = nullptr;
      return settings_object(mask, kind.settings_required, &s) && kind.settings_valid(s);
    }
  proxy_value_in_list_or_warn(
      t.c_str(), {"header-custom", "mkcp-legacy", "noise", "realm", "salamander", "sudoku", "xdns", "xicmp"},
      "fm.udp.type");
  return false;
}

bool bounded_int(json_object *v, int64_t min, int64_t max) {
  int32_t n = 0;
  if (!proxy_json_nonnegative_int(v, &n)) return false;
  return n >= min && (max < 0 || n <= max);
}

bool bandwidth_ok(json_object *v, bool whole_megabit) {
  int64_t rate = 0;
  if (!proxy_parse_bandwidth(v, &rate)) return false;
  if (rate == 0) return true;
  if (rate < 65535) return false;
  return !whole_megabit || rate % 1000000 == 0;
}

bool udp_hop_valid(json_object *hop, bool narrow) {
  if (!is_type(hop, json_type_object) || !only_keys(hop, {"ports", "interval"})) return false;
  json_object *ports = member(hop, "ports");
  if (!is_type(ports, json_type_string) || !finalmask_port_list_valid(str_of(ports))) return false;
  if (!has_member(hop, "interval")) return true;
  json_object *iv = member(hop, "interval");
  if (narrow) {
    int32_t n = 0;
    return proxy_json_positive_int(iv, &n) && n > 4;
  }
  if (is_type(iv, json_type_string)) {
    int32_t n = 0;
    if (proxy_parse_decimal(str_of(iv), false, &n)) return n >= 5;
    return range_text_parse(str_of(iv), 5, nullptr, nullptr) != 0;
  }
  int32_t n = 0;
  return proxy_json_positive_int(iv, &n) && n >= 5;
}

bool full_object_valid(json_object *obj, bool udp_only) {
  if (!is_type(obj, json_type_object)) return false;
  if (udp_only ? !only_keys(obj, {"udp", "quicParams"}) : !only_keys(obj, {"tcp", "udp", "quicParams"})) return false;
  if (!udp_only && has_member(obj, "tcp")) {
    json_object *tcp = member(obj, "tcp");
    if (!is_type(tcp, json_type_array)) return false;
    size_t n = json_object_array_length(tcp);
    for (size_t i = 0; i < n; ++i)
      if (!tcp_mask_valid(json_object_array_get_idx(tcp, i))) return false;
  }
  if (has_member(obj, "udp") && !finalmask_udp_masks_valid(member(obj, "udp"))) return false;
  if (has_member(obj, "quicParams") && !finalmask_quic_params_valid(member(obj, "quicParams"))) return false;
  return true;
}

}  // namespace

int finalmask_udp_masks_valid(json_object *array) {
  if (!is_type(array, json_type_array)) return 0;
  size_t n = json_object_array_length(array);
  for (size_t i = 0; i < n; ++i)
    if (!udp_mask_valid(json_object_array_get_idx(array, i))) return 0;
  return 1;
}

int xray_finalmask_packet_list_valid(json_object *array, bool delays_allowed) {
  if (!is_type(array, json_type_array) || json_object_array_length(array) == 0) return 0;
  size_t n = json_object_array_length(array);
  for (size_t i = 0; i < n; ++i)
    if (!packet_step_valid(json_object_array_get_idx(array, i), delays_allowed)) return 0;
  return 1;
}

int finalmask_validate_sequence_list(json_object *array) {
  if (!is_type(array, json_type_array)) return 0;
  size_t n = json_object_array_length(array);
  for (size_t i = 0; i < n; ++i)
    if (!xray_finalmask_packet_list_valid(json_object_array_get_idx(array, i), true)) return 0;
  return 1;
}

int finalmask_quic_params_valid(json_object *obj) {
  if (!is_type(obj, json_type_object)) return 0;
  json_object_object_foreach(obj, key, v) {
    std::string_view k(key);
    if (k == "congestion") {
      if (!is_type(v, json_type_string)) return 0;
      if (!proxy_value_in_list_or_warn(json_object_get_string(v), {"reno", "bbr", "brutal", "force-brutal"},
                                       "fm.quicParams.congestion"))
        return 0;
    } else if (k == "bbrProfile") {
      if (!is_type(v, json_type_string)) return 0;
      if (!proxy_value_in_list_or_warn(json_object_get_string(v), {"conservative", "standard", "aggressive"},
                                       "fm.quicParams.bbrProfile"))
        return 0;
    } else if (k == "debug" || k == "disablePathMTUDiscovery") {
      if (!is_type(v, json_type_boolean)) return 0;
    } else if (k == "brutalUp" || k == "brutalDown") {
      if (!bandwidth_ok(v, false)) return 0;
    } else if (k == "udpHop") {
      if (!udp_hop_valid(v, false)) return 0;
    } else if (k == "initStreamReceiveWindow" || k == "maxStreamReceiveWindow" ||
               k == "initConnectionReceiveWindow" || k == "maxConnectionReceiveWindow") {
      if (!bounded_int(v, 0, -1)) return 0;
    } else if (k == "maxIdleTimeout") {
      if (!bounded_int(v, 4, 120)) return 0;
    } else if (k == "keepAlivePeriod") {
      int32_t n = 0;
      if (!proxy_json_nonnegative_int(v, &n) || (n != 0 && (n < 2 || n > 60))) return 0;
    } else if (k == "maxIncomingStreams") {
      if (!bounded_int(v, 8, -1)) return 0;
    } else {
      return 0;
    }
  }
  return 1;
}

int finalmask_object_valid(json_object *object) { return full_object_valid(object, false); }
int finalmask_object_valid_udp(json_object *object) { return full_object_valid(object, true); }

int finalmask_json_is_valid(const char *text) {
  json_ptr v = json_parse_strict(text);
  return v && finalmask_object_valid(v.get());
}

int finalmask_json_is_valid_udp(const char *text) {
  json_ptr v = json_parse_strict(text);
  return v && finalmask_object_valid_udp(v.get());
}

int proxy_quic_params_json_valid(const char *text) {
  json_ptr v = json_parse_strict(text);
  if (!v || !finalmask_object_valid_udp(v.get())) return 0;
  json_object *obj = v.get();
  if (!only_keys(obj, {"udp", "quicParams"})) return 0;
  if (has_member(obj, "udp")) {
    json_object *udp = member(obj, "udp");
    size_t n = json_object_array_length(udp);
    if (n > 1) return 0;
    if (n == 1) {
      json_object *m = json_object_array_get_idx(udp, 0);
      if (!is_type(m, json_type_object) || !only_keys(m, {"type", "settings"})) return 0;
      json_object *t = member(m, "type");
      if (!is_type(t, json_type_string) || str_of(t) != "salamander") return 0;
      json_object *s = member(m, "settings");
      if (!is_type(s, json_type_object) || !only_keys(s, {"password"})) return 0;
      json_object *pw = member(s, "password");
      if (!is_type(pw, json_type_string) || json_object_get_string_len(pw) == 0) return 0;
    }
  }
  if (has_member(obj, "quicParams")) {
    json_object *q = member(obj, "quicParams");
    if (!is_type(q, json_type_object) || !only_keys(q, {"brutalUp", "brutalDown", "udpHop"})) return 0;
    for (const char *k : {"brutalUp", "brutalDown"})
      if (has_member(q, k) && !bandwidth_ok(member(q, k), true)) return 0;
    if (has_member(q, "udpHop") && !udp_hop_valid(member(q, "udpHop"), true)) return 0;
  }
  return 1;
}

int finalmask_port_list_valid(std::string_view text) {
  size_t items = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    size_t end = comma == std::string_view::npos ? text.size() : comma;
    std::string_view item = text_trim_space_view(text.substr(start, end - start));
    start = end + 1;
    if (!item.empty()) {
      size_t dash = item.find('-');
      int32_t a = 0, b = 0;
      if (dash == std::string_view::npos) {
        if (!proxy_parse_decimal(item, false, &a) || a > 65535) return 0;
      } else {
        if (!proxy_parse_decimal(item.substr(0, dash), false, &a) || a > 65535) return 0;
        if (!proxy_parse_decimal(item.substr(dash + 1), false, &b) || b > 65535 || b < a) return 0;
      }
      ++items;
    }
    if (comma == std::string_view::npos) break;
  }
  return items > 0;
}

int finalmask_realm_url_valid(std::string_view url) {
  if (url.empty() || !proxy_percent_encoding_valid(url)) return 0;
  int default_port;
  if (url.starts_with("realm://"))
    default_port = 443;
  else if (url.starts_with("realm+http://"))
    default_port = 80;
  else
    return 0;
  if (url.find('#') != std::string_view::npos) return 0;
  size_t q = url.find('?');
  if (q != std::string_view::npos && q + 1 == url.size()) return 0;
  std::optional<std::string> token = proxy_url_userinfo_dup(url);
  if (!token) return 0;
  std::optional<std::string> decoded_token = proxy_percent_decode_printable(*token);
  if (!decoded_token || decoded_token->empty()) return 0;
  std::optional<std::string> host;
  int port = default_port;
  proxy_url_host_port(url, &host, &port, default_port);
  if (!host || host->empty()) return 0;
  for (char ch : *host) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < '!' || c == 0x7F) return 0;
  }
  if (port < 1 || port > 65535) return 0;
  size_t after = proxy_url_after_scheme(url);
  std::string_view rest = url.substr(after);
  size_t slash = rest.find_first_of("/?#");
  if (slash == std::string_view::npos || rest[slash] != '/') return 0;
  std::string_view path = rest.substr(slash + 1);
  size_t pend = path.find_first_of("?#");
  if (pend != std::string_view::npos) path = path.substr(0, pend);
  std::optional<std::string> realm_id = proxy_percent_decode_printable(path);
  if (!realm_id || realm_id->empty() || realm_id->find('/') != std::string::npos) return 0;
  int lport_count = proxy_url_query_count(url, "lport");
  if (lport_count > 1) return 0;
  if (lport_count == 1) {
    std::optional<std::string> lport = proxy_query_value(url, "lport", false, false);
    if (!lport || !proxy_port_text_valid(*lport)) return 0;
  }
  return 1;
}

int proxy_config_set_finalmask(ProxyConfig *record, std::optional<std::string_view> text, bool present,
                               bool udp_surface, const char *label) {
  if (!record) return 0;
  proxy_config_clear_finalmask(record);
  if (!present) return 1;
  if (!text || text->empty()) {
    record->extra->finalmask.state = proxy_field_state::empty;
    return 1;
  }
  record->extra->finalmask.value.assign(text->data(), text->size());
  const char *plabel = label && *label ? label : "Proxy";
  link_count_fields(2 * text->size());  // the estimate and the parse
  json_ptr value = json_parse_strict(record->extra->finalmask.value);
  if (value && json_object_get_type(value.get()) == json_type_object) {
    bool ok = udp_surface ? finalmask_object_valid_udp(value.get()) : finalmask_object_valid(value.get());
    if (ok) {
      record->extra->finalmask.state = proxy_field_state::set;
      return 1;
    }
    record->extra->finalmask.state = proxy_field_state::invalid;
    std::string id = proxy_format_log_id(record);
    proxy_parser_log(LOG_LEVEL_WARN, "%s: unsupported Xray FinalMask JSON for %s, preserving invalid state", plabel,
                     id.c_str());
    return 1;
  }
  record->extra->finalmask.state = proxy_field_state::invalid;
  std::string id = proxy_format_log_id(record);
  proxy_parser_log(LOG_LEVEL_WARN, "%s: invalid Xray FinalMask JSON for %s, preserving invalid state", plabel,
                   id.c_str());
  return 1;
}
