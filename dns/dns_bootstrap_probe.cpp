// The temporary bootstrap probe engine (see dns_bootstrap_probe.h).
#include "dns/dns_bootstrap_probe.h"

#include <cstdio>
#include <string>
#include <vector>

#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/logger.h"
#include "dns/dns_catalog.h"
#include "dns/dns_effective.h"
#include "dns/dns_probe_config.h"
#include "dns/dns_probe_pool.h"

namespace {

constexpr const char *kModule = "dns_bootstrap_probe";
constexpr const char *kOriginal = "dns-startup-original";
constexpr const char *kAlternate = "dns-startup-original-alternate";

bool filled(const char *text) { return text && *text; }

bool add_main(dns_probe_config &config, const char *main_type, const char *main_server, const char *resolver,
              const std::string &tag, const std::string &inbound, int port, std::vector<int> &ports) {
  if (!filled(main_type) || !filled(main_server)) return true;
  if (!dns_probe_add_listener(config, DNS_CATALOG_ROLE_MAIN, main_type, main_server, tag, resolver, inbound,
                              DNS_BOOTSTRAP_PROBE_LISTEN, port))
    return false;
  ports.push_back(port);
  return true;
}

json_ptr build(const char *type, const char *server, const char *main_type, const char *main_server,
               const dns_candidate *candidates, size_t count, std::vector<int> &ports) {
  const bool original = dns_type_is_valid(type) && filled(server);
  std::string default_tag = original ? kOriginal : "";
  for (size_t i = 0; i < count && default_tag.empty(); ++i)
    if (dns_type_is_valid(candidates[i].type)) default_tag = candidates[i].tag;
  if (default_tag.empty()) return nullptr;
  dns_probe_config config = dns_probe_config_init(default_tag, default_tag);
  const int role = DNS_CATALOG_ROLE_BOOTSTRAP;
  if (original) {
    if (!dns_probe_add_listener(config, role, type, server, kOriginal, nullptr, std::string(kOriginal) + "-in",
                                DNS_BOOTSTRAP_PROBE_LISTEN, 53))
      return nullptr;
    ports.push_back(53);
    if (!add_main(config, main_type, main_server, kOriginal, "dns-startup-main-original",
                  "dns-startup-main-original-in", 55, ports))
      return nullptr;
    char alternate[DNS_TYPE_SIZE];
    if (dns_plain_alternate_type(type, alternate)) {
      if (!dns_probe_add_listener(config, role, alternate, server, kAlternate, nullptr, std::string(kAlternate) + "-in",
                                  DNS_BOOTSTRAP_PROBE_LISTEN, 54))
        return nullptr;
      ports.push_back(54);
      if (!add_main(config, main_type, main_server, kAlternate, "dns-startup-main-original-alternate",
                    "dns-startup-main-original-alternate-in", 56, ports))
        return nullptr;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    const dns_candidate &c = candidates[i];
    if (!dns_type_is_valid(c.type)) continue;
    if (!dns_probe_add_listener(config, role, c.type, c.server, c.tag, nullptr, c.probe_tag, DNS_BOOTSTRAP_PROBE_LISTEN,
                                static_cast<int>(c.probe_port)))
      return nullptr;
    ports.push_back(static_cast<int>(c.probe_port));
    char tag[64], inbound[64];
    snprintf(tag, sizeof tag, "dns-startup-main-%zu", i);
    snprintf(inbound, sizeof inbound, "dns-startup-main-%zu-in", i);
    if (!add_main(config, main_type, main_server, c.tag, tag, inbound, static_cast<int>(11000 + i), ports))
      return nullptr;
  }
  return dns_probe_config_finish(config);
}

}  // namespace

std::mutex &dns_bootstrap_probe_mutex() {
  static std::mutex mutex;
  return mutex;
}

int dns_bootstrap_probe_start(dns_temp_singbox *record, const char *type, const char *server, const char *main_type,
                              const char *main_server, const dns_candidate *candidates, size_t count) {
  if ((!candidates && count > 0) || count > DNS_CANDIDATE_MAX ||
      ((filled(main_type) || filled(main_server)) && (!dns_type_is_valid(main_type) || !filled(main_server)))) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to build temporary sing-box DNS probe config");
    return -1;
  }
  std::vector<int> ports;
  json_ptr config = build(type, server, main_type, main_server, candidates, count, ports);
  if (!config) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to build temporary sing-box DNS probe config");
    return -1;
  }
  const std::string dir = env_path(DNS_BOOTSTRAP_PROBE_DIR);
  int rc = dns_temp_singbox_start(record, config.get(), dir.c_str(), DNS_BOOTSTRAP_PROBE_LISTEN, ports.data(),
                                  ports.size(), nullptr, nullptr);
  if (rc == DNS_TEMP_SINGBOX_NOT_READY) {
    logger_log(LOG_LEVEL_WARN, kModule, "Temporary sing-box DNS probe readiness timed out; retrying once");
    rc = dns_temp_singbox_start(record, config.get(), dir.c_str(), DNS_BOOTSTRAP_PROBE_LISTEN, ports.data(),
                                ports.size(), nullptr, nullptr);
  }
  return rc == 0 ? 0 : -1;
}

int dns_probe_bootstrap_server(const char *type, const char *server, char *out, size_t size) {
  if (out && size) out[0] = '\0';
  if (!dns_type_is_valid(type) || !dns_parse_ipv4_server(server, nullptr, 0, nullptr)) return -1;
  std::lock_guard<std::mutex> lock(dns_bootstrap_probe_mutex());
  dns_temp_singbox engine;
  if (dns_bootstrap_probe_start(&engine, type, server, nullptr, nullptr, nullptr, 0) != 0) return -1;
  int rc = dns_probe_via_listener(DNS_BOOTSTRAP_PROBE_LISTEN, 53, out, size, nullptr, 0);
  dns_temp_singbox_cleanup(&engine);
  return rc == 0 && out && out[0] ? 0 : -1;
}
