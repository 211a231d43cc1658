// The bootstrap policy predicates, the whitelist plan and fingerprint, and
// the whitelist carrier section. Which sources are accepted is the scheme
// table of config/whitelist_source.h.
#include "apply/bootstrap_policy.h"

#include <json-c/json.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "config/config_record.h"
#include "config/section_pools.h"
#include "config/section_record.h"
#include "config/section_utils.h"
#include "config/whitelist_source.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "proxy/link_parser.h"
#include "proxy/proxy_config.h"

namespace {

constexpr const char *kModule = "bootstrap_backend";
constexpr const char *kOperaSource = "http://127.0.0.1:18080";
constexpr int kSubscriptionTimeoutMs = 15000;

std::string uci_setting(const char *option) {
  std::string value;
  if (kx_uci_get("kestrelix", "settings", option, value) != 0) value.clear();
  return value;
}

bool opera_init_script_present() { return access(env_path("/etc/init.d/opera-proxy").c_str(), X_OK) == 0; }

const std::string &text_or(const config_text &text, const std::string &fallback) {
  return text && !text->empty() ? *text : fallback;
}

}  // namespace

int bootstrap_via_section_configured(const config_record *config) {
  if (config)
    return config->download_lists_via_proxy ||
           (config->auto_fallback_two_stage && text_is(config->auto_fallback_source, "section"));
  return uci_setting("download_lists_via_proxy") == "1" ||
         (uci_setting("auto_fallback_two_stage") != "0" && uci_setting("auto_fallback_source") == "section");
}

std::optional<std::string> bootstrap_via_section_target(const config_record *config) {
  std::string target;
  if (config) {
    if (config->download_lists_via_proxy) target = config->download_lists_via_proxy_section.value_or("");
    else if (text_is(config->auto_fallback_source, "section")) target = config->auto_fallback_section.value_or("");
  } else if (uci_setting("download_lists_via_proxy") == "1") {
    target = uci_setting("download_lists_via_proxy_section");
  } else if (uci_setting("auto_fallback_source") == "section") {
    target = uci_setting("auto_fallback_section");
  }
  if (target.empty()) return std::nullopt;
  return target;
}

std::optional<std::string> bootstrap_whitelist_source(const config_record *config) {
  if (config) {
    if (config->download_lists_via_proxy || !config->auto_fallback_two_stage ||
        text_is(config->auto_fallback_source, "section") || !text_set(config->whitelist_proxy))
      return std::nullopt;
    return *config->whitelist_proxy;
  }
  if (uci_setting("download_lists_via_proxy") == "1" || uci_setting("auto_fallback_two_stage") == "0" ||
      uci_setting("auto_fallback_source") == "section")
    return std::nullopt;
  std::string source = uci_setting("whitelist_proxy");
  if (source.empty()) return opera_init_script_present() ? std::optional<std::string>(kOperaSource) : std::nullopt;
  // The same refusal as the configuration loader's: no carrier from it.
  if (whitelist_source_kind(source) == WHITELIST_SOURCE_UNSUPPORTED) return std::nullopt;
  return source;
}

int bootstrap_whitelist_configured(const config_record *config) { return bootstrap_whitelist_source(config) ? 1 : 0; }

int bootstrap_policy_configured(const config_record *config) {
  return bootstrap_via_section_configured(config) || bootstrap_whitelist_configured(config) ? 1 : 0;
}

int bootstrap_policy_configured() { return bootstrap_policy_configured(nullptr); }
int bootstrap_whitelist_configured() { return bootstrap_whitelist_configured(nullptr); }

int bootstrap_whitelist_uses_subscription(const config_record *config) {
  if (!config || config->whitelist_proxy_is_opera) return 0;
  auto source = bootstrap_whitelist_source(config);
  return source && whitelist_source_kind(*source) == WHITELIST_SOURCE_SUBSCRIPTION ? 1 : 0;
}

void bootstrap_whitelist_plan_load(bootstrap_whitelist_plan *plan, const config_record *config) {
  if (!plan) return;
  *plan = bootstrap_whitelist_plan{};
  plan->source = bootstrap_whitelist_source(config).value_or("");
  plan->is_opera = config ? config->whitelist_proxy_is_opera : plan->source == kOperaSource;
  if (!config) return;
  plan->dns_type = text_or(config->whitelist_bootstrap_dns_type, plan->dns_type);
  plan->dns_server = text_or(config->whitelist_bootstrap_dns_server, plan->dns_server);
  plan->dns_via_whitelist = config->whitelist_bootstrap_dns_via_whitelist;
  plan->probe_max = config->whitelist_probe_max > 0 ? static_cast<int>(config->whitelist_probe_max) : 100;
  plan->dns_strategy = text_or(config->dns_strategy, plan->dns_strategy);
  plan->include_tags = config->whitelist_subscription_include_tags.value_or("");
  plan->exclude_tags = config->whitelist_subscription_exclude_tags.value_or("");
  plan->user_agent = text_or(config->whitelist_subscription_user_agent, config->subscription_user_agent.value_or(""));
  plan->device_model =
      text_or(config->whitelist_subscription_device_model, config->subscription_device_model.value_or(""));
  plan->device_os = text_or(config->whitelist_subscription_device_os, config->subscription_device_os.value_or(""));
  plan->os_version = text_or(config->whitelist_subscription_os_version, config->subscription_os_version.value_or(""));
  plan->app_version =
      text_or(config->whitelist_subscription_app_version, config->subscription_app_version.value_or(""));
  plan->hwid = text_or(config->whitelist_subscription_hwid, config->subscription_hwid.value_or(""));
  plan->tls_fragment = config->tls_fragment;
  plan->tls_record_fragment = config->tls_record_fragment;
  plan->fragment_delay = text_or(config->tls_fragment_fallback_delay, plan->fragment_delay);
}

void bootstrap_key_hash::feed(const char *key, const std::string &text) {
  auto bytes = [this](const char *data) {
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(data); *c; ++c) {
      value ^= *c;
      value *= 0x100000001b3ULL;
    }
  };
  bytes(key);
  bytes("=");
  bytes(text.c_str());
  bytes("|");
}

std::optional<std::string> bootstrap_whitelist_fingerprint(const bootstrap_whitelist_plan &plan,
                                                           const config_record *config) {
  if (plan.source.empty()) return std::nullopt;
  bootstrap_key_hash hash;
  auto feed = [&hash](const char *key, const std::string &value) { hash.feed(key, value); };
  auto number = [](long long value) { return std::to_string(value); };
  feed("kind", "whitelist");
  feed("proxy", plan.source);
  feed("opera", number(plan.is_opera));
  feed("yandex_translate", number(config ? config->subscription_via_yandex_translate : 0));
  feed("probe", number(plan.probe_max));
  feed("port", number(plan.port));
  feed("dns", plan.dns_server);
  feed("dns_type", plan.dns_type);
  feed("dns_via", number(plan.dns_via_whitelist));
  feed("strategy", plan.dns_strategy);
  feed("direct_mark", number(config ? config->direct_mark : 0));
  feed("desync_bypass", number(config ? config->bootstrap_desync_bypass : 1));
  feed("frag", number(plan.tls_fragment));
  feed("record", number(plan.tls_record_fragment));
  feed("delay", plan.fragment_delay);
  feed("include", plan.include_tags);
  feed("exclude", plan.exclude_tags);
  feed("ua", plan.user_agent);
  feed("model", plan.device_model);
  feed("os", plan.device_os);
  feed("osv", plan.os_version);
  feed("app", plan.app_version);
  feed("hwid", plan.hwid);
  feed("fetch", plan.fetch_transport);
  char out[40];
  snprintf(out, sizeof(out), "whitelist:%016" PRIx64, hash.value);
  return std::string(out);
}

standalone_section_ptr bootstrap_section_template_new(const config_record *config) {
  standalone_section_ptr stand_in = std::make_shared<standalone_section>();
  stand_in->section.reset(new section_record());
  section_record *s = stand_in->section.get();
  s->uci_name = BOOTSTRAP_WHITELIST_SECTION;
  s->display_name = std::string("bootstrap");
  s->enabled = true;
  s->connection_type = SECTION_TYPE_PROXY;
  s->desync_bypass = config ? config->bootstrap_desync_bypass : true;
  s->urltest_check_interval = std::string("3m");
  s->urltest_tolerance = 150;
  s->urltest_fallback_mode = 0;
  s->fallback_probe_timeout = 3;
  s->urltest_testing_url = config && text_set(config->testing_url) ? *config->testing_url
                                                                   : std::string(CONFIG_DEFAULT_TESTING_URL);
  return stand_in;
}

standalone_section_ptr bootstrap_whitelist_section_build(const config_record *config,
                                                                  const bootstrap_whitelist_plan &plan,
                                                                  const char *fetch_transport, bool network_allowed,
                                                                  bool cache_only) {
  // Tags of an earlier whitelist subscription would filter the new source's
  // proxies: every build starts without them.
  bootstrap_whitelist_tags_cache_clear();
  if (plan.source.empty() || (!config && !plan.is_opera)) return nullptr;
  standalone_section_ptr stand_in = bootstrap_section_template_new(config);
  section_record *s = stand_in->section.get();
  section_build &b = stand_in->build;
  if (plan.is_opera) {
    s->proxy_config_type = std::string("outbound");
    s->outbound_json = std::string(R"({"type":"http","server":"127.0.0.1","server_port":18080})");
    return stand_in;
  }
  switch (whitelist_source_kind(plan.source)) {
    case WHITELIST_SOURCE_LINK: {
      ProxyConfigPtr proxy = proxy_parse_url_labeled(plan.source.c_str(), BOOTSTRAP_WHITELIST_SECTION);
      if (!proxy) {
        logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse whitelist_proxy: %s",
                   whitelist_source_scheme(plan.source).c_str());
        return nullptr;
      }
      s->proxy_config_type = std::string("url");
      b.parsed_proxies.push_back(std::move(proxy));
      return stand_in;
    }
    case WHITELIST_SOURCE_SUBSCRIPTION: {
      s->proxy_config_type = std::string("subscription");
      s->subscription_url = {plan.source};
      if (!plan.include_tags.empty()) s->subscription_include_tags = plan.include_tags;
      if (!plan.exclude_tags.empty()) s->subscription_exclude_tags = plan.exclude_tags;
      if (!plan.user_agent.empty()) s->subscription_user_agent = plan.user_agent;
      if (!plan.device_model.empty()) s->subscription_device_model = plan.device_model;
      if (!plan.device_os.empty()) s->subscription_device_os = plan.device_os;
      if (!plan.os_version.empty()) s->subscription_os_version = plan.os_version;
      if (!plan.app_version.empty()) s->subscription_app_version = plan.app_version;
      if (!plan.hwid.empty()) s->subscription_hwid = plan.hwid;
      b.whitelist_cache_only = cache_only;
      subscription_transport transport;
      transport.proxy_url = fetch_transport && *fetch_transport ? fetch_transport : plan.fetch_transport;
      transport.timeout_ms = kSubscriptionTimeoutMs;
      transport.max_proxies = plan.probe_max;
      transport.network_allowed = network_allowed;
      transport.cache_fallback = true;
      config_proxies_build_section_pool(s, b, transport, config);
      if (b.parsed_proxies.empty()) {
        logger_log(LOG_LEVEL_WARN, kModule, "Whitelist subscription: selected transport and cache contain 0 usable proxies");
        return nullptr;
      }
      s->subscription_url.clear();
      return stand_in;
    }
    default:
      return nullptr;
  }
}

standalone_section bootstrap_section_clone(const section_record *section, const section_build &b) {
  standalone_section copy;
  if (!section) return copy;
  section_record_ptr s(new section_record());
  s->uci_name = section->uci_name;
  s->display_name = section->display_name;
  // The copy carries on as the apply left the section.
  s->enabled = b.enabled;
  copy.build.enabled = b.enabled;
  s->connection_type = section->connection_type;
  s->proxy_config_type = section->proxy_config_type;
  s->outbound_json = section->outbound_json;
  s->desync_bypass = section->desync_bypass;
  s->urltest_check_interval = section->urltest_check_interval;
  s->urltest_tolerance = section->urltest_tolerance;
  s->urltest_fallback_mode = section->urltest_fallback_mode;
  s->fallback_probe_timeout = section->fallback_probe_timeout;
  s->urltest_testing_url = section->urltest_testing_url;
  copy.build.subscription_used_whitelist_cache = b.subscription_used_whitelist_cache;
  copy.build.whitelist_cache_only = b.whitelist_cache_only;
  for (const ProxyConfigPtr &proxy : b.parsed_proxies) {
    ProxyConfigPtr proxy_copy = proxy_config_clone(proxy.get());
    if (!proxy_copy) return standalone_section();
    copy.build.parsed_proxies.push_back(std::move(proxy_copy));
  }
  copy.build.parsed_proxy_names = b.parsed_proxy_names;
  copy.section = std::move(s);
  return copy;
}

std::string section_format_tag(const char *name) { return name && *name ? std::string(name) + "__section" : ""; }

bool bootstrap_is_non_whitelist_tag(const char *tag) {
  if (!tag || !*tag) return false;
  const std::string selector = section_format_tag(BOOTSTRAP_WHITELIST_SECTION);
  return selector != tag && selector + "__auto" != tag;
}

void bootstrap_whitelist_remember_member(const char *member, const char *label) {
  if (!bootstrap_is_non_whitelist_tag(member) || strlen(member) >= 192) return;
  if (!label) label = "Bootstrap";
  runtime_state_txn txn;
  bool saved = false;
  if (txn.ok()) {
    json_object *doc = txn.doc(), *bootstrap = nullptr;
    if (!json_object_object_get_ex(doc, "bootstrap", &bootstrap) || !json_object_is_type(bootstrap, json_type_object)) {
      bootstrap = json_object_new_object();
      json_object_object_add(doc, "bootstrap", bootstrap);
    }
    json_object *stored = nullptr;
    if (json_object_object_get_ex(bootstrap, "whitelist_preferred_member", &stored) &&
        json_object_is_type(stored, json_type_string) && strcmp(json_object_get_string(stored), member) == 0)
      return;
    json_object_object_add(bootstrap, "whitelist_preferred_member", json_object_new_string(member));
    saved = txn.save() == 0;
  }
  if (saved)
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s: remembered working whitelist member %s", label, member);
  else
    logger_log(LOG_LEVEL_WARN, kModule, "%s: failed to remember working whitelist member %s", label, member);
}

void bootstrap_whitelist_tags_cache_clear() {
  if (runtime_state_delete_subscription_tag(BOOTSTRAP_WHITELIST_SECTION) != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to remove stale whitelist subscription tags cache");
}
