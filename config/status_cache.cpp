// The status document (see status_cache.h).
#include "config/status_cache.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "config/section_utils.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/interface_control.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "singbox_gen";
constexpr const char *kDefaultPath = "/tmp/kestrelix/status.json";
constexpr size_t kPathMax = 4096;
constexpr size_t kUrlMax = 511;
constexpr const char *kOperaHost = "127.0.0.1";
constexpr const char *kOperaPort = "18080";

// The document the apply builds and saves (one apply at a time), the path
// set in place of the default, the hooks the higher layers installed at
// start-up, and the lock that serialises replacing the status file with its
// readers. Never destroyed: a worker abandoned at shutdown may still read
// the status file while the process exits.
struct status_cache_state {
  kx_mutex document_lock;
  json_object *doc = nullptr;  // owned
  std::string override_path;
  status_cache_hooks hooks;
};

status_cache_state &cache() { return process_wide<status_cache_state>(); }

void drop_document() {
  json_object_put(cache().doc);
  cache().doc = nullptr;
}

// The lists loader's registries, which the document in memory publishes;
// and with them, once the document was written, the download registry.
void clear_loader_stats() {
  if (cache().hooks.clear_list_loader_stats) cache().hooks.clear_list_loader_stats();
}
void clear_list_stats_after_save() {
  clear_loader_stats();
  if (cache().hooks.clear_list_download_stats) cache().hooks.clear_list_download_stats();
}

bool set(const config_text &t) { return t && !t->empty(); }
bool nonempty(const char *s) { return s && *s; }
size_t array_length(json_object *a) {
  return a && json_object_is_type(a, json_type_array) ? json_object_array_length(a) : 0;
}

void put(json_object *obj, const char *key, json_object *value) { json_object_object_add(obj, key, value); }
void del(json_object *obj, const char *key) { json_object_object_del(obj, key); }
void add_string(json_object *obj, const char *key, const char *text) {
  if (nonempty(text)) put(obj, key, json_object_new_string(text));
}
void add_string(json_object *obj, const char *key, const config_text &text) {
  if (set(text)) put(obj, key, json_object_new_string(text->c_str()));
}
void add_string(json_object *obj, const char *key, const std::string &text) {
  if (!text.empty()) put(obj, key, json_object_new_string(text.c_str()));
}
// A new reference of a JSON array, nothing for anything else.
void add_array(json_object *obj, const char *key, json_object *value) {
  if (value && json_object_is_type(value, json_type_array)) put(obj, key, json_object_get(value));
}
// The list as a new JSON array, also when empty.
void add_list(json_object *obj, const char *key, const config_list &list) {
  put(obj, key, config_list_to_json(list).release());
}
void add_int64_if(json_object *obj, const char *key, bool flag, int64_t value) {
  if (flag) put(obj, key, json_object_new_int64(value));
}
void add_bool(json_object *obj, const char *key, bool value) { put(obj, key, json_object_new_boolean(value)); }
std::string cut(const std::string &s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }
bool is(const config_text &t, const char *word) { return t && *t == word; }

// The "tag" of an outbound given as JSON text; "" when there is none.
std::string outbound_json_tag(const config_text &json) {
  if (!set(json)) return {};
  json_ptr parsed;
  if (!json_parse_kept(*json, kModule, "an outbound's JSON", &parsed)) return {};
  json_object *tag = nullptr;
  if (!parsed || !json_object_is_type(parsed.get(), json_type_object) ||
      !json_object_object_get_ex(parsed.get(), "tag", &tag) || !json_object_is_type(tag, json_type_string))
    return {};
  return json_object_get_string(tag);
}

const ProxyConfig *first_pool_or_main(const section_build &b) {
  if (!b.parsed_proxies.empty() && b.parsed_proxies.front()) return b.parsed_proxies.front().get();
  return b.main_proxy_record.get();
}

std::string proxy_config_type(const section_record *s) { return set(s->proxy_config_type) ? *s->proxy_config_type : ""; }

// The transport the OpenFlux client runs: its profile's (an import link
// names it there), else the section's own option.
std::string openflux_transport(const section_record *s, const section_build &b) {
  if (b.openflux_profile && cache().hooks.openflux_profile_transport) {
    std::string transport = cache().hooks.openflux_profile_transport(b.openflux_profile.get());
    if (!transport.empty()) return transport;
  }
  return set(s->openflux.openflux_transport) ? *s->openflux.openflux_transport : "";
}

std::string display_name(const section_record *s, const section_build &b) {
  if (s->connection_type == SECTION_TYPE_VPN) return set(s->interface) ? *s->interface : "";
  const std::string type = proxy_config_type(s);
  if (type == "url" || type == "naive" || type == "mieru" || type == "snell" || type == "sudoku" ||
      type == "subscription" || type == "urltest") {
    std::string label = proxy_display_label(first_pool_or_main(b));
    if (label.empty() && type == "mieru" && set(s->mieru.mieru_server)) label = *s->mieru.mieru_server;
    if (label.empty() && type == "snell" && set(s->snell.snell_server)) label = *s->snell.snell_server;
    if (label.empty() && type == "sudoku" && set(s->sudoku.sudoku_server)) label = *s->sudoku.sudoku_server;
    return label;
  }
  if (type == "trusttunnel") return set(s->tt.tt_hostname) ? *s->tt.tt_hostname : "";
  if (type == "openflux") return openflux_transport(s, b);
  if (type == "outbound") return outbound_json_tag(section_own_outbound_json(s, b));
  if (type == "xray") {
    if (set(s->display_name) && *s->display_name != s->uci_name) return *s->display_name;
    return proxy_display_label(b.parsed_proxies.empty() ? nullptr : b.parsed_proxies.front().get());
  }
  return {};
}

std::string testing_url(const section_record *s, const config_record *config) {
  if (set(s->urltest_testing_url)) return cut(*s->urltest_testing_url, kUrlMax);
  if (config && set(config->testing_url)) return cut(*config->testing_url, kUrlMax);
  return {};
}

std::string failover_target_label(const section_record *s, const section_build &b) {
  const std::string type = set(s->failover_type) ? *s->failover_type : "proxy";
  if (type == "vpn") return set(s->failover_interface) ? *s->failover_interface : "";
  const std::string ptype = set(s->failover_proxy_type) ? *s->failover_proxy_type : "url";
  if (ptype == "url") return proxy_display_label(b.failover_proxy_record.get());
  if (ptype == "subscription") {
    if (b.failover_proxy_records.empty()) return {};
    return proxy_display_label(b.failover_proxy_records.front().get()) + " (" +
           std::to_string(b.failover_proxy_count()) + ")";
  }
  if (ptype == "fptn") return "FPTN (" + std::to_string(section_fptn_token_count(s, 1)) + ")";
  if (ptype == "outbound" || ptype == "xray") {
    std::string tag = outbound_json_tag(s->failover_outbound_json);
    if (!tag.empty()) return tag;
    return ptype == "xray" ? "Xray outbound" : "Custom outbound";
  }
  return {};
}

std::string chain_label(const section_record *s, const section_build &b) {
  if (is(s->chain_type, "vpn")) return set(s->chain_interface) ? *s->chain_interface : "";
  if (!is(s->chain_type, "proxy") || !set(s->chain_proxy_type)) return {};
  const std::string &ptype = *s->chain_proxy_type;
  if (ptype == "outbound" || ptype == "xray") {
    std::string tag = outbound_json_tag(s->chain_outbound_json);
    return tag.empty() ? ptype : tag;
  }
  std::string label = proxy_display_label(b.chain_proxy_record.get());
  return label.empty() ? ptype : label;
}

// The section's extra VPN interface list when it is enabled (none
// otherwise).
const config_list *record_extra_interfaces(json_object *o, const section_record *s) {
  const std::string type = proxy_config_type(s);
  bool on = false;
  const config_list *list = nullptr;
  if (s->connection_type == SECTION_TYPE_VPN) {
    on = s->extra_vpn_interfaces_enabled;
    list = &s->extra_vpn_interfaces;
  } else if (type == "urltest") {
    on = s->urltest_extra_vpn_interfaces_enabled;
    list = &s->urltest_extra_vpn_interfaces;
  } else if (type == "subscription") {
    on = s->subscription_extra_vpn_interfaces_enabled;
    list = &s->subscription_extra_vpn_interfaces;
  } else {
    return nullptr;
  }
  const bool enabled = on && !list->empty();
  add_bool(o, "applied_extra_vpn_interfaces_enabled", enabled);
  if (!enabled) return nullptr;
  add_list(o, "applied_extra_vpn_interfaces", *list);
  return list;
}

// The Premium expiry of the VPN section's own interface and of each enabled
// extra interface, each interface once; the key is left out when none has
// one.
void record_premium_meta(json_object *o, const section_record *s, const config_list *extra) {
  del(o, "premium_interfaces_meta");
  if (!cache().hooks.premium_expiry) return;
  std::vector<std::string> names;
  if (s->connection_type == SECTION_TYPE_VPN && set(s->interface)) names.push_back(*s->interface);
  if (extra) names.insert(names.end(), extra->begin(), extra->end());
  json_object *meta = json_object_new_array();
  std::vector<std::string> seen;
  for (const std::string &name : names) {
    if (name.empty() || std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    int64_t expire_at = 0;
    if (cache().hooks.premium_expiry(name.c_str(), &expire_at) != 1) continue;
    json_object *entry = json_object_new_object();
    json_object_object_add(entry, "interface", json_object_new_string(name.c_str()));
    json_object_object_add(entry, "expire_at", json_object_new_int64(expire_at));
    json_object_array_add(meta, entry);
  }
  if (json_object_array_length(meta) > 0)
    put(o, "premium_interfaces_meta", meta);
  else
    json_object_put(meta);
}

// The status port of the FPTN helper on `port`, when its status API is on
// for the configuration's secret; 0 otherwise.
int fptn_api_port(const config_record *config, int port) {
  const status_cache_hooks &hooks = cache().hooks;
  if (port <= 0 || !hooks.fptn_status_api_enabled || !hooks.fptn_status_port || !config) return 0;
  const char *secret = set(config->fptn_status_secret) ? config->fptn_status_secret->c_str() : "";
  if (hooks.fptn_status_api_enabled(secret) != 1) return 0;
  return hooks.fptn_status_port(port);
}

void record_block_section(json_object *o, const section_record *s) {
  add_bool(o, "applied_parental_control", s->parental_control);
  add_bool(o, "applied_pc_invert", s->pc_invert);
  add_string(o, "applied_start_time", s->start_time);
  add_string(o, "applied_stop_time", s->stop_time);
  add_string(o, "applied_weekdays", s->weekdays);
  add_string(o, "applied_user_domains_text", s->user_domains_text);
  add_list(o, "applied_user_domains", s->user_domains);
  add_list(o, "applied_source_ips", s->source_ips);
  add_list(o, "applied_source_macs", s->source_macs);
  add_bool(o, "applied_log_blocked", s->log_blocked);
}

void record_subscription(json_object *o, const section_record *s, const section_build &b) {
  for (const char *key : {"subscription_name", "subscription_upload_bytes", "subscription_download_bytes",
                          "subscription_total_bytes", "subscription_expire_at", "subscription_sources_meta",
                          "subscription_extra_links_added", "subscription_extra_links_skipped",
                          "subscription_extra_links_skip_reason"})
    del(o, key);
  add_string(o, "subscription_name", b.subscription_name);
  add_int64_if(o, "subscription_upload_bytes", b.subscription_upload_bytes_set,
               int64_t(b.subscription_upload_bytes));
  add_int64_if(o, "subscription_download_bytes", b.subscription_download_bytes_set,
               int64_t(b.subscription_download_bytes));
  add_int64_if(o, "subscription_total_bytes", b.subscription_total_bytes_set, int64_t(b.subscription_total_bytes));
  add_int64_if(o, "subscription_expire_at", b.subscription_expire_at_set, int64_t(b.subscription_expire_at));
  add_array(o, "subscription_sources_meta", b.subscription_sources_meta.get());
  if (b.subscription_extra_links_added > 0)
    put(o, "subscription_extra_links_added", json_object_new_int(b.subscription_extra_links_added));
  if (b.subscription_extra_links_skipped > 0) {
    put(o, "subscription_extra_links_skipped", json_object_new_int(b.subscription_extra_links_skipped));
    add_string(o, "subscription_extra_links_skip_reason",
               "extra proxy links did not fit into the section pool limit and were not added");
  }
}

void record_failover(json_object *o, const section_record *s, const section_build &b, const config_record *config) {
  add_bool(o, "applied_failover_enabled", b.failover_enabled);
  if (!b.failover_enabled) return;
  const std::string type = set(s->failover_type) ? *s->failover_type : "proxy";
  const std::string ptype = set(s->failover_proxy_type) ? *s->failover_proxy_type : "url";
  add_string(o, "applied_failover_type", type);
  add_string(o, "applied_failover_proxy_type", ptype);
  if (type == "proxy" && ptype == "fptn" && b.fptn_failover_port > 0) {
    put(o, "applied_failover_fptn_port", json_object_new_int(b.fptn_failover_port));
    if (const int api = fptn_api_port(config, b.fptn_failover_port))
      put(o, "applied_failover_fptn_api_port", json_object_new_int(api));
  }
  add_bool(o, "applied_failover_use_chain", section_failover_uses_chain(s, b) != 0);
  add_string(o, "applied_failover_target_label", failover_target_label(s, b));
  add_string(o, "applied_failover_check_url", status_failover_check_url(s, config));
  put(o, "applied_failover_check_interval",
      json_object_new_int(s->failover_check_interval < 1 ? 5 : s->failover_check_interval));
  add_bool(o, "applied_failover_precheck_backup", section_failover_precheck_enabled(s, b) != 0);
}

bool section_needs_xray(const section_build &b, status_xray_ready_fn ready) {
  if (!ready) return false;
  for (const ProxyConfigPtr &p : b.parsed_proxies)
    if (p && ready(p.get())) return true;
  for (const ProxyConfigPtr &p : b.failover_proxy_records)
    if (p && ready(p.get())) return true;
  return (b.chain_proxy_record && ready(b.chain_proxy_record.get())) ||
         (b.failover_proxy_record && ready(b.failover_proxy_record.get()));
}

json_object *section_of(json_object *doc, const char *name) {
  json_object *obj = nullptr;
  if (!doc || !nonempty(name) || !json_object_object_get_ex(doc, name, &obj)) return nullptr;
  return json_object_is_type(obj, json_type_object) ? obj : nullptr;
}

constexpr const char *kPerOutboundMaps[] = {"outbound_probe_targets", "outbound_display_meta"};

json_object *member_object(json_object *section, const char *key) {
  json_object *obj = nullptr;
  // A sealed map (see status_cache_seal_section_outbounds) is opened again.
  if (json_object_object_get_ex(section, key, &obj) && json_object_is_type(obj, json_type_string)) {
    json_ptr opened;
    json_parse_kept(json_object_get_string(obj), kModule, key, &opened);
    obj = opened.release();
    if (obj) put(section, key, obj);
  }
  if (!obj || !json_object_is_type(obj, json_type_object)) {
    obj = json_object_new_object();
    put(section, key, obj);
  }
  return obj;
}

int replace_locked(const std::string &from, const std::string &to) {
  kx_lock_guard lock(status_document_lock());
  return rename(from.c_str(), to.c_str());
}

std::string lower(std::string s, size_t n) {
  s = cut(s, n);
  for (char &c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The document in memory written to its file: 0, or -1 after logging why
// (the old file then stays).
int write_document() {
  const std::string target = status_cache_path();
  const std::string tmp = target + ".tmp";
  int rc = -1;
  if (tmp.size() >= kPathMax) {
    logger_log(LOG_LEVEL_ERR, kModule, "Status cache path is too long: %s", target.c_str());
    return -1;
  }
  // Close-on-exec like every descriptor of the daemon: a helper started
  // meanwhile never inherits it.
  FILE *f = fopen(tmp.c_str(), "we");
  if (!f) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to open status cache temp file '%s': %s", tmp.c_str(),
               strerror(errno));
    return -1;
  }
  // Section by section: the text of a large router's document (a megabyte)
  // is never held whole.
  auto put_text = [f](const char *text, size_t len) { return fwrite(text, 1, len, f) == len ? 0 : -1; };
  if (json_write_text_streamed(cache().doc, JSON_C_TO_STRING_PLAIN, 1, put_text) != 0 || fflush(f) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to write status cache temp file '%s': %s", tmp.c_str(),
               strerror(errno));
    fclose(f);
  } else if (fclose(f) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to close status cache temp file '%s': %s", tmp.c_str(),
               strerror(errno));
  } else if (chmod(tmp.c_str(), 0644), replace_locked(tmp, target) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to replace status cache '%s': %s", target.c_str(), strerror(errno));
  } else {
    rc = 0;
  }
  if (rc != 0) unlink(tmp.c_str());
  return rc;
}

}  // namespace

kx_mutex &status_document_lock() { return cache().document_lock; }

std::string status_live_document_path() { return env_path(kDefaultPath); }

std::string status_cache_path() {
  const std::string &set_path = cache().override_path;
  return set_path.empty() ? env_path(kDefaultPath) : set_path;
}

void status_cache_set_path(const char *path) {
  const std::string before = status_cache_path();
  const std::string next = nonempty(path) ? cut(path, kPathMax - 1) : std::string();
  cache().override_path = next;
  if (status_cache_path() == before || !cache().doc) return;
  drop_document();
  clear_loader_stats();
}

void status_cache_reset() {
  drop_document();
  cache().doc = json_object_new_object();
  clear_loader_stats();
}

status_doc_read status_document_read(const std::string &path, json_ptr &out) {
  out.reset();
  if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return status_doc_read::absent;
  std::optional<std::string> text = file_read_all(path.c_str());
  if (text) out = json_parse_object_strict(text->c_str(), kModule, path.c_str());
  if (out) return status_doc_read::loaded;
  logger_log(LOG_LEVEL_ERR, kModule, "Status document %s cannot be read: what it records is unknown", path.c_str());
  return status_doc_read::unreadable;
}

bool status_cache_load() {
  if (cache().doc) return true;
  json_ptr loaded;
  switch (status_document_read(status_cache_path(), loaded)) {
    case status_doc_read::loaded:
      cache().doc = loaded.release();
      clear_loader_stats();
      return true;
    case status_doc_read::absent: status_cache_reset(); return cache().doc != nullptr;
    case status_doc_read::unreadable: break;
  }
  return false;
}

int status_cache_save() {
  if (!cache().doc) return 0;
  const int rc = write_document();
  drop_document();
  clear_list_stats_after_save();
  return rc;
}

json_object *status_cache_document() { return cache().doc; }

json_object *status_cache_section(const char *name) {
  if (!cache().doc || !nonempty(name)) return nullptr;
  json_object *obj = section_of(cache().doc, name);
  if (obj) return obj;
  obj = json_object_new_object();
  put(cache().doc, name, obj);
  return obj;
}

void status_cache_record_applied_section(const section_record *s, const section_build &b, const config_record *config,
                                         uint32_t uci_hash) {
  json_object *o = s ? status_cache_section(s->uci_name.c_str()) : nullptr;
  if (!o) return;
  put(o, "applied_uci_hash", json_object_new_int64(int64_t(uci_hash)));
  static const char *const kTypes[] = {"proxy", "vpn", "block"};
  if (s->connection_type <= SECTION_TYPE_BLOCK)
    add_string(o, "applied_connection_type", kTypes[s->connection_type]);
  add_bool(o, "applied_enabled", false);
  add_bool(o, "applied_ipv6_enabled", section_ipv6_enabled(config, s) != 0);
  const std::string type = proxy_config_type(s);
  add_string(o, "applied_proxy_config_type", type);
  if (type == "fptn" && b.fptn_main_port > 0) {
    put(o, "applied_fptn_port", json_object_new_int(b.fptn_main_port));
    if (const int api = fptn_api_port(config, b.fptn_main_port))
      put(o, "applied_fptn_api_port", json_object_new_int(api));
  }
  add_string(o, "applied_interface", s->interface);
  const config_list *extra = record_extra_interfaces(o, s);
  record_premium_meta(o, s, extra);
  add_string(o, "applied_tt_hostname", s->tt.tt_hostname);
  if (type == "trusttunnel") {
    add_string(o, "applied_tt_custom_sni", s->tt.tt_custom_sni);
    add_bool(o, "applied_tt_has_ipv6", s->tt.tt_has_ipv6);
    add_bool(o, "applied_tt_skip_verification", s->tt.tt_skip_verification);
    add_bool(o, "applied_tt_anti_dpi", s->tt.tt_anti_dpi);
    add_string(o, "applied_tt_tls_profile", set(s->tt.tt_tls_profile) ? s->tt.tt_tls_profile->c_str() : "chrome");
    add_string(o, "applied_tt_client_random", s->tt.tt_client_random);
  }
  if (type == "openflux") {
    add_string(o, "applied_openflux_transport", openflux_transport(s, b));
    if (b.openflux_port > 0) put(o, "applied_openflux_port", json_object_new_int(b.openflux_port));
  }
  add_string(o, "applied_display_name", display_name(s, b));
  if (s->connection_type == SECTION_TYPE_BLOCK) record_block_section(o, s);
  add_list(o, "applied_list_source_ips", s->list_source_ips);
  if (type == "urltest" || type == "subscription" || type == "xray")
    add_string(o, "applied_testing_url", testing_url(s, config));
  if (type == "subscription") record_subscription(o, s, b);
  if (type == "naive") {
    const ProxyConfig *p = first_pool_or_main(b);
    if (p && p->type == PROXY_TYPE_NAIVE) add_string(o, "applied_naive_scheme", p->protocol->naive_scheme);
  }
  add_string(o, "applied_chain_type", s->chain_type);
  if (is(s->chain_type, "proxy")) add_string(o, "applied_chain_proxy_type", s->chain_proxy_type);
  add_string(o, "applied_chain_label", chain_label(s, b));
  if (is(s->chain_type, "vpn")) add_string(o, "applied_chain_interface", s->chain_interface);
  record_failover(o, s, b, config);
  add_bool(o, "applied_dscp_enabled", s->dscp_enabled);
  if (s->dscp_enabled && s->dscp_value >= 1 && s->dscp_value <= 63)
    put(o, "applied_dscp_value", json_object_new_int(s->dscp_value));
}

void status_cache_set_runtime_flags(const section_record *s, const section_build &b) {
  json_object *o = s ? status_cache_section(s->uci_name.c_str()) : nullptr;
  if (!o) return;
  for (const char *key :
       {"failover_runtime_configured", "failover_runtime_check_url", "failover_runtime_check_interval",
        "failover_runtime_precheck_backup", "failover_main_tag", "failover_backup_tag", "failover_runtime_disabled",
        "failover_runtime_disabled_reason", "urltest_fallback_runtime_configured",
        "urltest_fallback_runtime_selector_tag", "urltest_fallback_runtime_selector_tags",
        "urltest_fallback_runtime_check_url", "urltest_fallback_runtime_probe_timeout", "runtime_disabled",
        "runtime_disabled_reason", "runtime_overridden", "runtime_override_code", "runtime_override_reason"})
    del(o, key);
  if (b.failover_runtime_disabled) {
    add_bool(o, "failover_runtime_disabled", true);
    add_string(o, "failover_runtime_disabled_reason", b.failover_runtime_disabled_reason);
  }
  if (b.runtime_disabled) {
    add_bool(o, "runtime_disabled", true);
    add_string(o, "runtime_disabled_reason", b.runtime_disabled_reason);
  }
  if (b.runtime_overridden) {
    add_bool(o, "runtime_overridden", true);
    add_string(o, "runtime_override_code", b.runtime_override_code);
    add_string(o, "runtime_override_reason", b.runtime_override_reason);
  }
}

void status_cache_set_applied_enabled(const char *name, bool enabled) {
  if (json_object *o = status_cache_section(name)) add_bool(o, "applied_enabled", enabled);
}

void status_cache_set_outbound_tags(const char *name, json_object *tags, const char *primary, const char *wrapper) {
  json_object *o = status_cache_section(name);
  if (!o) return;
  if (array_length(tags) > 0) add_array(o, "outbound_tags", tags);
  add_string(o, "primary_outbound_tag", primary);
  add_string(o, "wrapper_tag", wrapper);
  if (strcmp(name, "bootstrap-whitelist") == 0) add_bool(o, "system_runtime", true);
}

void status_cache_add_outbound_probe_target(const char *name, const char *tag, const char *server, int port,
                                            const char *protocol, int socktype) {
  if (!nonempty(tag) || !nonempty(server) || port <= 0) return;
  json_object *o = status_cache_section(name);
  if (!o) return;
  json_object *entry = json_object_new_object();
  add_string(entry, "server", server);
  put(entry, "port", json_object_new_int(port));
  add_string(entry, "protocol", protocol);
  put(entry, "socktype", json_object_new_int(socktype < 1 ? 1 : socktype));
  put(member_object(o, "outbound_probe_targets"), tag, entry);
}

void status_cache_add_trusttunnel_probe_target(const section_record *section, const char *tag) {
  if (!section || section->tt.tt_addresses.empty()) return;
  const char *first = section->tt.tt_addresses.front().c_str();
  char host[256] = "";
  int port = 0;
  if (!parse_host_port(first, host, sizeof host, &port)) return;
  // HTTP/3 reaches the server over UDP, the other upstreams over TCP.
  const int socktype = is(section->tt.tt_protocol, "http3") ? 2 : 1;
  status_cache_add_outbound_probe_target(section->uci_name.c_str(), tag, host, port, "trusttunnel", socktype);
}

void status_cache_add_probe_target(const char *name, const char *tag, const ProxyConfig *proxy) {
  if (!proxy) return;
  const std::string transport = proxy_transport_name(proxy);
  const bool udp = proxy->type == PROXY_TYPE_HYSTERIA || proxy->type == PROXY_TYPE_HYSTERIA2 ||
                   proxy->type == PROXY_TYPE_TUIC || (proxy->type == PROXY_TYPE_NAIVE && proxy->protocol->naive_scheme == "quic") ||
                   transport == "quic" || transport == "kcp" || transport == "mkcp" || transport == "mkcp-legacy";
  // A mieru record with a port-range list has no single port: its first one.
  status_cache_add_outbound_probe_target(name, tag, proxy->server.c_str(), proxy_config_effective_port(proxy),
                                         proxy_type_name(proxy->type), udp ? 2 : 1);
}

void status_cache_set_display_meta(const char *name, const char *tag, const ProxyConfig *proxy, bool via_xray_bridge) {
  if (!nonempty(tag) || !proxy) return;
  json_object *o = status_cache_section(name);
  if (!o) return;
  const char *type_name = proxy_type_name(proxy->type);
  const std::string p = type_name ? type_name : "";
  const std::string t = proxy_transport_name(proxy);
  const std::string pl = lower(p, 31), tl = lower(t, 31);
  std::string label;
  if (!p.empty() && !t.empty()) {
    const bool udp_family =
        pl == "hysteria" || pl == "hysteria2" || pl == "hy2" || pl == "tuic" || pl == "wireguard";
    if (udp_family && tl == "tcp") label = p;
    else if (pl.find("socks") != std::string::npos && tl != "tcp") label = t;
    else label = p + "-" + t;
  } else {
    label = p.empty() ? t : p;
  }
  label = cut(label, 95);
  json_object *entry = json_object_new_object();
  add_string(entry, "protocol", p);
  add_string(entry, "transport", t);
  add_string(entry, "type", label);
  if (via_xray_bridge) add_bool(entry, "via_xray_bridge", true);
  put(member_object(o, "outbound_display_meta"), tag, entry);
}

void status_cache_seal_section_outbounds(const char *name) {
  json_object *o = section_of(cache().doc, name);
  if (!o) return;
  for (const char *key : kPerOutboundMaps) {
    json_object *map = nullptr;
    if (!json_object_object_get_ex(o, key, &map) || !json_object_is_type(map, json_type_object)) continue;
    if (json_ptr sealed = json_frozen(map)) put(o, key, sealed.release());
  }
}

void status_cache_set_vpn_interfaces(const char *name, json_object *by_tag) {
  json_object *o = status_cache_section(name);
  if (o && by_tag && json_object_is_type(by_tag, json_type_object))
    put(o, "vpn_runtime_interfaces_by_tag", json_object_get(by_tag));
}

void status_cache_set_urltest_names(const char *name, json_object *names) {
  json_object *o = status_cache_section(name);
  if (!o) return;
  del(o, "applied_urltest_proxy_names");
  if (array_length(names) == 0) return;
  add_array(o, "applied_urltest_proxy_names", names);
  const char *first = json_object_get_string(json_object_array_get_idx(names, 0));
  if (json_object_is_type(json_object_array_get_idx(names, 0), json_type_string) && nonempty(first))
    add_string(o, "applied_display_name", first);
}

void status_cache_set_array(const char *name, const char *key, json_object *array) {
  json_object *o = status_cache_section(name);
  if (!o || !nonempty(key)) return;
  del(o, key);
  if (array_length(array) > 0) add_array(o, key, array);
}

void status_cache_set_skipped(const char *name, int candidates, int built, bool has_urltest) {
  json_object *o = status_cache_section(name);
  if (!o) return;
  if (candidates - built > 0) put(o, "skipped", json_object_new_int(candidates - built));
  if (has_urltest) add_bool(o, "has_urltest", true);
}

void status_cache_set_urltest_fallback(const char *name, const char *selector_tag, const char *check_url,
                                       int probe_timeout) {
  json_object *o = status_cache_section(name);
  if (!o) return;
  add_bool(o, "urltest_fallback_runtime_configured", true);
  if (nonempty(selector_tag)) {
    json_object *tags = nullptr;
    if (!json_object_object_get_ex(o, "urltest_fallback_runtime_selector_tags", &tags) ||
        !json_object_is_type(tags, json_type_array)) {
      tags = json_object_new_array();
      put(o, "urltest_fallback_runtime_selector_tags", tags);
    }
    bool present = false;
    for (size_t i = 0; i < json_object_array_length(tags) && !present; ++i)
      present = strcmp(json_object_get_string(json_object_array_get_idx(tags, i)), selector_tag) == 0;
    if (!present)
      json_object_array_add(tags, json_object_new_string(selector_tag));
    if (!json_object_object_get_ex(o, "urltest_fallback_runtime_selector_tag", nullptr))
      add_string(o, "urltest_fallback_runtime_selector_tag", selector_tag);
  }
  if (nonempty(check_url)) add_string(o, "urltest_fallback_runtime_check_url", cut(check_url, kUrlMax));
  if (probe_timeout > 0) put(o, "urltest_fallback_runtime_probe_timeout", json_object_new_int(probe_timeout));
}

void status_cache_set_list_counts(const char *name, json_object *missing_lists, int total_lists) {
  const bool missing = array_length(missing_lists) > 0;
  if (!missing && total_lists <= 0) return;
  json_object *o = status_cache_section(name);
  if (!o) return;
  if (total_lists > 0) put(o, "total_lists", json_object_new_int(total_lists));
  if (missing) add_array(o, "missing_lists", missing_lists);
}

void status_cache_add_missing_lists(const char *name, json_object *missing_lists) {
  if (array_length(missing_lists) == 0) return;
  json_object *o = status_cache_section(name);
  if (!o) return;
  json_object *have = nullptr;
  if (!json_object_object_get_ex(o, "missing_lists", &have) || !json_object_is_type(have, json_type_array)) {
    have = json_object_new_array();
    if (!json_put(o, "missing_lists", have)) return;
  }
  for (size_t i = 0; i < array_length(missing_lists); ++i) {
    const char *list = json_object_get_string(json_object_array_get_idx(missing_lists, i));
    if (nonempty(list) && !json_string_array_contains(have, list)) json_push(have, json_object_new_string(list));
  }
}

void status_cache_set_degraded(const char *name, const char *reason) {
  if (!nonempty(reason)) return;
  json_object *o = status_cache_section(name);
  if (!o) return;
  add_bool(o, "degraded", true);
  add_string(o, "degraded_reason", reason);
}

void status_cache_set_blocked_count(const char *name, int count) {
  json_object *o = count >= 1 ? status_cache_section(name) : nullptr;
  if (o) put(o, "blocked_count", json_object_new_int(count));
}

void status_cache_set_chain_state(const char *name, int state, const char *cause) {
  if (state == 0 && !nonempty(cause)) return;
  json_object *o = status_cache_section(name);
  if (!o) return;
  put(o, "chain_state", json_object_new_int(state));
  add_string(o, "chain_cause", cause);
}

void status_cache_clear_section_outbounds(const char *name) {
  json_object *o = section_of(cache().doc, name);
  if (!o) return;
  for (const char *key : {"outbound_tags", "primary_outbound_tag", "wrapper_tag", "outbound_probe_targets",
                          "outbound_display_meta", "vpn_runtime_interfaces_by_tag"})
    del(o, key);
}

void status_cache_record_catch_all(const char *name, const section_record *s, const section_build &b,
                                   bool has_exclusions) {
  json_object *o = s ? status_cache_section(name) : nullptr;
  if (!o) return;
  add_bool(o, "is_catch_all", true);
  add_bool(o, "has_exclusions", has_exclusions);
  if (!b.excluded_source_ips.empty()) add_list(o, "excluded_source_ips", b.excluded_source_ips);
  if (s->enable_exclusions) {
    if (!s->excluded_domains.empty()) add_list(o, "excluded_domains", s->excluded_domains);
    if (!s->excluded_ips.empty()) add_list(o, "excluded_ips", s->excluded_ips);
    if (!s->excluded_lists.empty()) add_list(o, "excluded_lists", s->excluded_lists);
  }
  if (s->community_lists_invert && !s->community_lists.empty())
    add_list(o, "excluded_community", s->community_lists);
}

void status_cache_record_globals(const config_record *config, const apply_build &build, status_xray_ready_fn xray_ready) {
  if (!cache().doc || !config) return;
  json_object *g = json_object_new_object();
  auto count_and_list = [g](const char *count_key, const char *list_key, const config_list &list) {
    put(g, count_key, json_object_new_int(int(list.size())));
    if (!list.empty() && list_key) add_list(g, list_key, list);
  };
  count_and_list("domains_count", nullptr, build.global.excluded_domains);
  count_and_list("ips_count", nullptr, build.global.excluded_ips);
  count_and_list("configured_domains_count", "configured_domains", config->configured_excluded_domains);
  count_and_list("configured_ips_count", "configured_ips", config->configured_excluded_ips);
  count_and_list("lists_count", "lists", config->excluded_lists);
  count_and_list("src_ips_count", "src_ips", config->global_excluded_src_ips);
  count_and_list("geoip_count", "geoip", config->excluded_geoip);
  count_and_list("community_count", "community", config->excluded_community_lists);
  put(g, "applied_tproxy_mark", json_object_new_int64(config->tproxy_mark));
  add_string(g, "applied_desync_mark", set(config->desync_mark) ? config->desync_mark->c_str() : "0x40000000");
  add_bool(g, "applied_proxy_router_traffic", config->proxy_router_traffic);
  add_string(g, "global_exclude_mode", is(config->global_exclude_mode, "nftset") ? "nftset" : "route");
  bool xray = false, trusttunnel = false, openflux = false, naive = false, fptn = false, opera = false,
       zapret2 = false;
  for (auto [s, b] : sections_with_builds(*config, build)) {
    if (!s || !b.enabled) continue;
    xray = xray || section_needs_xray(b, xray_ready);
    for (const ProxyConfigPtr &p : b.parsed_proxies)
      if (p && p->type == PROXY_TYPE_NAIVE && p->helper_local_port > 0) naive = true;
    trusttunnel = trusttunnel || b.trusttunnel_helper_port > 0;
    openflux = openflux || b.openflux_port > 0;
    fptn = fptn || b.fptn_main_port > 0 || b.fptn_failover_port > 0;
    opera = opera || s->uci_name == "opera" || is(s->proxy_config_type, "opera") ||
            (set(section_own_outbound_json(s, b)) && status_is_opera_proxy_url(section_own_outbound_json(s, b)->c_str()));
    zapret2 = zapret2 || (s->connection_type == SECTION_TYPE_PROXY && !s->desync_bypass);
  }
  add_bool(g, "xray_needed", xray);
  add_bool(g, "trusttunnel_needed", trusttunnel);
  add_bool(g, "openflux_needed", openflux);
  add_bool(g, "naive_needed", naive);
  add_bool(g, "fptn_needed", fptn);
  add_bool(g, "opera_needed", opera);
  add_bool(g, "zapret2_needed", zapret2);
  const config_list &invalid = config->invalid_sections_skipped;
  if (!invalid.empty()) {
    put(g, "invalid_sections_count", json_object_new_int(int(invalid.size())));
    add_list(g, "invalid_sections", invalid);
  }
  put(cache().doc, "_globals", g);
}

void status_cache_record_section_failure(const config_record *config, apply_build &build, const section_record *s,
                                         section_build &b,
                                         const char *chain_cause,
                                         const char *reason, status_xray_ready_fn xray_ready) {
  if (!s || s->uci_name.empty()) return;
  const char *name = s->uci_name.c_str();
  // A document that cannot be read is never saved over.
  if (!status_cache_load()) return;
  status_cache_set_runtime_flags(s, b);
  status_cache_clear_section_outbounds(name);
  status_cache_set_applied_enabled(name, false);
  status_cache_record_catch_all(name, s, b, false);
  status_cache_set_degraded(name, reason);
  if (nonempty(chain_cause)) {
    b.chain_state = 2;
    b.chain_cause = chain_cause;
    status_cache_set_chain_state(name, 2, chain_cause);
  }
  if (config) status_cache_record_globals(config, build, xray_ready);
  status_cache_save();
}

json_object *status_doc_section(json_object *doc, const char *section) { return section_of(doc, section); }

const char *status_doc_get_string(json_object *doc, const char *section, const char *key) {
  json_object *o = section_of(doc, section), *v = nullptr;
  if (!o || !key || !json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_string)) return nullptr;
  const char *s = json_object_get_string(v);
  return nonempty(s) ? s : nullptr;
}

const char *status_section_first_outbound_tag(json_object *doc, const char *section) {
  json_object *o = section_of(doc, section), *tags = nullptr;
  if (!o || !json_object_object_get_ex(o, "outbound_tags", &tags) || array_length(tags) == 0) return nullptr;
  json_object *first = json_object_array_get_idx(tags, 0);
  if (!json_object_is_type(first, json_type_string)) return nullptr;
  const char *s = json_object_get_string(first);
  return nonempty(s) ? s : nullptr;
}

int status_cache_array_is_single(json_object *doc, const char *section, const char *key, const char *value) {
  json_object *o = section_of(doc, section), *a = nullptr;
  if (!o || !key || !value || !json_object_object_get_ex(o, key, &a) || array_length(a) != 1) return 0;
  json_object *only = json_object_array_get_idx(a, 0);
  return json_object_is_type(only, json_type_string) && strcmp(json_object_get_string(only), value) == 0;
}

int status_cache_bool_equals(json_object *doc, const char *section, const char *key, bool value) {
  json_object *o = section_of(doc, section), *v = nullptr;
  if (!o || !key || !json_object_object_get_ex(o, key, &v)) return 0;
  return bool(json_object_get_boolean(v)) == value;
}

int status_is_opera_proxy_url(const char *text) {
  return text && strstr(text, kOperaHost) && strstr(text, kOperaPort);
}

std::string status_failover_check_url(const section_record *s, const config_record *config) {
  if (!s) return {};
  if (set(s->failover_check_url)) return cut(*s->failover_check_url, kUrlMax);
  if (config && set(config->testing_url)) return cut(*config->testing_url, kUrlMax);
  return CONFIG_DEFAULT_TESTING_URL;
}

std::string proxy_display_label(const ProxyConfig *proxy) {
  if (!proxy) return {};
  return !proxy->name.empty() ? proxy->name : proxy->server;
}

std::string proxy_transport_name(const ProxyConfig *proxy) {
  if (!proxy) return {};
  switch (proxy->type) {
    case PROXY_TYPE_HYSTERIA:
    case PROXY_TYPE_HYSTERIA2:
    case PROXY_TYPE_TUIC:
      return {};
    case PROXY_TYPE_NAIVE:
      return proxy->protocol->naive_scheme == "quic" || proxy->protocol->naive_scheme == "http" ? proxy->protocol->naive_scheme : std::string();
    default:
      return proxy->transport.value;
  }
}

void status_cache_install_hooks(const status_cache_hooks &hooks) { cache().hooks = hooks; }

void status_cache_record_bootstrap() {
  status_bootstrap_snapshot runtime;
  if (!cache().hooks.bootstrap_snapshot || !cache().hooks.bootstrap_snapshot(&runtime)) return;
  json_object *o = status_cache_section("bootstrap");
  if (!o) return;
  const section_record *section = runtime.section ? runtime.section->section.get() : nullptr;
  const ProxyConfig *first =
      section && !runtime.section->build.parsed_proxies.empty() ? runtime.section->build.parsed_proxies.front().get() : nullptr;
  const std::string type = section ? proxy_config_type(section) : "";
  std::string label = "bootstrap";
  if (runtime.mode == 2) {
    // Exactly the local Opera proxy endpoint, nothing more.
    if (runtime.proxy_url == std::string("http://") + kOperaHost + ":" + kOperaPort)
      label = "opera-proxy";
    else if (type == "url" && first && !proxy_display_label(first).empty())
      label = proxy_display_label(first);
  }
  for (const char *key : {"system_runtime", "applied_connection_type", "applied_enabled", "applied_proxy_config_type",
                          "applied_display_name", "outbound_tags", "primary_outbound_tag", "wrapper_tag",
                          "bootstrap_mode", "bootstrap_selected_section", "bootstrap_selected_label",
                          "bootstrap_selected_host", "bootstrap_previous_subscription_cache"})
    del(o, key);
  add_bool(o, "system_runtime", true);
  add_string(o, "applied_connection_type", "proxy");
  add_bool(o, "applied_enabled", true);
  add_string(o, "applied_proxy_config_type", type.empty() ? "url" : type);
  add_string(o, "applied_display_name", label);
  json_object *tags = json_object_new_array();
  json_object_array_add(tags, json_object_new_string("bootstrap"));
  put(o, "outbound_tags", tags);
  add_string(o, "primary_outbound_tag", "bootstrap");
  add_string(o, "wrapper_tag", "bootstrap");
  if (runtime.mode == 1 || runtime.mode == 2)
    add_string(o, "bootstrap_mode", runtime.mode == 1 ? "via_section" : "whitelist");
  add_string(o, "bootstrap_selected_section", runtime.selected_section);
  if (label != "bootstrap") add_string(o, "bootstrap_selected_label", label);
  if (runtime.mode == 2 && first) add_string(o, "bootstrap_selected_host", first->server);
  if (section) {
    record_subscription(o, section, runtime.section->build);
    // Only the subscription's own name and usage belong to the bootstrap
    // entry; the pool's extra-link counters do not.
    for (const char *key : {"subscription_extra_links_added", "subscription_extra_links_skipped",
                            "subscription_extra_links_skip_reason"})
      del(o, key);
  } else {
    for (const char *key : {"subscription_name", "subscription_upload_bytes", "subscription_download_bytes",
                            "subscription_total_bytes", "subscription_expire_at", "subscription_sources_meta"})
      del(o, key);
  }
}
