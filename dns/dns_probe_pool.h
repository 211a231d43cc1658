// The DNS probe pool's test hosts: settings.health_dns_test_host (up to 8
// names), or the default list when it yields none.
#pragma once

#include <string>
#include <vector>

constexpr size_t DNS_PROBE_HOST_MAX = 8;

// Parses a configured host list (none or empty: the defaults). A text that
// yields no host sets used_defaults and gives the defaults; the first default
// host alone gives the whole default list. Returns the number of hosts.
size_t dns_probe_host_list_parse(const char *text, std::vector<std::string> &hosts, bool *used_defaults);
// Reads and parses the setting, logging when a configured value gave no host.
size_t dns_probe_host_pool_load(std::vector<std::string> &hosts);
