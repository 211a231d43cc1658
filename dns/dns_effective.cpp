// The DNS in force (see dns_effective.h).
#include "dns/dns_effective.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/dns_servers.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "dns/dns_endpoints.h"

namespace {

std::string engine_option(const char *option) {
  std::string value;
  if (kx_uci_get("kestrelix", "engine", option, value) != 0) value.clear();
  return value;
}

void copy(char *out, size_t size, const std::string &text) { snprintf(out, size, "%s", text.c_str()); }

bool temporary_mode() { return dns_recovery_enabled() && dns_recovery_mode_is_temporary(); }

std::string configured_bootstrap_server() {
  std::string server = engine_option("bootstrap_dns_server");
  return dns_parse_ipv4_server(server.c_str(), nullptr, 0, nullptr) ? server : DNS_DEFAULT_BOOTSTRAP_SERVER;
}

}  // namespace

int dns_recovery_effective_main(char *type, char *server, bool *temporary) {
  if (temporary) *temporary = false;
  if (!type || !server) return 0;
  std::string t = engine_option("dns_type");
  if (t.empty()) t = "doh";
  std::string s = engine_option("dns_server");
  if (s.empty()) {
    const char *def = dns_default_server(t.c_str());
    s = def ? def : "";
  }
  if (temporary_mode()) {
    // One transaction for the test and the clean-up, so a record written
    // meanwhile is never taken for the stale one.
    runtime_state_txn txn;
    if (txn.ok() && runtime_state_dns_return_object("main", false)) {
      dns_main_return_t record;
      if (runtime_state_read_main_return_locked(&record) == 1 && record.original_type == t &&
          dns_specs_equal(t.c_str(), s.c_str(), record.original_server.c_str())) {
        t = record.active_type;
        s = record.active_server;
        if (temporary) *temporary = true;
      } else {
        runtime_state_delete_return_locked("main");
        json_object *dns = runtime_state_dns_recovery(false);
        if (dns) json_object_object_del(dns, "main_cycle");
        if (runtime_state_flag_get_locked(DNS_RECOVERY_FLAG_MAIN_RETRY_PENDING) > 0)
          runtime_state_flag_set_locked(DNS_RECOVERY_FLAG_MAIN_RETRY_PENDING, false, nullptr);
        txn.save();
      }
    }
  }
  copy(type, DNS_TYPE_SIZE, t);
  copy(server, 256, s);
  return type[0] && server[0] ? 1 : 0;
}

void dns_effective_main_or_doh(char *type, char *server) {
  if (dns_recovery_effective_main(type, server, nullptr)) return;
  copy(type, DNS_TYPE_SIZE, "doh");
  copy(server, 256, dns_default_server("doh"));
}

int dns_plain_alternate_type(const char *type, char *out) {
  if (!type || !out) return 0;
  if (strcmp(type, "udp") == 0) {
    copy(out, DNS_TYPE_SIZE, "tcp");
    return 1;
  }
  if (strcmp(type, "tcp") == 0) {
    copy(out, DNS_TYPE_SIZE, "udp");
    return 1;
  }
  return 0;
}

void dns_effective_bootstrap_type(char *out) {
  char configured[DNS_TYPE_SIZE];
  dns_bootstrap_type_configured(configured);
  copy(out, DNS_TYPE_SIZE, configured);
  if (!temporary_mode()) return;
  dns_bootstrap_return_t record;
  if (runtime_state_get_bootstrap_return(&record) == 1 && record.original_type == configured &&
      record.original_server == configured_bootstrap_server() && dns_type_is_valid(record.active_type.c_str()))
    copy(out, DNS_TYPE_SIZE, record.active_type);
}

void dns_bootstrap_configured_pair(char *type, char *server) {
  if (temporary_mode()) {
    dns_bootstrap_return_t record;
    if (runtime_state_get_bootstrap_return(&record) == 1 && dns_type_is_valid(record.original_type.c_str()) &&
        !record.original_server.empty()) {
      copy(type, DNS_TYPE_SIZE, record.original_type);
      copy(server, 128, record.original_server);
      return;
    }
  }
  dns_effective_bootstrap_type(type);
  copy(server, 128, configured_bootstrap_server());
}

int dns_effective_bootstrap(char *type, char *server, size_t size) {
  if (!type || !server || size == 0) return 0;
  type[0] = server[0] = '\0';
  char main_type[DNS_TYPE_SIZE], main_server[256];
  if (!dns_recovery_effective_main(main_type, main_server, nullptr) || !dns_type_is_valid(main_type)) return 0;
  if (dns_type_is_encrypted(main_type)) {
    dns_effective_bootstrap_type(type);
    return dns_type_is_valid(type) && dns_effective_bootstrap_server(server, size, nullptr) ? 1 : 0;
  }
  copy(type, DNS_TYPE_SIZE, main_type);
  copy(server, size, main_server);
  return 1;
}

int dns_effective_bootstrap_endpoint(char *address, int *port) {
  if (!address || !port) return 0;
  address[0] = '\0';
  char type[DNS_TYPE_SIZE], server[128];
  if (!dns_effective_bootstrap(type, server, sizeof server)) return 0;
  int p = DNS_DEFAULT_PORT;
  if (!dns_parse_ipv4_server(server, address, DNS_SERVER_IP_SIZE, &p)) {
    address[0] = '\0';
    return 0;
  }
  *port = p;
  return 1;
}

void dns_effective_bootstrap_text(char *out) {
  char address[DNS_SERVER_IP_SIZE];
  int port = DNS_DEFAULT_PORT;
  out[0] = '\0';
  if (!dns_effective_bootstrap_endpoint(address, &port)) return;
  if (port == DNS_DEFAULT_PORT)
    snprintf(out, 128, "%s", address);
  else
    snprintf(out, 128, "%s:%d", address, port);
}
