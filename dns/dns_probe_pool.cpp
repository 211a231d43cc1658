// The DNS probe pool's test hosts (see dns_probe_pool.h).
#include "dns/dns_probe_pool.h"

#include <cstring>

#include "core/dns_servers.h"
#include "core/logger.h"
#include "core/uci_access.h"

namespace {

constexpr const char *kDefaults = "www.google.com www.cloudflare.com kestrelix.org";
constexpr const char *kFirstDefault = "www.google.com";
constexpr size_t kSlotSize = 128;

size_t split(const char *text, std::vector<std::string> &hosts) {
  std::string slots(DNS_PROBE_HOST_MAX * kSlotSize, '\0');
  int n = split_host_list(text, slots.data(), DNS_PROBE_HOST_MAX, kSlotSize, nullptr, nullptr);
  hosts.clear();
  for (int i = 0; i < n; ++i) hosts.emplace_back(slots.c_str() + static_cast<size_t>(i) * kSlotSize);
  return hosts.size();
}

}  // namespace

size_t dns_probe_host_list_parse(const char *text, std::vector<std::string> &hosts, bool *used_defaults) {
  if (used_defaults) *used_defaults = false;
  if (!text || !*text) return split(kDefaults, hosts);
  size_t n = split(text, hosts);
  if (n == 0) {
    if (used_defaults) *used_defaults = true;
    return split(kDefaults, hosts);
  }
  if (n == 1 && hosts[0] == kFirstDefault) return split(kDefaults, hosts);
  return n;
}

size_t dns_probe_host_pool_load(std::vector<std::string> &hosts) {
  std::string text;
  bool configured = kx_uci_get("kestrelix", "settings", "health_dns_test_host", text) == 0;
  bool used_defaults = false;
  size_t n = dns_probe_host_list_parse(configured ? text.c_str() : nullptr, hosts, &used_defaults);
  if (used_defaults)
    logger_log(LOG_LEVEL_WARN, "dns_probe_pool", "Configured DNS probe host pool is empty or invalid; using defaults");
  return n;
}
