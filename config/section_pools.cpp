// Section proxy pools: the apply's subscription transport, one thread per
// section, and the subscription part of a pool with its retries.
#include "config/section_pools.h"

#include <pthread.h>

#include <cstring>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "config/pool_tags.h"
#include "config/section_engine_preference.h"
#include "config/section_record.h"
#include "config/section_utils.h"
#include "config/subscription_cache_gc.h"
#include "config/subscription_section.h"
#include "core/bootstrap_route.h"
#include "core/daemon_state.h"
#include "core/error_codes.h"
#include "core/http_transport_state.h"
#include "core/logger.h"
#include "core/redact.h"
#include "core/uci_access.h"
#include "proxy/link_parser.h"
#include "proxy/subscription_filters.h"
#include "proxy/subscription_relay.h"
#include "proxy/subscription_request.h"
#include "proxy/subscription_result.h"

namespace {

constexpr const char *kModule = "config_proxies";
constexpr size_t kThreadStack = 512 * 1024;

bool fetched(int code, const SubscriptionResult &r) { return code == 0 && (r.count() > 0 || r.all_excluded); }

std::optional<std::string> bootstrap_url() { return bootstrap_route_proxy_url(); }

int url_count(const section_record *s) {
  return int(s->subscription_url.size());
}

const char *url_at(const section_record *s, int i) {
  return s->subscription_url[size_t(i)].c_str();
}

bool extra_links_enabled(const section_record *s) {
  return s->subscription_extra_proxy_links_enabled && !s->subscription_extra_proxy_links.empty();
}

void clear_pool_outputs(section_record *s, section_build &b) {
  b.parsed_proxies.clear();
  b.parsed_proxy_names.clear();
  b.subscription_extra_links_added = 0;
  b.subscription_extra_links_skipped = 0;
  b.subscription_had_failures = false;
  b.bootstrap_transport_failed = false;
  b.bootstrap_transport_succeeded = false;
  b.subscription_all_filtered = false;
  b.subscription_used_whitelist_cache = false;
  b.subscription_name.reset();
  b.subscription_upload_bytes_set = b.subscription_download_bytes_set = false;
  b.subscription_total_bytes_set = b.subscription_expire_at_set = false;
  b.subscription_upload_bytes = b.subscription_download_bytes = 0;
  b.subscription_total_bytes = b.subscription_expire_at = 0;
  b.subscription_sources_meta.reset();
}

void copy_userinfo(section_record *s, section_build &b, const SubscriptionUserinfo &u) {
  b.subscription_upload_bytes_set = u.has_upload;
  b.subscription_upload_bytes = u.upload_bytes;
  b.subscription_download_bytes_set = u.has_download;
  b.subscription_download_bytes = u.download_bytes;
  b.subscription_total_bytes_set = u.has_total;
  b.subscription_total_bytes = u.total_bytes;
  b.subscription_expire_at_set = u.has_expire;
  b.subscription_expire_at = u.expire_at;
}

void add_stats(SubscriptionFilterStats *stats, const SubscriptionResult &r) {
  stats->seen += r.filter_seen;
  stats->allowed += r.filter_allowed;
  stats->excluded += r.filter_excluded;
  stats->include_mismatch += r.filter_include_mismatch;
  stats->explicit_exclude += r.filter_explicit_exclude;
}

// Engine preference and type check of a proxy entering the pool.
bool admit(section_record *s, section_build &b, ProxyConfig *proxy, const char *path) {
  proxy->role = PROXY_ROLE_PLAIN;
  if (!config_proxies_type_allowed(s, proxy, path)) return false;
  if (!proxy_config_has_usable_port(proxy)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Section %s: refusing %s without a usable port", s->uci_name.c_str(),
               proxy_describe_source(proxy, path, s->uci_name.c_str()).c_str());
    return false;
  }
  section_proxy_runtime_apply_force_singbox(s, proxy);
  section_proxy_runtime_apply_force_xray(s, b, proxy);
  return true;
}

struct url_outcome {
  SubscriptionResult result;
  int code = -1;
  bool success = false;
  bool via_proxy = false;
};

// One subscription URL with its retries.
url_outcome fetch_one(section_record *s, section_build &b, const SubscriptionOptions &base, const subscription_transport &t,
                      const config_record *config, int k, int n, const char *url) {
  const char *name = s->uci_name.c_str();
  url_outcome o;
  bool attempted = false;
  bool last_via_bootstrap = false;
  std::optional<std::string> bootstrap = bootstrap_url();
  if (t.network_allowed) {
    SubscriptionOptions opts = base;
    opts.proxy_url = t.proxy_url.empty() ? nullptr : t.proxy_url.c_str();
    opts.timeout_ms = t.timeout_ms > 0 ? t.timeout_ms : (opts.proxy_url ? 30000 : 10000);
    opts.cache_fallback = false;
    opts.allow_network = true;
    o.code = subscription_fetch_and_parse(url, &o.result, &opts);
    attempted = true;
    last_via_bootstrap = t.is_bootstrap;
    o.success = fetched(o.code, o.result);
    o.via_proxy = o.success && opts.proxy_url;
  }
  if (!o.success && attempted && bootstrap &&
      config_proxies_should_retry_via_bootstrap(daemon_mode.load() != 0, t, o.result)) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "Section %s: subscription URL %d/%d selected transport failed; retrying this URL via bootstrap", name,
               k, n);
    SubscriptionOptions opts = base;
    opts.proxy_url = bootstrap->c_str();
    opts.timeout_ms = t.timeout_ms > 0 ? t.timeout_ms : 30000;
    opts.cache_fallback = false;
    opts.allow_network = true;
    o.code = subscription_fetch_and_parse(url, &o.result, &opts);
    last_via_bootstrap = true;
    o.success = fetched(o.code, o.result);
    if (o.success) {
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: subscription URL %d/%d succeeded via bootstrap", name, k, n);
      o.via_proxy = true;
    }
  }
  int code_before_relay = o.code;
  std::string error_before_relay = o.result.error;
  bool relay = !o.success && config_proxies_should_retry_via_relay(config, url, t.cache_fallback, &base);
  if (!o.success && last_via_bootstrap && o.result.network_failure && !relay) b.bootstrap_transport_failed = true;
  if (relay) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "Section %s: subscription URL %d/%d failed through regular transports; retrying via Yandex Translate",
               name, k, n);
    SubscriptionOptions opts = base;
    opts.proxy_url = nullptr;
    opts.cache_fallback = false;
    opts.allow_network = true;
    opts.skip_cache = false;
    o.code = subscription_fetch_and_parse_via_relay(url, &o.result, &opts);
    attempted = true;
    o.success = fetched(o.code, o.result);
    if (o.success)
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: subscription URL %d/%d succeeded via Yandex Translate", name,
                 k, n);
  }
  if (!o.success && t.cache_fallback && code_before_relay != 711) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s",
               attempted ? "Selected subscription transport failed, trying stale cache"
                         : "No subscription network transport selected, trying stale cache");
    SubscriptionOptions opts = base;
    opts.proxy_url = nullptr;
    opts.cache_fallback = true;
    opts.allow_network = false;
    int previous_code = o.code;
    std::string previous_error = o.result.error;
    SubscriptionResult cached;
    int rc = subscription_fetch_and_parse(url, &cached, &opts);
    if (rc == 7 && attempted) {
      o.code = previous_code;
      if (!previous_error.empty()) o.result.error = previous_error;
    } else {
      o.code = rc;
      bool network_failure = o.result.network_failure;
      o.result = std::move(cached);
      o.result.network_failure = o.result.network_failure || network_failure;
      o.success = fetched(o.code, o.result);
      if (o.success && o.result.from_cache && attempted) {
        std::string why = previous_error.empty() ? error_code_to_string(previous_code) : previous_error;
        char notice[SUBSCRIPTION_TEXT_MAX];
        snprintf(notice, sizeof notice, "Using stale cache after fetch error: %s", why.c_str());
        o.result.notice = notice;
      }
    }
  }
  if (!o.success) {
    logger_log(LOG_LEVEL_WARN, kModule, "Section %s: subscription URL %d/%d failed (error=%s, detail=%s)", name, k, n,
               error_code_to_string(o.code < 0 ? 7 : o.code), o.result.error.empty() ? "(none)" : o.result.error.c_str());
    b.subscription_had_failures = true;
  }
  return o;
}

void log_filter_summary(const section_record *s, const SubscriptionFilter &filter, const SubscriptionFilterStats &st) {
  if (!subscription_filter_is_active(&filter)) return;
  logger_log(LOG_LEVEL_INFO, kModule,
             "Section %s: structural proxy filters kept %zu and excluded %zu (include mismatch=%zu, explicit "
             "exclude=%zu)",
             s->uci_name.c_str(), st.allowed, st.excluded, st.include_mismatch, st.explicit_exclude);
}

void build_subscription_pool(section_record *s, section_build &b, const subscription_transport &t, const config_record *config) {
  const char *name = s->uci_name.c_str();
  SubscriptionFilter filter = subscription_filter_from_section(s);
  SubscriptionFilterStats stats;
  SubscriptionOptions base;
  subscription_options_init(&base);
  subscription_options_for_section(&base, s, config);
  if (t.timeout_ms > 0) base.timeout_ms = t.timeout_ms;
  if (!t.proxy_url.empty()) base.proxy_url = t.proxy_url.c_str();
  base.log_label = name;
  base.filter = &filter;
  std::string last_whitelist_cache;
  if (s->uci_name == "bootstrap-whitelist" && config) {
    // Cache only: the regular cache of the URL is passed over, so only the
    // last applied whitelist subscription can answer.
    base.skip_cache = b.whitelist_cache_only;
    if (subscription_whitelist_cached_body_path(config, &last_whitelist_cache))
      base.external_cache_path = last_whitelist_cache.c_str();
  }
  if (t.max_proxies > 0) base.max_proxies = t.max_proxies;
  int per_url = base.max_proxies > 0 ? base.max_proxies : 100;
  int n = url_count(s);
  int extras = extra_links_enabled(s) ? int(s->subscription_extra_proxy_links.size()) : 0;
  long capacity = std::min<long>(long(extras) + long(n) * per_url, CONFIG_PROXIES_POOL_MAX);
  if (capacity < 1) return;

  std::vector<ProxyConfigPtr> pool;
  std::vector<std::string> names;
  bool proxy_success = false;
  bool any_failed = false;
  for (int i = 0; i < n; i++) {
    const char *url = url_at(s, i);
    if (!url || !*url) continue;
    int k = i + 1;
    char label[96];
    snprintf(label, sizeof label, "%s URL %d/%d", name, k, n);
    SubscriptionOptions opts = base;
    opts.log_label = label;
    url_outcome o = fetch_one(s, b, opts, t, config, k, n, url);
    if (!o.success) {
      any_failed = true;
      continue;
    }
    proxy_success = proxy_success || o.via_proxy;
    SubscriptionResult &r = o.result;
    if (r.from_external_cache) {
      b.subscription_used_whitelist_cache = true;
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: using last applied whitelist subscription cache as fallback",
                 name);
    }
    add_stats(&stats, r);
    if (!b.subscription_name && !r.profile_title.empty()) b.subscription_name = r.profile_title;
    if (!r.notice.empty()) logger_log(LOG_LEVEL_WARN, kModule, "Section %s: %s", name, r.notice.c_str());
    const SubscriptionUserinfo &u = r.userinfo;
    bool has_meta = !r.profile_title.empty() || u.has_upload || u.has_download || u.has_total || u.has_expire;
    config_proxies_record_source_meta(s, b, i, has_meta ? &r : nullptr);
    if (n == 1) copy_userinfo(s, b, u);
    for (size_t j = 0; j < r.count() && long(pool.size()) < capacity; j++) {
      ProxyConfigPtr proxy = std::move(r.proxies[j]);
      proxy->subscription->url_index = k;
      proxy->subscription->url_count = n;
      if (proxy->subscription->name.empty()) proxy->subscription->name = r.profile_title;
      if (!admit(s, b, proxy.get(), "subscription")) continue;
      if (text_set(s->subscription_fingerprint))
        proxy_config_set_field(proxy->tls->fingerprint, s->subscription_fingerprint->c_str(),
                               false);
      names.push_back(proxy->name.empty() && j < r.names.size() ? r.names[j] : std::string());
      pool.push_back(std::move(proxy));
    }
  }
  if (proxy_success && !t.proxy_url.empty()) {
    std::optional<std::string> bootstrap = bootstrap_url();
    const char *via = bootstrap && t.proxy_url == *bootstrap  ? "bootstrap proxy"
                      : t.proxy_url == "http://127.0.0.1:18080" ? "Opera Proxy"
                                                                : nullptr;
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: subscription succeeded via %s", name,
               via ? via : kx_redact_url(t.proxy_url).c_str());
  }
  for (int i = 0; i < extras; i++) {
    if (long(pool.size()) >= capacity) {
      b.subscription_extra_links_skipped = extras - i;
      logger_log(LOG_LEVEL_WARN, kModule,
                 "Section %s: skipped %d extra subscription proxy link(s) due to pool limit (%d total entries max)",
                 name, extras - i, int(capacity));
      break;
    }
    const char *link = s->subscription_extra_proxy_links[size_t(i)].c_str();
    if (!*link) continue;
    ProxyConfigPtr proxy = proxy_parse_url_labeled(link, name);
    if (!proxy) {
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s: failed to parse extra subscription proxy URL %.80s (%s)", name,
                 kx_redact_url(link).c_str(), proxy_parser_last_error());
      continue;
    }
    if (subscription_filter_is_active(&filter)) {
      SubscriptionFilterDecision d;
      subscription_filter_decide(&filter, proxy.get(), &d);
      subscription_filter_count(&stats, d);
      if (!d.allowed) continue;
    }
    if (!admit(s, b, proxy.get(), "subscription extra")) continue;
    names.emplace_back();
    pool.push_back(std::move(proxy));
    b.subscription_extra_links_added++;
  }
  if (pool.empty()) {
    b.parsed_proxies.clear();
    b.parsed_proxy_names.clear();
    config_proxies_remove_pool_tags(s);
  } else {
    config_proxies_cache_pool_tags(s, pool, names);
    config_proxies_filter_by_tags(s, &pool, &names);
    config_proxies_set_section_pool(s, b, std::move(pool), std::move(names));
    section_proxy_runtime_check_subscription_force_xray(s, b);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: %d proxies from %d subscription URL(s)%s", name,
               b.parsed_proxy_count(), n, extras > 0 ? " plus extra links" : "");
  }
  log_filter_summary(s, filter, stats);
  b.subscription_all_filtered =
      subscription_filter_is_active(&filter) && stats.seen > 0 && stats.allowed == 0 && !any_failed;
  b.subscription_had_failures = any_failed;
  if (t.is_bootstrap && proxy_success) b.bootstrap_transport_succeeded = true;
  subscription_filter_write_report(name, &filter, stats);
}

struct section_job {
  section_record *section;
  section_build *build;
  const subscription_transport *transport;
  const config_record *config;
};

void run_job(const section_job &job) {
  int group = logger_group_begin();
  config_proxies_parse_section(job.section, *job.build, *job.transport, job.config);
  kx_uci_free_context();
  if (group == 0) logger_group_end();
}

void *job_thread(void *arg) {
  run_job(*static_cast<section_job *>(arg));
  return nullptr;
}

}  // namespace

int config_proxies_section_needs_pool(const section_record *s, const section_build &b) {
  if (!s || b.pool_kept) return 0;
  if (s->enabled && (s->connection_type == SECTION_TYPE_PROXY || s->connection_type == SECTION_TYPE_URLTEST)) return 1;
  return section_failover_is_subscription(s, b);
}

int config_proxies_should_retry_via_bootstrap(bool daemon, const subscription_transport &t,
                                              const SubscriptionResult &result) {
  std::optional<std::string> bootstrap = bootstrap_url();
  if (!daemon || !t.network_allowed || !bootstrap) return 0;
  if (t.proxy_url == *bootstrap) return 0;
  return result.network_failure ? 1 : 0;
}

int config_proxies_should_retry_via_relay(const config_record *config, const char *url, bool cache_fallback,
                                          const SubscriptionOptions *options) {
  return config && config->subscription_via_yandex_translate && options && cache_fallback && !options->skip_cache &&
                 subscription_url_relay_eligible(url)
             ? 1
             : 0;
}

int config_proxies_bootstrap_failed_section(const config_record *config, const apply_build &build,
                                            std::string *out_name) {
  if (!config) return 0;
  const section_record *failed = nullptr;
  for (auto [s, b] : sections_with_builds(*config, build)) {
    if (b.bootstrap_transport_succeeded) return 0;
    if (!failed && b.bootstrap_transport_failed) failed = s;
  }
  if (!failed) return 0;
  if (out_name) *out_name = failed->uci_name.empty() ? "?" : failed->uci_name;
  return 1;
}

subscription_transport config_proxies_select_transport(const config_record *config, bool cold_seed) {
  subscription_transport t;
  t.timeout_ms = config ? int(config->subscription_timeout) : 0;
  t.max_proxies = config ? int(config->subscription_max_proxies) : 0;
  if (!daemon_mode.load()) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Subscription transport: selected %s", "direct (standalone)");
    return t;
  }
  if (cold_seed) {
    logger_log(LOG_LEVEL_DEBUG, kModule,
               "Subscription transport: cold via-section seed uses direct fetch with cache fallback");
    return t;
  }
  http_transport_info_t info;
  http_transport_get_info(&info);
  const char *label = http_transport_state_label(info.state);
  switch (info.state) {
    case HTTP_TRANSPORT_DIRECT_PRIMARY:
    case HTTP_TRANSPORT_DIRECT_FALLBACK:
      logger_log(LOG_LEVEL_DEBUG, kModule, "Subscription transport: selected %s", label);
      return t;
    case HTTP_TRANSPORT_BOOTSTRAP_PRIMARY:
    case HTTP_TRANSPORT_BOOTSTRAP_FALLBACK: {
      std::optional<std::string> url = bootstrap_url();
      if (url && !url->empty()) {
        t.proxy_url = *url;
        t.is_bootstrap = true;
        logger_log(LOG_LEVEL_DEBUG, kModule, "Subscription transport: selected %s on %s", label,
                   kx_redact_url(*url).c_str());
        return t;
      }
      logger_log(LOG_LEVEL_WARN, kModule,
                 "Subscription transport: selected bootstrap runtime is unavailable; using cache only");
      t.network_allowed = false;
      return t;
    }
    default:
      logger_log(LOG_LEVEL_WARN, kModule, "Subscription transport: selected transport is %s; using cache only", label);
      t.network_allowed = false;
      return t;
  }
}

int config_proxies_parse_section(section_record *section, section_build &b, const subscription_transport &t,
                                 const config_record *config) {
  bool failover_via_bootstrap = false;
  config_proxies_prepare_failover_pool(section, b, t, config, &failover_via_bootstrap);
  if (section->enabled &&
      (section->connection_type == SECTION_TYPE_PROXY || section->connection_type == SECTION_TYPE_URLTEST))
    config_proxies_build_section_pool(section, b, t, config);
  return b.bootstrap_transport_succeeded || failover_via_bootstrap ? 1 : 0;
}

void config_proxies_build_section_pool(section_record *s, section_build &b, const subscription_transport &t,
                                       const config_record *config) {
  if (!s) return;
  clear_pool_outputs(s, b);
  SubscriptionFilter none;
  subscription_filter_write_report(s->uci_name.c_str(), &none, SubscriptionFilterStats{});
  if (!s->urltest_proxy_links.empty()) {
    config_proxies_build_urltest_pool(s, b);
    return;
  }
  if (url_count(s) == 0 && !extra_links_enabled(s)) {
    config_proxies_build_single_source(s, b, config);
    return;
  }
  build_subscription_pool(s, b, t, config);
}

int config_proxies_parse_all_sections(const config_record *config, apply_build &build, bool cold_via_section_seed) {
  if (!config || config->sections.empty()) return 0;
  subscription_transport t = config_proxies_select_transport(config, cold_via_section_seed);
  for (section_build &b : build.sections) b.bootstrap_transport_failed = b.bootstrap_transport_succeeded = false;

  std::vector<section_job> jobs;
  for (auto [s, b] : sections_with_builds(*config, build))
    if (config_proxies_section_needs_pool(s, b)) jobs.push_back({s, &b, &t, config});
  std::vector<pthread_t> threads(jobs.size());
  std::vector<bool> started(jobs.size(), false);
  for (size_t i = 0; i < jobs.size(); i++) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    started[i] = pthread_create(&threads[i], &attr, job_thread, &jobs[i]) == 0;
    pthread_attr_destroy(&attr);
    if (!started[i]) run_job(jobs[i]);
  }
  for (size_t i = 0; i < jobs.size(); i++)
    if (started[i]) pthread_join(threads[i], nullptr);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Parsed proxy pools for %d proxy/urltest sections in parallel", int(jobs.size()));

  std::string failed;
  if (!t.is_bootstrap || !config_proxies_bootstrap_failed_section(config, build, &failed)) {
    config_proxies_disable_empty_sections(config, build);
    return 0;
  }
  bootstrap_route_mark_transport_failed("selected subscription bootstrap transport");
  std::string reason = "subscription bootstrap transport failed for section " + failed;
  bootstrap_route_rebuild_blocked(reason.c_str());
  logger_log(LOG_LEVEL_ERR, kModule,
             "Subscription transport: bootstrap failed for section %s, aborting rebuild without changing transport",
             failed.c_str());
  return CONFIG_PROXIES_BOOTSTRAP_FAILED;
}
