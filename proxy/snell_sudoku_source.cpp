// Snell and Sudoku field sources: checks with user-facing sentences, the
// canonical Sudoku vocabularies, and the fields a Snell or a Sudoku outbound
// cannot carry.
#include "proxy/snell_sudoku_source.h"

#include "proxy/import_finalise.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"
#include "proxy/link_schemes.h"

namespace {

constexpr size_t kErrorMax = 255;

ProxyConfigPtr fail(std::string *error, const char *sentence) {
  if (error) {
    std::string_view s(sentence);
    error->assign(s.substr(0, utf8_cut_length(s, kErrorMax)));
  }
  proxy_parser_set_last_error(sentence);
  return nullptr;
}

std::string lower(std::string_view v) {
  std::string s(v);
  ascii_lower_inplace(&s);
  return s;
}

const char *canon_aead(std::string_view v) {
  std::string l = lower(v);
  for (const char *c : {"chacha20-poly1305", "aes-128-gcm", "none"})
    if (l == c) return c;
  return nullptr;
}

const char *canon_table(std::string_view v) {
  std::string l = lower(v);
  if (l == "entropy" || l == "prefer_entropy") return "prefer_entropy";
  if (l == "ascii" || l == "prefer_ascii") return "prefer_ascii";
  if (l == "up_ascii_down_entropy" || l == "up_prefer_ascii_down_prefer_entropy") return "up_ascii_down_entropy";
  if (l == "up_entropy_down_ascii" || l == "up_prefer_entropy_down_prefer_ascii") return "up_entropy_down_ascii";
  return nullptr;
}

const char *canon_mask_mode(std::string_view v) {
  std::string l = lower(v);
  for (const char *c : {"legacy", "stream", "poll", "auto", "ws"})
    if (l == c) return c;
  return nullptr;
}

const char *canon_multiplex(std::string_view v) {
  std::string l = lower(v);
  for (const char *c : {"off", "auto", "on"})
    if (l == c) return c;
  return nullptr;
}

bool path_root_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string_view trim_path_root(std::string_view v) {
  while (!v.empty() && (char_is_c_space(v.front()) || v.front() == '/')) v.remove_prefix(1);
  while (!v.empty() && (char_is_c_space(v.back()) || v.back() == '/')) v.remove_suffix(1);
  return v;
}

}  // namespace

int sudoku_custom_table_valid(std::string_view text) {
  if (text.size() != 8) return 0;
  int v = 0, x = 0, p = 0;
  for (char c : text) {
    switch (c) {
      case 'v': case 'V': ++v; break;
      case 'x': case 'X': ++x; break;
      case 'p': case 'P': ++p; break;
      default: return 0;
    }
  }
  return v == 4 && x == 2 && p == 2;
}

ProxyConfigPtr proxy_from_snell_section(const SnellFields &f, std::string *error) {
  proxy_parser_set_last_error(nullptr);
  if (error) error->clear();
  if (f.server.empty()) return fail(error, "Snell server is required");
  if (f.port < 1 || f.port > 65535) return fail(error, "Snell server port must be 1-65535");
  if (f.psk.empty()) return fail(error, "Snell pre-shared key is required");
  if (f.version < 1 || f.version > 6) return fail(error, "Snell version must be 1-6");
  if (f.udp && f.version < 3) return fail(error, "Snell UDP requires version 3-6");
  if (f.reuse && f.version < 4) return fail(error, "Snell connection reuse requires version 4-6");
  if (!f.obfs_mode.empty() || !f.obfs_host.empty()) {
    if (f.obfs_mode.empty()) return fail(error, "Snell obfuscation host requires an obfuscation mode");
    if (f.obfs_mode != "http" && f.obfs_mode != "tls") return fail(error, "Snell obfuscation mode must be http or tls");
  }
  ProxyConfigPtr r = proxy_config_new();
  if (!r) return fail(error, "Failed to allocate Snell configuration");
  r->type = PROXY_TYPE_SNELL;
  r->name = f.name.empty() ? std::string("Snell") : std::string(f.name);
  r->server.assign(f.server);
  r->port = f.port;
  r->protocol->snell_psk.assign(f.psk);
  r->protocol->snell_version.value = f.version;
  r->protocol->snell_version.state = proxy_field_state::set;
  if (f.version >= 3) {
    r->protocol->snell_udp.value = f.udp;
    r->protocol->snell_udp.state = proxy_field_state::set;
  }
  if (f.version >= 4) {
    r->protocol->snell_reuse.value = f.reuse;
    r->protocol->snell_reuse.state = proxy_field_state::set;
  }
  r->protocol->snell_obfs_mode.assign(f.obfs_mode);
  r->protocol->snell_obfs_host.assign(f.obfs_host);
  if (!proxy_config_finalize_import(r.get())) return fail(error, "Snell server or field value is invalid");
  if (snell_unsupported_field(r.get())) return fail(error, "Snell configuration contains unsupported fields");
  proxy_parser_set_last_error(nullptr);
  return r;
}

const char *snell_unsupported_field(const ProxyConfig *r) {
  if (!r || r->type != PROXY_TYPE_SNELL) return nullptr;
  if (r->transport.is_invalid() || (!r->transport.value.empty() && r->transport.value != "tcp")) return "network";
  if (!r->security.value.empty() || r->security.present()) return "tls/security";
  if (!r->extra->flow.value.empty() || r->extra->flow.present()) return "flow";
  if (!r->sni.empty()) return "sni/servername";
  if (!r->tls->ech_config.empty()) return "ech";
  if (r->insecure) return "skip-cert-verify";
  if (r->disable_sni) return "disable-sni";
  if (!r->tls->alpn.empty()) return "alpn";
  if (!r->reality->public_key.value.empty() || !r->reality->short_id.value.empty()) return "reality-opts";
  if (!r->uuid.empty()) return "uuid";
  if (!r->username.empty()) return "username";
  if (!r->password.empty()) return "password/auth";
  if (!r->cipher.value.empty() || r->alter_id != 0) return "cipher/alterId";
  if (!r->protocol->ss_plugin.empty() || !r->protocol->ss_plugin_opts.empty()) return "plugin/plugin-opts";
  if (!r->hysteria->obfs.value.empty() || !r->hysteria->obfs_password.value.empty()) return "obfs/obfs-password";
  if (!r->extra->packet_encoding.value.empty() || r->extra->packet_encoding.present()) return "packet-encoding";
  if (r->hysteria->up_mbps.value || r->hysteria->down_mbps.value || r->hysteria->up_mbps.present() || r->hysteria->down_mbps.present()) return "up/down";
  if (!r->hysteria->hop_ports.empty() || r->hysteria->hop_interval.value || r->hysteria->hop_interval.present()) return "ports/hop-interval";
  if (!r->protocol->tuic_congestion_control.empty()) return "congestion-controller";
  if (!r->protocol->tuic_udp_relay_mode.empty()) return "udp-relay-mode";
  if (!r->ws->path.value.empty() || !r->ws->host.value.empty()) return "ws-opts";
  if (!r->grpc->service_name.value.empty()) return "grpc-opts";
  if (!r->h2->path.value.empty() || !r->h2->host.value.empty()) return "h2-opts";
  return nullptr;
}

const char *proxy_sudoku_unsupported_field(const ProxyConfig *r) {
  if (!r || r->type != PROXY_TYPE_SUDOKU) return nullptr;
  if (r->force_xray) return "force_xray";
  if (!r->transport.value.empty() && r->transport.value != "tcp") return "transport";
  if (!r->security.value.empty() || r->security.present()) return "security";
  if (!r->extra->flow.value.empty() || r->extra->flow.present()) return "flow";
  if (!r->sni.empty()) return "sni";
  if (!r->tls->alpn.empty()) return "alpn";
  if (!r->tls->fingerprint.value.empty()) return "fingerprint";
  if (!r->tls->ech_config.empty()) return "ech";
  if (r->insecure) return "skip-cert-verify";
  if (!r->reality->public_key.value.empty() || !r->reality->short_id.value.empty()) return "reality";
  if (!r->uuid.empty()) return "uuid";
  if (!r->username.empty() || !r->password.empty()) return "authentication";
  if (!r->cipher.value.empty()) return "method";
  if (!r->protocol->ss_plugin.empty() || !r->protocol->ss_plugin_opts.empty()) return "plugin";
  if (!r->extra->packet_encoding.value.empty() || r->extra->packet_encoding.present()) return "packet-encoding";
  if (!r->extra->finalmask.value.empty() || r->extra->finalmask.present()) return "xray-finalmask";
  return nullptr;
}

ProxyConfigPtr sudoku_fields_to_proxy(const SudokuFields &f, std::string *error) {
  proxy_parser_set_last_error(nullptr);
  if (error) error->clear();
  if (f.server.empty()) return fail(error, "Sudoku server is required");
  if (f.port < 1 || f.port > 65535) return fail(error, "Sudoku server port must be 1-65535");
  if (f.key.empty()) return fail(error, "Sudoku key is required");
  const char *aead = f.aead_method.empty() ? "chacha20-poly1305" : canon_aead(f.aead_method);
  if (!aead) return fail(error, "Sudoku AEAD method is invalid");
  if (f.padding_min < 0 || f.padding_min > 100 || f.padding_max < 0 || f.padding_max > 100 ||
      f.padding_max < f.padding_min)
    return fail(error, "Sudoku padding must be 0-100 and max must be at least min");
  const char *table = f.table_type.empty() ? "prefer_entropy" : canon_table(f.table_type);
  if (!table) return fail(error, "Sudoku table type is invalid");
  if (!f.custom_table.empty() && !sudoku_custom_table_valid(f.custom_table))
    return fail(error, "Sudoku custom table must contain 2 x, 2 p and 4 v symbols");
  if (!f.custom_tables.empty()) {
    std::string_view list = f.custom_tables;
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      std::string_view item =
          text_trim_space_view(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!sudoku_custom_table_valid(item)) return fail(error, "Sudoku custom table rotation is invalid");
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  const char *mode = f.http_mask_mode.empty() ? "legacy" : canon_mask_mode(f.http_mask_mode);
  if (!mode) return fail(error, "Sudoku HTTP mask mode is invalid");
  const char *multiplex = f.multiplex.empty() ? "off" : canon_multiplex(f.multiplex);
  if (!multiplex) return fail(error, "Sudoku multiplex mode is invalid");
  std::string_view root = trim_path_root(f.path_root);
  for (char c : root)
    if (!path_root_char(c)) return fail(error, "Sudoku HTTP mask path root must be one path segment");
  if (std::string_view(multiplex) == "on" && f.http_mask && std::string_view(mode) == "legacy")
    return fail(error, "Sudoku multiplex=on requires an HTTP tunnel mode");
  ProxyConfigPtr r = proxy_config_new();
  if (!r) return fail(error, "Failed to allocate Sudoku configuration");
  r->type = PROXY_TYPE_SUDOKU;
  r->name = f.name.empty() ? std::string("Sudoku") : std::string(f.name);
  r->server.assign(f.server);
  r->port = f.port;
  r->transport.value = "tcp";
  r->transport.state = proxy_field_state::set;
  r->protocol->sudoku_key.assign(f.key);
  r->protocol->sudoku_aead_method = aead;
  r->protocol->sudoku_padding_min = f.padding_min;
  r->protocol->sudoku_padding_max = f.padding_max;
  r->protocol->sudoku_table_type = table;
  r->protocol->sudoku_enable_pure_downlink = f.pure_downlink;
  r->protocol->sudoku_custom_table.assign(f.custom_table);
  r->protocol->sudoku_custom_tables.assign(f.custom_tables);
  r->protocol->sudoku_http_mask_enabled = f.http_mask;
  r->protocol->sudoku_http_mask_mode = mode;
  r->protocol->sudoku_http_mask_tls = f.http_mask_tls;
  r->protocol->sudoku_http_mask_host.assign(f.http_mask_host);
  r->protocol->sudoku_http_mask_path_root.assign(root);
  r->protocol->sudoku_multiplex = multiplex;
  if (!proxy_config_finalize_import(r.get())) return fail(error, "Sudoku server or field value is invalid");
  if (proxy_sudoku_unsupported_field(r.get()))
    return fail(error, "Sudoku configuration contains unsupported shared fields");
  proxy_parser_set_last_error(nullptr);
  return r;
}

ProxyConfigPtr proxy_from_sudoku_section(const SudokuSectionSource *section, std::string *error) {
  if (error) error->clear();
  if (!section) return fail(error, "Sudoku section is missing");
  if (section->manual) {
    SudokuFields f = section->fields;
    f.name = section->display_name.empty() ? section->section_name : section->display_name;
    return sudoku_fields_to_proxy(f, error);
  }
  if (section->url.empty()) return fail(error, "Sudoku URL is required");
  ProxyConfigPtr r = proxy_parse_sudoku_url(section->url);
  if (r) return r;
  const std::string &last = proxy_parser_last_error_text();
  std::string sentence = last.empty() ? std::string("invalid Sudoku URL") : last;
  return fail(error, sentence.c_str());
}
