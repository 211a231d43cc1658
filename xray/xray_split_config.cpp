// The xray split configuration generator.
#include "core/redact.h"
#include "platform/unique_dir.h"
#include "xray/xray_split_config.h"

#include "config/option_table.h"
#include "config/section_utils.h"
#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "core/validators.h"
#include "engine/config_file_save.h"
#include "engine/decision_log.h"
#include "xray/xray_outbound.h"
#include "proxy/link_fields.h"
#include "proxy/xray_importer.h"
#include "xray/xray_bridge_runtime.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <vector>

namespace {

constexpr const char *kGen = "xray_generator";
constexpr size_t kOutputLimit = 16 * 1024;

const char *text_or(const config_text &t, const char *fallback) { return t && !t->empty() ? t->c_str() : fallback; }

json_object *member(json_object *obj, const char *key) {
  json_object *v = nullptr;
  if (!obj || !json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, key, &v)) return nullptr;
  return v;
}

const char *tag_of(json_object *obj) {
  json_object *t = member(obj, "tag");
  return t && json_object_is_type(t, json_type_string) ? json_object_get_string(t) : nullptr;
}

std::string fmt_tag(const char *format, int port) {
  char buf[32];
  snprintf(buf, sizeof buf, format, port);
  return buf;
}

// The fragment tag of an outbound tag; empty when it does not fit.
std::string fragment_tag(const char *out_tag) {
  char buf[64];
  int n = snprintf(buf, sizeof buf, "frag_%s", out_tag);
  return n > 0 && n < static_cast<int>(sizeof buf) ? buf : "";
}

std::string chain_tag(const section_record *section) {
  if (section->uci_name.empty()) return "";
  char buf[64];
  int n = snprintf(buf, sizeof buf, "chain_%s", section->uci_name.c_str());
  return n > 0 && n < static_cast<int>(sizeof buf) ? buf : "";
}

const char *section_mark(const config_record *config, const section_record *section) {
  return section->desync_bypass ? text_or(config->desync_mark, "0x40000000") : nullptr;
}

void remove_by_tag(json_object *array, const char *key, const char *value) {
  for (size_t i = json_object_array_length(array); i-- > 0;) {
    json_object *item = json_object_array_get_idx(array, i);
    json_object *v = member(item, key);
    if (v && json_object_is_type(v, json_type_string) && strcmp(json_object_get_string(v), value) == 0)
      json_object_array_del_idx(array, i, 1);
  }
}

bool is_url_chain(const section_record *s) {
  return text_is(s->chain_type, "proxy") && (!text_set(s->chain_proxy_type) || text_is(s->chain_proxy_type, "url"));
}

bool chain_usable_for_xray(const section_record *s) {
  if (text_is(s->chain_type, "vpn")) return text_set(s->chain_interface);
  if (!text_is(s->chain_type, "proxy")) return false;
  if (text_is(s->chain_proxy_type, "xray")) return text_set(s->chain_outbound_json);
  return is_url_chain(s);
}

struct collections {
  json_ptr inbounds{json_object_new_array()};
  json_ptr outbounds{json_object_new_array()};
  json_ptr routing{json_object_new_object()};
  json_object *rules = nullptr;
  collections() {
    rules = json_object_new_array();
    json_object_object_add(routing.get(), "rules", rules);
  }
};

void emit_bridge_member(ProxyConfig *proxy, const config_record *config, const section_record *section, collections &c) {
  if (!proxy_has_xray_bridge_port(proxy)) return;
  const char *name = section->uci_name.c_str();
  const std::string in_tag = fmt_tag("in_%d", proxy->xray_bridge_port);
  const std::string out_tag = fmt_tag("out_%d", proxy->xray_bridge_port);
  const std::string description = xray_describe_member(proxy, name);
  json_ptr inbound = xray_bridge_inbound_json(in_tag.c_str(), proxy->xray_bridge_port);
  json_ptr rule = xray_bridge_rule_json(in_tag.c_str(), out_tag.c_str());
  EmitResult result = xray_emit_proxy(proxy, out_tag.c_str(), section_mark(config, section), description.c_str());
  xray_log_emit_decision(proxy, out_tag.c_str(), description.c_str(), result);
  if (result.status != EMIT_EMITTED || !result.outbound || !inbound || !rule) {
    proxy_xray_bridge_state_reset(proxy);
    return;
  }
  json_object_array_add(c.inbounds.get(), inbound.release());
  json_object *outbound = result.outbound.release();
  json_object_array_add(c.outbounds.get(), outbound);
  xray_add_fragment_wrapper(config, proxy, outbound, c.outbounds.get(), out_tag.c_str(), name);
  proxy->xray_bridge_state = XRAY_BRIDGE_EMITTED;
  json_object_array_add(c.rules, rule.release());
}

void disable_member_for_chain(const config_record *config, ProxyConfig *proxy, const section_record *section,
                              const char *reason, collections &c) {
  if (!proxy_has_xray_bridge_port(proxy)) return;
  const std::string description = xray_describe_member(proxy, section->uci_name.c_str());
  logger_log(LOG_LEVEL_WARN, kGen, "%s - disabled by xray section chain handling (%s)", description.c_str(),
             reason && *reason ? reason : "chain_failed");
  const std::string in_tag = fmt_tag("in_%d", proxy->xray_bridge_port);
  const std::string out_tag = fmt_tag("out_%d", proxy->xray_bridge_port);
  remove_by_tag(c.inbounds.get(), "tag", in_tag.c_str());
  if (config->xray_fragment) {
    const std::string frag = fragment_tag(out_tag.c_str());
    if (!frag.empty()) remove_by_tag(c.outbounds.get(), "tag", frag.c_str());
  }
  remove_by_tag(c.outbounds.get(), "tag", out_tag.c_str());
  remove_by_tag(c.rules, "outboundTag", out_tag.c_str());
  xray_bridge_release(proxy);
}

// The chain outbound of a section, or none with the reason.
json_ptr build_chain_outbound(const section_record *s, section_build &b, const std::string &tag, const char **reason) {
  json_ptr out(json_object_new_object());
  json_object_object_add(out.get(), "tag", json_object_new_string(tag.c_str()));
  if (text_is(s->chain_type, "vpn")) {
    if (!text_set(s->chain_interface)) return *reason = "chain_outbound_invalid", nullptr;
    json_object_object_add(out.get(), "protocol", json_object_new_string("freedom"));
    json_object *stream = json_object_new_object();
    json_object *sockopt = json_object_new_object();
    json_object_object_add(sockopt, "interface", json_object_new_string(s->chain_interface->c_str()));
    json_object_object_add(stream, "sockopt", sockopt);
    json_object_object_add(out.get(), "streamSettings", stream);
    return out;
  }
  if (!text_is(s->chain_type, "proxy")) return *reason = "chain_outbound_invalid", nullptr;
  ProxyConfig *chain = b.chain_proxy_record.get();
  if (chain) chain->role = PROXY_ROLE_CHAIN;
  if (is_url_chain(s)) {
    if (!b.chain_xray_outbound) {
      if (b.chain_xray_status == 2) *reason = b.chain_xray_reason ? b.chain_xray_reason : "chain_xray_emit_invalid";
      else *reason = chain ? "chain_xray_cache_missing" : "chain_url_invalid";
      return nullptr;
    }
    json_object *copy = nullptr;
    if (json_object_deep_copy(b.chain_xray_outbound.get(), &copy, nullptr) != 0) return *reason = "chain_outbound_invalid", nullptr;
    json_object_object_del(copy, "tag");
    json_object_object_add(copy, "tag", json_object_new_string(tag.c_str()));
    return json_ptr(copy);
  }
  if (!text_is(s->chain_proxy_type, "xray")) return *reason = "chain_outbound_invalid", nullptr;
  if (chain && proxy_xray_bridge_ready(chain)) {
    json_object_object_add(out.get(), "protocol", json_object_new_string("socks"));
    json_object *settings = json_object_new_object();
    json_object_object_add(settings, "address", json_object_new_string(XRAY_BRIDGE_LISTEN));
    json_object_object_add(settings, "port", json_object_new_int(chain->xray_bridge_port));
    json_object_object_add(out.get(), "settings", settings);
    return out;
  }
  if (!text_set(s->chain_outbound_json)) return *reason = "xray_bridge_unavailable", nullptr;
  const char *label = s->uci_name.c_str();
  json_ptr doc;
  json_parse_kept(*s->chain_outbound_json, "xray_generator", "chain_outbound_json", &doc);
  const char *error = nullptr;
  json_object *selected = nullptr;
  if (!doc) error = "chain_outbound_json: parse failed";
  else if (!(selected = xray_parser_select_outbound(doc.get()))) error = "chain_outbound_json: failed to select primary outbound";
  else if (!json_object_is_type(selected, json_type_object)) error = "chain_outbound_json: not an outbound object";
  json_object *copy = nullptr;
  if (!error && json_object_deep_copy(selected, &copy, nullptr) != 0) error = "chain_outbound_json: failed to clone selected outbound";
  json_ptr chosen(copy);
  if (!error && !member(chosen.get(), "protocol")) error = "chain_outbound_json: missing 'protocol' field";
  if (!error && !xray_outbound_validate_supported(chosen.get(), label)) error = "chain_outbound_json: malformed supported outbound";
  if (error) {
    xray_chain_log_error(label, "%s", error);
    return *reason = "chain_outbound_invalid", nullptr;
  }
  xray_outbound_strip_chaining(chosen.get());
  json_object_object_del(chosen.get(), "tag");
  json_object_object_add(chosen.get(), "tag", json_object_new_string(tag.c_str()));
  return chosen;
}

// Pool members and failover proxies with a ready bridge, and those with a port.
std::vector<ProxyConfig *> failover_proxies(const section_record *s, section_build &b) {
  std::vector<ProxyConfig *> out;
  if (b.failover_proxy_record) out.push_back(b.failover_proxy_record.get());
  for (ProxyConfigPtr &p : b.failover_proxy_records) out.push_back(p.get());
  return out;
}

void generate_section(const config_record *config, const section_record *s, section_build &b, collections &c) {
  const char *name = s->uci_name.c_str();
  bool chain_missing = is_url_chain(s) && !b.chain_xray_outbound && b.chain_xray_status == 2;
  int excluded = 0;
  for (ProxyConfigPtr &member_ptr : b.parsed_proxies) {
    ProxyConfig *p = member_ptr.get();
    if (!proxy_has_xray_bridge_port(p)) continue;
    proxy_xray_bridge_state_reset(p);
    std::string description = xray_describe_member(p, name);
    if (chain_missing) {
      logger_log(LOG_LEVEL_WARN, kGen, "%s: excluding xray-routed member from xray listener set - missing xray chain artifact (%s)",
                 description.c_str(), b.chain_xray_reason ? b.chain_xray_reason : "chain_xray_emit_invalid");
    } else if (b.enabled && text_is(s->chain_type, "proxy") && text_is(s->chain_proxy_type, "outbound")) {
      logger_log(LOG_LEVEL_WARN, kGen,
                 "%s: excluding xray-routed member from xray listener set - chain_proxy_type=outbound is incompatible "
                 "with xray engine",
                 description.c_str());
    } else {
      emit_bridge_member(p, config, s, c);
      continue;
    }
    ++excluded;
    xray_bridge_release(p);
  }
  if (excluded > 0)
    logger_log(LOG_LEVEL_WARN, kGen, "Section %s: %d xray-routed main member(s) excluded from pool", name, excluded);

  std::vector<ProxyConfig *> failover = failover_proxies(s, b);
  bool failover_active = section_failover_active(s, b);
  for (ProxyConfig *p : failover) {
    if (!proxy_has_xray_bridge_port(p)) continue;
    proxy_xray_bridge_state_reset(p);
    if (failover_active) emit_bridge_member(p, config, s, c);
  }
  bool failover_ready = false;
  for (ProxyConfig *p : failover) failover_ready = failover_ready || proxy_xray_bridge_ready(p);
  bool chain_serves_failover = failover_ready && section_failover_uses_chain(s, b) && chain_usable_for_xray(s);

  ProxyConfig *chain = b.chain_proxy_record.get();
  if (proxy_has_xray_bridge_port(chain)) {
    proxy_xray_bridge_state_reset(chain);
    bool singbox_member = false;
    for (ProxyConfigPtr &p : b.parsed_proxies)
      singbox_member = singbox_member || (!proxy_xray_bridge_ready(p.get()) && !proxy_has_xray_bridge_port(p.get()));
    if (singbox_member) emit_bridge_member(chain, config, s, c);
  }

  bool member_ready = false;
  for (ProxyConfigPtr &p : b.parsed_proxies) member_ready = member_ready || proxy_xray_bridge_ready(p.get());
  if (!((text_set(s->chain_type) && member_ready) || chain_serves_failover)) return;
  const std::string tag = chain_tag(s);
  const char *reason = "";
  json_ptr outbound = tag.empty() ? nullptr : build_chain_outbound(s, b, tag, &reason);
  if (outbound) {
    if (text_is(s->chain_type, "proxy")) xray_outbound_set_mark(outbound.get(), section_mark(config, s));
    json_object_array_add(c.outbounds.get(), outbound.release());
    for (ProxyConfigPtr &p : b.parsed_proxies)
      if (proxy_xray_bridge_ready(p.get())) xray_set_dialer_proxy(name, p.get(), c.outbounds.get(), tag.c_str());
    if (chain_serves_failover)
      for (ProxyConfig *p : failover)
        if (proxy_xray_bridge_ready(p)) xray_set_dialer_proxy(name, p, c.outbounds.get(), tag.c_str());
    logger_log(LOG_LEVEL_INFO, kGen, "Section %s: xray chain outbound '%s' emitted", name, tag.c_str());
    return;
  }
  const char *logged = reason && *reason ? reason : "chain_outbound_invalid";
  if (!reason || !*reason) reason = "xray_chain_unavailable";
  if (strcmp(reason, "chain_xray_emit_rejected") == 0 || strcmp(reason, "chain_sing_emit_rejected") == 0)
    logger_log(LOG_LEVEL_WARN, kGen, "Section %s: xray chain outbound rejected by routing matrix (%s)", name, logged);
  else
    logger_log(LOG_LEVEL_ERR, kGen, "Section %s: failed to build xray chain outbound (%s)", name, logged);
  for (ProxyConfigPtr &p : b.parsed_proxies) disable_member_for_chain(config, p.get(), s, reason, c);
  if (chain_serves_failover)
    for (ProxyConfig *p : failover) disable_member_for_chain(config, p, s, reason, c);
}

bool carrier_ready(const section_record *s, section_build &b) {
  if (!s) return false;
  for (ProxyConfigPtr &p : b.parsed_proxies)
    if (proxy_xray_bridge_ready(p.get())) return true;
  for (ProxyConfigPtr &p : b.failover_proxy_records)
    if (proxy_xray_bridge_ready(p.get())) return true;
  return proxy_xray_bridge_ready(b.failover_proxy_record.get()) || proxy_xray_bridge_ready(b.chain_proxy_record.get());
}

const char *level_word(const std::string &line) {
  size_t at = 0;
  if (line.empty() || line[0] != '[') {
    for (int words = 0; words < 2; ++words) {
      at = line.find(' ', at);
      if (at == std::string::npos) return "";
      while (at < line.size() && line[at] == ' ') ++at;
    }
  }
  return line.c_str() + at;
}

int level_of(const std::string &line) {
  const char *word = level_word(line);
  if (strncmp(word, "[Debug]", 7) == 0) return LOG_LEVEL_DEBUG;
  if (strncmp(word, "[Info]", 6) == 0) return LOG_LEVEL_INFO;
  if (strncmp(word, "[Warning]", 9) == 0) return LOG_LEVEL_WARN;
  if (strncmp(word, "[Error]", 7) == 0) return LOG_LEVEL_ERR;
  return LOG_LEVEL_WARN;
}

// The description of the proxy whose bridge tag the line names.
std::string line_owner(const config_record *config, const apply_build &build, const std::string &line) {
  size_t at = line.find("with tag:");
  if (at == std::string::npos || !config) return "";
  at += 9;
  while (at < line.size() && line[at] == ' ') ++at;
  size_t digits = line.compare(at, 3, "in_") == 0 ? at + 3 : line.compare(at, 4, "out_") == 0 ? at + 4 : 0;
  if (!digits) return "";
  int port = atoi(line.c_str() + digits);
  if (port <= 0) return "";
  struct finder {
    int port;
    std::string found;
  } f{port, ""};
  // The first proxy on the port, in section order.
  section_proxy_runtime_for_each_proxy_view(
      config, build, nullptr,
      [](const ProxyConfig *p, const section_record *sec, void *data) {
        auto *fd = static_cast<finder *>(data);
        if (fd->found.empty() && p->xray_bridge_port == fd->port) fd->found = xray_describe_member(p, sec->uci_name.c_str());
        return 1;
      },
      &f);
  return f.found;
}

}  // namespace

json_ptr xray_bridge_inbound_json(const char *tag, int port) {
  if (!tag || !*tag || port <= 0) return nullptr;
  json_ptr in(json_object_new_object());
  json_object_object_add(in.get(), "tag", json_object_new_string(tag));
  json_object_object_add(in.get(), "port", json_object_new_int(port));
  json_object_object_add(in.get(), "listen", json_object_new_string(XRAY_BRIDGE_LISTEN));
  json_object_object_add(in.get(), "protocol", json_object_new_string("socks"));
  json_object *settings = json_object_new_object();
  json_object_object_add(settings, "auth", json_object_new_string("noauth"));
  json_object_object_add(settings, "udp", json_object_new_boolean(true));
  json_object_object_add(settings, "ip", json_object_new_string(XRAY_BRIDGE_LISTEN));
  json_object_object_add(in.get(), "settings", settings);
  return in;
}

json_ptr xray_bridge_rule_json(const char *in_tag, const char *out_tag) {
  if (!in_tag || !*in_tag || !out_tag || !*out_tag) return nullptr;
  json_ptr rule(json_object_new_object());
  // Older engines of the family refuse a rule without its type.
  json_object_object_add(rule.get(), "type", json_object_new_string("field"));
  json_object *tags = json_object_new_array();
  json_object_array_add(tags, json_object_new_string(in_tag));
  json_object_object_add(rule.get(), "inboundTag", tags);
  json_object_object_add(rule.get(), "outboundTag", json_object_new_string(out_tag));
  return rule;
}

int xray_write_split_files(const char *dir, json_object *log, json_object *inbounds, json_object *outbounds,
                           json_object *routing) {
  struct part {
    const char *file;
    const char *key;
    json_object *value;
  } parts[] = {{"00-log.json", "log", log},
               {"10-inbounds.json", "inbounds", inbounds},
               {"20-outbounds.json", "outbounds", outbounds},
               {"30-routing.json", "routing", routing}};
  for (const part &p : parts) {
    json_ptr holder(json_object_new_object());
    json_object_object_add(holder.get(), p.key, json_object_get(p.value));
    std::string path = std::string(dir) + "/" + p.file;
    if (sing_box_config_save_to_file(holder.get(), path.c_str()) != 0) return -1;
  }
  return 0;
}

int xray_write_base_config(const char *path) {
  if (!path || !*path) {
    logger_log(LOG_LEVEL_ERR, kGen, "Invalid xray base config path");
    return -1;
  }
  if (mkdir_parent(path) != 0) {
    logger_log(LOG_LEVEL_ERR, kGen, "Failed to create %s for xray base config", path);
    return -1;
  }
  if (file_write_atomic(path, std::string_view("{}\n"), 0600) != 0) {
    logger_log(LOG_LEVEL_ERR, kGen, "Failed to write %s: %s", path, strerror(errno));
    return -1;
  }
  return 0;
}

std::string xray_base_config_path(const char *split_dir) {
  if (!split_dir || !*split_dir) return env_path("/tmp/kestrelix/xray-base.json");
  std::string dir = split_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  size_t slash = dir.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  return parent + (parent == "/" ? "" : "/") + "xray-base.json";
}

int xray_check_timeout() {
  std::string value;
  if (kx_uci_get("kestrelix", "settings", "timeout_xray_check", value) != 0) return 15;
  char *end = nullptr;
  long v = strtol(value.c_str(), &end, 10);
  if (value.empty() || *end || v < 5 || v > 120) return 15;
  return static_cast<int>(v);
}

const char *xray_log_level(const config_record *config) {
  if (!config || !config->xray_logging) return "none";
  const std::string level = config->log_level ? *config->log_level : "";
  if (level == "trace" || level == "debug") return "debug";
  if (level == "info") return "info";
  if (level == "warn") return "warning";
  if (level == "error" || level == "fatal" || level == "panic") return "error";
  return "warning";
}

std::string xray_describe_member(const ProxyConfig *proxy, const char *section) {
  return proxy_describe_source(proxy, nullptr, section);
}

void xray_add_fragment_wrapper(const config_record *config, const ProxyConfig *proxy, json_object *outbound,
                               json_object *outbounds, const char *out_tag, const char *section) {
  if (!config || !config->xray_fragment || !proxy || !outbound || !out_tag) return;
  if (!proxy->extra->raw_xray_outbound.empty()) return;
  const char *security = proxy_config_effective_security(proxy);
  if (!security || !*security || strcmp(security, "none") == 0) return;
  if (proxy->type == PROXY_TYPE_SHADOWSOCKS || proxy->type == PROXY_TYPE_HYSTERIA ||
      proxy->type == PROXY_TYPE_HYSTERIA2)
    return;
  const std::string frag = fragment_tag(out_tag);
  if (frag.empty()) return;
  json_object *sockopt = xray_stream_sockopt(xray_outbound_stream_settings(outbound));
  json_object *dialer = member(sockopt, "dialerProxy");
  if (dialer && json_object_is_type(dialer, json_type_string) && frag == json_object_get_string(dialer)) return;
  json_object *sockopt_copy = json_object_new_object();
  if (dialer && json_object_is_type(dialer, json_type_string))
    json_object_object_add(sockopt_copy, "dialerProxy", json_object_get(dialer));
  json_object_object_foreach(sockopt, key, value) {
    if (strcmp(key, "dialerProxy") != 0) json_object_object_add(sockopt_copy, key, json_object_get(value));
  }
  json_object *fragment_out = json_object_new_object();
  json_object_object_add(fragment_out, "tag", json_object_new_string(frag.c_str()));
  json_object_object_add(fragment_out, "protocol", json_object_new_string("freedom"));
  json_object *settings = json_object_new_object();
  json_object *fragment = json_object_new_object();
  json_object_object_add(fragment, "packets", json_object_new_string(text_or(config->xray_fragment_packets, "tlshello")));
  json_object_object_add(fragment, "length", json_object_new_string(text_or(config->xray_fragment_length, "100-200")));
  json_object_object_add(fragment, "interval", json_object_new_string(text_or(config->xray_fragment_interval, "10-20")));
  json_object_object_add(settings, "fragment", fragment);
  json_object_object_add(fragment_out, "settings", settings);
  json_object *stream = json_object_new_object();
  json_object_object_add(stream, "sockopt", sockopt_copy);
  json_object_object_add(fragment_out, "streamSettings", stream);
  json_object_object_add(sockopt, "dialerProxy", json_object_new_string(frag.c_str()));
  // Callers add the wrapper right after its proxy outbound, which is last.
  json_object_array_add(outbounds, fragment_out);
  logger_log(LOG_LEVEL_DEBUG, kGen, "Section %s: applied xray freedom.fragment wrapper %s -> %s",
             section && *section ? section : "?", out_tag, frag.c_str());
}

void xray_set_dialer_proxy(const char *section, const ProxyConfig *proxy, json_object *outbounds,
                           const char *chain_tag) {
  if (!proxy || !outbounds || !chain_tag) return;
  const std::string out_tag = fmt_tag("out_%d", proxy->xray_bridge_port);
  const std::string frag = fragment_tag(out_tag.c_str());
  size_t n = json_object_array_length(outbounds);
  for (size_t i = n; i-- > 0;) {
    json_object *outbound = json_object_array_get_idx(outbounds, i);
    const char *tag = tag_of(outbound);
    if (!tag || out_tag != tag) continue;
    json_object *sockopt = xray_stream_sockopt(xray_outbound_stream_settings(outbound));
    json_object *dialer = member(sockopt, "dialerProxy");
    if (!dialer) {
      json_object_object_add(sockopt, "dialerProxy", json_object_new_string(chain_tag));
      return;
    }
    json_object *next = i + 1 < n ? json_object_array_get_idx(outbounds, i + 1) : nullptr;
    const char *next_tag = tag_of(next);
    if (json_object_is_type(dialer, json_type_string) && !frag.empty() && frag == json_object_get_string(dialer) &&
        next_tag && frag == next_tag) {
      json_object *next_sockopt = xray_stream_sockopt(xray_outbound_stream_settings(next));
      if (!member(next_sockopt, "dialerProxy"))
        json_object_object_add(next_sockopt, "dialerProxy", json_object_new_string(chain_tag));
      return;
    }
    logger_log(LOG_LEVEL_WARN, kGen, "%s: preserving existing xray dialerProxy on outbound %s",
               xray_describe_member(proxy, section).c_str(), out_tag.c_str());
    return;
  }
}

int xray_run_test(const std::string &program, const std::string &base, const std::string &dir, std::string *output) {
  output->clear();
  if (!is_shell_safe(program) || !is_shell_safe(base) || !is_shell_safe(dir)) return -1;
  std::string command = "'" + program + "' run -test -config '" + base + "' -confdir '" + dir + "' 2>&1";
  return bash_executor_run_timeout(command, xray_check_timeout(), output, kOutputLimit);
}

void xray_log_test_output(const config_record *config, const apply_build &build, const char *label, const std::string &output) {
  if (output.empty()) {
    logger_log(LOG_LEVEL_WARN, kGen, "%s output: (empty)", label);
    return;
  }
  size_t start = 0;
  redact_carry carry = redact_carry::none;  // a key whose value is on the next line
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    start = end + 1;
    if (line.empty()) continue;
    std::string owner = line_owner(config, build, line);
    const std::string shown = kx_redact_line(line, &carry);
    logger_log(level_of(line), kGen, "%s output: %.*s", owner.empty() ? label : owner.c_str(),
               static_cast<int>(shown.size()), shown.c_str());
  }
}

void xray_save_debug_config(const char *source_dir, const char *debug_dir, const char *title) {
  // The copies hold credentials: the owner's alone.
  if (mkdir_p(debug_dir, 0700) != 0) {
    logger_log(LOG_LEVEL_ERR, kGen, "%s: failed to create debug directory %s", title, debug_dir);
    return;
  }
  chmod(debug_dir, 0700);
  dir_remove_files(debug_dir, ".json", nullptr, nullptr);
  unique_dir dir(opendir(source_dir));
  if (!dir) {
    logger_log(LOG_LEVEL_ERR, kGen, "%s: failed to open source config dir %s: %s", title, source_dir, strerror(errno));
    return;
  }
  std::vector<std::string> names;
  while (dirent *e = readdir(dir.get()))
    if (file_name_matches(e->d_name, ".json", nullptr)) names.push_back(e->d_name);
  int copied = 0;
  for (const std::string &name : names) {
    std::string src = std::string(source_dir) + "/" + name;
    std::string dst = std::string(debug_dir) + "/" + name;
    if (file_copy_atomic(src.c_str(), dst.c_str(), 0600) != 0) {
      logger_log(LOG_LEVEL_ERR, kGen, "%s: failed to copy %s -> %s", title, src.c_str(), dst.c_str());
      return;
    }
    ++copied;
  }
  if (copied) logger_log(LOG_LEVEL_WARN, kGen, "%s saved in %s", title, debug_dir);
  else logger_log(LOG_LEVEL_WARN, kGen, "%s: no JSON files found in %s to preserve", title, debug_dir);
}

void xray_save_validation_output(const char *dir, const std::string &output) {
  std::string path = std::string(dir) + "/xray-validation-output.log";
  if (file_write_atomic(path.c_str(), output, 0600) == 0)
    logger_log(LOG_LEVEL_WARN, kGen, "Full xray validation output saved in %s", path.c_str());
  else
    logger_log(LOG_LEVEL_WARN, kGen, "Failed to save xray validation output in %s", path.c_str());
}

void xray_log_emit_decision(const ProxyConfig *proxy, const char *tag, const char *label, const EmitResult &result) {
  const DecisionTrace &t = result.trace;
  if (t.route == ROUTE_REJECT && t.reason == REASON_UNSUPPORTED_PROTOCOL && !t.builtin_rule && !t.route_rule &&
      !t.emit_reject)
    return;
  bool prebuilt = label && strncmp(label, "source=", 7) == 0;
  proxy_orchestrator_log_decision(proxy, tag, prebuilt ? nullptr : label, prebuilt ? label : nullptr, t);
}

namespace {

// engine.<option> when it passes `valid`, else the fallback.
config_text fragment_option(const char *option, const char *fallback, bool (*valid)(const std::string &)) {
  std::string value;
  if (config_option_get("engine", option, value) && valid(value)) return config_text(value);
  return config_text(fallback);
}

}  // namespace

int xray_write_bridge_config(const ProxyConfig *proxy, const char *dir, const char *label) {
  if (!proxy_has_xray_bridge_port(proxy) || !dir || !*dir) return -1;
  const char *name = label && *label ? label : "xray_bridge";
  const std::string in_tag = fmt_tag("in_%d", proxy->xray_bridge_port);
  const std::string out_tag = fmt_tag("out_%d", proxy->xray_bridge_port);
  json_ptr inbound = xray_bridge_inbound_json(in_tag.c_str(), proxy->xray_bridge_port);
  json_ptr rule = xray_bridge_rule_json(in_tag.c_str(), out_tag.c_str());
  EmitResult result = xray_emit_proxy(proxy, out_tag.c_str(), nullptr, name);
  if (result.status != EMIT_EMITTED || !result.outbound || !inbound || !rule) return -1;

  config_record fragment{};
  std::string flag;
  fragment.xray_fragment = config_option_get("engine", "xray_fragment", flag) && flag == "1";
  fragment.xray_fragment_packets = fragment_option("xray_fragment_packets", "tlshello", [](const std::string &v) {
    return v == "tlshello" || config_validate_range_spec(v.c_str(), 1);
  });
  fragment.xray_fragment_length = fragment_option(
      "xray_fragment_length", "100-200", [](const std::string &v) { return config_validate_range_spec(v.c_str(), 1) != 0; });
  fragment.xray_fragment_interval = fragment_option(
      "xray_fragment_interval", "10-20", [](const std::string &v) { return config_validate_range_spec(v.c_str(), 0) != 0; });

  collections c;
  json_object_array_add(c.inbounds.get(), inbound.release());
  json_object *outbound = result.outbound.release();
  json_object_array_add(c.outbounds.get(), outbound);
  xray_add_fragment_wrapper(&fragment, proxy, outbound, c.outbounds.get(), out_tag.c_str(), name);
  json_object_array_add(c.rules, rule.release());
  json_ptr log(json_object_new_object());
  json_object_object_add(log.get(), "loglevel", json_object_new_string("none"));
  // The outbound holds the proxy's credentials: the directory is the owner's alone.
  if (mkdir_p(dir, 0700) != 0) {
    logger_log(LOG_LEVEL_ERR, kGen, "%s: failed to create xray bridge config dir %s", name, dir);
    return -1;
  }
  return xray_write_split_files(dir, log.get(), c.inbounds.get(), c.outbounds.get(), c.routing.get());
}

int xray_generate_split_config(const config_record *config, apply_build &build, const char *split_dir, const char *base_path) {
  if (!split_dir || !*split_dir || !base_path || !*base_path) return -1;
  logger_log(LOG_LEVEL_DEBUG, kGen, "Generating Xray split config in %s", split_dir);
  if (mkdir_p(split_dir, 0755) != 0) {
    logger_log(LOG_LEVEL_ERR, kGen, "Failed to create Xray split config dir %s", split_dir);
    return -1;
  }
  dir_remove_files(split_dir, ".json", nullptr, nullptr);
  collections c;
  bootstrap_runtime_set_xray_flag(false);

  standalone_section *bootstrap = xray_bootstrap_section();
  const section_record *carrier = bootstrap ? bootstrap->section.get() : nullptr;
  section_build *carrier_build = bootstrap ? &bootstrap->build : nullptr;
  bool xray_routed = false;
  auto visit = [&](const section_record *s, section_build &b) {
    for (ProxyConfigPtr &p : b.parsed_proxies) xray_routed = xray_routed || proxy_has_xray_bridge_port(p.get());
    generate_section(config, s, b, c);
  };
  if (bootstrap && section_proxy_runtime_is_outside_config(config, carrier)) visit(carrier, bootstrap->build);
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    if (bootstrap && s->uci_name == bootstrap->section->uci_name) {
      carrier = s;
      carrier_build = &sb;
    }
    visit(s, sb);
  }
  if (json_object_array_length(c.inbounds.get()) == 0) {
    // Nothing xray-routed is the ordinary case; members that all dropped out
    // are worth a warning.
    if (xray_routed)
      logger_log(LOG_LEVEL_WARN, kGen, "No valid xray proxy candidates after generator-owned emit");
    else
      logger_log(LOG_LEVEL_DEBUG, kGen, "No xray-routed proxies: xray split config left empty");
    dir_remove_files(split_dir, ".json", nullptr, nullptr);
    return 0;
  }
  json_ptr log(json_object_new_object());
  json_object_object_add(log.get(), "loglevel", json_object_new_string(xray_log_level(config)));
  if (xray_write_split_files(split_dir, log.get(), c.inbounds.get(), c.outbounds.get(), c.routing.get()) != 0)
    return -1;
  std::string program;
  if (!xray_program_usable(&program)) {
    logger_log(LOG_LEVEL_ERR, kGen, "xray-core not found at %s, xray proxies will be skipped (force_xray proxies will be dropped)",
               program.c_str());
    return -1;
  }
  if (xray_write_base_config(base_path) != 0) {
    logger_log(LOG_LEVEL_ERR, kGen,
               "Failed to prepare xray base config, xray proxies will be unavailable (force_xray proxies will be dropped)");
    return -1;
  }
  std::string output;
  if (xray_run_test(program, base_path, split_dir, &output) == 0) {
    bootstrap_runtime_set_xray_flag(carrier && carrier_ready(carrier, *carrier_build));
    logger_log(LOG_LEVEL_DEBUG, kGen, "Xray split config generated: %d proxies",
               static_cast<int>(json_object_array_length(c.inbounds.get())));
    return 0;
  }
  const std::string debug = env_path(XRAY_FAILED_FULL_DIR);
  xray_save_debug_config(split_dir, debug.c_str(), "Failed full xray config");
  if (!output.empty()) xray_save_validation_output(debug.c_str(), output);
  logger_log(LOG_LEVEL_ERR, kGen, "Xray full config validation failed after generator-owned emit");
  xray_log_test_output(config, build, "Xray full config", output);
  return -1;
}
