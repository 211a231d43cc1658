// Section proxy pools: at every apply each routing section that sends
// traffic through proxies gets its pool from subscriptions (with bootstrap,
// relay and stale-cache retries), URL-test links, a single link, a dedicated
// mieru, Snell or Sudoku configuration or its own xray JSON, plus its
// failover subscription's pool; sections left without proxies are switched
// off for this apply.
#pragma once

#include <string>
#include <vector>

#include "proxy/proxy_config.h"

struct apply_build;
struct config_record;
struct section_build;
struct section_record;
struct SubscriptionOptions;
struct SubscriptionResult;

constexpr int CONFIG_PROXIES_BOOTSTRAP_FAILED = -2001;
constexpr int CONFIG_PROXIES_POOL_MAX = 500;

// The transport every section of one apply fetches with.
struct subscription_transport {
  std::string proxy_url;  // empty: none
  int timeout_ms = 0;
  int max_proxies = 0;
  bool network_allowed = true;
  bool cache_fallback = true;
  bool is_bootstrap = false;  // the proxy is the bootstrap runtime's
};

// 0, or CONFIG_PROXIES_BOOTSTRAP_FAILED when every section that depended on
// the bootstrap transport failed through it.
int config_proxies_parse_all_sections(const config_record *config, apply_build &build, bool cold_via_section_seed);
subscription_transport config_proxies_select_transport(const config_record *config, bool cold_via_section_seed);
// The failover pool, then the section's own pool; the section's
// bootstrap-succeeded flag (OR-ed with its failover pool's).
int config_proxies_parse_section(const section_record *section, section_build &b, const subscription_transport &transport,
                                 const config_record *config);
void config_proxies_build_section_pool(const section_record *section, section_build &b, const subscription_transport &transport,
                                       const config_record *config);
int config_proxies_section_needs_pool(const section_record *section, const section_build &b);
int config_proxies_should_retry_via_bootstrap(bool daemon, const subscription_transport &transport,
                                              const SubscriptionResult &result);
int config_proxies_should_retry_via_relay(const config_record *config, const char *url, bool cache_fallback,
                                          const SubscriptionOptions *options);
int config_proxies_bootstrap_failed_section(const config_record *config, const apply_build &build, std::string *out_name);

// Pool sources other than subscriptions.
void config_proxies_set_section_pool(const section_record *section, section_build &b, std::vector<ProxyConfigPtr> proxies,
                                     std::vector<std::string> names = {});
void section_failover_pool_free(const section_record *section, section_build &b);
int config_proxies_type_allowed(const section_record *section, const ProxyConfig *proxy, const char *path);
int config_proxies_mieru_fields_complete(const section_record *section);
ProxyConfigPtr config_proxies_build_mieru_link(const section_record *section, const section_build &b);
void config_proxies_build_single_source(const section_record *section, section_build &b, const config_record *config);
void config_proxies_build_urltest_pool(const section_record *section, section_build &b);
void config_proxies_prepare_failover_pool(const section_record *section, section_build &b, const subscription_transport &transport,
                                          const config_record *config, bool *succeeded_via_bootstrap);
void section_failover_mark_backup_unavailable(const section_record *section, section_build &b);

// Availability: sections that expected subscription proxies and have none
// are disabled for this apply; each concerned section is reported.
int config_proxies_disable_empty_sections(const config_record *config, apply_build &build);
// The reporter of section availability (the notification broker installs
// it): event, subject, label, severity, state (0 failed, 1 working), reason.
using config_proxies_report_fn = void (*)(const char *event, const char *subject, const char *label, int severity,
                                          int state, const char *reason);
void config_proxies_set_availability_reporter(config_proxies_report_fn fn);
