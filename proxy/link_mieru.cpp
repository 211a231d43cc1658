// mieru links: the standard sharing URL (Base64 protobuf profile), the URL
// form and the simple URL form; whatever one sing-box mieru outbound cannot
// express is refused rather than approximated.
#include "proxy/link_mieru.h"

#include "core/base64.h"
#include "core/logger.h"
#include "core/validators.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"
#include "proxy/link_schemes.h"
#include "proxy/proxy_finalise.h"
#include "proxy/protobuf_reader.h"

#include <vector>

namespace {

const char *const kMultiplexing[] = {"MULTIPLEXING_DEFAULT", "MULTIPLEXING_OFF", "MULTIPLEXING_LOW",
                                     "MULTIPLEXING_MIDDLE", "MULTIPLEXING_HIGH"};
constexpr int kFixedMtu = 1400;
constexpr size_t kMaxProfiles = 64;

protobuf_slice slice_of(const std::string &s) {
  return protobuf_slice{reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// ---- traffic pattern -----------------------------------------------------------

bool pattern_sub3_valid(protobuf_slice s) {
  protobuf_cursor c = protobuf_cursor_of(s);
  while (!protobuf_cursor_done(c)) {
    uint32_t f = 0, w = 0;
    if (!protobuf_cursor_read_tag(&c, &f, &w)) return false;
    if (f == 1 || f == 2) {
      uint64_t v = 0;
      if (w != 0 || !protobuf_read_varint(&c, &v)) return false;
      if (f == 2 && v > 100) return false;
    } else if (!protobuf_cursor_skip_field(&c, w)) {
      return false;
    }
  }
  return true;
}

bool pattern_sub4_valid(protobuf_slice s) {
  protobuf_cursor c = protobuf_cursor_of(s);
  bool has3 = false, has4 = false;
  uint64_t v3 = 0, v4 = 0;
  while (!protobuf_cursor_done(c)) {
    uint32_t f = 0, w = 0;
    if (!protobuf_cursor_read_tag(&c, &f, &w)) return false;
    if (f >= 1 && f <= 4) {
      uint64_t v = 0;
      if (w != 0 || !protobuf_read_varint(&c, &v)) return false;
      if (f == 1 && v >= 4) return false;
      if ((f == 3 || f == 4) && v > 12) return false;
      if (f == 3) has3 = true, v3 = v;
      if (f == 4) has4 = true, v4 = v;
    } else if (f == 5) {
      protobuf_slice text;
      if (w != 2 || !protobuf_cursor_read_bytes(&c, &text)) return false;
      if (text.length > 24 || text.length % 2) return false;
      for (size_t i = 0; i < text.length; ++i) {
        uint8_t b = text.data[i];
        bool hex = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
        if (!hex) return false;
      }
    } else if (!protobuf_cursor_skip_field(&c, w)) {
      return false;
    }
  }
  return !(has3 && has4 && v4 < v3);
}

bool pattern_message_valid(protobuf_slice s) {
  protobuf_cursor c = protobuf_cursor_of(s);
  while (!protobuf_cursor_done(c)) {
    uint32_t f = 0, w = 0;
    if (!protobuf_cursor_read_tag(&c, &f, &w)) return false;
    if (f == 1 || f == 2) {
      if (w != 0 || !protobuf_read_varint(&c, nullptr)) return false;
    } else if (f == 3 || f == 4) {
      protobuf_slice sub;
      if (w != 2 || !protobuf_cursor_read_bytes(&c, &sub)) return false;
      if (!(f == 3 ? pattern_sub3_valid(sub) : pattern_sub4_valid(sub))) return false;
    } else if (!protobuf_cursor_skip_field(&c, w)) {
      return false;
    }
  }
  return true;
}

// ---- standard sharing URL ------------------------------------------------------

struct binding_state {
  std::string transport;
  bool have_port = false;
};

// 1 ok, 0 invalid (a WARN may have been logged).
int read_binding(protobuf_slice s, ProxyConfig *r, binding_state *b) {
  protobuf_cursor c = protobuf_cursor_of(s);
  bool has_port = false, has_range = false, has_proto = false;
  uint64_t port = 0, proto = 0;
  std::string range;
  while (!protobuf_cursor_done(c)) {
    uint32_t f = 0, w = 0;
    if (!protobuf_cursor_read_tag(&c, &f, &w)) return 0;
    if (f == 1) {
      if (w != 0 || !protobuf_read_varint(&c, &port)) return 0;
      has_port = true;
    } else if (f == 2) {
      if (w != 0 || !protobuf_read_varint(&c, &proto)) return 0;
      has_proto = true;
    } else if (f == 3) {
      protobuf_slice text;
      if (w != 2 || !protobuf_cursor_read_bytes(&c, &text) || !protobuf_bytes_to_utf8(text, &range)) return 0;
      has_range = true;
    } else if (!protobuf_cursor_skip_field(&c, w)) {
      return 0;
    }
  }
  if (!has_proto || (proto != 1 && proto != 2)) return 0;
  if (has_port == has_range) return 0;
  const char *name = proto == 1 ? "UDP" : "TCP";
  if (!b->transport.empty() && b->transport != name) {
    proxy_parser_log(LOG_LEVEL_WARN, "mieru: mixed TCP/UDP bindings cannot be represented by one outbound");
    return 0;
  }
  b->transport = name;
  if (has_port) {
    if (port < 1 || port > 65535) return 0;
    if (!b->have_port) {
      r->port = static_cast<int32_t>(port);
      b->have_port = true;
    } else {
      std::string item = std::to_string(port) + "-" + std::to_string(port);
      if (!mieru_port_list_append(&r->protocol->mieru_port_ranges, item)) return 0;
    }
  } else if (!mieru_port_list_append(&r->protocol->mieru_port_ranges, range)) {
    return 0;
  }
  return 1;
}

int read_server(protobuf_slice s, ProxyConfig *r, binding_state *b) {
  protobuf_cursor c = protobuf_cursor_of(s);
  std::string ip, domain;
  int bindings = 0;
  while (!protobuf_cursor_done(c)) {
    uint32_t f = 0, w = 0;
    if (!protobuf_cursor_read_tag(&c, &f, &w)) return 0;
    protobuf_slice body;
    if (f == 1 || f == 2 || f == 3) {
      if (w != 2 || !protobuf_cursor_read_bytes(&c, &body)) return 0;
      if (f == 1 && !protobuf_bytes_to_utf8(body, &ip)) return 0;
      if (f == 2 && !protobuf_bytes_to_utf8(body, &domain)) return 0;
      if (f == 3) {
        if (!read_binding(body, r, b)) return 0;
        ++bindings;
      }
    } else if (!protobuf_cursor_skip_field(&c, w)) {
      return 0;
    }
  }
  if (bindings == 0 || (ip.empty() && domain.empty())) return 0;
  if (!ip.empty() && !is_valid_ip(ip)) {
    std::string shown = proxy_log_sanitize(ip, 128);
    proxy_parser_log(LOG_LEVEL_WARN, "mieru: invalid server ipAddress '%s'", shown.c_str());
    return 0;
  }
  r->server = domain.empty() ? ip : domain;
  return 1;
}

int read_user(protobuf_slice s, ProxyConfig *r) {
  protobuf_cursor c = protobuf_cursor_of(s);
  while (!protobuf_cursor_done(c)) {
    uint32_t f = 0, w = 0;
    if (!protobuf_cursor_read_tag(&c, &f, &w)) return 0;
    if (f == 4) {
      proxy_parser_log(LOG_LEVEL_WARN, "mieru: client quotas are not supported");
      return 0;
    }
    if (f >= 1 && f <= 3) {
      protobuf_slice body;
      if (w != 2 || !protobuf_cursor_read_bytes(&c, &body)) return 0;
      std::string text;
      if (!protobuf_bytes_to_utf8(body, &text)) return 0;
      if (f == 1) r->username = std::move(text);
      else if (f == 2) r->password = std::move(text);
      else if (!text.empty()) {
        proxy_parser_log(LOG_LEVEL_WARN, "mieru: hashed passwords are not exposed by sing-box Mieru outbound");
        return 0;
      }
    } else if (!protobuf_cursor_skip_field(&c, w)) {
      return 0;
    }
  }
  return 1;
}

int read_profile(protobuf_slice s, ProxyConfig *r) {
  protobuf_cursor c = protobuf_cursor_of(s);
  binding_state b;
  int servers = 0;
  bool dialer = false;
  uint64_t mtu = 0, handshake = 0;
  while (!protobuf_cursor_done(c)) {
    uint32_t f = 0, w = 0;
    if (!protobuf_cursor_read_tag(&c, &f, &w)) return 0;
    protobuf_slice body;
    switch (f) {
      case 1:
        if (w != 2 || !protobuf_cursor_read_bytes(&c, &body) || !protobuf_bytes_to_utf8(body, &r->name)) return 0;
        break;
      case 2:
        if (w != 2 || !protobuf_cursor_read_bytes(&c, &body) || !read_user(body, r)) return 0;
        break;
      case 3:
        if (w != 2 || !protobuf_cursor_read_bytes(&c, &body)) return 0;
        if (servers > 0) {
          proxy_parser_log(LOG_LEVEL_WARN, "mieru: multiple servers cannot be represented by one sing-box outbound");
          return 0;
        }
        if (!read_server(body, r, &b)) return 0;
        ++servers;
        break;
      case 4:
        if (w != 0 || !protobuf_read_varint(&c, &mtu)) return 0;
        break;
      case 5: {
        if (w != 2 || !protobuf_cursor_read_bytes(&c, &body)) return 0;
        protobuf_cursor mc = protobuf_cursor_of(body);
        while (!protobuf_cursor_done(mc)) {
          uint32_t mf = 0, mw = 0;
          if (!protobuf_cursor_read_tag(&mc, &mf, &mw)) return 0;
          if (mf == 1) {
            uint64_t level = 0;
            if (mw != 0 || !protobuf_read_varint(&mc, &level) || level > 4) return 0;
            r->protocol->mieru_multiplexing = kMultiplexing[level];
          } else if (!protobuf_cursor_skip_field(&mc, mw)) {
            return 0;
          }
        }
        break;
      }
      case 6:
        if (w != 0 || !protobuf_read_varint(&c, &handshake)) return 0;
        break;
      case 7:
        if (w != 2 || !protobuf_cursor_read_bytes(&c, &body)) return 0;
        r->protocol->mieru_traffic_pattern = body.length ? base64_encode(std::string_view(reinterpret_cast<const char *>(body.data), body.length)) : std::string();
        break;
      case 8:
        if (w != 2 || !protobuf_cursor_read_bytes(&c, &body)) return 0;
        dialer = true;
        break;
      default:
        if (!protobuf_cursor_skip_field(&c, w)) return 0;
    }
  }
  if (!b.transport.empty()) r->protocol->mieru_transport = b.transport;
  if (dialer) {
    proxy_parser_log(LOG_LEVEL_WARN, "mieru: client dialer from standard sharing URL is not supported");
    return 0;
  }
  if (handshake > 1) {
    proxy_parser_log(LOG_LEVEL_WARN, "mieru: HANDSHAKE_NO_WAIT is not exposed by sing-box Mieru outbound");
    return 0;
  }
  if (mtu != 0 && (mtu < 1280 || mtu > 1500)) {
    proxy_parser_log(LOG_LEVEL_WARN, "mieru: MTU value %lu is outside [1280, 1500]", static_cast<unsigned long>(mtu));
    return 0;
  }
  if (mtu != 0 && mtu != kFixedMtu) {
    proxy_parser_log(LOG_LEVEL_WARN, "mieru: MTU value %lu differs from the fixed sing-box default %d",
                     static_cast<unsigned long>(mtu), kFixedMtu);
    return 0;
  }
  if (r->name.empty() || servers != 1) return 0;
  return 1;
}

// The name (field 1) of a profile message, or false when it is malformed.
bool profile_name(protobuf_slice s, std::string *name) {
  protobuf_cursor c = protobuf_cursor_of(s);
  name->clear();
  while (!protobuf_cursor_done(c)) {
    uint32_t f = 0, w = 0;
    if (!protobuf_cursor_read_tag(&c, &f, &w)) return false;
    if (f == 1 && w == 2) {
      protobuf_slice body;
      if (!protobuf_cursor_read_bytes(&c, &body) || !protobuf_bytes_to_utf8(body, name)) return false;
    } else if (!protobuf_cursor_skip_field(&c, w)) {
      return false;
    }
  }
  return true;
}

ProxyConfigPtr parse_standard(std::string_view link) {
  std::string_view body = link.substr(8);
  if (body.empty() || body.size() > 65527 || body.find_first_of("#?") != std::string_view::npos) return nullptr;
  ProxyConfigPtr r = proxy_config_new();
  if (!r) return nullptr;
  r->type = PROXY_TYPE_MIERU;
  auto invalid = [] {
    proxy_parser_log(LOG_LEVEL_WARN, "mieru: invalid or unsupported standard sharing URL");
    return nullptr;
  };
  std::string bytes;
  if (base64_decode_lenient(body, &bytes, body.size() / 4 * 3 + 5) < 1) return invalid();
  protobuf_cursor c = protobuf_cursor_of(slice_of(bytes));
  std::vector<protobuf_slice> profiles;
  std::string active;
  while (!protobuf_cursor_done(c)) {
    uint32_t f = 0, w = 0;
    if (!protobuf_cursor_read_tag(&c, &f, &w)) return invalid();
    protobuf_slice s;
    if (f == 1) {
      if (w != 2 || !protobuf_cursor_read_bytes(&c, &s)) return invalid();
      if (profiles.size() >= kMaxProfiles) return invalid();
      profiles.push_back(s);
    } else if (f == 2) {
      if (w != 2 || !protobuf_cursor_read_bytes(&c, &s) || !protobuf_bytes_to_utf8(s, &active)) return invalid();
    } else if (!protobuf_cursor_skip_field(&c, w)) {
      return invalid();
    }
  }
  if (profiles.empty() || active.empty()) return invalid();
  const protobuf_slice *chosen = nullptr;
  std::string name;
  for (const protobuf_slice &p : profiles) {
    if (!profile_name(p, &name)) return invalid();
    if (name == active) {
      chosen = &p;
      break;
    }
  }
  if (!chosen || !read_profile(*chosen, r.get())) return invalid();
  if (!mieru_config_check(r.get(), "standard URL")) return invalid();
  ProxyConfigPtr done = proxy_config_finalize_or_free(std::move(r));
  if (!done) return invalid();
  return done;
}

// ---- URL forms ---------------------------------------------------------------

ProxyConfigPtr parse_url_form(std::string_view link) {
  ProxyConfigPtr r = proxy_config_new();
  if (!r) return nullptr;
  r->type = PROXY_TYPE_MIERU;
  const char *label = "mieru";
  if (std::optional<std::string> name = proxy_url_fragment_name(link)) r->name = std::move(*name);
  if (std::optional<std::string> ui = proxy_url_userinfo_dup(link)) {
    std::string_view u(*ui);
    size_t colon = u.find(':');
    std::optional<std::string> user = proxy_percent_decode_checked(u.substr(0, colon));
    std::optional<std::string> pass;
    if (colon != std::string_view::npos) pass = proxy_percent_decode_checked(u.substr(colon + 1));
    if (!user || (colon != std::string_view::npos && !pass)) {
      proxy_parser_log(LOG_LEVEL_WARN, "mieru: invalid percent-encoding in userinfo surface");
      return nullptr;
    }
    r->username = std::move(*user);
    if (pass) r->password = std::move(*pass);
  }
  if (!proxy_url_endpoint(*r, link, 0, label)) return nullptr;
  if (!proxy_query_field_into(&r->protocol->mieru_transport, link, "transport", label, *r)) return nullptr;
  ascii_upper_inplace(&r->protocol->mieru_transport);
  std::string ports;
  if (!proxy_query_field_into(&ports, link, "server_ports", label, *r)) return nullptr;
  if (!ports.empty()) {
    std::optional<std::string> list = mieru_port_list_normalize(ports);
    if (!list) {
      std::string shown = proxy_log_sanitize(ports, 128);
      proxy_parser_log(LOG_LEVEL_WARN, "mieru: invalid server_ports '%s'", shown.c_str());
      return nullptr;
    }
    r->protocol->mieru_port_ranges = std::move(*list);
  }
  if (!proxy_query_field_into(&r->protocol->mieru_multiplexing, link, "multiplexing", label, *r)) return nullptr;
  ascii_upper_inplace(&r->protocol->mieru_multiplexing);
  if (!r->protocol->mieru_multiplexing.empty() && !mieru_multiplexing_is_valid(r->protocol->mieru_multiplexing)) {
    std::string shown = proxy_log_sanitize(r->protocol->mieru_multiplexing, 64);
    proxy_parser_log(LOG_LEVEL_WARN, "mieru: invalid multiplexing '%s'", shown.c_str());
    return nullptr;
  }
  if (!proxy_query_field_into(&r->protocol->mieru_traffic_pattern, link, "traffic_pattern", label, *r)) return nullptr;
  if (!mieru_config_check(r.get(), "URL")) return nullptr;
  return proxy_config_finalize_or_free(std::move(r));
}

bool authority_has_port(std::string_view link) {
  size_t start = proxy_url_after_scheme(link);
  if (start == std::string_view::npos) return false;
  std::string_view rest = link.substr(start);
  std::string_view authority = rest.substr(0, proxy_url_authority_end(rest));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    return close != std::string_view::npos && close + 1 < authority.size();
  }
  return authority.find(':') != std::string_view::npos;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

ProxyConfigPtr parse_simple(std::string_view link) {
  ProxyConfigPtr r = proxy_config_new();
  if (!r) return nullptr;
  r->type = PROXY_TYPE_MIERU;
  std::optional<std::string> name = proxy_url_fragment_name(link);
  if (name) r->name = *name;
  std::optional<std::string> ui = proxy_url_userinfo_dup(link);
  if (!ui) return nullptr;
  size_t colon = ui->find(':');
  if (colon == std::string::npos) return nullptr;
  std::optional<std::string> user = proxy_percent_decode_checked(std::string_view(*ui).substr(0, colon));
  std::optional<std::string> pass = proxy_percent_decode_checked(std::string_view(*ui).substr(colon + 1));
  if (!user || !pass) return nullptr;
  r->username = std::move(*user);
  r->password = std::move(*pass);
  if (!proxy_url_endpoint(*r, link, 0, "mieru")) return nullptr;
  if (authority_has_port(link)) return nullptr;
  std::optional<std::string> profile, mtu, mux, handshake, pattern;
  if (!proxy_query_single_value(&profile, link, "profile", true)) return nullptr;
  if (!proxy_query_single_value(&mtu, link, "mtu", false)) return nullptr;
  if (!proxy_query_single_value(&mux, link, "multiplexing", false)) return nullptr;
  if (!proxy_query_single_value(&handshake, link, "handshake-mode", false)) return nullptr;
  if (!proxy_query_single_value(&pattern, link, "traffic-pattern", false)) return nullptr;
  if (!name) r->name = *profile;
  if (mux && !mux->empty()) {
    ascii_upper_inplace(&*mux);
    if (!mieru_multiplexing_is_valid(*mux)) return nullptr;
    r->protocol->mieru_multiplexing = *mux;
  }
  if (handshake && !handshake->empty() && !text_equals_nocase_nonempty(*handshake, "HANDSHAKE_DEFAULT") &&
      !text_equals_nocase_nonempty(*handshake, "HANDSHAKE_STANDARD")) {
    std::string shown = proxy_log_sanitize(*handshake, 64);
    proxy_parser_log(LOG_LEVEL_WARN, "mieru: handshake mode '%s' is not exposed by sing-box Mieru outbound",
                     shown.c_str());
    return nullptr;
  }
  if (pattern) r->protocol->mieru_traffic_pattern = *pattern;
  int port_count = proxy_url_query_count(link, "port");
  int proto_count = proxy_url_query_count(link, "protocol");
  std::optional<std::string> ports = proxy_query_joined_values(link, "port");
  std::optional<std::string> protos = proxy_query_joined_values(link, "protocol");
  if (port_count < 1 || port_count != proto_count || !ports || !protos) return nullptr;
  std::vector<std::string_view> port_items = split_lines(*ports);
  std::vector<std::string_view> proto_items = split_lines(*protos);
  if (static_cast<int>(port_items.size()) != port_count || static_cast<int>(proto_items.size()) != proto_count)
    return nullptr;
  std::string transport;
  for (size_t i = 0; i < port_items.size(); ++i) {
    std::string proto(proto_items[i]);
    ascii_upper_inplace(&proto);
    if (proto != "TCP" && proto != "UDP") return nullptr;
    if (!transport.empty() && transport != proto) {
      proxy_parser_log(LOG_LEVEL_WARN, "mieru: mixed TCP/UDP bindings cannot be represented by one outbound");
      return nullptr;
    }
    transport = proto;
    if (!mieru_port_list_append(&r->protocol->mieru_port_ranges, port_items[i])) return nullptr;
  }
  r->protocol->mieru_transport = transport;
  if (mtu && !mtu->empty()) {
    int32_t n = 0;
    if (!proxy_parse_decimal(*mtu, true, &n)) return nullptr;
    if (n >= 1 && (n < 1280 || n > 1500)) return nullptr;
    if (n >= 1 && n != kFixedMtu) {
      proxy_parser_log(LOG_LEVEL_WARN, "mieru: MTU value %ld differs from the fixed sing-box default %d",
                       static_cast<long>(n), kFixedMtu);
      return nullptr;
    }
  }
  if (!mieru_config_check(r.get(), "simple URL")) return nullptr;
  return proxy_config_finalize_or_free(std::move(r));
}

}  // namespace

// ---- shared checks -------------------------------------------------------------

int mieru_multiplexing_is_valid(std::string_view text) {
  for (const char *m : kMultiplexing)
    if (text == m) return 1;
  return 0;
}

int mieru_transport_is_valid(std::string_view text) {
  return text_equals_nocase_nonempty(text, "TCP") || text_equals_nocase_nonempty(text, "UDP");
}

std::optional<std::string> mieru_port_list_normalize(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view item =
        text_trim_space_view(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (item.empty()) return std::nullopt;
    size_t dash = item.find('-');
    int32_t a = 0, b = 0;
    if (dash == std::string_view::npos) {
      if (!proxy_parse_decimal(item, false, &a) || a > 65535) return std::nullopt;
      b = a;
    } else {
      if (!proxy_parse_decimal(item.substr(0, dash), false, &a) || a > 65535) return std::nullopt;
      if (!proxy_parse_decimal(item.substr(dash + 1), false, &b) || b > 65535 || b < a) return std::nullopt;
    }
    if (!out.empty()) out += ',';
    out += std::to_string(a) + "-" + std::to_string(b);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

int mieru_port_list_append(std::string *list, std::string_view text) {
  std::optional<std::string> norm = mieru_port_list_normalize(text);
  if (!norm) return 0;
  if (!list->empty()) *list += ',';
  *list += *norm;
  return 1;
}

int mieru_traffic_pattern_valid(std::string_view text) {
  if (text.empty()) return 1;
  if (text.size() >= 65536) return 0;
  std::string bytes;
  if (base64_decode_lenient(text, &bytes, text.size() + 1) < 1) return 0;
  return pattern_message_valid(slice_of(bytes)) ? 1 : 0;
}

int mieru_config_check(ProxyConfig *r, const char *form) {
  (void)form;
  if (!r) return 0;
  if (!proxy_endpoint_value_check(r->server, true, "mieru", "host", *r)) return 0;
  std::string id = proxy_format_log_id(r);
  if (r->port <= 0 && r->protocol->mieru_port_ranges.empty()) {
    proxy_parser_log(LOG_LEVEL_WARN, "%s: mieru: missing both server_port and server_ports", id.c_str());
    return 0;
  }
  if (r->port > 65535) {
    proxy_parser_log(LOG_LEVEL_WARN, "mieru: invalid port %d, skipping", r->port);
    return 0;
  }
  if (r->username.empty()) {
    proxy_parser_log(LOG_LEVEL_WARN, "%s: mieru: missing username", id.c_str());
    return 0;
  }
  if (r->username.size() > 64) {
    proxy_parser_log(LOG_LEVEL_WARN, "%s: mieru: username exceeds 64 bytes", id.c_str());
    return 0;
  }
  if (r->password.empty()) {
    proxy_parser_log(LOG_LEVEL_WARN, "%s: mieru: missing password", id.c_str());
    return 0;
  }
  if (r->password.size() > 64) {
    proxy_parser_log(LOG_LEVEL_WARN, "%s: mieru: password exceeds 64 bytes", id.c_str());
    return 0;
  }
  if (!mieru_transport_is_valid(r->protocol->mieru_transport)) {
    std::string shown = r->protocol->mieru_transport.empty() ? "(null)" : proxy_log_sanitize(r->protocol->mieru_transport, 64);
    proxy_parser_log(LOG_LEVEL_WARN, "%s: mieru: unsupported transport '%s'", id.c_str(), shown.c_str());
    return 0;
  }
  if (!r->protocol->mieru_multiplexing.empty() && !mieru_multiplexing_is_valid(r->protocol->mieru_multiplexing)) {
    std::string shown = proxy_log_sanitize(r->protocol->mieru_multiplexing, 64);
    proxy_parser_log(LOG_LEVEL_WARN, "%s: mieru: invalid multiplexing '%s'", id.c_str(), shown.c_str());
    return 0;
  }
  if (!mieru_traffic_pattern_valid(r->protocol->mieru_traffic_pattern)) {
    proxy_parser_log(LOG_LEVEL_WARN, "%s: mieru: invalid traffic pattern", id.c_str());
    return 0;
  }
  proxy_parser_log(LOG_LEVEL_INFO, "Parsed mieru: host=%s port=%d server_ports=%s", r->server.c_str(), r->port,
                   r->protocol->mieru_port_ranges.empty() ? "(none)" : r->protocol->mieru_port_ranges.c_str());
  return 1;
}

ProxyConfigPtr proxy_parse_mieru_url(std::string_view link) {
  if (link.starts_with("mierus://")) return parse_simple(link);
  if (!link.starts_with("mieru://")) return nullptr;
  if (link.find('@', 8) != std::string_view::npos) return parse_url_form(link);
  return parse_standard(link);
}
