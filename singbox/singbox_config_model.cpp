// The sing-box configuration document: init, the typed adders with their
// member order and log lines, and the outbound tag index (the writer of the
// file is engine/config_file_save.cpp).
#include "singbox/singbox_config_model.h"

#include <algorithm>
#include <new>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json_helpers.h"
#include "core/logger.h"
#include "dns/dns_endpoints.h"
#include "platform/seeded_hash.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"

namespace {

constexpr const char *kManager = "sing_box_manager";
constexpr const char *kInbounds = "sing_box_inbounds";
constexpr const char *kOutbounds = "sing_box_outbounds";
constexpr const char *kUtils = "sing_box_utils";
constexpr const char *kTransport = "sing_box_transport";
constexpr const char *kDns = "sing_box_dns";
constexpr const char *kFacade = "sing_box_facade";
constexpr const char *kRouting = "sing_box_routing";

// ENTER on construction, EXIT with the recorded result on destruction (only
// while trace logging is on).
struct cm_trace {
  const char *module;
  const char *function;
  int result = 0;
  cm_trace(const char *m, const char *f) : module(m), function(f) { logger_trace_enter(m, f); }
  ~cm_trace() { logger_trace_exit(module, function, result); }
  int ret(int r) { result = r; return r; }
};
#define CM_TRACE(module) cm_trace trace_(module, __func__)

void set_str(json_object *obj, const char *key, const char *value) {
  json_object_object_add(obj, key, json_object_new_string(value ? value : ""));
}
void set_int(json_object *obj, const char *key, int value) {
  json_object_object_add(obj, key, json_object_new_int(value));
}
void set_bool(json_object *obj, const char *key, bool value) {
  json_object_object_add(obj, key, json_object_new_boolean(value));
}
void set_opt_str(json_object *obj, const char *key, const char *value) {
  if (!sing_box_str_empty(value)) set_str(obj, key, value);
}

const char *str_or(const char *text, const char *fallback) { return sing_box_str_empty(text) ? fallback : text; }

json_object *member_of(json_object *obj, const char *key) {
  json_object *value = nullptr;
  if (!obj || !json_object_is_type(obj, json_type_object)) return nullptr;
  return json_object_object_get_ex(obj, key, &value) ? value : nullptr;
}

json_object *array_member(json_object *obj, const char *key) {
  json_object *value = member_of(obj, key);
  return value && json_object_is_type(value, json_type_array) ? value : nullptr;
}

const char *tag_of(json_object *element) {
  json_object *tag = member_of(element, "tag");
  if (!tag || !json_object_is_type(tag, json_type_string)) return nullptr;
  const char *text = json_object_get_string(tag);
  return text && *text ? text : nullptr;
}

// "<tag> for <server>:<port>", or only the endpoint for an empty tag.
std::string proxy_log_text(const char *tag, const char *server, int port) {
  std::string endpoint = proxy_format_log_id_parts("", server ? server : "", port);
  if (sing_box_str_empty(tag)) return endpoint;
  return proxy_log_sanitize(tag, 256) + " for " + endpoint;
}

// ---- tag index ----

// A hash map rather than a JSON object: a build of thousands of proxies
// probes it for every candidate member tag ("name", "name-2", ...), and the
// JSON object's open addressing compares the whole probe run string by string.
// The tags come from proxy names a subscription chose: the keyed hash keeps
// names made to collide from sharing a bucket.
struct sing_box_cm_tag_index {
  std::unordered_map<std::string, json_object *, seeded_text_hash, std::equal_to<>> index;  // one extra reference each
  uint64_t indexed_count = 0;
  uint8_t dirty = 0;
  ~sing_box_cm_tag_index() { clear(); }
  void clear() {
    for (auto &entry : index) json_object_put(entry.second);
    index.clear();
  }
};

void tag_index_release(json_object * /*array*/, void *userdata) {
  delete static_cast<sing_box_cm_tag_index *>(userdata);
}

// Indexes the element under its tag; the first element of a tag wins.
void tag_index_add(sing_box_cm_tag_index *record, json_object *element) {
  const char *tag = tag_of(element);
  if (tag && record->index.try_emplace(tag, element).second) json_object_get(element);
}

json_object *linear_find(json_object *array, const char *tag) {
  size_t n = json_object_array_length(array);
  for (size_t i = 0; i < n; i++) {
    json_object *element = json_object_array_get_idx(array, i);
    const char *t = tag_of(element);
    if (t && strcmp(t, tag) == 0) return element;
  }
  return nullptr;
}

json_object *outbounds_of(singbox_config *config) { return array_member(config, "outbounds"); }

// The outbound a transport or TLS setter works on, or none with its ERR.
json_object *setter_target(singbox_config *config, const char *tag) {
  if (!config || sing_box_str_empty(tag)) {
    logger_log(LOG_LEVEL_ERR, kTransport, "Invalid arguments");
    return nullptr;
  }
  json_object *outbounds = outbounds_of(config);
  if (!outbounds) {
    logger_log(LOG_LEVEL_ERR, kTransport, "Outbounds array not found");
    return nullptr;
  }
  json_object *outbound = sing_box_cm_find_by_tag(outbounds, tag);
  if (!outbound) logger_log(LOG_LEVEL_ERR, kTransport, "Outbound with tag '%s' not found", tag);
  return outbound;
}

json_object *new_tls(const char *server_name, bool insecure) {
  json_object *tls = json_object_new_object();
  set_bool(tls, "enabled", true);
  set_opt_str(tls, "server_name", server_name);
  if (insecure) set_bool(tls, "insecure", true);
  return tls;
}

// One proxy outbound {type, tag, server, server_port, extra..., routing_mark}.
json_object *new_proxy_outbound(const char *type, const char *tag, const char *server, int port) {
  json_object *outbound = json_object_new_object();
  set_str(outbound, "type", type);
  set_str(outbound, "tag", tag);
  set_str(outbound, "server", server);
  set_int(outbound, "server_port", port);
  return outbound;
}

// Appends the outbound (taken) with its routing mark; the JSON failure text
// names the protocol.
void append_proxy_outbound(singbox_config *config, json_object *outbound, const char *label, const char *tag,
                           const char *server, int port) {
  json_object_object_add(outbound, "routing_mark", json_object_new_int64(SING_BOX_PROXY_ROUTING_MARK));
  json_object *outbounds = sing_box_cm_get_or_create_array(config, "outbounds");
  if (!outbounds || json_object_array_add(outbounds, outbound) != 0) {
    json_object_put(outbound);
    logger_log(LOG_LEVEL_ERR, kOutbounds, "JSON operation failed for %s outbound", label);
    return;
  }
  logger_log(LOG_LEVEL_DEBUG, kOutbounds, "Added %s outbound: %s", label,
             proxy_log_text(tag, server, port).c_str());
}

// An outbound whose only credential is a password (AnyTLS, Trojan).
void add_password_outbound(singbox_config *config, const char *type, const char *label, const char *tag,
                           const char *server, int port, const char *password) {
  if (!config || sing_box_str_empty(tag) || sing_box_str_empty(server) || sing_box_str_empty(password)) {
    logger_log(LOG_LEVEL_ERR, kOutbounds, "Invalid arguments");
    return;
  }
  json_object *outbound = new_proxy_outbound(type, tag, server, port);
  set_str(outbound, "password", password);
  append_proxy_outbound(config, outbound, label, tag, server, port);
}

json_object *route_rules(singbox_config *config, const char *module) {
  json_object *route = member_of(config, "route");
  if (!route || !json_object_is_type(route, json_type_object)) {
    logger_log(LOG_LEVEL_ERR, module, "Route section not found");
    return nullptr;
  }
  json_object *rules = array_member(route, "rules");
  if (!rules) logger_log(LOG_LEVEL_ERR, module, "Route rules not found");
  return rules;
}

// Appends the rule (taken) to route.rules; its index, or -1.
int append_route_rule(singbox_config *config, json_object *rule) {
  json_object *route = sing_box_cm_get_or_create_object(config, "route");
  json_object *rules = sing_box_cm_get_or_create_array(route, "rules");
  if (!rules || !json_object_is_type(rules, json_type_array) || json_object_array_add(rules, rule) != 0) {
    json_object_put(rule);
    return -1;
  }
  return static_cast<int>(json_object_array_length(rules)) - 1;
}

int append_dns_rule(singbox_config *config, json_object *rule) {
  json_object *dns = sing_box_cm_get_or_create_object(config, "dns");
  json_object *rules = sing_box_cm_get_or_create_array(dns, "rules");
  if (!rules || !json_object_is_type(rules, json_type_array) || json_object_array_add(rules, rule) != 0) {
    json_object_put(rule);
    return -1;
  }
  return 0;
}

bool is_logical(json_object *rule) {
  const char *type = json_object_get_string(member_of(rule, "type"));
  return type && json_object_is_type(member_of(rule, "type"), json_type_string) && strcmp(type, "logical") == 0 &&
         array_member(rule, "rules");
}

bool is_inverted(json_object *rule) {
  json_object *invert = member_of(rule, "invert");
  return invert && json_object_is_type(invert, json_type_boolean) && json_object_get_boolean(invert);
}

}  // namespace

// ---- document and helpers ----

json_ptr sing_box_config_init() {
  CM_TRACE(kManager);
  json_ptr config(json_object_new_object());
  if (!config) {
    logger_log(LOG_LEVEL_ERR, kManager, "Failed to create config object");
    return nullptr;
  }
  json_object *log = json_object_new_object();
  if (!log) {
    logger_log(LOG_LEVEL_ERR, kManager, "Failed to create log object");
    return nullptr;
  }
  set_str(log, "level", "info");
  set_bool(log, "timestamp", true);
  json_object_object_add(config.get(), "log", log);
  json_object *dns = json_object_new_object();
  json_object *inbounds = json_object_new_array();
  json_object *outbounds = json_object_new_array();
  json_object *route = json_object_new_object();
  if (!dns || !inbounds || !outbounds || !route) {
    json_object_put(dns);
    json_object_put(inbounds);
    json_object_put(outbounds);
    json_object_put(route);
    logger_log(LOG_LEVEL_ERR, kManager, "Failed to create config sub-objects");
    return nullptr;
  }
  json_object_object_add(config.get(), "dns", dns);
  json_object_object_add(config.get(), "inbounds", inbounds);
  json_object_object_add(config.get(), "outbounds", outbounds);
  json_object_object_add(config.get(), "route", route);
  logger_log(LOG_LEVEL_DEBUG, kManager, "Created new sing-box config");
  return config;
}

void sing_box_cm_configure_log(singbox_config *config, const char *level, bool timestamp) {
  CM_TRACE(kManager);
  if (!config) {
    logger_log(LOG_LEVEL_ERR, kManager, "config is NULL");
    return;
  }
  json_object *log = sing_box_cm_get_or_create_object(config, "log");
  if (!sing_box_str_empty(level)) set_str(log, "level", level);
  set_bool(log, "timestamp", timestamp);
  logger_log(LOG_LEVEL_DEBUG, kManager, "Configured logging: level=%s, timestamp=%d", str_or(level, "info"),
             timestamp ? 1 : 0);
}

int sing_box_cm_set_string(json_object *obj, const char *key, const char *value) {
  if (!obj || !key || !json_object_is_type(obj, json_type_object)) return -1;
  json_object *text = json_object_new_string(value ? value : "");
  if (!text) return -1;
  if (json_object_object_add(obj, key, text) != 0) {
    json_object_put(text);
    return -1;
  }
  return 0;
}

int sing_box_cm_set_server_port(json_object *obj, int port) {
  if (!obj || !json_object_is_type(obj, json_type_object)) return -1;
  return json_object_object_add(obj, "server_port", json_object_new_int(port)) == 0 ? 0 : -1;
}

bool sing_box_str_empty(const char *text) { return !text || !*text; }

bool sing_box_is_valid_nat_behavior(const char *text) {
  if (!text) return false;
  return strcmp(text, "endpoint_independent") == 0 || strcmp(text, "address_dependent") == 0 ||
         strcmp(text, "address_and_port_dependent") == 0;
}

json_object *sing_box_cm_get_or_create_object(json_object *parent, const char *key) {
  if (!parent || !json_object_is_type(parent, json_type_object)) return nullptr;
  json_object *value = member_of(parent, key);
  if (value) return value;
  value = json_object_new_object();
  if (!value || json_object_object_add(parent, key, value) != 0) {
    json_object_put(value);
    return nullptr;
  }
  return value;
}

json_object *sing_box_cm_get_or_create_array(json_object *parent, const char *key) {
  if (!parent || !json_object_is_type(parent, json_type_object)) return nullptr;
  json_object *value = member_of(parent, key);
  if (value) return value;
  value = json_object_new_array();
  if (!value || json_object_object_add(parent, key, value) != 0) {
    json_object_put(value);
    return nullptr;
  }
  return value;
}

// ---- inbounds ----

int sing_box_cm_add_direct_inbound(singbox_config *config, const char *tag, const char *listen, int port) {
  CM_TRACE(kInbounds);
  if (!config || sing_box_str_empty(listen)) {
    logger_log(LOG_LEVEL_ERR, kInbounds, "Invalid arguments");
    return trace_.ret(-1);
  }
  json_object *inbounds = sing_box_cm_get_or_create_array(config, "inbounds");
  if (!inbounds || !json_object_is_type(inbounds, json_type_array)) return trace_.ret(-1);
  json_object *inbound = json_object_new_object();
  set_str(inbound, "type", "direct");
  set_opt_str(inbound, "tag", tag);
  set_str(inbound, "listen", listen);
  set_int(inbound, "listen_port", port);
  if (json_object_array_add(inbounds, inbound) != 0) {
    json_object_put(inbound);
    return trace_.ret(-1);
  }
  logger_log(LOG_LEVEL_DEBUG, kInbounds, "Added Direct inbound: tag=%s, listen=%s:%d", str_or(tag, ""), listen, port);
  return trace_.ret(0);
}

int sing_box_cm_add_mixed_inbound(singbox_config *config, const char *tag, int port) {
  CM_TRACE(kInbounds);
  if (!config) {
    logger_log(LOG_LEVEL_ERR, kInbounds, "Invalid arguments");
    return trace_.ret(-1);
  }
  json_object *inbounds = sing_box_cm_get_or_create_array(config, "inbounds");
  if (!inbounds || !json_object_is_type(inbounds, json_type_array)) return trace_.ret(-1);
  json_object *inbound = json_object_new_object();
  set_str(inbound, "type", "mixed");
  set_opt_str(inbound, "tag", tag);
  set_str(inbound, "listen", SING_BOX_MIXED_LISTEN);
  set_int(inbound, "listen_port", port);
  if (json_object_array_add(inbounds, inbound) != 0) {
    json_object_put(inbound);
    return trace_.ret(-1);
  }
  logger_log(LOG_LEVEL_DEBUG, kInbounds, "Added Mixed inbound: tag=%s, listen=%s:%d", str_or(tag, ""),
             SING_BOX_MIXED_LISTEN, port);
  return trace_.ret(0);
}

void sing_box_cm_add_tproxy_inbound_full(singbox_config *config, const char *tag, const char *listen, int port,
                                         bool udp_options, const char *udp_mapping, const char *udp_filtering,
                                         int udp_nat_max) {
  CM_TRACE(kInbounds);
  if (!config) {
    logger_log(LOG_LEVEL_ERR, kInbounds, "Invalid arguments");
    return;
  }
  json_object *inbounds = sing_box_cm_get_or_create_array(config, "inbounds");
  if (!inbounds || !json_object_is_type(inbounds, json_type_array)) return;
  json_object *inbound = json_object_new_object();
  set_str(inbound, "type", "tproxy");
  set_opt_str(inbound, "tag", tag);
  set_opt_str(inbound, "listen", listen);
  set_int(inbound, "listen_port", port);
  if (udp_options) {
    set_opt_str(inbound, "udp_mapping", udp_mapping);
    set_opt_str(inbound, "udp_filtering", udp_filtering);
    if (udp_nat_max > 0) set_int(inbound, "udp_nat_max", udp_nat_max);
  }
  if (json_object_array_add(inbounds, inbound) != 0) {
    json_object_put(inbound);
    return;
  }
  logger_log(LOG_LEVEL_DEBUG, kInbounds, "Added TProxy inbound (full): tag=%s, listen=%s:%d", str_or(tag, ""),
             str_or(listen, ""), port);
}

json_object *sing_box_cm_get_inbound(singbox_config *config, const char *tag) {
  json_object *inbounds = array_member(config, "inbounds");
  if (!inbounds || sing_box_str_empty(tag)) return nullptr;
  return linear_find(inbounds, tag);
}

// ---- outbounds ----

int sing_box_cm_add_direct_outbound(singbox_config *config, int64_t routing_mark) {
  CM_TRACE(kOutbounds);
  if (!config) {
    logger_log(LOG_LEVEL_ERR, kOutbounds, "Invalid arguments");
    return trace_.ret(-1);
  }
  json_object *outbounds = sing_box_cm_get_or_create_array(config, "outbounds");
  if (!outbounds || !json_object_is_type(outbounds, json_type_array)) {
    logger_log(LOG_LEVEL_ERR, kOutbounds, "Failed to get/create outbounds array");
    return trace_.ret(-1);
  }
  json_object *outbound = json_object_new_object();
  if (!outbound) {
    logger_log(LOG_LEVEL_ERR, kOutbounds, "Failed to create outbound object");
    return trace_.ret(-1);
  }
  set_str(outbound, "type", "direct");
  set_str(outbound, "tag", SING_BOX_DIRECT_OUT_TAG);
  json_object_object_add(outbound, "routing_mark", json_object_new_int64(routing_mark));
  if (json_object_array_add(outbounds, outbound) != 0) {
    json_object_put(outbound);
    logger_log(LOG_LEVEL_ERR, kOutbounds, "JSON operation failed for direct outbound");
    return trace_.ret(-1);
  }
  logger_log(LOG_LEVEL_DEBUG, kOutbounds, "Added Direct outbound: tag=%s", SING_BOX_DIRECT_OUT_TAG);
  return trace_.ret(0);
}

int sing_box_cm_add_interface_outbound(singbox_config *config, const char *tag, const char *interface_name) {
  CM_TRACE(kOutbounds);
  if (!config || sing_box_str_empty(tag) || sing_box_str_empty(interface_name)) {
    logger_log(LOG_LEVEL_ERR, kOutbounds, "Invalid arguments");
    return trace_.ret(-1);
  }
  json_object *outbounds = sing_box_cm_get_or_create_array(config, "outbounds");
  if (!outbounds || !json_object_is_type(outbounds, json_type_array)) {
    logger_log(LOG_LEVEL_ERR, kOutbounds, "Failed to get/create outbounds array");
    return trace_.ret(-1);
  }
  json_object *outbound = json_object_new_object();
  set_str(outbound, "type", "direct");
  set_str(outbound, "tag", tag);
  set_str(outbound, "bind_interface", interface_name);
  json_object_object_add(outbound, "routing_mark", json_object_new_int64(SING_BOX_PROXY_ROUTING_MARK));
  if (json_object_array_add(outbounds, outbound) != 0) {
    json_object_put(outbound);
    return trace_.ret(-1);
  }
  logger_log(LOG_LEVEL_DEBUG, kOutbounds, "Added Interface outbound: tag=%s, interface=%s", tag, interface_name);
  return trace_.ret(0);
}

int sing_box_cm_add_selector_outbound_full(singbox_config *config, const char *tag, json_ptr members,
                                           const char *default_tag, bool interrupt) {
  CM_TRACE(kOutbounds);
  if (!config || sing_box_str_empty(tag) || !members) {
    logger_log(LOG_LEVEL_ERR, kOutbounds, "Invalid arguments");
    return trace_.ret(-1);
  }
  json_object *outbounds = sing_box_cm_get_or_create_array(config, "outbounds");
  if (!outbounds || !json_object_is_type(outbounds, json_type_array)) {
    logger_log(LOG_LEVEL_ERR, kOutbounds, "Failed to get/create outbounds array");
    return trace_.ret(-1);
  }
  json_object *outbound = json_object_new_object();
  set_str(outbound, "type", "selector");
  set_str(outbound, "tag", tag);
  json_object_object_add(outbound, "outbounds", members.release());
  set_opt_str(outbound, "default", default_tag);
  if (interrupt) set_bool(outbound, "interrupt_exist_connections", true);
  if (json_object_array_add(outbounds, outbound) != 0) {
    json_object_put(outbound);
    return trace_.ret(-1);
  }
  logger_log(LOG_LEVEL_DEBUG, kOutbounds, "Added Selector outbound (full): tag=%s", tag);
  return trace_.ret(0);
}

int sing_box_cm_add_raw_outbound(singbox_config *config, json_ptr outbound) {
  CM_TRACE(kOutbounds);
  if (!config || !outbound) {
    logger_log(LOG_LEVEL_ERR, kOutbounds, "Invalid arguments");
    return trace_.ret(-1);
  }
  json_object *outbounds = sing_box_cm_get_or_create_array(config, "outbounds");
  if (!outbounds || !json_object_is_type(outbounds, json_type_array)) {
    logger_log(LOG_LEVEL_ERR, kOutbounds, "Failed to get/create outbounds array");
    return trace_.ret(-1);
  }
  if (json_object_array_add(outbounds, outbound.get()) != 0) return trace_.ret(-1);
  outbound.release();
  logger_log(LOG_LEVEL_DEBUG, kOutbounds, "Added raw outbound");
  return trace_.ret(0);
}

void sing_box_cm_add_socks_outbound(singbox_config *config, const char *tag, const char *server, int port) {
  CM_TRACE(kOutbounds);
  if (!config || sing_box_str_empty(tag) || sing_box_str_empty(server)) {
    logger_log(LOG_LEVEL_ERR, kOutbounds, "Invalid arguments");
    return;
  }
  json_object *outbound = new_proxy_outbound("socks", tag, server, port);
  append_proxy_outbound(config, outbound, "SOCKS", tag, server, port);
}

void sing_box_cm_add_shadowsocks_outbound(singbox_config *config, const char *tag, const char *server, int port,
                                          const char *password) {
  CM_TRACE(kOutbounds);
  if (!config || sing_box_str_empty(tag) || sing_box_str_empty(server) || sing_box_str_empty(password)) {
    logger_log(LOG_LEVEL_ERR, kOutbounds, "Invalid arguments");
    return;
  }
  json_object *outbound = new_proxy_outbound("shadowsocks", tag, server, port);
  set_str(outbound, "method", "2022-blake3-aes-128-gcm");
  set_str(outbound, "password", password);
  append_proxy_outbound(config, outbound, "Shadowsocks", tag, server, port);
}

void sing_box_cm_add_anytls_outbound(singbox_config *config, const char *tag, const char *server, int port,
                                     const char *password) {
  CM_TRACE(kOutbounds);
  add_password_outbound(config, "anytls", "AnyTLS", tag, server, port, password);
}

void sing_box_cm_add_trojan_outbound(singbox_config *config, const char *tag, const char *server, int port,
                                     const char *password) {
  CM_TRACE(kOutbounds);
  add_password_outbound(config, "trojan", "Trojan", tag, server, port, password);
}

void sing_box_cm_add_vless_outbound(singbox_config *config, const char *tag, const char *server, int port,
                                    const char *uuid, const char *flow) {
  CM_TRACE(kOutbounds);
  if (!config || sing_box_str_empty(tag) || sing_box_str_empty(server) || sing_box_str_empty(uuid)) {
    logger_log(LOG_LEVEL_ERR, kOutbounds, "Invalid arguments");
    return;
  }
  json_object *outbound = new_proxy_outbound("vless", tag, server, port);
  set_str(outbound, "uuid", uuid);
  set_opt_str(outbound, "flow", flow);
  append_proxy_outbound(config, outbound, "VLESS", tag, server, port);
}

json_object *sing_box_cm_get_outbound(singbox_config *config, const char *tag) {
  return sing_box_cm_find_by_tag(outbounds_of(config), tag);
}

void sing_box_cm_remove_outbound(singbox_config *config, const char *tag) {
  CM_TRACE(kUtils);
  if (!config || sing_box_str_empty(tag)) {
    logger_log(LOG_LEVEL_ERR, kUtils, "Invalid arguments");
    return;
  }
  json_object *outbounds = outbounds_of(config);
  if (!outbounds) {
    logger_log(LOG_LEVEL_ERR, kUtils, "Outbounds array not found");
    return;
  }
  size_t n = json_object_array_length(outbounds);
  for (size_t i = 0; i < n; i++) {
    const char *t = tag_of(json_object_array_get_idx(outbounds, i));
    if (t && strcmp(t, tag) == 0) {
      json_object_array_del_idx(outbounds, i, 1);
      sing_box_cm_mark_tag_index_dirty(outbounds);
      logger_log(LOG_LEVEL_DEBUG, kUtils, "Removed outbound: tag=%s", tag);
      return;
    }
  }
  logger_log(LOG_LEVEL_ERR, kUtils, "Outbound with tag '%s' not found", tag);
}

json_object *sing_box_cm_find_by_tag(json_object *array, const char *tag) {
  if (!array || sing_box_str_empty(tag) || !json_object_is_type(array, json_type_array)) return nullptr;
  auto *record = static_cast<sing_box_cm_tag_index *>(json_object_get_userdata(array));
  if (!record) {
    record = new (std::nothrow) sing_box_cm_tag_index;
    if (!record) return linear_find(array, tag);
    json_object_set_userdata(array, record, tag_index_release);
  }
  size_t n = json_object_array_length(array);
  if (record->dirty || n < record->indexed_count) {
    record->clear();
    record->indexed_count = 0;
    record->dirty = 0;
  }
  for (size_t i = record->indexed_count; i < n; i++) tag_index_add(record, json_object_array_get_idx(array, i));
  record->indexed_count = n;
  auto found = record->index.find(std::string_view(tag));
  return found == record->index.end() ? nullptr : found->second;
}

void sing_box_cm_mark_tag_index_dirty(json_object *array) {
  if (!array) return;
  auto *record = static_cast<sing_box_cm_tag_index *>(json_object_get_userdata(array));
  if (record) record->dirty = 1;
}

// ---- transport and TLS ----

void sing_box_cm_set_tls(singbox_config *config, const char *tag, const char *server_name, bool insecure) {
  CM_TRACE(kTransport);
  json_object *outbound = setter_target(config, tag);
  if (!outbound) return;
  json_object_object_add(outbound, "tls", new_tls(server_name, insecure));
  logger_log(LOG_LEVEL_DEBUG, kTransport, "Set TLS for outbound: %s", tag);
}

void sing_box_cm_set_tls_full(singbox_config *config, const char *tag, const char *server_name, bool insecure,
                              const char *public_key, const char *short_id) {
  CM_TRACE(kTransport);
  json_object *outbound = setter_target(config, tag);
  if (!outbound) return;
  json_object *tls = new_tls(server_name, insecure);
  if (!sing_box_str_empty(public_key)) {
    json_object *reality = json_object_new_object();
    set_bool(reality, "enabled", true);
    set_str(reality, "public_key", public_key);
    set_opt_str(reality, "short_id", short_id);
    json_object_object_add(tls, "reality", reality);
  }
  json_object_object_add(outbound, "tls", tls);
  logger_log(LOG_LEVEL_DEBUG, kTransport, "Set TLS (full) for outbound: %s", tag);
}

void sing_box_cm_set_grpc_transport(singbox_config *config, const char *tag, const char *service_name) {
  CM_TRACE(kTransport);
  json_object *outbound = setter_target(config, tag);
  if (!outbound) return;
  json_object *transport = json_object_new_object();
  set_str(transport, "type", "grpc");
  set_opt_str(transport, "service_name", service_name);
  json_object_object_add(outbound, "transport", transport);
  logger_log(LOG_LEVEL_DEBUG, kTransport, "Set gRPC transport for outbound: %s", tag);
}

void sing_box_cm_set_ws_transport(singbox_config *config, const char *tag, const char *path, json_ptr headers) {
  CM_TRACE(kTransport);
  json_object *outbound = setter_target(config, tag);
  if (!outbound) return;
  json_object *transport = json_object_new_object();
  set_str(transport, "type", "ws");
  set_opt_str(transport, "path", path);
  if (headers) json_object_object_add(transport, "headers", headers.release());
  json_object_object_add(outbound, "transport", transport);
  logger_log(LOG_LEVEL_DEBUG, kTransport, "Set WebSocket transport for outbound: %s", tag);
}

// ---- DNS ----

namespace {

struct dns_row {
  const char *type;
  const char *label;
};
constexpr dns_row kDnsRows[] = {{"udp", "UDP"},     {"tcp", "TCP"}, {"tls", "TLS"},
                                {"https", "HTTPS"}, {"h3", "H3"},   {"quic", "QUIC"}};

const dns_row *dns_row_for(const char *type) {
  for (const auto &row : kDnsRows)
    if (type && strcmp(row.type, type) == 0) return &row;
  return nullptr;
}

}  // namespace

int sing_box_cm_add_typed_dns_server(singbox_config *config, const char *type, const char *tag, const char *server,
                                     int port, const char *path, const char *domain_resolver, const char *detour) {
  CM_TRACE(kDns);
  const dns_row *row = dns_row_for(type);
  if (!config || !row || sing_box_str_empty(server)) {
    logger_log(LOG_LEVEL_ERR, kDns, "Invalid arguments");
    return trace_.ret(-1);
  }
  json_object *dns = sing_box_cm_get_or_create_object(config, "dns");
  json_object *servers = sing_box_cm_get_or_create_array(dns, "servers");
  if (!servers || !json_object_is_type(servers, json_type_array)) return trace_.ret(-1);
  json_object *entry = json_object_new_object();
  set_str(entry, "type", row->type);
  set_opt_str(entry, "tag", tag);
  set_str(entry, "server", server);
  if (port > 0) set_int(entry, "server_port", port);
  set_opt_str(entry, "path", path);
  set_opt_str(entry, "domain_resolver", domain_resolver);
  set_opt_str(entry, "detour", detour);
  if (json_object_array_add(servers, entry) != 0) {
    json_object_put(entry);
    return trace_.ret(-1);
  }
  logger_log(LOG_LEVEL_DEBUG, kDns, "Added %s DNS server: tag=%s, server=%s", row->label, str_or(tag, ""), server);
  return trace_.ret(0);
}

int sing_box_cm_add_udp_dns_server(singbox_config *config, const char *tag, const char *server, int port,
                                   const char *domain_resolver, const char *detour) {
  return sing_box_cm_add_typed_dns_server(config, "udp", tag, server, port, nullptr, domain_resolver, detour);
}
int sing_box_cm_add_tcp_dns_server(singbox_config *config, const char *tag, const char *server, int port,
                                   const char *domain_resolver, const char *detour) {
  return sing_box_cm_add_typed_dns_server(config, "tcp", tag, server, port, nullptr, domain_resolver, detour);
}
int sing_box_cm_add_tls_dns_server(singbox_config *config, const char *tag, const char *server, int port,
                                   const char *domain_resolver, const char *detour) {
  return sing_box_cm_add_typed_dns_server(config, "tls", tag, server, port, nullptr, domain_resolver, detour);
}
int sing_box_cm_add_https_dns_server(singbox_config *config, const char *tag, const char *server, int port,
                                     const char *path, const char *domain_resolver, const char *detour) {
  return sing_box_cm_add_typed_dns_server(config, "https", tag, server, port, path, domain_resolver, detour);
}
int sing_box_cm_add_h3_dns_server(singbox_config *config, const char *tag, const char *server, int port,
                                  const char *path, const char *domain_resolver, const char *detour) {
  return sing_box_cm_add_typed_dns_server(config, "h3", tag, server, port, path, domain_resolver, detour);
}
int sing_box_cm_add_quic_dns_server(singbox_config *config, const char *tag, const char *server, int port,
                                    const char *domain_resolver, const char *detour) {
  return sing_box_cm_add_typed_dns_server(config, "quic", tag, server, port, nullptr, domain_resolver, detour);
}

int sing_box_cf_add_dns_server(singbox_config *config, const char *type, const char *tag, const char *server,
                               const char *domain_resolver, const char *detour, bool strict) {
  CM_TRACE(kFacade);
  if (!config || sing_box_str_empty(type) || sing_box_str_empty(server)) {
    logger_log(LOG_LEVEL_ERR, kFacade, "Invalid arguments");
    return trace_.ret(-1);
  }
  char host[DNS_ENDPOINT_HOST_SIZE] = "";
  char path[DNS_ENDPOINT_PATH_SIZE] = "";
  int port = 53;
  if (!dns_server_parse_endpoint(type, server, host, &port, path, strict ? 1 : 0)) {
    logger_log(LOG_LEVEL_ERR, kFacade, "Failed to normalize DNS server: type=%s server=%s", type, server);
    return trace_.ret(-1);
  }
  const char *web_path = path[0] ? path : SING_BOX_DEFAULT_DOH_PATH;
  int rc;
  if (strcmp(type, "udp") == 0)
    rc = sing_box_cm_add_udp_dns_server(config, tag, host, port, domain_resolver, detour);
  else if (strcmp(type, "tcp") == 0)
    rc = sing_box_cm_add_tcp_dns_server(config, tag, host, port, domain_resolver, detour);
  else if (strcmp(type, "dot") == 0)
    rc = sing_box_cm_add_tls_dns_server(config, tag, host, port, domain_resolver, detour);
  else if (strcmp(type, "doh") == 0)
    rc = sing_box_cm_add_https_dns_server(config, tag, host, port, web_path, domain_resolver, detour);
  else if (strcmp(type, "doq") == 0)
    rc = sing_box_cm_add_quic_dns_server(config, tag, host, port, domain_resolver, detour);
  else if (strcmp(type, "h3") == 0)
    rc = sing_box_cm_add_h3_dns_server(config, tag, host, port, web_path, domain_resolver, detour);
  else {
    logger_log(LOG_LEVEL_ERR, kFacade, "Unknown DNS server type: %s", type);
    return trace_.ret(-1);
  }
  if (rc == 0) logger_log(LOG_LEVEL_DEBUG, kFacade, "Added DNS server: type=%s, tag=%s, server=%s", type,
                          str_or(tag, ""), server);
  return trace_.ret(rc);
}

void sing_box_cm_add_fakeip_dns_server(singbox_config *config, bool ipv6) {
  CM_TRACE(kDns);
  if (!config) {
    logger_log(LOG_LEVEL_ERR, kDns, "Invalid arguments");
    return;
  }
  json_object *dns = sing_box_cm_get_or_create_object(config, "dns");
  json_object *servers = sing_box_cm_get_or_create_array(dns, "servers");
  if (!servers || !json_object_is_type(servers, json_type_array)) return;
  json_object *entry = json_object_new_object();
  set_str(entry, "type", "fakeip");
  set_str(entry, "tag", "dns-fakeip");
  set_str(entry, "inet4_range", SING_BOX_FAKEIP_INET4_RANGE);
  if (ipv6) set_str(entry, "inet6_range", SING_BOX_FAKEIP_INET6_RANGE);
  if (json_object_array_add(servers, entry) != 0) {
    json_object_put(entry);
    return;
  }
  logger_log(LOG_LEVEL_DEBUG, kDns, "Added FakeIP DNS server: tag=%s, inet4_range=%s", "dns-fakeip",
             SING_BOX_FAKEIP_INET4_RANGE);
}

int sing_box_cm_add_dns_rule_with_action(singbox_config *config, json_ptr rule, const char *action,
                                         const char *server) {
  CM_TRACE(kDns);
  if (!config || !rule || sing_box_str_empty(server) || !json_object_is_type(rule.get(), json_type_object)) {
    logger_log(LOG_LEVEL_ERR, kDns, "Invalid arguments");
    return trace_.ret(-1);
  }
  set_opt_str(rule.get(), "action", action);
  set_str(rule.get(), "server", server);
  return trace_.ret(append_dns_rule(config, rule.release()));
}

int sing_box_cm_add_dns_route_rule(singbox_config *config, json_ptr rule, const char *server) {
  int rc = sing_box_cm_add_dns_rule_with_action(config, std::move(rule), "route", server);
  if (rc == 0) logger_log(LOG_LEVEL_DEBUG, kDns, "Added DNS route rule -> server=%s", server);
  return rc;
}

void sing_box_cm_add_dns_reject_rule(singbox_config *config, json_ptr rule) {
  CM_TRACE(kDns);
  if (!config || !rule || !json_object_is_type(rule.get(), json_type_object)) {
    logger_log(LOG_LEVEL_ERR, kDns, "Invalid arguments");
    return;
  }
  set_str(rule.get(), "action", "reject");
  set_bool(rule.get(), "no_drop", true);
  if (append_dns_rule(config, rule.release()) == 0) logger_log(LOG_LEVEL_DEBUG, kDns, "Added DNS reject rule");
}

void sing_box_cm_configure_dns_full(singbox_config *config, const char *final_tag, const char *strategy,
                                    bool disable_cache, bool independent_cache, bool optimistic_capable,
                                    bool optimistic) {
  CM_TRACE(kDns);
  if (!config) {
    logger_log(LOG_LEVEL_ERR, kDns, "config is NULL");
    return;
  }
  json_object *dns = sing_box_cm_get_or_create_object(config, "dns");
  sing_box_cm_get_or_create_array(dns, "servers");
  sing_box_cm_get_or_create_array(dns, "rules");
  set_opt_str(dns, "final", final_tag);
  set_opt_str(dns, "strategy", strategy);
  if (disable_cache) set_bool(dns, "disable_cache", true);
  if (independent_cache && !optimistic_capable)
    set_bool(dns, "independent_cache", true);
  else if (optimistic_capable && optimistic && !disable_cache)
    set_bool(dns, "optimistic", true);
  logger_log(LOG_LEVEL_DEBUG, kDns, "Configured DNS (full): final=%s, strategy=%s", str_or(final_tag, ""),
             str_or(strategy, "default"));
}

// ---- route ----

void sing_box_cm_configure_route_full(singbox_config *config, const char *final_tag, bool auto_detect,
                                      const char *default_interface, const char *default_domain_resolver) {
  CM_TRACE(kRouting);
  if (!config) {
    logger_log(LOG_LEVEL_ERR, kRouting, "config is NULL");
    return;
  }
  json_object *route = sing_box_cm_get_or_create_object(config, "route");
  sing_box_cm_get_or_create_array(route, "rules");
  sing_box_cm_get_or_create_array(route, "rule_set");
  set_opt_str(route, "final", final_tag);
  if (auto_detect) set_bool(route, "auto_detect_interface", true);
  set_opt_str(route, "default_interface", default_interface);
  set_opt_str(route, "default_domain_resolver", default_domain_resolver);
  logger_log(LOG_LEVEL_DEBUG, kRouting, "Configured routing (full): final=%s, auto_detect_interface=%d",
             str_or(final_tag, ""), auto_detect ? 1 : 0);
}

int sing_box_cm_add_route_rule(singbox_config *config, json_ptr rule, const char *outbound) {
  CM_TRACE(kRouting);
  if (!config || !rule || sing_box_str_empty(outbound) || !json_object_is_type(rule.get(), json_type_object)) {
    logger_log(LOG_LEVEL_ERR, kRouting, "Invalid arguments");
    return trace_.ret(-1);
  }
  set_str(rule.get(), "outbound", outbound);
  int index = append_route_rule(config, rule.release());
  if (index >= 0) logger_log(LOG_LEVEL_DEBUG, kRouting, "Added route rule idx=%d -> outbound=%s", index, outbound);
  return trace_.ret(index);
}

int sing_box_cm_add_reject_route_rule(singbox_config *config, json_ptr rule) {
  CM_TRACE(kRouting);
  if (!config || !rule || !json_object_is_type(rule.get(), json_type_object)) {
    logger_log(LOG_LEVEL_ERR, kRouting, "Invalid arguments");
    return trace_.ret(-1);
  }
  set_str(rule.get(), "action", "reject");
  int index = append_route_rule(config, rule.release());
  if (index >= 0) logger_log(LOG_LEVEL_DEBUG, kRouting, "Added reject route rule idx=%d", index);
  return trace_.ret(index);
}

int sing_box_cm_add_hijack_dns_route_rule(singbox_config *config, json_ptr rule) {
  CM_TRACE(kRouting);
  if (!config || !rule || !json_object_is_type(rule.get(), json_type_object)) {
    logger_log(LOG_LEVEL_ERR, kRouting, "Invalid arguments");
    return trace_.ret(-1);
  }
  set_str(rule.get(), "action", "hijack-dns");
  if (append_route_rule(config, rule.release()) < 0) return trace_.ret(-1);
  logger_log(LOG_LEVEL_DEBUG, kRouting, "Added hijack-dns route rule");
  return trace_.ret(0);
}

json_object *sing_box_cm_get_route_rule(singbox_config *config, int index) {
  if (index < 0) return nullptr;
  json_object *rules = array_member(member_of(config, "route"), "rules");
  if (!rules || static_cast<size_t>(index) >= json_object_array_length(rules)) return nullptr;
  return json_object_array_get_idx(rules, static_cast<size_t>(index));
}

int sing_box_cm_insert_route_rule_at(singbox_config *config, json_ptr rule, int index, const char *outbound) {
  CM_TRACE(kRouting);
  if (!config || !rule || sing_box_str_empty(outbound) || !json_object_is_type(rule.get(), json_type_object)) {
    logger_log(LOG_LEVEL_ERR, kRouting, "Invalid arguments");
    return trace_.ret(-1);
  }
  json_object *route = member_of(config, "route");
  if (!route || !json_object_is_type(route, json_type_object)) {
    logger_log(LOG_LEVEL_ERR, kRouting, "Route section not found");
    return trace_.ret(-1);
  }
  json_object *rules = array_member(route, "rules");
  if (!rules) {
    logger_log(LOG_LEVEL_ERR, kRouting, "Route rules not found");
    return trace_.ret(-1);
  }
  if (!member_of(rule.get(), "outbound")) set_str(rule.get(), "outbound", outbound);
  size_t n = json_object_array_length(rules);
  size_t at = index < 0 ? 0 : std::min(static_cast<size_t>(index), n);
  json_object *rebuilt = json_object_new_array_ext(static_cast<int>(n + 1));
  if (!rebuilt) return trace_.ret(-1);
  for (size_t i = 0; i < at; i++) json_object_array_add(rebuilt, json_object_get(json_object_array_get_idx(rules, i)));
  json_object_array_add(rebuilt, rule.release());
  for (size_t i = at; i < n; i++) json_object_array_add(rebuilt, json_object_get(json_object_array_get_idx(rules, i)));
  json_object_object_add(route, "rules", rebuilt);
  logger_log(LOG_LEVEL_DEBUG, kRouting, "Inserted route rule at idx=%d -> outbound=%s", static_cast<int>(at),
             outbound);
  return trace_.ret(static_cast<int>(at));
}

void sing_box_cm_patch_route_rule(singbox_config *config, int index, const char *key, json_ptr value) {
  CM_TRACE(kRouting);
  if (!config || sing_box_str_empty(key) || !value) {
    logger_log(LOG_LEVEL_ERR, kRouting, "Invalid arguments");
    return;
  }
  json_object *rules = route_rules(config, kRouting);
  if (!rules) return;
  json_object *rule = sing_box_cm_get_route_rule(config, index);
  if (!rule) {
    logger_log(LOG_LEVEL_ERR, kRouting, "Route rule at index %d not found", index);
    return;
  }
  if (is_logical(rule)) {
    json_object *sub = json_object_new_object();
    json_object_object_add(sub, key, value.release());
    json_object_array_add(array_member(rule, "rules"), sub);
    logger_log(LOG_LEVEL_DEBUG, kRouting, "Patched logical route rule at index %d: added sub-rule with key=%s", index,
               key);
    return;
  }
  json_object_object_add(rule, key, value.release());
  logger_log(LOG_LEVEL_DEBUG, kRouting, "Patched route rule at index %d: key=%s", index, key);
}

int sing_box_cm_add_local_ruleset(singbox_config *config, const char *tag, const char *format, const char *path) {
  CM_TRACE(kRouting);
  if (!config || sing_box_str_empty(path)) {
    logger_log(LOG_LEVEL_ERR, kRouting, "Invalid arguments");
    return trace_.ret(-1);
  }
  json_object *route = sing_box_cm_get_or_create_object(config, "route");
  json_object *sets = sing_box_cm_get_or_create_array(route, "rule_set");
  if (!sets || !json_object_is_type(sets, json_type_array)) return trace_.ret(-1);
  json_object *entry = json_object_new_object();
  set_str(entry, "type", "local");
  set_opt_str(entry, "tag", tag);
  set_str(entry, "format", str_or(format, SING_BOX_DEFAULT_RULESET_FORMAT));
  set_str(entry, "path", path);
  if (json_object_array_add(sets, entry) != 0) {
    json_object_put(entry);
    return trace_.ret(-1);
  }
  logger_log(LOG_LEVEL_DEBUG, kRouting, "Added local ruleset: tag=%s, path=%s", str_or(tag, ""), path);
  return trace_.ret(0);
}

void sing_box_cm_add_inline_ruleset(singbox_config *config, const char *tag, json_ptr rules) {
  CM_TRACE(kRouting);
  if (!config || !rules) {
    logger_log(LOG_LEVEL_ERR, kRouting, "Invalid arguments");
    return;
  }
  json_object *route = sing_box_cm_get_or_create_object(config, "route");
  json_object *sets = sing_box_cm_get_or_create_array(route, "rule_set");
  if (!sets || !json_object_is_type(sets, json_type_array)) return;
  json_object *entry = json_object_new_object();
  set_str(entry, "type", "inline");
  set_opt_str(entry, "tag", tag);
  json_object_object_add(entry, "rules", rules.release());
  if (json_object_array_add(sets, entry) != 0) {
    json_object_put(entry);
    return;
  }
  logger_log(LOG_LEVEL_DEBUG, kRouting, "Added inline ruleset: tag=%s", str_or(tag, ""));
}

void sing_box_cm_append_to_route_rule_array(singbox_config *config, int index, json_object *items,
                                            bool to_inverted) {
  CM_TRACE(kRouting);
  if (!config || !items) {
    logger_log(LOG_LEVEL_ERR, kRouting, "Invalid arguments");
    return;
  }
  if (!json_object_is_type(items, json_type_array)) {
    logger_log(LOG_LEVEL_ERR, kRouting, "items_to_add must be an array");
    return;
  }
  if (!route_rules(config, kRouting)) return;
  json_object *target = sing_box_cm_get_route_rule(config, index);
  if (!target) {
    logger_log(LOG_LEVEL_ERR, kRouting, "Route rule at index %d not found", index);
    return;
  }
  if (is_logical(target)) {
    json_object *subs = array_member(target, "rules");
    size_t n = json_object_array_length(subs);
    json_object *chosen = nullptr;
    if (!to_inverted) {
      for (size_t i = 0; i < n && !chosen; i++) {
        json_object *sub = json_object_array_get_idx(subs, i);
        if (sub && json_object_is_type(sub, json_type_object) && !is_inverted(sub)) chosen = sub;
      }
    } else {
      for (size_t i = n; i > 0 && !chosen; i--) {
        json_object *sub = json_object_array_get_idx(subs, i - 1);
        if (sub && json_object_is_type(sub, json_type_object) && is_inverted(sub)) chosen = sub;
      }
    }
    for (size_t i = n; i > 0 && !chosen; i--) {
      json_object *sub = json_object_array_get_idx(subs, i - 1);
      if (member_of(sub, "rule_set")) chosen = sub;
    }
    if (!chosen) {
      chosen = json_object_new_object();
      json_object_array_add(subs, chosen);
    }
    target = chosen;
  }
  json_object *sets = sing_box_cm_get_or_create_array(target, "rule_set");
  if (!sets || !json_object_is_type(sets, json_type_array)) return;
  size_t count = json_object_array_length(items);
  for (size_t i = 0; i < count; i++) json_object_array_add(sets, json_object_get(json_object_array_get_idx(items, i)));
  logger_log(LOG_LEVEL_DEBUG, kRouting, "Appended %d items to route rule[%d].%s (total: %d)", static_cast<int>(count),
             index, "rule_set", static_cast<int>(json_object_array_length(sets)));
}
