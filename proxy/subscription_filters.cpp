// Structural subscription filters: vocabulary, classification, decisions,
// counters, load-time warnings and the per-section report.
#include "proxy/subscription_filters.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "platform/json_ptr.h"
#include "proxy/proxy_config.h"
#include "proxy/subscription_placeholder.h"
#include "proxy/subscription_request.h"
#include "proxy/subscription_result.h"

namespace {

constexpr const char *kModule = "subscription_filter";
constexpr size_t kTokenMax = 63;
constexpr size_t kReasonMax = 191;

const std::vector<std::string_view> &vocabulary(int kind) {
  static const std::vector<std::string_view> protocols = {"vless",  "vmess",     "trojan", "shadowsocks", "socks",
                                                          "http",   "https",     "hysteria", "hysteria2", "tuic",
                                                          "anytls", "mieru",     "snell",  "sudoku"};
  static const std::vector<std::string_view> transports = {"tcp", "raw", "ws", "grpc", "quic",
                                                           "http", "h2", "httpupgrade", "xhttp", "kcp"};
  static const std::vector<std::string_view> security = {"none", "tls", "reality"};
  if (kind == SUBSCRIPTION_FILTER_PROTOCOL) return protocols;
  if (kind == SUBSCRIPTION_FILTER_TRANSPORT) return transports;
  return security;
}

const char *kind_name(int kind) {
  if (kind == SUBSCRIPTION_FILTER_PROTOCOL) return "protocol";
  if (kind == SUBSCRIPTION_FILTER_TRANSPORT) return "transport";
  return "security";
}

bool in_vocabulary(int kind, std::string_view word) {
  for (std::string_view v : vocabulary(kind))
    if (v == word) return true;
  return false;
}

std::vector<std::string> tokens_of(const char *list) {
  std::vector<std::string> out;
  if (!list) return out;
  std::string_view text(list);
  size_t i = 0;
  while (i < text.size()) {
    size_t start = text.find_first_not_of(" \t\r\n\v\f,", i);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(" \t\r\n\v\f,", start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, std::min(end - start, kTokenMax)));
    i = end;
  }
  return out;
}

bool list_active(const char *list, int kind) {
  for (const std::string &t : tokens_of(list))
    if (in_vocabulary(kind, t)) return true;
  return false;
}

bool list_contains(const char *list, int kind, const std::string &word) {
  for (const std::string &t : tokens_of(list))
    if (t == word && in_vocabulary(kind, t)) return true;
  return false;
}

void add_reason(std::string *reason, const char *name, const std::string &value) {
  if (reason->size() > kReasonMax - 1) return;
  std::string item = std::string(name).substr(0, 95) + "=" + (value.empty() ? std::string("unknown") : value.substr(0, 95));
  if (!reason->empty()) item = "," + item;
  reason->append(item);
  if (reason->size() > kReasonMax) reason->resize(kReasonMax);
}

std::string protocol_word(const ProxyConfig *p) {
  if (!p) return "unknown";
  switch (p->type) {
    case PROXY_TYPE_SOCKS:
    case PROXY_TYPE_SOCKS4:
    case PROXY_TYPE_SOCKS4A:
    case PROXY_TYPE_SOCKS5:
      return "socks";
    default: {
      const char *name = proxy_type_name(p->type);
      return name ? name : "unknown";
    }
  }
}

std::string security_word(const ProxyConfig *p) {
  if (!p) return "none";
  const char *s = proxy_config_effective_security(p);
  if (s && *s) return s;
  switch (p->type) {
    case PROXY_TYPE_HTTPS:
    case PROXY_TYPE_TROJAN:
    case PROXY_TYPE_HYSTERIA:
    case PROXY_TYPE_HYSTERIA2:
    case PROXY_TYPE_TUIC:
    case PROXY_TYPE_ANYTLS:
    case PROXY_TYPE_NAIVE:
      return "tls";
    default:
      return "none";
  }
}

}  // namespace

int subscription_filter_is_active(const SubscriptionFilter *f) {
  if (!f) return 0;
  return list_active(f->include_protocols, SUBSCRIPTION_FILTER_PROTOCOL) ||
                 list_active(f->exclude_protocols, SUBSCRIPTION_FILTER_PROTOCOL) ||
                 list_active(f->include_transports, SUBSCRIPTION_FILTER_TRANSPORT) ||
                 list_active(f->exclude_transports, SUBSCRIPTION_FILTER_TRANSPORT) ||
                 list_active(f->include_security, SUBSCRIPTION_FILTER_SECURITY) ||
                 list_active(f->exclude_security, SUBSCRIPTION_FILTER_SECURITY)
             ? 1
             : 0;
}

void subscription_filter_decide(const SubscriptionFilter *f, const ProxyConfig *p, SubscriptionFilterDecision *out) {
  *out = SubscriptionFilterDecision{};
  out->protocol = protocol_word(p);
  out->transport = p && !p->transport.value.empty() ? p->transport.value : "tcp";
  out->security = security_word(p);
  if (!subscription_filter_is_active(f)) {
    out->reason = "allowed";
    return;
  }
  struct check {
    const char *list;
    int kind;
    const std::string &word;
    const char *exclude_item;
    const char *include_item;
  };
  const check excludes[] = {
      {f->exclude_protocols, SUBSCRIPTION_FILTER_PROTOCOL, out->protocol, "exclude_protocol", nullptr},
      {f->exclude_transports, SUBSCRIPTION_FILTER_TRANSPORT, out->transport, "exclude_transport", nullptr},
      {f->exclude_security, SUBSCRIPTION_FILTER_SECURITY, out->security, "exclude_security", nullptr},
  };
  for (const check &c : excludes) {
    if (list_active(c.list, c.kind) && list_contains(c.list, c.kind, c.word)) {
      out->explicit_exclude = true;
      add_reason(&out->reason, c.exclude_item, c.word);
    }
  }
  if (out->explicit_exclude) {
    out->allowed = false;
    return;
  }
  const check includes[] = {
      {f->include_protocols, SUBSCRIPTION_FILTER_PROTOCOL, out->protocol, nullptr, "include_protocol_mismatch"},
      {f->include_transports, SUBSCRIPTION_FILTER_TRANSPORT, out->transport, nullptr, "include_transport_mismatch"},
      {f->include_security, SUBSCRIPTION_FILTER_SECURITY, out->security, nullptr, "include_security_mismatch"},
  };
  for (const check &c : includes) {
    if (list_active(c.list, c.kind) && !list_contains(c.list, c.kind, c.word)) {
      out->include_mismatch = true;
      add_reason(&out->reason, c.include_item, c.word);
    }
  }
  if (out->include_mismatch) {
    out->allowed = false;
    return;
  }
  out->reason = "allowed";
}

int subscription_filter_check(ProxyConfig *proxy, void *context) {
  auto *ctx = static_cast<SubscriptionFilterContext *>(context);
  if (!ctx || !ctx->options || !ctx->result) return 1;
  if (!subscription_filter_is_active(ctx->options->filter)) return 1;
  if (proxy && subscription_is_placeholder_proxy(proxy)) return 1;
  SubscriptionFilterDecision decision;
  subscription_filter_decide(ctx->options->filter, proxy, &decision);
  SubscriptionResult *r = ctx->result;
  r->filter_seen++;
  if (decision.allowed) {
    r->filter_allowed++;
    return 1;
  }
  r->filter_excluded++;
  if (decision.include_mismatch) r->filter_include_mismatch++;
  if (decision.explicit_exclude) r->filter_explicit_exclude++;
  return 0;
}

void subscription_filter_count(SubscriptionFilterStats *stats, const SubscriptionFilterDecision &d) {
  if (!stats) return;
  stats->seen++;
  if (d.allowed) {
    stats->allowed++;
    return;
  }
  stats->excluded++;
  if (d.include_mismatch) stats->include_mismatch++;
  if (d.explicit_exclude) stats->explicit_exclude++;
}

void subscription_filter_validate_list(const char *list, const char *direction, int kind, const char *opposite,
                                       const char *section) {
  if (!list || !*list) return;
  const char *name = section && *section ? section : "?";
  for (const std::string &token : tokens_of(list)) {
    if (!in_vocabulary(kind, token)) {
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: ignoring unknown subscription %s %s value '%s'", name,
                 direction ? direction : "include", kind_name(kind), token.c_str());
      continue;
    }
    if (opposite && direction && strcmp(direction, "include") == 0 && list_contains(opposite, kind, token))
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: subscription %s '%s' is both included and excluded; exclude wins",
                 name, kind_name(kind), token.c_str());
  }
}

void subscription_filter_write_report(const char *section, const SubscriptionFilter *filter,
                                      const SubscriptionFilterStats &stats) {
  if (!section || !*section || strchr(section, '/') || strstr(section, "..")) return;
  std::string path = env_path(std::string("/tmp/kestrelix/subscription_filters_") + section + ".json");
  if (!subscription_filter_is_active(filter)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      logger_log(LOG_LEVEL_DEBUG, "config_proxies", "Failed to remove stale subscription filter report for %s: %s",
                 section, strerror(errno));
    return;
  }
  json_ptr doc(json_object_new_object());
  auto text = [](const char *value) { return json_object_new_string(value ? value : ""); };
  json_object_object_add(doc.get(), "section", json_object_new_string(section));
  json_object_object_add(doc.get(), "seen", json_object_new_int64(int64_t(stats.seen)));
  json_object_object_add(doc.get(), "allowed", json_object_new_int64(int64_t(stats.allowed)));
  json_object_object_add(doc.get(), "excluded", json_object_new_int64(int64_t(stats.excluded)));
  json_object_object_add(doc.get(), "include_protocols", text(filter->include_protocols));
  json_object_object_add(doc.get(), "exclude_protocols", text(filter->exclude_protocols));
  json_object_object_add(doc.get(), "include_transports", text(filter->include_transports));
  json_object_object_add(doc.get(), "exclude_transports", text(filter->exclude_transports));
  json_object_object_add(doc.get(), "include_security", text(filter->include_security));
  json_object_object_add(doc.get(), "exclude_security", text(filter->exclude_security));
  const char *json = json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
  mkdir_parent(path.c_str());
  file_write_atomic(path.c_str(), std::string(json) + "\n", 0644);
}
