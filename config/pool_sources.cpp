// Pool sources besides subscriptions: URL-test links, a single link, the
// dedicated mieru, Snell and Sudoku configurations, the section's xray JSON,
// and the failover subscription's own pool.
#include <cstring>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "config/pool_tags.h"
#include "config/section_engine_preference.h"
#include "config/section_pools.h"
#include "config/section_proxy_fields.h"
#include "config/section_record.h"
#include "config/section_utils.h"
#include "config/subscription_section.h"
#include "core/logger.h"
#include "core/string_utils.h"
#include "proxy/link_fields.h"
#include "proxy/link_mieru.h"
#include "proxy/link_parser.h"
#include "proxy/snell_sudoku_source.h"
#include "proxy/subscription_filters.h"
#include "proxy/xray_importer.h"

namespace {

constexpr const char *kModule = "config_proxies";

// Role, usable port and engine preference of a proxy entering a pool.
bool admit(const section_record *s, section_build &b, ProxyConfig *proxy, const char *path) {
  proxy->role = PROXY_ROLE_PLAIN;
  if (path && !config_proxies_type_allowed(s, proxy, path)) return false;
  if (!proxy_config_has_usable_port(proxy)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Section %s: refusing %s without a usable port", s->uci_name.c_str(),
               proxy_describe_source(proxy, path ? path : "proxy", s->uci_name.c_str()).c_str());
    return false;
  }
  section_proxy_runtime_apply_force_singbox(s, proxy);
  section_proxy_runtime_apply_force_xray(s, b, proxy);
  return true;
}

void pool_of_one(const section_record *s, section_build &b, ProxyConfigPtr proxy, const char *path) {
  if (!proxy || !admit(s, b, proxy.get(), path)) return;
  std::vector<ProxyConfigPtr> pool;
  pool.push_back(std::move(proxy));
  config_proxies_set_section_pool(s, b, std::move(pool));
}

struct xray_filter_context {
  const SubscriptionFilter *filter;
  SubscriptionFilterStats *stats;
};

int xray_pool_filter(ProxyConfig *proxy, void *context) {
  auto *ctx = static_cast<xray_filter_context *>(context);
  if (!subscription_filter_is_active(ctx->filter)) return 1;
  SubscriptionFilterDecision d;
  subscription_filter_decide(ctx->filter, proxy, &d);
  subscription_filter_count(ctx->stats, d);
  return d.allowed ? 1 : 0;
}

void build_xray_json_pool(const section_record *s, section_build &b) {
  const char *name = s->uci_name.c_str();
  SubscriptionFilter filter = subscription_filter_from_section(s);
  SubscriptionFilterStats stats;
  xray_filter_context ctx{&filter, &stats};
  std::string previous = proxy_parser_set_context(name);
  std::vector<ProxyConfigPtr> parsed;
  size_t considered = 0;
  int rc = xray_parser_parse_json(section_own_outbound_json(s, b)->c_str(), &parsed, CONFIG_PROXIES_POOL_MAX, xray_pool_filter, &ctx,
                                  &considered, true);
  proxy_parser_set_context(previous.empty() ? nullptr : previous.c_str());
  if (rc != 0) return;
  std::vector<ProxyConfigPtr> pool;
  for (ProxyConfigPtr &proxy : parsed) {
    // The user's own xray JSON stays as written; only the pool rules apply.
    if (!proxy_config_has_usable_port(proxy.get())) {
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s: refusing %s without a usable port", name,
                 proxy_describe_source(proxy.get(), "xray", name).c_str());
      continue;
    }
    proxy->role = PROXY_ROLE_PLAIN;
    pool.push_back(std::move(proxy));
  }
  std::vector<std::string> names(pool.size());
  if (!pool.empty())
    config_proxies_cache_pool_tags(s, pool, names);
  else
    config_proxies_remove_pool_tags(s);
  config_proxies_filter_by_tags(s, &pool, &names);
  config_proxies_set_section_pool(s, b, std::move(pool), std::move(names));
  if (!b.parsed_proxies.empty()) section_proxy_runtime_check_subscription_force_xray(s, b);
  if (subscription_filter_is_active(&filter))
    logger_log(LOG_LEVEL_INFO, kModule,
               "Section %s: structural proxy filters kept %zu and excluded %zu (include mismatch=%zu, explicit "
               "exclude=%zu)",
               name, stats.allowed, stats.excluded, stats.include_mismatch, stats.explicit_exclude);
  bool tag_lists = text_value(s->subscription_include_tags) || text_value(s->subscription_exclude_tags);
  b.subscription_all_filtered =
      (subscription_filter_is_active(&filter) || tag_lists) && considered > 0 && b.parsed_proxies.empty();
  subscription_filter_write_report(name, &filter, stats);
}

bool mieru_any_option(const section_record *s) {
  return text_value(s->mieru.mieru_server) || text_value(s->mieru.mieru_server_ports) || text_value(s->mieru.mieru_transport) ||
         text_value(s->mieru.mieru_username) || text_value(s->mieru.mieru_password) || text_value(s->mieru.mieru_multiplexing) ||
         s->mieru.mieru_server_port > 0 || text_value(s->mieru.mieru_traffic_pattern);
}

// The failover subscription's stand-in section: the URL as its only
// subscription, the section's request headers, filters and engine
// preference.
std::string failover_pool_name(const section_record *s) {
  return (s->uci_name.empty() ? std::string("section") : s->uci_name) + "__failover_subscription";
}

standalone_section failover_copy(const section_record *s, const section_build &b) {
  standalone_section stand_in{section_record_ptr(new section_record()), section_build()};
  section_record *copy = stand_in.section.get();
  copy->uci_name = failover_pool_name(s);
  copy->display_name = s->display_name;
  copy->connection_type = SECTION_TYPE_PROXY;
  copy->enabled = true;
  copy->proxy_config_type = "subscription";
  copy->subscription_url = {*s->failover_proxy};
  for (auto field : {&section_record::subscription_include_tags, &section_record::subscription_exclude_tags,
                     &section_record::subscription_include_protocols, &section_record::subscription_exclude_protocols,
                     &section_record::subscription_include_transports,
                     &section_record::subscription_exclude_transports, &section_record::subscription_include_security,
                     &section_record::subscription_exclude_security, &section_record::subscription_fingerprint,
                     &section_record::subscription_user_agent, &section_record::subscription_device_model,
                     &section_record::subscription_device_os, &section_record::subscription_os_version,
                     &section_record::subscription_app_version, &section_record::subscription_hwid})
    (*copy).*field = (*s).*field;
  copy->force_xray = s->force_xray;
  copy->force_singbox = s->force_singbox;
  if (section_failover_uses_chain(s, b)) {
    copy->chain_type = s->chain_type;
    copy->chain_proxy_type = s->chain_proxy_type;
    copy->chain_proxy = s->chain_proxy;
    copy->chain_outbound_json = s->chain_outbound_json;
    copy->chain_interface = s->chain_interface;
  }
  return stand_in;
}

bool failover_reason_is_ours(const char *reason) {
  return reason && (strcmp(reason, "failover_subscription_unavailable") == 0 ||
                    strcmp(reason, "failover_subscription_all_filtered") == 0 ||
                    strcmp(reason, "failover_singbox_backup_unavailable") == 0);
}

}  // namespace

void config_proxies_set_section_pool(const section_record *section, section_build &b, std::vector<ProxyConfigPtr> proxies,
                                     std::vector<std::string> names) {
  if (!section) return;
  names.resize(proxies.size());
  b.parsed_proxies = std::move(proxies);
  b.parsed_proxy_names = std::move(names);
}

void section_failover_pool_free(const section_record *section, section_build &b) {
  if (section) b.failover_proxy_records.clear();
}

int config_proxies_type_allowed(const section_record *section, const ProxyConfig *proxy, const char *path) {
  if (!proxy) return 0;
  const char *dedicated = proxy->type == PROXY_TYPE_NAIVE ? "naive" : proxy->type == PROXY_TYPE_MIERU ? "mieru" : nullptr;
  if (!dedicated) return 1;
  std::string source = proxy_describe_source(proxy, nullptr, section ? section->uci_name.c_str() : nullptr);
  logger_log(LOG_LEVEL_WARN, kModule,
             "%s: skipping unsupported proxy type %s in %s path (use a dedicated proxy_config_type=%s section instead)",
             source.c_str(), proxy_type_name(proxy->type), path ? path : "?", dedicated);
  return 0;
}

int config_proxies_mieru_fields_complete(const section_record *s) {
  return s && text_value(s->mieru.mieru_server) && text_value(s->mieru.mieru_username) && text_value(s->mieru.mieru_password) &&
                 text_value(s->mieru.mieru_transport) &&
                 (s->mieru.mieru_server_port > 0 || text_value(s->mieru.mieru_server_ports))
             ? 1
             : 0;
}

ProxyConfigPtr config_proxies_build_mieru_link(const section_record *s, const section_build &b) {
  if (!s) return nullptr;
  const char *name = s->uci_name.c_str();
  ProxyConfigPtr proxy;
  if (const char *text = text_value(section_own_link(s, b))) {
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') text++;
    if (*text == '{') {
      std::string previous = proxy_parser_set_context(name);
      proxy = proxy_parse_mieru_json(text);
      proxy_parser_set_context(previous.empty() ? nullptr : previous.c_str());
    } else {
      proxy = proxy_parse_url_labeled(text, name);
    }
  } else {
    if (!config_proxies_mieru_fields_complete(s)) return nullptr;
    // Every configured value is escaped: a value must not add query
    // parameters of its own.
    std::string server = *s->mieru.mieru_server;
    if (server.find(':') != std::string::npos && server[0] != '[') server = "[" + server + "]";
    std::string link =
        "mieru://" + url_escape_unreserved(s->mieru.mieru_username->c_str()) + ":" +
        url_escape_unreserved(s->mieru.mieru_password->c_str()) + "@" + server +
        (s->mieru.mieru_server_port > 0 ? ":" + std::to_string(s->mieru.mieru_server_port) : std::string()) +
        "?transport=" + url_escape_unreserved(s->mieru.mieru_transport->c_str());
    if (const char *v = text_value(s->mieru.mieru_server_ports)) link += "&server_ports=" + url_escape_unreserved(v);
    if (const char *v = text_value(s->mieru.mieru_multiplexing)) link += "&multiplexing=" + url_escape_unreserved(v);
    if (const char *v = text_value(s->mieru.mieru_traffic_pattern)) link += "&traffic_pattern=" + url_escape_unreserved(v);
    proxy = proxy_parse_url_labeled(link, name);
  }
  if (proxy && proxy->type != PROXY_TYPE_MIERU) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "Section %s: proxy_config_type=mieru expects mieru://, mierus://, or Mieru JSON input, got %s", name,
               proxy_type_name(proxy->type));
    return nullptr;
  }
  return proxy;
}

void config_proxies_build_urltest_pool(const section_record *s, section_build &b) {
  const char *name = s->uci_name.c_str();
  size_t n = s->urltest_proxy_links.size();
  std::vector<ProxyConfigPtr> pool;
  for (size_t i = 0; i < n; i++) {
    const char *link = s->urltest_proxy_links[i].c_str();
    if (!*link) continue;
    ProxyConfigPtr proxy = proxy_parse_url_labeled(link, name);
    if (!proxy) {
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s: failed to parse urltest URL %d/%d (%s)", name, int(i + 1),
                 int(n), proxy_parser_last_error());
      continue;
    }
    if (!admit(s, b, proxy.get(), "urltest")) continue;
    pool.push_back(std::move(proxy));
  }
  config_proxies_set_section_pool(s, b, std::move(pool));
}

void config_proxies_build_single_source(const section_record *s, section_build &b, const config_record *) {
  const char *name = s->uci_name.c_str();
  if (text_is(s->proxy_config_type, "mieru")) {
    ProxyConfigPtr proxy = config_proxies_build_mieru_link(s, b);
    if (!proxy && !text_value(section_own_link(s, b)) && !config_proxies_mieru_fields_complete(s) && mieru_any_option(s))
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: incomplete dedicated mieru configuration", name);
    pool_of_one(s, b, std::move(proxy), nullptr);
    return;
  }
  if (text_is(s->proxy_config_type, "snell")) {
    std::string error;
    ProxyConfigPtr proxy = proxy_from_snell_section(section_snell_fields(s), &error);
    if (!proxy)
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s: invalid Snell configuration: %s", name,
                 error.empty() ? "invalid fields" : error.c_str());
    pool_of_one(s, b, std::move(proxy), nullptr);
    return;
  }
  if (text_is(s->proxy_config_type, "sudoku")) {
    const SudokuSectionSource src = section_sudoku_source(s);
    std::string error;
    ProxyConfigPtr proxy = proxy_from_sudoku_section(&src, &error);
    if (!proxy)
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s: invalid Sudoku configuration: %s", name,
                 error.empty() ? "invalid fields" : error.c_str());
    pool_of_one(s, b, std::move(proxy), nullptr);
    return;
  }
  if (text_is(s->proxy_config_type, "xray") && text_value(section_own_outbound_json(s, b))) {
    build_xray_json_pool(s, b);
    return;
  }
  const char *link = text_value(section_own_link(s, b));
  if (!link) return;
  ProxyConfigPtr proxy = proxy_parse_url_labeled(link, name);
  if (!proxy) {
    logger_log(LOG_LEVEL_ERR, kModule, "Section %s: failed to parse main proxy (%s)", name,
               proxy_parser_last_error());
    return;
  }
  pool_of_one(s, b, std::move(proxy), nullptr);
}

void config_proxies_prepare_failover_pool(const section_record *s, section_build &b, const subscription_transport &t,
                                          const config_record *config, bool *succeeded_via_bootstrap) {
  if (succeeded_via_bootstrap) *succeeded_via_bootstrap = false;
  section_failover_pool_free(s, b);
  if (!section_failover_is_subscription(s, b) || !text_value(s->failover_proxy)) {
    // A failover switched off (or no longer a subscription) must not leave
    // the last apply's filter report behind as if it were still current.
    SubscriptionFilter none;
    subscription_filter_write_report(failover_pool_name(s).c_str(), &none, SubscriptionFilterStats{});
    return;
  }
  standalone_section copy = failover_copy(s, b);
  section_build &copy_build = copy.build;
  config_proxies_build_section_pool(copy.section.get(), copy_build, t, config);
  if (succeeded_via_bootstrap) *succeeded_via_bootstrap = copy_build.bootstrap_transport_succeeded;
  for (ProxyConfigPtr &proxy : copy_build.parsed_proxies) {
    proxy->role = PROXY_ROLE_FAILOVER;
    b.failover_proxy_records.push_back(std::move(proxy));
  }
  if (b.failover_proxy_records.empty()) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "Section %s: failover subscription has no usable proxies; disabling failover for this apply",
               s->uci_name.c_str());
    b.failover_runtime_disabled = true;
    b.failover_runtime_disabled_reason = copy_build.subscription_all_filtered ? "failover_subscription_all_filtered"
                                                                           : "failover_subscription_unavailable";
  } else if (failover_reason_is_ours(b.failover_runtime_disabled_reason)) {
    b.failover_runtime_disabled = false;
    b.failover_runtime_disabled_reason = nullptr;
  }
}

void section_failover_mark_backup_unavailable(const section_record *s, section_build &b) {
  if (!s) return;
  b.failover_enabled = false;
  b.failover_runtime_disabled = true;
  b.failover_runtime_disabled_reason = "failover_singbox_backup_unavailable";
  b.failover_proxy_record.reset();
  section_failover_pool_free(s, b);
}
