// The DNS probe pool (see dns_probe_pool.h).
#include "dns/dns_probe_pool.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/dns_servers.h"
#include "core/logger.h"
#include "core/unavailable.h"
#include "core/uci_access.h"
#include "core/worker_thread.h"

namespace {

constexpr const char *kDefaults = "www.google.com www.cloudflare.com kestrelix.org";
constexpr const char *kFirstDefault = "www.google.com";
constexpr size_t kSlotSize = 128;

std::atomic<dns_probe_query_fn> query_hook{nullptr};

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

int dns_probe_pool_run(const std::vector<std::string> &hosts, dns_probe_query_fn query, void *user, char *out,
                       size_t size, char *out_host, size_t host_size) {
  if (out && size) out[0] = '\0';
  if (out_host && host_size) out_host[0] = '\0';
  if (hosts.empty() || !query || !out || size == 0) return -1;
  struct record {
    std::string answer;
    int result = -1;
  };
  std::vector<record> records(hosts.size());
  auto ask = [&](size_t i) {
    records[i].answer.assign(size, '\0');
    int rc = query(hosts[i].c_str(), 1, records[i].answer.data(), size, user);
    records[i].result = rc == 0 && records[i].answer[0] ? 0 : -1;
  };
  std::vector<joinable_thread> threads;
  std::vector<size_t> unstarted;
  threads.reserve(hosts.size());
  // The calling thread would only wait in the joins: it asks the first host
  // itself while the others are asked on their threads. Every host is still
  // asked at the same time, and a pool of one host starts no thread (a
  // thread start costs more than a loopback query on a busy router).
  for (size_t i = 1; i < hosts.size(); ++i) {
    if (threads.emplace_back().start([&ask, i] { ask(i); }) != 0) unstarted.push_back(i);
  }
  ask(0);
  for (size_t i : unstarted) ask(i);
  for (joinable_thread &t : threads) t.join();
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (records[i].result != 0) continue;
    snprintf(out, size, "%s", records[i].answer.c_str());
    if (out_host && host_size) snprintf(out_host, host_size, "%s", hosts[i].c_str());
    return 0;
  }
  return -1;
}

void dns_probe_set_query_hook(dns_probe_query_fn query) { query_hook.store(query); }

int dns_probe_pool_resolve(void *user, char *out, size_t size, char *out_host, size_t host_size) {
  dns_probe_query_fn query = query_hook.load();
  if (!query) {
    if (out && size) out[0] = '\0';
    if (out_host && host_size) out_host[0] = '\0';
    feature_unavailable("dns_probe_pool", "the listener DNS query");
    return -1;
  }
  std::vector<std::string> hosts;
  dns_probe_host_pool_load(hosts);
  return dns_probe_pool_run(hosts, query, user, out, size, out_host, host_size);
}

int dns_probe_via_listener(const char *listener, int port, char *out, size_t size, char *out_host,
                           size_t host_size) {
  dns_listener_query target{listener, "udp", port};
  return dns_probe_pool_resolve(&target, out, size, out_host, host_size);
}
