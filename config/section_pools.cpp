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
#include "platform/thread_stack.h"
#include "proxy/link_parser.h"
#include "proxy/subscription_fetch_and_parse.h"
#include "proxy/subscription_filters.h"
#include "proxy/subscription_relay.h"
#include "proxy/subscription_request.h"
#include "proxy/subscription_result.h"

namespace {

constexpr const char *kModule = "config_proxies";
constexpr size_t kThreadStack = 512 * 1024;
// The provider denied access: no stale copy stands in for its answer.
constexpr int kProviderRefused = ERROR_HTTP_RESPONSE;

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

void clear_pool_outputs(const section_record *s, section_build &b) {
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

void copy_userinfo(const section_record *s, section_build &b, const SubscriptionUserinfo &u) {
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
bool admit(const section_record *s, section_build &b, ProxyConfig *proxy, const char *path) {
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

// The options of one attempt: over the network (through `proxy_url` when
// set) or from the stale cache alone.
SubscriptionOptions attempt_options(const SubscriptionOptions &base, const char *proxy_url, bool from_cache) {
  SubscriptionOptions opts = base;
  opts.proxy_url = proxy_url;
  opts.cache_fallback = from_cache;
  opts.allow_network = !from_cache;
  return opts;
}

// One subscription URL through its attempts: the selected transport, the
// bootstrap, the relay, the stale cache.
struct url_fetch {
  section_build &b;
  const SubscriptionOptions &base;
  const subscription_transport &t;
  const config_record *config;
  const char *name;
  int k, n;  // the URL's position (from 1) and the section's URL count
  const char *url;
  std::optional<std::string> bootstrap = bootstrap_url();
  url_outcome o = {};
  bool attempted = false;
  bool last_via_bootstrap = false;
};

void fetch_via_selected_transport(url_fetch &f) {
  if (!f.t.network_allowed) return;
  SubscriptionOptions opts = attempt_options(f.base, f.t.proxy_url.empty() ? nullptr : f.t.proxy_url.c_str(), false);
  opts.timeout_ms = f.t.timeout_ms > 0 ? f.t.timeout_ms : (opts.proxy_url ? 30000 : 10000);
  f.o.code = subscription_fetch_and_parse(f.url, &f.o.result, &opts);
  f.attempted = true;
  f.last_via_bootstrap = f.t.is_bootstrap;
  f.o.success = fetched(f.o.code, f.o.result);
  f.o.via_proxy = f.o.success && opts.proxy_url;
}

void retry_via_bootstrap(url_fetch &f) {
  if (f.o.success || !f.attempted || !f.bootstrap ||
      !config_proxies_should_retry_via_bootstrap(daemon_mode.load() != 0, f.t, f.o.result))
    return;
  logger_log(LOG_LEVEL_WARN, kModule,
             "Section %s: subscription URL %d/%d selected transport failed; retrying this URL via bootstrap", f.name,
             f.k, f.n);
  SubscriptionOptions opts = attempt_options(f.base, f.bootstrap->c_str(), false);
  opts.timeout_ms = f.t.timeout_ms > 0 ? f.t.timeout_ms : 30000;
  f.o.code = subscription_fetch_and_parse(f.url, &f.o.result, &opts);
  f.last_via_bootstrap = true;
  f.o.success = fetched(f.o.code, f.o.result);
  if (f.o.success) {
    logger_log(LOG_LEVEL_WARN, kModule, "Section %s: subscription URL %d/%d succeeded via bootstrap", f.name, f.k,
               f.n);
    f.o.via_proxy = true;
  }
}

// A network failure of the bootstrap counts against it only when the relay
// gets no turn after it. A body the memory could not hold gets none: the
// relay's page of it is larger still and is converted beside it.
void retry_via_relay(url_fetch &f) {
  bool relay = !f.o.success && config_proxies_should_retry_via_relay(f.config, f.url, f.t.cache_fallback, &f.base);
  if (relay && f.o.code == ERROR_MEMORY) {
    logger_log(LOG_LEVEL_INFO, kModule,
               "Section %s: subscription URL %d/%d was refused memory; not retrying via Yandex Translate", f.name, f.k,
               f.n);
    relay = false;
  }
  if (!f.o.success && f.last_via_bootstrap && f.o.result.network_failure && !relay) f.b.bootstrap_transport_failed = true;
  if (!relay) return;
  logger_log(LOG_LEVEL_WARN, kModule,
             "Section %s: subscription URL %d/%d failed through regular transports; retrying via Yandex Translate",
             f.name, f.k, f.n);
  SubscriptionOptions opts = attempt_options(f.base, nullptr, false);
  opts.skip_cache = false;
  f.o.code = subscription_fetch_and_parse_via_relay(f.url, &f.o.result, &opts);
  f.attempted = true;
  f.o.success = fetched(f.o.code, f.o.result);
  if (f.o.success)
    logger_log(LOG_LEVEL_WARN, kModule, "Section %s: subscription URL %d/%d succeeded via Yandex Translate", f.name,
               f.k, f.n);
}

// The stale cache answers for a failed URL; without one the last attempt's
// error stands.
void fall_back_to_stale_cache(url_fetch &f) {
  logger_log(LOG_LEVEL_DEBUG, kModule, "%s",
             f.attempted ? "Selected subscription transport failed, trying stale cache"
                         : "No subscription network transport selected, trying stale cache");
  SubscriptionOptions opts = attempt_options(f.base, nullptr, true);
  url_outcome &o = f.o;
  int previous_code = o.code;
  std::string previous_error = o.result.error;
  SubscriptionResult cached;
  int rc = subscription_fetch_and_parse(f.url, &cached, &opts);
  if (rc == ERROR_NOT_FOUND && f.attempted) {
    o.code = previous_code;
    if (!previous_error.empty()) o.result.error = previous_error;
    return;
  }
  o.code = rc;
  bool network_failure = o.result.network_failure;
  o.result = std::move(cached);
  o.result.network_failure = o.result.network_failure || network_failure;
  o.success = fetched(o.code, o.result);
  if (o.success && o.result.from_cache && f.attempted) {
    std::string why = previous_error.empty() ? error_code_to_string(previous_code) : previous_error;
    char notice[SUBSCRIPTION_TEXT_MAX];
    snprintf(notice, sizeof notice, "Using stale cache after fetch error: %s", why.c_str());
    o.result.notice = notice;
  }
}

// One subscription URL with its retries.
url_outcome fetch_one(const section_record *s, section_build &b, const SubscriptionOptions &base, const subscription_transport &t,
                      const config_record *config, int k, int n, const char *url) {
  url_fetch f{b, base, t, config, s->uci_name.c_str(), k, n, url};
  fetch_via_selected_transport(f);
  retry_via_bootstrap(f);
  const int code_before_relay = f.o.code;
  retry_via_relay(f);
  if (!f.o.success && t.cache_fallback && code_before_relay != kProviderRefused) fall_back_to_stale_cache(f);
  if (!f.o.success) {
    logger_log(LOG_LEVEL_WARN, kModule, "Section %s: subscription URL %d/%d failed (error=%s, detail=%s)", f.name, k, n,
               error_code_to_string(f.o.code < 0 ? ERROR_NOT_FOUND : f.o.code),
               f.o.result.error.empty() ? "(none)" : f.o.result.error.c_str());
    b.subscription_had_failures = true;
  }
  return std::move(f.o);
}

void log_filter_summary(const section_record *s, const SubscriptionFilter &filter, const SubscriptionFilterStats &st) {
  if (!subscription_filter_is_active(&filter)) return;
  logger_log(LOG_LEVEL_INFO, kModule,
             "Section %s: structural proxy filters kept %zu and excluded %zu (include mismatch=%zu, explicit "
             "exclude=%zu)",
             s->uci_name.c_str(), st.allowed, st.excluded, st.include_mismatch, st.explicit_exclude);
}

// A subscription pool being built: the options the section's URLs share and
// the proxies collected so far. The options point into the record, so it
// stays where it was made.
struct subscription_pool {
  const section_record *s;
  section_build &b;
  const subscription_transport &t;
  const config_record *config;
  const char *name;
  SubscriptionFilter filter;
  SubscriptionFilterStats stats;
  SubscriptionOptions base;
  std::string last_whitelist_cache;
  int n = 0;       // subscription URLs
  int extras = 0;  // extra proxy links
  long capacity = 0;
  std::vector<ProxyConfigPtr> pool;
  std::vector<std::string> names;
  bool proxy_success = false;
  bool any_failed = false;

  subscription_pool(const section_record *s_, section_build &b_, const subscription_transport &t_, const config_record *c)
      : s(s_), b(b_), t(t_), config(c), name(s_->uci_name.c_str()), filter(subscription_filter_from_section(s_)) {}
  subscription_pool(const subscription_pool &) = delete;
  subscription_pool &operator=(const subscription_pool &) = delete;
};

void init_subscription_options(subscription_pool &p) {
  SubscriptionOptions &base = p.base;
  subscription_options_init(&base);
  subscription_options_for_section(&base, p.s, p.config);
  if (p.t.timeout_ms > 0) base.timeout_ms = p.t.timeout_ms;
  if (!p.t.proxy_url.empty()) base.proxy_url = p.t.proxy_url.c_str();
  base.log_label = p.name;
  base.filter = &p.filter;
  if (p.s->uci_name == "bootstrap-whitelist" && p.config) {
    // Cache only: the regular cache of the URL is passed over, so only the
    // last applied whitelist subscription can answer.
    base.skip_cache = p.b.whitelist_cache_only;
    if (subscription_whitelist_cached_body_path(p.config, &p.last_whitelist_cache))
      base.external_cache_path = p.last_whitelist_cache.c_str();
  }
  if (p.t.max_proxies > 0) base.max_proxies = p.t.max_proxies;
}

// Room for every URL's share and the extra links, within the pool's limit.
void size_pool(subscription_pool &p) {
  const int per_url = p.base.max_proxies > 0 ? p.base.max_proxies : 100;
  p.n = url_count(p.s);
  p.extras = extra_links_enabled(p.s) ? int(p.s->subscription_extra_proxy_links.size()) : 0;
  p.capacity = std::min<long>(long(p.extras) + long(p.n) * per_url, CONFIG_PROXIES_POOL_MAX);
}

// The metadata of URL `i` (0-based) and its proxies while the pool has room.
void take_url_result(subscription_pool &p, int i, SubscriptionResult &r) {
  const int k = i + 1;
  if (r.from_external_cache) {
    p.b.subscription_used_whitelist_cache = true;
    logger_log(LOG_LEVEL_WARN, kModule, "Section %s: using last applied whitelist subscription cache as fallback",
               p.name);
  }
  add_stats(&p.stats, r);
  if (!p.b.subscription_name && !r.profile_title.empty()) p.b.subscription_name = r.profile_title;
  if (!r.notice.empty()) logger_log(LOG_LEVEL_WARN, kModule, "Section %s: %s", p.name, r.notice.c_str());
  const SubscriptionUserinfo &u = r.userinfo;
  bool has_meta = !r.profile_title.empty() || u.has_upload || u.has_download || u.has_total || u.has_expire;
  config_proxies_record_source_meta(p.s, p.b, i, has_meta ? &r : nullptr);
  if (p.n == 1) copy_userinfo(p.s, p.b, u);
  for (size_t j = 0; j < r.count() && long(p.pool.size()) < p.capacity; j++) {
    ProxyConfigPtr proxy = std::move(r.proxies[j]);
    proxy->subscription->url_index = k;
    proxy->subscription->url_count = p.n;
    if (proxy->subscription->name.empty()) proxy->subscription->name = r.profile_title;
    if (!admit(p.s, p.b, proxy.get(), "subscription")) continue;
    if (text_set(p.s->subscription_fingerprint))
      proxy_config_set_field(proxy->tls->fingerprint, p.s->subscription_fingerprint->c_str(), false);
    p.names.push_back(proxy->name.empty() && j < r.names.size() ? r.names[j] : std::string());
    p.pool.push_back(std::move(proxy));
  }
}

void add_url_proxies(subscription_pool &p) {
  for (int i = 0; i < p.n; i++) {
    const char *url = url_at(p.s, i);
    if (!url || !*url) continue;
    int k = i + 1;
    char label[96];
    snprintf(label, sizeof label, "%s URL %d/%d", p.name, k, p.n);
    SubscriptionOptions opts = p.base;
    opts.log_label = label;
    url_outcome o = fetch_one(p.s, p.b, opts, p.t, p.config, k, p.n, url);
    if (!o.success) {
      p.any_failed = true;
      continue;
    }
    p.proxy_success = p.proxy_success || o.via_proxy;
    take_url_result(p, i, o.result);
  }
}

void log_proxy_transport(const subscription_pool &p) {
  if (!p.proxy_success || p.t.proxy_url.empty()) return;
  std::optional<std::string> bootstrap = bootstrap_url();
  const char *via = bootstrap && p.t.proxy_url == *bootstrap  ? "bootstrap proxy"
                    : p.t.proxy_url == "http://127.0.0.1:18080" ? "Opera Proxy"
                                                                : nullptr;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: subscription succeeded via %s", p.name,
             via ? via : kx_redact_url(p.t.proxy_url).c_str());
}

// An extra link parsed and passed through the section's filter; none when
// it cannot join.
ProxyConfigPtr extra_link_proxy(subscription_pool &p, const char *link) {
  ProxyConfigPtr proxy = proxy_parse_url_labeled(link, p.name);
  if (!proxy) {
    logger_log(LOG_LEVEL_ERR, kModule, "Section %s: failed to parse extra subscription proxy URL %.80s (%s)", p.name,
               kx_redact_url(link).c_str(), proxy_parser_last_error());
    return nullptr;
  }
  if (subscription_filter_is_active(&p.filter)) {
    SubscriptionFilterDecision d;
    subscription_filter_decide(&p.filter, proxy.get(), &d);
    subscription_filter_count(&p.stats, d);
    if (!d.allowed) return nullptr;
  }
  if (!admit(p.s, p.b, proxy.get(), "subscription extra")) return nullptr;
  return proxy;
}

void add_extra_links(subscription_pool &p) {
  for (int i = 0; i < p.extras; i++) {
    if (long(p.pool.size()) >= p.capacity) {
      p.b.subscription_extra_links_skipped = p.extras - i;
      logger_log(LOG_LEVEL_WARN, kModule,
                 "Section %s: skipped %d extra subscription proxy link(s) due to pool limit (%d total entries max)",
                 p.name, p.extras - i, int(p.capacity));
      break;
    }
    const char *link = p.s->subscription_extra_proxy_links[size_t(i)].c_str();
    if (!*link) continue;
    ProxyConfigPtr proxy = extra_link_proxy(p, link);
    if (!proxy) continue;
    p.names.emplace_back();
    p.pool.push_back(std::move(proxy));
    p.b.subscription_extra_links_added++;
  }
}

void install_pool(subscription_pool &p) {
  if (p.pool.empty()) {
    p.b.parsed_proxies.clear();
    p.b.parsed_proxy_names.clear();
    config_proxies_remove_pool_tags(p.s);
    return;
  }
  config_proxies_cache_pool_tags(p.s, p.pool, p.names);
  config_proxies_filter_by_tags(p.s, &p.pool, &p.names);
  config_proxies_set_section_pool(p.s, p.b, std::move(p.pool), std::move(p.names));
  section_proxy_runtime_check_subscription_force_xray(p.s, p.b);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: %d proxies from %d subscription URL(s)%s", p.name,
             p.b.parsed_proxy_count(), p.n, p.extras > 0 ? " plus extra links" : "");
}

void record_pool_outcome(subscription_pool &p) {
  log_filter_summary(p.s, p.filter, p.stats);
  p.b.subscription_all_filtered =
      subscription_filter_is_active(&p.filter) && p.stats.seen > 0 && p.stats.allowed == 0 && !p.any_failed;
  p.b.subscription_had_failures = p.any_failed;
  if (p.t.is_bootstrap && p.proxy_success) p.b.bootstrap_transport_succeeded = true;
  subscription_filter_write_report(p.name, &p.filter, p.stats);
}

void build_subscription_pool(const section_record *s, section_build &b, const subscription_transport &t, const config_record *config) {
  subscription_pool p(s, b, t, config);
  init_subscription_options(p);
  size_pool(p);
  if (p.capacity < 1) return;
  add_url_proxies(p);
  log_proxy_transport(p);
  add_extra_links(p);
  install_pool(p);
  record_pool_outcome(p);
}

struct section_job {
  const section_record *section;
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
  if (b.enabled && (s->connection_type == SECTION_TYPE_PROXY || s->connection_type == SECTION_TYPE_URLTEST)) return 1;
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

int config_proxies_parse_section(const section_record *section, section_build &b, const subscription_transport &t,
                                 const config_record *config) {
  bool failover_via_bootstrap = false;
  config_proxies_prepare_failover_pool(section, b, t, config, &failover_via_bootstrap);
  if (b.enabled &&
      (section->connection_type == SECTION_TYPE_PROXY || section->connection_type == SECTION_TYPE_URLTEST))
    config_proxies_build_section_pool(section, b, t, config);
  return b.bootstrap_transport_succeeded || failover_via_bootstrap ? 1 : 0;
}

void config_proxies_build_section_pool(const section_record *s, section_build &b, const subscription_transport &t,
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
  // One thread per section: their stacks go back to the system after the
  // joins below instead of staying in the C library's cache for later threads.
  std::vector<thread_stack> stacks;
  stacks.reserve(jobs.size());
  for (size_t i = 0; i < jobs.size(); i++) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    stacks.emplace_back(kThreadStack);
    if (!stacks.back().use_in(attr)) pthread_attr_setstacksize(&attr, kThreadStack);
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
