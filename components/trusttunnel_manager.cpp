// The TrustTunnel client TOML. Certificate import is not part of this build:
// a section that pins a certificate gets no TOML rather than one that would
// silently skip the pin.
#include "components/trusttunnel_manager.h"

#include <json-c/json.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "config/section_record.h"
#include "core/file_utils.h"
#include "core/unavailable.h"

void trusttunnel_certs_gc(int64_t) { feature_unavailable("trusttunnel", "the TrustTunnel certificate store"); }

namespace {

std::string toml_string(const std::string &value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

void put_string(std::string &out, const char *key, const config_text &value) {
  out += std::string(key) + " = " + toml_string(value ? *value : std::string()) + "\n";
}

void put_bool(std::string &out, const char *key, bool value) {
  out += std::string(key) + " = " + (value ? "true" : "false") + "\n";
}

bool set(const config_text &text) { return text && !text->empty(); }

}  // namespace

int trusttunnel_write_client_config(const section_record *s, const char *path, const char *log_level) {
  if (!s || !path || !*path) return -1;
  if (!s->tt.tt_skip_verification && set(s->tt.tt_certificate)) {
    feature_unavailable("trusttunnel", "TrustTunnel certificate pinning");
    unlink(path);
    return -1;
  }
  std::string out;
  put_string(out, "loglevel", std::string(log_level && *log_level ? log_level : "info"));
  put_string(out, "vpn_mode", std::string("general"));
  put_bool(out, "killswitch_enabled", false);
  out += "killswitch_allow_ports = []\n";
  put_bool(out, "post_quantum_group_enabled", true);
  out += "exclusions = []\ndns_upstreams = []\n\n[endpoint]\n";
  put_string(out, "hostname", s->tt.tt_hostname);
  if (set(s->tt.tt_custom_sni)) put_string(out, "custom_sni", s->tt.tt_custom_sni);
  out += "addresses = [";
  for (size_t i = 0; s->tt.tt_addresses && i < json_object_array_length(s->tt.tt_addresses.get()); ++i) {
    if (i) out += ", ";
    out += std::string("\"") + json_object_get_string(json_object_array_get_idx(s->tt.tt_addresses.get(), i)) + "\"";
  }
  out += "]\n";
  put_bool(out, "has_ipv6", s->tt.tt_has_ipv6);
  put_string(out, "username", s->tt.tt_username);
  put_string(out, "password", s->tt.tt_password);
  if (set(s->tt.tt_client_random)) put_string(out, "client_random", s->tt.tt_client_random);
  put_bool(out, "skip_verification", s->tt.tt_skip_verification);
  put_string(out, "upstream_protocol", s->tt.tt_protocol ? s->tt.tt_protocol : std::string("http2"));
  put_string(out, "tls_profile", set(s->tt.tt_tls_profile) ? s->tt.tt_tls_profile : std::string("chrome"));
  put_bool(out, "anti_dpi", s->tt.tt_anti_dpi);
  out += "certificate = \"\"\n\n[listener.socks]\n";
  put_string(out, "address", "127.0.0.2:" + std::to_string(s->build.trusttunnel_helper_port));
  // The TOML holds the password: owner-only, in a directory of its own.
  if (file_write_atomic(path, out, 0600) != 0) {
    unlink(path);
    return -1;
  }
  return 0;
}

void trusttunnel_remove_configs(const char *dir) {
  if (!dir) return;
  dir_remove_files(dir, ".toml", [](const char *name) { return strlen(name) > 5; }, nullptr);
}

// The client binary's version query and its release install are not part
// of this build yet.
int trusttunnel_get_version(const char *, std::string *out) {
  if (out) out->clear();
  feature_unavailable("trusttunnel_mgr", "the TrustTunnel version query");
  return -1;
}

int trusttunnel_install_release() {
  feature_unavailable("trusttunnel_mgr", "the TrustTunnel release install");
  return -1;
}
