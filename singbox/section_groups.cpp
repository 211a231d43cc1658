// Member lists and group outbounds of the per-section build.
#include "singbox/section_groups.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/section_utils.h"
#include "config/status_cache.h"
#include "core/environment.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/redact.h"
#include "core/runtime_state.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"
#include "singbox/member_outbounds.h"
#include "singbox/section_route_rules.h"
#include "singbox/singbox_runtime_view.h"

namespace {

// The redacted link in a refusal is cut to this many bytes.
constexpr size_t kRefusalLinkMax = 40;

constexpr const char *kSections = "singbox_sections";
constexpr size_t kMemberTagMax = 191;
constexpr size_t kMemberNameMax = 169;

std::string cut(std::string text, size_t size) {
  if (text.size() > size) text.resize(size);
  return text;
}

// Tags the build adds after the sections ("bootstrap", "detour_<name>") are
// reserved here, so a proxy named like them cannot fail the build later.
bool tag_reserved(const std::string &tag) { return tag == "bootstrap" || tag.rfind("detour_", 0) == 0; }

bool tag_taken(const std::string &tag, json_object *outbounds, const char *runtime_tag) {
  return tag_reserved(tag) || (outbounds && sing_box_cm_find_by_tag(outbounds, tag.c_str())) ||
         singbox_tag_matches_runtime_tag(tag.c_str(), runtime_tag);
}

const char *outbound_string(json_object *outbound, const char *key) {
  json_object *value = nullptr;
  if (!outbound || !json_object_object_get_ex(outbound, key, &value)) return nullptr;
  return json_object_get_string(value);
}

struct interface_member_options {
  const char *main_interface = nullptr;
  const char *prefix = nullptr;
  const char *desync_mark = nullptr;
  json_object *extra_tags = nullptr;
  json_object *by_tag = nullptr;
  json_object *names = nullptr;
  bool names_are_interfaces = false;
  bool warn_same_as_main = false;
  bool warn_already_bound = false;
  bool info = false;
  const char *label = "";
};

bool interface_already_member(json_object *outbounds, const section_member_list *list, const char *interface_name) {
  const size_t n = list->tags ? json_object_array_length(list->tags.get()) : 0;
  for (size_t i = 0; i < n; ++i) {
    json_object *outbound =
        sing_box_cm_find_by_tag(outbounds, json_object_get_string(json_object_array_get_idx(list->tags.get(), i)));
    const char *bound = outbound_string(outbound, "bind_interface");
    if (bound && std::strcmp(bound, interface_name) == 0) return true;
  }
  return false;
}

int add_interface_members(singbox_config *doc, const section_record *section, section_build &b, const config_list &interfaces,
                          section_member_list *list, const interface_member_options &o) {
  if (!doc || !section || !o.prefix || !list->tags) return 0;
  json_object *outbounds = sing_box_cm_get_or_create_array(doc, "outbounds");
  if (!outbounds) return -1;
  const char *name = section->uci_name.c_str();
  const char *runtime_tag = section_get_outbound_tag(section, b);
  for (const auto &listed : interfaces) {
    const char *iface = listed.c_str();
    if (!*iface) continue;
    if (o.main_interface && std::strcmp(iface, o.main_interface) == 0) {
      if (o.warn_same_as_main)
        logger_log(LOG_LEVEL_WARN, kSections, "Section %s: skipping duplicate %s %s (same as main interface)",
                   o.prefix, o.label, iface);
      continue;
    }
    if (interface_already_member(outbounds, list, iface)) {
      if (o.warn_already_bound)
        logger_log(LOG_LEVEL_WARN, kSections, "Section %s: skipping duplicate %s %s", o.prefix, o.label, iface);
      continue;
    }
    const std::string tag = singbox_interface_member_tag(o.prefix, iface, outbounds, runtime_tag);
    if (singbox_sections_add_interface_outbound(doc, section, tag.c_str(), iface, o.desync_mark) != 0) continue;
    section_member_list_add(list, tag.c_str());
    if (o.extra_tags) json_string_array_add_unique(o.extra_tags, tag.c_str());
    if (o.by_tag) json_object_object_add(o.by_tag, tag.c_str(), json_object_new_string(iface));
    if (o.names) json_object_array_add(o.names, json_object_new_string(o.names_are_interfaces ? iface : ""));
    if (o.info) logger_log(LOG_LEVEL_INFO, kSections, "Section %s: added %s %s (tag=%s)", name, o.label, iface,
                           tag.c_str());
  }
  return 0;
}

// Builds one member in status mode: 1 added, 0 skipped.
int add_status_member(singbox_config *doc, json_object *outbounds, const section_record *section, section_build &b,
                      const config_record *config, const ProxyConfig *proxy, const std::string &tag,
                      const char *source_word, const char *desync_mark, bool urltest_messages) {
  const std::string label = proxy_describe_source(proxy, source_word, section->uci_name.c_str());
  member_outbound_result built =
      singbox_sections_member_outbound(config, section, b, proxy, tag.c_str(), label.c_str());
  if (built.status == MEMBER_BUILT && built.outbound) {
    singbox_sections_apply_desync_mark(built.outbound.get(), section, desync_mark);
    (void)doc;
    if (json_object_array_add(outbounds, built.outbound.get()) != 0) return 0;
    built.outbound.release();
    status_cache_add_probe_target(section->uci_name.c_str(), tag.c_str(), proxy);
    status_cache_set_display_meta(section->uci_name.c_str(), tag.c_str(), proxy, built.via_xray_bridge);
    if (built.via_xray_bridge)
      logger_log(LOG_LEVEL_INFO, kSections, "%s: xray socks5 outbound -> %s:%d", label.c_str(),
                 SECTION_LOCAL_SOCKS_SERVER, proxy->xray_bridge_port);
    return 1;
  }
  if (built.status == MEMBER_NEEDS_XRAY) {
    if (proxy->force_xray && !urltest_messages)
      logger_log(LOG_LEVEL_WARN, kSections, "%s: skipping proxy (%s)", label.c_str(),
                 "force_xray is enabled, but no xray bridge was assigned");
    else
      logger_log(urltest_messages ? LOG_LEVEL_WARN : LOG_LEVEL_DEBUG, kSections,
                 "%s: skipping proxy (needs xray fallback)", label.c_str());
    return 0;
  }
  if (urltest_messages && built.status != MEMBER_SKIPPED && built.status != MEMBER_REJECTED)
    logger_log(LOG_LEVEL_ERR, kSections, "%s: failed to create outbound for proxy", label.c_str());
  return 0;
}

std::string proxy_index_label(const char *link, int index) {
  const char *hash = link ? std::strrchr(link, '#') : nullptr;
  std::string decoded;
  if (hash) {
    for (const char *p = hash + 1; *p && decoded.size() < 255; ++p) {
      if (*p == '%' && std::isxdigit(static_cast<unsigned char>(p[1])) &&
          std::isxdigit(static_cast<unsigned char>(p[2]))) {
        char hex[3] = {p[1], p[2], 0};
        decoded.push_back(static_cast<char>(std::strtol(hex, nullptr, 16)));
        p += 2;
      } else {
        decoded.push_back(*p);
      }
    }
  }
  const std::string clean = proxy_log_sanitize(decoded, 256);
  char out[320];
  if (clean.empty()) std::snprintf(out, sizeof(out), "proxy[%d]", index);
  else std::snprintf(out, sizeof(out), "proxy[%d] '%s'", index, clean.c_str());
  return out;
}

}  // namespace

// ---- member list ----------------------------------------------------------------

void section_member_list_init(section_member_list *list, int configured_total) {
  *list = section_member_list{};
  list->configured_total = configured_total;
  list->tags = json_ptr(json_object_new_array());
}

int section_member_list_add(section_member_list *list, const char *tag) {
  if (!list || !list->tags || !tag || !*tag) return -1;
  json_object_array_add(list->tags.get(), json_object_new_string(tag));
  if (list->materialized == 0) list->default_member = cut(tag, kMemberTagMax);
  ++list->materialized;
  return 0;
}

void section_member_list_merge(section_member_list *into, const section_member_list *from) {
  if (!into || !from) return;
  const size_t n = from->tags ? json_object_array_length(from->tags.get()) : 0;
  for (size_t i = 0; i < n; ++i) {
    const char *tag = json_object_get_string(json_object_array_get_idx(from->tags.get(), i));
    if (tag && *tag) section_member_list_add(into, tag);
  }
  into->configured_total += from->configured_total;
}

void section_member_list_store(const section_record *section, section_build &b, const section_member_list *list) {
  if (!section) return;
  json_ptr copy(json_object_new_array());
  const size_t n = list && list->tags ? json_object_array_length(list->tags.get()) : 0;
  for (size_t i = 0; i < n; ++i)
    json_object_array_add(copy.get(), json_object_get(json_object_array_get_idx(list->tags.get(), i)));
  b.member_tags = std::move(copy);
}

void json_string_array_add_unique(json_object *array, const char *text) {
  if (!array || !text || json_string_array_contains(array, text)) return;
  json_object_array_add(array, json_object_new_string(text));
}

// ---- tags ----------------------------------------------------------------------

bool singbox_tag_matches_runtime_tag(const char *tag, const char *runtime_tag) {
  if (!tag || !runtime_tag || !*runtime_tag) return false;
  const std::string t = tag, r = runtime_tag;
  if (t == r || t == r + "__auto") return true;
  static const std::string kSuffix = "__section";
  if (r.size() < 10 || r.compare(r.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return false;
  const std::string base = r.substr(0, r.size() - kSuffix.size());
  for (const char *role : {"__main", "__failover"})
    if (t == base + role || t == base + role + "__auto") return true;
  return false;
}

std::string singbox_member_tag_format(const char *name, const char *base, const char *kind, int index,
                                      json_object *outbounds, const char *runtime_tag) {
  std::string prefix = base ? base : "";
  if (kind && *kind) prefix += std::string("-") + kind;
  std::string tag;
  if (name && *name) {
    const std::string candidate = cut(name, kMemberNameMax);
    tag = candidate;
    for (int n = 2; tag_taken(tag, outbounds, runtime_tag); ++n) tag = cut(candidate + "-" + std::to_string(n), kMemberTagMax);
    return tag;
  }
  const std::string plain = prefix + "-" + std::to_string(index);
  tag = cut(plain, kMemberTagMax);
  for (int n = 2; tag_taken(tag, outbounds, runtime_tag); ++n) tag = cut(plain + "-" + std::to_string(n), kMemberTagMax);
  return tag;
}

std::string singbox_interface_member_tag(const char *prefix, const char *interface_name, json_object *outbounds,
                                         const char *runtime_tag) {
  const std::string plain = std::string(prefix ? prefix : "") + "-vpn-" + (interface_name ? interface_name : "");
  std::string tag = cut(plain, kMemberTagMax);
  for (int n = 2; tag_taken(tag, outbounds, runtime_tag); ++n) tag = cut(plain + "-" + std::to_string(n), kMemberTagMax);
  return tag;
}

// ---- members -------------------------------------------------------------------

int singbox_sections_build_pool_members(singbox_config *doc, const section_record *section, section_build &b, const config_record *config,
                                        const char *desync_mark, bool status, json_object *extra_tags,
                                        const section_pool_description &pool, section_member_list *out) {
  if (!section || !doc || section->uci_name.empty() || pool.base.empty() || !out) return -1;
  const int count = pool.proxies ? static_cast<int>(pool.proxies->size()) : 0;
  const config_list *extras = pool.extra_interfaces ? pool.extra_interface_list : nullptr;
  const int extra_count = extras ? static_cast<int>(extras->size()) : 0;
  section_member_list_init(out, count + extra_count);
  if (status) out->extra = json_ptr(json_object_new_array());
  json_object *outbounds = sing_box_cm_get_or_create_array(doc, "outbounds");
  if (!outbounds) {
    *out = section_member_list{};
    return -1;
  }
  const char *runtime_tag = section_get_outbound_tag(section, b);
  for (int i = 0; i < count; ++i) {
    const ProxyConfig *proxy = (*pool.proxies)[i].get();
    if (!proxy) continue;
    std::string name = proxy->name;
    if (!name.empty() && pool.name_prefix) name = pool.base + "-" + name;
    const std::string tag =
        singbox_member_tag_format(name.c_str(), pool.base.c_str(), nullptr, i, outbounds, runtime_tag);
    if (status) {
      if (!add_status_member(doc, outbounds, section, b, config, proxy, tag, pool.label.c_str(), desync_mark, false))
        continue;
    } else {
      const int added = singbox_sections_add_member_outbound(doc, config, section, b, proxy, tag.c_str(), desync_mark,
                                                             true, true);
      if (added < 0) {
        *out = section_member_list{};
        return -1;
      }
      if (added == 1) continue;
    }
    section_member_list_add(out, tag.c_str());
    if (status) json_object_array_add(out->extra.get(), json_object_new_string(proxy->subscription->name.c_str()));
    else if (extra_tags) json_string_array_add_unique(extra_tags, tag.c_str());
  }
  if (extras) {
    interface_member_options o;
    o.prefix = pool.base.c_str();
    o.desync_mark = desync_mark;
    o.extra_tags = status ? nullptr : extra_tags;
    o.names = status ? out->extra.get() : nullptr;
    o.info = status;
    o.label = pool.extra_label.empty() ? "extra subscription VPN interface" : pool.extra_label.c_str();
    if (add_interface_members(doc, section, b, *extras, out, o) < 0) {
      *out = section_member_list{};
      return -1;
    }
  }
  if (status && pool.source_names_key)
    status_cache_set_array(section->uci_name.c_str(), pool.source_names_key, out->extra.get());
  return 0;
}

int singbox_sections_pool_members(singbox_config *doc, const section_record *section, section_build &b, const config_record *config,
                                  const char *desync_mark, bool status, json_object *extra_tags,
                                  section_member_list *out) {
  if (!section) return -1;
  section_pool_description pool;
  pool.proxies = &b.parsed_proxies;
  pool.base = section->uci_name;
  const bool subscription = text_is(section->proxy_config_type, "subscription");
  pool.label = subscription ? "subscription" : "xray JSON";
  if (subscription) {
    pool.extra_interfaces = section->subscription_extra_vpn_interfaces_enabled;
    pool.extra_interface_list = &section->subscription_extra_vpn_interfaces;
    pool.extra_label = "extra subscription VPN interface";
    pool.source_names_key = STATUS_SUBSCRIPTION_SOURCE_NAMES;
  }
  return singbox_sections_build_pool_members(doc, section, b, config, desync_mark, status, extra_tags, pool, out);
}

ProxyConfigPtr singbox_urltest_link_parse(const section_record *section, int index, const char *link,
                                          std::string &refusal) {
  ProxyConfigPtr proxy = proxy_parse_url_labeled(link, section->uci_name.c_str());
  if (!proxy)
    refusal = "failed to parse " + proxy_index_label(link, index) + ": " +
              kx_redact_url(link).substr(0, kRefusalLinkMax) + "... (" + proxy_parser_last_error() + ")";
  return proxy;
}

std::vector<std::string> singbox_urltest_link_refusals(const section_record *section, int *parsed) {
  std::vector<std::string> refusals;
  if (parsed) *parsed = 0;
  if (!section) return refusals;
  const config_list &links = section->urltest_proxy_links;
  for (size_t i = 0; i < links.size(); ++i) {
    const char *link = links[i].c_str();
    if (!*link) continue;
    std::string refusal;
    if (singbox_urltest_link_parse(section, static_cast<int>(i), link, refusal)) {
      if (parsed) ++*parsed;
    } else {
      refusals.push_back(std::move(refusal));
    }
  }
  return refusals;
}

int singbox_sections_urltest_members(singbox_config *doc, const section_record *section, section_build &b, const config_record *config,
                                     const char *desync_mark, bool status, json_object *extra_tags,
                                     section_member_list *out) {
  if (!section || !doc || section->uci_name.empty() || !out) return -1;
  const char *name = section->uci_name.c_str();
  const config_list &links = section->urltest_proxy_links;
  const int link_count = static_cast<int>(links.size());
  const config_list *extras =
      section->urltest_extra_vpn_interfaces_enabled ? &section->urltest_extra_vpn_interfaces : nullptr;
  const int extra_count = extras ? static_cast<int>(extras->size()) : 0;
  section_member_list_init(out, link_count + extra_count);
  if (status) out->extra = json_ptr(json_object_new_array());
  json_object *outbounds = sing_box_cm_get_or_create_array(doc, "outbounds");
  if (!outbounds) {
    *out = section_member_list{};
    return -1;
  }
  const char *runtime_tag = section_get_outbound_tag(section, b);
  size_t slot = 0;
  for (int i = 0; i < link_count; ++i) {
    const char *link = links[static_cast<size_t>(i)].c_str();
    if (!*link) continue;
    std::string refusal;
    ProxyConfigPtr fresh = singbox_urltest_link_parse(section, i, link, refusal);
    if (!fresh) {
      if (status) logger_log(LOG_LEVEL_ERR, kSections, "Section %s: %s", name, refusal.c_str());
      continue;
    }
    ProxyConfig *proxy = fresh.get();
    if (slot < b.parsed_proxies.size()) {
      if (fresh->type == PROXY_TYPE_MIERU || fresh->type == PROXY_TYPE_NAIVE) {
        if (status) {
          const std::string label = proxy_describe_source(fresh.get(), "urltest", name);
          const char *kind = fresh->type == PROXY_TYPE_MIERU ? "mieru" : "naive";
          logger_log(LOG_LEVEL_WARN, kSections,
                     "%s: skipping unsupported proxy type %s in urltest path (use a dedicated "
                     "proxy_config_type=%s section instead)",
                     label.c_str(), proxy_type_name(fresh->type), kind);
        }
        continue;
      }
      if (b.parsed_proxies[slot]) {
        proxy = b.parsed_proxies[slot].get();
      } else {
        if (status)
          logger_log(LOG_LEVEL_WARN, kSections, "Section %s: parsed proxy slot %zu is unexpectedly empty, reparsing %s",
                     name, slot, proxy_index_label(link, i).c_str());
        b.parsed_proxies[slot] = std::move(fresh);
        proxy = b.parsed_proxies[slot].get();
      }
      ++slot;
    }
    proxy->role = PROXY_ROLE_PLAIN;
    std::string member_name = proxy->name;
    if (member_name.empty() && !status) member_name = proxy->server;
    const std::string tag = singbox_member_tag_format(member_name.c_str(), name, status ? "proxy" : nullptr, i,
                                                      outbounds, runtime_tag);
    if (status) {
      if (!add_status_member(doc, outbounds, section, b, config, proxy, tag, "urltest", desync_mark, true)) continue;
    } else {
      const int added =
          singbox_sections_add_member_outbound(doc, config, section, b, proxy, tag.c_str(), desync_mark, true, true);
      if (added < 0) {
        *out = section_member_list{};
        return -1;
      }
      if (added == 1) continue;
    }
    section_member_list_add(out, tag.c_str());
    if (status) {
      json_object_array_add(out->extra.get(),
                            json_object_new_string(proxy->name.empty() ? proxy->server.c_str() : proxy->name.c_str()));
      logger_log(LOG_LEVEL_DEBUG, kSections, "Section %s: added sub-outbound %s", name, tag.c_str());
    } else if (extra_tags) {
      json_string_array_add_unique(extra_tags, tag.c_str());
    }
  }
  if (extras) {
    interface_member_options o;
    o.prefix = name;
    o.desync_mark = desync_mark;
    o.extra_tags = status ? nullptr : extra_tags;
    o.names = status ? out->extra.get() : nullptr;
    o.names_are_interfaces = true;
    o.warn_already_bound = status;
    o.info = status;
    o.label = "extra URLTest VPN interface";
    if (add_interface_members(doc, section, b, *extras, out, o) < 0) {
      *out = section_member_list{};
      return -1;
    }
  }
  return 0;
}

int singbox_sections_vpn_members(singbox_config *doc, const section_record *section, section_build &b, const char *desync_mark, bool status,
                                 section_member_list *out) {
  if (!section || !doc || section->uci_name.empty() || !text_set(section->interface) || !out) return -1;
  const config_list *extras = section->extra_vpn_interfaces_enabled ? &section->extra_vpn_interfaces : nullptr;
  const int extra_count = extras ? static_cast<int>(extras->size()) : 0;
  section_member_list_init(out, 1 + extra_count);
  out->extra = json_ptr(json_object_new_object());
  const char *iface = section->interface->c_str();
  const std::string main_tag = section->uci_name + "-vpn-" + iface;
  if (singbox_sections_add_interface_outbound(doc, section, main_tag.c_str(), iface, desync_mark) == 0) {
    section_member_list_add(out, main_tag.c_str());
    json_object_object_add(out->extra.get(), main_tag.c_str(), json_object_new_string(iface));
  }
  if (extras) {
    interface_member_options o;
    o.main_interface = iface;
    o.prefix = section->uci_name.c_str();
    o.desync_mark = desync_mark;
    o.by_tag = out->extra.get();
    o.warn_same_as_main = status;
    o.warn_already_bound = status;
    o.info = status;
    o.label = "extra VPN interface";
    if (add_interface_members(doc, section, b, *extras, out, o) < 0) {
      *out = section_member_list{};
      return -1;
    }
  }
  return 0;
}

int singbox_sections_add_fptn_member(singbox_config *doc, const section_record *section, section_build &b, const char *tag, bool failover,
                                     section_member_list *out) {
  if (!out) return -1;
  const int port = section ? (failover ? b.fptn_failover_port : b.fptn_main_port) : 0;
  if (!doc || !section || !tag || !*tag || port <= 0) return -1;
  section_member_list_init(out, 1);
  json_ptr outbound = singbox_sections_local_socks_outbound(tag, port);
  if (!outbound || sing_box_cm_add_raw_outbound(doc, std::move(outbound)) != 0 ||
      section_member_list_add(out, tag) != 0) {
    *out = section_member_list{};
    return -1;
  }
  return 0;
}

// ---- groups --------------------------------------------------------------------

const char *section_urltest_url(const section_record *section) {
  if (section && text_set(section->urltest_testing_url)) return section->urltest_testing_url->c_str();
  return CONFIG_DEFAULT_TESTING_URL;
}

const char *section_urltest_interval(const section_record *section) {
  if (section && text_set(section->urltest_check_interval)) return section->urltest_check_interval->c_str();
  return "3m";
}

int section_urltest_tolerance(const section_record *section) {
  return section && section->urltest_tolerance > 0 ? section->urltest_tolerance : 150;
}

json_ptr singbox_sections_order_members(json_object *members, const char *preferred, bool *found) {
  json_ptr ordered(json_object_new_array());
  if (found) *found = false;
  if (!members || !json_object_is_type(members, json_type_array)) return ordered;
  if (preferred && *preferred && json_string_array_contains(members, preferred)) {
    json_object_array_add(ordered.get(), json_object_new_string(preferred));
    if (found) *found = true;
  }
  for (size_t i = 0; i < json_object_array_length(members); ++i) {
    const char *tag = json_object_get_string(json_object_array_get_idx(members, i));
    if (!tag || !*tag) continue;
    if (found && *found && std::strcmp(tag, preferred) == 0) continue;
    json_object_array_add(ordered.get(), json_object_new_string(tag));
  }
  return ordered;
}

namespace {

// The member the user last chose for this selector: the live runtime state,
// else the stale-cache copy kept across reboots.
std::string stored_selector_choice(const char *selector) {
  std::string member;
  if (!runtime_state_key_valid(selector) || std::strlen(selector) >= 256) return member;
  runtime_state_lock();
  {
    runtime_state_txn txn;
    if (txn.ok()) runtime_state_get_selector_preference(txn.doc(), selector, &member);
    if (member.empty()) {
      json_ptr stale = runtime_state_load_file(env_path(RUNTIME_STATE_DEFAULT_STALE_PATH));
      if (stale) runtime_state_get_selector_preference(stale.get(), selector, &member);
    }
  }
  runtime_state_unlock();
  return member;
}

int add_selector_restoring(singbox_config *doc, const section_record *section, const char *tag, json_ptr members,
                           const char *default_tag, bool restore) {
  std::string chosen = default_tag ? default_tag : "";
  if (restore && tag && *tag) {
    const std::string stored = stored_selector_choice(tag);
    if (!stored.empty() && json_string_array_contains(members.get(), stored.c_str())) {
      logger_log(LOG_LEVEL_DEBUG, kSections, "Selector %s: restoring user-selected member %s", tag, stored.c_str());
      chosen = stored;
    }
  }
  return sing_box_cm_add_selector_outbound_full(doc, tag, std::move(members), chosen.empty() ? nullptr : chosen.c_str(),
                                                section && section->interrupt_exist_connections) == 0
             ? 0
             : -1;
}

}  // namespace

int singbox_sections_add_selector(singbox_config *doc, const section_record *section, const char *tag,
                                  json_object *members, const char *default_tag, bool restore) {
  if (!members || !json_object_is_type(members, json_type_array)) return -1;
  json_ptr copy = singbox_sections_order_members(members, nullptr, nullptr);
  return add_selector_restoring(doc, section, tag, std::move(copy), default_tag, restore);
}

int singbox_sections_add_urltest_group(singbox_config *doc, const section_record *section, const char *tag,
                                       json_object *members, const char *url, const char *interval, int tolerance,
                                       bool restore) {
  if (!tag || !*tag || !members || !json_object_is_type(members, json_type_array)) return -1;
  if (!doc) {
    logger_log(LOG_LEVEL_ERR, "sing_box_outbounds", "Invalid arguments");
    return -1;
  }
  const std::string auto_tag = cut(std::string(tag) + "__auto", 127);
  json_object *outbounds = sing_box_cm_get_or_create_array(doc, "outbounds");
  if (!outbounds || !json_object_is_type(outbounds, json_type_array)) {
    logger_log(LOG_LEVEL_ERR, "sing_box_outbounds", "Failed to get/create outbounds array");
    return -1;
  }
  json_object *group = json_object_new_object();
  json_object_object_add(group, "type", json_object_new_string("urltest"));
  json_object_object_add(group, "tag", json_object_new_string(auto_tag.c_str()));
  json_object_object_add(group, "outbounds", singbox_sections_order_members(members, nullptr, nullptr).release());
  json_object_object_add(group, "url", json_object_new_string(url && *url ? url : CONFIG_DEFAULT_TESTING_URL));
  if (interval && *interval) json_object_object_add(group, "interval", json_object_new_string(interval));
  if (tolerance > 0) json_object_object_add(group, "tolerance", json_object_new_int(tolerance));
  // A long check interval would let idle connections outlive it; sing-box's
  // own idle timeout is shorter, so it follows the interval then.
  int amount = 0;
  char unit = 0;
  if (interval && std::sscanf(interval, "%d%c", &amount, &unit) == 2) {
    const long seconds = unit == 's' ? amount : unit == 'm' ? amount * 60L : unit == 'h' ? amount * 3600L : 0;
    if (seconds > 1800) json_object_object_add(group, "idle_timeout", json_object_new_string(cut(interval, 31).c_str()));
  }
  if (section && section->interrupt_exist_connections)
    json_object_object_add(group, "interrupt_exist_connections", json_object_new_boolean(1));
  if (json_object_array_add(outbounds, group) != 0) {
    json_object_put(group);
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, "sing_box_outbounds", "Added URLTest outbound (full): tag=%s", auto_tag.c_str());
  json_ptr selector_members(json_object_new_array());
  json_object_array_add(selector_members.get(), json_object_new_string(auto_tag.c_str()));
  for (size_t i = 0; i < json_object_array_length(members); ++i) {
    const char *member = json_object_get_string(json_object_array_get_idx(members, i));
    if (member && *member) json_object_array_add(selector_members.get(), json_object_new_string(member));
  }
  return add_selector_restoring(doc, section, tag, std::move(selector_members), auto_tag.c_str(), restore);
}
